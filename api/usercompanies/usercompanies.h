// The company data of the installation's people, one record per person under the person's id,
// reaching a caller as far as the person does (the caller's user groups).
#pragma once

#include "api/record/service.h"

namespace api::usercompanies {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::usercompanies
