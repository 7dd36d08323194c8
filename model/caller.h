// The caller of one API call as the call chain resolved it: who it is and what it may do. The
// store computes the permission map; the transport and the services read it from here, so the
// map is loaded once per call and the user id is read from the token once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace model {

// PermissionType bits by API name.
using ApiPermissionMap = std::map<std::string, std::uint32_t, std::less<>>;
// PermissionType bits by record family name and object id; object id 0 stands for the family
// as a whole, any other id for a user group.
using ModelPermissionMap = std::map<std::string, std::map<std::uint32_t, std::uint32_t>, std::less<>>;

struct PermissionMap {
  // Always exactly the fifteen API names of the catalogue, 0 where nothing is granted.
  ApiPermissionMap api;
  // Always exactly "usergroups" and "users", each holding at least object id 0.
  ModelPermissionMap model;
};

// Whether `api` grants `bit` (a PermissionType bit) under the API name `key`; a name the map
// does not hold grants nothing.
inline bool Grants(const ApiPermissionMap& api, std::string_view key, std::uint32_t bit) {
  const auto it = api.find(key);
  return it != api.end() && (it->second & bit) != 0;
}

struct Caller {
  std::uint32_t user_id = 0;
  PermissionMap permissions;

  // Whether the caller's API map grants `bit` under `key`.
  bool Grants(std::string_view key, std::uint32_t bit) const { return model::Grants(permissions.api, key, bit); }
};

}  // namespace model
