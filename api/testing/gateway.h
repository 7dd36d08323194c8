// The gateway's test services (pkg/server/runtime/gateway_testing.h) beside the product's own:
// its authorisation table and the real status service, for the gateway's tests and benchmark.
#pragma once

#include <memory>

#include "pkg/server/authz.h"
#include "pkg/server/runtime/gateway.h"
#include "pkg/server/runtime/gateway_testing.h"

namespace server {
class Dispatcher;
}

namespace api::testing {

// A dispatcher with the three test services and the status service: their rules after the
// product's table, runtime::kTestTokenKey, and `permissions` as the caller's permission source
// (empty: a map that knows every caller).
std::shared_ptr<server::Dispatcher> GatewayTestDispatcher(server::PermissionMapFn permissions = {});

// The test services' mounts with the real status service on the JSON mux, and without a
// dispatcher the routes of the management API's linked schemas.
runtime::Mounts GatewayTestMounts();

}  // namespace api::testing
