// The synchronisation definitions service, and the run of one definition on request.
#pragma once

#include "api/record/service.h"

namespace api::plugins::syncs {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::plugins::syncs
