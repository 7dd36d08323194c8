// Text forms of log values and the two line layouts (JSON lines for the file, coloured text for
// the console).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "internal/pkg/text/text.h"
#include "pkg/config/logger_internal.h"

namespace config {

namespace logdetail {
namespace {

// The logger name that marks a spdlog message as one of our Records (compared by address).
constexpr char kRecordTag[] = "rurove";

// ---- UTF-8 -------------------------------------------------------------------------------------

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // The length from DecodeRune is the only thing that moves i on, so the loop relies on it being
  // at least 1 at each position.
  for (std::size_t i = 0; i < s.size(); i += text::DecodeRune(s, i).length) ++n;
  return n;
}

// The first `count` runes of s.
std::string_view runePrefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  // Stops at the end of s or after count runes, whichever comes first: a count beyond the text
  // returns it whole, a count of 0 an empty view. The result points into s and lives no longer
  // than it.
  for (std::size_t n = 0; i < s.size() && n < count; ++n) i += text::DecodeRune(s, i).length;
  return s.substr(0, i);
}

// ---- numbers -----------------------------------------------------------------------------------

void appendDecimal(std::string& out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
  // so the text ends at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The unsigned overload keeps values above the signed maximum from turning negative.
void appendDecimal(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Collects digits from the lowest up and turns them round at the end: 10 in base 2 gives 0, 1, 0,
// 1 and comes out as "1010".
std::string toBase(unsigned long long v, int base, bool upper) {
  std::string s;
  // The body runs once even for 0, which has to give "0" and not an empty string.
  do {
    s += text::HexDigit(static_cast<unsigned>(v % base), upper ? text::HexCase::kUpper : text::HexCase::kLower);
    v /= base;
  } while (v != 0);
  std::reverse(s.begin(), s.end());
  return s;
}

// The shortest digits that read back as the same value: value = 0.digits * 10^point.
struct Digits {
  // Neither sign nor decimal point is stored here; the callers write both.
  std::string digits;
  int point = 0;
};

// Takes the shortest scientific text apart: 123.5 prints as "1.235e+02", which gives digits "1235"
// and point 3. With `single` the value is narrowed to float first; otherwise 0.1f would show the
// digits of its widened double, 0.10000000149011612. v must be finite, since the code below relies
// on finding an 'e'.
Digits shortestDigits(double v, bool single) {
  char buf[64];
  const auto r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)), std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view s(buf, r.ptr - buf);
  const auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped along with the 'e'.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Scientific form has one digit before its point while Digits has none, hence the extra 1.
  d.point = exp + 1;
  return d;
}

// Places the decimal point by `point`: digits "12" with point -3 give 0.00012, "15" with point 4
// gives 1500, and "1235" with point 3 gives 123.5. A whole number gets no ".0".
void appendFixed(std::string& out, const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

// Writes one digit before the point and at least two in the exponent: digits "15" with point 8
// become 1.5e+07.
void appendExponent(std::string& out, const Digits& d, char e) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exp = d.point - 1;
  if (d.digits == "0") exp = 0;
  out += e;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  appendDecimal(out, static_cast<long long>(exp));
}

// Returns true when it has written the value, sign included, so that the caller stops; for a
// finite value it leaves out untouched.
bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

// The shortest %g form: exponent form when the exponent is below -4 or at least 6.
void appendShortest(std::string& out, double v, bool single, char e = 'e') {
  // Must come before shortestDigits, which cannot take apart the text of an infinity or NaN.
  if (appendNonFinite(out, v)) return;
  // signbit also catches negative zero, which comes out as "-0".
  if (std::signbit(v)) out += '-';
  const Digits d = shortestDigits(v, single);
  const int exp = d.point - 1;
  // 100000 has exponent 5 and stays as it is, 1000000 has 6 and becomes 1e+06; 0.0001 stays,
  // 0.00001 becomes 1e-05.
  if (d.digits != "0" && (exp < -4 || exp >= 6)) {
    appendExponent(out, d, e);
  } else {
    appendFixed(out, d);
  }
}

// Numbers in JSON: plain decimals, exponent form only for very small or very large values.
void appendJsonNumber(std::string& out, double v, bool single) {
  if (!std::isfinite(v)) {
    // JSON has no such numbers; the text keeps the line readable.
    std::string text;
    appendNonFinite(text, v);
    AppendJsonString(out, text);
    return;
  }
  // Unlike appendShortest, this writes negative zero as plain 0.
  if (std::signbit(v) && v != 0) out += '-';
  const double a = std::fabs(v);
  // Floats are compared as floats: 1e-6f widened to double lies slightly below 1e-6, so a double
  // comparison would put it in exponent form instead of 0.000001.
  const bool exponent =
      a != 0 && (single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f) : (a < 1e-6 || a >= 1e21));
  const Digits d = shortestDigits(v, single);
  if (!exponent) {
    appendFixed(out, d);
    return;
  }
  std::string e;
  appendExponent(e, d, 'e');
  // 1e-07 is written 1e-7.
  const auto n = e.size();
  // Only a one-digit negative exponent matches: 1e-10 has no leading zero, and positive exponents
  // start at 21 here.
  if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
  out += e;
}

// ---- %v ----------------------------------------------------------------------------------------

void appendPointer(std::string& out, const void* p) {
  out += "0x";
  out += toBase(reinterpret_cast<std::uintptr_t>(p), 16, false);
}

// The view borrows the argument's memory and goes by its stored size, not by a terminator.
std::string_view textOf(const LogArg& a) { return {a.text.data, a.text.size}; }

// The plain form, without flags or width. Besides AppendSprint, the bad-verb and extra-argument
// notes use it, so it has to cope with every kind.
void appendDefault(std::string& out, const LogArg& a) {
  switch (a.kind) {
    case LogArg::Kind::Text: out += textOf(a); break;
    case LogArg::Kind::Char: out += a.ch; break;
    case LogArg::Kind::Bool: out += a.b ? "true" : "false"; break;
    case LogArg::Kind::Int: appendDecimal(out, a.i); break;
    case LogArg::Kind::Uint: appendDecimal(out, a.u); break;
    case LogArg::Kind::Float32: appendShortest(out, a.f, true); break;
    case LogArg::Kind::Float64: appendShortest(out, a.d, false); break;
    case LogArg::Kind::Pointer: appendPointer(out, a.ptr); break;
    case LogArg::Kind::Null: out += "<nil>"; break;
    case LogArg::Kind::Custom: a.custom.render(a.custom.object, out); break;
  }
}

// ---- printf-style verbs ------------------------------------------------------------------------

struct Spec {
  // wid and prec count only when their Present flag is set: an explicit precision of 0 differs
  // from none at all. A width that is present is never negative, because AppendSprintf turns a
  // negative one into `minus`.
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Pads to the width in runes; zeros go after a leading sign.
void appendPadded(std::string& out, std::string_view body, const Spec& s, bool zeroAllowed = true) {
  // Counts runes, not bytes, so that accented text lines up. A body as wide as the field or wider
  // is written whole, never cut.
  const std::size_t n = runeCount(body);
  if (!s.widPresent || n >= static_cast<std::size_t>(s.wid)) {
    out += body;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(s.wid) - n;
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && zeroAllowed) {
    // The sign has to stay in front of the zeros: "%08.2f" of -3.14 has the body "-3.14", three
    // short of 8, and becomes "-0003.14".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Puts the mistake into the output instead of failing the log call: "%d" given the text ab writes
// "%!d(ab)".
void appendBadVerb(std::string& out, char verb, const LogArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  appendDefault(out, a);
  out += ')';
}

// Builds the number in a fixed order: digits, precision, sign, prefix, then zeros between prefix
// and digits. "%#08x" of 255 has "0x" and "ff", 4 of 8 characters, so four zeros go in and the
// result is 0x0000ff. The verbs v, s and d take the decimal default.
void appendInteger(std::string& out, bool negative, unsigned long long magnitude, char verb, const Spec& s) {
  std::string digits;
  std::string prefix;
  switch (verb) {
    case 'b':
      digits = toBase(magnitude, 2, false);
      if (s.sharp) prefix = "0b";
      break;
    case 'o':
      digits = toBase(magnitude, 8, false);
      // Zero already shows its leading 0, so the prefix would only double it.
      if (s.sharp && digits != "0") prefix = "0";
      break;
    case 'O':
      digits = toBase(magnitude, 8, false);
      prefix = "0o";
      break;
    case 'x':
      digits = toBase(magnitude, 16, false);
      if (s.sharp) prefix = "0x";
      break;
    case 'X':
      digits = toBase(magnitude, 16, true);
      if (s.sharp) prefix = "0X";
      break;
    default: digits = toBase(magnitude, 10, false); break;
  }
  // Precision is the least number of digits: "%.3d" of 7 gives 007. An explicit precision of 0
  // makes the value 0 print no digits at all.
  if (s.precPresent) {
    if (s.prec == 0 && magnitude == 0) digits.clear();
    if (digits.size() < static_cast<std::size_t>(s.prec)) digits.insert(0, s.prec - digits.size(), '0');
  }
  std::string body;
  if (negative) {
    body += '-';
  } else if (s.plus) {
    body += '+';
  } else if (s.space) {
    body += ' ';
  }
  body += prefix;
  // A precision switches zero filling off, so "%06.3d" of 7 is padded with spaces to "   007".
  if (s.zero && !s.minus && !s.precPresent && s.widPresent) {
    const std::size_t used = body.size() + digits.size();
    if (used < static_cast<std::size_t>(s.wid)) digits.insert(0, s.wid - used, '0');
  }
  body += digits;
  // Zeros are refused here because those that were due already stand inside the digits;
  // appendPadded would put them before a prefix such as 0x.
  appendPadded(out, body, s, false);
}

void appendFloat(std::string& out, double v, bool single, char verb, const Spec& s) {
  std::string body;
  if (!std::isfinite(v)) {
    if (std::isnan(v)) {
      body = s.plus ? "+NaN" : s.space ? " NaN" : "NaN";
    } else if (v < 0) {
      body = "-Inf";
    } else {
      // Positive infinity carries its plus unasked; only a space flag without a plus flag replaces
      // it with a blank.
      body = s.space && !s.plus ? " Inf" : "+Inf";
    }
    // No zero filling, which would make a word such as +Inf look like digits.
    appendPadded(out, body, s, false);
    return;
  }
  // Without a precision v, g and G use the shortest digits, for which `single` matters. All other
  // cases go through snprintf, with precision 6 where none is given.
  if ((verb == 'v' || verb == 'g' || verb == 'G') && !s.precPresent) {
    appendShortest(body, v, single, verb == 'G' ? 'E' : 'e');
  } else {
    const char conv = verb == 'v' ? 'g' : verb;
    const int prec = s.precPresent ? s.prec : 6;
    // The star takes the precision as an argument, so only the verb has to be put into the format.
    char fmt[8] = {'%', '.', '*', conv, 0};
    // The first call only measures. The buffer needs one byte more for the terminator, which the
    // resize below drops again.
    const int n = std::snprintf(nullptr, 0, fmt, prec, v);
    std::string tmp(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(tmp.data(), tmp.size(), fmt, prec, v);
    tmp.resize(static_cast<std::size_t>(n));
    body = std::move(tmp);
  }
  // A minus is already part of the body, so the plus and space flags concern only values without
  // one.
  if (body[0] != '-') {
    if (s.plus) {
      body.insert(0, 1, '+');
    } else if (s.space) {
      body.insert(0, 1, ' ');
    }
  }
  appendPadded(out, body, s);
}

// `text` is what gets formatted; `a` is needed only to show the original argument when the verb
// does not suit text.
void appendTextVerb(std::string& out, std::string_view text, char verb, const Spec& s, const LogArg& a) {
  std::string body;
  switch (verb) {
    case 'v':
      if (s.sharp) {
        text::AppendQuoted(body, text);
      } else {
        body = text;
      }
      break;
    // Precision cuts the text in runes before the width pads it: "%5.2s" of abc gives three spaces
    // and ab.
    case 's': body = s.precPresent ? runePrefix(text, static_cast<std::size_t>(s.prec)) : text; break;
    case 'q':
      // The cut comes before quoting, so quotes and escapes do not count towards the precision and
      // no escape is split.
      text::AppendQuoted(body, s.precPresent ? runePrefix(text, static_cast<std::size_t>(s.prec)) : text);
      break;
    case 'x':
    case 'X': {
      if (s.sharp) body += verb == 'x' ? "0x" : "0X";
      body += text::HexEncode(text, verb == 'x' ? text::HexCase::kLower : text::HexCase::kUpper);
      break;
    }
    default: appendBadVerb(out, verb, a); return;
  }
  appendPadded(out, body, s);
}

void appendRuneVerb(std::string& out, unsigned long long code, char verb, const Spec& s) {
  std::string body;
  // A code beyond the last Unicode code point cannot be encoded, so c and q show the replacement
  // character U+FFFD; U still writes the number it was given.
  const auto r = code > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(code);
  if (verb == 'c') {
    text::AppendUtf8(body, r);
  } else if (verb == 'q') {
    body += '\'';
    text::AppendQuotedRune(body, r, '\'');
    body += '\'';
  } else {  // U
    body += "U+";
    text::AppendHex(body, code, 4, text::HexCase::kUpper);
  }
  appendPadded(out, body, s);
}

// Chooses by kind first and by verb second, since the same verb means different things for
// different kinds. The verbs v and s work for every kind; a verb that a kind does not take ends in
// appendBadVerb.
void appendOne(std::string& out, const LogArg& a, char verb, const Spec& s) {
  switch (a.kind) {
    case LogArg::Kind::Text: appendTextVerb(out, textOf(a), verb, s, a); return;
    case LogArg::Kind::Custom: {
      std::string text;
      // Rendered into a string of its own first, so that width, precision and quoting apply to the
      // finished text.
      a.custom.render(a.custom.object, text);
      appendTextVerb(out, text, verb, s, a);
      return;
    }
    case LogArg::Kind::Char: {
      // Through unsigned char a byte such as 0xE9 counts as 233; where char is signed it would be
      // -23 and turn into a huge code.
      const auto code = static_cast<unsigned char>(a.ch);
      switch (verb) {
        case 'v':
        case 's': appendTextVerb(out, std::string_view(&a.ch, 1), verb, s, a); return;
        case 'c':
        case 'q':
        case 'U': appendRuneVerb(out, code, verb, s); return;
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X': appendInteger(out, false, code, verb, s); return;
        default: appendBadVerb(out, verb, a); return;
      }
    }
    case LogArg::Kind::Bool:
      if (verb == 'v' || verb == 't' || verb == 's') {
        appendPadded(out, a.b ? "true" : "false", s, false);
      } else {
        appendBadVerb(out, verb, a);
      }
      return;
    case LogArg::Kind::Int:
    case LogArg::Kind::Uint: {
      const bool negative = a.kind == LogArg::Kind::Int && a.i < 0;
      // Negated as unsigned, because the lowest signed value has no positive counterpart:
      // -9223372036854775808 gives the magnitude 9223372036854775808 without overflow.
      const unsigned long long magnitude = a.kind == LogArg::Kind::Uint ? a.u
                                           : negative                   ? 0ULL - static_cast<unsigned long long>(a.i)
                                                                        : static_cast<unsigned long long>(a.i);
      switch (verb) {
        case 'v':
        case 's':
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X': appendInteger(out, negative, magnitude, verb, s); return;
        case 'c':
        case 'q':
        case 'U':
          // A negative number is no character code; the break leaves the inner switch and reaches
          // appendBadVerb below.
          if (negative) break;
          appendRuneVerb(out, magnitude, verb, s);
          return;
        default: break;
      }
      appendBadVerb(out, verb, a);
      return;
    }
    case LogArg::Kind::Float32:
    case LogArg::Kind::Float64: {
      const bool single = a.kind == LogArg::Kind::Float32;
      // The float is widened here, so `single` has to travel along for the shortest digits to be
      // those of a float.
      const double v = single ? a.f : a.d;
      switch (verb) {
        case 'v':
        case 's':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': appendFloat(out, v, single, verb == 's' ? 'v' : verb, s); return;
        default: appendBadVerb(out, verb, a); return;
      }
    }
    case LogArg::Kind::Pointer:
      if (verb == 'v' || verb == 'p' || verb == 's') {
        std::string body;
        appendPointer(body, a.ptr);
        appendPadded(out, body, s);
      } else {
        appendBadVerb(out, verb, a);
      }
      return;
    case LogArg::Kind::Null:
      if (verb == 'v' || verb == 's') {
        appendPadded(out, "<nil>", s, false);
      } else if (verb == 'p') {
        // The same text that appendPointer gives for a null pointer.
        appendPadded(out, "0x0", s);
      } else {
        appendBadVerb(out, verb, a);
      }
      return;
  }
}

// Reads a width or precision given as an argument. The limit of a million either way bounds the
// padding one argument can ask for and lets the caller negate the value without overflow. On
// false, v keeps its old value.
bool intOf(const LogArg& a, int& v) {
  if (a.kind == LogArg::Kind::Int && a.i >= -1000000 && a.i <= 1000000) {
    v = static_cast<int>(a.i);
    return true;
  }
  if (a.kind == LogArg::Kind::Uint && a.u <= 1000000) {
    v = static_cast<int>(a.u);
    return true;
  }
  return false;
}

// ---- field values ------------------------------------------------------------------------------

void appendFieldText(std::string& out, const LogValue& v) {
  // Mirrors appendDefault for stored fields, so a value reads the same in a message and as a
  // console field.
  switch (v.kind()) {
    case LogValue::Kind::Text: out += v.text(); break;
    case LogValue::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
    case LogValue::Kind::Int: appendDecimal(out, v.integer()); break;
    case LogValue::Kind::Uint: appendDecimal(out, v.unsigned_integer()); break;
    case LogValue::Kind::Float32: appendShortest(out, v.floating(), true); break;
    case LogValue::Kind::Float64: appendShortest(out, v.floating(), false); break;
    case LogValue::Kind::Null: out += "<nil>"; break;
  }
}

// Differs from appendFieldText in three ways: text is quoted and escaped, floats follow
// appendJsonNumber, and a missing value is the JSON word null.
void appendFieldJson(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::Text: AppendJsonString(out, v.text()); break;
    case LogValue::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
    case LogValue::Kind::Int: appendDecimal(out, v.integer()); break;
    case LogValue::Kind::Uint: appendDecimal(out, v.unsigned_integer()); break;
    case LogValue::Kind::Float32: appendJsonNumber(out, v.floating(), true); break;
    case LogValue::Kind::Float64: appendJsonNumber(out, v.floating(), false); break;
    case LogValue::Kind::Null: out += "null"; break;
  }
}

// Console values are quoted unless they are made only of letters, digits and - . _ / @ ^ +.
bool needsQuoting(std::string_view text) {
  // Bytes from 0x80 up are in none of the ranges, so non-ASCII text is quoted. An empty value is
  // not, and shows as nothing after the equals sign.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// ANSI foreground colours: 31 red, 33 yellow, 36 cyan, 37 white.
int colourOf(LogLevel level) {
  switch (level) {
    case LogLevel::Panic:
    case LogLevel::Fatal:
    case LogLevel::Error: return 31;
    case LogLevel::Warn: return 33;
    case LogLevel::Info: return 36;
    case LogLevel::Debug:
    case LogLevel::Trace: return 37;
  }
  return 37;
}

// Panic and Fatal both become critical, so this mapping loses a level; Record carries the original
// one in `severity` for that reason.
spdlog::level::level_enum spdlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Panic:
    case LogLevel::Fatal: return spdlog::level::critical;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// For messages that did not come as a Record. Critical reads back as Fatal, never as Panic, and a
// level without a counterpart counts as Info.
LogLevel fromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return LogLevel::Fatal;
    case spdlog::level::err: return LogLevel::Error;
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::trace: return LogLevel::Trace;
    default: return LogLevel::Info;
  }
}

// Returns pointers into *fields, valid only while that vector stays unchanged. Equal keys keep the
// order they were given in and are all printed, whereas AppendJsonLine keeps only the last.
std::vector<const LogField*> sortedFields(const std::vector<LogField>* fields) {
  std::vector<const LogField*> sorted;
  if (fields == nullptr) return sorted;
  sorted.reserve(fields->size());
  for (const LogField& f : *fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const LogField* a, const LogField* b) { return a->key < b->key; });
  return sorted;
}

}  // namespace

// ---- public text forms -------------------------------------------------------------------------

void AppendSprint(std::string& out, std::initializer_list<LogArg> args) {
  // A space goes only between two neighbours that are both not text: 1, 2, "a", 3 becomes "1 2a3".
  bool previousText = false;
  bool first = true;
  for (const LogArg& a : args) {
    const bool text = a.IsText();
    if (!first && !text && !previousText) out += ' ';
    appendDefault(out, a);
    previousText = text;
    first = false;
  }
}

// Copies literal text up to each '%', then reads flags, width, precision and verb in that order.
// `next` is the argument due, shared by stars and verbs. Mistakes in the format become notes in
// the output rather than exceptions. "%-5d|" with 42 sets minus and width 5 and writes "42   |".
void AppendSprintf(std::string& out, std::string_view format, std::initializer_list<LogArg> args) {
  const LogArg* argv = args.begin();
  const std::size_t argc = args.size();
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    const std::size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;

    Spec s;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        s.sharp = true;
      } else if (c == '0') {
        // Together with the minus branch this makes left alignment win over zeros in whichever
        // order the two flags come.
        s.zero = !s.minus;
      } else if (c == '+') {
        s.plus = true;
      } else if (c == '-') {
        s.minus = true;
        s.zero = false;
      } else if (c == ' ') {
        s.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      if (next < argc && intOf(argv[next], s.wid)) {
        s.widPresent = true;
        // A negative star width means left alignment: -6 acts like "%-6".
        if (s.wid < 0) {
          s.minus = true;
          s.zero = false;
          s.wid = -s.wid;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      // An argument that is no usable width is still used up, so the verb takes the one after it.
      if (next < argc) ++next;
    } else {
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        // Limited after every digit, so a long run of digits cannot overflow: the largest
        // intermediate value is 10000009.
        s.wid = std::min(s.wid * 10 + (format[i] - '0'), 1000000);
        s.widPresent = true;
        ++i;
      }
    }
    if (i < end && format[i] == '.') {
      ++i;
      // A point without digits means precision 0: "%.f" of 2.7 gives 3.
      s.precPresent = true;
      if (i < end && format[i] == '*') {
        ++i;
        if (next < argc && intOf(argv[next], s.prec) && s.prec >= 0) {
          // taken
        } else {
          // intOf may already have stored a negative value in s.prec; clearing the flag keeps it
          // from being used.
          s.precPresent = false;
          out += "%!(BADPREC)";
        }
        if (next < argc) ++next;
      } else {
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          s.prec = std::min(s.prec * 10 + (format[i] - '0'), 1000000);
          ++i;
        }
      }
    }
    // The format ended before a verb, as in "50%". Leaving the loop still lets unused arguments be
    // reported below.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // A doubled percent sign takes no argument, and any flags or width before it are dropped.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= argc) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    appendOne(out, argv[next++], verb, s);
  }
  // Leftover arguments are shown, not lost: "%d" with 1, 2 and "x" gives "1%!(EXTRA 2, x)".
  if (next < argc) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < argc; ++k) {
      if (k > next) out += ", ";
      appendDefault(out, argv[k]);
    }
    out += ')';
  }
}

// Keys, text values, the message and the time all pass through here, so one set of escaping rules
// holds for the whole line.
void AppendJsonString(std::string& out, std::string_view text) {
  text::AppendJsonQuoted(out, text, {text::JsonEscapes::Short::kLineBreaks, true, true});
}

// Collects the fields and the line's own three keys in one list, sorts it by key and writes it as
// a single object. The order of insertion matters, because it decides which of two equal keys
// survives.
void AppendJsonLine(std::string& out, const EntryView& entry) {
  enum class Source { Field, Level, Message, Time };
  struct Item {
    // Owned rather than borrowed, since the "fields." names are built here; `value` points into
    // entry.fields and is null for the line's own keys.
    std::string key;
    Source source;
    const LogValue* value;
  };
  std::vector<Item> items;
  if (entry.fields != nullptr) {
    items.reserve(entry.fields->size() + 3);
    // A field named like one of the line's own keys is kept under "fields.<name>".
    for (const LogField& f : *entry.fields) {
      if (f.key != "level" && f.key != "msg" && f.key != "time") items.push_back({f.key, Source::Field, &f.value});
    }
    // A second pass puts renamed fields after the others, so a renamed "level" wins over a field
    // that was itself called "fields.level".
    for (const LogField& f : *entry.fields) {
      if (f.key == "level" || f.key == "msg" || f.key == "time") {
        items.push_back({"fields." + f.key, Source::Field, &f.value});
      }
    }
  }
  // Nothing can displace these three: fields with the same names were renamed above.
  items.push_back({"level", Source::Level, nullptr});
  items.push_back({"msg", Source::Message, nullptr});
  items.push_back({"time", Source::Time, nullptr});
  // The sort has to be stable, or the last of several equal keys would no longer be the last one
  // given.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

  out += '{';
  bool first = true;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Of equal keys the last one given wins, as in a map.
    if (k + 1 < items.size() && items[k + 1].key == items[k].key) continue;
    const Item& item = items[k];
    // k == 0 would not do as the test, because the first item may have been skipped as a
    // duplicate.
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, item.key);
    out += ':';
    switch (item.source) {
      case Source::Field: appendFieldJson(out, *item.value); break;
      case Source::Level: AppendJsonString(out, LevelName(entry.level)); break;
      case Source::Message: AppendJsonString(out, entry.message); break;
      case Source::Time: {
        std::string time;
        text::AppendRfc3339Local(time, entry.time);
        AppendJsonString(out, time);
        break;
      }
    }
  }
  out += "}\n";
}

// Writes level, seconds since start, message and sorted fields, in the shape INFO[0003] message
// key=value. `colours` only adds escape codes around the level and the keys; the text stays the
// same.
void AppendTextLine(std::string& out, const EntryView& entry, TimePoint start, bool colours) {
  const int colour = colourOf(entry.level);
  const auto openColour = [&] {
    if (!colours) return;
    out += "\x1b[";
    appendDecimal(out, static_cast<long long>(colour));
    out += 'm';
  };
  const auto closeColour = [&] {
    if (colours) out += "\x1b[0m";
  };

  std::string_view name = LevelName(entry.level);
  openColour();
  // The arithmetic holds only for 'a' to 'z', so the first four characters of a level name must be
  // lower-case letters.
  for (char c : name.substr(0, 4)) out += static_cast<char>(c - 'a' + 'A');
  closeColour();

  // An entry time before `start`, for example after the system clock was set back, shows as 0
  // instead of a negative number.
  const auto elapsed =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(entry.time - start).count());
  char seconds[32];
  // Four digits are a minimum: 3 seconds give [0003], 12345 give [12345].
  std::snprintf(seconds, sizeof seconds, "[%04lld] ", elapsed);
  out += seconds;

  std::string_view message = entry.message;
  // The line gets its own newline at the end; one left in the message would push the fields onto
  // the next line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += message;
  const std::size_t width = runeCount(message);
  // Pads to 44 runes so that the fields of short messages start in one column: a message of 7 gets
  // 37 spaces. Longer messages are not cut.
  if (width < 44) out.append(44 - width, ' ');

  for (const LogField* f : sortedFields(entry.fields)) {
    out += ' ';
    openColour();
    out += f->key;
    closeColour();
    out += '=';
    std::string value;
    appendFieldText(value, f->value);
    if (needsQuoting(value)) {
      text::AppendQuoted(out, value);
    } else {
      out += value;
    }
  }
  out += '\n';
}

// ---- spdlog glue -------------------------------------------------------------------------------

Record::Record(const EntryView& entry)
    : spdlog::details::log_msg(entry.time, spdlog::source_loc{},
                               spdlog::string_view_t(kRecordTag, sizeof kRecordTag - 1), spdlogLevel(entry.level),
                               spdlog::string_view_t(entry.message.data(), entry.message.size())),
      severity(entry.level),
      fields(entry.fields) {}

// The tag's address proves that msg is a Record, which the downcast depends on; comparing the text
// would also let in a foreign logger of the same name. The message and fields in the result are
// borrowed, so the view must not outlive msg.
EntryView ViewOf(const spdlog::details::log_msg& msg) {
  if (msg.logger_name.data() == kRecordTag) {
    const auto& record = static_cast<const Record&>(msg);
    return {record.severity, record.time, std::string_view(msg.payload.data(), msg.payload.size()), record.fields};
  }
  // A plain spdlog message has no fields, and its level can only be translated back approximately.
  return {fromSpdlog(msg.level), msg.time, std::string_view(msg.payload.data(), msg.payload.size()), nullptr};
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line;
  AppendJsonLine(line, ViewOf(msg));
  dest.append(line.data(), line.data() + line.size());
}

// The formatter holds no settings, so a fresh one is as good as a copy.
std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const { return std::make_unique<JsonFormatter>(); }

void TextFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line;
  AppendTextLine(line, ViewOf(msg), StartTime(), colours_);
  dest.append(line.data(), line.data() + line.size());
}

// The colour choice has to go along, or a cloned formatter could print differently from its
// source.
std::unique_ptr<spdlog::formatter> TextFormatter::clone() const { return std::make_unique<TextFormatter>(colours_); }

void StreamSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // Cleared so that a value left by some earlier call is not reported as the reason; if the
  // failing call sets none, EIO stands in.
  errno = 0;
  // Flushing after every message brings a write failure out at the message it belongs to, not at a
  // later one.
  if (std::fwrite(buf.data(), 1, buf.size(), stream_) != buf.size() || std::fflush(stream_) != 0) {
    // errno as the failing call left it (a buffered fwrite succeeds and the flush fails).
    throw std::runtime_error(std::string("write error: ") + std::strerror(errno != 0 ? errno : EIO));
  }
}

// The result is ignored here; sink_it_ has already flushed each message and thrown if that failed.
void StreamSink::flush_() { std::fflush(stream_); }

}  // namespace logdetail

// ---- field values ------------------------------------------------------------------------------

LogValue::LogValue(const LogArg& arg, int) {
  switch (arg.kind) {
    case LogArg::Kind::Text:
      kind_ = Kind::Text;
      // Copies the characters, so a stored field does not depend on the argument's memory.
      text_.assign(arg.text.data, arg.text.size);
      break;
    case LogArg::Kind::Char:
      kind_ = Kind::Text;
      text_.assign(1, arg.ch);
      break;
    case LogArg::Kind::Bool:
      kind_ = Kind::Bool;
      b_ = arg.b;
      break;
    case LogArg::Kind::Int:
      kind_ = Kind::Int;
      i_ = arg.i;
      break;
    case LogArg::Kind::Uint:
      kind_ = Kind::Uint;
      u_ = arg.u;
      break;
    case LogArg::Kind::Float32:
      kind_ = Kind::Float32;
      // Kept in the double member; the kind remembers that it was a float, so that printing uses a
      // float's shortest digits.
      d_ = arg.f;
      break;
    case LogArg::Kind::Float64:
      kind_ = Kind::Float64;
      d_ = arg.d;
      break;
    case LogArg::Kind::Pointer:
    case LogArg::Kind::Custom:
      // Rendered to text now, because the value keeps no reference to the object. With a single
      // argument AppendSprint adds no separator.
      kind_ = Kind::Text;
      logdetail::AppendSprint(text_, {arg});
      break;
    case LogArg::Kind::Null: kind_ = Kind::Null; break;
  }
}

}  // namespace config
