// The report service: the presence report and the daily summaries over the people within the
// caller's user groups, as rows or as their spreadsheet.
#pragma once

#include "api/record/service.h"

namespace api::reports {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::reports
