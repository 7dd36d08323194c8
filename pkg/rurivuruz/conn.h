// The road to the biometric identity service at its fixed local address.
//
// Two ways lead there. The five pass-through services and the login share one connection held
// by the process-wide proxy (New, Conn::GetConnection), pinged before every call made on it.
// Every other operation dials a connection of its own with Connect, makes its calls and drops it:
//
//   auto channel = rurivuruz::Connect();
//   if (!channel) return std::unexpected(channel.error());
//   grpc::ClientContext ctx;
//   rurivuruz::SetDeadline(ctx, rurivuruz::kCallDeadline);
//   grpc::Status s = Rurivuruz::api::Terminals::NewStub(*channel)->SetTime(&ctx, request, &reply);
//
// A channel closes when its last holder lets it go. Every call has a deadline, and a connection
// its TLS handshake within 5 s, so a hung service never holds a server thread for ever. A caller
// also holds the program's hold on outside waits (SetOutsideHold) as long as it keeps the
// channel: the server hands in its workers' slots for waiting outside, so that a hung service
// cannot take every worker, and Connect and GetConnection fail at once with the hold's refusal.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace Rurove::model {
class Device;
}
namespace Rurivuruz::model {
class Terminal;
}

namespace rurivuruz {

// Where the service listens; no setting changes it.
inline constexpr std::string_view kAddress = "127.0.0.1:46842";
// The largest reply taken from it: a terminal's backlog of logs (250,000 punches are about 4.3 MB).
inline constexpr int kMaxReceiveBytes = 64 << 20;

// Deadlines of the calls made to the service.
inline constexpr std::chrono::seconds kPingDeadline{5};      // the probe before a forwarded call
inline constexpr std::chrono::seconds kCallDeadline{30};     // one call of a one-shot operation
inline constexpr std::chrono::seconds kLoginDeadline{5};     // one call of a login's check (login.h)
inline constexpr std::chrono::seconds kCaptureDeadline{60};  // a capture waits for a finger or card

// A failure of an operation: a status the service (or the transport) gave, or a failure that
// carries none (the connection could not be set up, a device was refused).
class Error {
 public:
  static Error FromStatus(grpc::Status status);
  static Error Plain(std::string text);

  bool has_status() const { return has_status_; }
  // The status as the service gave it; for a plain failure UNKNOWN with its text.
  const grpc::Status& status() const { return status_; }
  // The text of the failure: a status as "rpc error: code = NotFound desc = ...", a plain
  // failure as it is.
  std::string text() const;
  // The same failure with `prefix`, ": " before its text; the result carries no status.
  Error Wrap(std::string_view prefix) const;

 private:
  bool has_status_ = false;
  grpc::Status status_;
};

template <class T>
using Result = result::Kept<T, Error>;
using Status = Result<void>;

// What a caller holds while it may wait on the service: taken before a channel is handed out and
// let go with the channel's last copy. An error refuses the call, which fails at once with that
// status. Without one (a command, a test) every caller may wait.
using OutsideHold = std::function<std::expected<std::shared_ptr<void>, grpc::Status>()>;
// Set once, before the first call; calls read it without a lock.
void SetOutsideHold(OutsideHold hold);

// Sets the deadline of one call: `limit` from now, or the caller's own deadline when that is
// earlier.
void SetDeadline(grpc::ClientContext& context, std::chrono::seconds limit,
                 std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

// A new connection of its own to the service, verified against the server's certificate pool
// (every certificate of the pool an anchor; never the system's roots). It is never shared:
// it has its own subchannels, so a restarted service is really dialled anew.
Result<std::shared_ptr<grpc::Channel>> Connect();

// What the pass-through services hold: a connection that has just answered a Ping. A kept
// connection refused at once is dialled anew once before the failure is answered (the service
// was restarted); one whose ping ran out of time is not.
class Conn {
 public:
  virtual ~Conn() = default;
  // The ping honours `caller` when it is earlier than kPingDeadline from now.
  virtual Result<std::shared_ptr<grpc::Channel>> GetConnection(
      std::optional<std::chrono::system_clock::time_point> caller = std::nullopt) = 0;
};

// The process-wide proxy: created by the first call, which dials nothing; later calls return
// the same one and their arguments change nothing.
std::shared_ptr<Conn> New(std::string ip, std::string port);

// A person's id as the system writes it into an identification code: decimal digits without
// sign or leading zero, at most 32 bits; nullopt for any other text. Read in another base,
// "010" or "0x0C" would file a credential under an identification that is not the person's.
std::optional<std::uint32_t> PersonID(std::string_view code);

// The terminal address of a device: only DRIVER_SUPREMA devices, sent as BIOSTAR with the
// device's ip and port. Others fail with "driver <name> not supported".
Result<Rurivuruz::model::Terminal> SetDevice(const Rurove::model::Device& device);

}  // namespace rurivuruz
