// Cross-origin headers for browsers, in front of every handler of both listeners (gRPC calls
// never reach it).
#pragma once

#include "pkg/server/http.h"

namespace middleware {

// A request with an "Origin" header gets "Access-Control-Allow-Origin" with that same value on
// its answer; an OPTIONS request that also has "Access-Control-Request-Method" is a preflight
// and is answered here, without `next`.
server::Handler AllowCORS(server::Handler next);

// The preflight answer: the allowed headers and methods, 200 with an empty body.
void PreflightHandler(const server::Request& request, server::Reply reply);

}  // namespace middleware
