#include "api/permissions.h"

#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/server/status.h"

namespace api {

// A caller not yet known is told the store's absence in these words, and only these.
static_assert(datastore::kNotInstantiated == server::kNoStore);

server::PermissionMapFn StorePermissions(std::shared_ptr<datastore::Store> store) {
  using server::CallerError;
  return [store = std::move(store)](std::uint32_t user_id,
                                    std::int64_t issued_at) -> std::expected<model::PermissionMap, CallerError> {
    if (!store)
      return std::unexpected(CallerError{CallerError::Kind::Failed, std::string(datastore::kNotInstantiated)});
    // The user first: only its absence means the token names nobody; an absent account is a
    // fault of the records, reported with its text.
    auto subject = datastore::GetPermissionSubject(store->db(), user_id);
    if (!subject) {
      const auto kind =
          subject.error().Is(datastore::ErrorKind::NoRows) ? CallerError::Kind::NotFound : CallerError::Kind::Failed;
      return std::unexpected(CallerError{kind, subject.error().text});
    }
    // A token acts for the account it was issued to: none once that account is gone, and none
    // issued before the account was made again or its login changed.
    if (!subject->has_account || (subject->tokens_from && issued_at < *subject->tokens_from))
      return std::unexpected(CallerError{CallerError::Kind::Revoked, std::string(server::kTokenNotValid)});
    auto map = datastore::GetPermissionMap(*subject);
    if (!map) return std::unexpected(CallerError{CallerError::Kind::Failed, map.error().text});
    return std::move(*map);
  };
}

}  // namespace api
