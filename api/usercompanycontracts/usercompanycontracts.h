// The company contract catalogue, shared by everybody.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::usercompanycontracts {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::usercompanycontracts
