// The text functions every package shares: Go-style quoting, UTF-8 runes, ASCII case, hex
// digits, percent-decoding and base64. A leaf: it depends on nothing of ours.
//
//   text::Quote("a\tb\xff")                       // "\"a\\tb\\xff\""
//   text::EncodeBase64("hi", text::kRawUrl)       // "aGk"
//   text::DecodeBase64("aGk=", text::kStd)        // "hi", or "illegal base64 data at input byte N"
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// ---- ASCII case ----------------------------------------------------------------------------------

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when ASCII letters are folded; other bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// ---- Hex and percent-decoding --------------------------------------------------------------------

// The value of a hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { kLower, kUpper };

// Two digits per byte.
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);
// Decodes pairs of digits of either case; nullopt for an odd length or a non-digit.
std::optional<std::string> HexDecode(std::string_view digits);
// HexDecode appending to `out`; false, with `out` holding part of the bytes, where HexDecode
// gives nullopt.
bool AppendHexDecoded(std::string& out, std::string_view digits);

// Decodes %XX escapes (and "+" as a space when plus_is_space). A broken escape gives its
// position in s (at most three bytes from there are the escape as written).
std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space);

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
std::expected<std::string, std::string> DecodeBase64(std::string_view s, Base64 encoding);
std::string IllegalBase64At(std::size_t position);

}  // namespace text
