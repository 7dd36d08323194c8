// The company category catalogue, shared by everybody.
#pragma once

#include "api/record/service.h"

namespace api::usercompanycategories {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::usercompanycategories
