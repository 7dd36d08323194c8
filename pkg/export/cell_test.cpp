/*
 * Checks the text repair, the day serials and the range check directly, with no workbook involved.
 * The tables run under EXPECT macros, so a failing case is named and the rest still run.
 */
#include "pkg/export/cell.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

TEST(CellText, KeepsValidTextAndRepairsTheRest) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string face = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Invalid bytes are replaced one by one: the three bytes of a surrogate half give three U+FFFD,
  // while U+FFFE is well formed and gives one. At the limit the euro sign's three bytes count as
  // one unit, so it fits after 32766 letters; a face would make 32768.
  const Case cases[] = {
      {"plain", "Ana Lee, 12 €", "Ana Lee, 12 €"},
      {"empty", "", ""},
      {"tabs and new lines stay", "a\tb\nc", "a\tb\nc"},
      {"stray byte", "a\xFFz", "a" + bad + "z"},
      {"cut sequence at the end", "a\xE2\x82", "a" + bad + bad},
      {"overlong slash", "\xC0\xAF", bad + bad},
      {"surrogate half", "\xED\xA0\x80", bad + bad + bad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"non-character", "\xEF\xBF\xBE", bad},
      {"nul", std::string("a\0b", 3), "a_x0000_b"},
      {"literal escape", "_x0041_ and _X00ff_", "_x005F_x0041_ and _x005F_X00ff_"},
      {"not an escape", "_x004G_ _x004_", "_x004G_ _x004_"},
      {"longest ascii", std::string(32767, 'a'), std::string(32767, 'a')},
      {"cut ascii", std::string(40000, 'a'), std::string(32767, 'a')},
      {"cut between characters", std::string(32766, 'a') + euro + euro, std::string(32766, 'a') + euro},
      {"a pair does not fit in one place", std::string(32766, 'a') + face, std::string(32766, 'a')},
      {"a pair fits in two", std::string(32765, 'a') + face + "b", std::string(32765, 'a') + face},
  };
  for (const Case& c : cases) EXPECT_EQ(CellText(c.in), c.want) << c.name;
}

TEST(DateSerial, CountsDaysFrom30December1899) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    double want;
  };
  // 25569 is the serial of 1970-01-01. Earlier moments round down to their day: -64800 s is -0.75
  // days, hence 25568.25. 1714552215 s is 19844 days and 30615 s, and 19844 + 25569 = 45413.
  const Case cases[] = {
      {0, 0, 25569.0},
      {43200, 0, 25569.5},
      {-2209161600, 0, 0.0},          // 1899-12-30
      {-86400 + 21600, 0, 25568.25},  // 1969-12-31T06:00
      {1714552215, 0, 45413.0 + 30615.0 / 86400.0},
      {0, 864'000'000, 25569.00001},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(DateSerial(DateTime{c.seconds, c.nanos}), c.want) << c.seconds;
}

// The accepted values are the two ends of the range; the next two lie one second beyond them.
TEST(CheckDateTime, AcceptsYears1To9999) {
  EXPECT_TRUE(CheckDateTime({-62135596800, 0}));
  EXPECT_TRUE(CheckDateTime({253402300799, 999'999'999}));
  EXPECT_FALSE(CheckDateTime({-62135596801, 0}));
  EXPECT_FALSE(CheckDateTime({253402300800, 0}));
  EXPECT_FALSE(CheckDateTime({0, -1}));
  EXPECT_FALSE(CheckDateTime({0, 1'000'000'000}));
}

}  // namespace
}  // namespace exporter
