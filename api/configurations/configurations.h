// The configuration records service: the rows of the configuration table as they are, of any
// type, with the passwords of connection rows kept out of every reply.
#pragma once

#include "api/record/service.h"

namespace api::configurations {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::configurations
