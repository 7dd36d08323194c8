// The login accounts of the installation's people: each account belongs to its person and
// reaches a caller as far as the person does (the caller's user groups); no write gives an
// account more than the caller holds, or removes the last administrator; the lock-out counters
// belong to the login and no write changes them.
#pragma once

#include "api/record/service.h"

namespace api::useraccounts {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::useraccounts
