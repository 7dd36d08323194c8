#include "api/permissions.h"

#include "Rurove/model/user.pb.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/user.h"

namespace api {

server::PermissionMapFn StorePermissions() {
  using server::CallerError;
  return [](std::uint32_t userId) -> std::expected<model::PermissionMap, CallerError> {
    auto store = datastore::Instance();
    if (!store) return std::unexpected(CallerError{CallerError::Kind::Failed, std::string(datastore::kNotInstantiated)});
    // The user first: only its absence means the token names nobody; an absent account is a
    // fault of the records, reported with its text.
    auto user = datastore::GetUser(store->db(), userId);
    if (!user) {
      const auto kind = user.error().is(datastore::ErrorKind::NoRows) ? CallerError::Kind::NotFound : CallerError::Kind::Failed;
      return std::unexpected(CallerError{kind, user.error().text});
    }
    auto map = datastore::GetPermissionMap(store->db(), *user);
    if (!map) return std::unexpected(CallerError{CallerError::Kind::Failed, map.error().text});
    return std::move(*map);
  };
}

}  // namespace api
