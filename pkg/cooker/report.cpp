// The presence and daily summary reports: one pass over the logs of the range, each person
// cooked as its logs stream past, only the rows of the requested page kept.
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "datastore/log.h"
#include "datastore/value.h"
#include "model/query_text.h"
#include "pkg/config/logger.h"
#include "pkg/cooker/cooker.h"
#include "pkg/cooker/export.h"

namespace cooker {
namespace {

using datastore::Error;
using datastore::ErrorKind;
using datastore::fail;
using Rurove::model::Log;
using Rurove::model::Query;

constexpr std::string_view kPresentDetails = R"({"present":true})";

// The rows of the page: start = (page - 1) * limit when start is 0; limit 0 takes every row
// from start on. Every row is counted.
class Pager {
 public:
  explicit Pager(const Query& q) : limit_(q.limit()) {
    start_ = q.start() != 0 ? q.start() : q.page() > 1 ? (std::uint64_t{q.page()} - 1) * limit_ : 0;
  }
  bool Take() {
    const bool keep = Wants(seen_);
    ++seen_;
    return keep;
  }
  // Whether the row at position `at` is on the page.
  bool Wants(std::uint64_t at) const { return at >= start_ && (limit_ == 0 || at - start_ < limit_); }
  // A page that leaves rows out: a later page may be asked for.
  bool Partial() const { return limit_ != 0 && (start_ != 0 || seen_ > limit_); }
  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return limit_ == 0 ? std::numeric_limits<std::uint64_t>::max() : start_ + limit_; }
  std::uint64_t seen() const { return seen_; }
  std::int32_t total() const {
    return seen_ > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                            : static_cast<std::int32_t>(seen_);
  }

 private:
  std::uint64_t start_ = 0, limit_ = 0, seen_ = 0;
};

// The bound as the store compares it: the UTC instant in the stored form, to the second.
Result<std::string> StoreForm(Instant t) {
  return datastore::FormatDateTime(std::chrono::floor<std::chrono::seconds>(t));
}

// Steps shared by both reports: the filter text merged, the date filters turned into bounds on
// the log time, the days of the range. Gives the days.
Result<DayRange> Prepare(Query& query) {
  if (!query.filter().empty()) {
    auto more = model::ReadFilterText(query.filter());
    if (!more) return fail(ErrorKind::Argument, "cannot unmarshal filter: " + more.error());
    for (auto& f : *more) *query.add_filters() = std::move(f);
  }
  query.clear_filter();

  std::optional<Bound> from, to, sent_to;
  for (auto& f : *query.mutable_filters()) {
    const bool is_from = f.property() == "from";
    if (!is_from && f.property() != "to") continue;
    auto b = ParseBound(f.value());
    if (!b) return fail(std::move(b.error()).Wrap(is_from ? "could not parse tsStart" : "could not parse tsEnd"));
    // The end takes the whole day after "to".
    if (!is_from) {
      sent_to = *b;
      b->at += std::chrono::hours(24);
    }
    auto value = StoreForm(b->at);
    if (!value)
      return fail(std::move(value.error()).Wrap(is_from ? "could not parse tsStart" : "could not parse tsEnd"));
    f.set_property("log.ts");
    f.set_operator_(is_from ? ">=" : "<=");
    f.set_value(std::move(*value));
    (is_from ? from : to) = *b;
  }
  if (!from) return fail(ErrorKind::Argument, "must select date from");
  if (!to) return fail(ErrorKind::Argument, "must select date to");

  auto days = GetDayRange(*from, *to);
  // The error names the dates as the caller sent them, not the end of the day after "to".
  if (!days) days = GetDayRange(*from, *sent_to);
  if (!days) return fail(std::move(days.error()).Wrap("can't get dates").Wrap("should be no problems getting cooked"));
  return days;
}

// A failure to read a row, in the report's words.
Error ReadFailure(Error e) {
  return std::move(e).Wrap("could not get logs").Wrap("should be no problems getting logs");
}

using Emit = std::function<Status(const LogUser&, const datastore::ReportRowReader&, Pager&)>;

// Reads and cooks person by person over the prepared `days`, each log from the columns cooking
// needs; `emit` turns each finished person into rows. With `keep_open` the reader keeps the log
// that opened the working block, whole.
Status Run(datastore::Executor* db, const Query& query, const datastore::Scope& scope, const DayRange& days,
           Pager& pager, bool keep_open, const Emit& emit) {
  std::optional<PersonCooker> person;
  datastore::ReportRowReader reader;
  datastore::ReportPunch read;
  // A failure of reading, cooking or of a row, already in its final words.
  std::optional<Error> stop;
  auto finish = [&]() -> Status {
    const LogUser user = std::move(*person).Finish(days);
    person.reset();
    return emit(user, reader, pager);
  };
  auto stopped = [&](Error e) -> Status {
    stop = std::move(e);
    return fail(*stop);
  };
  auto logs = GetLogs(
      db, query, scope,
      [&](const datastore::Row& row) -> Status {
        if (auto s = reader.Punch(row, read); !s) return stopped(ReadFailure(std::move(s.error())));
        if (person && person->id() != read.person) {
          if (auto s = finish(); !s) return stopped(std::move(s.error()));
        }
        if (!person) {
          auto who = std::make_shared<Rurove::model::User>();
          if (auto s = reader.Person(row, *who); !s) return stopped(ReadFailure(std::move(s.error())));
          person.emplace(std::move(who));
        }
        const Punch punch{read.id,
                          read.ts.has_value(),
                          read.ts ? read.ts->time_since_epoch().count() : 0,
                          0,
                          Direction(read.in_out, read.workcode_event),
                          read.workcode};
        if (auto s = person->Add(punch, nullptr); !s)
          return stopped(std::move(s.error()).Wrap("should be no problems getting cooked"));
        if (keep_open && person->open()) {
          if (auto s = reader.Keep(row); !s) return stopped(ReadFailure(std::move(s.error())));
        }
        return {};
      },
      keep_open ? datastore::ReportColumns::kWhole : datastore::ReportColumns::kPunches);
  if (stop) return fail(std::move(*stop));
  if (!logs) return fail(std::move(logs.error()).Wrap("should be no problems getting logs"));
  if (person) {
    if (auto s = finish(); !s) return fail(std::move(s.error()));
  }
  return {};
}

// A summary report's cook as its later pages read it: each person once, each row by its day's
// totals. Pages after the first are cut from it, so that a report read in pages is cooked once.
struct Cooked {
  struct Row {
    std::uint32_t person = 0;  // position in `persons`
    Instant date, start, end;
    std::chrono::nanoseconds worked{0};
  };
  std::string stamp;
  std::chrono::steady_clock::time_point made;
  std::vector<std::shared_ptr<const Rurove::model::User>> persons;
  std::vector<Row> rows;

  std::size_t bytes() const {
    std::size_t n = sizeof(*this) + rows.capacity() * sizeof(Row);
    for (const auto& p : persons) n += sizeof(*p) + p->SpaceUsedLong();
    return n;
  }
};

// The latest cooks of paged summary reports, by their query and scope. A cook serves while the
// store's logs, persons, groups and work codes are as they were when it was made (their stamp),
// for kCookedAge at most; the cooks together hold at most kCookedBytes.
constexpr std::size_t kCookedBytes = 64 << 20;
constexpr std::size_t kCookedEntries = 16;
constexpr auto kCookedAge = std::chrono::minutes(2);

class CookedCache {
 public:
  std::shared_ptr<const Cooked> Find(const std::string& key, const std::string& stamp) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      if (it->cooked->stamp != stamp || now - it->cooked->made > kCookedAge) {
        Drop(it);
        return nullptr;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().cooked;
    }
    return nullptr;
  }
  void Keep(std::string key, std::shared_ptr<const Cooked> cooked) {
    const std::size_t size = cooked->bytes() + key.size();
    if (size > kCookedBytes) return;
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        Drop(it);
        break;
      }
    }
    while (!entries_.empty() && (bytes_ + size > kCookedBytes || entries_.size() >= kCookedEntries))
      Drop(std::prev(entries_.end()));
    entries_.push_front({std::move(key), std::move(cooked), size});
    bytes_ += size;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Cooked> cooked;
    std::size_t size = 0;
  };
  void Drop(std::list<Entry>::iterator it) {
    bytes_ -= it->size;
    entries_.erase(it);
  }

 public:
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    bytes_ = 0;
  }

 private:
  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t bytes_ = 0;
};

CookedCache& Cache() {
  static auto* cache = new CookedCache();  // never destroyed: a report may run while the process ends
  return *cache;
}

// What a cook of the report depends on beyond its query: the logs, the persons, their groups
// and the work codes (whose events give directions). This process's own writes are counted as
// they end; another's (a second server on the store, a terminal import) show as a new log, a
// person, group, membership or work code added, changed or removed. A log another process
// changes or removes in place shows only once the cook's age is up.
constexpr std::string_view kStampQuery =
    "SELECT (SELECT MAX(id) FROM log) AS a, (SELECT COUNT(*) FROM entity) AS b, "
    "(SELECT MAX(updated_at) FROM entity) AS c, (SELECT COUNT(*) FROM identity_group_map) AS d, "
    "(SELECT SUM(identity_id * 65536 + identity_group_id) FROM identity_group_map) AS e, "
    "(SELECT COUNT(*) FROM identity_group) AS f, (SELECT SUM(id * 65536 + COALESCE(pid, 0)) FROM identity_group) AS g, "
    "(SELECT COUNT(*) FROM workcode) AS h, (SELECT SUM(number * 16 + event) FROM workcode) AS i";

std::optional<std::string> Stamp(datastore::Executor& db) {
  const std::uint64_t writes = datastore::WritesEnded();
  auto row = db.QueryRow(kStampQuery);
  if (!row) return std::nullopt;
  std::string out = std::to_string(writes) + '|';
  for (const datastore::Value& v : row->values()) out += v.DebugString() + '|';
  return out;
}

// The store, the report's query once prepared without what selects the page, and the caller's
// scope.
std::string CookedKey(const datastore::Executor* db, const Query& prepared, const datastore::Scope& scope) {
  Query q = prepared;
  q.clear_start();
  q.clear_page();
  q.clear_limit();
  q.clear_export_();
  q.clear_columns();
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(db)) + '\0' + q.SerializeAsString();
  key += scope ? '\1' : '\0';
  if (scope) {
    for (const auto& f : *scope) key += f.SerializeAsString() + '\0';
  }
  return key;
}

// The day of a kept row, as the report's conversion reads it.
LogDate DayOf(const Cooked::Row& r) {
  LogDate d;
  d.date = r.date;
  d.log_summary.ts_start = r.start;
  d.log_summary.ts_end = r.end;
  d.log_summary.time_worked = r.worked;
  return d;
}

}  // namespace

Result<datastore::Page<Log>> Present(datastore::Executor* db, Query& query, const datastore::Scope& scope) {
  auto days = Prepare(query);
  if (!days) return fail(std::move(days.error()));
  datastore::Page<Log> out;
  Pager pager(query);
  auto done = Run(db, query, scope, *days, pager, true,
                  [&](const LogUser& user, const datastore::ReportRowReader& reader, Pager& pager) -> Status {
                    // A day without blocks is never present. Only a person's last block can be
                    // open, so the log the reader keeps opened it.
                    for (const LogDate& d : user.log_dates.held()) {
                      if (!d.log_summary.present || !pager.Take()) continue;
                      Log& row = out.data.emplace_back();
                      if (auto s = reader.Kept(row); !s) return fail(ReadFailure(std::move(s.error())));
                      row.set_details(std::string(kPresentDetails));
                    }
                    return {};
                  });
  if (!done) return fail(std::move(done.error()));
  out.total = pager.total();
  return out;
}

Result<datastore::Page<Rurove::model::Summary>> Summary(datastore::Executor* db, Query& query,
                                                        const datastore::Scope& scope) {
  auto days = Prepare(query);
  if (!days) return fail(std::move(days.error()));
  datastore::Page<Rurove::model::Summary> out;
  Pager pager(query);

  // A page of a longer report: a later page is cut from the first page's cook while the store
  // is as it was.
  std::string key;
  std::optional<std::string> stamp;
  if (query.limit() != 0 && db != nullptr) {
    key = CookedKey(db, query, scope);
    stamp = Stamp(*db);
    if (stamp) {
      if (auto cooked = Cache().Find(key, *stamp)) {
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(pager.end(), cooked->rows.size()));
        for (std::size_t i = static_cast<std::size_t>(pager.start()); i < end; ++i) {
          const Cooked::Row& r = cooked->rows[i];
          auto row = MakeSummary(*cooked->persons[r.person], DayOf(r));
          if (!row) return fail(std::move(row.error()));
          out.data.push_back(std::move(*row));
        }
        out.total = static_cast<std::int32_t>(
            std::min<std::size_t>(cooked->rows.size(), std::numeric_limits<std::int32_t>::max()));
        return out;
      }
    }
  }

  auto kept = stamp ? std::make_shared<Cooked>() : nullptr;
  if (kept) {
    kept->stamp = *stamp;
    kept->made = std::chrono::steady_clock::now();
  }
  auto done = Run(db, query, scope, *days, pager, false,
                  [&](const LogUser& user, const datastore::ReportRowReader&, Pager& pager) -> Status {
                    const auto at = kept ? static_cast<std::uint32_t>(kept->persons.size()) : 0;
                    for (const LogDate& d : user.log_dates.held()) {
                      // Every row is converted, so a time that cannot be one fails the report whatever the page.
                      auto row = MakeSummary(*user.identity_detail, d);
                      if (!row) return fail(std::move(row.error()));
                      if (pager.Take()) out.data.push_back(std::move(*row));
                      if (kept) {
                        const LogSummary& s = d.log_summary;
                        kept->rows.push_back(
                            {at, d.date, s.ts_start.value_or(Instant{}), s.ts_end.value_or(Instant{}), s.time_worked});
                      }
                    }
                    if (kept && !user.log_dates.held().empty()) kept->persons.push_back(user.identity_detail);
                    return {};
                  });
  if (!done) return fail(std::move(done.error()));
  out.total = pager.total();
  if (kept && pager.Partial()) Cache().Keep(std::move(key), std::move(kept));
  return out;
}

void ForgetCooked() { Cache().Clear(); }

Result<SummaryFile> SummaryExportOf(datastore::Executor* db, Query& query, const datastore::Scope& scope,
                                    std::string_view name) {
  auto days = Prepare(query);
  if (!days) return fail(std::move(days.error()));
  Pager pager(query);
  auto file = SummaryExportEach(name, [&](const std::function<Status(const Rurove::model::Summary&)>& visit) {
    return Run(db, query, scope, *days, pager, false,
               [&](const LogUser& user, const datastore::ReportRowReader&, Pager& pager) -> Status {
                 for (const LogDate& d : user.log_dates.held()) {
                   auto row = MakeSummary(*user.identity_detail, d);
                   if (!row) return fail(std::move(row.error()));
                   if (!pager.Take()) continue;
                   if (auto s = visit(*row); !s) return s;
                 }
                 return {};
               });
  });
  if (!file) return fail(std::move(file.error()));
  return SummaryFile{pager.total(), std::move(*file)};
}

}  // namespace cooker
