// One gateway mux: routes from HTTP rules, each turning an HTTP request into a call of the
// dispatcher in process and its reply (or status) into the HTTP answer.
//
//   runtime::ServeMux mux(dispatcher);
//   mux.SetMarshaler("*", std::make_shared<runtime::JSONPb>());
//   mux.Handle(*method->descriptor, method);    // GET "/v1/users/{id}" ...
//   server::Handler h = mux.AsHandler();
//
// What a caller sees is what a gRPC hop would give: the same chain, codes and metadata.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/pkg/result/result.h"
#include "pkg/server/http.h"
#include "pkg/server/runtime/call.h"
#include "pkg/server/runtime/marshal.h"
#include "pkg/server/runtime/params.h"
#include "pkg/server/runtime/pattern.h"

namespace google::protobuf {
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace runtime {

// The largest message a gRPC hop carries either way (gRPC's default).
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The HTTP status of a gRPC code.
int HTTPStatusFromCode(grpc::StatusCode code);

// The error reply's body: {"code":3,"message":"...","details":[]}.
std::string ErrorBody(const grpc::Status& status);

// The call's metadata from the HTTP request: "authorization", "grpcgateway-" + the standard
// request headers, "Grpc-Metadata-*" without the prefix ("-Bin" values base64-decoded),
// "x-forwarded-host" and "x-forwarded-for"; "Grpc-Timeout" sets the deadline. Keys in lower
// case. A bad binary header or timeout is INVALID_ARGUMENT.
result::Kept<CallMetadata, grpc::Status> IncomingMetadata(const server::Request& request, CallDeadline& deadline);

// Runs work off the listener's threads (calls may block on the store or a terminal).
using Executor = std::function<void(std::function<void()>)>;

class ServeMux : public std::enable_shared_from_this<ServeMux> {
 public:
  // dispatcher null: no gRPC server exists and every route answers UNAVAILABLE with
  // `unavailable` as its message. executor empty: the gateway's shared worker pool.
  explicit ServeMux(const server::Dispatcher* dispatcher, std::string unavailable = {}, Executor executor = {});

  // The encoding for a media type; "*" is the one for every other type.
  void SetMarshaler(std::string media_type, std::shared_ptr<const Marshaler> marshaler);
  // The most bytes a reply may take, from the call's request (default: kMaxMessageBytes). The
  // call knows it (server::Call::reply_limit), and a larger reply answers RESOURCE_EXHAUSTED.
  void SetReplyLimit(std::function<std::size_t(const google::protobuf::Message& request)> limit);
  // The bounds of a form body: INVALID_ARGUMENT (400) naming the bound beyond them.
  void SetFormBounds(FormBounds bounds) { form_bounds_ = bounds; }

  // Adds the routes of the method's HTTP rule and its additional bindings; a later route is
  // tried before an earlier one. `method` null: the routes answer UNAVAILABLE. A method
  // without a rule adds nothing. Fails with the template's fault. `empty_body_absent`: a body
  // field that is one message stays absent for an empty body (else it is an empty message).
  result::Kept<void, std::string> Handle(const google::protobuf::MethodDescriptor& descriptor,
                                         const server::Method* method, bool empty_body_absent = false);

  void Serve(server::Request request, server::Reply reply) const;
  // The mux as a Handler; it shares this mux's routes as they are now.
  server::Handler AsHandler() const;

  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string verb;  // HTTP method
    Pattern pattern;
    std::string body;  // "" none, "*" the whole request, else a field
    const google::protobuf::MethodDescriptor* descriptor = nullptr;
    const server::Method* method = nullptr;
    bool empty_body_absent = false;
    // The size of the route's last answer: the next one's body is made that large at once,
    // instead of growing (and being copied) as its text is written.
    std::shared_ptr<std::atomic<std::size_t>> answer_bytes = std::make_shared<std::atomic<std::size_t>>(0);
  };
  struct Choice {
    const Marshaler* in;
    const Marshaler* out;
  };

  Choice marshalers(const server::Request& request) const;
  void handle(const Route& route, server::Request request, PathParams params, bool form_parsed,
              server::Reply reply) const;
  void call(const Route& route, const server::Request& request, const PathParams& params, bool form_parsed,
            const server::Reply& reply) const;
  // The request from the path, the query or form and the body, as the route binds them.
  [[nodiscard]] grpc::Status decode(const Route& route, const server::Request& request, const PathParams& params,
                                    bool form_parsed, const Marshaler& in, google::protobuf::Message& message,
                                    const CallDeadline& deadline) const;
  void RoutingError(const server::Request& request, const server::Reply& reply, int http_status) const;

  const server::Dispatcher* dispatcher_;
  std::string unavailable_;
  Executor executor_;
  std::map<std::string, std::shared_ptr<const Marshaler>, std::less<>> marshalers_;
  std::function<std::size_t(const google::protobuf::Message& request)> reply_limit_;
  FormBounds form_bounds_;
  std::vector<Route> routes_;
  RouteIndex index_;  // of routes_
};

// Writes the error reply of a status with the given encoding.
server::Response ErrorResponse(const grpc::Status& status, const Marshaler& out);

}  // namespace runtime
