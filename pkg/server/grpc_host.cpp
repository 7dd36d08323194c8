/*
 * Turns one framed unary gRPC request into a framed reply or an error status, and converts the
 * header values that go with a call. ServeGrpcCall carries the main path: it reads the length from
 * the prefix, inflates the bytes if an encoding is named, parses them, invokes the dispatcher and
 * writes a new prefix before the reply. GrpcHost runs no call itself; it holds the dispatcher,
 * worker pool and limits, and its constructor hooks the gRPC library's log into the process
 * logger. That hook is process-wide, while the parsing and encoding helpers keep no state between
 * calls.
 */
#include "pkg/server/grpc_host.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <zlib.h>

#include <grpc/support/log.h>

#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/h2.h"
#include "pkg/server/workers.h"

namespace server {
namespace {

// The early SETTINGS advertise the host's own limit of calls per connection.
static_assert(static_cast<unsigned char>(kEarlySettings[kEarlySettings.size() - 1]) == kGrpcStreams);

void forwardGrpcLog(gpr_log_func_args* args) {
  // Error is the starting value, so a severity other than debug or info is logged as an error
  // rather than dropped.
  config::LogLevel level = config::LogLevel::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = config::LogLevel::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = config::LogLevel::Info;
  if (!config::log.Enabled(level)) return;
  config::log.With("system", "system").Log(level, args->message != nullptr ? args->message : "");
}

}  // namespace

// own_ must stay declared before workers_ in the class: members are initialised in declaration
// order, and workers_ binds to *own_ when no pool is passed.
GrpcHost::GrpcHost(const Dispatcher& dispatcher, Workers* workers, const GrpcLimits& limits)
    : dispatcher_(dispatcher),
      own_(workers == nullptr ? std::make_unique<Workers>() : nullptr),
      workers_(workers == nullptr ? *own_ : *workers),
      limits_(limits) {
  RouteGrpcLog();
}

// Defined here because the header only forward-declares Workers, and destroying own_ needs the
// complete type.
GrpcHost::~GrpcHost() = default;

// Skips the flag in b[0] and reads up to b[4] without a size check. The bytes 00 00 00 01 2C give
// 300.
std::uint32_t GrpcMessageLength(std::string_view framed) {
  const auto* b = reinterpret_cast<const unsigned char*>(framed.data());
  return (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
}

bool AcceptedGrpcCompression(std::string_view encoding) { return encoding == "gzip" || encoding == "deflate"; }

namespace {

// A compressed message inflated, never beyond the receive limit: a small message must not
// become an unbounded one.
[[nodiscard]] grpc::Status inflateMessage(std::string_view in, std::string_view encoding, std::string& out) {
  z_stream z{};
  // 15 bits of window; +16 reads the gzip wrapper, plain 15 the zlib one ("deflate").
  if (inflateInit2(&z, encoding == "gzip" ? 15 + 16 : 15) != Z_OK)
    return grpc::Status(grpc::StatusCode::INTERNAL, "cannot start decompression");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() > kGrpcMaxMessage) break;
    const std::size_t at = out.size();
    // The buffer may reach one byte past the limit, which tells a message of exactly 4 MiB from a
    // longer one without inflating the rest.
    out.resize(std::min(at + 64 * 1024, kGrpcMaxMessage + 1));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
  }  // Z_BUF_ERROR: the input ended before the stream did
  inflateEnd(&z);
  // Tested before rc, because a stream may end on the very byte that exceeds the limit and would
  // otherwise pass as complete.
  if (out.size() > kGrpcMaxMessage)
    return grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        "Received message larger than max (more than " + std::to_string(kGrpcMaxMessage) + " bytes decompressed)");
  if (rc != Z_STREAM_END)
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Unexpected error decompressing data with " + std::string(encoding));
  return grpc::Status::OK;
}

}  // namespace

// Uses the job up: the body is emptied and the call moved from, so a job can be served only once.
// The body must already hold the prefix and the full length it states, as neither is checked here.
GrpcAnswer ServeGrpcCall(const Dispatcher& dispatcher, GrpcJob& job) {
  std::unique_ptr<google::protobuf::Message> request = job.method->NewRequest();
  const std::uint32_t length = GrpcMessageLength(job.body);
  std::string_view bytes(job.body.data() + kGrpcMessagePrefix, length);
  std::string inflated;
  if (!job.encoding.empty()) {
    if (grpc::Status status = inflateMessage(bytes, job.encoding, inflated); !status.ok()) return {status, {}};
    bytes = inflated;
  }
  if (!request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return {grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request"), {}};
  // Swapping with a temporary gives the memory back before the handler runs, where clear() would
  // keep the capacity. `bytes` points into one of these strings and must not be used from here on.
  std::string().swap(inflated);
  std::string().swap(job.body);
  job.call->wire_reply = true;
  CallReply reply = dispatcher.Invoke(*job.method, std::move(*job.call), *request);
  if (!reply.status.ok()) return {std::move(reply.status), {}, reply.authenticated};
  const std::size_t own = reply.message->ByteSizeLong(), size = own + reply.tail.size();
  if (size > static_cast<std::size_t>(INT32_MAX))
    return {grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message"), {}, reply.authenticated};
  GrpcAnswer answer;
  answer.authenticated = reply.authenticated;
  // The fields the handler wrote as bytes come last: the message's own go in front of them, in
  // the room the tail was made with.
  answer.message = std::move(reply.tail);
  // With 10 bytes of message and a 20-byte tail, this inserts 15 zeros, giving 35 bytes whose
  // prefix says 30. Protobuf reads the two joined encodings as one message.
  answer.message.insert(0, kGrpcMessagePrefix + own, '\0');
  // Taken only after the insert, which may move the buffer.
  auto* b = reinterpret_cast<unsigned char*>(answer.message.data());
  b[0] = 0;
  b[1] = static_cast<unsigned char>(size >> 24);
  b[2] = static_cast<unsigned char>(size >> 16);
  b[3] = static_cast<unsigned char>(size >> 8);
  b[4] = static_cast<unsigned char>(size);
  if (!reply.message->SerializeToArray(b + kGrpcMessagePrefix, static_cast<int>(own)))
    return {grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message"), {}, reply.authenticated};
  return answer;
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // At most eight digits and a unit, so n stays below 100,000,000 and cannot overflow while it is
  // built.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Beyond a hundred years is as good as none, and would overflow the clock.
  constexpr std::int64_t kHundredYears = 24LL * 365 * 100;
  // Only hours and minutes need the cap: 99999999H would overflow 64-bit nanoseconds, while
  // 99999999S is little more than three years. Zero is a valid value and gives a zero duration,
  // not nullopt.
  switch (value.back()) {
    case 'H': return duration_cast<nanoseconds>(hours(std::min(n, kHundredYears)));
    case 'M': return duration_cast<nanoseconds>(minutes(std::min(n, kHundredYears * 60)));
    case 'S': return duration_cast<nanoseconds>(seconds(n));
    case 'm': return duration_cast<nanoseconds>(milliseconds(n));
    case 'u': return duration_cast<nanoseconds>(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

std::string EncodeGrpcMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  // Unsigned, so that bytes from 0x80 up are not negative and c >> 4 stays within 0 to 15. The
  // byte 0xC3 becomes %C3, and a newline %0A.
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(text::HexDigit(c >> 4, text::HexCase::kUpper));
      out.push_back(text::HexDigit(c, text::HexCase::kUpper));
    }
  }
  return out;
}

// Compares exactly, so names must arrive in lower case, as HTTP/2 requires.
bool IsGrpcTransportHeader(std::string_view name) {
  return name == "content-type" || name == "te" || name == "grpc-timeout" || name == "grpc-encoding" ||
         name == "grpc-accept-encoding" || name == "grpc-internal-encoding-request" || name == "grpc-status" ||
         name == "grpc-message";
}

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&forwardGrpcLog);
    // The library formats only what it will print; let it print what our threshold would keep,
    // unless its own variable says otherwise.
    if (std::getenv("GRPC_VERBOSITY") == nullptr) {
      // Read once, at the first call: a logger threshold changed later still filters in
      // forwardGrpcLog, but does not make the library format more lines. Debug is tested last so
      // that it wins over Info when both are enabled.
      gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
      if (config::log.Enabled(config::LogLevel::Info)) verbosity = GPR_LOG_SEVERITY_INFO;
      if (config::log.Enabled(config::LogLevel::Debug)) verbosity = GPR_LOG_SEVERITY_DEBUG;
      gpr_set_log_verbosity(verbosity);
    }
  });
}

}  // namespace server
