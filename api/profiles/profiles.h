// The profile service: the permission roles that user accounts point to. Their rights are the
// store's fixed rows keyed by profile id, not these records.
#pragma once

#include <memory>

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::profiles {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store);

}  // namespace api::profiles
