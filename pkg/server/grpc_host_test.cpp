// What one client may hold of the gRPC host through the TLS port: calls opened with their
// headers and never sent. A raw HTTP/2 client over TLS plays the client, so that it can ignore
// what the server advertises.
#include "pkg/server/grpc_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <grpcpp/server.h>

#include "pkg/config/tls.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/dispatcher_test.pb.h"
#include "pkg/server/listener.h"
#include "pkg/server/listener_testing.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

using servertest::ProbeReply;
using servertest::ProbeRequest;

constexpr std::string_view kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRst = 0x3, kSettings = 0x4, kPing = 0x6;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

// Open to anybody, without a token.
struct Echo {
  grpc::Status AuthFuncOverride(Call&, std::string_view) { return grpc::Status::OK; }
  grpc::Status Answer(Call&, const ProbeRequest& request, ProbeReply& reply) {
    reply.set_text(request.text());
    return grpc::Status::OK;
  }
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type), f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// A literal header field without indexing, under a name of the static table or a new name.
std::string literal(std::uint8_t index, std::string_view value) {
  std::string out =
      index < 15 ? std::string(1, static_cast<char>(index)) : std::string{'\x0f', static_cast<char>(index - 15)};
  return out + static_cast<char>(value.size()) + std::string(value);
}

// The headers of a call of /servertest.Probe/Open: POST, https, path, authority, content-type, te.
std::string callHeaders() {
  return std::string("\x83\x87") + literal(4, "/servertest.Probe/Open") + literal(1, "localhost") +
         literal(31, "application/grpc") + std::string("\x00\x02te\x08trailers", 13);
}

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// An HTTP/2 connection over TLS to the port, frames written and read by hand.
class RawH2 {
 public:
  explicit RawH2(unsigned short port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval bound{30, 0};  // only guards against a hang
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1 &&
                 Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + frame(kSettings, 0, 0, ""));
  }
  ~RawH2() {
    SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool connected() const { return connected_; }
  // The last read ran into the hang guard: the server neither wrote nor closed.
  bool hung() const { return hung_; }

  bool Send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const int n =
          SSL_write(ssl_, bytes.data() + at, static_cast<int>(std::min<std::size_t>(16384, bytes.size() - at)));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame; false when the connection ended (or the hang guard ran out).
  bool Read(Frame& f) {
    while (true) {
      if (buffer_.size() >= 9) {
        const std::size_t len = (static_cast<std::uint8_t>(buffer_[0]) << 16) |
                                (static_cast<std::uint8_t>(buffer_[1]) << 8) | static_cast<std::uint8_t>(buffer_[2]);
        if (buffer_.size() >= 9 + len) {
          f.type = static_cast<std::uint8_t>(buffer_[3]);
          f.flags = static_cast<std::uint8_t>(buffer_[4]);
          f.stream = ((static_cast<std::uint8_t>(buffer_[5]) & 0x7fu) << 24) |
                     (static_cast<std::uint8_t>(buffer_[6]) << 16) | (static_cast<std::uint8_t>(buffer_[7]) << 8) |
                     static_cast<std::uint8_t>(buffer_[8]);
          f.payload = buffer_.substr(9, len);
          buffer_.erase(0, 9 + len);
          return true;
        }
      }
      char chunk[16384];
      errno = 0;
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        hung_ = errno == EAGAIN || errno == EWOULDBLOCK;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  bool hung_ = false;
  std::string buffer_;
};

// A TLS port whose gRPC connections reach a host with one method that answers its request.
class HostLimits : public ::testing::Test {
 protected:
  void Start(const GrpcLimits& limits) {
    Dispatcher::Options options;
    options.token_key = std::string(kKey);
    options.rules = {NeedsNothing("/servertest.Probe/Open")};
    dispatcher_ = std::make_unique<Dispatcher>(std::move(options));
    Echo& echo = dispatcher_->Keep(std::make_unique<Echo>());
    dispatcher_->Unary<ProbeRequest, ProbeReply>(ServiceOf("servertest.Probe").FindMethodByName("Open"), &Echo::Answer,
                                                 &echo);
    grpc_ = BuildGrpcServer(*dispatcher_, nullptr, limits);
    ASSERT_NE(grpc_, nullptr);
    KeyPairFiles keys = MakeKeyPair(dir_.path());
    auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
    ASSERT_TRUE(pair.has_value());
    listeners_ = std::make_unique<Listeners>(1);
    auto port = listeners_->ListenTLS("127.0.0.1", "0", *pair, grpc_.get(),
                                      [](Request, Reply reply) { reply(TextResponse(404, "not here")); });
    ASSERT_TRUE(port.has_value());
    port_ = *port;
    listeners_->Start();
  }

  void TearDown() override {
    if (listeners_) listeners_->Stop();
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now());  // as the server does
  }

  fixtures::TempDir dir_{"grpc_host_test"};
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<Listeners> listeners_;
  unsigned short port_ = 0;
};

// The 16-bit identifier and 32-bit value of each parameter of a SETTINGS payload.
std::map<std::uint16_t, std::uint32_t> settingsOf(const std::string& payload) {
  std::map<std::uint16_t, std::uint32_t> out;
  const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t at = 0; at + 6 <= payload.size(); at += 6)
    out[static_cast<std::uint16_t>((b[at] << 8) | b[at + 1])] = (std::uint32_t{b[at + 2]} << 24) |
                                                                (std::uint32_t{b[at + 3]} << 16) |
                                                                (std::uint32_t{b[at + 4]} << 8) | b[at + 5];
  return out;
}

// A client that opens many calls without their messages gets no more than the limit, which the
// port advertises before the first request: whether it has acknowledged the gRPC server's
// settings (gRPC refuses or cuts it off) or not (gRPC would take any number; the port cuts it off).
TEST_F(HostLimits, CallsBeyondTheStreamLimitAreRefused) {
  constexpr unsigned kLimit = kGrpcStreams, kOpened = 3 * kGrpcStreams;
  constexpr std::uint16_t kMaxConcurrentStreams = 0x3;
  Start({.streams = kLimit, .message = std::chrono::hours(1)});
  for (bool acks : {true, false}) {
    SCOPED_TRACE(acks ? "the client acknowledges the settings" : "the client never acknowledges");
    RawH2 h2(port_);
    ASSERT_TRUE(h2.connected());
    Frame f;
    ASSERT_TRUE(h2.Read(f));
    ASSERT_EQ(f.type, kSettings);
    EXPECT_EQ(settingsOf(f.payload)[kMaxConcurrentStreams], kLimit) << "the early settings";
    // The first call takes the connection to the gRPC server, whose settings then come.
    ASSERT_TRUE(h2.Send(frame(kHeaders, kEndHeaders, 1, callHeaders())));
    bool limited = false;
    while (!limited && h2.Read(f)) limited = f.type == kSettings && !(f.flags & kAck);
    ASSERT_TRUE(limited) << "no settings from the gRPC server";
    EXPECT_EQ(settingsOf(f.payload)[kMaxConcurrentStreams], kLimit) << "the gRPC server's settings";
    if (acks) {
      ASSERT_TRUE(h2.Send(frame(kSettings, kAck, 0, "") + frame(kSettings, kAck, 0, "")));  // ours, gRPC's
    }
    std::string calls;
    for (std::uint32_t stream = 3; stream < 2 * kOpened; stream += 2)
      calls += frame(kHeaders, kEndHeaders, stream, callHeaders());
    // Frames are handled in order: once the second ping is answered, every refusal of the calls
    // before it has been written.
    h2.Send(calls + frame(kPing, 0, 0, std::string(8, 'a')));  // fails once the server has cut the connection
    std::set<std::uint32_t> refused;
    int pongs = 0;
    while (pongs < 2 && h2.Read(f)) {
      if (f.type == kRst) refused.insert(f.stream);
      if (f.type == kPing && (f.flags & kAck) && ++pongs == 1) h2.Send(frame(kPing, 0, 0, std::string(8, 'b')));
    }
    if (pongs == 2) {
      EXPECT_LE(kOpened - refused.size(), kLimit)
          << "of " << kOpened << " calls without a message " << refused.size() << " were refused";
    } else {
      EXPECT_FALSE(h2.hung()) << "the server neither answered nor closed";
    }
  }
}

// A call whose message does not come is ended; one whose message comes is answered.
TEST_F(HostLimits, ACallWithoutItsMessageIsCancelled) {
  Start({.streams = 100, .message = std::chrono::milliseconds(200)});
  RawH2 h2(port_);
  ASSERT_TRUE(h2.connected());
  ASSERT_TRUE(h2.Send(frame(kHeaders, kEndHeaders, 1, callHeaders())));
  // The settings are acknowledged, as a client does.
  Frame f;
  bool ended = false;
  while (!ended && h2.Read(f)) {
    if (f.type == kSettings && !(f.flags & kAck)) {
      ASSERT_TRUE(h2.Send(frame(kSettings, kAck, 0, "")));
    }
    ended = f.stream == 1 && (f.type == kRst || (f.type == kHeaders && (f.flags & kEndStream)));
  }
  EXPECT_TRUE(ended) << "the call without a message is still open";

  // Headers and an empty message at once: answered with a message of its own.
  ASSERT_TRUE(h2.Send(frame(kHeaders, kEndHeaders, 3, callHeaders()) +
                      frame(kData, kEndStream, 3, std::string("\0\0\0\0\0", 5))));
  bool answered = false;
  while (!answered && h2.Read(f)) {
    ASSERT_FALSE(f.stream == 3 && f.type == kRst) << "the call with its message was cancelled";
    answered = f.stream == 3 && f.type == kData && f.payload.size() >= 5;
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace server
