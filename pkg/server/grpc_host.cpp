#include "pkg/server/grpc_host.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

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
  config::LogLevel level = config::LogLevel::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = config::LogLevel::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = config::LogLevel::Info;
  if (!config::log.Enabled(level)) return;
  config::log.With("system", "system").Log(level, args->message != nullptr ? args->message : "");
}

}  // namespace

GrpcHost::GrpcHost(const Dispatcher& dispatcher, Workers* workers, const GrpcLimits& limits)
    : dispatcher_(dispatcher),
      own_(workers == nullptr ? std::make_unique<Workers>() : nullptr),
      workers_(workers == nullptr ? *own_ : *workers),
      limits_(limits) {
  RouteGrpcLog();
}

GrpcHost::~GrpcHost() = default;

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Beyond a hundred years is as good as none, and would overflow the clock.
  constexpr std::int64_t kHundredYears = 24LL * 365 * 100;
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
      gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
      if (config::log.Enabled(config::LogLevel::Info)) verbosity = GPR_LOG_SEVERITY_INFO;
      if (config::log.Enabled(config::LogLevel::Debug)) verbosity = GPR_LOG_SEVERITY_DEBUG;
      gpr_set_log_verbosity(verbosity);
    }
  });
}

}  // namespace server
