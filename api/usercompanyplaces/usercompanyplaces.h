// The company place catalogue, shared by everybody.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::usercompanyplaces {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::usercompanyplaces
