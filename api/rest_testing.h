// REST requests for tests, through a listener's tree (CORS, router, gateway) over a dispatcher,
// in process: the path every REST call takes, without a socket.
//
//   const server::Handler tree = api::rest_testing::Tree(&dispatcher);
//   auto a = api::rest_testing::Send(tree, "Bearer " + token, "GET", "/api/v1/users?limit=5", "");
#pragma once

#include <string>

#include "pkg/server/http.h"

namespace server {
class Dispatcher;
}

namespace api::rest_testing {

struct Answer {
  int status = 0;
  std::string body;
};

// The tree of a listener with the REST flag set and developer tools off, its gateway over
// `dispatcher` with the product's mounts. The dispatcher must outlive it.
server::Handler Tree(const server::Dispatcher* dispatcher);

// One request; `authorization` empty sends none, a body is sent as JSON.
Answer Send(const server::Handler& tree, const std::string& authorization, std::string method,
            const std::string& target, std::string body);

}  // namespace api::rest_testing
