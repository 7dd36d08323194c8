// What the listener's parts share: the stream types and the per-connection entry points. Heavy
// (Asio, Beast, OpenSSL): include it from the listener's own sources only.
#pragma once

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "pkg/config/error.h"
#include "pkg/server/h2.h"
#include "pkg/server/http.h"
#include "pkg/server/listener.h"

namespace server {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using SharedHandler = std::shared_ptr<const Handler>;

struct ConnectionInfo {
  std::string remote;  // "ip:port"
  bool tls = false;
  std::shared_ptr<ConnectionSlot> slot;  // its place in the listeners' table; null in tests of a session alone
  // Its first request's header must have come by then (Timeouts::first_request).
  std::chrono::steady_clock::time_point first_request_by = std::chrono::steady_clock::time_point::max();

  bool authenticated = false;  // the token check of one of its requests passed
  bool refused = false;        // a request of it was refused for its token

  // The first request has come: the connection is no longer bound by first_request_by, and no
  // longer among the first ones shed.
  void Served() {
    if (slot) slot->Served();
    first_request_by = std::chrono::steady_clock::time_point::max();
  }
  // A request was answered: the connection is authenticated once its call's token check passed
  // (any other answer to a token, a bogus one included, proves nothing), and refused for its
  // token when the answer to one was 401.
  void Answered(bool carried_token, const Response& r) {
    if (r.authenticated) {
      TokenAnswered(true);
    } else if (carried_token && r.status == 401) {
      TokenAnswered(false);
    }
  }
  // A request that carried a token was answered: its token accepted, or refused.
  void TokenAnswered(bool accepted) {
    if (!accepted) {
      refused = true;
    } else if (!authenticated) {
      authenticated = true;
      if (slot) slot->Authenticated();
    }
  }
  // The connection's idle bound: a connection whose requests were all refused for their token
  // is not kept long.
  std::chrono::milliseconds Idle(std::chrono::milliseconds bound, const Timeouts& timeouts) const {
    return refused && !authenticated ? std::min(bound, timeouts.refused_idle) : bound;
  }
  // `bound` from now, or less when the first request's bound comes first.
  std::chrono::steady_clock::time_point Within(std::chrono::milliseconds bound) const {
    return std::min(std::chrono::steady_clock::now() + bound, first_request_by);
  }
};

// The request whose handler runs now on this thread, while it runs. A reply given within that
// call (a method that never blocks, a file) is the session's at once, as an inline gRPC answer
// is; one from another thread or later (a worker's) is posted back to the session's thread.
class InHandler {
 public:
  explicit InHandler(const void* request) : outer_(current_) { current_ = request; }
  ~InHandler() { current_ = outer_; }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;
  static bool Now(const void* request) { return current_ == request; }

 private:
  static inline thread_local const void* current_ = nullptr;
  const void* outer_;
};

// The TLS policy of the TLS listener: TLS 1.2 at least, the 1.2 suites in the server's order,
// curves P-521, P-384, P-256, ALPN "h2" only (nothing negotiated for a client without it).
config::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(const config::TLSKeyPair& pair);

// HTTP/1.1 until the client or a time-out ends the connection.
void ServeHTTP1(TcpStream stream, SharedHandler handler, const ListenOptions& options, ConnectionInfo info);
void ServeHTTP1(TlsStream stream, SharedHandler handler, const ListenOptions& options, ConnectionInfo info);

// An HTTP/2 session over a TLS stream; `initial` holds the bytes already read (from the client
// preface on, passed through `ack`, which goes on filtering what is read next). With `grpc` the
// connection's streams are gRPC calls for that host; without, REST requests for `handler`.
void ServeH2(TlsStream stream, std::string initial, EarlySettingsAck ack, SharedHandler handler, const GrpcHost* grpc,
             const ListenOptions& options, ConnectionInfo info);

// When a request body that began at `start` and has brought `received` bytes by `now` is cut:
// after the body time-out without a byte, or once it falls behind the body rate (counted from
// the end of a first body time-out).
std::chrono::steady_clock::time_point BodyDeadline(const Timeouts& timeouts,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::chrono::steady_clock::time_point now, std::size_t received);

// The Date header's value for now, in the HTTP form "Mon, 02 Jan 2006 15:04:05 GMT".
const std::string& HTTPDate();

}  // namespace server
