// The work code service: what a person keys in at a terminal with a punch.
#pragma once

#include "api/record/service.h"

namespace api::workcodes {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::workcodes
