/*
 * Checks that build settings turn into a version record and that the record's build date turns
 * back into text. Two helpers each make settings in which one text varies, and tables of texts
 * with expected results are run through MakeAppVersion. Bad number texts must come out as 0 and
 * bad dates as the current time, which is checked against clock readings taken around the call.
 * The last tests take BuildDateText by itself and then as the inverse of the date parsing.
 */
#include "pkg/version/version.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace version {
namespace {

// The settings hold views, not copies, so the text behind number must outlive the returned value;
// the string literals used here do.
BuildSettings withNumber(std::string_view number) {
  return BuildSettings{"0.6.0", number, "v0.5.2-371-gcc27f2b-dirty", "cc27f2b33dc4d03a181d0348d5e0ee8d6463e87a",
                       "2021-06-16T19:22:38Z"};
}

BuildSettings withDate(std::string_view date) { return BuildSettings{"0.6.0", "00060000", "g", "c", date}; }

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(GetAppVersion, FillsEveryFieldFromTheSettings) {
  auto record = MakeAppVersion(withNumber("00060000"));
  EXPECT_EQ(record.version(), "0.6.0");
  // Leading zeros do not make the text octal: "00060000" is read as decimal 60000.
  EXPECT_EQ(record.version_number(), 60000u);
  EXPECT_EQ(record.gitversion(), "v0.5.2-371-gcc27f2b-dirty");
  EXPECT_EQ(record.gitcommit(), "cc27f2b33dc4d03a181d0348d5e0ee8d6463e87a");
  EXPECT_EQ(record.builddate().seconds(), 1623871358);  // 2021-06-16 19:22:38 UTC
  EXPECT_EQ(record.builddate().nanos(), 0);
  EXPECT_EQ(BuildDateText(record.builddate()), "2021-06-16T19:22:38Z");
}

TEST(GetAppVersion, VersionNumberText) {
  struct Case {
    std::string_view text;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"00060000", 60000},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"", 0},
      {"abc", 0},
      {"6.0", 0},
      {" 60000", 0},
      {"-5", 0},
      {"4294967296", 0},            // does not fit 32 bits
      {"99999999999999999999", 0},  // does not fit 64 bits
  };
  for (const auto& c : cases) {
    // The quotes make an empty text or a leading blank visible in a failure message.
    EXPECT_EQ(MakeAppVersion(withNumber(c.text)).version_number(), c.want) << '"' << c.text << '"';
  }
}

TEST(GetAppVersion, BuildDateInRFC3339) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Offsets are taken out to reach UTC: 21:22:38+02:00 and 17:22:38-02:00 are both 19:22:38Z. A
  // fraction is cut after nine digits, so .123456789123 gives 123456789 nanoseconds.
  const Case cases[] = {
      {"2021-06-16T19:22:38Z", 1623871358, 0},
      {"2021-06-16T21:22:38+02:00", 1623871358, 0},
      {"2021-06-16T17:22:38-02:00", 1623871358, 0},
      {"2021-06-16T19:22:38.5Z", 1623871358, 500000000},
      {"2021-06-16T19:22:38.123456789123Z", 1623871358, 123456789},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : cases) {
    // The date is copied because the record is a temporary that ends with this statement; a
    // reference into it would dangle.
    auto date = MakeAppVersion(withDate(c.text)).builddate();
    EXPECT_EQ(date.seconds(), c.seconds) << c.text;
    EXPECT_EQ(date.nanos(), c.nanos) << c.text;
  }
}

TEST(GetAppVersion, BadBuildDateGivesTheTimeOfTheCall) {
  const std::string_view bad[] = {
      "",
      "2021-06-16",
      "2021-06-16 19:22:38Z",  // blank in place of T
      "2021-06-16T19:22:38",   // no zone
      "2021-06-16T19:22:38z",
      "2021-02-30T00:00:00Z",  // no such day
      "2021-06-16T24:00:00Z",
      "2021-06-16T19:22:38.Z",
      "2021-06-16T19:22:38+0200",
      "2021-06-16T19:22:38Z trailing",
      "0000-12-31T23:59:59Z",       // before year 1
      "0001-01-01T00:00:00+01:00",  // year 0 in UTC
  };
  for (auto text : bad) {
    // Both readings are cut to whole seconds, like the seconds field, so a call within a single
    // second still satisfies before <= date <= after.
    std::int64_t before = nowSeconds();
    auto date = MakeAppVersion(withDate(text)).builddate();
    std::int64_t after = nowSeconds();
    EXPECT_GE(date.seconds(), before) << text;
    EXPECT_LE(date.seconds(), after) << text;
  }
}

TEST(BuildDateText, RFC3339InUTCWithTheFractionOnlyWhenNotZero) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string_view want;
  };
  const Case cases[] = {
      {1623871358, 0, "2021-06-16T19:22:38Z"},
      {1623871358, 7, "2021-06-16T19:22:38.000000007Z"},
      {1623871358, 250000000, "2021-06-16T19:22:38.25Z"},
      {1798172857, 0, "2026-12-25T04:27:37Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp date;
    date.set_seconds(c.seconds);
    date.set_nanos(c.nanos);
    EXPECT_EQ(BuildDateText(date), c.want) << c.seconds << " " << c.nanos;
  }
}

// The text reads back as the build date it was written from.
TEST(BuildDateText, ReadsBackAsTheSameDate) {
  // Each text is already in the form BuildDateText writes, UTC with no trailing zeros. A date with
  // an offset such as +02:00 would come back as different text for the same instant.
  for (std::string_view date : {"2021-06-16T19:22:38Z", "2026-12-24T22:27:37.5Z", "1999-01-01T00:00:00.000000001Z"}) {
    auto record = MakeAppVersion(withDate(date));
    EXPECT_EQ(BuildDateText(record.builddate()), date);
  }
}

}  // namespace
}  // namespace version
