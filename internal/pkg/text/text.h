// The text functions every package shares: Go-style quoting, JSON strings, UTF-8 runes, ASCII
// case, hex digits, percent-decoding, base64 and the local time in RFC 3339. A leaf: it depends
// on nothing of ours.
//
//   text::Quote("a\tb\xff")                       // "\"a\\tb\\xff\""
//   text::AppendJsonQuoted(out, "a<b", {.html_safe = true})  // "\"a\\u003cb\""
//   text::EncodeBase64("hi", text::kRawUrl)       // "aGk"
//   text::DecodeBase64("aGk=", text::kStd)        // "hi", or "illegal base64 data at input byte N"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace text {

// ---- UTF-8 ---------------------------------------------------------------------------------------

struct Rune {
  char32_t value;      // U+FFFD when !valid
  std::size_t length;  // bytes taken: 1 for an invalid or truncated sequence
  bool valid;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The rune at s[i] (i < s.size()). Well-formed UTF-8 only: no overlong forms, no surrogates,
// nothing above U+10FFFF; anything else is one invalid byte.
Rune DecodeRune(std::string_view s, std::size_t i);

// Whether the whole text is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// The UTF-8 bytes of r; a surrogate or a value above U+10FFFF gives U+FFFD.
void AppendUtf8(std::string& out, char32_t r);

// The longest start of s that ends on a whole rune and holds at most max_bytes bytes, for a
// fixed-size field; an invalid byte counts as one rune.
std::string_view CutUtf8(std::string_view s, std::size_t max_bytes);

// UTF-16 forms, for wire formats and APIs that speak it. An invalid UTF-8 byte, or a lone
// surrogate in UTF-16, becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// ---- Quoting -------------------------------------------------------------------------------------

// Whether a rune is shown as it is inside quotes.
bool IsPrint(char32_t r);

// The text in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for control and
// invalid bytes, \uNNNN or \UNNNNNNNN for other runes that do not print.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// One rune with the same escapes, `quote` ('"' or '\'') being the one escaped; no quotes added.
void AppendQuotedRune(std::string& out, char32_t r, char quote);

// ---- JSON strings --------------------------------------------------------------------------------

// How a text is written as a JSON string. Every form escapes '"', '\\' and the control bytes,
// a control byte without a short form as \u00XX; the readers of each output expect its form.
struct JsonEscapes {
  enum class Short {
    kNone,        // only \" and \\ (a newline is \u000a)
    kLineBreaks,  // and \n \r \t
    kAll,         // and \b \f
  };
  Short short_forms = Short::kAll;
  // '<', '>' and '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029: the text
  // cannot end a script element or a line of script that it is pasted into.
  bool html_safe = false;
  // A byte that does not start well-formed UTF-8 as \ufffd; kept as it is otherwise.
  bool replace_invalid = true;
};

// The text in double quotes in the given form.
void AppendJsonQuoted(std::string& out, std::string_view s, const JsonEscapes& form = {});

// Whether AppendJsonQuoted writes s unchanged between its quotes, told without decoding: where
// the form looks at UTF-8, any byte above 0x7F counts as a change. A cheap test before a copy.
bool JsonPlain(std::string_view s, const JsonEscapes& form = {});

// ---- ASCII case ----------------------------------------------------------------------------------

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when ASCII letters are folded; other bytes compare as they are. Inline, as header names
// are looked up by it in a row, mostly among names of another length.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}
constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// ---- Hex and percent-decoding --------------------------------------------------------------------

// The value of a hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { kLower, kUpper };

// The digit of the low four bits of v.
constexpr char HexDigit(unsigned v, HexCase letters = HexCase::kLower) {
  return (letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}

// v in hexadecimal, with zeros in front up to min_digits.
void AppendHex(std::string& out, std::uint64_t v, int min_digits = 1, HexCase letters = HexCase::kLower);

// Two digits per byte.
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);
// Decodes pairs of digits of either case; nullopt for an odd length or a non-digit.
std::optional<std::string> HexDecode(std::string_view digits);
// HexDecode appending to `out`; false, with `out` holding part of the bytes, where HexDecode
// gives nullopt.
bool AppendHexDecoded(std::string& out, std::string_view digits);

// Decodes %XX escapes (and "+" as a space when plus_is_space). A broken escape gives its
// position in s (at most three bytes from there are the escape as written).
result::Kept<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space);

// ---- Base64 --------------------------------------------------------------------------------------

enum class Alphabet {
  kStd,     // + /
  kUrl,     // - _
  kEither,  // decoding only: both, even mixed
};

enum class Padding {
  kPadded,    // "=" up to a multiple of four, required when decoding
  kRaw,       // no "="
  kOptional,  // decoding only: either form
};

struct Base64 {
  Alphabet alphabet;
  Padding padding;
  // Decoding: the bits left over in the last digit must be zero (one text per byte string).
  bool strict = false;
};

inline constexpr Base64 kStd{Alphabet::kStd, Padding::kPadded};
inline constexpr Base64 kRawUrl{Alphabet::kUrl, Padding::kRaw};

void AppendBase64(std::string& out, std::string_view bytes, Base64 encoding = kStd);
std::string EncodeBase64(std::string_view bytes, Base64 encoding = kStd);

// The error reads "illegal base64 data at input byte N", N the first position that does not fit.
result::Kept<std::string, std::string> DecodeBase64(std::string_view s, Base64 encoding);
std::string IllegalBase64At(std::size_t position);

// ---- Time ----------------------------------------------------------------------------------------

// The time in the local zone as RFC 3339 to the whole second: "2024-05-06T07:08:09+02:00", with
// "Z" where the zone's offset is zero.
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point time);
std::string Rfc3339Local(std::chrono::system_clock::time_point time);

}  // namespace text
