// The path router of each listener, the web box's static files and the REST gateway's place.
//
// ConfigHTTP builds one listener's tree:
//   "/api/v1/"    -> "/api" removed -> the gateway's JSON mux
//   "/api/oauth/" -> "/api" removed -> the gateway's form mux
//   "/"           -> the web box, only with developer tools on
// The longest pattern that prefixes the path wins; "/api/v1" is redirected to "/api/v1/";
// a path that matches nothing is answered 404.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/server/http.h"

namespace config {
class Box;
}

namespace server {

// Patterns that end in "/" match every path below them, the others only themselves. A path
// with "." or ".." elements or doubled slashes is redirected to its clean form, and a path
// whose form with a final "/" is a pattern is redirected there.
class PathRouter {
 public:
  void Handle(std::string pattern, Handler handler);
  void Serve(Request request, Reply reply) const;
  Handler AsHandler() const;  // a copy of the router as a Handler

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* match(const std::string& path) const;
  std::vector<Route> routes_;
};

// Removes `prefix` from the path before `next`; a path without it is answered 404.
Handler StripPrefix(std::string prefix, Handler next);

// The files of `box` by path; a folder gives its index.html (a folder path without its final
// "/" is redirected to it first). Content types come from the file name's extension.
Handler FileServer(const config::Box& box);

// What the REST gateway gives one listener tree.
struct GatewayMuxes {
  Handler json;  // the routes of every service
  Handler form;  // the login route with the form encoding
};

struct GatewayOptions {
  bool rest = false;            // every service, not only login and status
  std::string dial_target;      // the "grpc" endpoint's authority
  bool grpc_available = false;  // the TLS listener (and so the gRPC server) exists
};

// Builds the gateway's muxes for one listener tree.
using GatewayFactory = std::function<GatewayMuxes(const GatewayOptions&)>;

// Both muxes answer every path with the gateway's "Not Found" error (HTTP 404).
GatewayMuxes NotFoundGateway(const GatewayOptions& options);

// One listener's handler tree (CORS comes on top of it), with the muxes `gateway` builds for
// it; without a gateway, NotFoundGateway's.
Handler ConfigHTTP(const GatewayFactory& gateway, bool rest, bool web, const config::Box& box,
                   const std::string& dial_target, bool grpc_available);

// Go-style redirect answer: Location, and for GET and HEAD a short HTML body.
Response Redirect(const Request& request, const std::string& location, int status);

}  // namespace server
