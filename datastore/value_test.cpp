/*
 * Checks the time stamp codec, error wrapping and the conversion of a Value to a C++ type, without
 * a database. The codec tests go from the stored form, in both directions, through the years
 * refused and the looser forms accepted to malformed text. Tables of cases drive most of them, and
 * the failing text or value is printed with many of the checks.
 */
#include "datastore/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datastore/error.h"
#include "datastore/row.h"
#include "datastore/testing.h"

namespace datastore {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

using testing::at;

TEST(DbDateTimeCodec, FormatsAndParsesTheStoredForm) {
  // The years 1 and 9999 are the inclusive ends of the range. The 1969 case has a negative count
  // of seconds, which goes wrong if the day is rounded toward zero.
  const struct {
    DateTime t;
    const char* text;
  } cases[] = {
      {at(1970, 1, 1), "1970-01-01 00:00:00"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29 23:59:59"},
      {at(1, 1, 1), "0001-01-01 00:00:00"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"},
      {at(1969, 12, 31, 12, 0, 1), "1969-12-31 12:00:01"},
  };
  for (const auto& c : cases) {
    auto f = FormatDateTime(c.t);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(*f, c.text);
    auto p = ParseDateTime(c.text);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(*p, c.t) << c.text;
  }
}

TEST(DbDateTimeCodec, RefusesYearsOutsideOneTo9999) {
  // The first two lie just outside the range: one second before its start and one second after its
  // end.
  for (DateTime t : {at(1, 1, 1) - seconds{1}, at(10000, 1, 1), at(-5, 6, 1)}) {
    auto f = FormatDateTime(t);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ErrorKind::Argument);
    EXPECT_THAT(f.error().text, HasSubstr("outside years 1 to 9999"));
  }
}

TEST(DbDateTimeCodec, ReadsOtherCommonForms) {
  // The offsets are chosen to show their direction: +02:00 takes 07:08:09 back to 05:08:09, and
  // -01:00 carries 23:30 over midnight into the next day.
  const struct {
    const char* text;
    DateTime want;
  } cases[] = {
      {"2024-05-06", at(2024, 5, 6)},
      {"2024-05-06T07:08:09", at(2024, 5, 6, 7, 8, 9)},
      {"2024-05-06T07:08:09Z", at(2024, 5, 6, 7, 8, 9)},
      {"2024-05-06 07:08:09.123456", at(2024, 5, 6, 7, 8, 9)},
      {"2024-05-06T07:08:09.5+02:00", at(2024, 5, 6, 5, 8, 9)},
      {"2024-05-06T23:30:00-01:00", at(2024, 5, 7, 0, 30, 0)},
      {"2024-05-06 07:08:09+0530", at(2024, 5, 6, 1, 38, 9)},
  };
  for (const auto& c : cases) {
    auto p = ParseDateTime(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text;
    EXPECT_EQ(*p, c.want) << c.text;
  }
}

TEST(DbDateTimeCodec, RefusesMalformedText) {
  for (const char* text : {"", "2024", "2023-02-29", "2024-13-01", "2024-01-01 24:00:00", "2024-01-01 10:60:00",
                           "2024-01-01 10:00", "2024-01-01 10:00:00 UTC", "2024-01-01x", "0000-01-01 00:00:00",
                           "2024-01-01 10:00:00.", "24-01-01 10:00:00", "2024-1-01"}) {
    // The texts fail for different reasons, among them a day that does not exist, hour 24, absent
    // seconds, trailing characters, year 0 and a dot with no digits after it.
    auto p = ParseDateTime(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().kind, ErrorKind::Conversion) << text;
    EXPECT_THAT(p.error().text, HasSubstr("could not parse timestamp")) << text;
  }
}

TEST(DbError, WrappingKeepsKindAndCode) {
  Error cause = MakeError(ErrorKind::NoRows, std::string(kNoRowsText), 42);
  Error e = cause.Wrap("cannot get user row").Wrap("cannot update user 7");
  EXPECT_TRUE(e.Is(ErrorKind::NoRows));
  EXPECT_EQ(e.code, 42);
  // The last wrap stands first, and the original cause ends the line.
  EXPECT_EQ(e.text, "cannot update user 7: cannot get user row: no rows in result set");
}

TEST(DbValueConversion, ReadsWithoutLossOrFails) {
  struct Case {
    Value v;
    bool ok;
  };
  // Unsigned 32-bit: the id type of every record.
  for (const auto& c : {Case{Value(0), true}, Case{Value(4294967295LL), true}, Case{Value(-1), false},
                        Case{Value(4294967296LL), false}, Case{Value("12"), true}, Case{Value("12x"), false},
                        Case{Value(3.0), true}, Case{Value(3.5), false}, Case{Value(Blob{"1"}), false}}) {
    // 4294967295 is the largest 32-bit id and 4294967296 one too many. A double passes only when
    // it is whole, and a blob is refused even when its byte is a digit.
    auto r = ConvertValue<std::uint32_t>(c.v, "v");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.v.DebugString();
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Conversion);
    }
  }
  for (const auto& c : {Case{Value(0), true}, Case{Value(1), true}, Case{Value(2), false}, Case{Value("true"), true},
                        Case{Value("yes"), false}}) {
    EXPECT_EQ(static_cast<bool>(ConvertValue<bool>(c.v, "v")), c.ok) << c.v.DebugString();
  }
  // 2^63 is one more than an int64 can hold; it must fail, not wrap to a negative number.
  auto big = ConvertValue<std::int64_t>(Value(std::uint64_t{1} << 63), "v");
  EXPECT_FALSE(big);
  // NULL is a successful reading with no value in it, so the result and the optional are checked
  // apart.
  auto null = ConvertValue<std::string>(Value(), "v");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
}

}  // namespace
}  // namespace datastore
