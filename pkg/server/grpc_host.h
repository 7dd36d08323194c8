// The gRPC side of the dispatcher. The TLS listener serves a gRPC connection with its own
// HTTP/2 session (h2_session.cpp), each stream one unary call whose length-prefixed message the
// host parses into the method's request, runs through Dispatcher::Invoke and frames the reply
// of (ServeGrpcCall); the session answers with headers, the reply message and trailers, or with
// trailers alone for an error status. What a
// caller sees is what a gRPC server gives: its status texts, its 4 MiB limit on a received
// message, "grpc-timeout" as the call's deadline, the metadata it hands a server, UNIMPLEMENTED
// without a log line for an unknown method. No compression is offered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace server {

class Dispatcher;
class Workers;
struct Call;
struct Method;

// What one client may hold of the host: an unauthenticated client that opens calls and sends
// nothing would otherwise keep a call's state for each of them for as long as it likes.
// Concurrent calls on one connection, advertised from the connection's first SETTINGS on and
// refused beyond.
inline constexpr unsigned kGrpcStreams = 100;

struct GrpcLimits {
  unsigned streams = kGrpcStreams;  // concurrent calls on one connection (advertised; more are refused)
  std::chrono::milliseconds message = std::chrono::seconds(30);  // from a call's start to its request message
};

// Serves the gRPC calls of the TLS port's gRPC connections: the listener's HTTP/2 session reads
// each call's message, and the host runs it through the dispatcher, inline for a method that
// never blocks, on `workers` (null: a pool of the host's own) for the others. The dispatcher
// and the workers must outlive the host, and the host the listeners.
class GrpcHost {
 public:
  explicit GrpcHost(const Dispatcher& dispatcher, Workers* workers = nullptr, const GrpcLimits& limits = {});
  ~GrpcHost();
  GrpcHost(const GrpcHost&) = delete;
  GrpcHost& operator=(const GrpcHost&) = delete;

  const Dispatcher& dispatcher() const { return dispatcher_; }
  Workers& workers() const { return workers_; }
  const GrpcLimits& limits() const { return limits_; }

 private:
  const Dispatcher& dispatcher_;
  std::unique_ptr<Workers> own_;
  Workers& workers_;
  GrpcLimits limits_;
};

// The largest request message a call may bring, as gRPC's own default.
inline constexpr std::size_t kGrpcMaxMessage = 4 * 1024 * 1024;

// A call's message on the wire: the compressed flag and the big-endian length, then the bytes.
inline constexpr std::size_t kGrpcMessagePrefix = 5;

// The length a framed message's prefix gives; `framed` holds the whole prefix.
std::uint32_t GrpcMessageLength(std::string_view framed);

// The encodings a client may compress its message with, as gRPC's own server takes them.
inline constexpr std::string_view kGrpcAcceptedEncodings = "identity,deflate,gzip";

bool AcceptedGrpcCompression(std::string_view encoding);

// What a gRPC call answers: OK with the framed reply message, or an error status.
struct GrpcAnswer {
  grpc::Status status;
  std::string message;         // flag, length and bytes
  bool authenticated = false;  // the call's token check passed
};

// Everything a call needs off the connection's thread.
struct GrpcJob {
  const Method* method = nullptr;
  std::string body;            // the framed request message
  std::string encoding;        // of a compressed message: "gzip" or "deflate"
  std::shared_ptr<Call> call;  // admitted from its headers (shared: a job is copied into the pool)
};

// The call's message read (inflated when compressed), run through the dispatcher, and its reply
// framed.
GrpcAnswer ServeGrpcCall(const Dispatcher& dispatcher, GrpcJob& job);

// A "grpc-timeout" value ("100m", "5S": at most eight digits and a unit of H M S m u n) as a
// duration; nothing when it is not one.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// A status message as "grpc-message" carries it: bytes outside printable ASCII and "%" as %XX.
std::string EncodeGrpcMessage(std::string_view message);

// True for the request headers gRPC keeps to itself and never hands a server as metadata (the
// transport's own: content type, encodings, the time-out).
bool IsGrpcTransportHeader(std::string_view name);

// Sends the gRPC library's own log lines to the process logger at the level the library gives
// them, with the field "system" = "system". Set once per process; later calls do nothing.
void RouteGrpcLog();

}  // namespace server
