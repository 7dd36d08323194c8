// Small services with HTTP rules for the gateway's tests and benchmark (gateway_test.proto):
// Things (open; one method of each kind of route), Guarded (needs a token) and Login (the form
// route's stand-in). Every method answers what it received, so a test sees the decoding. The
// product's services join them in api/testing (gateway.h), which knows them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/server/authz.h"
#include "pkg/server/runtime/gateway.h"

namespace server {
class Dispatcher;
}

namespace runtime {

inline constexpr std::string_view kTestTokenKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";

// A dispatcher with the three test services: their rules after `rules`, kTestTokenKey, and
// `permissions` as the caller's permission source (empty: a map that knows every caller);
// `more` registers further services on it.
std::shared_ptr<server::Dispatcher> NewTestDispatcher(server::PermissionMapFn permissions,
                                                      std::vector<server::AuthzRule> rules,
                                                      const std::function<void(server::Dispatcher&)>& more);

// The test services' mounts: Login on the form mux.
Mounts TestMounts();

}  // namespace runtime
