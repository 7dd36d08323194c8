// The gateway's side of the dispatcher, in types of its own, so that the muxes see the
// dispatcher only here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/server/reply_message.h"

namespace google::protobuf {
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace server {
class Dispatcher;
struct Method;
}  // namespace server

namespace runtime {

// The same types as server::Metadata and server::Deadline.
using CallMetadata = std::multimap<std::string, std::string, std::less<>>;
using CallDeadline = std::optional<std::chrono::system_clock::time_point>;

struct CallResult {
  grpc::Status status;
  server::ReplyMessage message;         // only when status is OK
  std::chrono::seconds retry_after{0};  // of a refusal: when to try again
  bool authenticated = false;           // the call's token check passed
  std::string tail = {};                // the wire bytes that follow the message's own (server::Call::reply_tail)
};

// Every registered method with its descriptor, in registration order.
std::vector<std::pair<const google::protobuf::MethodDescriptor*, const server::Method*>> MethodsOf(
    const server::Dispatcher& dispatcher);

// An empty request of the method's type.
std::unique_ptr<google::protobuf::Message> NewRequest(const server::Method& method);

// One call through the dispatcher's chain; `reply_limit` is the most bytes its reply may take.
CallResult Invoke(const server::Dispatcher& dispatcher, const server::Method& method,
                  const google::protobuf::Message& request, CallMetadata metadata, std::string peer,
                  CallDeadline deadline, std::size_t reply_limit);

// Fills the call's empty request and may set the reply's limit; a status other than OK answers the call.
using BuildRequest = std::function<grpc::Status(google::protobuf::Message& request, std::size_t& reply_limit)>;

// One call through the chain whose request is built only once the caller is authenticated;
// `reply_limit` holds until the build sets another. The reply may come with a tail.
CallResult Invoke(const server::Dispatcher& dispatcher, const server::Method& method, const BuildRequest& build,
                  CallMetadata metadata, std::string peer, CallDeadline deadline, std::size_t reply_limit);

}  // namespace runtime
