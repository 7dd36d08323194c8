#include "internal/pkg/normalize/normalize.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace normalize {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// A case prints as its name, so that test names and listings do not carry its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NormalizeTable : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeTable, GivesTheCanonicalForm) {
  const Case& c = GetParam();
  auto got = Normalize(c.in);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, c.want);
}

const Case kCases[] = {
    // The examples every writer of accounts relies on.
    {"spaces and accents", "  Caf\u00e9  Cr\u00e8me ", "cafe--creme"},
    {"marks on capitals", "\u00c4rger_\u00d1and\u00fa", "arger_nandu"},
    {"capitals", "ADMIN", "admin"},
    {"empty", "", ""},
    {"inner space to hyphen", "  Ni\u00f1o \u00c9bano ", "nino-ebano"},
    {"only white space", " \t\n\u3000 ", ""},
    // Case: the simple mapping, one character at a time, without context or locale.
    {"final sigma stays medial", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
    {"dotted capital I", "\u0130stanbul", "istanbul"},
    {"sharp s is not folded", "Stra\u00dfe", "stra\u00dfe"},
    // Marks: precomposed and combining forms meet; several marks on one letter all go.
    {"combining acute", "Cafe\u0301", "cafe"},
    {"stacked marks", "Nguy\u1ec5n", "nguyen"},
    {"spacing accent stays", "a\u00b4b", "a\u00b4b"},
    // Composition: what decomposes without a mark comes back whole.
    {"hangul recomposes", "\ud55c\uae00", "\ud55c\uae00"},
    {"compatibility forms are kept", "\ufb01le", "\ufb01le"},
    // White space: only U+0020 inside becomes a hyphen; other kinds stay, the edges go.
    {"tab inside stays", "a\tb", "a\tb"},
    {"no-break space inside stays", "a\u00a0b", "a\u00a0b"},
    {"ideographic space at the edges", "\u3000x\u3000", "x"},
    {"hyphen and space meet", "a -b", "a--b"},
    // Invalid UTF-8: each stray byte becomes U+FFFD.
    {"stray byte",
     "a\xff"
     "b",
     "a\ufffd"
     "b"},
    {"cut sequence", "\xe2\x82", "\ufffd\ufffd"},
    {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
    {"overlong slash", "\xc0\xaf", "\ufffd\ufffd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
    {"valid four bytes", "\xf0\x9f\x98\x80", "\U0001f600"},
};

INSTANTIATE_TEST_SUITE_P(Names, NormalizeTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Names are kept at Unicode 13.0, whatever the installed character data: a capital letter and a
// non-spacing mark assigned in 14.0 were unassigned then and pass unchanged.
TEST(Normalize, CharactersAfterUnicode13AreLeftAlone) {
  UVersionInfo age;
  u_charAge(0x2C2F, age);  // GLAGOLITIC CAPITAL LETTER CAUDATE CHI
  if (age[0] < 14) GTEST_SKIP() << "the installed ICU predates Unicode 14";
  EXPECT_EQ(u_tolower(0x2C2F), 0x2C5F) << "the installed data do map it";
  ASSERT_EQ(u_charType(0x1AC1), U_NON_SPACING_MARK);

  auto got = Normalize("\u2c2f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "\u2c2f");
  got = Normalize("a\u1ac1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "a\u1ac1");
}

TEST(Normalize, IsStable) {
  for (const Case& c : kCases) {
    auto once = Normalize(c.in);
    ASSERT_TRUE(once) << once.error();
    auto twice = Normalize(*once);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(*twice, *once) << c.name;
  }
}

}  // namespace
}  // namespace normalize
