// Both listeners on loopback, reached by real clients: curl (HTTP/1.1 and HTTP/2), openssl
// s_client (the TLS policy), a gRPC C++ client and Debian's python3-grpcio.
#include "pkg/server/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "pkg/config/boxes.h"
#include "pkg/config/logger.h"
#include "pkg/config/tls.h"
#include "pkg/server/allocator.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/listener_test.pb.h"
#include "pkg/server/listener_testing.h"
#include "pkg/server/middleware/cors.h"
#include "pkg/server/router.h"
#include "pkg/server/workers.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

using fixtures::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kIndex = "<html>the web box</html>\n";
// More than one HTTP/2 window, and every KiB its own: a frame out of place changes the bytes.
const std::string kBig = [] {
  std::string big;
  for (int k = 0; big.size() < 300 * 1024; ++k) {
    std::string block = "block " + std::to_string(k) + " ";
    block.resize(1024, static_cast<char>('a' + k % 26));
    big += block;
  }
  return big;
}();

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

// The gRPC side: one service open to anybody.
//   /test.Echo/Say   answers the request's bytes;
//   /test.Echo/Fail  answers NOT_FOUND "thing not found";
//   /test.Echo/Peer  answers the caller's address as the port saw it.
struct Echo {
  grpc::Status AuthFuncOverride(Call&, std::string_view) { return grpc::Status::OK; }
  grpc::Status Say(Call&, const test::Bytes& in, test::Bytes& out) {
    out.set_data(in.data());
    return grpc::Status::OK;
  }
  grpc::Status Fail(Call&, const test::Bytes&, test::Bytes&) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "thing not found");
  }
  grpc::Status Peer(Call& call, const test::Bytes&, test::Bytes& out) {
    out.set_data(call.peer);
    return grpc::Status::OK;
  }
};

struct EchoServer {
  EchoServer() {
    Dispatcher::Options options;
    options.token_key = "5B0E3A1C-7D24-4F8B-9C61-2E4A8D0F3B75";
    options.rules = {NeedsNothing("/test.Echo/Say"), NeedsNothing("/test.Echo/Fail"), NeedsNothing("/test.Echo/Peer")};
    dispatcher = std::make_unique<Dispatcher>(std::move(options));
    Echo& e = dispatcher->Keep(std::make_unique<Echo>());
    const auto& service = ServiceOf("test.Echo");
    dispatcher->Unary<test::Bytes, test::Bytes>(service.FindMethodByName("Say"), &Echo::Say, &e);
    dispatcher->Unary<test::Bytes, test::Bytes>(service.FindMethodByName("Fail"), &Echo::Fail, &e);
    dispatcher->Unary<test::Bytes, test::Bytes>(service.FindMethodByName("Peer"), &Echo::Peer, &e);
    host = std::make_unique<GrpcHost>(*dispatcher);
  }
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<GrpcHost> host;
};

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
    auto tls = listeners_->ListenTLS("127.0.0.1", "0", *pair_, grpc_->host.get(), tree);
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    http_port_ = *plain;
    tls_port_ = *tls;
    listeners_->Start();
  }
  static void TearDownTestSuite() {
    listeners_->Stop();
    delete grpc_;
    delete listeners_;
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

  static std::shared_ptr<grpc::Channel> channel() { return TlsTestChannel("127.0.0.1", tls_port_, keys_->cert_pem); }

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
    // Two at once on one HTTP/2 connection: their frames interleave, each stream's in order.
    if (flag == "--http2") {
      const std::string big_url = url.substr(0, url.find("/api")) + "/big.txt";
      const auto a = dir.path() / "a", b = dir.path() / "b";
      RunResult both = curl({flag, "-Z", big_url, "-o", a.string(), big_url, "-o", b.string()});
      EXPECT_THAT(both.out, HasSubstr("200 2"));
      EXPECT_EQ(fixtures::ReadFile(a), kBig);
      EXPECT_EQ(fixtures::ReadFile(b), kBig);
    }
    RunResult head = curl({flag, "-I", url.substr(0, url.find("/api")) + "/big.txt"});
    EXPECT_THAT(head.out, ::testing::ContainsRegex("(C|c)ontent-(L|l)ength: " + std::to_string(kBig.size())));
  }
  // Over the body limit, HTTP/2 answers 413 (the rest of the body is read and dropped).
  fixtures::WriteFile(dir.path() / "over", std::string((16 << 20) + 1, 'q'));
  RunResult over = curl({"--http2", "--data-binary", "@" + (dir.path() / "over").string(), tlsURL("/api/v1/upload")});
  EXPECT_THAT(over.out, HasSubstr("\n413 2"));
}

// Over HTTP/1.1 a request header past the 64 KiB the listeners allow is answered 431.
TEST_F(ListenerTest, AHeaderPastTheLimitIsAnswered431) {
  for (const auto& [size, status] : {std::pair{std::size_t{70000}, "431"}, {std::size_t{60000}, "200"}}) {
    for (const auto& url : {plainURL("/api/v1/echo"), tlsURL("/api/v1/echo")}) {
      SCOPED_TRACE(url + " " + std::to_string(size));
      RunResult o = curl({"--http1.1", "-H", "X-Big: " + std::string(size, 'h'), url});
      EXPECT_THAT(o.out, HasSubstr(std::string("\n") + status + " 1.1"));
    }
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
  test::Bytes message;
  message.set_data(request);
  grpc::Slice slice(message.SerializeAsString());
  grpc::ByteBuffer in(&slice, 1), out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  if (status.ok() && reply != nullptr) {
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    test::Bytes answer;
    if (!answer.ParseFromString(bytes)) return grpc::Status(grpc::StatusCode::DATA_LOSS, "the answer does not parse");
    *reply = answer.data();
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
  EXPECT_THAT(peer, ::testing::StartsWith("ipv4:127.0.0.1:"));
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
  EXPECT_EQ(o.out,
            "hello from python\nNOT_FOUND thing not found\nUNIMPLEMENTED unknown method Nope for service test.Echo\n");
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

// A connection to the loopback port from the loopback address `from`.
int connectTo(unsigned short port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// However a client's bytes come, in one write with the next request or a header in pieces, its
// HTTP/1.1 requests are answered in order, and a malformed one after a good one gets its 400.
TEST_F(ListenerTest, RequestsAreAnsweredInOrderHoweverTheirBytesCome) {
  const std::string get = "GET /api/v1/echo?a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string last = "GET /api/v1/echo?b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> answers;  // in order, each the start of a status line or a body
  };
  const std::vector<Case> cases = {
      {"two in one write", {get + last}, {"HTTP/1.1 200", "path=/v1/echo?a", "HTTP/1.1 200", "path=/v1/echo?b"}},
      {"a header in pieces",
       {get.substr(0, 9), get.substr(9) + last.substr(0, 20), last.substr(20)},
       {"path=/v1/echo?a", "path=/v1/echo?b"}},
      {"a malformed one after", {get + "NOT A REQUEST\r\n\r\n"}, {"HTTP/1.1 200", "path=/v1/echo?a", "HTTP/1.1 400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(http_port_);
    ASSERT_GE(fd, 0);
    for (const auto& w : c.writes)
      ASSERT_EQ(send(fd, w.data(), w.size(), MSG_NOSIGNAL), static_cast<ssize_t>(w.size()));
    std::string seen;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 30000) > 0) {  // the bound only guards against a hang
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t at = 0;
    for (const auto& a : c.answers) {
      auto found = seen.find(a, at);
      ASSERT_NE(found, std::string::npos) << a << " in " << seen;
      at = found + a.size();
    }
  }
}

TEST(ListenerTimeoutTest, SilentClientsAreClosed) {
  fixtures::TempDir dir("listener_test");
  KeyPairFiles keys = MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  ASSERT_TRUE(pair.has_value());
  // Each time-out short; or the first request's bound alone, which covers the TLS handshake and
  // everything up to the first request's header however long the others are.
  ListenOptions each;
  each.timeouts.handshake = each.timeouts.header = each.timeouts.idle = each.timeouts.body =
      std::chrono::milliseconds(200);
  ListenOptions first;
  first.timeouts.first_request = std::chrono::milliseconds(300);
  for (const ListenOptions* given : {&each, &first}) {
    const ListenOptions& options = *given;
    const bool first_only = given == &first;
    SCOPED_TRACE(first_only ? "the first request's bound" : "each time-out");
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
      bool before_first_request;  // closed by the first request's bound too
    };
    const Case cases[] = {
        {"plain, nothing sent", *plain, "", true},
        {"plain, half a header", *plain, "GET / HTTP/1.1\r\nHost: x\r\n", true},
        {"plain, half a body", *plain, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
        {"plain, kept alive after an answer", *plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"TLS, no handshake", *tls, "", true},
        {"TLS, half a hello", *tls, std::string("\x16\x03\x01\x02\x00\x01", 6), true},
    };
    for (const auto& c : cases) {
      if (first_only && !c.before_first_request) continue;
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

    if (first_only) {
      // A connection that has had its answer is bound by the idle time-out from then on.
      int fd = connectTo(*plain);
      const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
      std::this_thread::sleep_for(2 * options.timeouts.first_request);
      pollfd p{fd, POLLIN, 0};
      char buf[512];
      ASSERT_EQ(poll(&p, 1, 1000), 1);
      EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
      EXPECT_EQ(poll(&p, 1, 0), 0) << "closed after its answer";
      close(fd);
    }
  }
}

// A body that keeps coming, but slower than the body rate, is cut after the first body time-out
// however often its bytes arrive; a body at a real client's pace takes as long as it needs.
TEST(ListenerTimeoutTest, ABodyTrickledBelowTheRateIsCut) {
  ListenOptions options;
  options.timeouts.body = std::chrono::milliseconds(300);
  Handler ok = [](Request r, Reply reply) { reply(TextResponse(200, "got " + std::to_string(r.body.size()))); };
  Listeners listeners(2);
  auto plain = listeners.ListenHTTP("127.0.0.1", "0", ok, options);
  ASSERT_TRUE(plain);
  listeners.Start();
  struct Case {
    std::string name;
    std::size_t piece;  // sent every 50 ms
    bool answered;
  };
  const Case cases[] = {{"one byte at a time", 1, false}, {"4 KiB at a time", 4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t total = 60 * c.piece;  // 3 s worth: ten times the body time-out
    int fd = connectTo(*plain);
    ASSERT_GE(fd, 0);
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string piece(c.piece, 'p');
    std::string seen;
    bool closed = false;
    for (std::size_t sent = 0; sent < total && !closed; sent += c.piece) {
      closed = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0;
      pollfd p{fd, POLLIN, 0};
      if (!closed && poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        closed = n <= 0;
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (c.answered) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (seen.find("got ") == std::string::npos && poll(&p, 1, 30000) > 0) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_THAT(seen, HasSubstr("got " + std::to_string(total)));
    } else {
      EXPECT_TRUE(closed || closedByServer(fd)) << "the server kept the connection";
      EXPECT_THAT(seen, Not(HasSubstr("200")));
    }
    close(fd);
  }
}

// One HTTP/2 frame: length, type, flags, stream, payload.
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7,
                       kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
// Header blocks of GET / and POST / over https for localhost.
const std::string kGet = "\x82\x84\x87\x01\x09localhost", kPost = "\x83\x84\x87\x01\x09localhost";

std::uint32_t be32(std::string_view b) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 8) | static_cast<std::uint8_t>(b[3]);
}

// A TLS listener with the `ok` handler (or another) on loopback, for the raw HTTP/2 tests.
struct H2Server {
  explicit H2Server(
      const ListenOptions& wanted, Handler handler = [](Request, Reply reply) { reply(TextResponse(200, "ok")); })
      : options(wanted), dir("listener_test"), keys(MakeKeyPair(dir.path())) {
    auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
    if (!pair) return;
    if (auto tls = listeners.ListenTLS("127.0.0.1", "0", *pair, nullptr, std::move(handler), options)) port = *tls;
    listeners.Start();
  }
  ListenOptions options;
  fixtures::TempDir dir;
  KeyPairFiles keys;
  Listeners listeners{2};
  unsigned short port = 0;
};

// A session on which nghttp2 fails for good ends with GOAWAY and a closed socket, whether the
// client goes on reading or not.
TEST(ListenerH2Test, AFatalSessionErrorEndsWithGoawayAndClose) {
  ListenOptions options;
  options.timeouts.write = std::chrono::seconds(2);
  H2Server server(options);
  ASSERT_NE(server.port, 0);

  // GET / on stream 1: the connection reaches the HTTP/2 session.
  const std::string request = EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, 1, kGet);
  // Stream 3: a header block of one 2,000-byte value cut into 100-byte CONTINUATION frames.
  std::string block = kGet;
  block += std::string("\x00\x01x\x7f\xd1\x0e", 7) + std::string(2000, 'v');
  std::string continuations = EncodeH2Frame(kHeaders, 0x0, 3, block.substr(0, 100));
  for (std::size_t at = 100; at < block.size(); at += 100)
    continuations +=
        EncodeH2Frame(kContinuation, at + 100 >= block.size() ? kEndHeaders : 0x0, 3, block.substr(at, 100));
  std::string pings;
  for (int i = 0; i < 200000; ++i) pings += EncodeH2Frame(0x6, 0x0, 0, std::string(8, 'p'));
  struct Case {
    std::string name, abuse;
    bool reads;  // the client reads what the server sends
  };
  const Case cases[] = {{"too many CONTINUATION frames", continuations, true}, {"a PING flood", pings, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 client(server.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Write(request));
    client.Write(c.abuse);  // stops where the server has closed
    std::string seen;
    EXPECT_TRUE(client.ReadToClose(seen)) << "the server kept the connection";
    if (c.reads) {
      // Frames from the start: the server's SETTINGS, ..., a GOAWAY somewhere.
      bool goaway = false;
      for (const H2Frame& f : TakeH2Frames(seen)) goaway = goaway || f.type == kGoaway;
      EXPECT_TRUE(goaway);
    }
  }
}

// What a client may send on each stream and on the whole connection, from the server's
// SETTINGS and WINDOW_UPDATE frames; it sends DATA only within those windows.
struct Windows {
  std::int64_t connection = 65535, initial = 65535;
  std::map<std::uint32_t, std::int64_t> streams;
  std::set<std::uint32_t> reset;
  bool connection_updated = false;
  std::set<std::uint32_t> answered;  // streams with a response HEADERS

  void Open(std::uint32_t id) { streams[id] = initial; }
  void Take(const std::vector<H2Frame>& frames) {
    for (const H2Frame& f : frames) {
      if (f.type == kSettings && !(f.flags & 0x1)) {
        for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
          if (f.payload[at] == 0 && f.payload[at + 1] == 0x4) initial = be32(f.payload.substr(at + 2, 4));
      } else if (f.type == kWindowUpdate && f.payload.size() == 4) {
        const std::int64_t increment = be32(f.payload) & 0x7fffffff;
        if (f.stream == 0) {
          connection += increment;
          connection_updated = true;
        } else {
          streams[f.stream] += increment;
        }
      } else if (f.type == kRstStream) {
        reset.insert(f.stream);
      } else if (f.type == kHeaders) {
        answered.insert(f.stream);
      }
    }
  }
};

// Sends body bytes round robin on `ids` for as long as the server's windows allow; stops when it
// grants nothing more for a while, or beyond `cap`. The bytes sent.
std::size_t fillWindows(RawH2& client, Windows& w, const std::vector<std::uint32_t>& ids, std::size_t cap) {
  const std::string chunk(16384, 'd');
  auto room = [&](std::uint32_t id) {
    return w.reset.contains(id) ? 0 : std::min<std::int64_t>({16384, w.connection, w.streams[id]});
  };
  std::size_t sent = 0;
  bool open = true;
  while (open && sent <= cap) {
    bool progress = false;
    for (std::uint32_t id : ids) {
      const std::int64_t n = room(id);
      if (n <= 0) continue;
      if (!client.Write(EncodeH2Frame(kData, 0, id, std::string_view(chunk).substr(0, static_cast<std::size_t>(n)))))
        return sent;
      w.connection -= n;
      w.streams[id] -= n;
      sent += static_cast<std::size_t>(n);
      progress = true;
    }
    // When nothing could go, the server has a while to grant more.
    w.Take(client.ReadFor(progress ? std::chrono::milliseconds(0) : std::chrono::seconds(2), open));
    if (!progress && std::none_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return room(id) > 0; })) break;
  }
  return sent;
}

// The unfinished bodies of one connection hold no more than its buffer, however many streams
// carry them; a request that completes is answered, and streams that end give their bytes back.
TEST(ListenerH2Test, UnfinishedBodiesAreBoundedPerConnection) {
  ListenOptions options;
  options.limits.h2_body_buffer = 1 << 20;
  H2Server server(options);
  ASSERT_NE(server.port, 0);
  RawH2 client(server.port);
  ASSERT_TRUE(client.connected());
  Windows w;
  bool open = true;
  w.Take(client.ReadFor(std::chrono::milliseconds(200), open));
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id < 80; id += 2) {
    ASSERT_TRUE(client.Write(EncodeH2Frame(kHeaders, kEndHeaders, id, kPost)));
    w.Open(id);
    ids.push_back(id);
  }
  const std::size_t sent = fillWindows(client, w, ids, 8 * options.limits.h2_body_buffer);
  EXPECT_LE(sent, options.limits.h2_body_buffer);
  EXPECT_GT(sent, options.limits.h2_body_buffer / 2);

  // Stream 1 completes on a full window: it is answered.
  ASSERT_TRUE(client.Write(EncodeH2Frame(kData, kEndStream, 1, "")));
  for (int i = 0; i < 50 && !w.answered.contains(1); ++i) w.Take(client.ReadFor(std::chrono::milliseconds(100), open));
  EXPECT_TRUE(w.answered.contains(1));

  // The client gives up the other streams: the whole buffer is free again, and no more.
  std::string resets;
  for (std::uint32_t id : ids)
    if (id != 1) resets += EncodeH2Frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  ASSERT_TRUE(client.Write(resets));
  std::vector<std::uint32_t> fresh;
  for (std::uint32_t id = 81; id < 81 + 2 * 16; id += 2) {
    ASSERT_TRUE(client.Write(EncodeH2Frame(kHeaders, kEndHeaders, id, kPost)));
    w.Open(id);
    fresh.push_back(id);
  }
  w.connection_updated = false;
  for (int i = 0; i < 50 && !w.connection_updated; ++i) w.Take(client.ReadFor(std::chrono::milliseconds(100), open));
  EXPECT_TRUE(w.connection_updated);
  const std::size_t again = fillWindows(client, w, fresh, 8 * options.limits.h2_body_buffer);
  EXPECT_LE(again, options.limits.h2_body_buffer);
  EXPECT_GT(again, options.limits.h2_body_buffer / 4);
  EXPECT_TRUE(open);
}

// A stream whose request does not arrive whole in time is reset, silent or trickling. (Stream 1
// is a whole request: until its first one a connection is bound by the idle time-out.)
TEST(ListenerH2Test, AnUnfinishedRequestIsReset) {
  ListenOptions options;
  options.timeouts.header = options.timeouts.body = std::chrono::milliseconds(300);
  H2Server server(options);
  ASSERT_NE(server.port, 0);
  const std::string first = EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, 1, kGet);
  struct Case {
    std::string name, send;
    bool trickle;  // one body byte every 50 ms after `send`
  };
  const Case cases[] = {
      {"headers that never end", EncodeH2Frame(kHeaders, 0, 3, kPost), false},
      {"a body that never comes", EncodeH2Frame(kHeaders, kEndHeaders, 3, kPost), false},
      {"a body trickled byte by byte", EncodeH2Frame(kHeaders, kEndHeaders, 3, kPost), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 client(server.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Write(first + c.send));
    Windows w;
    bool open = true;
    // The bound only guards against a hang: 200 rounds of 50 ms.
    for (int i = 0; i < 200 && open && !w.reset.contains(3); ++i) {
      if (c.trickle) {
        ASSERT_TRUE(client.Write(EncodeH2Frame(kData, 0, 3, "x")));
      }
      w.Take(client.ReadFor(std::chrono::milliseconds(50), open));
    }
    EXPECT_TRUE(w.answered.contains(1));
    EXPECT_TRUE(w.reset.contains(3));
    EXPECT_FALSE(w.answered.contains(3));
  }
}

// Waits, within a bound that only guards against a hang, until `done` holds. The bound is on
// the clock, not a count of naps: a busy machine lengthens each nap.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Connections that never send a request, from one address, do not keep others out: past its
// own share an address is refused, and past the total the silent connections are cut for new
// ones; a connection idle with an authenticated request is kept while they last. On both ports.
TEST(ListenerLimitsTest, AnIdleFloodLeavesOtherClientsServed) {
  fixtures::TempDir dir("listener_test");
  KeyPairFiles keys = MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  ASSERT_TRUE(pair.has_value());
  // Any token passes the check here.
  Handler ok = [](Request r, Reply reply) {
    Response answer = TextResponse(200, "pong");
    answer.authenticated = r.headers.Has("Authorization");
    reply(std::move(answer));
  };
  constexpr std::size_t kShare = 20, kFlood = 60;
  // Only the share and the total decide here. The pace of new connections and the idle bound
  // that shortens near the total go by the clock: with them the outcome would depend on how
  // long the machine took between the flood and the pings.
  auto limits = [](std::size_t per_address, std::size_t total) {
    return ConnectionLimits{
        .per_address = per_address, .total = total, .new_per_second = 0, .pressed_idle = ConnectionLimits{}.idle};
  };
  struct Case {
    std::string name;
    ConnectionLimits limits;
    std::size_t ConnectionStats::*turned_away;  // what becomes of the flood past the bound
    bool same_address_refused;                  // a ping from the flooding address is refused too
  };
  const Case cases[] = {
      {"past the address's share", limits(kShare, 0), &ConnectionStats::refused, true},
      {"past the total", limits(0, kShare), &ConnectionStats::shed, false},
  };
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(c.name + (tls ? ", TLS port" : ", plain port"));
      Listeners listeners(2, c.limits);
      auto port =
          tls ? listeners.ListenTLS("127.0.0.1", "0", *pair, nullptr, ok) : listeners.ListenHTTP("127.0.0.1", "0", ok);
      ASSERT_TRUE(port.has_value());
      listeners.Start();
      const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(*port) + "/";
      auto ping = [&](const char* from) {
        return fixtures::Run(
            CURL_PROGRAM,
            {"-sS", "--cacert", keys.cert.string(), "--interface", from, "--http1.1", "--max-time", "20", url},
            {.merge_stderr = true});
      };
      // One kept-alive connection served before the flood, its token accepted.
      int served = connectTo(*port, "127.0.0.1");
      ASSERT_GE(served, 0);
      if (!tls) {
        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n";
        ASSERT_EQ(send(served, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
        char buf[512];
        ASSERT_GT(recv(served, buf, sizeof buf, 0), 0);
      }
      std::vector<int> flood;
      for (std::size_t i = 0; i < kFlood; ++i) {
        const int fd = connectTo(*port, "127.0.0.1");
        if (fd >= 0) flood.push_back(fd);
      }
      const std::size_t expected = kFlood + 1 - kShare;  // the served one among them
      EXPECT_TRUE(eventually([&] { return listeners.Stats().*c.turned_away >= expected; }))
          << "refused " << listeners.Stats().refused << ", shed " << listeners.Stats().shed;
      EXPECT_LE(listeners.Stats().open, kShare);

      RunResult other = ping("127.0.0.2");
      EXPECT_EQ(other.exit_code, 0) << other.out;
      EXPECT_THAT(other.out, HasSubstr("pong"));
      RunResult same = ping("127.0.0.1");
      EXPECT_EQ(same.exit_code != 0, c.same_address_refused) << same.out;
      if (!tls) {
        // The connection served before the flood was kept.
        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(send(served, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        char buf[512];
        const ssize_t n = recv(served, buf, sizeof buf, 0);
        EXPECT_THAT(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), HasSubstr("pong"));
      }
      for (int fd : flood) close(fd);
      close(served);
      EXPECT_TRUE(eventually([&] { return listeners.Stats().open == 0; })) << listeners.Stats().open;
    }
  }
}

// At the process's descriptor limit the accept loop waits and retries, and each failure cuts a
// connection that has sent nothing, so that a client with a request still gets in.
TEST(ListenerLimitsTest, OutOfDescriptorsTheSilentConnectionsGiveWay) {
  Handler ok = [](Request, Reply reply) { reply(TextResponse(200, "pong")); };
  Listeners listeners(2);
  auto port = listeners.ListenHTTP("127.0.0.1", "0", ok);
  ASSERT_TRUE(port.has_value());
  listeners.Start();
  // Every descriptor the test needs is made before the limit comes down.
  constexpr int kFlood = 30;
  auto unconnected = [](const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
  };
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(unconnected("127.0.0.1"));
  const int ping = unconnected("127.0.0.2");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(*port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // Room for ten accepted connections: new descriptors take the lowest free numbers below the limit.
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int limit = 0;
  for (int free = 0; free < 10; ++limit)
    if (!open.contains(limit)) ++free;
  // Under the undefined-behaviour sanitizer each object with virtual functions is checked at its
  // first use through a pipe the sanitizer opens, which fails while the process is out of
  // descriptors and reads as an object of no valid type. What the flood makes for the first time
  // is made first, with descriptors to spare: the logger's outputs, at its first line (the failed
  // accepts write lines), and the thread that gives back what closed connections freed.
  config::log.Info("the descriptor limit comes down to ", limit);
  const std::uint64_t given_back = server::GiveBacks();
  server::Freed(std::size_t{1} << 20);
  for (int i = 0; i < 500 && server::GiveBacks() == given_back; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : flood) connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
  ASSERT_EQ(connect(ping, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(ping, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  pollfd p{ping, POLLIN, 0};
  std::string seen;
  char buf[512];
  // The bound only guards against a hang.
  while (seen.find("pong") == std::string::npos && poll(&p, 1, 30000) > 0) {
    const ssize_t n = recv(ping, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_THAT(seen, HasSubstr("pong"));
  EXPECT_GT(listeners.Stats().shed, 0u);
  for (int fd : flood) close(fd);
  close(ping);
}

// The resident memory of this process, the listeners' own, in bytes.
// A sanitizer's allocator pads and keeps freed memory for itself (redzones, quarantine, arenas of
// its own): the resident size then tells nothing of what the server holds or gives back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The hostile client of testdata/flood.py, from loopback addresses; it holds its connections
// until it is stopped. `ready` gets the count it printed once the flood stands.
fixtures::Process startFlood(const std::vector<std::string>& args, std::size_t& ready) {
  std::vector<std::string> argv{FLOOD_PY};
  argv.insert(argv.end(), args.begin(), args.end());
  fixtures::Process p = fixtures::Process::Start("/usr/bin/python3", argv);
  std::string seen;
  ready = 0;
  if (p.WaitFor("ready", &seen)) {
    const auto at = seen.rfind("ready ");
    if (at != std::string::npos) ready = std::stoul(seen.substr(at + 6));
  }
  return p;
}

// `n` loopback addresses from 127.0.0.10 on, comma-separated.
std::string loopbackAddresses(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("127.0.0.") + std::to_string(10 + i);
  return out;
}

// Descriptors for a flood's connections while it lives, and the allocator as the program sets it.
struct RoomForAFlood {
  RoomForAFlood() {
    getrlimit(RLIMIT_NOFILE, &was);
    rlimit raised = was;
    raised.rlim_cur = std::min<rlim_t>(was.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &raised);
    KeepMemoryReturnable();
  }
  ~RoomForAFlood() { setrlimit(RLIMIT_NOFILE, &was); }
  rlimit was{};
};

struct FloodPorts {
  FloodPorts(
      ConnectionLimits limits, const ListenOptions& options = {},
      Handler ok = [](Request, Reply reply) { reply(TextResponse(200, "pong")); })
      : dir("listener_test"), keys(MakeKeyPair(dir.path())), listeners(2, limits) {
    auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
    if (!pair) return;
    auto plain = listeners.ListenHTTP("127.0.0.1", "0", ok, options);
    auto tls = listeners.ListenTLS("127.0.0.1", "0", *pair, nullptr, ok, options);
    if (!plain || !tls) return;
    http = *plain;
    https = *tls;
    listeners.Start();
  }
  // A ping from another address than the flood's, over TLS or not; curl's output.
  RunResult Ping(bool tls) const {
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? https : http) + "/";
    return fixtures::Run(
        CURL_PROGRAM,
        {"-sS", "--cacert", keys.cert.string(), "--interface", "127.0.0.2", "--http1.1", "--max-time", "20", url},
        {.merge_stderr = true});
  }
  fixtures::TempDir dir;
  KeyPairFiles keys;
  Listeners listeners;
  unsigned short http = 0, https = 0;
};

// Connections that each asked once and then stay silent, from 32 addresses and more than the
// total, do not lock anybody out: the connections idle longest are cut for new ones, whatever
// they asked before. While the flood asks again for every connection it loses, a client from
// another address is answered every time. On both ports.
TEST(ListenerLimitsTest, ConnectionsThatAskedOnceGiveWayToOthers) {
  constexpr std::size_t kTotal = 48, kFlood = 96;
  FloodPorts ports({.per_address = 0, .total = kTotal, .new_per_second = 0});
  ASSERT_NE(ports.https, 0);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS port" : "plain port");
    std::size_t answered = 0;
    fixtures::Process flood = startFlood({"asked", std::to_string(tls ? ports.https : ports.http), tls ? "1" : "0",
                                          std::to_string(kFlood), "10", loopbackAddresses(32)},
                                         answered);
    EXPECT_EQ(answered, kFlood) << "each was let in, its first ones giving way to its later ones";
    for (int i = 0; i < 5; ++i) {
      RunResult ping = ports.Ping(tls);
      EXPECT_EQ(ping.exit_code, 0) << ping.out;
      EXPECT_THAT(ping.out, HasSubstr("pong"));
    }
    EXPECT_LE(ports.listeners.Stats().open, kTotal);
    EXPECT_GT(ports.listeners.Stats().shed, 0u);
    flood.Stop();
    EXPECT_TRUE(eventually([&] { return ports.listeners.Stats().open == 0; })) << ports.listeners.Stats().open;
  }
}

std::string indexed(std::string_view name, std::string_view value);

// With the table full, a flood whose requests carry a token that no check passed ("Bearer
// bogus", answered all the same, as a ping is) stays unauthenticated: the idle connections of
// the clients whose token passed are not the ones cut for it, and each of their later requests
// is answered. On both ports.
TEST(ListenerLimitsTest, ABogusTokenLeavesAFloodUnauthenticated) {
  constexpr std::size_t kTotal = 48, kFlood = 96, kReal = 8;
  // The check passes for the real token only; every request is answered.
  Handler ping = [](Request r, Reply reply) {
    Response answer = TextResponse(200, "pong");
    answer.authenticated = r.headers.Get("Authorization") == "Bearer good";
    reply(std::move(answer));
  };
  // The idle bound stays long at the total: the real clients sit idle while the flood stands, for
  // as long as a slow build takes to make it, and what is judged is only which tier goes first.
  FloodPorts ports({.per_address = 0, .total = kTotal, .new_per_second = 0, .pressed_idle = std::chrono::seconds(120)},
                   {}, ping);
  ASSERT_NE(ports.https, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n\r\n";
  const std::string h2get = kGet + indexed("authorization", "Bearer good");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS port" : "plain port");
    // The real clients: kept-alive connections from their own address, plain HTTP/1.1 or HTTP/2.
    std::vector<int> plain;
    std::vector<std::unique_ptr<RawH2>> h2;
    // Asks on the real client's connection `i` (its stream `stream` over HTTP/2); whether it was answered.
    auto ask = [&](std::size_t i, std::uint32_t stream) {
      if (!tls) {
        char buf[512];
        return send(plain[i], get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size()) &&
               recv(plain[i], buf, sizeof buf, 0) > 0 && std::string_view(buf).contains("pong");
      }
      if (!h2[i]->Write(EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, stream, h2get))) return false;
      Windows w;
      bool open = true;
      for (int n = 0; n < 200 && open && !w.answered.contains(stream); ++n)
        w.Take(h2[i]->ReadFor(std::chrono::milliseconds(25), open));
      return w.answered.contains(stream);
    };
    for (std::size_t i = 0; i < kReal; ++i) {
      if (tls) {
        h2.push_back(std::make_unique<RawH2>(ports.https));
        ASSERT_TRUE(h2.back()->connected());
      } else {
        plain.push_back(connectTo(ports.http, "127.0.0.2"));
        ASSERT_GE(plain.back(), 0);
      }
      EXPECT_TRUE(ask(i, 1)) << "real client " << i << " before the flood";
    }
    const std::size_t shed = ports.listeners.Stats().shed;
    std::size_t answered = 0;
    fixtures::Process flood =
        startFlood({"asked", std::to_string(tls ? ports.https : ports.http), tls ? "1" : "0", std::to_string(kFlood),
                    "2", loopbackAddresses(32), "Authorization: Bearer bogus"},
                   answered);
    EXPECT_EQ(answered, kFlood);
    EXPECT_GT(ports.listeners.Stats().shed, shed) << "the flood went past the total";
    std::size_t failed = 0;
    for (std::size_t i = 0; i < kReal; ++i) failed += ask(i, 3) ? 0 : 1;
    EXPECT_EQ(failed, 0u) << "of " << kReal << " real-token requests on kept-alive connections";
    flood.Stop();
    for (int fd : plain) close(fd);
    h2.clear();
    EXPECT_TRUE(eventually([&] { return ports.listeners.Stats().open == 0; })) << ports.listeners.Stats().open;
  }
}

// A connection whose requests were all refused for their token is closed after the short
// bound; one whose token was accepted, or that carried none, is kept for the idle bound.
TEST(ListenerLimitsTest, AConnectionRefusedForItsTokenIsNotKept) {
  ListenOptions options;
  options.timeouts.refused_idle = std::chrono::milliseconds(200);
  Handler handler = [](Request r, Reply reply) {
    reply(TextResponse(r.headers.Get("Authorization") == "Bearer good" ? 200 : 401, "answer"));
  };
  Listeners listeners(2);
  auto port = listeners.ListenHTTP("127.0.0.1", "0", handler, options);
  ASSERT_TRUE(port.has_value());
  listeners.Start();
  struct Case {
    std::string name, headers;
    bool closed;
  };
  const Case cases[] = {
      {"a token refused", "Authorization: Bearer bad\r\n", true},
      {"a token accepted", "Authorization: Bearer good\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(*port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    char buf[512];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    // Long past the short bound, far below the idle one.
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, 3000) > 0 && recv(fd, buf, sizeof buf, 0) == 0;
    EXPECT_EQ(ended, c.closed);
    close(fd);
  }
}

// TLS connections that send a ClientHello and stop, from many addresses, hold no more
// handshakes than the bounds, nor the memory of more; a TLS ping from another address is
// answered meanwhile.
TEST(ListenerLimitsTest, AClientHelloFloodIsBounded) {
  RoomForAFlood room;
  constexpr std::size_t kHandshakes = 40, kFlood = 1500;
  FloodPorts ports(
      {.per_address = 0, .total = 0, .handshakes_per_address = 16, .handshakes = kHandshakes, .new_per_second = 0});
  ASSERT_NE(ports.https, 0);
  ASSERT_EQ(ports.Ping(true).exit_code, 0);
  const std::size_t before = residentBytes();
  std::size_t sent = 0;
  fixtures::Process flood =
      startFlood({"hello", std::to_string(ports.https), std::to_string(kFlood), loopbackAddresses(20)}, sent);
  EXPECT_EQ(sent, kFlood);
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, residentBytes());
    EXPECT_LE(ports.listeners.Stats().handshaking, kHandshakes);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RunResult ping = ports.Ping(true);
  EXPECT_EQ(ping.exit_code, 0) << ping.out;
  EXPECT_THAT(ping.out, HasSubstr("pong"));
  // A half-done handshake takes some 80 KB: the flood unbounded would take over 100 MB.
  if (!kSanitizedHeap) {
    EXPECT_LT(most - std::min(most, before), std::size_t{32} << 20) << "from " << before << " to " << most;
  }
  EXPECT_GE(ports.listeners.Stats().shed + ports.listeners.Stats().refused, kFlood - kHandshakes);
  flood.Stop();
}

// Once a burst of connections has gone, their memory goes back to the system without any other
// traffic: the give-back rule runs on their teardown as on freed replies.
TEST(ListenerLimitsTest, MemoryGoesBackAfterAFlood) {
  if (kSanitizedHeap) GTEST_SKIP() << "the resident size follows the sanitizer's allocator";
  RoomForAFlood room;
  constexpr std::size_t kFlood = 1500;
  FloodPorts ports({.per_address = 0, .total = 0, .handshakes_per_address = 0, .handshakes = 0, .new_per_second = 0});
  ASSERT_NE(ports.https, 0);
  ASSERT_EQ(ports.Ping(true).exit_code, 0);
  GiveBackMemory();
  const std::size_t idle = residentBytes();
  std::size_t answered = 0;
  fixtures::Process flood = startFlood(
      {"asked", std::to_string(ports.https), "1", std::to_string(kFlood), "0", loopbackAddresses(8)}, answered);
  EXPECT_EQ(answered, kFlood);
  const std::size_t held = residentBytes();
  ASSERT_GT(held, idle + (std::size_t{16} << 20)) << "the flood took too little memory to tell";
  flood.Stop();
  EXPECT_TRUE(eventually([&] { return ports.listeners.Stats().open == 0; }));
  EXPECT_TRUE(eventually([&] { return residentBytes() < idle + (held - idle) / 4; }))
      << "idle " << idle << ", with the flood " << held << ", after it " << residentBytes();
}

// HPACK literal field with incremental indexing under a new name.
std::string indexed(std::string_view name, std::string_view value) {
  auto length = [](std::size_t n) {
    // A 7-bit prefix integer, no Huffman.
    std::string out;
    if (n < 127) return std::string(1, static_cast<char>(n));
    out += '\x7f';
    n -= 127;
    while (n >= 128) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    return out + static_cast<char>(n);
  };
  return "\x40" + length(name.size()) + std::string(name) + length(value.size()) + std::string(value);
}

// A header block in HEADERS and CONTINUATION frames of 16,384 bytes.
std::string headerFrames(std::uint32_t stream, const std::string& block) {
  std::string out;
  for (std::size_t at = 0; at < block.size() || at == 0; at += 16384) {
    const bool last = at + 16384 >= block.size();
    out += EncodeH2Frame(at == 0 ? kHeaders : kContinuation, (last ? kEndHeaders : 0) | (at == 0 ? kEndStream : 0),
                         stream, block.substr(at, 16384));
    if (last) break;
  }
  return out;
}

// The decoded header list of a request is summed as it is decoded: past the advertised 64 KiB
// the stream is reset and not answered, however few bytes carried it (a large table entry
// referenced again and again); the connection goes on serving. Below the limit it is answered.
TEST(ListenerH2Test, AHeaderListBeyondTheLimitIsRefused) {
  ListenOptions options;
  std::atomic<int> served{0};
  H2Server server(options, [&served](Request, Reply reply) {
    ++served;
    reply(TextResponse(200, "ok"));
  });
  ASSERT_NE(server.port, 0);
  const std::string big(4000, 'v');
  struct Case {
    std::string name, block;
    bool answered;
  };
  const Case cases[] = {
      {"a 4,000-byte entry referenced 10,000 times", kGet + indexed("x-bomb", big) + std::string(10000, '\xbe'), false},
      {"5,000 small fields",
       kGet +
           [] {
             std::string b;
             for (int i = 0; i < 5000; ++i) b += std::string("\x00\x03x-a\x01b", 7);
             return b;
           }(),
       false},
      {"two fields of 33,000 bytes",
       kGet + indexed("x-big", std::string(33000, 'w')) + indexed("x-big", std::string(33000, 'w')), false},
      {"one field of 60,000 bytes", kGet + indexed("x-big", std::string(60000, 'w')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    RawH2 client(server.port);
    ASSERT_TRUE(client.connected());
    // The refused request first (it is also what the port reads to split the connection), then
    // an ordinary one on the same connection.
    ASSERT_TRUE(client.Write(headerFrames(1, c.block) + EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, 3, kGet)));
    Windows w;
    bool open = true;
    for (int i = 0; i < 200 && open && !w.answered.contains(3); ++i)
      w.Take(client.ReadFor(std::chrono::milliseconds(50), open));
    EXPECT_TRUE(w.answered.contains(3)) << "the connection goes on";
    EXPECT_EQ(w.answered.contains(1), c.answered);
    EXPECT_EQ(w.reset.contains(1), !c.answered);
    EXPECT_EQ(served.load(), c.answered ? 2 : 1);
  }
}

// A TLS listener whose every answer is a reply of kStalledReply bytes, with a write bound of
// 500 ms and a reply buffer of 1 MiB a connection, for the tests of replies a client does not read.
constexpr std::size_t kStalledReply = 300 * 1024;
struct StalledReplies {
  explicit StalledReplies(ListenOptions options)
      : server(
            [&options] {
              options.timeouts.write = std::chrono::milliseconds(500);
              options.limits.h2_reply_buffer = 1 << 20;
              return options;
            }(),
            [this](Request, Reply reply) {
              ++served;
              reply(TextResponse(200, std::string(kStalledReply, 'r')));
            }) {}
  std::atomic<int> served{0};
  H2Server server;
};

// Replies that a client does not read (its flow-control window shut) hold no more than the
// connection's reply buffer: later requests wait. A reply that makes no progress for the write
// bound is reset and its bytes dropped; then the waiting requests are served, and reset in turn.
TEST(ListenerH2Test, RepliesAClientDoesNotReadAreBoundedAndCut) {
  StalledReplies stalled({});
  H2Server& server = stalled.server;
  const ListenOptions& options = server.options;
  const std::size_t kReply = kStalledReply;
  std::atomic<int>& served = stalled.served;
  ASSERT_NE(server.port, 0);
  RawH2 client(server.port);
  ASSERT_TRUE(client.connected());
  // SETTINGS_INITIAL_WINDOW_SIZE 0, never opened: no reply byte may be sent.
  std::string requests = EncodeH2Frame(kSettings, 0, 0, std::string("\0\x04\0\0\0\0", 6));
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) requests += EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, 1 + 2 * i, kGet);
  ASSERT_TRUE(client.Write(requests));
  Windows w;
  bool open = true;
  std::size_t most = 0;
  bool data = false;
  for (int i = 0; i < 400 && open && w.reset.size() < kStreams; ++i) {
    const auto frames = client.ReadFor(std::chrono::milliseconds(25), open);
    for (const H2Frame& f : frames) data = data || (f.type == kData && !f.payload.empty());
    w.Take(frames);
    most = std::max(most, server.listeners.Stats().held_reply);
  }
  EXPECT_EQ(w.reset.size(), static_cast<std::size_t>(kStreams)) << "every stalled reply is reset";
  EXPECT_EQ(served.load(), kStreams) << "the waiting requests are served once there is room";
  EXPECT_FALSE(data);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, options.limits.h2_reply_buffer + kReply) << "the replies held at most";
  EXPECT_TRUE(eventually([&] { return server.listeners.Stats().held_reply == 0; }))
      << server.listeners.Stats().held_reply << " bytes still held";
  EXPECT_TRUE(open) << "the connection itself goes on";
}

// The replies that one client's connections hold unread (their windows shut) are bounded
// together, not each: the requests beyond wait, on whichever connection, and are served as the
// write bound cuts the stalled replies.
TEST(ListenerH2Test, OneClientsConnectionsShareOneReplyBudget) {
  ListenOptions wanted;
  wanted.limits.client_reply_buffer = 1 << 20;
  StalledReplies stalled(wanted);
  H2Server& server = stalled.server;
  const ListenOptions& options = server.options;
  std::atomic<int>& served = stalled.served;
  ASSERT_NE(server.port, 0);
  constexpr int kConnections = 4, kStreams = 4;
  std::vector<std::unique_ptr<RawH2>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawH2>(server.port));
    ASSERT_TRUE(clients.back()->connected());
    // SETTINGS_INITIAL_WINDOW_SIZE 0, never opened: no reply byte may be sent.
    std::string requests = EncodeH2Frame(kSettings, 0, 0, std::string("\0\x04\0\0\0\0", 6));
    for (int i = 0; i < kStreams; ++i) requests += EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, 1 + 2 * i, kGet);
    ASSERT_TRUE(clients.back()->Write(requests));
  }
  std::vector<Windows> windows(kConnections);
  std::size_t most = 0, reset = 0;
  bool open = true;
  for (int i = 0; i < 800 && open && reset < kConnections * kStreams; ++i) {
    reset = 0;
    for (int c = 0; c < kConnections; ++c) {
      windows[c].Take(clients[c]->ReadFor(std::chrono::milliseconds(5), open));
      reset += windows[c].reset.size();
    }
    most = std::max(most, server.listeners.Stats().held_reply);
  }
  EXPECT_EQ(reset, static_cast<std::size_t>(kConnections * kStreams)) << "every stalled reply is reset";
  EXPECT_EQ(served.load(), kConnections * kStreams) << "the waiting requests are served once there is room";
  EXPECT_GT(most, 0u);
  // One reply beyond the bound per thread of the listeners, at most.
  EXPECT_LE(most, options.limits.client_reply_buffer + 2 * kStalledReply) << "the replies held at most";
}

// The CPU time this process has used, user and system, in microseconds.
long long cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// A TLS listener whose replies of kListReply bytes are made on a pool of their own, as the
// gateway's are, so that requests stay in hand a while; with a client budget or without.
constexpr std::size_t kListReply = 16 * 1024;
struct ListReplies {
  explicit ListReplies(std::size_t client_budget)
      : server(
            [client_budget] {
              ListenOptions options;
              options.limits.client_reply_buffer = client_budget;
              return options;
            }(),
            [this](Request, Reply reply) {
              workers.Post([this, reply] {
                ++served;
                reply(TextResponse(200, std::string(kListReply, 'l')));
              });
            }) {}
  // h2load from this address: `requests` over `connections` with `streams` in flight on each.
  RunResult Load(int requests, int connections, int streams) const {
    return fixtures::Run(H2LOAD_PROGRAM,
                         {"-n", std::to_string(requests), "-c", std::to_string(connections), "-m",
                          std::to_string(streams), "https://127.0.0.1:" + std::to_string(server.port) + "/"},
                         {.merge_stderr = true});
  }
  std::atomic<int> served{0};
  Workers workers{2};
  H2Server server;
};

// One address with many streams in flight on several connections is served whole under a
// client budget so small that its requests wait for each other all the time, and the waits
// sleep: the load costs the process about the CPU it costs with the budget off. A client of that
// address whose replies stall waits for the budget meanwhile, and once it goes none of its
// waiting requests is served.
TEST(ListenerH2Test, OneAddressIsServedAtItsPaceAndItsWaitsSleep) {
  constexpr int kRequests = 3000;
  // Sixteen replies fill it: the address's requests beyond those in hand wait.
  ListReplies bounded(256 * 1024), free(0);
  ASSERT_NE(bounded.server.port, 0);
  ASSERT_NE(free.server.port, 0);
  long long cpu[2] = {0, 0};
  for (ListReplies* ports : {&free, &bounded}) {
    SCOPED_TRACE(ports == &free ? "the budget off" : "a small budget");
    for (const auto& [connections, streams] : {std::pair{4, 64}, std::pair{2, 32}}) {
      const long long before = cpuMicros();
      RunResult load = ports->Load(kRequests, connections, streams);
      cpu[ports == &bounded] += cpuMicros() - before;
      EXPECT_EQ(load.exit_code, 0) << load.out;
      EXPECT_THAT(load.out, HasSubstr(std::to_string(kRequests) + " succeeded, 0 failed")) << load.out;
    }
  }
  // A wait that spun or woke every waiter for each place given back would cost many times over.
  if (!kSanitizedHeap) EXPECT_LT(cpu[1], 3 * cpu[0] + 200000) << "budget off " << cpu[0] << " µs, on " << cpu[1];

  // The stalled client: its windows shut, it reads nothing.
  const int before = bounded.served;
  constexpr int kConnections = 1, kStreams = 64;
  std::vector<std::unique_ptr<RawH2>> stalled;
  for (int c = 0; c < kConnections; ++c) {
    stalled.push_back(std::make_unique<RawH2>(bounded.server.port));
    ASSERT_TRUE(stalled.back()->connected());
    std::string requests = EncodeH2Frame(kSettings, 0, 0, std::string("\0\x04\0\0\0\0", 6));
    for (int i = 0; i < kStreams; ++i) requests += EncodeH2Frame(kHeaders, kEndStream | kEndHeaders, 1 + 2 * i, kGet);
    ASSERT_TRUE(stalled.back()->Write(requests));
  }
  const std::size_t budget = bounded.server.options.limits.client_reply_buffer;
  EXPECT_TRUE(eventually([&] { return bounded.server.listeners.Stats().held_reply >= budget; }))
      << bounded.server.listeners.Stats().held_reply;
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return bounded.server.listeners.Stats().open == 0; }));
  EXPECT_EQ(bounded.server.listeners.Stats().held_reply, 0u);
  // Those it held and those in hand when it went, at most a budget's worth each.
  const std::size_t most = 2 * budget / kListReply;
  EXPECT_LE(static_cast<std::size_t>(bounded.served - before), most) << "the waiting requests went with their client";
  // The budget is whole again for the next client of the address.
  RunResult again = bounded.Load(100, 1, 8);
  EXPECT_THAT(again.out, HasSubstr("100 succeeded, 0 failed")) << again.out;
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
