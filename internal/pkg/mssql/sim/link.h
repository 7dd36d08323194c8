// One client connection of the stand-in: bytes over the socket, plain or through TLS.
//
// The TLS engine works on memory buffers, so the same engine serves the handshake (whose
// records travel inside PRELOGIN packets) and the records that follow it straight on the socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace mssql::sim {

class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Exactly n bytes; false when the peer closed or failed first.
  bool Read(char* out, std::size_t n);
  bool Write(std::string_view bytes);
  // Whether bytes can be read within `wait` (buffered ones count).
  bool Readable(std::chrono::milliseconds wait);

  // The TLS engine for a handshake carried by the caller: Feed gives it what the client sent,
  // Drain takes what it has to send, Step advances the handshake (1 done, 0 wants more, -1 failed).
  bool StartTls(SSL_CTX* ctx);
  void Feed(std::string_view bytes);
  std::string Drain();
  int Step();
  std::string TlsError() const { return tls_error_; }
  // From now on bytes go through TLS (true) or plain on the socket again (false).
  void UseTls(bool on);
  bool tls() const { return tls_on_; }

 private:
  bool ReadSocket();  // appends what the socket has to the engine or to plain_

  int fd_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // engine input (owned by ssl_)
  BIO* out_ = nullptr;  // engine output (owned by ssl_)
  bool tls_on_ = false;
  std::string plain_;  // bytes read and not yet taken
  std::string tls_error_;
};

}  // namespace mssql::sim
