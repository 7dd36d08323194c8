// What one client may hold of the gRPC host through the TLS port: calls opened with their
// headers and never sent. A raw HTTP/2 client over TLS plays the client, so that it can ignore
// what the server advertises.
#include "pkg/server/grpc_host.h"

#include <gtest/gtest.h>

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
    H2Frame f;
    ASSERT_TRUE(h2.Read(f));
    ASSERT_EQ(f.type, kSettings);
    EXPECT_EQ(settingsOf(f.payload)[kMaxConcurrentStreams], kLimit) << "the early settings";
    // The first call takes the connection to the gRPC server, whose settings then come.
    ASSERT_TRUE(h2.Write(EncodeH2Frame(kHeaders, kEndHeaders, 1, callHeaders())));
    bool limited = false;
    while (!limited && h2.Read(f)) limited = f.type == kSettings && !(f.flags & kAck);
    ASSERT_TRUE(limited) << "no settings from the gRPC server";
    EXPECT_EQ(settingsOf(f.payload)[kMaxConcurrentStreams], kLimit) << "the gRPC server's settings";
    if (acks) {
      ASSERT_TRUE(
          h2.Write(EncodeH2Frame(kSettings, kAck, 0, "") + EncodeH2Frame(kSettings, kAck, 0, "")));  // ours, gRPC's
    }
    std::string calls;
    for (std::uint32_t stream = 3; stream < 2 * kOpened; stream += 2)
      calls += EncodeH2Frame(kHeaders, kEndHeaders, stream, callHeaders());
    // Frames are handled in order: once the second ping is answered, every refusal of the calls
    // before it has been written.
    h2.Write(calls + EncodeH2Frame(kPing, 0, 0, std::string(8, 'a')));  // fails once the server has cut the connection
    std::set<std::uint32_t> refused;
    int pongs = 0;
    while (pongs < 2 && h2.Read(f)) {
      if (f.type == kRst) refused.insert(f.stream);
      if (f.type == kPing && (f.flags & kAck) && ++pongs == 1)
        h2.Write(EncodeH2Frame(kPing, 0, 0, std::string(8, 'b')));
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
  ASSERT_TRUE(h2.Write(EncodeH2Frame(kHeaders, kEndHeaders, 1, callHeaders())));
  // The settings are acknowledged, as a client does.
  H2Frame f;
  bool ended = false;
  while (!ended && h2.Read(f)) {
    if (f.type == kSettings && !(f.flags & kAck)) {
      ASSERT_TRUE(h2.Write(EncodeH2Frame(kSettings, kAck, 0, "")));
    }
    ended = f.stream == 1 && (f.type == kRst || (f.type == kHeaders && (f.flags & kEndStream)));
  }
  EXPECT_TRUE(ended) << "the call without a message is still open";

  // Headers and an empty message at once: answered with a message of its own.
  ASSERT_TRUE(h2.Write(EncodeH2Frame(kHeaders, kEndHeaders, 3, callHeaders()) +
                       EncodeH2Frame(kData, kEndStream, 3, std::string("\0\0\0\0\0", 5))));
  bool answered = false;
  while (!answered && h2.Read(f)) {
    ASSERT_FALSE(f.stream == 3 && f.type == kRst) << "the call with its message was cancelled";
    answered = f.stream == 3 && f.type == kData && f.payload.size() >= 5;
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace server
