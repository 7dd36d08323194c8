#include "pkg/server/grpc_host.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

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

// The calls whose request message has not come yet, oldest first. One thread looks at the
// oldest a few times per message time and cancels those that waited too long: a timer per call
// would cost every call a wake-up of gRPC's executor when it is cancelled.
class Unread {
 public:
  // The node each waiting call carries.
  struct Entry {
    grpc::ServerContextBase* context = nullptr;  // cancelled by the sweeper; alive while listed
    std::chrono::steady_clock::time_point since;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool listed = false;
  };

  explicit Unread(std::chrono::milliseconds limit)
      : limit_(limit),
        tick_(std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1))),
        sweeper_([this](std::stop_token stop) { sweep(stop); }) {}

  void Add(Entry& e) {
    std::lock_guard lock(mutex_);
    e.since = std::chrono::steady_clock::now();
    e.prev = tail_;
    e.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &e;
    tail_ = &e;
    e.listed = true;
  }

  // The message came (or the call ended): the entry leaves if the sweeper has not taken it.
  void Remove(Entry& e) {
    std::lock_guard lock(mutex_);
    unlink(e);
  }

 private:
  void unlink(Entry& e) {
    if (!e.listed) return;
    (e.prev != nullptr ? e.prev->next : head_) = e.next;
    (e.next != nullptr ? e.next->prev : tail_) = e.prev;
    e.listed = false;
  }

  void sweep(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, tick_, [] { return false; });
      const auto due = std::chrono::steady_clock::now() - limit_;
      while (head_ != nullptr && head_->since <= due) {
        Entry& e = *head_;
        unlink(e);
        // gRPC may end the call inside the cancel, on this thread: the lock is recursive.
        e.context->TryCancel();
      }
    }
  }

  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds tick_;
  std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::jthread sweeper_;  // last: it stops and joins before the rest goes
};

// Handlers may block (store, terminals), and gRPC's callback threads must not: such calls run
// on the workers. A method that never blocks is served on the callback thread, which saves two
// thread hand-offs per call.
class GenericHost final : public grpc::CallbackGenericService {
 public:
  GenericHost(const Dispatcher& dispatcher, Workers* workers, std::chrono::milliseconds message_time)
      : dispatcher_(dispatcher),
        own_(workers == nullptr ? std::make_unique<Workers>() : nullptr),
        workers_(workers == nullptr ? *own_ : *workers),
        unread_(message_time) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  const Dispatcher& dispatcher() const { return dispatcher_; }
  Workers& workers() { return workers_; }
  Unread& unread() { return unread_; }

 private:
  const Dispatcher& dispatcher_;
  std::unique_ptr<Workers> own_;
  Workers& workers_;
  Unread unread_;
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
// and status. A call whose request message has not come within the host's message time is
// cancelled, so a client cannot keep calls open by sending nothing.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(GenericHost& host, grpc::GenericCallbackServerContext* context, const Method& method)
      : host_(host), context_(context), method_(method) {
    // The context lives until OnDone, which comes after OnReadDone: the entry leaves before.
    waiting_.context = context;
    host_.unread().Add(waiting_);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    host_.unread().Remove(waiting_);
    if (!ok) {
      // No request message: the client gave up, the call was cancelled, or gRPC refused the
      // message (a message over the size limit ends the call with gRPC's own status).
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
  Unread::Entry waiting_;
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

GrpcHost::GrpcHost(const Dispatcher& dispatcher, Workers* workers, const GrpcLimits& limits)
    : dispatcher_(dispatcher),
      own_(workers == nullptr ? std::make_unique<Workers>() : nullptr),
      workers_(workers == nullptr ? *own_ : *workers),
      limits_(limits) {
  RouteGrpcLog();
}

GrpcHost::~GrpcHost() = default;

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Beyond a hundred years is as good as none, and would overflow the clock.
  constexpr std::int64_t kHundredYears = 24LL * 365 * 100;
  switch (value.back()) {
    case 'H': return duration_cast<nanoseconds>(hours(std::min(n, kHundredYears)));
    case 'M': return duration_cast<nanoseconds>(minutes(std::min(n, kHundredYears * 60)));
    case 'S': return duration_cast<nanoseconds>(seconds(n));
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

std::string EncodeGrpcMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

bool IsGrpcTransportHeader(std::string_view name) {
  return name == "content-type" || name == "te" || name == "grpc-timeout" || name == "grpc-encoding" ||
         name == "grpc-accept-encoding" || name == "grpc-internal-encoding-request" || name == "grpc-status" ||
         name == "grpc-message";
}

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

std::unique_ptr<grpc::Server> BuildGrpcServer(Dispatcher& dispatcher, grpc::ServerBuilder& builder, Workers* workers,
                                              const GrpcLimits& limits) {
  RouteGrpcLog();
  GenericHost& host = dispatcher.Keep(std::make_unique<GenericHost>(dispatcher, workers, limits.message));
  builder.RegisterCallbackGenericService(&host);
  // The server's arguments are those of every connection the listener hands it.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(limits.streams));
  return builder.BuildAndStart();
}

std::unique_ptr<grpc::Server> BuildGrpcServer(Dispatcher& dispatcher, Workers* workers, const GrpcLimits& limits) {
  grpc::ServerBuilder builder;
  return BuildGrpcServer(dispatcher, builder, workers, limits);
}

}  // namespace server
