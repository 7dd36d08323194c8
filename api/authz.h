// The product's authorisation rows of the methods outside the record frame: what each needs of its
// caller. The dispatcher is handed them (server::Dispatcher::Options::rules); a record service's
// methods bring theirs when they are registered (api/record/rights.h). The mechanism is
// server::Authorizer.
#pragma once

#include <span>

#include "pkg/server/authz.h"

namespace api {

// One row for every method the registration list (services.h) registers outside the record frame.
std::span<const server::AuthzRule> AuthzTable();

}  // namespace api
