// The device group service: the groups of terminals, paired with user groups by code.
#pragma once

#include "api/record/service.h"

namespace api::devicegroups {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::devicegroups
