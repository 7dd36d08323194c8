/*
 * Tests the classification of a connection by its first HTTP/2 request, and a filter that takes
 * one SETTINGS acknowledgement out of a client's bytes. Input comes from two places: an nghttp2
 * client session writes realistic streams, while frame and headerBlock assemble single frames by
 * hand for odd or broken shapes. Both routes encode their fields through toNv. The tests feed
 * whole streams, growing prefixes or chunks and compare the verdict or the bytes let through.
 */
#include "pkg/server/h2.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The entries borrow the bytes of the strings in fields, so fields must outlive the result. The
// const_cast is needed because nghttp2_nv holds non-const pointers.
std::vector<nghttp2_nv> toNv(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  return nva;
}

// The pseudo-header fields come first, as HTTP/2 requires. An empty argument leaves its field out
// altogether instead of sending it with an empty value.
Fields request(const std::string& content_type, const std::string& extra_value = "") {
  Fields f = {{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/test.Echo/Say"}};
  if (!content_type.empty()) f.emplace_back("content-type", content_type);
  if (!extra_value.empty()) f.emplace_back("x-big", extra_value);
  return f;
}

// What a real HTTP/2 client (nghttp2's client session) sends for one request: preface,
// SETTINGS, WINDOW_UPDATE, HEADERS (and CONTINUATION for a big header block), DATA.
std::string clientBytes(const Fields& fields) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cb, nullptr);
  // The session keeps its own copy of the callbacks, so they can be freed before it is used.
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, s, 1);
  nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, 1 << 20);
  auto nva = toNv(fields);
  // With no data provider, nghttp2 sets END_STREAM on the HEADERS frame itself.
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  std::string out;
  // nghttp2 hands out a piece at a time, valid only until the next call, so each is copied at
  // once. Zero means nothing is left to send and a negative value is an error; both end the loop.
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  nghttp2_session_del(session);
  return out;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes the nine-byte frame header, big-endian, then the payload. A payload of 300 bytes gives
// the length bytes 00 01 2c. Nothing is checked, so the tests can build frames that break the
// protocol.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The mask 0x7f clears the top bit, which HTTP/2 reserves; stream identifiers have 31 bits.
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  return f + payload;
}

// A new deflater starts with an empty dynamic table, so each block decodes on its own with an
// equally new decoder.
std::string headerBlock(const Fields& fields) {
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  auto nva = toNv(fields);
  // The bound is an upper limit; the string is cut to the length really written below.
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  ssize_t n =
      nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr std::uint8_t kHeaders = 1, kContinuation = 9, kData = 0, kSettings = 4, kPing = 6;
// Flag bits take their meaning from the frame type: 1 is END_STREAM on HEADERS and DATA but ACK on
// SETTINGS.
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;

// The content type must come back exactly as sent for both kinds, not only for gRPC.
TEST(H2SniffTest, RealClientBytes) {
  struct Case {
    std::string name;
    Fields fields;
    H2Sniff::Kind kind;
    std::string content_type;
  };
  const Case cases[] = {
      {"grpc", request("application/grpc"), H2Sniff::GRPC, "application/grpc"},
      {"grpc subtype", request("application/grpc+proto"), H2Sniff::GRPC, "application/grpc+proto"},
      {"grpc-web counts too", request("application/grpc-web"), H2Sniff::GRPC, "application/grpc-web"},
      {"json", request("application/json"), H2Sniff::Other, "application/json"},
      {"letter case is kept", request("Application/GRPC"), H2Sniff::Other, "Application/GRPC"},
      {"no content type", request(""), H2Sniff::Other, ""},
      // 20000 bytes of header value do not fit one frame: HEADERS then CONTINUATION.
      {"continued block", request("application/grpc", std::string(20000, 'x')), H2Sniff::GRPC, "application/grpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = clientBytes(c.fields);
    ASSERT_TRUE(bytes.starts_with(kPreface));
    H2Sniff got = SniffFirstRequest(bytes);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.content_type, c.content_type);
  }
}

TEST(H2SniffTest, EveryShorterPrefixNeedsMore) {
  // Without the extra value the header block fits one frame. With it, Huffman coding at 7 bits a
  // letter still leaves 17500 bytes, more than the 16384 a frame may carry by default, so a
  // CONTINUATION follows.
  for (const auto& big : {std::string(), std::string(20000, 'y')}) {
    std::string bytes = clientBytes(request("application/grpc", big));
    // The decision needs the header block up to its END_HEADERS frame; what follows it (the
    // request's DATA) is not needed.
    std::size_t decided = 0;
    // Starts from the empty input and stops at the first length that yields a verdict. If none
    // does, decided stays 0 and the assertion after the loop fails.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      H2Sniff got = SniffFirstRequest(std::string_view(bytes).substr(0, n));
      if (got.kind != H2Sniff::NeedMore) {
        decided = n;
        break;
      }
    }
    ASSERT_GT(decided, kPreface.size());
    EXPECT_EQ(SniffFirstRequest(std::string_view(bytes).substr(0, decided)).kind, H2Sniff::GRPC);
    // Once reached, the verdict must not change as the input grows.
    for (std::size_t n = decided; n <= bytes.size(); n += 997)
      EXPECT_EQ(SniffFirstRequest(std::string_view(bytes).substr(0, n)).kind, H2Sniff::GRPC) << n;
  }
}

// NeedMore is for input that may still become a valid request; Invalid is for input that no
// further bytes can repair. So ten bytes of the preface wait, while "GET" is refused at once.
TEST(H2SniffTest, CraftedFrames) {
  const std::string grpc = headerBlock(request("application/grpc"));
  const std::string settings = frame(kSettings, 0, 0, "");
  const std::string ping = frame(kPing, 0, 0, std::string(8, '\0'));
  struct Case {
    std::string name;
    std::string bytes;
    H2Sniff::Kind kind;
  };
  // The first byte gives the padding length, 5, and five padding bytes follow the block; neither
  // part belongs to the header block.
  std::string padded = std::string(1, '\x05') + grpc + std::string(5, '\0');
  // The priority fields are a four-byte stream dependency and a weight byte. The length 5 is
  // passed because the literal begins with a zero byte and would otherwise give an empty string.
  std::string prioritised = std::string("\x00\x00\x00\x00\x10", 5) + grpc;
  // The last row announces 0x010000 = 65536 payload bytes but holds only the frame header, so it
  // must be refused on the length alone.
  const Case cases[] = {
      {"plain", kPreface + settings + frame(kHeaders, kEndHeaders | kEndStream, 1, grpc), H2Sniff::GRPC},
      {"after a ping", kPreface + settings + ping + frame(kHeaders, kEndHeaders, 1, grpc), H2Sniff::GRPC},
      {"padded", kPreface + settings + frame(kHeaders, kEndHeaders | kPadded, 1, padded), H2Sniff::GRPC},
      {"with priority", kPreface + frame(kHeaders, kEndHeaders | kPriority, 3, prioritised), H2Sniff::GRPC},
      {"continued",
       kPreface + frame(kHeaders, 0, 1, grpc.substr(0, 3)) + frame(kContinuation, kEndHeaders, 1, grpc.substr(3)),
       H2Sniff::GRPC},
      {"block not ended yet", kPreface + frame(kHeaders, 0, 1, grpc), H2Sniff::NeedMore},
      {"settings only", kPreface + settings, H2Sniff::NeedMore},
      {"half a preface", kPreface.substr(0, 10), H2Sniff::NeedMore},
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", H2Sniff::Invalid},
      {"short HTTP/1.1", "GET", H2Sniff::Invalid},
      {"data first", kPreface + frame(kData, 0, 1, "abc"), H2Sniff::Invalid},
      {"continuation first", kPreface + frame(kContinuation, kEndHeaders, 1, grpc), H2Sniff::Invalid},
      {"headers on stream 0", kPreface + frame(kHeaders, kEndHeaders, 0, grpc), H2Sniff::Invalid},
      {"other frame inside a block", kPreface + frame(kHeaders, 0, 1, grpc.substr(0, 3)) + ping, H2Sniff::Invalid},
      {"continuation of another stream",
       kPreface + frame(kHeaders, 0, 1, grpc.substr(0, 3)) + frame(kContinuation, kEndHeaders, 3, grpc.substr(3)),
       H2Sniff::Invalid},
      {"padding longer than the frame", kPreface + frame(kHeaders, kEndHeaders | kPadded, 1, "\x7f" + grpc),
       H2Sniff::Invalid},
      {"broken header block", kPreface + frame(kHeaders, kEndHeaders, 1, std::string("\xff\xff\xff\xff\xff", 5)),
       H2Sniff::Invalid},
      {"frame over the size limit", kPreface + std::string("\x01\x00\x00\x01\x04\x00\x00\x00\x01", 9),
       H2Sniff::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffFirstRequest(c.bytes).kind, c.kind);
  }
}

// Chunk sizes run from one byte to the whole stream, so frame headers get split at every position.
TEST(EarlySettingsAckTest, RemovesOnlyTheFirstAckInAnyChunking) {
  const std::string settings = frame(kSettings, 0, 0, std::string("\x00\x04\x00\x10\x00\x00", 6));
  const std::string ack = frame(kSettings, 1, 0, "");
  const std::string headers = frame(kHeaders, kEndHeaders, 1, headerBlock(request("application/grpc")));
  // A DATA payload that looks like an ACK frame must pass: only frame boundaries count.
  const std::string data = frame(kData, 0, 1, ack + ack);
  const std::string before = kPreface + settings + data;
  // The second ACK here must survive, which shows that the filter stops after removing one.
  const std::string after = headers + ack + frame(kPing, 0, 0, std::string(8, 'p'));
  const std::string stream = before + ack + after;
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    // The filter carries its position in the stream from call to call, so each chunk size needs a
    // new one.
    EarlySettingsAck filter;
    std::string out;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
      out += filter.Filter(std::string_view(stream).substr(i, chunk));
    ASSERT_EQ(out, before + after) << "chunks of " << chunk;
    EXPECT_TRUE(filter.Done());
  }
  // With no real ACK in the input, all bytes must come through and the filter must keep waiting.
  EarlySettingsAck partial;
  EXPECT_EQ(partial.Filter(before), before);
  EXPECT_FALSE(partial.Done());
  EXPECT_EQ(kEarlySettings, frame(kSettings, 0, 0, std::string("\0\x03\0\0\0\x64", 6)));  // 100 streams
}

}  // namespace
}  // namespace server
