#include "certora/testing.h"

#include "tests/fixtures/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "internal/pkg/text/text.h"

namespace certora::testing {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the unique_ptr aliases below
// release their objects on every exit, including when sslFail throws.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// ERR_get_error removes and reports the oldest entry of the thread's error queue, so an entry left
// behind by an earlier call would be reported here instead of the real cause. With an empty queue
// the text ends in "unknown".
[[noreturn]] void sslFail(const std::string& what) {
  char buf[256] = "unknown";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

Pkey newKey() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) sslFail("keygen");
  return k;
}

std::string pemOf(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), x)) sslFail("PEM certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which goes when b does, so the bytes are copied
  // into the returned string first.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, which lets readKey load it without a
  // passphrase.
  if (!PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)) sslFail("PEM key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Cert readCert(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem has to outlive b. One certificate
  // is read, the first in the text.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) sslFail("read certificate");
  return c;
}

Pkey readKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) sslFail("read key");
  return k;
}

// Adds one extension written in OpenSSL's configuration syntax. The context names both
// certificates because some values are computed from them: "hash" from the subject's public key,
// "keyid:always" from the issuer's key identifier. The subject's key must therefore be set before
// this is called.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) sslFail(std::string("extension ") + value);
  // X509_add_ext stores a copy at the end of the list (-1), so ext still belongs to this function
  // and is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (itself when issuer is null).
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCA, long days,
              const std::string& san) {
  Cert x(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial stays below 2^127, so its DER integer fits in 16 bytes and
  // needs no leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // A certificate for zero or more days starts an hour back, so a slightly slow clock still
  // accepts it. A negative count gives a 30-day window that is already over: -5 runs from 35 days
  // ago to 5 days ago.
  if (days >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 86400L);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x.get()), (days - 30) * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 86400L);
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, and the caller must then pass the
  // certificate's own key as issuerKey, as MakeTestCA does for the root.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x.get(), key);
  X509* signer = issuer ? issuer : x.get();
  addExt(x.get(), signer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x.get(), signer, NID_key_usage, isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExt(x.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!isCA) addExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) addExt(x.get(), signer, NID_subject_alt_name, san.c_str());
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's length, so zero or less is failure.
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) <= 0) sslFail("sign");
  return x;
}

}  // namespace

// The root signs itself and then the intermediate, both for 30 days. Keys are kept as PEM text, so
// a TestCA can be copied freely and holds no OpenSSL objects.
TestCA MakeTestCA() {
  TestCA ca;
  Pkey root_key = newKey();
  Cert root = makeCert("Certora Test Root", root_key.get(), nullptr, root_key.get(), true, 30, "");
  Pkey intKey = newKey();
  Cert intermediate = makeCert("Certora Test Intermediate", intKey.get(), root.get(), root_key.get(), true, 30, "");
  ca.root_pem = pemOf(root.get());
  ca.root_key = pemOf(root_key.get());
  ca.intermediate_pem = pemOf(intermediate.get());
  ca.intermediate_key = pemOf(intKey.get());
  return ca;
}

std::pair<std::string, std::string> IssueLeaf(const TestCA& ca, const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ips, int days) {
  Cert issuer = readCert(ca.intermediate_pem);
  Pkey issuerKey = readKey(ca.intermediate_key);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  Pkey key = newKey();
  Cert leaf = makeCert(dns_names.empty() ? "leaf" : dns_names.front(), key.get(), issuer.get(), issuerKey.get(), false,
                       days, san);
  return {pemOf(leaf.get()), pemOf(key.get())};
}

std::string SignCSR(const TestCA& ca, const std::string& csr_pem) {
  Bio b(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>> req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) sslFail("read request");
  Cert issuer = readCert(ca.intermediate_pem);
  Pkey issuerKey = readKey(ca.intermediate_key);
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  // The serial is fixed, so certificates from repeated calls share it; tests can't tell them apart
  // by serial.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_subject_name(x.get(), X509_REQ_get_subject_name(req.get()));
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get()));
  X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(req.get()));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  // A request without extensions gives a null stack, whose count is -1, so the loop is skipped.
  // X509_add_ext copies each entry, which is why the whole stack is freed afterwards.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(x.get(), sk_X509_EXTENSION_value(exts, i), -1);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (X509_sign(x.get(), issuerKey.get(), EVP_sha256()) <= 0) sslFail("sign");
  return pemOf(x.get());
}

std::string VerifyChain(const std::string& cert_pem, const std::string& intermediate_pem, const std::string& root_pem) {
  Cert leaf = readCert(cert_pem);
  Cert intermediate = readCert(intermediate_pem);
  Cert root = readCert(root_pem);
  std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
  // The root alone goes into the store of trust anchors. The intermediate is passed separately as
  // an untrusted helper, so it has to chain to this root itself.
  X509_STORE_add_cert(store.get(), root.get());
  // Pushing a certificate takes no reference, so this frees the stack but not its elements; the
  // intermediate stays owned by its Cert above.
  auto freeStack = [](STACK_OF(X509) * s) { sk_X509_free(s); };
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> chain(sk_X509_new_null(), freeStack);
  sk_X509_push(chain.get(), intermediate.get());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get());
  if (X509_verify_cert(ctx.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

bool KeyFits(const std::string& cert_pem, const std::string& key_pem) {
  Cert c = readCert(cert_pem);
  Pkey k = readKey(key_pem);
  bool fits = X509_check_private_key(c.get(), k.get()) == 1;
  // A mismatch leaves an entry in OpenSSL's error queue, which a later sslFail would report as its
  // own cause.
  ERR_clear_error();
  return fits;
}

// Names are stored in lower case and compared exactly, so ask for "content-type", not
// "Content-Type". The first match wins, and a missing header looks the same as an empty one.
std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// Binds with port 0, so the kernel picks a free port, and getsockname reads it back. The socket
// already listens before the thread starts, so a client may connect as soon as the constructor
// returns; the thread comes last because Serve uses both descriptors.
StubServer::StubServer(Handler handler) : handler_(std::move(handler)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("stub server: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The byte in the pipe wakes the poll in Serve. Joining before closing keeps the thread from using
// closed descriptors; an exchange in progress is finished first, since the pipe is looked at
// between connections.
StubServer::~StubServer() {
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Returns a copy taken under the lock, because the server thread may append while the caller
// reads.
std::vector<Request> StubServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string StubServer::Reply(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Handles one connection at a time and one request on each. The poll waits without a limit on both
// the listening socket and the wake pipe, and the pipe is checked first, so shutdown wins over a
// waiting client.
void StubServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A client that stops sending must not hold the test forever.
    timeval limit{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buf[4096];
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // The client closed, failed or timed out before the blank line that ends the headers: the
    // connection is dropped with no reply and nothing is recorded.
    if (headerEnd == std::string::npos) {
      ::close(conn);
      continue;
    }
    Request req;
    std::istringstream head(data.substr(0, headerEnd));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> req.method >> req.target >> req.version;
    std::size_t contentLength = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = text::ToLower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") contentLength = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    // Reads may have run past the headers, so the body begins with whatever followed the four-byte
    // separator. The loop fetches the rest; if the client stops early, the request goes on with a
    // short body.
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < contentLength) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler runs, so a client that has its reply will find its request in
      // requests(). The lock is released before the handler is called, so the handler may call
      // requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const std::string reply = handler_(req);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // send may take part of the reply, hence the offset. MSG_NOSIGNAL turns a client that has
      // gone into an error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(conn, SHUT_WR);
    // Let the client see the whole reply before the connection goes.
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  }
}

// Binding to port 0 makes the kernel choose. The port is free again once the socket closes, so
// callers must be ready to find it taken.
int UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port: " + std::string(std::strerror(errno)));
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

namespace {

// Whether a connection to the loopback port is taken.
bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return taken;
}

}  // namespace

std::optional<std::string> FindCfssl() { return fixtures::FindProgram("cfssl"); }

// Writes the authority, its key and a configuration into dir, then starts the program on a fresh
// port up to three times. Returning means it is accepting connections; otherwise the constructor
// throws with the last log read.
CfsslServer::CfsslServer(const std::string& program, const TestCA& ca, const std::filesystem::path& dir,
                         const Options& options) {
  const std::string caFile = (dir / "cfssl-ca.pem").string();
  const std::string caKey = (dir / "cfssl-ca-key.pem").string();
  const std::string config = (dir / "cfssl-config.json").string();
  fixtures::WriteFile(caFile, ca.intermediate_pem);
  fixtures::WriteFile(caKey, ca.intermediate_key);
  // The new profile names the key "site", defined under auth_keys, while the default profile names
  // none. The option values go into the JSON text unescaped, so they must not contain quotes or
  // backslashes.
  fixtures::WriteFile(
      config, R"({"signing":{"default":{"expiry":"24h","usages":["signing","key encipherment","server auth"]},)"
              R"("profiles":{")" +
                  options.profile +
                  R"(":{"expiry":"24h","usages":["signing","key encipherment","server auth"],"auth_key":"site"}}},)"
                  R"("auth_keys":{"site":{"type":"standard","key":")" +
                  options.auth_key_hex + R"("}}})");
  std::vector<std::string> args = {"serve",   "-address", "127.0.0.1", "-ca", caFile,
                                   "-ca-key", caKey,      "-config",   config};
  if (options.tls) {
    const std::string tlsCert = (dir / "cfssl-tls.pem").string();
    const std::string tlsKey = (dir / "cfssl-tls-key.pem").string();
    fixtures::WriteFile(tlsCert, options.tls->first);
    fixtures::WriteFile(tlsKey, options.tls->second);
    args.insert(args.end(), {"-tls-cert", tlsCert, "-tls-key", tlsKey});
  }

  std::string lastLog;
  // The port is free when chosen, but another process may take it first: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = UnusedPort();
    // A log per attempt keeps the "Now listening on" line of an earlier try from being taken for
    // this one's.
    const std::filesystem::path log = dir / ("cfssl-" + std::to_string(attempt) + ".log");
    // Copied afresh, so the port of a failed attempt does not stay among the arguments.
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-port", std::to_string(port_)});
    process_ = fixtures::Process::Start(program, argv, {.stderr_file = log});
    // Ready once it says so and its port takes a connection: it says so before it listens, and
    // where another process took the port first it ends right after. The bound only stops a hung
    // start from hanging the test.
    for (int i = 0; i < 1000; ++i) {
      // Polled up to 1000 times with 20 ms between, so about 20 seconds at least before a silent
      // process is given up and killed.
      lastLog = fixtures::ReadFile(log);
      if (process_.Exited()) break;
      if (lastLog.find("Now listening on") != std::string::npos && Accepts(port_)) return;
      ::usleep(20000);
    }
    process_.Stop(SIGKILL);
  }
  throw std::runtime_error("cfssl serve did not start:\n" + lastLog);
}

std::string Unbase64(const std::string& text) { return text::DecodeBase64(text, text::kStd).value_or("<not base64>"); }

}  // namespace certora::testing
