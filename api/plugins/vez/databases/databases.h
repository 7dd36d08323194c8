// The connections to the outside access-control system's databases (configuration type 120), with
// their connection test.
#pragma once

#include "api/record/service.h"

namespace api::plugins::vez::databases {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::plugins::vez::databases
