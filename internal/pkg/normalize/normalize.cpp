#include "internal/pkg/normalize/normalize.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/pkg/text/text.h"

namespace normalize {
namespace {

constexpr std::string_view kContext = "cannot nomalize v_UsersDOVAD place";

std::unexpected<std::string> failure(std::string_view cause) {
  std::string text(kContext);
  text += ": ";
  text += cause;
  return std::unexpected<std::string>(std::move(text));
}

// The installed ICU may know a newer Unicode than the one user names are kept at. A character
// assigned after 13.0 was unassigned then: no case mapping, no decomposition, not a mark.
struct Data {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::UnicodeSet> assigned;
  std::unique_ptr<icu::FilteredNormalizer2> nfd, nfc;

  Data() {
    assigned = std::make_unique<icu::UnicodeSet>(icu::UnicodeString(u"[:age=13.0:]"), status);
    if (U_FAILURE(status)) return;
    assigned->freeze();
    const icu::Normalizer2* d = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return;
    const icu::Normalizer2* c = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return;
    nfd = std::make_unique<icu::FilteredNormalizer2>(*d, *assigned);
    nfc = std::make_unique<icu::FilteredNormalizer2>(*c, *assigned);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

// Decodes UTF-8 one code point at a time; a byte that does not start a complete, shortest,
// non-surrogate sequence stands for itself and becomes U+FFFD.
std::vector<UChar32> decode(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s, i);
    out.push_back(static_cast<UChar32>(r.value));
    i += r.length;
  }
  return out;
}

}  // namespace

result::Kept<std::string, std::string> Normalize(std::string_view text) {
  const Data& d = data();
  if (U_FAILURE(d.status)) return failure(u_errorName(d.status));

  // 1. Simple lower-case mapping, code point by code point.
  std::vector<UChar32> cps = decode(text);
  for (UChar32& c : cps) {
    if (d.assigned->contains(c)) c = u_tolower(c);
  }

  // 2. Surrounding white space.
  std::size_t first = 0, last = cps.size();
  while (first < last && u_hasBinaryProperty(cps[first], UCHAR_WHITE_SPACE)) ++first;
  while (last > first && u_hasBinaryProperty(cps[last - 1], UCHAR_WHITE_SPACE)) --last;

  // 3. One hyphen for every inner space; other white space stays.
  icu::UnicodeString s;
  for (std::size_t i = first; i < last; ++i) s.append(cps[i] == 0x20 ? UChar32{'-'} : cps[i]);

  // 4-6. Decompose, drop non-spacing marks, compose.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed;
  d.nfd->normalize(s, decomposed, status);
  if (U_FAILURE(status)) return failure(u_errorName(status));
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK && d.assigned->contains(c)) continue;
    bare.append(c);
  }
  icu::UnicodeString composed;
  d.nfc->normalize(bare, composed, status);
  if (U_FAILURE(status)) return failure(u_errorName(status));

  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace normalize
