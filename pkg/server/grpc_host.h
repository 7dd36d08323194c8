// The gRPC side of the dispatcher. The TLS listener serves a gRPC connection with its own
// HTTP/2 session (h2_session.cpp): each stream is one unary call whose length-prefixed message
// is parsed into the method's request, run through Dispatcher::Invoke, and answered with
// headers, the reply message and trailers, or with trailers alone for an error status. What a
// caller sees is what a gRPC server gives: its status texts, its 4 MiB limit on a received
// message, "grpc-timeout" as the call's deadline, the metadata it hands a server, UNIMPLEMENTED
// without a log line for an unknown method. No compression is offered.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server {

class Dispatcher;
class Workers;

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
