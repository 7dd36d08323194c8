// The attendance log service: the punches of the people within the caller's user groups,
// listed, exported with the fixed columns of the attendance spreadsheets, read and written.
#pragma once

#include "api/record/service.h"

namespace api::logs {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::logs
