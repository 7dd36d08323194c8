// The gRPC side of the dispatcher: one CallbackGenericService that parses each request into its
// method's message, calls Dispatcher::Invoke and writes the reply or the status.
//
// The server has no listening port of its own; the TLS listener hands it whole connections.
// Message size limits stay gRPC's (4 MiB per received message). The dispatcher must outlive the
// server.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace server {

class Dispatcher;
class Workers;

// What one client may hold of the server: an unauthenticated client that opens calls and sends
// nothing would otherwise keep a call's state for each of them for as long as it likes.
// Concurrent calls on one connection. gRPC enforces its limit once the client has acknowledged
// the settings that carry it; until then the TLS port holds back what a client sends beyond
// this many calls.
inline constexpr unsigned kGrpcStreams = 100;

struct GrpcLimits {
  unsigned streams = kGrpcStreams;  // concurrent calls on one connection (advertised; more are refused)
  std::chrono::milliseconds message = std::chrono::seconds(30);  // from a call's start to its request message
};

// A gRPC server over `dispatcher`, started and without a port (the TLS listener hands it its
// connections). Calls of methods that may block run on `workers` (null: a pool of the host's
// own); the others are served on the thread that read them. The dispatcher keeps the host: it
// must outlive the server. A call whose request message has not come within `limits.message`
// is cancelled.
std::unique_ptr<grpc::Server> BuildGrpcServer(Dispatcher& dispatcher, Workers* workers = nullptr,
                                              const GrpcLimits& limits = {});
// The same on a builder of the caller's (a test that wants a listening port of its own adds it
// first); the builder is used up.
std::unique_ptr<grpc::Server> BuildGrpcServer(Dispatcher& dispatcher, grpc::ServerBuilder& builder,
                                              Workers* workers = nullptr, const GrpcLimits& limits = {});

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
