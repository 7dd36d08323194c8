// Both listeners on loopback, reached by real clients: curl (HTTP/1.1 and HTTP/2), openssl
// s_client (the TLS policy), a gRPC C++ client and Debian's python3-grpcio.
#include "pkg/server/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "pkg/config/boxes.h"
#include "pkg/config/tls.h"
#include "pkg/server/listener_testing.h"
#include "pkg/server/middleware/cors.h"
#include "pkg/server/router.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

using fixtures::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kIndex = "<html>the web box</html>\n";
const std::string kBig(300 * 1024, 'b');  // more than one HTTP/2 window

const config::Box& webBox() {
  static const config::Box box("listenweb", {{"index.html", kIndex}, {"big.txt", kBig}});
  return box;
}

// The gateway stand-in tells what reached the handler.
void echo(Request r, Reply reply) {
  Response res;
  res.headers.Add("Content-Type", "text/plain");
  res.body = "proto=HTTP/" + std::to_string(r.version_major) + "." + std::to_string(r.version_minor) +
             " method=" + r.method + " path=" + r.Target() + " tls=" + (r.tls ? "1" : "0") +
             " body=" + std::to_string(r.body.size()) + " host=" + r.host;
  reply(std::move(res));
}

GatewayMuxes echoGateway(const GatewayOptions&) { return {echo, echo}; }

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir("listener_test");
    keys_ = new KeyPairFiles(MakeKeyPair(dir_->path()));
    auto pair = config::X509KeyPair(keys_->cert_pem, keys_->key_pem);
    ASSERT_TRUE(pair.has_value()) << pair.error().text;
    pair_ = new config::TLSKeyPair(std::move(*pair));
    grpc_ = new EchoServer();
    Handler tree = middleware::AllowCORS(ConfigHTTP(echoGateway, true, true, webBox(), "localhost:0", true));
    listeners_ = new Listeners(4);
    auto plain = listeners_->ListenHTTP("127.0.0.1", "0", tree);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    auto tls = listeners_->ListenTLS("127.0.0.1", "0", *pair_, grpc_->server.get(), tree);
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    http_port_ = *plain;
    tls_port_ = *tls;
    listeners_->Start();
  }
  static void TearDownTestSuite() {
    delete listeners_;
    delete grpc_;
    delete pair_;
    delete keys_;
    delete dir_;
  }

  static std::string plainURL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  static std::string tlsURL(const std::string& path) { return "https://127.0.0.1:" + std::to_string(tls_port_) + path; }

  // curl with the test certificate trusted; the output ends with the status and the version.
  static RunResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"-sS", "--cacert", keys_->cert.string(), "-w", "\n%{http_code} %{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixtures::Run(CURL_PROGRAM, argv, {.merge_stderr = true});
  }

  static RunResult sClient(std::vector<std::string> args) {
    std::vector<std::string> argv = {"s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port_), "-servername",
                                     "localhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixtures::Run(OPENSSL_PROGRAM, argv, {.merge_stderr = true});
  }

  static std::shared_ptr<grpc::Channel> channel() {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = keys_->cert_pem;
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(tls_port_), grpc::SslCredentials(options));
  }

  static inline fixtures::TempDir* dir_ = nullptr;
  static inline KeyPairFiles* keys_ = nullptr;
  static inline config::TLSKeyPair* pair_ = nullptr;
  static inline EchoServer* grpc_ = nullptr;
  static inline Listeners* listeners_ = nullptr;
  static inline unsigned short http_port_ = 0, tls_port_ = 0;
};

TEST_F(ListenerTest, CurlReachesTheHandler) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string proto;    // as the handler saw it
    std::string version;  // as curl saw it
    std::string tls;
  };
  const Case cases[] = {
      {"plain HTTP/1.1", {plainURL("/api/v1/echo?x=1")}, "HTTP/1.1", "1.1", "0"},
      {"HTTP/2 on TLS", {"--http2", tlsURL("/api/v1/echo?x=1")}, "HTTP/2.0", "2", "1"},
      {"ALPN with http/1.1 only", {"--http1.1", tlsURL("/api/v1/echo?x=1")}, "HTTP/1.1", "1.1", "1"},
      {"no ALPN", {"--no-alpn", tlsURL("/api/v1/echo?x=1")}, "HTTP/1.1", "1.1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult o = curl(c.args);
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_THAT(o.out, HasSubstr("proto=" + c.proto + " method=GET path=/v1/echo?x=1 tls=" + c.tls + " body=0"));
    EXPECT_THAT(o.out, HasSubstr("\n200 " + c.version));
  }
}

TEST_F(ListenerTest, BodiesBothWays) {
  fixtures::TempDir dir("listener_test");
  fixtures::WriteFile(dir.path() / "body", std::string(1 << 20, 'q'));
  const std::string upload = "@" + (dir.path() / "body").string();
  for (const auto& [url, flag] : {std::pair{plainURL("/api/v1/upload"), std::string("--http1.1")},
                                  {tlsURL("/api/v1/upload"), std::string("--http2")}}) {
    SCOPED_TRACE(url + " " + flag);
    RunResult o = curl({flag, "--data-binary", upload, url});
    EXPECT_THAT(o.out, HasSubstr("method=POST path=/v1/upload"));
    EXPECT_THAT(o.out, HasSubstr("body=1048576"));
    RunResult big = curl({flag, url.substr(0, url.find("/api")) + "/big.txt"});
    EXPECT_EQ(big.out.substr(0, kBig.size()), kBig);
    EXPECT_THAT(big.out.substr(kBig.size()), HasSubstr("200"));
    RunResult head = curl({flag, "-I", url.substr(0, url.find("/api")) + "/big.txt"});
    EXPECT_THAT(head.out, ::testing::ContainsRegex("(C|c)ontent-(L|l)ength: " + std::to_string(kBig.size())));
  }
}

TEST_F(ListenerTest, WebBoxOnBothListeners) {
  for (const auto& args :
       {std::vector<std::string>{plainURL("/")}, {"--http2", tlsURL("/")}, {"--http1.1", tlsURL("/")}}) {
    RunResult o = curl(args);
    EXPECT_EQ(o.out, kIndex + "\n200 " + (args.size() == 2 && args[0] == "--http2" ? "2" : "1.1")) << args.back();
  }
}

TEST_F(ListenerTest, GRPCOverHTTP11IsAnsweredByTheRouter) {
  for (const auto& args : {std::vector<std::string>{plainURL("/test.Echo/Say")},
                           {"--http1.1", tlsURL("/test.Echo/Say")},
                           {"--no-alpn", tlsURL("/test.Echo/Say")}}) {
    std::vector<std::string> all = {"-X", "POST", "-H", "Content-Type: application/grpc", "--data-binary", "x"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult o = curl(all);
    EXPECT_THAT(o.out, HasSubstr("\n404 1.1")) << args.back();
  }
}

TEST_F(ListenerTest, CORSOnEveryAnswer) {
  const std::vector<std::string> flavours[] = {{"--http1.1"}, {"--http2"}};
  for (const auto& flavour : flavours) {
    for (const std::string path : {"/api/v1/echo", "/nothing-here", "/", "/api/v1"}) {
      for (const auto& url : {plainURL(path), tlsURL(path)}) {
        SCOPED_TRACE(flavour[0] + " " + url);
        RunResult o = curl({flavour[0], "-i", "-H", "Origin: https://app.example", url});
        EXPECT_THAT(o.out,
                    ::testing::ContainsRegex("(A|a)ccess-(C|c)ontrol-(A|a)llow-(O|o)rigin: https://app.example"));
      }
    }
    for (const auto& url : {plainURL("/api/v1/users"), tlsURL("/api/v1/users")}) {
      SCOPED_TRACE(flavour[0] + " preflight " + url);
      RunResult o = curl({flavour[0], "-i", "-X", "OPTIONS", "-H", "Origin: https://app.example", "-H",
                          "Access-Control-Request-Method: PUT", url});
      EXPECT_THAT(o.out,
                  ::testing::ContainsRegex("(A|a)ccess-(C|c)ontrol-(A|a)llow-(M|m)ethods: GET,HEAD,POST,PUT,DELETE"));
      EXPECT_THAT(
          o.out,
          ::testing::ContainsRegex(
              "(A|a)ccess-(C|c)ontrol-(A|a)llow-(H|h)eaders: Content-Type,Accept,Authorization,X-Requested-With"));
      EXPECT_THAT(o.out, Not(HasSubstr("proto=")));  // the handler is not called
      EXPECT_THAT(o.out, HasSubstr("\n200 "));
    }
  }
}

grpc::Status callEcho(grpc::GenericStub& stub, const std::string& method, const std::string& request,
                      std::string* reply) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1), out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  if (status.ok() && reply != nullptr) {
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    reply->clear();
    for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

TEST_F(ListenerTest, GRPCCppClient) {
  grpc::GenericStub stub(channel());
  struct Case {
    std::string method, request;
    grpc::StatusCode code;
    std::string reply_or_message;
  };
  const Case cases[] = {
      {"/test.Echo/Say", "hello", grpc::StatusCode::OK, "hello"},
      {"/test.Echo/Fail", "", grpc::StatusCode::NOT_FOUND, "thing not found"},
      {"/test.Echo/Nope", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"/test.Echo/Say", std::string(5 * 1024 * 1024, 'z'), grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
      {"/test.Echo/Say", std::string(3 * 1024 * 1024, 'z'), grpc::StatusCode::OK, std::string(3 * 1024 * 1024, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.request.size()));
    std::string reply;
    grpc::Status s = callEcho(stub, c.method, c.request, &reply);
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(reply == c.reply_or_message);
    } else if (!c.reply_or_message.empty()) {
      EXPECT_EQ(s.error_message(), c.reply_or_message);
    }
  }
  std::string peer;
  ASSERT_TRUE(callEcho(stub, "/test.Echo/Peer", "", &peer).ok());
  EXPECT_THAT(peer, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(ListenerTest, ManyConcurrentGRPCCallsOnOneConnection) {
  grpc::GenericStub stub(channel());
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 64; ++i)
    calls.push_back(std::async(std::launch::async, [&stub, i] {
      std::string reply;
      return callEcho(stub, "/test.Echo/Say", "n" + std::to_string(i), &reply).ok() && reply == "n" + std::to_string(i);
    }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(ListenerTest, PythonGRPCClient) {
  RunResult o = fixtures::Run("/usr/bin/python3", {GRPC_PY_CLIENT, std::to_string(tls_port_), keys_->cert.string()},
                              {.merge_stderr = true});
  EXPECT_EQ(o.exit_code, 0) << o.out;
  EXPECT_EQ(o.out, "hello from python\nNOT_FOUND thing not found\nUNIMPLEMENTED\n");
}

TEST_F(ListenerTest, TLSPolicy) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool accepted;
    std::string shows;  // in s_client's output
  };
  const Case cases[] = {
      // The client's own floor is lowered so that it really offers TLS 1.1.
      {"TLS 1.1 refused", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, "protocol version"},
      {"TLS 1.0 refused", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, "protocol version"},
      {"TLS 1.2", {"-tls1_2"}, true, "New, TLSv1.2, Cipher is"},
      {"TLS 1.3", {"-tls1_3"}, true, "New, TLSv1.3, Cipher is"},
      {"server order of suites",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"a CBC suite of the list",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"},
       true,
       "Cipher is ECDHE-ECDSA-AES256-SHA"},
      {"a suite outside the list", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, false, ""},
      {"curve preference", {"-tls1_2", "-groups", "P-256:P-384:P-521"}, true, "Server Temp Key: ECDH, secp521r1"},
      {"a curve outside the list", {"-tls1_2", "-groups", "X25519"}, false, ""},
      {"ALPN h2", {"-alpn", "h2"}, true, "ALPN protocol: h2"},
      {"ALPN h2 among others", {"-alpn", "http/1.1,h2"}, true, "ALPN protocol: h2"},
      {"ALPN http/1.1 only", {"-alpn", "http/1.1"}, true, "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult o = sClient(c.args);
    EXPECT_EQ(o.exit_code == 0 && o.out.find("BEGIN CERTIFICATE") != std::string::npos, c.accepted) << o.out;
    if (!c.shows.empty()) {
      EXPECT_THAT(o.out, HasSubstr(c.shows));
    }
  }
}

// A raw client that connects and then waits for the server to close; true when it did.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, 30000) <= 0) return false;  // the bound only guards against a hang
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

int connectTo(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerTimeoutTest, SilentClientsAreClosed) {
  fixtures::TempDir dir("listener_test");
  KeyPairFiles keys = MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  ASSERT_TRUE(pair.has_value());
  ListenOptions options;
  options.timeouts.handshake = options.timeouts.header = options.timeouts.idle = options.timeouts.body =
      std::chrono::milliseconds(200);
  Handler ok = [](Request, Reply reply) { reply(TextResponse(200, "ok")); };
  Listeners listeners(2);
  auto plain = listeners.ListenHTTP("127.0.0.1", "0", ok, options);
  auto tls = listeners.ListenTLS("127.0.0.1", "0", *pair, nullptr, ok, options);
  ASSERT_TRUE(plain && tls);
  listeners.Start();

  struct Case {
    std::string name;
    unsigned short port;
    std::string send;
  };
  const Case cases[] = {
      {"plain, nothing sent", *plain, ""},
      {"plain, half a header", *plain, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"plain, half a body", *plain, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"plain, kept alive after an answer", *plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"TLS, no handshake", *tls, ""},
      {"TLS, half a hello", *tls, std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(c.port);
    ASSERT_GE(fd, 0);
    if (!c.send.empty()) {
      ASSERT_EQ(send(fd, c.send.data(), c.send.size(), 0), static_cast<ssize_t>(c.send.size()));
    }
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }

  // After the handshake: an h2 connection that never sends its first request, and an HTTP/1.1
  // one that sends nothing.
  for (const char* alpn : {"\x02h2", ""}) {
    SCOPED_TRACE(alpn[0] ? "h2" : "http/1.1");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (alpn[0]) SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn), 3);
    int fd = connectTo(*tls);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    if (alpn[0]) {
      ASSERT_EQ(SSL_write(ssl, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24), 24);
    }
    timeval bound{30, 0};  // only guards against a hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buf[256];
    int n = 0;
    errno = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
    }
    const bool hung = SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ || errno == EAGAIN || errno == EWOULDBLOCK;
    EXPECT_FALSE(hung);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  }
}

// One HTTP/2 frame: length, type, flags, stream, payload.
std::string h2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16), f += static_cast<char>(n >> 8), f += static_cast<char>(n);
  f += static_cast<char>(type), f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24), f += static_cast<char>(stream >> 16), f += static_cast<char>(stream >> 8),
      f += static_cast<char>(stream);
  f += payload;
  return f;
}

// A session on which nghttp2 fails for good ends with GOAWAY and a closed socket, whether the
// client goes on reading or not.
TEST(ListenerH2Test, AFatalSessionErrorEndsWithGoawayAndClose) {
  fixtures::TempDir dir("listener_test");
  KeyPairFiles keys = MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  ASSERT_TRUE(pair.has_value());
  ListenOptions options;
  options.timeouts.write = std::chrono::seconds(2);
  Handler ok = [](Request, Reply reply) { reply(TextResponse(200, "ok")); };
  Listeners listeners(2);
  auto tls = listeners.ListenTLS("127.0.0.1", "0", *pair, nullptr, ok, options);
  ASSERT_TRUE(tls);
  listeners.Start();

  // GET / on stream 1: the connection reaches the HTTP/2 session.
  const std::string request = h2Frame(0x1, 0x5, 1, "\x82\x84\x87");
  // Stream 3: a header block of one 2,000-byte value cut into 100-byte CONTINUATION frames.
  std::string block = "\x82\x84\x87";
  block += std::string("\x00\x01x\x7f\xd1\x0e", 7) + std::string(2000, 'v');
  std::string continuations = h2Frame(0x1, 0x0, 3, block.substr(0, 100));
  for (std::size_t at = 100; at < block.size(); at += 100)
    continuations += h2Frame(0x9, at + 100 >= block.size() ? 0x4 : 0x0, 3, block.substr(at, 100));
  std::string pings;
  for (int i = 0; i < 200000; ++i) pings += h2Frame(0x6, 0x0, 0, std::string(8, 'p'));
  struct Case {
    std::string name, abuse;
    bool reads;  // the client reads what the server sends
  };
  const Case cases[] = {{"too many CONTINUATION frames", continuations, true}, {"a PING flood", pings, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    int fd = connectTo(*tls);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string out = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + h2Frame(0x4, 0, 0, "") + request;
    ASSERT_EQ(SSL_write(ssl, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    timeval bound{30, 0};  // only guards against a hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    for (std::size_t at = 0; at < c.abuse.size();) {
      const int n =
          SSL_write(ssl, c.abuse.data() + at, static_cast<int>(std::min<std::size_t>(16384, c.abuse.size() - at)));
      if (n <= 0) break;  // the server has closed
      at += static_cast<std::size_t>(n);
    }
    std::string seen;
    char buf[16384];
    int n = 0;
    errno = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
    const bool hung = errno == EAGAIN || errno == EWOULDBLOCK;
    EXPECT_FALSE(hung) << "the server kept the connection";
    if (c.reads) {
      // Frames from the start: the server's SETTINGS, ..., a GOAWAY (type 7) somewhere.
      bool goaway = false;
      for (std::size_t at = 0; at + 9 <= seen.size();) {
        const std::size_t len = (static_cast<std::uint8_t>(seen[at]) << 16) |
                                (static_cast<std::uint8_t>(seen[at + 1]) << 8) |
                                static_cast<std::uint8_t>(seen[at + 2]);
        goaway = goaway || seen[at + 3] == 0x7;
        at += 9 + len;
      }
      EXPECT_TRUE(goaway);
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  }
}

TEST(ListenerOpenTest, ListenErrors) {
  Listeners listeners(1);
  Handler ok = [](Request, Reply reply) { reply(TextResponse(200, "ok")); };
  auto first = listeners.ListenHTTP("127.0.0.1", "0", ok);
  ASSERT_TRUE(first.has_value());
  const std::string taken = std::to_string(*first);
  struct Case {
    std::string host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1", taken, "listen tcp 127.0.0.1:" + taken + ": bind: Address already in use"},
      {"127.0.0.1", "http", "listen tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1", "70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", "", "listen tcp: address 127.0.0.1:: invalid port"},
  };
  for (const auto& c : cases) {
    auto got = listeners.ListenHTTP(c.host, c.port, ok);
    ASSERT_FALSE(got.has_value()) << c.port;
    EXPECT_EQ(got.error().text, c.error);
  }
  auto named = listeners.ListenHTTP("localhost", "0", ok);
  EXPECT_TRUE(named.has_value()) << named.error().text;
}

}  // namespace
}  // namespace server
