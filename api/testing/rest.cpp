/*
 * Turns plain strings into a server request, runs it through the handler tree built in the
 * constructor, and blocks until the reply comes. The tree's gateway factory holds the dispatcher
 * as a bare pointer, so the dispatcher must outlive the client.
 */
#include "api/testing/rest.h"

#include <future>
#include <string>

#include "api/services.h"
#include "pkg/config/boxes.h"
#include "pkg/server/middleware/cors.h"
#include "pkg/server/router.h"
#include "pkg/server/runtime/gateway.h"

namespace api::testing {

RestClient::RestClient(const server::Dispatcher* dispatcher) {
  static const config::Box box("testingweb", {});
  const server::GatewayFactory gateway = [dispatcher](const server::GatewayOptions& o) {
    return runtime::NewGateway(dispatcher, o, api::GatewayMounts());
  };
  tree_ = middleware::AllowCORS(server::ConfigHTTP(gateway, true, false, box, "127.0.0.1:8443", true));
}

Answer RestClient::Send(const std::string& authorization, std::string method, const std::string& target,
                        std::string body, std::optional<std::chrono::milliseconds> timeout) const {
  server::Request r;
  r.method = std::move(method);
  // "/a?b=1" gives path "/a" and query "b=1"; without a '?' q is npos, and substr takes the whole
  // target.
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.host = "127.0.0.1:8443";
  r.remote_address = "127.0.0.1:40000";
  if (!authorization.empty()) r.headers.Add("Authorization", authorization);
  if (!body.empty()) r.headers.Add("Content-Type", "application/json");
  // The unit "m" means milliseconds in gRPC's timeout format, so 1500 ms goes as "1500m".
  if (timeout) r.headers.Add("Grpc-Timeout", std::to_string(timeout->count()) + "m");
  r.body = std::move(body);
  std::promise<server::Response> done;
  auto answered = done.get_future();
  // The callback holds `done` by reference; get() below keeps this frame alive until the reply is
  // set.
  tree_(std::move(r), server::Reply([&done](server::Response&& a) { done.set_value(std::move(a)); }));
  const server::Response a = answered.get();
  return {a.status, std::string(a.Body())};
}

Answer Rest(const server::Dispatcher* dispatcher, const std::string& authorization, std::string method,
            const std::string& target, std::string body) {
  return RestClient(dispatcher).Send(authorization, std::move(method), target, std::move(body));
}

}  // namespace api::testing
