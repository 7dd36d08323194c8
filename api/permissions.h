// The callers' rights as the dispatcher's authorisation step asks for them: the API part of
// the permission map that the store computes for a user.
#pragma once

#include <memory>

#include "pkg/server/authz.h"

namespace datastore {
class Store;
}

namespace api {

// A user the store does not hold is NotFound (the call answers "user not found"); a user
// without an account, or whose account's tokens are good only from after the token's issue time
// (datastore::RenewTokens), is Revoked; a missing store or a failing store is Failed with the
// error's text.
server::PermissionMapFn StorePermissions(std::shared_ptr<datastore::Store> store);

}  // namespace api
