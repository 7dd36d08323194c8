#include "pkg/cooker/cooker.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "datastore/log.h"
#include "datastore/store.h"
#include "internal/pkg/text/text.h"
#include "model/json_time.h"
#include "pkg/config/logger.h"

namespace cooker {
namespace {

using datastore::Error;
using datastore::ErrorKind;
using datastore::fail;
using Rurove::model::InOut;
using Rurove::model::Log;
using Rurove::model::User;
using namespace std::chrono_literals;

constexpr auto kMinute = std::chrono::seconds(60);
// The instants a protobuf timestamp can hold: 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;

bool Debugging() { return config::log.Enabled(config::LogLevel::Debug); }

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// "2021-06-10T00:30:00" of the civil time `local` (no offset).
std::string CivilText(std::chrono::sys_seconds local) {
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  std::string y = std::to_string(static_cast<int>(ymd.year()));
  while (y.size() < 4) y.insert(0, "0");
  return y + "-" + TwoDigits(static_cast<int>(static_cast<unsigned>(ymd.month()))) + "-" +
         TwoDigits(static_cast<int>(static_cast<unsigned>(ymd.day()))) + "T" +
         TwoDigits(static_cast<int>(hms.hours().count())) + ":" + TwoDigits(static_cast<int>(hms.minutes().count())) +
         ":" + TwoDigits(static_cast<int>(hms.seconds().count()));
}

std::string Rfc3339(Instant t) { return FormatBound(Bound{t, std::chrono::seconds(0)}); }
std::string Rfc3339(const std::optional<Instant>& t) { return t ? Rfc3339(*t) : std::string("<nil>"); }

bool InRange(Instant t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return s >= kMinSeconds && s <= kMaxSeconds;
}

Error OutOfRange(Instant t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return Error{ErrorKind::Argument, "time " + std::to_string(s) + " s since 1970 is outside years 1 to 9999"};
}

Result<Instant> LogTime(const Punch& p) {
  if (!p.has_ts) return fail(ErrorKind::Argument, "the log has no time stamp");
  if (p.seconds < kMinSeconds || p.seconds > kMaxSeconds || p.nanos < 0 || p.nanos > 999999999) {
    return fail(ErrorKind::Argument, "time stamp " + std::to_string(p.seconds) + " s " + std::to_string(p.nanos) +
                                         " ns is outside years 1 to 9999");
  }
  return Instant{std::chrono::seconds(p.seconds)} + std::chrono::microseconds(p.nanos / 1000);
}

Result<google::protobuf::Timestamp> ToTimestamp(Instant t) {
  if (!InRange(t)) return fail(OutOfRange(t));
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  google::protobuf::Timestamp out;
  out.set_seconds(s.time_since_epoch().count());
  out.set_nanos(static_cast<std::int32_t>(std::chrono::nanoseconds(t - s).count()));
  return out;
}

void DebugBlock(const LogBlock& b) {
  config::log.Debug("Block Start: ", Rfc3339(b.ts_start));
  config::log.Debug("Block End: ", Rfc3339(b.ts_end));
}

}  // namespace

Result<Bound> ParseBound(std::string_view text) {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0, offset = 0;
  if (!model::json_time::ParseTimestamp(text, seconds, nanos, &offset))
    return fail(ErrorKind::Argument, "parsing time " + text::Quote(text) + ": not an RFC 3339 date and time");
  return Bound{Instant{std::chrono::seconds(seconds)} + std::chrono::microseconds(nanos / 1000),
               std::chrono::seconds(offset)};
}

std::string FormatBound(const Bound& b) {
  std::string out = CivilText(std::chrono::floor<std::chrono::seconds>(b.at) + b.offset);
  const auto off = b.offset.count();
  if (off == 0) return out + "Z";
  const auto a = off < 0 ? -off : off;
  return out + (off < 0 ? "-" : "+") + TwoDigits(static_cast<int>(a / 3600)) + ":" +
         TwoDigits(static_cast<int>(a % 3600 / 60));
}

Result<DayRange> GetDayRange(const Bound& from, const Bound& to) {
  if (to.at < from.at)
    return fail(ErrorKind::Argument,
                "end date " + FormatBound(to) + " can't be before date start " + FormatBound(from));
  const auto first = std::chrono::floor<std::chrono::days>(from.at);
  const auto last = std::chrono::floor<std::chrono::days>(to.at);
  const DayRange days{first, static_cast<std::size_t>((last - first).count()) + 1};
  if (Debugging()) config::log.Debugf("dates to cook: from %s to %s", Rfc3339(Instant{first}), Rfc3339(Instant{last}));
  return days;
}

Result<std::vector<Instant>> GetDates(const Bound& from, const Bound& to) {
  auto range = GetDayRange(from, to);
  if (!range) return fail(std::move(range.error()));
  std::vector<Instant> days;
  days.reserve(range->size());
  for (std::size_t i = 0; i < range->size(); ++i) days.push_back((*range)[i]);
  return days;
}

DayList::DayList(DayRange range, std::vector<LogDate> held) : range_(range), held_(std::move(held)) {}

std::size_t DayList::position(const LogDate& d) const {
  return static_cast<std::size_t>((std::chrono::floor<std::chrono::days>(d.date) - range_.first).count());
}

LogDate DayList::operator[](std::size_t i) const {
  const Instant date = range_[i];
  const auto it =
      std::lower_bound(held_.begin(), held_.end(), date, [](const LogDate& d, Instant t) { return d.date < t; });
  if (it != held_.end() && it->date == date) return *it;
  LogDate blank;
  blank.date = date;
  return blank;
}

const LogDate& DayList::iterator::operator*() const {
  if (next_held_ < list_->held_.size() && list_->position(list_->held_[next_held_]) == day_)
    return list_->held_[next_held_];
  blank_ = LogDate{};
  blank_.date = list_->range_[day_];
  return blank_;
}

DayList::iterator& DayList::iterator::operator++() {
  if (next_held_ < list_->held_.size() && list_->position(list_->held_[next_held_]) == day_) ++next_held_;
  ++day_;
  return *this;
}

InOut Direction(const Log& log) { return Direction(log.in_out(), log.workcode_detail().event()); }

InOut Direction(std::int32_t in_out, std::int32_t workcode_event) {
  if (in_out == Rurove::model::INOUT_IN) return Rurove::model::INOUT_IN;
  if (in_out == Rurove::model::INOUT_OUT) return Rurove::model::INOUT_OUT;
  if (workcode_event == Rurove::model::CHECK_IN) return Rurove::model::INOUT_IN;
  if (workcode_event == Rurove::model::CHECK_OUT) return Rurove::model::INOUT_OUT;
  return Rurove::model::INOUT_IN_OUT;
}

Punch PunchOf(const Log& log) {
  return Punch{log.id(), log.has_ts(), log.ts().seconds(), log.ts().nanos(), Direction(log), log.workcode()};
}

PersonCooker::PersonCooker(std::shared_ptr<const User> person) : person_(std::move(person)) {}

Status PersonCooker::Add(std::shared_ptr<const Log> log) {
  const Punch punch = PunchOf(*log);
  return Add(punch, std::move(log));
}

Status PersonCooker::Add(const Punch& punch, std::shared_ptr<const Log> log) {
  ++logs_;
  const bool none = blocks_.empty();
  const bool open = !none && blocks_.back().open();
  const char* context = none ? "can't open log" : open ? "can't close log" : "can't open new log";
  auto t = LogTime(punch);
  if (!t) return fail(std::move(t.error()).Wrap("parse time for log id: " + std::to_string(punch.id)).Wrap(context));
  const InOut direction = punch.direction;

  if (open) {
    LogBlock& block = blocks_.back();
    block.log_end = log;
    block.ts_end = *t;
    if (Debugging()) {
      config::log.Debug("Close Block: ", Rfc3339(*t), " ", Rurove::model::InOut_Name(direction));
      DebugBlock(block);
    }
    // Two entries in a row: the first block ends where the second begins.
    if (direction == Rurove::model::INOUT_IN)
      blocks_.push_back(LogBlock{punch.workcode, std::move(log), *t, nullptr, std::nullopt});
    return {};
  }
  if (direction == Rurove::model::INOUT_OUT) {
    // Nothing open: the exit closes a minute of its own.
    const Instant start = *t - kMinute;
    if (!InRange(start))
      return fail(OutOfRange(start).Wrap("parse time for log temp id: " + std::to_string(punch.id)).Wrap(context));
    blocks_.push_back(LogBlock{punch.workcode, nullptr, start, std::move(log), *t});
  } else {
    blocks_.push_back(LogBlock{punch.workcode, std::move(log), *t, nullptr, std::nullopt});
  }
  if (Debugging()) {
    config::log.Debug("Open Block: ", Rfc3339(*t), " ", Rurove::model::InOut_Name(direction));
    DebugBlock(blocks_.back());
  }
  return {};
}

LogUser PersonCooker::Finish(const DayRange& days) && {
  LogUser out;
  out.identity_detail = std::move(person_);
  if (Debugging()) config::log.Debugf("user: %d, total logs: %d", out.identity_detail->id(), logs_);

  // The day of each block, as a position in the range; the blocks are in the order made, which
  // for logs in time order is day order too.
  std::vector<std::pair<std::size_t, std::size_t>> filed;  // (day, block)
  filed.reserve(blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const LogBlock& b = blocks_[i];
    auto at = (std::chrono::floor<std::chrono::days>(b.ts_start) - days.first).count();
    const std::string day = at < 0 || at >= static_cast<std::int64_t>(days.size())
                                ? Rfc3339(Instant{std::chrono::floor<std::chrono::days>(b.ts_start)}).substr(0, 10)
                                : std::string();
    if (at < 0) {
      // Only the minute before a lone exit within the first minute of the first day starts
      // before the range. The exit is inside it, so its minute counts there, on the first day,
      // as any lone exit's does.
      config::log.Warnf("a block starts before the range: person %d (number %d), day %s: counted on the first day",
                        out.identity_detail->id(), out.identity_detail->number(), day);
      if (Debugging()) DebugBlock(b);
      at = 0;
    } else if (at >= static_cast<std::int64_t>(days.size())) {
      // An entry after the last day (a list cooked beyond its range; a report reads none).
      if (Debugging()) {
        config::log.Debugf("block outside the range: user %d, day %s", out.identity_detail->id(), day);
        DebugBlock(b);
      }
      continue;
    }
    filed.emplace_back(static_cast<std::size_t>(at), i);
  }
  auto byDay = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(filed.begin(), filed.end(), byDay)) std::stable_sort(filed.begin(), filed.end(), byDay);

  std::vector<LogDate> held;
  for (const auto& [day, block] : filed) {
    if (held.empty() || held.back().date != days[day]) {
      held.emplace_back();
      held.back().date = days[day];
    }
    held.back().log_blocks.push_back(std::move(blocks_[block]));
  }
  blocks_.clear();

  for (LogDate& d : held) {
    LogSummary& s = d.log_summary;
    for (const LogBlock& b : d.log_blocks) {
      if (!s.ts_start) s.ts_start = b.ts_start;
      s.last_log = b.log_start;
      s.ts_end = b.ts_start + kMinute;
      s.present = true;
      if (!b.open()) {
        s.ts_end = b.ts_end;
        s.last_log = b.log_end;
        s.present = false;
      }
      s.time_worked += *s.ts_end - b.ts_start;
    }
  }
  if (Debugging()) {
    config::log.Debug("user number: ", out.identity_detail->number());
    config::log.Debug("total dates: ", days.size());
    // A day without blocks has worked nothing.
    for (const LogDate& d : held) {
      if (d.log_summary.time_worked == 0ns) continue;
      config::log.Debug("date: ", Rfc3339(d.date));
      config::log.Debug("start: ", Rfc3339(d.log_summary.ts_start));
      config::log.Debug("end: ", Rfc3339(d.log_summary.ts_end));
      const auto hms = std::chrono::hh_mm_ss(std::chrono::floor<std::chrono::seconds>(d.log_summary.time_worked));
      config::log.Debugf("time worked: %dh%dm%ds", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    }
  }
  out.log_dates = DayList(days, std::move(held));
  return out;
}

Result<std::vector<LogUser>> Cook(const Bound& from, const Bound& to, std::span<const Log> logs) {
  auto days = GetDayRange(from, to);
  if (!days) return fail(std::move(days.error()).Wrap("can't get dates"));
  if (Debugging()) config::log.Debugf("a total of %d datesID where generated", days->size());

  std::vector<PersonCooker> persons;
  std::unordered_map<std::uint32_t, std::size_t> index;
  for (const Log& l : logs) {
    if (!l.has_identity_detail() || l.identity_detail().id() == 0) continue;
    // Not owned: the caller keeps the list alive while it uses the result.
    const std::shared_ptr<const Log> log(std::shared_ptr<const Log>(), &l);
    auto [it, fresh] = index.try_emplace(l.identity_detail().id(), persons.size());
    if (fresh) persons.emplace_back(std::shared_ptr<const User>(log, &l.identity_detail()));
    if (auto s = persons[it->second].Add(log); !s) return fail(std::move(s.error()));
  }
  std::vector<LogUser> out;
  out.reserve(persons.size());
  for (PersonCooker& p : persons) out.push_back(std::move(p).Finish(*days));
  return out;
}

Result<std::int64_t> GetLogs(datastore::Executor* db, const Rurove::model::Query& query, const datastore::Scope& scope,
                             const std::function<Status(const datastore::Row& row)>& visit,
                             datastore::ReportColumns columns) {
  if (db == nullptr)
    return fail(Error{ErrorKind::Other, std::string(datastore::kNotInstantiated)}.Wrap("could not get db instance"));
  std::optional<Error> stopped;
  auto n = datastore::EachReportRow(
      *db, query, scope,
      [&](const datastore::Row& row) -> Status {
        auto s = visit(row);
        if (!s) stopped = s.error();
        return s;
      },
      columns);
  if (stopped) return fail(std::move(*stopped));
  if (!n) return fail(std::move(n.error()).Wrap("could not get logs"));
  if (Debugging()) config::log.Debug("total logs: ", *n);
  return *n;
}

Result<Rurove::model::Summary> MakeSummary(const User& person, const LogDate& day) {
  Rurove::model::Summary out;
  out.set_code(person.code());
  out.set_number(person.number());
  std::string name = person.name_first();
  if (!person.name_middle().empty()) name += " " + person.name_middle();
  if (!person.name_last().empty()) name += " " + person.name_last();
  out.set_name_full(std::move(name));
  out.set_id_card(person.id_card());

  auto date = ToTimestamp(day.date);
  if (!date) return fail(std::move(date.error()).Wrap("could not parse summary date"));
  *out.mutable_date() = *date;
  const std::chrono::sys_days d = std::chrono::floor<std::chrono::days>(day.date);
  const std::chrono::year_month_day ymd{d};
  const std::chrono::weekday wd{d};
  // The ISO week is the one of its Thursday, and so is its year.
  const std::chrono::sys_days thursday = d + std::chrono::days(4 - static_cast<int>(wd.iso_encoding()));
  const std::chrono::year iso_year = std::chrono::year_month_day{thursday}.year();
  const auto week = (thursday - std::chrono::sys_days{iso_year / std::chrono::January / 1}).count() / 7 + 1;
  out.set_year(static_cast<std::uint32_t>(static_cast<int>(iso_year)));
  out.set_week(static_cast<std::uint32_t>(week));
  out.set_month(static_cast<unsigned>(ymd.month()));
  out.set_wd(wd.c_encoding());

  const LogSummary& s = day.log_summary;
  if (s.ts_start) {
    auto t = ToTimestamp(*s.ts_start);
    if (!t) return fail(std::move(t.error()).Wrap("could not parse summary tsStart"));
    *out.mutable_ts_start() = *t;
  }
  if (s.ts_end) {
    auto t = ToTimestamp(*s.ts_end);
    if (!t) return fail(std::move(t.error()).Wrap("could not parse summary tsEnd"));
    *out.mutable_ts_end() = *t;
  }
  out.set_total(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(s.time_worked).count()));
  return out;
}

}  // namespace cooker
