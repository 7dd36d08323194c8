// The issue comment service: the comments on the issues within the caller's reach, listed,
// exported, read, written with the caller as their poster, and deleted; a new closing comment
// closes its issue.
#pragma once

#include "api/record/service.h"

namespace api::issuecomments {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::issuecomments
