#include "pkg/export/cell.h"

#include <openssl/evp.h>

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>

namespace exporter {
namespace {

// Serial day of 1970-01-01 counted from 1899-12-30, the spreadsheet epoch.
constexpr double kUnixEpochSerial = 25569.0;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether `s` starts with an escape of the form "_xHHHH_".
bool LooksLikeEscape(std::string_view s) {
  return s.size() >= 7 && s[0] == '_' && (s[1] == 'x' || s[1] == 'X') && IsHex(s[2]) && IsHex(s[3]) &&
         IsHex(s[4]) && IsHex(s[5]) && s[6] == '_';
}

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `s` (and its code point), or 0.
size_t Decode(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!Continuation(b(i))) return 0;
  }
  cp = len == 2 ? char32_t(b0 & 0x1F) : len == 3 ? char32_t(b0 & 0x0F) : char32_t(b0 & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return len;
}

}  // namespace

std::string CellText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() < kMaxCellText ? text.size() : kMaxCellText);
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = Decode(text.substr(i), cp);
    const bool bad = len == 0 || cp == 0xFFFE || cp == 0xFFFF;
    if (len == 0) len = 1;
    const size_t width = !bad && cp >= 0x10000 ? 2 : 1;
    if (units + width > kMaxCellText) break;
    units += width;
    if (bad) {
      out += kReplacement;
    } else if (cp == 0) {
      out += "_x0000_";
    } else if (cp == '_' && LooksLikeEscape(text.substr(i))) {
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

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

double DateSerial(const DateTime& v) {
  // Whole days and the time of day apart, so the fraction keeps its precision far from 1970.
  int64_t days = v.seconds / 86400;
  int64_t rest = v.seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return kUnixEpochSerial + static_cast<double>(days) +
         (static_cast<double>(rest) + static_cast<double>(v.nanos) / 1e9) / 86400.0;
}

}  // namespace exporter
