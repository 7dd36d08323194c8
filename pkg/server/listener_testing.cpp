/*
 * Gives HTTP/2 tests over loopback their plumbing: a port, a certificate pair, a frame encoder and
 * decoder, and a TLS client that works on raw frames. Bytes the client receives collect in
 * pending_, TakeH2Frames cuts the whole frames off its front, and Read queues them in ready_ to
 * hand out one at a time. ReadFor drains the same two stores, so both can be mixed on one
 * connection without losing a frame or its order.
 */
#include "pkg/server/listener_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>

#include "pkg/config/tls.h"
#include "pkg/server/listener.h"

namespace server {

unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, which makes the kernel pick a free port; getsockname then
  // writes that choice back into addr.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

KeyPairFiles MakeKeyPair(const std::filesystem::path& dir) {
  auto pair = config::EnsureLocalhostPair(dir.string(), dir.string(), [](std::string_view) {});
  if (!pair) throw std::runtime_error(pair.error().text);
  KeyPairFiles files{dir / config::kLocalhostCertFile, dir / config::kLocalhostKeyFile, pair->cert_pem, pair->key_pem};
  return files;
}

std::string EncodeH2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length is 24 bits, high byte first: a 300-byte payload gives 00 01 2c. It counts the
  // payload only, not the 9 header bytes.
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type), f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

std::vector<H2Frame> TakeH2Frames(std::string& bytes) {
  // The step through uint8_t stops sign extension: where char is signed, a byte 0x80 would
  // otherwise widen to 0xffffff80 and spoil the shifts.
  const auto byte = [&](std::size_t at) { return std::uint32_t{static_cast<std::uint8_t>(bytes[at])}; };
  std::vector<H2Frame> out;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const std::size_t len = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    // An incomplete frame stays in `bytes` for a later call. With 20 bytes and a first length of
    // 5, one frame ends at 14; the 6 left are less than a header and are kept.
    if (at + 9 + len > bytes.size()) break;
    // The top bit is reserved in HTTP/2 and is not part of the stream number, so it is masked off.
    const std::uint32_t stream =
        ((byte(at + 5) & 0x7fu) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8);
    out.push_back({static_cast<std::uint8_t>(byte(at + 3)), static_cast<std::uint8_t>(byte(at + 4)), stream,
                   bytes.substr(at + 9, len)});
    at += 9 + len;
  }
  bytes.erase(0, at);
  return out;
}

RawH2::RawH2(unsigned short port) : ctx_(SSL_CTX_new(TLS_client_method())) {
  // The tests write on after the server has cut the connection: that write must fail, not
  // end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // ALPN names are length-prefixed: one byte holding 2, then "h2", 3 bytes in all.
  SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool reached = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  timeval bound{30, 0};
  // With these timeouts a stalled SSL_read fails and leaves EAGAIN in errno, which is how Read and
  // ReadToClose tell a silent server from a closed connection.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  connected_ = reached && SSL_connect(ssl_) == 1 &&
               Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + EncodeH2Frame(0x4, 0, 0, ""));
}

RawH2::~RawH2() {
  SSL_free(ssl_);
  close(fd_);
  SSL_CTX_free(ctx_);
}

bool RawH2::Write(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // A TLS record holds at most 16384 bytes of plaintext; pieces of that size also keep the
    // length within int.
    const int n = SSL_write(ssl_, bytes.data() + at, static_cast<int>(std::min<std::size_t>(16384, bytes.size() - at)));
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawH2::ReadToClose(std::string& seen) {
  seen += pending_;
  pending_.clear();
  char buf[16384];
  int n = 0;
  // Cleared so that an EAGAIN left by an earlier call is not taken for a timeout here.
  errno = 0;
  while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
  return !(errno == EAGAIN || errno == EWOULDBLOCK);
}

std::vector<H2Frame> RawH2::ReadFor(std::chrono::milliseconds wait, bool& open) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    const auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    // Bytes already decrypted inside the SSL object no longer show on the socket, so poll is asked
    // only when none are pending.
    if (SSL_pending(ssl_) == 0 && poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      open = false;
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // Frames queued by an earlier Read arrived before anything in pending_, so they go first.
  std::vector<H2Frame> out(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
  ready_.clear();
  for (H2Frame& f : TakeH2Frames(pending_)) out.push_back(std::move(f));
  return out;
}

bool RawH2::Read(H2Frame& frame) {
  while (ready_.empty()) {
    char chunk[16384];
    errno = 0;
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      hung_ = errno == EAGAIN || errno == EWOULDBLOCK;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    for (H2Frame& f : TakeH2Frames(pending_)) ready_.push_back(std::move(f));
  }
  frame = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

}  // namespace server
