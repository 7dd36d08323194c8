// Permissions: a fixed catalogue of items (API families, record families, menus) and fixed rows
// granting rights on them to profiles 1 and 2, from which a user's permission map is computed.
// No table holds them; every other profile has no rights.
//
//   auto map = GetPermissionMap(db, user_id);
//   if (map && (map->api.at("users") & Rurove::model::READ)) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Rurove/model/permission.pb.h"
#include "datastore/db.h"

namespace Rurove::model {
class User;
}

namespace datastore {

// The 26 catalogue items, in catalogue order; a new copy on every call.
std::vector<Rurove::model::PermissionItem> GetPermissionItems();
// The 8 fixed rows, in order; a new copy on every call.
std::vector<Rurove::model::Permission> GetPermissions();

// PermissionType bits by API name.
using ApiPermissionMap = std::map<std::string, std::uint32_t, std::less<>>;
// PermissionType bits by record family name and object id; object id 0 stands for the family
// as a whole, any other id for a user group.
using ModelPermissionMap =
    std::map<std::string, std::map<std::uint32_t, std::uint32_t>, std::less<>>;

struct PermissionMap {
  // Always exactly the fifteen API names of the catalogue, 0 where nothing is granted.
  ApiPermissionMap api;
  // Always exactly "usergroups" and "users", each holding at least object id 0.
  ModelPermissionMap model;
};

// The map of a user from its account's profile and its `groups_id` (only `id` and `groups_id`
// are read). Fails only when the account cannot be read, with that read's error unchanged
// (NoRows inside when the user has no account). Both maps are logged at Debug.
Result<PermissionMap> GetPermissionMap(Executor& db, const Rurove::model::User& user);

// The same for the user with that id, whose groups are read first: NoRows inside "cannot get
// user row: ..." when there is no such user, and as above when it has no account.
Result<PermissionMap> GetPermissionMap(Executor& db, std::uint32_t user_id);

}  // namespace datastore
