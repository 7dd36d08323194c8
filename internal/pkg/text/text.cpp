/*
 * Converts strings between encodings and escaped forms: UTF-8 and UTF-16, quoted text, JSON
 * strings, hex, percent-encoding, Base64 and local timestamps. Text that must be read by code
 * point goes through one UTF-8 decoder, which advances at least one byte whatever it meets, so the
 * loops built on it end on malformed input too. Functions that append write at the end of the
 * caller's string, and several have a counterpart that wraps them around a fresh one. Malformed
 * hex, percent and Base64 input is reported through the return value. The lookup tables are
 * compile-time constants, and no mutable state is kept between calls.
 */
#include "internal/pkg/text/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace text {

// ---- UTF-8 ---------------------------------------------------------------------------------------

Rune DecodeRune(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(); neither this read nor the subtraction in the length check
  // below tests for it.
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  char32_t r = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to the
  // last branch together with stray continuation bytes (80 to BF) and F5 to FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  // A cut sequence costs one byte, not the whole remainder, so its other bytes are judged afresh
  // on the next call: E2 82 at the end of the input yields two replacement characters.
  if (s.size() - i < len) return {kReplacementChar, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range; later ones need just the top bits 10. For C3 A9,
    // r starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, len, true};
}

// Finds the longest prefix within max_bytes that does not split a valid sequence. For "a" followed
// by C3 A9 and a limit of 2, end reaches 1, the next step would reach 3, and "a" is returned. An
// invalid byte counts as one byte and is kept.
std::string_view CutUtf8(std::string_view s, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + DecodeRune(s, end).length;
    if (next > max_bytes) break;
    end = next;
  }
  return s.substr(0, end);
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Most text is ASCII: eight bytes at a time while none has its top bit.
    std::uint64_t eight;
    // The size test must come first, as the copy reads eight bytes. memcpy is used because the
    // position may not be aligned for a 64-bit load. A word with any top bit set falls through to
    // the single-byte steps, and the word test is tried again after each of them.
    if (s.size() - i >= 8 && (std::memcpy(&eight, s.data() + i, 8), (eight & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are replaced before the width
  // is chosen.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: a four-byte sequence becomes two units, and shorter ones or invalid
  // bytes become one.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.length;
    if (r.value >= 0x10000) {
      // U+1F600 leaves v = 0xF600. Its upper ten bits are 0x3D and its lower ten 0x200, which
      // gives the pair D83D DE00.
      const char32_t v = r.value - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r.value);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate directly followed by a low one is joined, and the extra step of i then
    // skips the low half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

// ---- Quoting -------------------------------------------------------------------------------------

bool IsPrint(char32_t r) {
  // Works by exclusion: a code point outside the ranges listed here counts as printable, so U+00A0
  // and U+3000 pass.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // C1 controls, the soft hyphen, the byte-order mark and the invisible format characters.
  if (r < 0xA0 || r == 0xAD || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
  return true;
}

void AppendQuotedRune(std::string& out, char32_t r, char quote) {
  // Must precede the printable test, which would let both characters through bare. Only the quote
  // in use is escaped: inside double quotes a single quote stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      AppendQuotedRune(out, r.value, '"');
    } else {
      // Shows the byte itself instead of U+FFFD, so a genuine U+FFFD in the text, which is
      // printable, remains distinguishable.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    }
    i += r.length;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// ---- JSON strings --------------------------------------------------------------------------------

namespace {

// What a byte asks of the JSON escaper. kJsonEscape: escaped in every form; kJsonHtml: in the
// HTML-safe form; kJsonHigh: starts a multi-byte sequence (or is invalid), to be decoded.
constexpr unsigned char kJsonEscape = 1, kJsonHtml = 2, kJsonHigh = 4;
// Each byte gets at most one class, which is why AppendJsonQuoted can compare a class with
// kJsonHigh directly. Bytes left at 0 are copied in every form.
constexpr auto kJsonByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kJsonEscape;
  t['"'] = kJsonEscape;
  t['\\'] = kJsonEscape;
  t['<'] = kJsonHtml;
  t['>'] = kJsonHtml;
  t['&'] = kJsonHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kJsonHigh;
  return t;
}();

// The classes of bytes the form stops at.
unsigned char JsonStops(const JsonEscapes& form) {
  // The HTML form must also stop at high bytes, because U+2028 and U+2029 are found only by
  // decoding. With neither option set, bytes from 0x80 up are copied without being checked.
  unsigned char stops = kJsonEscape;
  if (form.html_safe) stops |= kJsonHtml;
  if (form.html_safe || form.replace_invalid) stops |= kJsonHigh;
  return stops;
}

void AppendJsonEscape(std::string& out, unsigned char c, JsonEscapes::Short short_forms) {
  using Short = JsonEscapes::Short;
  const char* brief = nullptr;
  switch (c) {
    case '"': brief = "\\\""; break;
    case '\\': brief = "\\\\"; break;
    case '\n': brief = short_forms != Short::kNone ? "\\n" : nullptr; break;
    case '\r': brief = short_forms != Short::kNone ? "\\r" : nullptr; break;
    case '\t': brief = short_forms != Short::kNone ? "\\t" : nullptr; break;
    case '\b': brief = short_forms == Short::kAll ? "\\b" : nullptr; break;
    case '\f': brief = short_forms == Short::kAll ? "\\f" : nullptr; break;
    default: break;
  }
  if (brief != nullptr) {
    out.append(brief, 2);
    return;
  }
  const char u[6] = {'\\', 'u', '0', '0', HexDigit(c >> 4), HexDigit(c)};
  out.append(u, 6);
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s, const JsonEscapes& form) {
  const unsigned char stops = JsonStops(form);
  out.push_back('"');
  std::size_t run = 0;  // start of the stretch of bytes copied as they are
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kJsonByteClass[c];
    if ((cls & stops) == 0) {
      ++i;
      continue;
    }
    if (cls == kJsonHigh) {
      const Rune rune = DecodeRune(s, i);
      const bool line_end = rune.valid && (rune.value == 0x2028 || rune.value == 0x2029);
      // A sequence that needs no change is stepped over without moving run, so it stays in the
      // pending stretch and is copied with its neighbours.
      if (rune.valid ? !(form.html_safe && line_end) : !form.replace_invalid) {
        i += rune.length;
        continue;
      }
      out.append(s.data() + run, i - run);
      // The count 6 is the length of each of the three escapes.
      out.append(!rune.valid ? "\\ufffd" : rune.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += rune.length;
      run = i;
      continue;
    }
    // The pending stretch has to go out before the escape to keep the order; run then restarts
    // just after the escaped byte.
    out.append(s.data() + run, i - run);
    AppendJsonEscape(out, c, form.short_forms);
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// True means AppendJsonQuoted would add only the quotes. False is weaker: in the HTML form any
// non-ASCII byte gives false, even where nothing would be escaped.
bool JsonPlain(std::string_view s, const JsonEscapes& form) {
  const unsigned char stops = JsonStops(form);
  // Eight bytes at a time: a word's bytes hold a stop when one of these tests sets a high bit
  // (each is exact as a whole, though not byte by byte).
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
  // Subtracting 1 from a zero byte sets its top bit, and ~v drops bytes that had it already. The
  // XORs below turn the byte sought into zero.
  const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The first term finds control bytes: 0x0A - 0x20 wraps to 0xEA with the top bit set, while
    // 0x41 - 0x20 = 0x21 has it clear.
    std::uint64_t hit = ((w - 0x20 * kOnes) & ~w & kHighBits) | zero(w ^ ('"' * kOnes)) | zero(w ^ ('\\' * kOnes));
    if (stops & kJsonHtml) hit |= zero(w ^ ('<' * kOnes)) | zero(w ^ ('>' * kOnes)) | zero(w ^ ('&' * kOnes));
    if (stops & kJsonHigh) hit |= w & kHighBits;
    if (hit != 0) return false;
  }
  for (; n > 0; ++p, --n)
    if ((kJsonByteClass[static_cast<unsigned char>(*p)] & stops) != 0) return false;
  return true;
}

// ---- ASCII case ----------------------------------------------------------------------------------

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// ---- Hex and percent-decoding --------------------------------------------------------------------

void AppendHex(std::string& out, std::uint64_t v, int min_digits, HexCase letters) {
  // Starting at one makes zero print as "0", and the bound of 16 keeps the shift below 64. With v
  // = 0x1F and min_digits = 4, two digits become four and the shifts 12, 8, 4, 0 give 0, 0, 1, F.
  int digits = 1;
  while (digits < 16 && (v >> (4 * digits)) != 0) ++digits;
  digits = std::max(digits, min_digits);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    // When min_digits exceeds 16 the shift can reach 64 or more, which is undefined in C++, so
    // those places are written as zeros.
    out += shift < 64 ? HexDigit(static_cast<unsigned>(v >> shift), letters) : '0';
  }
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += HexDigit(c >> 4, letters);
    out += HexDigit(c, letters);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view digits) {
  std::string out;
  if (!AppendHexDecoded(out, digits)) return std::nullopt;
  return out;
}

// An odd length is refused before out is touched. A bad digit is found only on the way, so on
// false out may already hold the bytes decoded before it; HexDecode discards its string in that
// case.
bool AppendHexDecoded(std::string& out, std::string_view digits) {
  if (digits.size() % 2 != 0) return false;
  out.reserve(out.size() + digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = HexValue(digits[i]), lo = HexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

result::Kept<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The error is the index of the percent sign. The bounds test comes first so that both
      // digits exist before they are read: "a%4" fails with 1.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::unexpected(i);
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Together with the loop's own step this passes the whole escape. The decoded character is
      // not looked at again, so "%2B" stays a plus even when plus_is_space is set.
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Base64 --------------------------------------------------------------------------------------

namespace {

constexpr char kStdDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte in each alphabet, -1 for none.
struct DigitValues {
  // In the table either, both alphabets' characters for 62 and 63 are accepted, even mixed within
  // one input.
  std::array<signed char, 256> std, url, either;
};

constexpr DigitValues kDigitValues = [] {
  DigitValues t{};
  t.std.fill(-1);
  t.url.fill(-1);
  t.either.fill(-1);
  for (int i = 0; i < 64; ++i) {
    t.std[static_cast<unsigned char>(kStdDigits[i])] = static_cast<signed char>(i);
    t.url[static_cast<unsigned char>(kUrlDigits[i])] = static_cast<signed char>(i);
    t.either[static_cast<unsigned char>(kStdDigits[i])] = static_cast<signed char>(i);
    t.either[static_cast<unsigned char>(kUrlDigits[i])] = static_cast<signed char>(i);
  }
  return t;
}();

}  // namespace

std::string IllegalBase64At(std::size_t position) {
  return "illegal base64 data at input byte " + std::to_string(position);
}

void AppendBase64(std::string& out, std::string_view bytes, Base64 encoding) {
  const char* digits = encoding.alphabet == Alphabet::kUrl ? kUrlDigits : kStdDigits;
  const bool pad = encoding.padding != Padding::kRaw;
  const std::size_t at = out.size();
  // Reserves room for the padded length, trimmed at the end to what was written: four bytes get 8
  // characters, of which the raw form keeps 6. The resize may move the buffer, so p is taken after
  // it, and bytes must not point into out.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
    *p++ = digits[v >> 18];
    *p++ = digits[(v >> 12) & 63];
    *p++ = digits[(v >> 6) & 63];
    *p++ = digits[v & 63];
  }
  // One leftover byte needs two digits and two need three, with the missing low bits zero. The
  // byte 4D gives 19 and 16, "TQ", and padding makes it "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    std::uint32_t v = std::uint32_t{d[i]} << 16;
    if (rest == 2) v |= std::uint32_t{d[i + 1]} << 8;
    *p++ = digits[v >> 18];
    *p++ = digits[(v >> 12) & 63];
    if (rest == 2) *p++ = digits[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) *p++ = '=';
      *p++ = '=';
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string EncodeBase64(std::string_view bytes, Base64 encoding) {
  std::string out;
  AppendBase64(out, bytes, encoding);
  return out;
}

result::Kept<std::string, std::string> DecodeBase64(std::string_view s, Base64 encoding) {
  const auto& values = encoding.alphabet == Alphabet::kStd   ? kDigitValues.std
                       : encoding.alphabet == Alphabet::kUrl ? kDigitValues.url
                                                             : kDigitValues.either;
  std::string out;
  // The extra 2 covers a last group without padding, which holds one or two bytes.
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const int d = values[static_cast<unsigned char>(s[i])];
    if (d < 0) {
      // Unless the form is raw, the first '=' ends the data; the loop after this one then accepts
      // nothing but '='.
      if (s[i] == '=' && encoding.padding != Padding::kRaw) break;
      return std::unexpected(IllegalBase64At(i));
    }
    // Bits already written are left to drift out at the top. Only the lowest bits are read, and
    // over a group of four digits the count left after each is 6, 4, 2, 0.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  const std::size_t data = i;
  for (; i < s.size(); ++i) {
    if (s[i] != '=') return std::unexpected(IllegalBase64At(i));
  }
  // A single digit beyond a multiple of four holds six bits, too few for a byte. "TQ==" passes,
  // "TQ=" fails on its total length, and "TWFu====" fails for having more than two signs.
  const std::size_t padding = s.size() - data;
  // Padding, when there is some, fills the last quantum exactly.
  if (data % 4 == 1 || (padding > 0 && (s.size() % 4 != 0 || padding > 2))) {
    return std::unexpected(IllegalBase64At(data));
  }
  // Catches required padding that is absent altogether, such as "TQ".
  if (encoding.padding == Padding::kPadded && s.size() % 4 != 0) return std::unexpected(IllegalBase64At(data));
  // Strict mode demands that the unused low bits be zero, so each byte string has one spelling per
  // alphabet and padding style. "TR==" leaves 0001 and is refused at index 1. With no data, bits
  // is 0 and the mask is empty, so data - 1 is not evaluated.
  if (encoding.strict && (buffer & ((1u << bits) - 1)) != 0) return std::unexpected(IllegalBase64At(data - 1));
  return out;
}

// ---- Time ----------------------------------------------------------------------------------------

void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point time) {
  // Rounds towards the past, so half a second before 1970 becomes -1, where plain truncation would
  // give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Fills a local struct instead of the shared one that localtime returns, so concurrent calls do
  // not overwrite each other's result.
  localtime_r(&t, &local);
  char buf[48];
  out.append(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local));
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the division works on the magnitude: -12600 gives 3 hours and
  // 1800 / 60 = 30 minutes, "-03:30". Seconds in an offset are dropped.
  offset = std::labs(offset);
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", offset / 3600, (offset % 3600) / 60);
  out += buf;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point time) {
  std::string out;
  AppendRfc3339Local(out, time);
  return out;
}

}  // namespace text
