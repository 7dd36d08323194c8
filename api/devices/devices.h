// The device service: the installation's terminals, listed within the device groups paired
// with the caller's user groups.
#pragma once

#include "api/record/service.h"

namespace api::devices {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::devices
