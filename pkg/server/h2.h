// The first-request sniff of an HTTP/2 connection: the bytes a client sent from its preface
// up to the end of its first HEADERS frame (and CONTINUATION frames), decoded with nghttp2's
// HPACK inflater. The TLS listener reads until the sniff decides, then serves the connection
// with an HTTP/2 session whose streams are gRPC calls or REST requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

struct H2Sniff {
  enum Kind {
    NeedMore,  // the first HEADERS frame is not complete yet
    GRPC,      // its content-type contains "application/grpc"
    Other,     // any other request
    Invalid,   // not HTTP/2: no preface, a broken frame or header block
  };
  Kind kind = NeedMore;
  std::string content_type;
};

// `bytes` is everything read so far, from the first byte of the connection. The header block
// is decoded only up to `max_header_list` (each field's name and value and 32, as HTTP/2 counts
// a header list): a block that references large table entries many times costs no more than
// that, and the session refuses the request beyond it anyway.
H2Sniff SniffFirstRequest(std::string_view bytes, std::size_t max_header_list = 64 * 1024);

// The server's connection preface: a SETTINGS frame. The listener sends it as soon as h2 is
// negotiated, because gRPC clients wait for the server's SETTINGS before their first request,
// so the split could not happen without it. It advertises 100 concurrent streams, the gRPC
// host's own limit (kGrpcStreams), so that a client keeps to it from its first request on;
// the HTTP/2 session's own SETTINGS then raise it for REST.
inline constexpr std::string_view kEarlySettings{"\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15};

// The HTTP/2 session that serves the connection after the split sends SETTINGS of its own and must not see the client's
// acknowledgement of the early frame. This removes the first SETTINGS ACK from the client's bytes, fed in order from
// the start of the connection; everything else passes unchanged. Frames are in order, so the first ACK answers the
// early SETTINGS.
class EarlySettingsAck {
 public:
  // What to pass on of `bytes` (the next bytes of the client's stream).
  std::string Filter(std::string_view bytes);
  bool Done() const { return done_; }

 private:
  std::size_t preface_left_ = 24;
  std::size_t payload_left_ = 0;  // of the frame being passed on
  std::string header_;            // a frame header not yet complete
  bool done_ = false;
};

}  // namespace server
