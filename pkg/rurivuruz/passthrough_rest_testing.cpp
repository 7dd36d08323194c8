// The REST side of the pass-through tests: requests through the listener's REST tree.
#include <string>

#include "api/rest_testing.h"

namespace server {
class Dispatcher;
}

namespace passthrough_testing {

struct Answer {
  int status = 0;
  std::string body;
};

// One request through a listener's tree, with the REST flag and the gateway over `dispatcher`.
Answer Rest(const server::Dispatcher* dispatcher, const std::string& authorization, std::string method,
            const std::string& target, std::string body) {
  const auto a = api::rest_testing::Send(api::rest_testing::Tree(dispatcher), authorization, std::move(method), target,
                                         std::move(body));
  return {a.status, a.body};
}

}  // namespace passthrough_testing
