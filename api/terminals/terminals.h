// The terminal command service: checks terminals, sets their clocks, enrols people and work
// codes on them and captures fingerprints and cards at them, through the biometric identity
// service. It reaches only the devices within the caller's device scope and, for credentials
// and enrolments, the persons within the caller's group scope.
#pragma once

#include <memory>

#include "api/terminals/push.h"

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
}

namespace api::terminals {

// `pushes` runs the background pushes of SetUser; without one the service makes its own with
// the default limits, stopped with the dispatcher.
void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store,
              std::shared_ptr<Pushes> pushes = {});

}  // namespace api::terminals
