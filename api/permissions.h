// The callers' rights as the dispatcher's authorisation step asks for them: the permission map
// that the process-wide store computes for a user.
#pragma once

#include "pkg/server/authz.h"

namespace api {

// A user the store does not hold is NotFound (the call answers "user not found"); a user
// without an account, a missing store or a failing store is Failed with the error's text.
server::PermissionMapFn StorePermissions();

}  // namespace api
