// The gRPC host through the TLS port with a raw HTTP/2 client over TLS, for what real clients
// never send or cannot see: what one client may hold (calls opened with their headers and never
// sent), and the call's frames themselves (compressed messages, the time-out, a reset, the
// trailers of an error).
#include "pkg/server/grpc_host.h"
#include "pkg/server/grpc_testing.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "pkg/config/tls.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/dispatcher_test.pb.h"
#include "pkg/server/listener.h"
#include "pkg/server/listener_testing.h"
#include "pkg/server/token.h"
#include "pkg/server/workers.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

using servertest::ProbeReply;
using servertest::ProbeRequest;

constexpr std::string_view kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRst = 0x3, kSettings = 0x4, kPing = 0x6;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

// Open to anybody, without a token. It answers the request's text, or the request's code with
// its text as the message; it tells whether the call had a deadline; it keeps each call's
// metadata; while held it waits before answering.
struct Echo {
  grpc::Status AuthFuncOverride(Call&, std::string_view) { return grpc::Status::OK; }
  grpc::Status Answer(Call& call, const ProbeRequest& request, ProbeReply& reply) {
    std::unique_lock lock(mutex);
    ++served;
    seen.push_back(call.metadata);
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    if (request.code() != 0) return grpc::Status(static_cast<grpc::StatusCode>(request.code()), request.text());
    reply.set_text(request.text());
    reply.set_has_deadline(call.deadline.has_value());
    return grpc::Status::OK;
  }

  void Hold(bool on) {
    std::lock_guard lock(mutex);
    held = on;
    changed.notify_all();
  }
  void WaitServed(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return served >= n; });
  }
  int Served() {
    std::lock_guard lock(mutex);
    return served;
  }
  // Under the lock the handler wrote them with: the reply reached the test through the socket
  // and the gRPC client, an order the thread sanitizer does not see.
  std::vector<Metadata> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int served = 0;
  std::vector<Metadata> seen;
};

// A literal header field without indexing, under a name of the static table or a new name.
std::string literal(std::uint8_t index, std::string_view value) {
  std::string out =
      index < 15 ? std::string(1, static_cast<char>(index)) : std::string{'\x0f', static_cast<char>(index - 15)};
  return out + static_cast<char>(value.size()) + std::string(value);
}

// An HPACK string length: a 7-bit prefix integer, no Huffman.
std::string hpackLength(std::size_t n) {
  if (n < 127) return std::string(1, static_cast<char>(n));
  std::string out(1, '\x7f');
  for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  return out + static_cast<char>(n);
}

// A literal header field without indexing under a new name.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpackLength(name.size()) + std::string(name) + hpackLength(value.size()) +
         std::string(value);
}

// The headers of a call of `path`: POST, https, path, authority, content-type, te, then `extra`,
// already encoded.
std::string callHeadersOf(std::string_view path, std::string_view extra) {
  return std::string("\x83\x87") + literal(4, path) + literal(1, "localhost") + literal(31, "application/grpc") +
         std::string("\x00\x02te\x08trailers", 13) + std::string(extra);
}

// The headers of a call of /servertest.Probe/Open.
std::string callHeaders(std::string_view extra = "") { return callHeadersOf("/servertest.Probe/Open", extra); }

// A length-prefixed message.
std::string framed(const ProbeRequest& request, std::uint8_t flag = 0) {
  const std::string bytes = request.SerializeAsString();
  std::string out(1, static_cast<char>(flag));
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(bytes.size() >> shift);
  return out + bytes;
}

ProbeRequest probe(std::string text, int code = 0) {
  ProbeRequest r;
  r.set_text(std::move(text));
  r.set_code(code);
  return r;
}

// What the server sent on one stream: its header blocks (decoded), its data, how it ended.
struct Answer {
  std::vector<std::map<std::string, std::string>> headers;
  std::string data;
  bool ended = false;                  // END_STREAM came
  std::optional<std::uint32_t> reset;  // the code of the server's RST_STREAM
};

// A raw client that decodes every header block of the connection, in order, as HPACK needs.
class RawCalls {
 public:
  explicit RawCalls(unsigned short port) : h2_(port) { nghttp2_hd_inflate_new(&inflater_); }
  ~RawCalls() { nghttp2_hd_inflate_del(inflater_); }

  bool connected() const { return h2_.connected(); }
  bool Write(std::string_view bytes) { return h2_.Write(bytes); }

  // Reads (acknowledging the server's settings) until the stream has ended or was reset.
  Answer Wait(std::uint32_t stream) {
    while (!(answers_[stream].ended || answers_[stream].reset) && readOne()) {
    }
    return answers_[stream];
  }

  // What came so far on the stream, without reading on.
  Answer Seen(std::uint32_t stream) { return answers_[stream]; }

  // Reads until the server acknowledges a ping; false when the connection ends first.
  bool WaitPing() {
    pinged_ = false;
    while (!pinged_)
      if (!readOne()) return false;
    return true;
  }

 private:
  bool readOne() {
    H2Frame f;
    if (!h2_.Read(f)) return false;
    {
      if (f.type == kSettings && !(f.flags & kAck)) h2_.Write(EncodeH2Frame(kSettings, kAck, 0, ""));
      Answer& a = answers_[f.stream];
      if (f.type == kHeaders) a.headers.push_back(decode(f.payload));
      if (f.type == kData) a.data += f.payload;
      if (f.type == kRst && f.payload.size() == 4)
        a.reset = (std::uint32_t{static_cast<unsigned char>(f.payload[0])} << 24) |
                  (std::uint32_t{static_cast<unsigned char>(f.payload[1])} << 16) |
                  (std::uint32_t{static_cast<unsigned char>(f.payload[2])} << 8) |
                  static_cast<unsigned char>(f.payload[3]);
      if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) a.ended = true;
      if (f.type == kPing && (f.flags & kAck)) pinged_ = true;
    }
    return true;
  }

  std::map<std::string, std::string> decode(const std::string& block) {
    std::map<std::string, std::string> out;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) break;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out[std::string(reinterpret_cast<const char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    return out;
  }

  RawH2 h2_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::uint32_t, Answer> answers_;
  bool pinged_ = false;
};

// The reply message of an answer's data, when it is one whole message.
std::optional<ProbeReply> replyOf(const Answer& a) {
  if (a.data.size() < 5 || a.data[0] != 0) return std::nullopt;
  ProbeReply reply;
  if (!reply.ParseFromString(a.data.substr(5))) return std::nullopt;
  return reply;
}

// The same answers behind the token check.
struct Guarded {
  Echo& echo;
  grpc::Status Answer(Call& call, const ProbeRequest& request, ProbeReply& reply) {
    return echo.Answer(call, request, reply);
  }
};

// A TLS port whose gRPC connections reach a host with one method that answers its request, open
// to anybody, and the same behind the token check.
class HostLimits : public ::testing::Test {
 protected:
  void Start(const GrpcLimits& limits = {}, Workers* workers = nullptr) {
    Dispatcher::Options options;
    options.token_key = std::string(kKey);
    options.rules = {NeedsNothing("/servertest.Probe/Open"), NeedsToken("/servertest.Probe/Protected")};
    options.permissions = [](std::uint32_t, std::int64_t) -> std::expected<model::PermissionMap, CallerError> {
      return {};
    };
    dispatcher_ = std::make_unique<Dispatcher>(std::move(options));
    echo_ = &dispatcher_->Keep(std::make_unique<Echo>());
    const auto& service = ServiceOf("servertest.Probe");
    dispatcher_->Unary<ProbeRequest, ProbeReply>(service.FindMethodByName("Open"), &Echo::Answer, echo_);
    Guarded& guarded = dispatcher_->Keep(std::make_unique<Guarded>(Guarded{*echo_}));
    dispatcher_->Unary<ProbeRequest, ProbeReply>(service.FindMethodByName("Protected"), &Guarded::Answer, &guarded);
    grpc_ = std::make_unique<GrpcHost>(*dispatcher_, workers, limits);
    keys_ = MakeKeyPair(dir_.path());
    auto pair = config::X509KeyPair(keys_.cert_pem, keys_.key_pem);
    ASSERT_TRUE(pair.has_value());
    listeners_ = std::make_unique<Listeners>(1);
    auto port = listeners_->ListenTLS("127.0.0.1", "0", *pair, grpc_.get(),
                                      [](Request, Reply reply) { reply(TextResponse(404, "not here")); });
    ASSERT_TRUE(port.has_value());
    port_ = *port;
    listeners_->Start();
  }

  void TearDown() override {
    if (echo_ != nullptr) echo_->Hold(false);
    if (listeners_) listeners_->Stop();
  }

  // /servertest.Probe/Open with a real gRPC client on a connection of its own.
  grpc::Status callOpen(grpc::ClientContext& context, const ProbeRequest& request, ProbeReply* reply = nullptr) const {
    grpc::GenericStub stub(TlsTestChannel("127.0.0.1", port_, keys_.cert_pem));
    const std::string bytes = request.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, "/servertest.Probe/Open", grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    grpc::Status status = done.get_future().get();
    if (reply != nullptr && status.ok()) {
      std::vector<grpc::Slice> slices;
      (void)out.Dump(&slices);
      std::string got;
      for (const grpc::Slice& piece : slices) got.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
      if (!reply->ParseFromString(got)) return grpc::Status(grpc::StatusCode::DATA_LOSS, "unreadable reply");
    }
    return status;
  }

  fixtures::TempDir dir_{"grpc_host_test"};
  KeyPairFiles keys_;
  std::unique_ptr<Dispatcher> dispatcher_;
  Echo* echo_ = nullptr;
  // The host (and its own workers) go first: a call still running then answers to a stopped
  // listener rather than to one that is gone.
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<GrpcHost> grpc_;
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

// gzip or deflate, as a gRPC client compresses a message (zlib's two wrappers).
std::string squeezed(std::string_view bytes, bool gzip) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string framedBytes(std::string_view bytes, std::uint8_t flag) {
  std::string out(1, static_cast<char>(flag));
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(bytes.size() >> shift);
  return out + std::string(bytes);
}

// A message compressed with gzip or deflate is taken, as gRPC's own server takes it, from a real
// client that compresses.
TEST_F(HostLimits, AMessageCompressedByTheClientIsServed) {
  Start();
  const std::string text(20000, 'z');
  for (grpc_compression_algorithm algorithm : {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
    grpc::ClientContext context;
    context.set_compression_algorithm(algorithm);
    grpc::Status got;
    ProbeReply reply;
    ASSERT_TRUE((got = callOpen(context, probe(text), &reply)).ok()) << algorithm << ": " << got.error_message();
    EXPECT_EQ(reply.text(), text) << algorithm;
  }
  EXPECT_EQ(echo_->Served(), 2);
}

// What a compressed message cannot be: in an encoding not offered, not inflatable, or larger
// than the receive limit once inflated (a few kilobytes may inflate to any size). Each is
// refused in trailers alone; the handler never sees it and the connection serves on.
TEST_F(HostLimits, ACompressedMessageThatCannotBeReadIsRefused) {
  Start();
  const std::string big = probe(std::string(kGrpcMaxMessage, 'x')).SerializeAsString();
  struct Case {
    std::string name, encoding, message, status;
  } cases[] = {
      {"an encoding not offered", "br", framed(probe("squeezed"), 1), "12"},  // UNIMPLEMENTED
      {"no encoding named", "", framed(probe("squeezed"), 1), "12"},
      {"bytes that do not inflate", "gzip", framedBytes("not gzip at all", 1), "13"},  // INTERNAL
      {"cut short", "gzip", framedBytes(squeezed(probe("cut").SerializeAsString(), true).substr(0, 12), 1), "13"},
      {"over the limit inflated", "gzip", framedBytes(squeezed(big, true), 1), "8"},  // RESOURCE_EXHAUSTED
      {"over the limit inflated, deflate", "deflate", framedBytes(squeezed(big, false), 1), "8"},
  };
  RawCalls c(port_);
  ASSERT_TRUE(c.connected());
  std::int32_t id = 1;
  for (const Case& k : cases) {
    const std::string extra = k.encoding.empty() ? std::string() : literal("grpc-encoding", k.encoding);
    ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, id, callHeaders(extra)) +
                        EncodeH2Frame(kData, kEndStream, id, k.message)))
        << k.name;
    const Answer refused = c.Wait(id);
    ASSERT_EQ(refused.headers.size(), 1u) << k.name << ": trailers alone";
    EXPECT_TRUE(refused.ended) << k.name;
    EXPECT_EQ(refused.headers[0].at("grpc-status"), k.status) << k.name;
    EXPECT_TRUE(refused.data.empty()) << k.name;
    id += 2;
  }
  EXPECT_EQ(echo_->Served(), 0);

  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, id, callHeaders()) +
                      EncodeH2Frame(kData, kEndStream, id, framed(probe("plain")))));
  const Answer served = c.Wait(id);
  ASSERT_EQ(served.headers.size(), 2u) << "headers, then trailers";
  EXPECT_EQ(served.headers[1].at("grpc-status"), "0");
  ASSERT_TRUE(replyOf(served).has_value());
  EXPECT_EQ(replyOf(served)->text(), "plain");
}

// The token is checked from a call's headers: a call without a valid one is refused
// UNAUTHENTICATED, with the chain's own text, whatever its message would have been (none, bytes
// that do not parse, a length past the receive limit, bytes that do not inflate): nothing of it
// is read. With a token the same call is served.
TEST_F(HostLimits, ACallWithoutATokenIsRefusedBeforeItsMessage) {
  Start();
  const Method& method = *dispatcher_->Find("/servertest.Probe/Protected");
  auto expected = [&](const std::string& authorization) {
    Metadata metadata;
    if (!authorization.empty()) metadata.emplace("authorization", authorization);
    return dispatcher_->Invoke(method, probe("x"), std::move(metadata), "ipv4:127.0.0.1:1", {}).status;
  };
  struct Case {
    std::string name, authorization, encoding, message;
    bool has_message = true;
  } cases[] = {
      {"no message", "", "", "", false},
      {"bytes that do not parse", "", "", framedBytes("\xff\xff\xff\xff\xff", 0)},
      {"a length past the receive limit", "", "", std::string("\x00\x00\x50\x00\x00", 5)},
      {"bytes that do not inflate", "", "gzip", framedBytes("not gzip at all", 1)},
      {"a token that is not one", "Bearer not.a.token", "", framedBytes("\xff\xff\xff\xff\xff", 0)},
  };
  RawCalls c(port_);
  ASSERT_TRUE(c.connected());
  std::int32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string extra = k.encoding.empty() ? std::string() : literal("grpc-encoding", k.encoding);
    if (!k.authorization.empty()) extra += literal("authorization", k.authorization);
    const std::string headers = callHeadersOf("/servertest.Probe/Protected", extra);
    ASSERT_TRUE(c.Write(k.has_message ? EncodeH2Frame(kHeaders, kEndHeaders, id, headers) +
                                            EncodeH2Frame(kData, kEndStream, id, k.message)
                                      : EncodeH2Frame(kHeaders, kEndHeaders | kEndStream, id, headers)));
    const Answer refused = c.Wait(id);
    ASSERT_EQ(refused.headers.size(), 1u) << "trailers alone";
    const grpc::Status want = expected(k.authorization);
    ASSERT_EQ(want.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.headers[0].at("grpc-status"), "16");
    EXPECT_EQ(refused.headers[0].at("grpc-message"), EncodeGrpcMessage(want.error_message()));
    id += 2;
  }
  EXPECT_EQ(echo_->Served(), 0);

  auto token = IssueToken("7", kKey);
  ASSERT_TRUE(token.has_value());
  const std::string headers =
      callHeadersOf("/servertest.Probe/Protected", literal("authorization", "Bearer " + *token));
  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, id, headers) +
                      EncodeH2Frame(kData, kEndStream, id, framed(probe("let in")))));
  const Answer served = c.Wait(id);
  ASSERT_EQ(served.headers.size(), 2u) << "headers, then trailers";
  EXPECT_EQ(served.headers[1].at("grpc-status"), "0");
  ASSERT_TRUE(replyOf(served).has_value());
  EXPECT_EQ(replyOf(served)->text(), "let in");
  EXPECT_EQ(echo_->Served(), 1);
}

// An error status comes as trailers alone, its message percent-encoded as gRPC encodes it, and
// a real client reads the message back as it was.
TEST_F(HostLimits, AnErrorIsAnsweredWithTrailersAlone) {
  Start();
  const std::string text = "50% done\nnot found: caf\xc3\xa9";
  RawCalls c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, 1, callHeaders()) +
                      EncodeH2Frame(kData, kEndStream, 1, framed(probe(text, 5)))));
  const Answer a = c.Wait(1);
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_TRUE(a.ended);
  EXPECT_TRUE(a.data.empty());
  EXPECT_EQ(a.headers[0].at(":status"), "200");
  EXPECT_EQ(a.headers[0].at("content-type"), "application/grpc");
  EXPECT_EQ(a.headers[0].at("grpc-status"), "5");
  EXPECT_EQ(a.headers[0].at("grpc-message"), "50%25 done%0Anot found: caf%C3%A9");

  grpc::ClientContext context;
  const grpc::Status got = callOpen(context, probe(text, 5));
  EXPECT_EQ(got.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(got.error_message(), text);
}

// "grpc-timeout" is the call's deadline: the handler sees one, and a call still running when it
// passes is answered DEADLINE_EXCEEDED.
TEST_F(HostLimits, TheTimeoutIsTheCallsDeadline) {
  Start();
  RawCalls c(port_);
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string timeout;
    bool deadline;
  };
  std::uint32_t stream = 1;
  for (const Case& k : {Case{"", false}, Case{"1H", true}, Case{"99999999H", true}, Case{"5x", false}}) {
    SCOPED_TRACE("grpc-timeout " + k.timeout);
    const std::string extra = k.timeout.empty() ? "" : literal("grpc-timeout", k.timeout);
    ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, stream, callHeaders(extra)) +
                        EncodeH2Frame(kData, kEndStream, stream, framed(probe("t")))));
    const Answer a = c.Wait(stream);
    ASSERT_EQ(a.headers.size(), 2u);
    EXPECT_EQ(a.headers[1].at("grpc-status"), "0");
    ASSERT_TRUE(replyOf(a).has_value());
    EXPECT_EQ(replyOf(a)->has_deadline(), k.deadline);
    stream += 2;
  }

  echo_->Hold(true);
  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, stream, callHeaders(literal("grpc-timeout", "100m"))) +
                      EncodeH2Frame(kData, kEndStream, stream, framed(probe("late")))));
  echo_->WaitServed(5);  // the handler runs, and is held past the deadline
  const Answer late = c.Wait(stream);
  ASSERT_EQ(late.headers.size(), 1u) << "trailers alone";
  EXPECT_EQ(late.headers[0].at("grpc-status"), "4");  // DEADLINE_EXCEEDED
  echo_->Hold(false);
}

// A call the client resets while it waits for a worker is never served.
TEST_F(HostLimits, AResetCallIsNotServed) {
  Workers one(1);
  Start({}, &one);
  RawCalls c(port_);
  ASSERT_TRUE(c.connected());
  echo_->Hold(true);
  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, 1, callHeaders()) +
                      EncodeH2Frame(kData, kEndStream, 1, framed(probe("first")))));
  echo_->WaitServed(1);  // it holds the only worker
  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, 3, callHeaders()) +
                      EncodeH2Frame(kData, kEndStream, 3, framed(probe("given up"))) +
                      EncodeH2Frame(kRst, 0, 3, std::string("\0\0\0\x08", 4)) +  // CANCEL
                      EncodeH2Frame(kPing, 0, 0, std::string(8, 'r'))));
  // Frames are handled in order: once the ping is answered, the reset has been read.
  ASSERT_TRUE(c.WaitPing());
  echo_->Hold(false);
  const Answer first = c.Wait(1);
  ASSERT_EQ(first.headers.size(), 2u);
  EXPECT_EQ(first.headers[1].at("grpc-status"), "0");
  ASSERT_TRUE(c.Write(EncodeH2Frame(kHeaders, kEndHeaders, 5, callHeaders()) +
                      EncodeH2Frame(kData, kEndStream, 5, framed(probe("next")))));
  const Answer next = c.Wait(5);
  ASSERT_EQ(next.headers.size(), 2u);
  EXPECT_EQ(next.headers[1].at("grpc-status"), "0");
  // One worker serves in order: the reset call would have run before the next one.
  EXPECT_EQ(echo_->Served(), 2);
  EXPECT_FALSE(c.Seen(3).ended) << "the reset call was answered";
}

// The handler gets the metadata a gRPC server hands over: the client's own entries (binary ones
// decoded) and its user agent, without the transport's headers.
TEST_F(HostLimits, TheMetadataIsWhatAGrpcServerHandsOver) {
  Start();
  grpc::ClientContext context;
  context.AddMetadata("x-forwarded-for", "10.1.2.3");
  context.AddMetadata("authorization", "Bearer abc");
  context.AddMetadata("trace-bin", std::string("\0\x01\xff", 3));
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(1));
  const grpc::Status got = callOpen(context, probe("m"));
  ASSERT_TRUE(got.ok()) << got.error_message();
  const std::vector<Metadata> seen = echo_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  std::set<std::string> keys;
  for (const auto& [key, value] : seen[0]) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"authorization", "trace-bin", "user-agent", "x-forwarded-for"}));
  const Metadata& md = seen[0];
  EXPECT_EQ(md.find("trace-bin")->second, std::string("\0\x01\xff", 3));
  EXPECT_EQ(md.find("x-forwarded-for")->second, "10.1.2.3");
  EXPECT_TRUE(md.find("user-agent")->second.starts_with("grpc-c++/")) << md.find("user-agent")->second;
}

}  // namespace
}  // namespace server
