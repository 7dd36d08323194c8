// Whole REST requests for the tests of the API services: through a listener's tree (CORS, path
// router, the gateway with the product's mounts) to a dispatcher, in process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pkg/server/http.h"

namespace server {
class Dispatcher;
}

namespace api::testing {

struct Answer {
  int status = 0;
  std::string body;
};

// A listener's tree over `dispatcher` with the REST flag on, made once for many requests.
class RestClient {
 public:
  explicit RestClient(const server::Dispatcher* dispatcher);

  // One request; `authorization` empty sends no such header, a body goes as JSON; a `timeout`
  // goes as the Grpc-Timeout header.
  Answer Send(const std::string& authorization, std::string method, const std::string& target, std::string body = "",
              std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  server::Handler tree_;
};

// One request through a tree made for it.
Answer Rest(const server::Dispatcher* dispatcher, const std::string& authorization, std::string method,
            const std::string& target, std::string body = "");

}  // namespace api::testing
