// The user service: the installation's people, listed within the caller's user groups, the
// caller's own record with its rights, and the push of a person whose PIN changed to the
// terminals of the person's groups.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::users {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::users
