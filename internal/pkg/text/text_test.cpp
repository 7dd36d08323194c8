/*
 * Runs the text functions over tables of input and expected result, mostly with one loop per table
 * that prints the row's text when a check fails. Several outputs start as "x" rather than empty,
 * so a function that overwrites instead of appending fails its rows. UTF-8, UTF-16 and base64 are
 * also turned there and back, which ties the two directions to each other. One test changes
 * process-wide state, the TZ variable, and puts it back before it ends.
 */
#include "internal/pkg/text/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

namespace text {
namespace {

// The expected texts are mostly raw literals, so R"("\x7f")" is six characters: two quotes and the
// four of the escape. In the ill-formed rows every byte gets its own \xNN, so the input could be
// rebuilt from the output.
TEST(Quote, EscapesAsErrorTextsQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"ab\"c\\", R"("ab\"c\\")"},
      {"a\nb\x01", R"("a\nb\x01")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x7f", R"("\x7f")"},
      {"'", R"("'")"},
      {"é\xff", "\"é\\xff\""},
      {"\xf0\x9f\x98\x80 \xe2\x82\xac", "\"\xf0\x9f\x98\x80 \xe2\x82\xac\""},         // printable runes stay
      {"\xc2\x85\xc2\xad\xef\xbb\xbf\xe2\x80\x8b", R"("\u0085\u00ad\ufeff\u200b")"},  // they do not print
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},                                          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                                  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                                                  // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, RuneEscapesItsOwnQuote) {
  std::string out;
  for (char32_t r : {U'\'', U'"', U'\\', U'x', U'\n', char32_t{0x2028}, char32_t{0x1F600}})
    AppendQuotedRune(out, r, '\'');
  EXPECT_EQ(out, "\\'\"\\\\x\\n\\u2028\xf0\x9f\x98\x80");
}

TEST(Utf8, DecodesOneRuneAtATime) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  // The ill-formed rows sit just beyond the limits: e0 9f bf would be U+07FF, which fits in two
  // bytes, and f4 90 80 80 would be U+110000. Their length is 1 even when more bytes follow, so a
  // caller stepping by length looks at the next byte afresh.
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xc0\x80", kReplacementChar, 1, false},          // overlong two-byte
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1, false},  // overlong four-byte
      {"\xed\xa0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"\x80", kReplacementChar, 1, false},
      {"\xe2\x82", kReplacementChar, 1, false},  // truncated
      {"\xe2\x28\xa1", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << Quote(c.in);
    EXPECT_EQ(r.length, c.length) << Quote(c.in);
    EXPECT_EQ(r.valid, c.valid) << Quote(c.in);
    // This works because a valid row holds exactly one rune: the text is well-formed when that
    // rune is valid and takes up the whole input. A row with two runes would need its own expected
    // value.
    EXPECT_EQ(ValidUtf8(c.in), c.valid && r.length == c.in.size()) << Quote(c.in);
    // Only valid rows can come back: an invalid byte decodes to U+FFFD, which encodes as ef bf bd
    // and not as the byte that was read.
    if (c.valid) {
      std::string back;
      AppendUtf8(back, r.value);
      EXPECT_EQ(back, c.in);
    }
  }
  // A surrogate and the first value above the Unicode range each append the three bytes of U+FFFD,
  // so the result is six bytes long.
  std::string replaced;
  for (char32_t r : {char32_t{0xD800}, char32_t{0x110000}}) AppendUtf8(replaced, r);
  EXPECT_EQ(replaced, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, CutsAtTheLastWholeRuneWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  // In the €€ row the runes end at bytes 3 and 6, so a limit of 5 cuts at 3. A first rune longer
  // than the limit leaves nothing, as with the four-byte emoji and 3. The literal "a\xff" "b" is
  // in two pieces because \xffb would be read as a single hex escape.
  for (const Case& c : std::vector<Case>{
           {"abc", 5, "abc"},
           {"abc", 3, "abc"},
           {"abc", 2, "ab"},
           {"a\xc3\xa9", 2, "a"},  // é would end at byte 3
           {"a\xc3\xa9", 3, "a\xc3\xa9"},
           {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},  // €€
           {"a\xff"
            "b",
            2, "a\xff"},  // an invalid byte is one rune
           {"\xf0\x9f\x98\x80", 3, ""},
           {"", 0, ""},
       }) {
    EXPECT_EQ(text::CutUtf8(c.text, c.max), c.cut) << text::Quote(c.text) << " " << c.max;
  }
}

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, an emoji
  const std::u16string w = Utf8ToUtf16(s);
  // U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 is 0xF600, whose upper ten bits 0x3D give
  // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
  EXPECT_EQ(w, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(w), s);
  // The unit after the lone surrogate must survive: 'x' is no second half of a pair, so it is
  // written as itself after the replacement.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");  // lone surrogate
  EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string(1, 0xFFFD));
}

TEST(JsonQuoted, EscapesInEachForm) {
  using Short = JsonEscapes::Short;
  // The forms in use: the JSON writer's (plain and HTML-safe), the log lines', the token
  // claims', the gateway's error texts' and the form handed to the JSON reader.
  const JsonEscapes forms[] = {
      {Short::kAll, false, true},        {Short::kAll, true, true},   {Short::kLineBreaks, true, true},
      {Short::kLineBreaks, true, false}, {Short::kNone, false, true}, {Short::kNone, false, false},
  };
  struct Case {
    std::string in;
    std::string want[6];  // in the order of forms, without the quotes
  };
  const Case cases[] = {
      {"a b/~", {"a b/~", "a b/~", "a b/~", "a b/~", "a b/~", "a b/~"}},
      {"\"\\", {R"(\"\\)", R"(\"\\)", R"(\"\\)", R"(\"\\)", R"(\"\\)", R"(\"\\)"}},
      {"\n\r\t",
       {R"(\n\r\t)", R"(\n\r\t)", R"(\n\r\t)", R"(\n\r\t)", R"(\u000a\u000d\u0009)", R"(\u000a\u000d\u0009)"}},
      {std::string("\b\f\x01\x1f\0", 5),
       {R"(\b\f\u0001\u001f\u0000)", R"(\b\f\u0001\u001f\u0000)", R"(\u0008\u000c\u0001\u001f\u0000)",
        R"(\u0008\u000c\u0001\u001f\u0000)", R"(\u0008\u000c\u0001\u001f\u0000)", R"(\u0008\u000c\u0001\u001f\u0000)"}},
      {"\x7f", {"\x7f", "\x7f", "\x7f", "\x7f", "\x7f", "\x7f"}},
      {"<a>&", {"<a>&", R"(\u003ca\u003e\u0026)", R"(\u003ca\u003e\u0026)", R"(\u003ca\u003e\u0026)", "<a>&", "<a>&"}},
      {"\xe2\x80\xa8|\xe2\x80\xa9",
       {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)", R"(\u2028|\u2029)", R"(\u2028|\u2029)",
        "\xe2\x80\xa8|\xe2\x80\xa9", "\xe2\x80\xa8|\xe2\x80\xa9"}},
      {"\xc3\xa9\xf0\x9f\x98\x80",
       {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80",
        "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"}},
      // Each byte of a sequence that is not well-formed is one replacement, or kept.
      {"a\xff-\xed\xa0\x80",
       {R"(a\ufffd-\ufffd\ufffd\ufffd)", R"(a\ufffd-\ufffd\ufffd\ufffd)", R"(a\ufffd-\ufffd\ufffd\ufffd)",
        "a\xff-\xed\xa0\x80", R"(a\ufffd-\ufffd\ufffd\ufffd)", "a\xff-\xed\xa0\x80"}},
      {"\xe2\x82",
       {R"(\ufffd\ufffd)", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)", "\xe2\x82", R"(\ufffd\ufffd)", "\xe2\x82"}},
  };
  for (const auto& c : cases) {
    for (std::size_t f = 0; f < std::size(forms); ++f) {
      std::string out = "x";
      AppendJsonQuoted(out, c.in, forms[f]);
      EXPECT_EQ(out, "x\"" + c.want[f] + "\"") << "form " << f << ": " << c.want[0];
      // A text told plain is copied as it is.
      if (JsonPlain(c.in, forms[f])) {
        // The check runs one way only. A text may be unchanged and still not be told plain, as é
        // is under the first form, so the reverse is not asserted here.
        EXPECT_EQ(c.want[f], c.in) << "form " << f << ": " << c.want[0];
      }
    }
  }
  EXPECT_TRUE(JsonPlain("a b/~"));
  EXPECT_FALSE(JsonPlain("a\"b"));
  EXPECT_FALSE(JsonPlain("\xc3\xa9"));  // the default form decodes UTF-8
  // This form neither replaces invalid bytes nor looks for U+2028 and U+2029, so bytes above 0x7F
  // need no decoding and count as plain.
  EXPECT_TRUE(JsonPlain("\xc3\xa9", {Short::kNone, false, false}));
  EXPECT_TRUE(JsonPlain("<>"));
  EXPECT_FALSE(JsonPlain("<>", {.html_safe = true}));
}

// Texts are judged a word at a time: every byte, at every place of a word and of the tail, and
// beside bytes that borrow or carry in the word's arithmetic, is judged as AppendJsonQuoted
// writes it.
TEST(JsonQuoted, PlainTextsJudgedByEachByte) {
  const JsonEscapes forms[] = {
      {}, {.html_safe = true}, {.replace_invalid = false}, {JsonEscapes::Short::kNone, false, false}};
  for (const JsonEscapes& form : forms) {
    for (int b = 0; b < 256; ++b) {
      // The fills are an ordinary letter, the highest ASCII byte, the byte just below '"' (0x22)
      // and a control byte. With the last one the other 18 bytes are escaped, so the expected
      // answer is false whatever b is.
      for (const char fill : {'a', '\x7f', '\x21', '\x01'}) {
        // A length of 19 is two eight-byte words and a tail of three, so the byte under test
        // visits each place in both words and in the tail.
        for (std::size_t at = 0; at < 19; ++at) {
          std::string text(19, fill);
          text[at] = static_cast<char>(b);
          std::string quoted;
          AppendJsonQuoted(quoted, text, form);
          // A byte above 0x7F is never judged plain where the form decodes, even when it writes it.
          const bool decodes = form.html_safe || form.replace_invalid;
          // The expected answer comes from the writer's real output, so the two functions cannot
          // drift apart unnoticed. Testing b alone is enough for the high bytes, as no fill is
          // above 0x7F.
          const bool want = quoted == "\"" + text + "\"" && !(decodes && b >= 0x80);
          EXPECT_EQ(JsonPlain(text, form), want) << "byte " << b << " at " << at << " among " << int(fill);
        }
      }
    }
  }
}

TEST(Case, FoldsAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Content-TYPE 09 \xc3\x89"), "content-type 09 \xc3\x89");
  EXPECT_EQ(ToUpper("grpc-metadata-x \xc3\xa9"), "GRPC-METADATA-X \xc3\xa9");
  struct Case {
    std::string a, b;
    bool equal;
  };
  // '@' and '`', '[' and '{', and the second bytes of É and é (0x89 and 0xa9) differ only in bit
  // 0x20, like the two cases of a letter. Folding by that bit without a range check would make
  // these pairs equal.
  const Case cases[] = {
      {"Authorization", "authorization", true},
      {"", "", true},
      {"@[`{", "@[`{", true},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"Host", "Hos", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(HasPrefixFold("Grpc-Metadata-Key", "grpc-metadata-"));
  EXPECT_FALSE(HasPrefixFold("Grpc", "grpc-metadata-"));
}

TEST(Hex, DigitsBothWays) {
  // '/' and ':' are the neighbours of '0' and '9', and 'g' and 'G' follow the last hex letters, so
  // a range that is off by one shows up here.
  const std::pair<char, int> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}};
  for (const auto& [c, v] : values) EXPECT_EQ(HexValue(c), v) << c;
  const std::string bytes("\x00\x1f\xab\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "001fabff");
  EXPECT_EQ(HexEncode(bytes, HexCase::kUpper), "001FABFF");
  EXPECT_EQ(HexDecode("001fABff"), bytes);
  // Empty input is a success holding an empty string, which differs from the nullopt of a failure.
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("0g"), std::nullopt);
  // Only the low four bits count: 0xab & 0xF is 0xb.
  EXPECT_EQ(HexDigit(0xab), 'b');
  EXPECT_EQ(HexDigit(10, HexCase::kUpper), 'A');
  struct Case {
    std::uint64_t v;
    int min_digits;
    HexCase letters;
    std::string want;
  };
  // min_digits pads but never cuts: 0x1F600 with 4 still gives five digits. It may also exceed the
  // 16 digits a 64-bit value can have, as the row with 20 shows.
  const Case cases[] = {
      {0, 1, HexCase::kLower, "0"},
      {0, 2, HexCase::kLower, "00"},
      {0xab, 1, HexCase::kLower, "ab"},
      {0xab, 4, HexCase::kUpper, "00AB"},
      {0x1F600, 4, HexCase::kUpper, "1F600"},
      {~std::uint64_t{0}, 1, HexCase::kLower, "ffffffffffffffff"},
      {0x2028, 20, HexCase::kLower, "00000000000000002028"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendHex(out, c.v, c.min_digits, c.letters);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(Rfc3339Local, WritesTheZonesOffset) {
  // Zones written out in the POSIX form, so that no zone database is needed.
  struct Case {
    const char* zone;
    std::string want;
  };
  // POSIX zones count hours west of Greenwich as positive, so IST-5:30 is written +05:30 and
  // NST3:30 is -03:30. The CET row falls in June, inside its summer time, hence +02:00. In the
  // HST10 row ten hours back from 08:15 also changes the date.
  const Case cases[] = {
      {"UTC0", "2021-06-16T08:15:30Z"},          {"CET-1CEST,M3.5.0,M10.5.0/3", "2021-06-16T10:15:30+02:00"},
      {"IST-5:30", "2021-06-16T13:45:30+05:30"}, {"NST3:30", "2021-06-16T04:45:30-03:30"},
      {"HST10", "2021-06-15T22:15:30-10:00"},
  };
  const char* before = std::getenv("TZ");
  // Copied because the setenv calls below may make the pointer from getenv invalid.
  const std::string saved = before != nullptr ? before : "";
  // 2021-06-16T08:15:30.9Z: the fraction is cut, not rounded.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1623831330900));
  // tzset makes the C library read TZ again, so it follows each change. The checks inside are
  // EXPECT, not ASSERT: a failure must not leave the test before TZ is restored.
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    std::string out = "x";
    AppendRfc3339Local(out, time);
    EXPECT_EQ(out, "x" + c.want) << c.zone;
    EXPECT_EQ(Rfc3339Local(time), c.want) << c.zone;
  }
  // An unset TZ and an empty one select different zones, so an unset variable is removed again
  // rather than set to "".
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(PercentDecode, DecodesEscapesAndNamesTheBrokenOne) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::expected<std::string, std::size_t> want;
  };
  // The error position counts input bytes, not decoded ones: in "%41%4g" the first escape yields
  // one byte, yet the broken one is reported at 3. With plus_is_space, a '+' that comes from %2B
  // stays a plus.
  const Case cases[] = {
      {"a%20b%2Fc%2f", false, "a b/c/"},
      {"a+b%2B", true, "a b+"},
      {"a+b", false, "a+b"},
      {"%00", false, std::string(1, '\0')},
      {"%zz", true, std::unexpected(0)},
      {"ab%4", false, std::unexpected(2)},
      {"ab%", false, std::unexpected(2)},
      {"%41%4g", false, std::unexpected(3)},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
}

constexpr Base64 kUrl{Alphabet::kUrl, Padding::kPadded};
constexpr Base64 kRawStd{Alphabet::kStd, Padding::kRaw};

TEST(Base64, EncodesInEachForm) {
  struct Case {
    std::string in, std, url, raw_url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are the two digits
  // where the alphabets differ. Lengths of one, two and three bytes cover two, one and no "=".
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {std::string("\0\xff", 2), "AP8=", "AP8=", "AP8"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.std);
    EXPECT_EQ(EncodeBase64(c.in, kUrl), c.url);
    EXPECT_EQ(EncodeBase64(c.in, kRawUrl), c.raw_url);
    std::string appended = "x";
    AppendBase64(appended, c.in, kRawUrl);
    EXPECT_EQ(appended, "x" + c.raw_url);
  }
}

TEST(Base64, DecodesAndNamesTheFirstBadByte) {
  constexpr Base64 kEither{Alphabet::kEither, Padding::kOptional};
  constexpr Base64 kStrictStd{Alphabet::kStd, Padding::kPadded, true};
  auto bad = [](std::size_t at) -> std::expected<std::string, std::string> {
    return std::unexpected(IllegalBase64At(at));
  };
  struct Case {
    std::string in;
    Base64 encoding;
    std::expected<std::string, std::string> want;
  };
  // A missing digit or "=" can put the position at the end of the input, as 2 for "Zg" with
  // padding required. A single digit carries six bits, too few for a byte, so "Z" fails. In "Zh=="
  // the 'h' is 33, or 100001, and its last four bits are spare; strict refuses the 1 among them
  // and names that digit.
  const Case cases[] = {
      {"", kStd, ""},
      {"Zm9v", kStd, "foo"},
      {"Zm8=", kStd, "fo"},
      {"Zg==", kStd, "f"},
      {"Zg", kStd, bad(2)},  // padding required
      {"Zg", kRawStd, "f"},
      {"Zg==", kRawStd, bad(2)},
      {"Zg", kRawUrl, "f"},
      {"-_-_", kRawUrl, "\xfb\xff\xbf"},
      {"+/+/", kRawUrl, bad(0)},
      {"-_-_", kStd, bad(0)},
      {"-/+_", kEither, "\xfb\xff\xbf"},  // both alphabets, even mixed
      {"Zg", kEither, "f"},
      {"Zg==", kEither, "f"},
      {"!!", kEither, bad(0)},
      {"a$", kUrl, bad(1)},
      {"Z", kEither, bad(1)},
      {"Zm9vZ", kEither, bad(5)},
      {"Zg=", kEither, bad(2)},
      {"Zm9v=", kEither, bad(4)},
      {"Zg===", kEither, bad(2)},
      {"Zg=A", kEither, bad(3)},
      {"Zh==", kStd, "f"},           // the unused bits are ignored ...
      {"Zh==", kStrictStd, bad(1)},  // ... unless strict
      {"Zg==", kStrictStd, "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in, c.encoding), c.want) << c.in;
  EXPECT_EQ(IllegalBase64At(7), "illegal base64 data at input byte 7");
}

TEST(Base64, EveryByteStringRoundTrips) {
  std::string bytes;
  for (int n = 0; n < 260; ++n) {
    for (Base64 e : {kStd, kUrl, kRawUrl, kRawStd}) {
      // Strict decoding also proves that the encoder leaves the spare bits zero. e is a copy, so
      // the shared constants keep their setting.
      e.strict = true;
      EXPECT_EQ(DecodeBase64(EncodeBase64(bytes, e), e), bytes) << n;
    }
    // Appended after the checks, so the first round tests the empty string and round n tests n
    // bytes. The values run from 255 down to 0 and then wrap to 255, which covers every byte value
    // and every remainder of the length by three.
    bytes += static_cast<char>(255 - n);
  }
}

}  // namespace
}  // namespace text
