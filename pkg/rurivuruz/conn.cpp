#include "pkg/rurivuruz/conn.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <charconv>
#include <mutex>

#include "Rurivuruz/api/status/status.grpc.pb.h"
#include "Rurivuruz/model/terminal.pb.h"
#include "Rurove/model/device.pb.h"
#include "model/status_name.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"

namespace rurivuruz {

Error Error::FromStatus(grpc::Status status) {
  Error e;
  e.has_status_ = true;
  e.status_ = std::move(status);
  return e;
}

Error Error::Plain(std::string text) {
  Error e;
  e.status_ = grpc::Status(grpc::StatusCode::UNKNOWN, std::move(text));
  return e;
}

std::string Error::text() const {
  if (!has_status_) return status_.error_message();
  return "rpc error: code = " + model::CodeName(status_.error_code()) + " desc = " + status_.error_message();
}

Error Error::Wrap(std::string_view prefix) const { return Plain(std::string(prefix) + ": " + text()); }

void SetDeadline(grpc::ClientContext& context, std::chrono::seconds limit,
                 std::optional<std::chrono::system_clock::time_point> caller) {
  auto when = std::chrono::system_clock::now() + limit;
  if (caller && *caller < when) when = *caller;
  context.set_deadline(when);
}

namespace {

// The service answers on the loopback: a TLS handshake it has not finished by then means it is
// hung (stopped, overloaded), and gRPC's own 20 s would hold the caller's worker that long.
constexpr int kConnectTimeoutMs = 5000;

OutsideHold& outsideHold() {
  static OutsideHold hold;
  return hold;
}

// The caller's hold on outside waits, or the refusal it met.
Result<std::shared_ptr<void>> holdOutside() {
  const OutsideHold& hold = outsideHold();
  if (!hold) return std::shared_ptr<void>();
  auto held = hold();
  if (!held) return std::unexpected(Error::FromStatus(std::move(held.error())));
  return std::move(*held);
}

// The channel as the caller holds it: the caller's hold goes when its last copy does.
std::shared_ptr<grpc::Channel> holding(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<void> hold) {
  struct Held {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<void> hold;
  };
  auto held = std::make_shared<Held>(Held{std::move(channel), std::move(hold)});
  return std::shared_ptr<grpc::Channel>(held, held->channel.get());
}

Result<std::shared_ptr<grpc::Channel>> dial() {
  const auto& pool = config::server_settings.https.cert_pool;
  if (!pool || pool->Empty())
    return std::unexpected(Error::Plain("no certificate pool to verify the biometric service"));
  // The pool as the only roots (an empty text would mean the system's, refused above). gRPC's
  // TLS layer trusts each of them as an anchor of its own, so a pool holding only an
  // intermediate, or only the service's certificate, verifies it (conn_test pins this).
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pool->Pem();
  auto credentials = grpc::SslCredentials(options);
  if (!credentials) return std::unexpected(Error::Plain("cannot build the TLS credentials of the biometric service"));
  grpc::ChannelArguments args;
  // Subchannels of its own: a shared global pool would keep a dead service's subchannel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A terminal's whole backlog of logs comes in one reply; gRPC's 4 MiB would refuse a large one
  // on every run, since the import's start time never moves then. The peer is our own service.
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // gRPC's name for the shortest time given to one connection attempt.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  auto channel = grpc::CreateCustomChannel(std::string(kAddress), credentials, args);
  if (!channel) return std::unexpected(Error::Plain("cannot dial the biometric service"));
  return channel;
}

class proxy final : public Conn {
 public:
  proxy(std::string ip, std::string port) : ip_(std::move(ip)), port_(std::move(port)) {}

  Result<std::shared_ptr<grpc::Channel>> GetConnection(
      std::optional<std::chrono::system_clock::time_point> caller) override {
    auto slot = holdOutside();
    if (!slot) return std::unexpected(slot.error());
    bool kept = false;
    auto channel = current(kept);
    if (!channel) return std::unexpected(channel.error());
    grpc::Status status = ping(*channel, caller);
    // A kept connection refused at once (the service was restarted, and the connection still
    // knows the old one) is dialled anew once; one that ran out of time (a hung service) is not,
    // so that the caller waits for it once.
    if (!status.ok() && kept && status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      down(*channel);
      channel = current(kept);
      if (!channel) return std::unexpected(channel.error());
      status = ping(*channel, caller);
    }
    if (status.ok()) return holding(std::move(*channel), std::move(*slot));
    down(*channel);
    return std::unexpected(Error::FromStatus(status));
  }

 private:
  // The connection held, dialled now when none is (`kept` false then).
  Result<std::shared_ptr<grpc::Channel>> current(bool& kept) {
    std::lock_guard lock(mutex_);
    kept = connected_;
    if (!connected_) {
      auto dialled = dial();
      if (!dialled) return std::unexpected(dialled.error());
      conn_ = std::move(*dialled);
      connected_ = true;
    }
    return conn_;
  }

  // Only the connection that failed is marked down; one dialled meanwhile stays.
  void down(const std::shared_ptr<grpc::Channel>& channel) {
    std::lock_guard lock(mutex_);
    if (connected_ && conn_ == channel) {
      connected_ = false;
      conn_.reset();
    }
  }

  static grpc::Status ping(const std::shared_ptr<grpc::Channel>& channel,
                           std::optional<std::chrono::system_clock::time_point> caller) {
    grpc::ClientContext context;
    SetDeadline(context, kPingDeadline, caller);
    google::protobuf::Empty request, reply;
    return Rurivuruz::api::Status::NewStub(channel)->Ping(&context, request, &reply);
  }

  std::mutex mutex_;
  bool connected_ = false;
  std::string ip_;  // kept as given; the address is fixed
  std::string port_;
  std::shared_ptr<grpc::Channel> conn_;
};

}  // namespace

void SetOutsideHold(OutsideHold hold) { outsideHold() = std::move(hold); }

Result<std::shared_ptr<grpc::Channel>> Connect() {
  auto slot = holdOutside();
  if (!slot) return std::unexpected(slot.error());
  auto channel = dial();
  if (!channel) return channel;
  return holding(std::move(*channel), std::move(*slot));
}

std::shared_ptr<Conn> New(std::string ip, std::string port) {
  static std::once_flag once;
  static std::shared_ptr<Conn> shared;
  std::call_once(once, [&] { shared = std::make_shared<proxy>(std::move(ip), std::move(port)); });
  return shared;
}

std::optional<std::uint32_t> PersonID(std::string_view code) {
  if (code.empty() || code.front() == '0') return std::nullopt;
  std::uint32_t id = 0;
  const char* end = code.data() + code.size();
  const auto [ptr, ec] = std::from_chars(code.data(), end, id);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

Result<Rurivuruz::model::Terminal> SetDevice(const Rurove::model::Device& device) {
  if (device.driver() != Rurove::model::DRIVER_SUPREMA) {
    const auto* value = Rurove::model::Driver_descriptor()->FindValueByNumber(device.driver());
    const std::string name = value ? value->name() : std::to_string(static_cast<int>(device.driver()));
    return std::unexpected(Error::Plain("driver " + name + " not supported"));
  }
  Rurivuruz::model::Terminal terminal;
  terminal.set_driver(Rurivuruz::model::BIOSTAR);
  terminal.set_ip(device.ip());
  terminal.set_port(device.port());
  return terminal;
}

}  // namespace rurivuruz
