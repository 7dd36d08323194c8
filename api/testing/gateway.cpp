/*
 * Starts from the runtime's test dispatcher and test mounts and adds the status service to each.
 */
#include "api/testing/gateway.h"

#include <memory>
#include <utility>
#include <vector>

#include "Rurove/model/connection.pb.h"
#include "api/authz.h"
#include "api/status/status.h"
#include "pkg/server/dispatcher.h"

namespace api::testing {

std::shared_ptr<server::Dispatcher> GatewayTestDispatcher(server::PermissionMapFn permissions) {
  return runtime::NewTestDispatcher(
      std::move(permissions), std::vector<server::AuthzRule>(AuthzTable().begin(), AuthzTable().end()),
      [](server::Dispatcher& dispatcher) {
        // Ownership goes to the dispatcher first; the service that Keep hands back then registers
        // itself there.
        dispatcher.Keep(std::make_unique<status::Status>(Rurove::model::Connections())).Register(dispatcher);
      });
}

runtime::Mounts GatewayTestMounts() {
  runtime::Mounts m = runtime::TestMounts();
  m.status = "Rurove.api.status.Status";
  m.offered = {"Rurove.api.*"};
  return m;
}

}  // namespace api::testing
