// The product's authorisation rows: what each method of the API needs of its caller. The
// dispatcher is handed them (server::Dispatcher::Options::rules); the mechanism is server::Authorizer.
#pragma once

#include <span>

#include "pkg/server/authz.h"

namespace api {

// One row for every method the registration list (services.h) registers.
std::span<const server::AuthzRule> AuthzTable();

}  // namespace api
