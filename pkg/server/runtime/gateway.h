// The REST gateway of one listener tree: the routes of every registered method's HTTP rule,
// served by calling the dispatcher in process (no loopback connection, no second encoding).
//
//   server::SetGateway(runtime::InProcessGateway);   // the run command does this
//
// The login service goes on the form mux (form bodies, replies with .proto names), the status
// service on the JSON mux, every other service on the JSON mux only with the REST flag.
#pragma once

#include <string>
#include <string_view>

#include "pkg/server/router.h"

namespace server {
class Dispatcher;
}

namespace runtime {

// The service of the form mux, and the one the JSON mux always serves.
inline constexpr std::string_view kLoginService = "Rurove.api.oauth.Oauth";
inline constexpr std::string_view kStatusService = "Rurove.api.status.Status";

// Both muxes of a tree over `dispatcher`. Without a dispatcher, or when options say there is no
// gRPC server (HTTPS disabled), the routes still exist and answer UNAVAILABLE, as a failed dial
// would. A route template that does not compile ends the process ("Pattern initialization
// failed: ...").
struct Mounts {
  std::string_view login = kLoginService;    // on the form mux
  std::string_view status = kStatusService;  // on the JSON mux without the REST flag too
};
server::GatewayMuxes NewGateway(const server::Dispatcher* dispatcher, const server::GatewayOptions& options,
                                Mounts mounts = {});

// NewGateway over the process's dispatcher (server::ServingDispatcher()).
server::GatewayMuxes InProcessGateway(const server::GatewayOptions& options);

}  // namespace runtime
