/*
 * Turns texts, moments and durations into the forms a worksheet cell holds: escaped text cut to
 * the cell limit, and day counts as doubles. The functions share no state, and the conversions of
 * moments do not check their range, so CheckDateTime has to come first where a value may be
 * outside it.
 */
#include "pkg/export/cell.h"

#include <charconv>
#include <cmath>

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>

#include "internal/pkg/text/text.h"

namespace exporter {
namespace {

// Serial day of 1970-01-01 counted from 1899-12-30, the spreadsheet epoch.
constexpr double kUnixEpochSerial = 25569.0;

// Whether `s` starts with an escape of the form "_xHHHH_".
bool LooksLikeEscape(std::string_view s) {
  // The size test comes first because it guards the fixed indexes after it.
  return s.size() >= 7 && s[0] == '_' && (s[1] == 'x' || s[1] == 'X') && text::HexValue(s[2]) >= 0 &&
         text::HexValue(s[3]) >= 0 && text::HexValue(s[4]) >= 0 && text::HexValue(s[5]) >= 0 && s[6] == '_';
}

}  // namespace

// The limit counts UTF-16 units of the text a reader gets back, so an escape of seven bytes counts
// as one and a code point from U+10000 up as two.
std::string CellText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() < kMaxCellText ? text.size() : kMaxCellText);
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const text::Rune rune = text::DecodeRune(text, i);
    const char32_t cp = rune.value;
    const size_t len = rune.length;
    const bool bad = !rune.valid || cp == 0xFFFE || cp == 0xFFFF;
    const size_t width = !bad && cp >= 0x10000 ? 2 : 1;
    // Stops before the character is written, so a surrogate pair is never cut in half.
    if (units + width > kMaxCellText) break;
    units += width;
    if (bad) {
      out += kReplacement;
    } else if (cp == 0) {
      out += "_x0000_";
    } else if (cp == '_' && LooksLikeEscape(text.substr(i))) {
      // Only the underscore is replaced: "_x0041_" becomes "_x005F_x0041_", which reads back as
      // the original text and not as "A".
      out += "_x005F_";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

Status CheckDateTime(const DateTime& v) {
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  constexpr int64_t kMinSeconds = -62135596800;
  constexpr int64_t kMaxSeconds = 253402300799;
  if (v.seconds < kMinSeconds || v.seconds > kMaxSeconds) {
    return std::unexpected("timestamp (" + std::to_string(v.seconds) + ", " + std::to_string(v.nanos) +
                           ") before 0001-01-01 or after 9999-12-31");
  }
  // Nanos count forward even before 1970, so a negative value is refused there too.
  if (v.nanos < 0 || v.nanos > 999'999'999) {
    return std::unexpected("timestamp (" + std::to_string(v.seconds) + ", " + std::to_string(v.nanos) +
                           "): nanos not in range [0, 1e9)");
  }
  return {};
}

std::string RFC3339(const DateTime& v) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(v.seconds);
  ts.set_nanos(v.nanos);
  return google::protobuf::util::TimeUtil::ToString(ts);
}

double DateSerial(const DateTime& v) {
  // The nanoseconds since 1970 over the nanoseconds of a day, plus the epoch's serial: the
  // number other writers give the same moment, to the last digit (2021-06-01T06:30:00Z is
  // 44348.27083333333). Within years 1678 to 2261 the nanoseconds are exact in 64 bits.
  constexpr int64_t kExactSeconds = 9'000'000'000;
  constexpr double kDayNanos = 86400e9;
  // 9e9 seconds are 9e18 nanoseconds, below the 64-bit limit of about 9.22e18; beyond that the
  // product is formed in double.
  if (v.seconds > -kExactSeconds && v.seconds < kExactSeconds)
    return static_cast<double>(v.seconds * 1'000'000'000 + v.nanos) / kDayNanos + kUnixEpochSerial;
  return (static_cast<double>(v.seconds) * 1e9 + static_cast<double>(v.nanos)) / kDayNanos + kUnixEpochSerial;
}

// Goes through the shortest decimal that identifies the float, so 0.1f gives 0.1 and not
// 0.10000000149.
double FloatValue(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

double DurationDays(const Duration& v) {
  const double seconds = static_cast<double>(v.seconds) + static_cast<double>(v.nanos) / 1e9;
  return FloatValue(static_cast<float>(seconds / 86400.0));
}

}  // namespace exporter
