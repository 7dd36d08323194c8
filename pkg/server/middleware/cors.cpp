/*
 * Wraps a handler so that a request with a non-empty Origin has it echoed on the answer, by a
 * reply that adds the header on the way out. Preflights are answered through the same wrapped
 * reply, so they carry the origin too.
 */
#include "pkg/server/middleware/cors.h"

#include <string>

#include "pkg/config/logger.h"

namespace middleware {

server::Handler AllowCORS(server::Handler next) {
  return [next = std::move(next)](server::Request request, server::Reply reply) {
    std::string origin(request.headers.Get("Origin"));
    if (origin.empty()) return next(std::move(request), std::move(reply));
    // Set before the handler runs, so a value the handler sets itself wins.
    server::Reply withOrigin([origin, reply](server::Response&& r) {
      // This runs when the answer is sent, possibly after the handler has returned, so origin and
      // reply are captured by value.
      if (!r.headers.Has("Access-Control-Allow-Origin")) r.headers.Add("Access-Control-Allow-Origin", origin);
      reply(std::move(r));
    });
    if (request.method == "OPTIONS" && !request.headers.Get("Access-Control-Request-Method").empty())
      return PreflightHandler(request, withOrigin);
    next(std::move(request), std::move(withOrigin));
  };
}

void PreflightHandler(const server::Request& request, server::Reply reply) {
  server::Response r;
  r.headers.Add("Access-Control-Allow-Headers", "Content-Type,Accept,Authorization,X-Requested-With");
  r.headers.Add("Access-Control-Allow-Methods", "GET,HEAD,POST,PUT,DELETE");
  config::log.Debugf("preflight request for %s", request.path);
  reply(std::move(r));
}

}  // namespace middleware
