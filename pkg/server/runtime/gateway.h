// The REST gateway of one listener tree: the routes of every registered method's HTTP rule,
// served by calling the dispatcher in process (no loopback connection, no second encoding).
//
//   auto gateway = [&](const server::GatewayOptions& o) { return runtime::NewGateway(&dispatcher, o, mounts); };
//
// The mounts' login service goes on the form mux (form bodies, replies with .proto names), its
// status service on the JSON mux, every other service on the JSON mux only with the REST flag.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/server/router.h"
#include "pkg/server/runtime/params.h"

namespace google::protobuf {
class Message;
}

namespace server {
class Dispatcher;
}

namespace runtime {

// Where the services go. The names are full service names ("pkg.Service").
struct Mounts {
  std::string login;   // the service of the form mux
  std::string status;  // the service the JSON mux serves without the REST flag too
  // Without a callable dispatcher the routes come from the linked schemas of these services:
  // full names, or "pkg.*" for every service whose name starts with "pkg.".
  std::vector<std::string> offered;
  // The services (the same forms) whose body field stays absent for an empty body, so that the
  // service can tell "no record" from a record of defaults ("{}").
  std::vector<std::string> empty_body_absent;
  // The most bytes a call's reply may take, from its request; empty: the gRPC hop's limit
  // (kMaxMessageBytes) for every call.
  std::function<std::size_t(const google::protobuf::Message& request)> reply_limit;
  // What a form body may hold, on both muxes.
  FormBounds form;
};

// Both muxes of a tree over `dispatcher`. Without a dispatcher, or when options say there is no
// gRPC server (HTTPS disabled), the routes of the offered services still exist and answer
// UNAVAILABLE, as a failed dial would. A route template that does not compile ends the process
// ("Pattern initialization failed: ...").
// Calls that may block run on `executor` (empty: the gateway's shared pool).
server::GatewayMuxes NewGateway(const server::Dispatcher* dispatcher, const server::GatewayOptions& options,
                                const Mounts& mounts, std::function<void(std::function<void()>)> executor = {});

}  // namespace runtime
