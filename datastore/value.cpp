/*
 * Converts between Value and ValueRef, renders values for messages, and turns time stamps into
 * text and back. Parsing first tries the fixed 19-character layout and falls back to a
 * step-by-step reading that also takes dates alone, fractions and offsets. Formatting and the
 * step-by-step reading share one range check, so a time that was parsed can be formatted again.
 */
#include "datastore/value.h"

#include <cstdio>

namespace datastore {

namespace {

using namespace std::chrono;

constexpr sys_seconds kMin = sys_days{year{1} / January / 1};
constexpr sys_seconds kMax = sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};

// Reads exactly n digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // Checked before any character is touched, so callers may pass a position near or past the end.
  // On failure `out` is left as it was.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The stored form, "YYYY-MM-DD HH:MM:SS", which is most of what is read, at once: its fields
// stand at fixed places. nullopt for anything else, which the full reading takes.
std::optional<DateTime> stored_form(std::string_view text) {
  // The length test comes first and makes the fixed indexes below valid. Returning nullopt is no
  // error yet: ParseDateTime then reads the text again from the start.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  bool ok = true;
  auto two = [&](std::size_t at) {
    // Unsigned on purpose: a character below '0', such as '/', gives -1, which wraps to a huge
    // number, so the one test against 10 refuses both sides of the digit range.
    const unsigned hi = static_cast<unsigned char>(text[at]) - '0', lo = static_cast<unsigned char>(text[at + 1]) - '0';
    ok = ok && hi < 10 && lo < 10;
    return static_cast<int>(hi * 10 + lo);
  };
  const int y = two(0) * 100 + two(2), mo = two(5), d = two(8), h = two(11), mi = two(14), sec = two(17);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // `ok` has gathered the digit checks of all the pairs, so numbers made from other characters
  // stop here. The calendar check refuses dates such as 2023-02-29; year 0 needs its own test
  // because chrono accepts it.
  if (!ok || !ymd.ok() || y < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
}

Error bad_time(std::string_view text) {
  return MakeError(ErrorKind::Conversion, "could not parse timestamp \"" + std::string(text) + "\"");
}

}  // namespace

bool DateTimeInRange(DateTime t) { return t >= kMin && t <= kMax; }

ValueRef ValueRef::Of(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return {};
    case Value::Type::Int64: return Int64(v.as_int64());
    case Value::Type::Uint64: return Uint64(v.as_uint64());
    case Value::Type::Double: return Double(v.as_double());
    case Value::Type::Text: return Text(v.as_text());
    case Value::Type::Blob: return Bytes(v.as_blob().bytes);
    case Value::Type::DateTime: return Time(v.as_datetime());
  }
  return {};
}

Value ValueRef::ToValue() const {
  switch (type_) {
    case Type::Null: return {};
    case Type::Int64: return Value(as_int64());
    case Type::Uint64: return Value(as_uint64());
    case Type::Double: return Value(as_double());
    case Type::Text: return Value(std::string(s_));
    case Type::Blob: return Value(Blob{std::string(s_)});
    case Type::DateTime: return Value(as_datetime());
  }
  return {};
}

Result<std::string> FormatDateTime(DateTime t) {
  // Must come before the digits are written: the year has four places, and put would silently drop
  // the leading digit of 10000 and leave "0000".
  if (!DateTimeInRange(t)) {
    return fail(ErrorKind::Argument, "timestamp " + std::to_string(t.time_since_epoch().count()) +
                                         " (seconds since 1970) is outside years 1 to 9999");
  }
  // floor rounds toward the past, which times before 1970 need. 1969-12-31 12:00:01 is -43199
  // seconds: the day becomes -1 and the rest 43201 seconds, which is 12:00:01.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // Digit by digit: every time stamp a statement binds on SQLite comes through here.
  std::string out = "0000-00-00 00:00:00";
  auto put = [&out](std::size_t at, unsigned value, std::size_t width) {
    // Fills from the last place to the first and pads with zeros: 7 in width 2 becomes "07".
    for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, static_cast<unsigned>(hms.hours().count()), 2);
  put(14, static_cast<unsigned>(hms.minutes().count()), 2);
  put(17, static_cast<unsigned>(hms.seconds().count()), 2);
  return out;
}

Result<DateTime> ParseDateTime(std::string_view text) {
  if (auto t = stored_form(text)) return *t;
  int y, mo, d;
  // The order matters: the length is tested before text[4] and text[7] are indexed.
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d)) {
    return fail(bad_time(text));
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || y < 1) return fail(bad_time(text));
  sys_seconds t = sys_days{ymd};
  std::size_t pos = 10;
  // A date alone ends here and means midnight UTC.
  if (pos < text.size()) {
    int h, mi, s;
    // As with the date, the length is tested before the colons at pos + 3 and pos + 6 are indexed.
    if ((text[pos] != ' ' && text[pos] != 'T') || !digits(text, pos + 1, 2, h) || text.size() < pos + 9 ||
        text[pos + 3] != ':' || !digits(text, pos + 4, 2, mi) || text[pos + 6] != ':' || !digits(text, pos + 7, 2, s) ||
        h > 23 || mi > 59 || s > 59) {
      return fail(bad_time(text));
    }
    t += hours{h} + minutes{mi} + seconds{s};
    pos += 9;
    if (pos < text.size() && text[pos] == '.') {
      // The digits are counted only to refuse a bare dot; their value is dropped, so 09.999 stays
      // second 9.
      std::size_t n = 0;
      ++pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++n;
      if (n == 0) return fail(bad_time(text));
    }
    if (pos < text.size()) {
      if (text[pos] == 'Z' && pos + 1 == text.size()) {
        pos = text.size();
      } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om = 0;
        const bool minus = text[pos] == '-';
        if (!digits(text, pos + 1, 2, oh)) return fail(bad_time(text));
        // Hours may stand alone or be followed by minutes with or without a colon: "+02", "+0200"
        // and "+02:00" are all read. "+02:" fails, since digits must follow the colon.
        std::size_t end = pos + 3;
        if (end < text.size()) {
          if (text[end] == ':') ++end;
          if (!digits(text, end, 2, om)) return fail(bad_time(text));
          end += 2;
        }
        if (end != text.size() || oh > 23 || om > 59) return fail(bad_time(text));
        const seconds off = hours{oh} + minutes{om};
        // So 07:08:09+0530 becomes 01:38:09.
        t += minus ? off : -off;  // local = UTC + offset
        pos = end;
      } else {
        return fail(bad_time(text));
      }
    }
  }
  if (pos != text.size()) return fail(bad_time(text));
  // An offset can push a valid date over the edge: 0001-01-01 00:00:00+01:00 is an hour before the
  // first time allowed.
  if (!DateTimeInRange(t)) return fail(bad_time(text));
  return t;
}

std::string_view TypeName(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "NULL";
    case Value::Type::Int64: return "int64";
    case Value::Type::Uint64: return "uint64";
    case Value::Type::Double: return "double";
    case Value::Type::Text: return "text";
    case Value::Type::Blob: return "blob";
    case Value::Type::DateTime: return "datetime";
  }
  return "?";
}

std::string KeyText(const Value& v) {
  if (v.type() == Value::Type::Uint64) return std::to_string(v.as_uint64());
  return v.DebugString();
}

std::string Value::DebugString() const {
  switch (type()) {
    case Type::Null: return "NULL";
    case Type::Int64: return std::to_string(as_int64());
    // The suffix tells 7 unsigned from 7 signed; KeyText leaves it off.
    case Type::Uint64: return std::to_string(as_uint64()) + "u";
    case Type::Double: {
      char buf[40];
      // 17 significant digits are enough to tell any two doubles apart, and the longest such text
      // fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", as_double());
      return buf;
    }
    case Type::Text: return "\"" + as_text() + "\"";
    case Type::Blob: return "blob(" + std::to_string(as_blob().bytes.size()) + " bytes)";
    case Type::DateTime: {
      // A time outside the formattable years is shown as its raw seconds, so a diagnostic can be
      // made for it too.
      auto f = FormatDateTime(as_datetime());
      return f ? "datetime(" + *f + ")" : "datetime(" + std::to_string(as_datetime().time_since_epoch().count()) + ")";
    }
  }
  return "?";
}

}  // namespace datastore
