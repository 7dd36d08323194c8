#include "pkg/server/grpc_host.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/slice.h>

#include "pkg/config/logger.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/workers.h"

namespace server {
namespace {

using google::protobuf::Message;

// The request's bytes into its message; false when they are not one.
bool parse(grpc::ByteBuffer& buffer, Message& message) {
  grpc::ProtoBufferReader reader(&buffer);
  const bool parsed = reader.status().ok() && message.ParseFromZeroCopyStream(&reader);
  buffer.Clear();
  return parsed;
}

// Handlers may block (store, terminals), and gRPC's callback threads must not: such calls run
// on the workers. A method that never blocks is served on the callback thread, which saves two
// thread hand-offs per call.
class GenericHost final : public grpc::CallbackGenericService {
 public:
  GenericHost(const Dispatcher& dispatcher, Workers* workers)
      : dispatcher_(dispatcher),
        own_(workers == nullptr ? std::make_unique<Workers>() : nullptr),
        workers_(workers == nullptr ? *own_ : *workers) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  const Dispatcher& dispatcher() const { return dispatcher_; }
  Workers& workers() { return workers_; }

 private:
  const Dispatcher& dispatcher_;
  std::unique_ptr<Workers> own_;
  Workers& workers_;
};

// Answers at once, before any chain: a method nobody registered.
class RefusingReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit RefusingReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
  // OnDone only frees the reactor: run it where the call ends rather than on gRPC's executor,
  // which would cost a thread wake-up per call.
  bool InternalInlineable() override { return true; }
};

// One unary call: read the request, serve it (on the workers when it may block), write reply
// and status.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(GenericHost& host, grpc::GenericCallbackServerContext* context, const Method& method)
      : host_(host), context_(context), method_(method) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // No request message: the client gave up, or gRPC refused the message (a message over
      // the size limit ends the call with gRPC's own status).
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    if (!method_.blocks) return serve();
    host_.workers().Post([this] { serve(); });
  }

  void OnDone() override { delete this; }
  bool InternalInlineable() override { return true; }  // as RefusingReactor's

 private:
  void serve() {
    std::unique_ptr<Message> request = method_.NewRequest();
    if (!parse(request_, *request)) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request"));
      return;
    }

    Metadata metadata;
    for (const auto& [key, value] : context_->client_metadata())
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    Deadline deadline;
    const gpr_timespec raw = context_->raw_deadline();
    if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) != 0) deadline = context_->deadline();

    CallReply reply = host_.dispatcher().Invoke(method_, *request, std::move(metadata), context_->peer(), deadline);
    if (!reply.status.ok()) {
      Finish(reply.status);
      return;
    }
    const std::size_t size = reply.message->ByteSizeLong();
    grpc::Slice slice(size);
    if (size > static_cast<std::size_t>(INT_MAX) ||
        !reply.message->SerializeToArray(const_cast<std::uint8_t*>(slice.begin()), static_cast<int>(size))) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message"));
      return;
    }
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  GenericHost& host_;
  grpc::GenericCallbackServerContext* context_;
  const Method& method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

grpc::ServerGenericBidiReactor* GenericHost::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const Method* method = dispatcher_.Find(context->method());
  if (method == nullptr) return new RefusingReactor(dispatcher_.Unknown(context->method()));
  return new UnaryReactor(*this, context, *method);
}

void forwardGrpcLog(gpr_log_func_args* args) {
  config::LogLevel level = config::LogLevel::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = config::LogLevel::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = config::LogLevel::Info;
  if (!config::log.Enabled(level)) return;
  config::log.With("system", "system").Log(level, args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&forwardGrpcLog);
    // The library formats only what it will print; let it print what our threshold would keep,
    // unless its own variable says otherwise.
    if (std::getenv("GRPC_VERBOSITY") == nullptr) {
      gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
      if (config::log.Enabled(config::LogLevel::Info)) verbosity = GPR_LOG_SEVERITY_INFO;
      if (config::log.Enabled(config::LogLevel::Debug)) verbosity = GPR_LOG_SEVERITY_DEBUG;
      gpr_set_log_verbosity(verbosity);
    }
  });
}

std::unique_ptr<grpc::Server> BuildGrpcServer(Dispatcher& dispatcher, grpc::ServerBuilder& builder, Workers* workers) {
  RouteGrpcLog();
  GenericHost& host = dispatcher.Keep(std::make_unique<GenericHost>(dispatcher, workers));
  builder.RegisterCallbackGenericService(&host);
  return builder.BuildAndStart();
}

std::unique_ptr<grpc::Server> BuildGrpcServer(Dispatcher& dispatcher, Workers* workers) {
  grpc::ServerBuilder builder;
  return BuildGrpcServer(dispatcher, builder, workers);
}

}  // namespace server
