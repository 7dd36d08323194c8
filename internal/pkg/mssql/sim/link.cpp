/*
 * Moves the bytes of one client connection, plain or through an OpenSSL engine that sees only
 * memory buffers. During the handshake the caller carries the records: StartTls, then Feed, Step
 * and Drain in turn until Step gives 1 or -1. UseTls(true) then makes Read and Write pass through
 * the engine, with ReadSocket filling its input and Drain emptying its output.
 */
#include "internal/pkg/mssql/sim/link.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mssql::sim {

// The link owns the descriptor and closes it. SSL_free also releases both memory buffers.
Link::~Link() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

bool Link::ReadSocket() {
  char buf[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if (tls_on_) {
    BIO_write(in_, buf, static_cast<int>(n));
  } else {
    plain_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool Link::Read(char* out, std::size_t n) {
  while (n > 0) {
    if (tls_on_) {
      int got = SSL_read(ssl_, out, static_cast<int>(n));
      if (got > 0) {
        out += got;
        n -= static_cast<std::size_t>(got);
        continue;
      }
      // WANT_READ only means that no complete record has arrived yet; anything else, a TLS close
      // included, ends the read.
      if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) return false;
      if (!Write("")) return false;  // the engine may have something to say first
      if (!ReadSocket()) return false;
      continue;
    }
    if (plain_.empty() && !ReadSocket()) return false;
    if (tls_on_) continue;
    const std::size_t take = std::min(n, plain_.size());
    std::memcpy(out, plain_.data(), take);
    plain_.erase(0, take);
    out += take;
    n -= take;
  }
  return true;
}

bool Link::Write(std::string_view bytes) {
  std::string wire;
  if (tls_on_) {
    // An empty write skips SSL_write but still drains the engine, which is how Read flushes
    // pending output.
    if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
    wire = Drain();
  } else {
    wire = std::string(bytes);
  }
  std::size_t sent = 0;
  while (sent < wire.size()) {
    ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool Link::Readable(std::chrono::milliseconds wait) {
  if (!tls_on_ && !plain_.empty()) return true;
  // Bytes already taken off the socket would not show in poll, so the engine's buffers are asked
  // first.
  if (tls_on_ && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0)) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool Link::StartTls(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return false;
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  return true;
}

void Link::Feed(std::string_view bytes) { BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())); }

std::string Link::Drain() {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void Link::UseTls(bool on) {
  // Records that arrived with the last handshake packet belong to the engine.
  if (on && !plain_.empty()) {
    // Needs StartTls to have run, since Feed writes into the engine's input.
    Feed(plain_);
    plain_.clear();
  }
  tls_on_ = on;
}

int Link::Step() {
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return 1;
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  // This text stays when OpenSSL has queued no error.
  char buf[256] = "handshake failed";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  tls_error_ = buf;
  return -1;
}

}  // namespace mssql::sim
