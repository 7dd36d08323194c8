// The Duvivuv migration source connections service (configuration type 511), with its connection test.
#pragma once

#include "api/record/service.h"

namespace api::plugins::duvivuv::migrations {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::plugins::duvivuv::migrations
