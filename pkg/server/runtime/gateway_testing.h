// Small services with HTTP rules for the gateway's tests and benchmark (gateway_test.proto):
// Things (open; one method of each kind of route), Guarded (needs a token) and Login (the form
// route's stand-in), with the real status service. Every method answers what it received, so a
// test sees the decoding.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/server/authz.h"
#include "pkg/server/runtime/gateway.h"

namespace server {
class Dispatcher;
}

namespace runtime {

inline constexpr std::string_view kTestTokenKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";

// A dispatcher with the three test services and the status service: their rules beside the
// product's table, kTestTokenKey, and `permissions` as the caller's permission source (empty: a
// map that knows every caller).
std::shared_ptr<server::Dispatcher> NewTestDispatcher(server::PermissionMapFn permissions = {});

// The test services' mounts: Login on the form mux, the real status service on the JSON mux,
// and without a dispatcher the routes of the management API's linked schemas.
Mounts TestMounts();

}  // namespace runtime
