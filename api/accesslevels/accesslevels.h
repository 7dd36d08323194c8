// The access level service: the catalogue of named access rights that assignments give to
// people.
#pragma once

#include "api/record/service.h"

namespace api::accesslevels {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::accesslevels
