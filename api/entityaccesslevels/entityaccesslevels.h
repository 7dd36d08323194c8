// The entity access level service: access levels given to people for a validity period, each
// write mirrored into the outside access-control system.
#pragma once

#include "api/record/service.h"

namespace api::entityaccesslevels {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::entityaccesslevels
