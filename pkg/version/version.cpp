/*
 * Turns the build settings compiled into the program into an AppVersion record, and formats its
 * build date as text. Build gathers the settings, MakeAppVersion parses the number and the date,
 * and GetAppVersion joins the two. Bad input does not cause an error: an unusable version number
 * becomes 0, and an unusable date becomes the current time. Dates pass through as seconds since
 * 1970 in UTC plus nanoseconds, the form of a protobuf timestamp.
 */
#include "pkg/version/version.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "pkg/version/buildinfo.h"

namespace version {
namespace {

// The range a protobuf timestamp allows: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;

// The nanoseconds count forward from the second, 0 to 999999999, also for times before 1970.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// Reads exactly count decimal digits, with no sign or blank allowed, and gives nothing if the text
// is too short. Callers pass at most 4 digits, so the int cannot overflow.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
std::optional<Instant> parseRFC3339(std::string_view text) {
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Reading the seconds at 17 and 18 has proved that the text has at least 19 characters, so these
  // indexes are within it. The check must stay after the one above.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  // A leap second written as :60 is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                  std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches days the month does not have, such as 2023-02-29, and a month or day of 0.
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The weight of the first digit in nanoseconds: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the weight is 0, so a longer fraction adds nothing and cannot
    // overflow.
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth fall below a nanosecond
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto oh = digits(text, pos + 1, 2);
    auto om = digits(text, pos + 4, 2);
    // The sign is at pos, hours at pos + 1, the colon at pos + 3 and minutes at pos + 4, six
    // characters in all.
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole date invalid.
  if (pos != text.size()) return std::nullopt;

  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time minus the offset gives UTC: 1970-01-02T00:00:00+01:00 is 86400 - 3600 = 82800.
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return Instant{seconds, nanos};
}

Instant now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The floor rounds towards the past, which keeps the remainder from being negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return Instant{secs.count(), static_cast<std::int32_t>(nanos.count())};
}

// Leading zeros are allowed. A number that does not fit the record's 32 bits gives 0 like any
// other bad text, rather than a silently truncated number.
std::uint32_t parseVersionNumber(std::string_view text) {
  std::uint32_t value = 0;
  // The end must be reached as well as no error: "12a" parses as 12 but stops early and gives 0.
  // "007" gives 7, and 4294967296 is out of range and gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

BuildSettings Build() {
  return BuildSettings{RUROVE_BUILD_VERSION, RUROVE_BUILD_VERSION_NUMBER, RUROVE_BUILD_GIT_VERSION,
                       RUROVE_BUILD_GIT_COMMIT, RUROVE_BUILD_DATE};
}

Rurove::model::AppVersion MakeAppVersion(const BuildSettings& settings) {
  Rurove::model::AppVersion record;
  record.set_version(std::string(settings.version));
  record.set_version_number(parseVersionNumber(settings.version_number));
  record.set_gitversion(std::string(settings.git_version));
  record.set_gitcommit(std::string(settings.git_commit));

  auto date = parseRFC3339(settings.build_date);
  // The range is checked after the offset is applied, since 9999-12-31T23:59:59-01:00 parses but
  // lies past the limit in UTC. With the fallback, records made at different moments carry
  // different dates.
  if (!date || date->seconds < kMinSeconds || date->seconds > kMaxSeconds) date = now();
  record.mutable_builddate()->set_seconds(date->seconds);
  record.mutable_builddate()->set_nanos(date->nanos);
  return record;
}

Rurove::model::AppVersion GetAppVersion() { return MakeAppVersion(Build()); }

// Writes the date in UTC, with a fraction only when there is one: 0 seconds and 500000000
// nanoseconds give 1970-01-01T00:00:00.5Z.
std::string BuildDateText(const google::protobuf::Timestamp& date) {
  const std::chrono::sys_seconds at{std::chrono::seconds{date.seconds()}};
  // Flooring to the day keeps the time of day between 0 and 24 hours for dates before 1970 too: -1
  // second is 23:59:59 on 1969-12-31.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{at - day};
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  // Nanoseconds outside the valid range are left out of the text. Being above 0 also guarantees a
  // digit other than zero, so the trimming below stops before the point.
  if (date.nanos() > 0 && date.nanos() < 1000000000) {
    std::snprintf(text, sizeof text, ".%09d", date.nanos());
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

}  // namespace version
