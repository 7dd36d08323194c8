/*
 * Adapts the dispatcher to this namespace's own types: it lists the methods, makes empty requests
 * and forwards calls, moving each server::CallReply into a CallResult.
 */
#include "pkg/server/runtime/call.h"

#include "pkg/server/dispatcher.h"

namespace runtime {

std::vector<std::pair<const google::protobuf::MethodDescriptor*, const server::Method*>> MethodsOf(
    const server::Dispatcher& dispatcher) {
  std::vector<std::pair<const google::protobuf::MethodDescriptor*, const server::Method*>> out;
  // Both pointers in a pair are borrowed; the returned vector keeps neither the method nor its
  // descriptor alive.
  for (const server::Method* m : dispatcher.Methods()) out.emplace_back(m->descriptor, m);
  return out;
}

std::unique_ptr<google::protobuf::Message> NewRequest(const server::Method& method) { return method.NewRequest(); }

CallResult Invoke(const server::Dispatcher& dispatcher, const server::Method& method,
                  const google::protobuf::Message& request, CallMetadata metadata, std::string peer,
                  CallDeadline deadline, std::size_t reply_limit) {
  server::CallReply reply =
      dispatcher.Invoke(method, request, std::move(metadata), std::move(peer), deadline, reply_limit);
  // Values fill CallResult by position, so their order must match its declaration; `tail` is left
  // out and stays empty.
  return {std::move(reply.status), std::move(reply.message), reply.retry_after, reply.authenticated};
}

CallResult Invoke(const server::Dispatcher& dispatcher, const server::Method& method, const BuildRequest& build,
                  CallMetadata metadata, std::string peer, CallDeadline deadline, std::size_t reply_limit) {
  // `build` is passed on without being called here, so no request exists yet at this point.
  server::CallReply reply =
      dispatcher.Invoke(method, build, std::move(metadata), std::move(peer), deadline, reply_limit, true);
  return {std::move(reply.status), std::move(reply.message), reply.retry_after, reply.authenticated,
          std::move(reply.tail)};
}

}  // namespace runtime
