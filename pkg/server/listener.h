// The two network listeners on one io_context thread pool.
//
// The plain listener serves HTTP/1.1. The TLS listener applies the fixed TLS policy and offers
// ALPN "h2" only: a client that negotiates nothing gets HTTP/1.1; an h2 connection is split by
// its first request and served by an HTTP/2 session, whose streams are gRPC calls for the gRPC
// host on a gRPC connection and REST requests otherwise. Every REST request of either listener
// goes to the same Handler.
//
//   server::Listeners listeners;
//   auto port = listeners.ListenTLS("0.0.0.0", "8443", pair, &grpcHost, handler);
//   listeners.Start();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pkg/config/error.h"
#include "pkg/server/connection_table.h"
#include "pkg/server/http.h"

namespace config {
struct TLSKeyPair;
}

namespace server {

class GrpcHost;

// A client that sends nothing, or too slowly, cannot hold a connection for ever.
struct Timeouts {
  std::chrono::milliseconds handshake = std::chrono::seconds(10);  // the TLS handshake
  // From the accept to the end of the first request's header, TLS handshake included: a
  // connection that never asks for anything gives its descriptor back soon.
  std::chrono::milliseconds first_request = std::chrono::seconds(10);
  std::chrono::milliseconds header = std::chrono::seconds(10);  // from a request's first byte to the end of its header
  std::chrono::milliseconds idle = std::chrono::seconds(120);   // a kept-alive connection between requests; an HTTP/2
                                                                // connection with no request open, or before its first
  std::chrono::milliseconds body = std::chrono::seconds(30);    // a request body that makes no progress
  // What a request body must bring on average, in bytes a second, once its first `body` has
  // passed: a body trickled slower is cut however often its bytes come. 0: no such bound.
  std::size_t body_rate = 1024;
  // Writing one answer: the socket takes nothing for this long, or (HTTP/2) a reply makes no
  // progress for it, its client's flow-control window shut, and the reply is cut.
  std::chrono::milliseconds write = std::chrono::seconds(60);
  std::chrono::milliseconds grpc_idle = std::chrono::minutes(30);  // a gRPC connection with no call open
  // A connection whose requests were all refused for their token, between requests.
  std::chrono::milliseconds refused_idle = std::chrono::seconds(10);
};

struct Limits {
  std::size_t header_bytes = 64 * 1024;       // answered 431 beyond
  std::size_t body_bytes = 16 * 1024 * 1024;  // answered 413 beyond
  std::size_t sniff_bytes = 256 * 1024;       // read before an h2 connection's first request
  unsigned h2_streams = 250;                  // concurrent HTTP/2 streams per connection
  // What the unfinished request bodies of one HTTP/2 connection hold together: its flow-control
  // window, given back as requests are handed on. At least twice the body limit: the window is
  // given back half of it at a time, and a body of the largest size must always get through.
  std::size_t h2_body_buffer = 32 * 1024 * 1024;
  // What the replies of one HTTP/2 connection hold that its client has not read yet (0: no
  // bound). A request in hand counts as kReplyReserve until its reply is known; a request that
  // does not fit waits until written or cut replies make room (with none in hand, one goes
  // while the held bytes are below the bound).
  std::size_t h2_reply_buffer = 64 * 1024 * 1024;
  // The same bound for all the HTTP/2 connections of one client address together, and for all
  // the streams that carry one token (0: no bound).
  std::size_t client_reply_buffer = 64 * 1024 * 1024;
};

// What a request in hand is counted as against Limits::h2_reply_buffer: the largest plain reply.
inline constexpr std::size_t kReplyReserve = 4 * 1024 * 1024;

struct ListenOptions {
  Timeouts timeouts;
  Limits limits;
};

// What all clients together, and each client address, may hold of the listeners' connections
// and handshakes, and how fast one address may open new ones (connection_table.h). A total of 0
// is three quarters of the process's open-file limit when the pool starts, and a total is never
// more than that.
using ConnectionLimits = ConnectionTable::Limits;

class Listeners {
 public:
  // threads 0: one per core, at least two; one more thread accepts.
  explicit Listeners(unsigned threads = 0, ConnectionLimits limits = {});
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Opens the plain listener on host:port and gives the bound port (port "0" picks one). The
  // error reads as the system's listen error, "listen tcp 0.0.0.0:80: bind: Address already in use".
  config::Result<unsigned short> ListenHTTP(const std::string& host, const std::string& port, Handler handler,
                                            const ListenOptions& options = {});

  // Opens the TLS listener. `grpc` (may be null: gRPC connections are then served as REST ones)
  // must outlive the listeners.
  config::Result<unsigned short> ListenTLS(const std::string& host, const std::string& port,
                                           const config::TLSKeyPair& pair, const GrpcHost* grpc, Handler handler,
                                           const ListenOptions& options = {});

  // Starts the pool; listeners opened before or after are served.
  void Start();
  // Stops the pool and joins its threads; open connections are cut. Called by the destructor.
  void Stop();

  // The connections of both listeners now.
  ConnectionStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
