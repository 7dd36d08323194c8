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
#include "pkg/server/http.h"

namespace config {
struct TLSKeyPair;
}

namespace server {

class GrpcHost;

// A client that sends nothing, or too slowly, cannot hold a connection for ever.
struct Timeouts {
  std::chrono::milliseconds handshake = std::chrono::seconds(10);  // the TLS handshake
  std::chrono::milliseconds header = std::chrono::seconds(10);  // from a request's first byte to the end of its header
  std::chrono::milliseconds idle = std::chrono::seconds(120);   // a kept-alive connection between requests; an HTTP/2
                                                                // connection with no request open, or before its first
  std::chrono::milliseconds body = std::chrono::seconds(30);    // a request body that makes no progress
  // What a request body must bring on average, in bytes a second, once its first `body` has
  // passed: a body trickled slower is cut however often its bytes come. 0: no such bound.
  std::size_t body_rate = 1024;
  std::chrono::milliseconds write = std::chrono::seconds(60);      // writing one answer
  std::chrono::milliseconds grpc_idle = std::chrono::minutes(30);  // a gRPC connection with no call open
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
};

struct ListenOptions {
  Timeouts timeouts;
  Limits limits;
};

class Listeners {
 public:
  // threads 0: one per core, at least two.
  explicit Listeners(unsigned threads = 0);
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
