#include "pkg/server/chain.h"

#include <chrono>
#include <exception>

#include "internal/pkg/text/text.h"
#include "pkg/server/status.h"

namespace server {

config::LogLevel CodeLevel(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::UNAUTHENTICATED: return config::LogLevel::Info;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE: return config::LogLevel::Warn;
    default: return config::LogLevel::Error;
  }
}

namespace {

// The codes of a failure of the server or of what it calls, answered 500 over REST.
bool ServerFailure(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNKNOWN || code == grpc::StatusCode::INTERNAL ||
         code == grpc::StatusCode::DATA_LOSS || code < grpc::StatusCode::OK || code > grpc::StatusCode::UNAUTHENTICATED;
}

}  // namespace

template <class Inner>
CallReply Chain::logged(const Method& method, Call& call, bool only_failures, Inner inner) const {
  const auto start = std::chrono::system_clock::now();
  const auto clockStart = std::chrono::steady_clock::now();

  const std::string_view name = method.name;
  const auto slash = name.rfind('/');
  const std::string_view service = slash == std::string_view::npos ? name : name.substr(1, slash - 1);
  const std::string_view methodName = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The time texts cost a clock conversion each: the handler's lines get them when Info is on,
  // the request line when it is written.
  auto times = [&](config::LogEntry entry) {
    entry = std::move(entry).With("grpc.start_time", text::Rfc3339Local(start));
    if (call.requested) entry = std::move(entry).With("grpc.request.deadline", text::Rfc3339Local(*call.requested));
    return entry;
  };
  call.log = config::log.With("system", "grpc")
                 .With("span.kind", "server")
                 .With("grpc.service", service)
                 .With("grpc.method", methodName);
  const bool timed = config::log.Enabled(config::LogLevel::Info);
  if (timed) call.log = times(std::move(call.log));

  CallReply reply = recover(inner);
  // What failed beneath a failure of the server's own, in the status a client acts on. The
  // operator learns it at the level of a failure, whatever the level of the answer's code.
  if (explain_ && ServerFailure(reply.status.error_code())) {
    std::string cause = reply.status.error_message();
    explain_(reply.status, call.caller.has_value());
    if (!ServerFailure(reply.status.error_code()))
      call.log.With("error", cause)
          .Error("answered ", CodeName(reply.status.error_code()), ": ", reply.status.error_message());
  }

  const grpc::StatusCode code = reply.status.error_code();
  const config::LogLevel level = CodeLevel(code);
  if (!(only_failures && reply.status.ok()) && call.log.Enabled(level)) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - clockStart).count();
    const std::string codeName = CodeName(code);
    auto entry = (timed ? call.log : times(call.log))
                     .With("grpc.code", codeName)
                     .With("grpc.time_ms", static_cast<float>(micros) / 1000.0f);
    if (!reply.status.ok())
      entry =
          std::move(entry).With("error", "rpc error: code = " + codeName + " desc = " + reply.status.error_message());
    entry.Log(level, "finished unary call with code ", codeName);
  }
  // Only a caller the chain has resolved learns what failed; the line above keeps it for the rest.
  if (ServerFailure(code) && !call.caller && reply.status.error_message() != kNoPermissionMap &&
      reply.status.error_message() != kNoStore)
    reply.status = grpc::Status(code, std::string(kInternalFailure));
  return reply;
}

CallReply Chain::Run(const Method& method, Call& call, RequestSource request) const {
  return logged(method, call, false, [&] { return guarded(method, call, request); });
}

grpc::Status Chain::Admit(const Method& method, Call& call) const {
  CallReply reply = logged(method, call, true, [&] { return CallReply{authenticate(method, call), nullptr}; });
  call.admitted = reply.status.ok();
  return std::move(reply.status);
}

// An exception escaping the inner chain ends the call as INTERNAL with its text; the server
// goes on serving. The request log records the result.
template <class Inner>
CallReply Chain::recover(Inner inner) {
  try {
    return inner();
  } catch (const std::exception& e) {
    return {grpc::Status(grpc::StatusCode::INTERNAL, e.what()), nullptr};
  } catch (...) {
    return {grpc::Status(grpc::StatusCode::INTERNAL, "unknown failure"), nullptr};
  }
}

// The token stage: the token check, or the service's override.
grpc::Status Chain::authenticate(const Method& method, Call& call) const {
  return method.auth_override ? method.auth_override(call, method.name)
                              : token_.Check(call.First("authorization"), call.values);
}

CallReply Chain::guarded(const Method& method, Call& call, RequestSource source) const {
  grpc::Status status = call.admitted ? grpc::Status::OK : authenticate(method, call);
  if (!status.ok()) return {std::move(status), nullptr};

  // Only an authenticated call has its request read.
  std::unique_ptr<google::protobuf::Message> built;
  if (source.build != nullptr) {
    built = method.NewRequest();
    status = (*source.build)(*built, call.reply_limit);
    if (!status.ok()) return {std::move(status), nullptr};
    source.message = built.get();
  }
  const google::protobuf::Message& request = *source.message;

  status = authz_.Check(method.name, call.values, call.caller);
  if (!status.ok()) return {std::move(status), nullptr};

  if (method.before_named_stage) {
    status = method.before_named_stage(call, request);
    if (!status.ok()) return {std::move(status), nullptr};
  }
  ReplyMessage reply = NewReply(*method.reply_prototype);
  if (named_stage_ && method.rule != nullptr && (!method.rule->person.empty() || !method.rule->device.empty()))
    status = named_stage_(call, *method.rule, request, [&] { return method.handler(call, request, *reply); });
  else
    status = method.handler(call, request, *reply);
  if (!status.ok()) return {std::move(status), nullptr};
  return {grpc::Status::OK, std::move(reply)};
}

}  // namespace server
