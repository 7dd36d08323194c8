// What a record service's header needs: each service declares, in its own namespace,
//
//   void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);
//
// which registers its methods (the frame's row and what it adds) on the dispatcher.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}
