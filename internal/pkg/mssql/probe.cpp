/*
 * Repeats a client's encrypted start against a server and reports the text of OpenSSL's
 * certificate check when that check fails. CertificateFault connects, sends a pre-login that asks
 * for encryption, then runs a TLS handshake over memory buffers whose bytes SendMessage and
 * ReadPacket carry in pre-login packets. The order matters: the server's encryption answer must be
 * read before the first handshake bytes go out. Steps that fail before the check give an empty
 * string, the same answer as a certificate that passes.
 */
#include "internal/pkg/mssql/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace mssql {
namespace {

constexpr unsigned char kPrelogin = 0x12;
constexpr unsigned char kEndOfMessage = 0x01;
constexpr std::size_t kHeader = 8;
constexpr std::size_t kPacket = 4096;
constexpr unsigned char kEncryptOn = 0x01, kEncryptNotSupported = 0x02;

// Owns one descriptor and closes it on every way out of a scope; -1 means it holds none.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Tries the resolved addresses in turn and leaves the first connected socket in s. When none
// connects, s is unchanged and each candidate has been closed.
bool Connect(Socket& s, const std::string& host, std::uint32_t port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> all(found, &::freeaddrinfo);
  const timeval tv{static_cast<time_t>(timeout.count()), 0};
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket c;
    c.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (c.fd < 0) continue;
    // The time-out bounds the connect as well as every read and write.
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(c.fd, a->ai_addr, a->ai_addrlen) == 0) {
      // The swap hands the connection to the caller and leaves c with the old value of s, normally
      // -1, so c's destructor does not close the new connection.
      std::swap(s.fd, c.fd);
      return true;
    }
  }
  return false;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed. An expired time-out comes back as -1 and also ends the read, so
    // a silent server cannot hold the loop.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends payload as pre-login packets, the last one marked as the message's end.
bool SendMessage(int fd, std::string_view payload) {
  unsigned char id = 1;
  // The body runs at least once, so an empty payload still sends one packet, marked as the last.
  do {
    const std::string_view part = payload.substr(0, kPacket - kHeader);
    payload.remove_prefix(part.size());
    // The length counts the header and goes out high byte first. A payload of 5000 bytes becomes
    // packets of 4096 (0x10, 0x00) and 920 (0x03, 0x98), the second carrying 912 bytes.
    const std::size_t length = part.size() + kHeader;
    std::string packet = {static_cast<char>(kPrelogin),
                          static_cast<char>(payload.empty() ? kEndOfMessage : 0),
                          static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xFF),
                          0,
                          0,
                          static_cast<char>(id++),
                          0};
    packet.append(part);
    if (!SendAll(fd, packet)) return false;
  } while (!payload.empty());
  return true;
}

// One packet's payload, and whether it ends its message.
bool ReadPacket(int fd, std::string& payload, bool& last) {
  char header[kHeader];
  if (!ReadAll(fd, header, kHeader)) return false;
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 8) | static_cast<unsigned char>(header[3]);
  // The length includes the header, so a smaller value would make the subtraction below wrap
  // around to a huge size.
  if (length < kHeader) return false;
  payload.resize(length - kHeader);
  last = (static_cast<unsigned char>(header[1]) & kEndOfMessage) != 0;
  return ReadAll(fd, payload.data(), payload.size());
}

// The encryption the server answers to a pre-login that asks for it.
int Encryption(int fd) {
  // Options VERSION and ENCRYPTION, then the terminator; their data after the table.
  const std::string hello = {0x00,
                             0x00,
                             0x0B,
                             0x00,
                             0x06,
                             0x01,
                             0x00,
                             0x11,
                             0x00,
                             0x01,
                             static_cast<char>(0xFF),
                             0x0C,
                             0x00,
                             0x00,
                             0x00,
                             0x00,
                             0x00,
                             static_cast<char>(kEncryptOn)};
  if (!SendMessage(fd, hello)) return -1;
  std::string reply, part;
  // The option table and its data may be split over packets, so the whole message is joined before
  // any offset is used.
  for (bool last = false; !last;) {
    if (!ReadPacket(fd, part, last)) return -1;
    reply += part;
  }
  // Table entries are five bytes: token, two of offset, two of length. Offsets count from the
  // start of the message; in the hello above, the encryption byte is at 0x11, its 18th and last
  // byte.
  for (std::size_t at = 0; at + 5 <= reply.size() && static_cast<unsigned char>(reply[at]) != 0xFF; at += 5) {
    if (reply[at] != 0x01) continue;
    const std::size_t offset = (static_cast<std::size_t>(static_cast<unsigned char>(reply[at + 1])) << 8) |
                               static_cast<unsigned char>(reply[at + 2]);
    if (offset >= reply.size()) return -1;
    return static_cast<unsigned char>(reply[offset]);
  }
  return -1;
}

// The trust anchors: every certificate of the text, each trusted as it is.
bool Trust(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<BIO, decltype(&::BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &::BIO_free);
  if (!in) return false;
  // The loop stops at the first read that yields no certificate, which is also how the end of the
  // text shows. The store takes its own reference, so cert is released here.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // Without this flag a chain would have to reach a self-signed root; with it an intermediate or a
  // server certificate in the store is enough.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return true;
}

}  // namespace

std::string CertificateFault(const std::string& host, std::uint32_t port, const std::string& roots_pem,
                             std::chrono::seconds timeout) {
  Socket s;
  if (!Connect(s, host, port, timeout)) return {};
  const int encryption = Encryption(s.fd);
  // Any other answer goes on to the handshake; only a failed exchange or a server without
  // encryption ends here.
  if (encryption < 0 || encryption == kEncryptNotSupported) return {};

  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &::SSL_CTX_free);
  if (!ctx || !Trust(ctx.get(), roots_pem)) return {};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(SSL_new(ctx.get()), &::SSL_free);
  if (!ssl) return {};
  // Only the return value of inet_pton counts. The buffer has room for either address family, and
  // its content is not read.
  in6_addr ip;
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is checked against the certificate's IP entries, a name against its host names. The
  // name is also sent as SNI, which does not take address literals.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // From here ssl owns both buffers and frees them. The raw pointers stay usable as long as ssl
  // lives.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  for (;;) {
    const int r = SSL_do_handshake(ssl.get());
    std::string wire;
    char buf[16384];
    // Output is drained before the result is looked at, because the last handshake message, or the
    // alert of a failure, is still waiting in the buffer.
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) wire.append(buf, static_cast<std::size_t>(n));
    if (!wire.empty() && !SendMessage(s.fd, wire)) return {};
    if (r == 1) return {};
    // An empty input buffer shows as WANT_READ and calls for another packet. Other errors end the
    // handshake, and the verify result then tells whether the certificate was the cause.
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) break;
    std::string part;
    bool last = false;
    if (!ReadPacket(s.fd, part, last)) return {};
    BIO_write(in, part.data(), static_cast<int>(part.size()));
  }
  const long verified = SSL_get_verify_result(ssl.get());
  // The handshake can fail for reasons other than the certificate; the result is then still
  // X509_V_OK and nothing is reported.
  if (verified == X509_V_OK) return {};
  return X509_verify_cert_error_string(verified);
}

}  // namespace mssql
