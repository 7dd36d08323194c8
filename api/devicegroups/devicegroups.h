// The device group service: the groups of terminals, paired with user groups by code.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::devicegroups {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::devicegroups
