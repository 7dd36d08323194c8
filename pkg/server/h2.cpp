#include "pkg/server/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace server {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeader = 9;
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
// Far above what a client sends before its first request; SETTINGS_MAX_FRAME_SIZE is ours.
constexpr std::uint32_t kMaxFrame = 16384;

struct Frame {
  std::uint32_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string_view payload;
};

// One frame at `bytes`, or false when it is not all there yet.
bool frameAt(std::string_view bytes, Frame& f) {
  if (bytes.size() < kFrameHeader) return false;
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  f.length = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
  f.type = b[3];
  f.flags = b[4];
  f.stream = ((std::uint32_t{b[5]} & 0x7f) << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8];
  if (bytes.size() < kFrameHeader + f.length) return false;
  f.payload = bytes.substr(kFrameHeader, f.length);
  return true;
}

struct Inflater {
  nghttp2_hd_inflater* p = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&p); }
  ~Inflater() { nghttp2_hd_inflate_del(p); }
};

// The content-type of a complete header block; Invalid when the block does not decode. Beyond
// `max_list` bytes of fields the rest is not looked at.
H2Sniff decode(const std::string& block, std::size_t max_list) {
  Inflater inflater;
  if (inflater.p == nullptr) return {H2Sniff::Invalid, {}};
  H2Sniff out{H2Sniff::Other, {}};
  auto in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  std::size_t list = 0;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t used = nghttp2_hd_inflate_hd2(inflater.p, &nv, &flags, in, left, 1);
    if (used < 0) return {H2Sniff::Invalid, {}};
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      list += nv.namelen + nv.valuelen + 32;
      if (list > max_list) break;
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      if (name == "content-type") out.content_type.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater.p);
      break;
    }
    if (used == 0 && left == 0) return {H2Sniff::Invalid, {}};  // the block ended inside a field
  }
  // The same test as the request split has always made: a substring, letter case kept.
  if (out.content_type.find("application/grpc") != std::string::npos) out.kind = H2Sniff::GRPC;
  return out;
}

}  // namespace

H2Sniff SniffFirstRequest(std::string_view bytes, std::size_t max_header_list) {
  if (bytes.size() < kPreface.size()) {
    return kPreface.starts_with(bytes) ? H2Sniff{} : H2Sniff{H2Sniff::Invalid, {}};
  }
  if (!bytes.starts_with(kPreface)) return {H2Sniff::Invalid, {}};
  std::string_view rest = bytes.substr(kPreface.size());
  std::string block;
  std::uint32_t headers_stream = 0;
  for (;;) {
    Frame f;
    if (rest.size() >= 3) {
      auto b = reinterpret_cast<const unsigned char*>(rest.data());
      if (((std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2]) > kMaxFrame) return {H2Sniff::Invalid, {}};
    }
    if (!frameAt(rest, f)) return {};
    rest.remove_prefix(kFrameHeader + f.length);
    if (headers_stream != 0) {
      // A header block goes on in CONTINUATION frames of its stream and nothing else.
      if (f.type != kContinuation || f.stream != headers_stream) return {H2Sniff::Invalid, {}};
      block.append(f.payload);
    } else if (f.type == kHeaders) {
      if (f.stream == 0) return {H2Sniff::Invalid, {}};
      std::string_view p = f.payload;
      std::size_t pad = 0;
      if (f.flags & kPadded) {
        if (p.empty()) return {H2Sniff::Invalid, {}};
        pad = static_cast<unsigned char>(p[0]);
        p.remove_prefix(1);
      }
      if (f.flags & kPriority) {
        if (p.size() < 5) return {H2Sniff::Invalid, {}};
        p.remove_prefix(5);
      }
      if (pad > p.size()) return {H2Sniff::Invalid, {}};
      p.remove_suffix(pad);
      block.assign(p);
      headers_stream = f.stream;
    } else if (f.type == kData || f.type == kContinuation) {
      return {H2Sniff::Invalid, {}};  // neither can come before a stream's headers
    } else {
      continue;  // SETTINGS, WINDOW_UPDATE, PRIORITY, PING, unknown types: the session reads them later
    }
    if (f.flags & kEndHeaders) return decode(block, max_header_list);
  }
}

std::string EarlySettingsAck::Filter(std::string_view bytes) {
  std::string out;
  while (!bytes.empty() && !done_) {
    if (preface_left_ > 0) {
      std::size_t n = std::min(preface_left_, bytes.size());
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      preface_left_ -= n;
      continue;
    }
    if (payload_left_ > 0) {
      std::size_t n = std::min(payload_left_, bytes.size());
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      payload_left_ -= n;
      continue;
    }
    std::size_t n = std::min(kFrameHeader - header_.size(), bytes.size());
    header_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (header_.size() < kFrameHeader) break;
    auto b = reinterpret_cast<const unsigned char*>(header_.data());
    std::uint32_t length = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
    const bool ack = b[3] == 0x4 && (b[4] & 0x1) && length == 0;
    if (ack) {
      done_ = true;
    } else {
      out += header_;
      payload_left_ = length;
    }
    header_.clear();
  }
  out.append(bytes);
  return out;
}

}  // namespace server
