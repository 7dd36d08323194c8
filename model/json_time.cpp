/*
 * Converts between text and a pair of seconds and nanoseconds, with its own calendar arithmetic on
 * whole days. The Append functions check their ranges before they touch the output, so a false
 * return leaves the string as it was. The Parse functions move one position through the text with
 * the small readers and accept only when the whole text is used up. They may already have changed
 * their outputs when they return false, so a caller must use those only after true.
 */
#include "model/json_time.h"

#include <charconv>

namespace model::json_time {

namespace {

constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
// 10000 years of 365.25 days of 86400 seconds.
constexpr int64_t kMaxDurationSeconds = 315576000000;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts a leap day at its very end: January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
  // era -1 and year 399 of it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March as 0: April gives (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On an era's last day, 146096, the final term
  // keeps the result at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Pads with zeros on the left, so 7 at width 3 gives "007". Digits beyond the width are dropped,
// and width must not exceed the buffer's 20.
void Digits(std::string& out, uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, width);
}

void Fraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  // The shortest of the three widths that loses nothing: 250000000 gives ".250", 1000 gives
  // ".000001".
  if (nanos % 1000000 == 0) {
    Digits(out, nanos / 1000000, 3);
  } else if (nanos % 1000 == 0) {
    Digits(out, nanos / 1000, 6);
  } else {
    Digits(out, nanos, 9);
  }
}

// Reads exactly n digits at text[pos].
bool Fixed(std::string_view text, size_t& pos, int n, int& v) {
  if (pos + n > text.size()) return false;
  v = 0;
  for (int i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// A fraction of 1 to 9 digits after a '.', as nanoseconds.
bool ReadFraction(std::string_view text, size_t& pos, int32_t& nanos) {
  nanos = 0;
  // No fraction at all is valid and means zero; a lone '.' is refused below.
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  int n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Stopping at nine digits also keeps the value within int32_t.
    if (++n > 9) return false;
    nanos = nanos * 10 + (text[pos] - '0');
    ++pos;
  }
  if (n == 0) return false;
  // Scales to nanoseconds: ".25" has two digits, so 25 is multiplied by ten seven times to
  // 250000000.
  for (; n < 9; ++n) nanos *= 10;
  return true;
}

bool DaysInMonthOk(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

bool AppendTimestamp(std::string& out, int64_t seconds, int32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos < 0 || nanos > 999999999) return false;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Before 1970 the remainder is negative and is borrowed from the day: -1 becomes day -1 and
  // 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  Digits(out, static_cast<uint64_t>(y), 4);
  out.push_back('-');
  Digits(out, m, 2);
  out.push_back('-');
  Digits(out, d, 2);
  out.push_back('T');
  Digits(out, static_cast<uint64_t>(rest / 3600), 2);
  out.push_back(':');
  Digits(out, static_cast<uint64_t>(rest / 60 % 60), 2);
  out.push_back(':');
  Digits(out, static_cast<uint64_t>(rest % 60), 2);
  Fraction(out, nanos);
  out.push_back('Z');
  return true;
}

bool ParseTimestamp(std::string_view text, int64_t& seconds, int32_t& nanos, int32_t* offset_seconds) {
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!Fixed(text, pos, 4, y) || !Expect(text, pos, '-') || !Fixed(text, pos, 2, mo) || !Expect(text, pos, '-') ||
      !Fixed(text, pos, 2, d) || !Expect(text, pos, 'T') || !Fixed(text, pos, 2, h) || !Expect(text, pos, ':') ||
      !Fixed(text, pos, 2, mi) || !Expect(text, pos, ':') || !Fixed(text, pos, 2, s)) {
    return false;
  }
  if (!DaysInMonthOk(y, mo, d) || h > 23 || mi > 59 || s > 59) return false;
  if (!ReadFraction(text, pos, nanos)) return false;
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool minus = text[pos] == '-';
    ++pos;
    int oh, om;
    if (!Fixed(text, pos, 2, oh) || !Expect(text, pos, ':') || !Fixed(text, pos, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  if (offset_seconds != nullptr) *offset_seconds = static_cast<int32_t>(offset);
  // Local time minus its offset is UTC: 10:30+02:00 becomes 08:30.
  seconds =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s - offset;
  // Checked after the offset is applied, since that can carry a date across either limit:
  // 0001-01-01T00:00:00+01:00 is refused.
  return seconds >= kMinSeconds && seconds <= kMaxSeconds;
}

bool AppendDuration(std::string& out, int64_t seconds, int32_t nanos) {
  if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds || nanos <= -1000000000 || nanos >= 1000000000 ||
      (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
    return false;
  }
  // The sign is written apart from the number because zero seconds cannot carry it: 0 and -1000
  // give "-0.000001s".
  if (seconds < 0 || nanos < 0) out.push_back('-');
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds < 0 ? -seconds : seconds);
  out.append(buf, r.ptr);
  Fraction(out, nanos < 0 ? -nanos : nanos);
  out.push_back('s');
  return true;
}

bool ParseDuration(std::string_view text, int64_t& seconds, int32_t& nanos) {
  if (text.size() < 2 || text.back() != 's') return false;
  text.remove_suffix(1);
  bool minus = false;
  if (!text.empty() && text[0] == '-') {
    minus = true;
    text.remove_prefix(1);
  }
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  if (whole.empty()) return false;
  // Unsigned, so that from_chars refuses a second minus sign, as in "--1s".
  uint64_t s = 0;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), s);
  if (r.ec != std::errc() || r.ptr != whole.data() + whole.size() || s > static_cast<uint64_t>(kMaxDurationSeconds)) {
    return false;
  }
  size_t pos = 0;
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot);
  if (!ReadFraction(frac, pos, nanos) || pos != frac.size()) return false;
  seconds = static_cast<int64_t>(s);
  // Both parts take the sign, as AppendDuration requires: "-1.5s" gives -1 and -500000000.
  if (minus) {
    seconds = -seconds;
    nanos = -nanos;
  }
  return true;
}

}  // namespace model::json_time
