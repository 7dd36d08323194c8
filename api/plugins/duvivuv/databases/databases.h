// The Duvivuv database connections service (configuration type 510), with its connection test.
#pragma once

#include "api/record/service.h"

namespace api::plugins::duvivuv::databases {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::plugins::duvivuv::databases
