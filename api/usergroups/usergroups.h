// The tree of user groups. The groups decide every caller's scope, so only who holds the
// "usergroups" rights (the administrator) reads or changes them.
#pragma once

#include "api/record/service.h"

namespace api::usergroups {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::usergroups
