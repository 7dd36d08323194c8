#include "pkg/cooker/cooker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datastore/device.h"
#include "datastore/log.h"
#include "datastore/testing.h"
#include "datastore/value.h"
#include "datastore/workcode.h"
#include "pkg/config/logger.h"
#include "pkg/config/logger_internal.h"
#include "pkg/cooker/export.h"
#include "pkg/export/testing.h"
#include "tests/fixtures/tempdir.h"

namespace cooker {
namespace {

using datastore::DateTime;
using datastore::Value;
using Rurove::model::Filter;
using Rurove::model::InOut;
using Rurove::model::Log;
using Rurove::model::Query;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr InOut kIn = Rurove::model::INOUT_IN;
constexpr InOut kOut = Rurove::model::INOUT_OUT;
constexpr InOut kInOut = Rurove::model::INOUT_IN_OUT;
constexpr InOut kUndefined = Rurove::model::INOUT_UNDEFINED;

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" (UTC).
std::int64_t At(std::string_view text) {
  auto t = datastore::ParseDateTime(text);
  EXPECT_TRUE(t) << text;
  return t ? t->time_since_epoch().count() : 0;
}

Instant InstantOf(std::string_view text) { return Instant{std::chrono::seconds(At(text))}; }

std::string Text(Instant t) {
  auto s = datastore::FormatDateTime(std::chrono::floor<std::chrono::seconds>(t));
  return s ? *s : "?";
}

Bound B(std::string_view rfc3339) {
  auto b = ParseBound(rfc3339);
  EXPECT_TRUE(b) << rfc3339;
  return b ? *b : Bound{};
}

Filter DateFilter(std::string property, std::string value) {
  Filter f;
  f.set_property(std::move(property));
  f.set_value(std::move(value));
  return f;
}

Query ReportQuery(const std::string& from, const std::string& to) {
  Query q;
  *q.add_filters() = DateFilter("from", from);
  *q.add_filters() = DateFilter("to", to);
  return q;
}

// ---------------------------------------------------------------------------------------------
// The block machine, on the list form

struct Punch {
  std::string at;  // "YYYY-MM-DD HH:MM:SS"
  InOut in_out = kInOut;
  Rurove::model::WorkcodeEvent workcode_event = Rurove::model::NONE_WorkcodeEvent;
};

// A person's logs, ids 1, 2, ... in list order.
std::vector<Log> LogsOf(const std::vector<Punch>& punches, std::uint32_t person = 7) {
  std::vector<Log> out;
  for (std::size_t i = 0; i < punches.size(); ++i) {
    Log& l = out.emplace_back();
    l.set_id(static_cast<std::uint32_t>(i + 1));
    l.set_entity(person + 100);
    l.mutable_ts()->set_seconds(At(punches[i].at));
    l.set_in_out(punches[i].in_out);
    l.mutable_identity_detail()->set_id(person);
    l.mutable_identity_detail()->set_number(person + 100);
    l.mutable_workcode_detail()->set_event(punches[i].workcode_event);
  }
  return out;
}

// One day as "YYYY-MM-DD: blocks=N start end worked=S present last=ID" (only days with blocks).
std::vector<std::string> Days(const LogUser& user) {
  std::vector<std::string> out;
  for (const LogDate& d : user.log_dates) {
    if (d.log_blocks.empty()) {
      EXPECT_FALSE(d.log_summary.ts_start);
      EXPECT_EQ(d.log_summary.time_worked, 0ns);
      continue;
    }
    const LogSummary& s = d.log_summary;
    out.push_back(Text(d.date).substr(0, 10) + ": blocks=" + std::to_string(d.log_blocks.size()) + " " +
                  Text(*s.ts_start) + " - " + Text(*s.ts_end) +
                  " worked=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.time_worked).count()) +
                  (s.present ? " present" : "") + " last=" + std::to_string(s.last_log ? s.last_log->id() : 0));
  }
  return out;
}

// Each block as "start-log..end-log" ("-" for none).
std::vector<std::string> Blocks(const LogUser& user) {
  std::vector<std::string> out;
  for (const LogDate& d : user.log_dates) {
    for (const LogBlock& b : d.log_blocks) {
      out.push_back((b.log_start ? std::to_string(b.log_start->id()) : "-") + ".." +
                    (b.log_end ? std::to_string(b.log_end->id()) : "-"));
    }
  }
  return out;
}

TEST(BlockMachine, SequencesGiveTheirBlocksAndDayTotals) {
  struct Case {
    const char* name;
    std::vector<Punch> punches;
    std::vector<std::string> blocks;
    std::vector<std::string> days;
    std::string to = "2021-06-01T00:00:00Z";
  };
  const Case cases[] = {
      {"one entry",
       {{"2021-06-01 08:00:00", kIn}},
       {"1..-"},
       {"2021-06-01: blocks=1 2021-06-01 08:00:00 - 2021-06-01 08:01:00 worked=60 present last=1"}},
      {"entry, exit",
       {{"2021-06-01 08:00:00", kIn}, {"2021-06-01 12:00:00", kOut}},
       {"1..2"},
       {"2021-06-01: blocks=1 2021-06-01 08:00:00 - 2021-06-01 12:00:00 worked=14400 last=2"}},
      {"a lone exit counts a minute",
       {{"2021-06-01 12:00:00", kOut}},
       {"-..1"},
       {"2021-06-01: blocks=1 2021-06-01 11:59:00 - 2021-06-01 12:00:00 worked=60 last=1"}},
      {"two exits",
       {{"2021-06-01 12:00:00", kOut}, {"2021-06-01 12:30:00", kOut}},
       {"-..1", "-..2"},
       {"2021-06-01: blocks=2 2021-06-01 11:59:00 - 2021-06-01 12:30:00 worked=120 last=2"}},
      {"a working day",
       {{"2021-06-01 08:00:00", kIn},
        {"2021-06-01 12:00:00", kOut},
        {"2021-06-01 13:00:00", kIn},
        {"2021-06-01 17:00:00", kOut}},
       {"1..2", "3..4"},
       {"2021-06-01: blocks=2 2021-06-01 08:00:00 - 2021-06-01 17:00:00 worked=28800 last=4"}},
      {"a working day without its last exit",
       {{"2021-06-01 08:00:00", kIn}, {"2021-06-01 12:00:00", kOut}, {"2021-06-01 13:00:00", kIn}},
       {"1..2", "3..-"},
       {"2021-06-01: blocks=2 2021-06-01 08:00:00 - 2021-06-01 13:01:00 worked=14460 present last=3"}},
      {"two entries: the first block ends where the second begins",
       {{"2021-06-01 08:00:00", kIn}, {"2021-06-01 09:00:00", kIn}, {"2021-06-01 10:00:00", kOut}},
       {"1..2", "2..3"},
       {"2021-06-01: blocks=2 2021-06-01 08:00:00 - 2021-06-01 10:00:00 worked=7200 last=3"}},
      {"IN_OUT logs alternate",
       {{"2021-06-01 08:00:00", kInOut},
        {"2021-06-01 09:00:00", kUndefined},
        {"2021-06-01 10:00:00", kInOut},
        {"2021-06-01 11:00:00", kInOut}},
       {"1..2", "3..4"},
       {"2021-06-01: blocks=2 2021-06-01 08:00:00 - 2021-06-01 11:00:00 worked=7200 last=4"}},
      {"an undefined direction with a CHECK_OUT work code is an exit",
       {{"2021-06-01 08:00:00", kUndefined, Rurove::model::CHECK_OUT},
        {"2021-06-01 09:00:00", kUndefined, Rurove::model::CHECK_IN},
        {"2021-06-01 10:00:00", kUndefined, Rurove::model::CHECK_IN}},
       {"-..1", "2..3", "3..-"},
       {"2021-06-01: blocks=3 2021-06-01 07:59:00 - 2021-06-01 10:01:00 worked=3720 present last=3"}},
      {"a night counts on the day it began",
       {{"2021-06-01 22:00:00", kIn}, {"2021-06-02 06:00:00", kOut}},
       {"1..2"},
       {"2021-06-01: blocks=1 2021-06-01 22:00:00 - 2021-06-02 06:00:00 worked=28800 last=2"},
       "2021-06-02T00:00:00Z"},
      {"a lone exit at 00:00:30 of the first day counts its minute there",
       {{"2021-06-01 00:00:30", kOut}},
       {"-..1"},
       {"2021-06-01: blocks=1 2021-05-31 23:59:30 - 2021-06-01 00:00:30 worked=60 last=1"}},
      {"a lone exit at 00:00:30 of the second day counts on the first",
       {{"2021-06-02 00:00:30", kOut}},
       {"-..1"},
       {"2021-06-01: blocks=1 2021-06-01 23:59:30 - 2021-06-02 00:00:30 worked=60 last=1"},
       "2021-06-02T00:00:00Z"},
      {"an entry after the last day is left out; an exit there closes a block of the range",
       {{"2021-06-01 22:00:00", kIn}, {"2021-06-02 01:00:00", kOut}, {"2021-06-02 08:00:00", kIn}},
       {"1..2"},
       {"2021-06-01: blocks=1 2021-06-01 22:00:00 - 2021-06-02 01:00:00 worked=10800 last=2"}},
      {"equal times pair in list order",
       {{"2021-06-01 08:00:00", kIn}, {"2021-06-01 08:00:00", kOut}, {"2021-06-01 09:00:00", kOut}},
       {"1..2", "-..3"},
       {"2021-06-01: blocks=2 2021-06-01 08:00:00 - 2021-06-01 09:00:00 worked=60 last=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Log> logs = LogsOf(c.punches);
    auto users = Cook(B("2021-06-01T00:00:00Z"), B(c.to), logs);
    ASSERT_TRUE(users) << users.error().text;
    ASSERT_EQ(users->size(), 1u);
    const LogUser& u = users->front();
    EXPECT_EQ(u.identity_detail->id(), 7u);
    EXPECT_EQ(u.log_dates.size(), c.to == "2021-06-01T00:00:00Z" ? 1u : 2u);
    EXPECT_THAT(Blocks(u), ElementsAreArray(c.blocks));
    EXPECT_THAT(Days(u), ElementsAreArray(c.days));
  }
}

TEST(BlockMachine, PersonsComeInTheOrderOfTheirFirstLogWithEveryDay) {
  std::vector<Log> logs = LogsOf({{"2021-06-02 08:00:00", kIn}}, 9);
  for (Log& l : LogsOf({{"2021-06-02 09:00:00", kIn}, {"2021-06-03 09:00:00", kOut}}, 3)) logs.push_back(l);
  Log nobody = logs.front();
  nobody.clear_identity_detail();
  logs.push_back(nobody);
  auto users = Cook(B("2021-06-01T10:00:00Z"), B("2021-06-03T10:00:00Z"), logs);
  ASSERT_TRUE(users) << users.error().text;
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].identity_detail->id(), 9u);
  EXPECT_EQ((*users)[1].identity_detail->id(), 3u);
  for (const LogUser& u : *users) {
    ASSERT_EQ(u.log_dates.size(), 3u);
    EXPECT_EQ(Text(u.log_dates[0].date), "2021-06-01 00:00:00");
    EXPECT_EQ(Text(u.log_dates[2].date), "2021-06-03 00:00:00");
  }
  EXPECT_THAT(Days((*users)[1]),
              ElementsAre("2021-06-02: blocks=1 2021-06-02 09:00:00 - 2021-06-03 09:00:00 worked=86400 last=2"));
}

TEST(BlockMachine, ALogWithoutATimeFailsByTheStateOfTheWorkingBlock) {
  struct Case {
    std::vector<Punch> before;
    std::string want;
  };
  const Case cases[] = {
      {{}, "can't open log: parse time for log id: 1: the log has no time stamp"},
      {{{"2021-06-01 08:00:00", kIn}}, "can't close log: parse time for log id: 2: the log has no time stamp"},
      {{{"2021-06-01 08:00:00", kOut}}, "can't open new log: parse time for log id: 2: the log has no time stamp"},
  };
  for (const Case& c : cases) {
    std::vector<Punch> punches = c.before;
    punches.push_back({"2021-06-01 09:00:00", kIn});
    std::vector<Log> logs = LogsOf(punches);
    logs.back().clear_ts();
    auto users = Cook(B("2021-06-01T00:00:00Z"), B("2021-06-01T00:00:00Z"), logs);
    ASSERT_FALSE(users);
    EXPECT_EQ(users.error().text, c.want);
  }
  std::vector<Log> first_minute = LogsOf({{"2021-06-01 09:00:00", kOut}});
  first_minute.front().mutable_ts()->set_seconds(-62135596800 + 30);  // 0001-01-01T00:00:30Z
  auto users = Cook(B("0001-01-01T00:00:00Z"), B("0001-01-01T00:00:00Z"), first_minute);
  ASSERT_FALSE(users);
  EXPECT_THAT(users.error().text, ::testing::StartsWith("can't open log: parse time for log temp id: 1: "));
}

// With Debug on, the cooker tells its days and blocks; a block before the range is named at Warn.
TEST(BlockMachine, DebugLinesTellTheBlocksAndWarnNamesTheOneBeforeTheRange) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  const config::LogLevel before = config::log.GetLevel();
  config::logdetail::SetConsoleStream(console);
  config::InitLogger();
  config::log.SetLevel(config::LogLevel::Debug);
  const std::vector<Log> logs =
      LogsOf({{"2021-06-01 00:00:30", kOut}, {"2021-06-01 08:00:00", kIn}, {"2021-06-01 12:00:00", kOut}});
  auto users = Cook(B("2021-06-01T00:00:00Z"), B("2021-06-01T00:00:00Z"), logs);
  config::logdetail::SetConsoleStream(nullptr);
  config::InitLogger();
  config::log.SetLevel(before);
  ASSERT_TRUE(users) << users.error().text;
  std::fflush(console);
  std::rewind(console);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console)) > 0;) text.append(buf, n);
  std::fclose(console);
  for (const char* line :
       {"dates to cook: from 2021-06-01T00:00:00Z to 2021-06-01T00:00:00Z", "a total of 1 datesID where generated",
        "Open Block: 2021-06-01T00:00:30Z INOUT_OUT", "Close Block: 2021-06-01T12:00:00Z INOUT_OUT",
        "user: 7, total logs: 3",
        "a block starts before the range: person 7 (number 107), day 2021-05-31: counted on the first day",
        "time worked: 4h1m0s"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
}

TEST(Dates, TheRangeRunsOverUtcDaysAndItsErrorPrintsEachBoundInItsOwnOffset) {
  struct Case {
    std::string from, to;
    std::string first, last;
    std::size_t days;
  };
  const Case cases[] = {
      {"2021-06-01T00:00:00Z", "2021-06-01T23:59:59Z", "2021-06-01 00:00:00", "2021-06-01 00:00:00", 1},
      {"2021-06-10T00:30:00+02:00", "2021-06-10T23:30:00-05:00", "2021-06-09 00:00:00", "2021-06-11 00:00:00", 3},
      {"2021-06-01T00:00:00+14:00", "2021-06-01T00:00:00-12:00", "2021-05-31 00:00:00", "2021-06-01 00:00:00", 2},
  };
  for (const Case& c : cases) {
    auto days = GetDates(B(c.from), B(c.to));
    ASSERT_TRUE(days) << days.error().text;
    EXPECT_EQ(days->size(), c.days);
    EXPECT_EQ(Text(days->front()), c.first);
    EXPECT_EQ(Text(days->back()), c.last);
  }
  auto bad = GetDates(B("2021-06-10T00:30:00+02:00"), B("2021-06-09T22:29:59.5Z"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "end date 2021-06-09T22:29:59Z can't be before date start 2021-06-10T00:30:00+02:00");
  // To the microsecond.
  EXPECT_FALSE(GetDates(B("2021-06-01T08:00:00.000002Z"), B("2021-06-01T08:00:00.000001Z")));
}

TEST(Summaries, NamesAndCalendarFieldsOfADay) {
  Rurove::model::User p;
  p.set_code("E-1");
  p.set_number(101);
  p.set_id_card("X-9");
  struct Name {
    std::string first, middle, last, want;
  };
  for (const Name& n :
       {Name{"Ana", "", "", "Ana"}, Name{"Ana", "", "Ruiz", "Ana Ruiz"}, Name{"Ana", "María", "Ruiz", "Ana María Ruiz"},
        Name{"", "María", "", " María"}, Name{"", "", "Ruiz", " Ruiz"}}) {
    p.set_name_first(n.first);
    p.set_name_middle(n.middle);
    p.set_name_last(n.last);
    LogDate d;
    d.date = InstantOf("2021-06-01 00:00:00");
    auto s = MakeSummary(p, d);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->name_full(), n.want);
    EXPECT_EQ(s->code(), "E-1");
    EXPECT_EQ(s->number(), 101u);
    EXPECT_EQ(s->id_card(), "X-9");
  }
  struct Day {
    std::string date;
    std::uint32_t year, week, month, wd;
  };
  for (const Day& c : {Day{"2021-01-01 00:00:00", 2020, 53, 1, 5}, Day{"2024-12-30 00:00:00", 2025, 1, 12, 1},
                       Day{"2021-06-06 00:00:00", 2021, 22, 6, 0}, Day{"2021-06-12 00:00:00", 2021, 23, 6, 6}}) {
    SCOPED_TRACE(c.date);
    LogDate d;
    d.date = InstantOf(c.date);
    auto s = MakeSummary(p, d);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->year(), c.year);
    EXPECT_EQ(s->week(), c.week);
    EXPECT_EQ(s->month(), c.month);
    EXPECT_EQ(s->wd(), c.wd);
    EXPECT_EQ(s->date().seconds(), At(c.date));
  }

  // 8 h 59 min 59.9 s counts 32399 s.
  std::vector<Log> logs = LogsOf({{"2021-06-01 08:00:00", kIn}, {"2021-06-01 16:59:59", kOut}});
  logs[1].mutable_ts()->set_nanos(900000000);
  auto users = Cook(B("2021-06-01T00:00:00Z"), B("2021-06-01T00:00:00Z"), logs);
  ASSERT_TRUE(users) << users.error().text;
  auto s = MakeSummary(*users->front().identity_detail, users->front().log_dates.front());
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->total(), 32399u);
  EXPECT_EQ(s->ts_end().nanos(), 900000000);

  LogDate late;
  late.date = Instant{std::chrono::seconds(253402300800)};  // 10000-01-01
  auto out = MakeSummary(p, late);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text, ::testing::StartsWith("could not parse summary date: "));
}

// ---------------------------------------------------------------------------------------------
// The reports, on real stores

class Reports : public datastore::testing::StoreTest {
 protected:
  void SetUpStore() override {
    Rurove::model::Device d;
    d.set_code("T1");
    d.set_name("Gate");
    auto r = datastore::CreateOrUpdateDevice(pool_, d, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    device_id_ = r->id();
  }

  std::uint32_t Person(std::uint32_t number, const std::string& first = "Ana", const std::string& middle = "",
                       const std::string& last = "", const std::string& id_card = "") {
    const DateTime now{std::chrono::seconds{At("2021-01-01 00:00:00")}};
    auto e =
        pool_.Exec("INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, ?, ?)",
                   {"E-" + std::to_string(number), number, now, now});
    EXPECT_TRUE(e) << e.error().text;
    if (!e) return 0;
    const auto id = static_cast<std::uint32_t>(e->last_insert_id);
    auto i = pool_.Exec(
        "INSERT INTO identity (id, name_first, name_middle, name_last, id_card, gender, enabled, type, comments) "
        "VALUES (?, ?, ?, ?, ?, 0, 1, 1, '')",
        {id, first, middle, last, id_card.empty() ? Value() : Value(id_card)});
    EXPECT_TRUE(i) << i.error().text;
    return id;
  }

  std::uint32_t Group(const std::string& code) {
    auto r = pool_.Exec("INSERT INTO identity_group (lvl, lft, rgt, code, name) VALUES (0, 0, 0, ?, ?)", {code, code});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }
  void Join(std::uint32_t person, std::uint32_t group) {
    auto r =
        pool_.Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)", {person, group});
    EXPECT_TRUE(r) << r.error().text;
  }

  static Log P(std::uint32_t number, std::string_view at, InOut in_out = kIn, std::uint32_t workcode = 0,
               std::string device = "T1") {
    Log l;
    l.set_entity(number);
    l.mutable_ts()->set_seconds(At(at));
    l.set_device(std::move(device));
    l.set_workcode(workcode);
    l.set_in_out(in_out);
    return l;
  }

  std::vector<Log> Store(std::vector<Log> logs) {
    auto r = datastore::SetLogs(pool_, std::move(logs));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::vector<Log>{};
  }

  // Each summary row as "number date start end total".
  std::vector<std::string> SummaryRows(Query q, const datastore::Scope& scope = std::nullopt,
                                       std::int32_t* total = nullptr) {
    auto page = Summary(&pool_, q, scope);
    EXPECT_TRUE(page) << page.error().text;
    if (!page) return {};
    if (total) *total = page->total;
    std::vector<std::string> out;
    for (const auto& s : page->data) {
      out.push_back(
          std::to_string(s.number()) + " " + Text(Instant{std::chrono::seconds(s.date().seconds())}).substr(0, 10) +
          " " + Text(Instant{std::chrono::seconds(s.ts_start().seconds())}).substr(11) + " " +
          Text(Instant{std::chrono::seconds(s.ts_end().seconds())}).substr(11) + " " + std::to_string(s.total()));
    }
    return out;
  }
  std::vector<std::string> PresentRows(Query q, const datastore::Scope& scope = std::nullopt) {
    auto page = Present(&pool_, q, scope);
    EXPECT_TRUE(page) << page.error().text;
    if (!page) return {};
    std::vector<std::string> out;
    for (const Log& l : page->data) {
      EXPECT_EQ(l.details(), R"({"present":true})");
      out.push_back(std::to_string(l.entity()) + " " +
                    Text(Instant{std::chrono::seconds(l.ts().seconds())}).substr(0, 16));
    }
    return out;
  }

  std::uint32_t device_id_ = 0;
};

TEST_P(Reports, BoundsAreUtcInstantsWhateverTheClientsOffset) {
  const char* stamps[] = {"2021-05-31 23:59:59", "2021-06-01 00:00:00", "2021-06-02 00:00:00",
                          "2021-06-02 00:00:01", "2021-06-09 22:29:59", "2021-06-09 22:30:00",
                          "2021-06-11 04:30:00", "2021-06-12 04:30:00", "2021-06-12 04:30:01"};
  std::vector<Log> logs;
  for (std::uint32_t i = 0; i < std::size(stamps); ++i) {
    Person(i + 1);
    logs.push_back(P(i + 1, stamps[i]));
  }
  Store(logs);

  struct Case {
    const char* name;
    std::string from, to;
    std::vector<std::string> rows;
    bool to_first = false;
  };
  const std::vector<std::string> first_june = {"2 2021-06-01 00:00:00 00:01:00 60",
                                               "3 2021-06-02 00:00:00 00:01:00 60"};
  const Case cases[] = {
      {"one UTC day takes both midnights", "2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z", first_june},
      {"+02:00: the first day is 9 June",
       "2021-06-10T00:30:00+02:00",
       "2021-06-10T00:30:00+02:00",
       {"6 2021-06-09 22:30:00 22:31:00 60"}},
      {"-05:00: the last day is 12 June",
       "2021-06-11T00:00:00Z",
       "2021-06-10T23:30:00-05:00",
       {"7 2021-06-11 04:30:00 04:31:00 60", "8 2021-06-12 04:30:00 04:31:00 60"}},
      {"+14:00",
       "2021-06-02T14:00:00+14:00",
       "2021-06-02T14:00:00+14:00",
       {"3 2021-06-02 00:00:00 00:01:00 60", "4 2021-06-02 00:00:01 00:01:01 60"}},
      {"-12:00", "2021-05-31T12:00:00-12:00", "2021-05-31T12:00:00-12:00", first_june},
      {"a fraction is dropped", "2021-06-01T00:00:00.999Z", "2021-06-01T00:00:00.999Z", first_june},
      {"\"to\" before \"from\"", "2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z", first_june, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    if (c.to_first) {
      *q.add_filters() = DateFilter("to", c.to);
      *q.add_filters() = DateFilter("from", c.from);
    } else {
      q = ReportQuery(c.from, c.to);
    }
    EXPECT_THAT(SummaryRows(q), ElementsAreArray(c.rows));
  }

  // The caller sees its query rewritten into bounds in the stored form, in UTC.
  Query q;
  q.set_filter(R"([{"property":"to","value":"2021-06-10T23:30:00-05:00"}])");
  *q.add_filters() = DateFilter("from", "2021-06-10T00:30:00+02:00");
  ASSERT_TRUE(Summary(&pool_, q, std::nullopt));
  EXPECT_TRUE(q.filter().empty());
  ASSERT_EQ(q.filters_size(), 2);
  EXPECT_EQ(q.filters(0).property(), "log.ts");
  EXPECT_EQ(q.filters(0).operator_(), ">=");
  EXPECT_EQ(q.filters(0).value(), "2021-06-09 22:30:00");
  EXPECT_EQ(q.filters(1).property(), "log.ts");
  EXPECT_EQ(q.filters(1).operator_(), "<=");
  EXPECT_EQ(q.filters(1).value(), "2021-06-12 04:30:00");
}

// A range of every year the reports take, for two people: the same rows as the days around
// their logs give, and in the list form every day of the range, empty ones made as read.
TEST_P(Reports, ARangeOfEveryYearGivesTheRowsOfTheDaysWithLogs) {
  Person(1);
  Person(2);
  Store({P(1, "2021-06-01 08:00:00", kIn), P(1, "2021-06-01 17:00:00", kOut), P(2, "2021-06-01 09:00:00", kIn),
         P(1, "2021-06-03 08:00:00", kIn), P(2, "2021-06-03 10:00:00", kOut)});
  const std::vector<std::string> rows = {"1 2021-06-01 08:00:00 17:00:00 32400", "1 2021-06-03 08:00:00 08:01:00 60",
                                         "2 2021-06-01 09:00:00 10:00:00 176400"};
  const std::vector<std::string> present = {"1 2021-06-03 08:00"};
  for (const auto& [from, to] : {std::pair{"2021-06-01T00:00:00Z", "2021-06-03T00:00:00Z"},
                                 std::pair{"0001-01-01T00:00:00Z", "9999-12-30T00:00:00Z"}}) {
    SCOPED_TRACE(from);
    std::int32_t total = -1;
    EXPECT_THAT(SummaryRows(ReportQuery(from, to), std::nullopt, &total), ElementsAreArray(rows));
    EXPECT_EQ(total, 3);
    EXPECT_THAT(PresentRows(ReportQuery(from, to)), ElementsAreArray(present));
  }

  std::vector<Log> logs = LogsOf({{"2021-06-01 08:00:00", kIn}, {"2021-06-01 17:00:00", kOut}});
  auto users = Cook(B("0001-01-01T00:00:00Z"), B("9999-12-30T00:00:00Z"), logs);
  ASSERT_TRUE(users) << users.error().text;
  const DayList& days = users->front().log_dates;
  ASSERT_EQ(days.size(), 3652058u);
  EXPECT_EQ(Text(days.front().date), "0001-01-01 00:00:00");
  EXPECT_EQ(Text(days.back().date), "9999-12-30 00:00:00");
  EXPECT_EQ(days[737941].log_blocks.size(), 1u);
  EXPECT_EQ(Text(days[737941].date), "2021-06-01 00:00:00");
  std::size_t seen = 0, with_blocks = 0;
  for (const LogDate& d : days) {
    with_blocks += d.log_blocks.empty() ? 0 : 1;
    if (seen == 737941) {
      EXPECT_EQ(d.log_blocks.size(), 1u);
    }
    ++seen;
  }
  EXPECT_EQ(seen, days.size());
  EXPECT_EQ(with_blocks, 1u);
  EXPECT_THAT(Days(users->front()),
              ElementsAre("2021-06-01: blocks=1 2021-06-01 08:00:00 - 2021-06-01 17:00:00 worked=32400 last=2"));
}

TEST_P(Reports, AnExitJustAfterMidnightOfTheFirstDayCountsItsMinuteOnThatDay) {
  Person(1);
  Person(2);
  Store({P(1, "2021-06-01 00:00:30", kOut), P(2, "2021-06-02 00:00:30", kOut)});
  EXPECT_THAT(SummaryRows(ReportQuery("2021-06-01T00:00:00Z", "2021-06-02T00:00:00Z")),
              ElementsAre("1 2021-06-01 23:59:30 00:00:30 60", "2 2021-06-01 23:59:30 00:00:30 60"));
}

TEST_P(Reports, EqualTimesPairInIdOrder) {
  Person(1);
  Person(2);
  // Stored IN then OUT: one block of no length; OUT then IN: a lone exit, then an open block.
  Store({P(1, "2021-06-01 08:00:00", kIn), P(1, "2021-06-01 08:00:00", kOut), P(2, "2021-06-01 08:00:00", kOut),
         P(2, "2021-06-01 08:00:00", kIn)});
  const Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
  EXPECT_THAT(SummaryRows(q), ElementsAre("1 2021-06-01 08:00:00 08:00:00 0", "2 2021-06-01 07:59:00 08:01:00 120"));
  EXPECT_THAT(PresentRows(q), ElementsAre("2 2021-06-01 08:00"));
}

TEST_P(Reports, PagingSelectsRowsAndTheTotalCountsThemAll) {
  for (std::uint32_t n = 1; n <= 3; ++n) Person(n);
  // Five rows: person 1 on 1 and 2 June, person 2 on 1 June, person 3 on 1 and 2 June.
  Store({P(3, "2021-06-01 08:00:00"), P(1, "2021-06-01 09:00:00"), P(1, "2021-06-01 10:00:00", kOut),
         P(2, "2021-06-01 11:00:00"), P(3, "2021-06-02 00:00:00", kOut), P(1, "2021-06-02 00:00:00"),
         P(3, "2021-06-02 00:00:00")});
  const std::vector<std::string> all = {"1 2021-06-01 09:00:00 10:00:00 3600", "1 2021-06-02 00:00:00 00:01:00 60",
                                        "2 2021-06-01 11:00:00 11:01:00 60", "3 2021-06-01 08:00:00 00:00:00 57600",
                                        "3 2021-06-02 00:00:00 00:01:00 60"};
  struct Case {
    const char* name;
    std::uint32_t page, start, limit;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"no paging", 0, 0, 0, all},
      {"limit 2 page 2", 2, 0, 2, {all[2], all[3]}},
      {"start 3", 0, 3, 0, {all[3], all[4]}},
      {"start 3 beats page", 5, 3, 1, {all[3]}},
      {"limit 0 gives every row", 3, 0, 0, all},
      {"start past the end", 0, 9, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
    q.set_page(c.page);
    q.set_start(c.start);
    q.set_limit(c.limit);
    std::int32_t total = -1;
    EXPECT_THAT(SummaryRows(q, std::nullopt, &total), ElementsAreArray(c.rows));
    EXPECT_EQ(total, 5);
  }
  Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
  EXPECT_THAT(PresentRows(q), ElementsAre("1 2021-06-02 00:00", "2 2021-06-01 11:00", "3 2021-06-02 00:00"));
}

// A report read in pages is cooked once, at its first page; each later page is the rows of the
// whole cook, and a change of the logs, persons, groups or work codes between two pages is cooked
// anew on the next.
TEST_P(Reports, LaterPagesAreThoseOfTheWholeReportAndSeeEveryChangeBetweenPages) {
  for (std::uint32_t n = 1; n <= 12; ++n) Person(n, "P" + std::to_string(n));
  std::vector<Log> logs;
  for (std::uint32_t n = 1; n <= 12; ++n) {
    for (const char* day : {"2021-06-01", "2021-06-02", "2021-06-03"}) {
      logs.push_back(P(n, std::string(day) + " 08:00:00"));
      logs.push_back(P(n, std::string(day) + " 16:0" + std::to_string(n % 10) + ":00", kOut));
    }
  }
  Store(logs);
  const auto whole = [&] { return SummaryRows(ReportQuery("2021-06-01T00:00:00Z", "2021-06-03T00:00:00Z")); };
  const auto paged = [&](std::uint32_t limit, const std::function<void(std::uint32_t page)>& between = {}) {
    std::vector<std::string> rows;
    for (std::uint32_t page = 1;; ++page) {
      Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-03T00:00:00Z");
      q.set_page(page);
      q.set_limit(limit);
      std::int32_t total = 0;
      const auto got = SummaryRows(q, std::nullopt, &total);
      rows.insert(rows.end(), got.begin(), got.end());
      if (got.size() < limit || rows.size() >= static_cast<std::size_t>(total)) return rows;
      if (between) between(page);
    }
  };
  const std::vector<std::string> before = whole();
  ASSERT_EQ(before.size(), 36u);
  for (std::uint32_t limit : {1u, 5u, 7u, 35u, 36u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(paged(limit), before);
  }

  // Person 3's 1 June (row 7, on the second page) ends an hour later, changed in place after
  // the first page; exits of person 12 that become entries by a new work code change that
  // person's rows on the last pages.
  // Each change is one write, as the services make them.
  const auto write = [&](std::string_view sql, std::initializer_list<Value> args = {}) {
    const std::vector<Value> bound(args);
    ASSERT_TRUE(pool_.Write(
        [&](datastore::Executor& tx) -> datastore::Status {
          auto done = tx.Exec(sql, std::span<const Value>(bound));
          if (!done) return datastore::fail(std::move(done.error()));
          return {};
        },
        "cannot begin", "cannot commit"));
  };
  const auto changed = paged(5, [&](std::uint32_t page) {
    if (page == 1)
      write("UPDATE log SET ts = ? WHERE entity = 3 AND in_out = 2 AND ts < ?",
            {Value(DateTime{std::chrono::seconds(At("2021-06-01 17:01:00"))}),
             Value(DateTime{std::chrono::seconds(At("2021-06-02 00:00:00"))})});
    if (page == 3) {
      write("UPDATE log SET in_out = 0, workcode = 5 WHERE entity = 12 AND in_out = 2");
      // Another process's new work code: seen by what the store holds.
      ASSERT_TRUE(
          pool_.Exec("INSERT INTO workcode (code, number, name, event, type, in_device, open_relay) "
                     "VALUES ('W5', 5, 'In', 1, 0, 0, 0)"));
    }
  });
  const std::vector<std::string> after = whole();
  EXPECT_NE(after, before);
  EXPECT_EQ(after[6], "3 2021-06-01 08:00:00 17:01:00 32460");
  EXPECT_EQ(changed, after);
}

TEST_P(Reports, LogsOfNobodyAreInNoRowAndLogsOfMissingRecordsAreCooked) {
  Person(1);
  Person(2);
  Rurove::model::Workcode w;
  w.set_code("WC5");
  w.set_number(5);
  w.set_name("Out");
  w.set_event(Rurove::model::CHECK_OUT);
  auto wc = datastore::WriteRecord(pool_, datastore::WorkcodeFamily(), w);
  ASSERT_TRUE(wc) << wc.error().text;
  Store({P(0, "2021-06-01 08:00:00"), P(77, "2021-06-01 08:00:00"), P(1, "2021-06-01 08:00:00"),
         P(1, "2021-06-01 12:00:00", kUndefined, 5), P(2, "2021-06-01 09:00:00", kIn, 0, "GONE"),
         P(2, "2021-06-01 10:00:00", kOut, 9)});
  const Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
  const std::vector<std::string> rows = {"1 2021-06-01 08:00:00 12:00:00 14400", "2 2021-06-01 09:00:00 10:00:00 3600"};
  std::int32_t total = -1;
  EXPECT_THAT(SummaryRows(q, std::nullopt, &total), ElementsAreArray(rows));
  EXPECT_EQ(total, 2);
  // The work code's exit was read through its record; once the record is gone the log is an
  // IN_OUT one, which still closes the block.
  ASSERT_TRUE(datastore::Delete(pool_, datastore::WorkcodeFamily(), wc->id()));
  ASSERT_TRUE(datastore::DeleteDevice(pool_, device_id_));
  EXPECT_THAT(SummaryRows(q), ElementsAreArray(rows));
  EXPECT_THAT(PresentRows(q), IsEmpty());
}

TEST_P(Reports, TheScopeBoundsTheRowsAndNoClientFilterWidensIt) {
  const std::uint32_t a = Person(1), b = Person(2);
  const std::uint32_t ga = Group("A"), gb = Group("B");
  Join(a, ga);
  Join(b, gb);
  Store({P(1, "2021-06-01 08:00:00"), P(2, "2021-06-01 09:00:00")});
  auto in_group = [](std::uint32_t g) {
    Filter f;
    f.set_property("identity_group.id");
    f.set_value(std::to_string(g));
    f.set_operator_("=");
    f.set_condition("OR");
    return std::vector<Filter>{f};
  };
  const Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
  EXPECT_THAT(SummaryRows(q, in_group(ga)), ElementsAre("1 2021-06-01 08:00:00 08:01:00 60"));
  EXPECT_THAT(SummaryRows(q, std::vector<Filter>{}), IsEmpty());
  EXPECT_THAT(PresentRows(q, std::vector<Filter>{}), IsEmpty());
  Query wider = q;
  Filter other;
  other.set_property("identity_group.id");
  other.set_value(std::to_string(gb));
  other.set_operator_("=");
  other.set_condition("OR");
  *wider.add_filters() = other;
  other.set_property("entity.number");
  other.set_value("2");
  *wider.add_filters() = other;
  EXPECT_THAT(SummaryRows(wider, in_group(ga)), IsEmpty());
  EXPECT_THAT(SummaryRows(wider, std::vector<Filter>{}), IsEmpty());
}

TEST_P(Reports, FailuresAnswerWithTheirTexts) {
  Person(1);
  Store({P(1, "2021-06-01 08:00:00")});
  struct Case {
    const char* name;
    std::string filter_text;
    std::vector<Filter> filters;
    std::string want;  // a prefix
  };
  const Case cases[] = {
      {"a filter text that is an object", R"({"property":"from"})", {}, "cannot unmarshal filter: "},
      {"a bad from",
       "",
       {DateFilter("from", "2021-06-01"), DateFilter("to", "2021-06-01T00:00:00Z")},
       "could not parse tsStart: parsing time \"2021-06-01\""},
      {"a bad to",
       "",
       {DateFilter("from", "2021-06-01T00:00:00Z"), DateFilter("to", "01/06/2021")},
       "could not parse tsEnd: parsing time \"01/06/2021\""},
      {"no from", "", {DateFilter("to", "2021-06-01T00:00:00Z")}, "must select date from"},
      {"nothing at all", "", {}, "must select date from"},
      {"no to", R"([{"property":"from","value":"2021-06-01T00:00:00Z"}])", {}, "must select date to"},
      {"to more than a day before from: the dates as sent",
       "",
       {DateFilter("from", "2021-06-03T00:00:00+02:00"), DateFilter("to", "2021-06-01T00:00:00Z")},
       "should be no problems getting cooked: can't get dates: end date 2021-06-01T00:00:00Z can't be before date "
       "start 2021-06-03T00:00:00+02:00"},
      {"a property no log list knows",
       "",
       {DateFilter("from", "2021-06-01T00:00:00Z"), DateFilter("to", "2021-06-01T00:00:00Z"),
        DateFilter("salary", "1")},
       "should be no problems getting logs: could not get logs: logs: property not allowed: \"salary\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.set_filter(c.filter_text);
    for (const Filter& f : c.filters) *q.add_filters() = f;
    Query p = q;
    auto s = Summary(&pool_, q, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text, ::testing::StartsWith(c.want));
    auto r = Present(&pool_, p, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, ::testing::StartsWith(c.want));
  }
  Query q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
  auto none = Summary(nullptr, q, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text,
            "should be no problems getting logs: could not get db instance: database has not been instanciated");
  // "[]" adds nothing.
  q = ReportQuery("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z");
  q.set_filter("[]");
  EXPECT_THAT(SummaryRows(q), ElementsAre("1 2021-06-01 08:00:00 08:01:00 60"));
}

// The reports read person by person; the list form cooks the logs in time order. Both must give
// the same rows.
TEST_P(Reports, StreamingEqualsTheListFormOnGeneratedLogs) {
  std::mt19937 rng(38);
  constexpr std::uint32_t kPeople = 40;
  for (std::uint32_t n = 1; n <= kPeople; ++n) Person(n * 3, "P" + std::to_string(n));
  const std::int64_t base = At("2021-06-01 00:00:00");
  std::vector<Log> logs;
  const InOut dirs[] = {kIn, kOut, kInOut, kUndefined};
  for (int i = 0; i < 1500; ++i) {
    // One draw a statement: the order of a call's arguments is the compiler's choice.
    const InOut dir = dirs[rng() % 4];
    const std::uint32_t person = (rng() % kPeople + 1) * 3;
    Log l = P(person, "2021-06-01 00:00:00", dir);
    // Minutes over five days, many on the same minute and around midnight.
    std::int64_t at = base + static_cast<std::int64_t>(rng() % (5 * 24 * 12)) * 600;
    if (rng() % 5 == 0) at = base + static_cast<std::int64_t>(rng() % 5) * 86400 + (rng() % 3) * 30 - 30;
    l.mutable_ts()->set_seconds(at);
    logs.push_back(std::move(l));
  }
  logs.push_back(P(500, "2021-06-02 10:00:00"));  // nobody
  Store(logs);

  // The list form: every log as the store reads it, in time and id order.
  Query all;
  all.set_limit(100000);
  for (const char* key : {"log.ts", "log.id"}) {
    auto* s = all.add_sorters();
    s->set_property(key);
    s->set_direction("asc");
  }
  auto read = datastore::List<Rurove::model::Log>(pool_, datastore::LogFamily(), all);
  ASSERT_TRUE(read) << read.error().text;
  std::vector<Log> stored = std::move(read->data);
  for (Log& l : stored) l.mutable_identity_detail()->set_id_card("");  // the list does not select it
  for (const auto& [from, to] : {std::pair{"2021-06-01T00:00:00Z", "2021-06-03T00:00:00Z"},
                                 std::pair{"2021-06-02T00:00:00Z", "2021-06-02T00:00:00Z"}}) {
    SCOPED_TRACE(from);
    const Bound b_from = B(from), b_to = B(to);
    Bound end = b_to;
    end.at += 24h;
    std::vector<Log> in_range;
    for (const Log& l : stored) {
      const Instant t{std::chrono::seconds(l.ts().seconds())};
      if (t >= b_from.at && t <= end.at && l.identity_detail().id() != 0) in_range.push_back(l);
    }
    auto users = Cook(b_from, end, in_range);
    ASSERT_TRUE(users) << users.error().text;
    std::sort(users->begin(), users->end(), [](const LogUser& x, const LogUser& y) {
      return x.identity_detail->number() < y.identity_detail->number();
    });
    std::vector<std::string> want_summary, want_present;
    for (const LogUser& u : *users) {
      for (const LogDate& d : u.log_dates) {
        if (d.log_summary.present) want_present.push_back(d.log_summary.last_log->DebugString());
        if (d.log_blocks.empty()) continue;
        auto s = MakeSummary(*u.identity_detail, d);
        ASSERT_TRUE(s) << s.error().text;
        want_summary.push_back(s->DebugString());
      }
    }
    ASSERT_GT(want_summary.size(), 50u);

    Query q = ReportQuery(from, to);
    auto summary = Summary(&pool_, q, std::nullopt);
    ASSERT_TRUE(summary) << summary.error().text;
    std::vector<std::string> got_summary;
    for (const auto& s : summary->data) got_summary.push_back(s.DebugString());
    EXPECT_EQ(got_summary, want_summary);
    EXPECT_EQ(summary->total, static_cast<std::int32_t>(want_summary.size()));

    q = ReportQuery(from, to);
    auto present = Present(&pool_, q, std::nullopt);
    ASSERT_TRUE(present) << present.error().text;
    std::vector<std::string> got_present;
    for (Log l : present->data) {
      l.set_details("");
      l.mutable_identity_detail()->set_id_card("");
      got_present.push_back(l.DebugString());
    }
    EXPECT_EQ(got_present, want_present);
  }
}

// The reports as they were made from messages: every log of the report's statement read into
// its Log, each person cooked from its logs with the person's record of its first log, the rows
// made from those messages, then the page taken.
struct MessageRows {
  std::vector<Rurove::model::Summary> summaries;
  std::vector<Log> present;
  std::int32_t summary_total = 0, present_total = 0;
};

template <class X>
std::vector<X> PageOf(const std::vector<X>& all, const Query& q) {
  const std::uint64_t start = q.start() != 0 ? q.start() : q.page() > 1 ? (std::uint64_t{q.page()} - 1) * q.limit() : 0;
  std::vector<X> out;
  for (std::uint64_t i = start; i < all.size() && (q.limit() == 0 || i - start < q.limit()); ++i) out.push_back(all[i]);
  return out;
}

MessageRows ByMessages(datastore::Executor& db, const Query& bounded, const DayRange& days,
                       const datastore::Scope& scope) {
  std::vector<Rurove::model::Summary> summaries;
  std::vector<Log> present;
  std::optional<PersonCooker> person;
  auto finish = [&] {
    const LogUser user = std::move(*person).Finish(days);
    person.reset();
    for (const LogDate& d : user.log_dates.held()) {
      if (d.log_summary.present) {
        present.push_back(*d.log_summary.last_log);
        present.back().set_details(R"({"present":true})");
      }
      auto row = MakeSummary(*user.identity_detail, d);
      EXPECT_TRUE(row) << row.error().text;
      if (row) summaries.push_back(std::move(*row));
    }
  };
  auto read = datastore::EachReportLog(db, bounded, scope, [&](Log& l) -> Status {
    if (person && person->id() != l.identity_detail().id()) finish();
    auto log = std::make_shared<const Log>(std::move(l));
    if (!person) person.emplace(std::shared_ptr<const Rurove::model::User>(log, &log->identity_detail()));
    return person->Add(std::move(log));
  });
  EXPECT_TRUE(read) << read.error().text;
  if (person) finish();
  return {PageOf(summaries, bounded), PageOf(present, bounded), static_cast<std::int32_t>(summaries.size()),
          static_cast<std::int32_t>(present.size())};
}

template <class M>
std::vector<std::string> Texts(const std::vector<M>& rows) {
  std::vector<std::string> out;
  for (const M& m : rows) out.push_back(m.DebugString());
  return out;
}

template <class M>
std::vector<std::string> WireForms(const std::vector<M>& rows) {
  std::vector<std::string> out;
  for (const M& m : rows) out.push_back(m.SerializeAsString());
  return out;
}

nlohmann::json Sheet(const datastore::Result<Rurove::model::File>& file) {
  EXPECT_TRUE(file) << file.error().text;
  if (!file) return {};
  const fixtures::TempDir dir("cooker-rows");
  return exporter::testing::ReadSheet(file->data(), dir.path());
}

// The reports read each log from its row's columns; the rows, totals and spreadsheets are those
// the messages of the same logs give, over people with and without middle names, identity cards,
// groups and work code records, logs whose terminal or work code is gone, and every paging.
TEST_P(Reports, RowsAndSpreadsheetsAreThoseOfTheLogMessages) {
  std::mt19937 rng(71);
  constexpr std::uint32_t kPeople = 30;
  const std::uint32_t g1 = Group("G1"), g2 = Group("G2");
  for (std::uint32_t n = 1; n <= kPeople; ++n) {
    const std::uint32_t id =
        Person(n * 3, "P" + std::to_string(n), n % 3 == 0 ? "Mid" : "", n % 2 == 0 ? "Last" + std::to_string(n) : "",
               n % 4 == 0 ? "" : "C-" + std::to_string(n));
    if (n % 2 == 0) Join(id, g1);
    if (n % 5 == 0) Join(id, g2);
  }
  for (const auto& [number, event] :
       {std::pair{5u, Rurove::model::CHECK_OUT}, std::pair{6u, Rurove::model::CHECK_IN}}) {
    Rurove::model::Workcode w;
    w.set_code("WC" + std::to_string(number));
    w.set_number(number);
    w.set_name("Code " + std::to_string(number));
    w.set_event(event);
    auto wc = datastore::WriteRecord(pool_, datastore::WorkcodeFamily(), w);
    ASSERT_TRUE(wc) << wc.error().text;
  }
  const std::int64_t base = At("2021-06-01 00:00:00");
  const InOut dirs[] = {kIn, kOut, kInOut, kUndefined};
  const std::uint32_t workcodes[] = {0, 0, 5, 6, 9};
  std::vector<Log> logs;
  for (int i = 0; i < 1200; ++i) {
    const InOut dir = dirs[rng() % 4];
    const std::uint32_t person = (rng() % (kPeople + 1) + 1) * 3;  // one number of nobody
    const std::uint32_t workcode = workcodes[rng() % 5];
    Log l = P(person, "2021-06-01 00:00:00", dir, workcode, rng() % 10 == 0 ? "GONE" : "T1");
    l.mutable_ts()->set_seconds(base + static_cast<std::int64_t>(rng() % (4 * 24 * 6)) * 600);
    l.set_details(rng() % 3 == 0 ? "note " + std::to_string(i) : "");
    l.set_latitude(0.5 * static_cast<double>(rng() % 7));
    logs.push_back(std::move(l));
  }
  Store(logs);
  if (GetParam() == datastore::testing::Backend::SQLite) {
    // Text that is not UTF-8 is read into the message field by field.
    ASSERT_TRUE(pool_.Exec("UPDATE log SET message = CAST(X'C328' AS TEXT) WHERE id % 7 = 0"));
  }

  Filter search;
  search.set_property("#search");
  search.set_value("Last");
  Filter number;
  number.set_property("entity.number");
  number.set_operator_("<=");
  number.set_value("45");
  struct Case {
    const char* name;
    std::string from, to;
    std::uint32_t page = 0, start = 0, limit = 0;
    std::vector<Filter> filters = {};
    datastore::Scope scope = std::nullopt;
    bool sheets = false;
  };
  Filter in_g1;
  in_g1.set_property("identity_group.id");
  in_g1.set_value(std::to_string(g1));
  const Case cases[] = {
      {"every day", "2021-06-01T00:00:00Z", "2021-06-04T00:00:00Z", 0, 0, 0, {}, std::nullopt, true},
      {"one day", "2021-06-02T00:00:00Z", "2021-06-02T00:00:00Z"},
      {"a page", "2021-06-01T00:00:00Z", "2021-06-04T00:00:00Z", 3, 0, 7, {}, std::nullopt, true},
      {"from a start", "2021-06-01T00:00:00Z", "2021-06-04T00:00:00Z", 0, 9, 0},
      {"searched and filtered", "2021-06-01T00:00:00Z", "2021-06-04T00:00:00Z", 0, 0, 0, {search, number}},
      {"within a group", "2021-06-01T00:00:00Z", "2021-06-04T00:00:00Z", 0, 0, 0, {}, std::vector<Filter>{in_g1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q = ReportQuery(c.from, c.to);
    q.set_page(c.page);
    q.set_start(c.start);
    q.set_limit(c.limit);
    for (const Filter& f : c.filters) *q.add_filters() = f;
    Query present_query = q;
    auto summary = Summary(&pool_, q, c.scope);
    ASSERT_TRUE(summary) << summary.error().text;
    auto present = Present(&pool_, present_query, c.scope);
    ASSERT_TRUE(present) << present.error().text;

    Bound end = B(c.to);
    end.at += 24h;
    auto days = GetDayRange(B(c.from), end);
    ASSERT_TRUE(days) << days.error().text;
    const MessageRows want = ByMessages(pool_, q, *days, c.scope);  // q holds the report's bounds now
    ASSERT_GT(want.summary_total, 0);
    ASSERT_GT(want.present_total, 0);
    EXPECT_EQ(summary->total, want.summary_total);
    EXPECT_EQ(present->total, want.present_total);
    EXPECT_EQ(Texts(summary->data), Texts(want.summaries));
    EXPECT_EQ(Texts(present->data), Texts(want.present));
    EXPECT_EQ(WireForms(summary->data), WireForms(want.summaries));
    EXPECT_EQ(WireForms(present->data), WireForms(want.present));
    if (c.sheets) {
      EXPECT_EQ(Sheet(SummaryExport("report.summaries", summary->data)),
                Sheet(SummaryExport("report.summaries", want.summaries)));
      EXPECT_EQ(Sheet(PresentsExport("report.presents", present->data)),
                Sheet(PresentsExport("report.presents", want.present)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Reports, datastore::testing::AllBackends(), datastore::testing::BackendName);

}  // namespace
}  // namespace cooker
