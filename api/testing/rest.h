// Whole REST requests for the tests of the API services: through a listener's tree (CORS, path
// router, the gateway with the product's mounts) to a dispatcher, in process.
#pragma once

#include <string>

namespace server {
class Dispatcher;
}

namespace api::testing {

struct Answer {
  int status = 0;
  std::string body;
};

// One request with the REST flag on; `authorization` empty sends no such header, a body goes
// as JSON.
Answer Rest(const server::Dispatcher* dispatcher, const std::string& authorization, std::string method,
            const std::string& target, std::string body = "");

}  // namespace api::testing
