// The presence and daily summary reports: one pass over the logs of the range, each person
// cooked as its logs stream past, only the rows of the requested page kept.
#include <limits>
#include <optional>
#include <utility>

#include "datastore/log.h"
#include "datastore/value.h"
#include "model/query_text.h"
#include "pkg/config/logger.h"
#include "pkg/cooker/cooker.h"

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
    const bool keep = seen_ >= start_ && (limit_ == 0 || seen_ - start_ < limit_);
    ++seen_;
    return keep;
  }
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

  std::optional<Bound> from, to;
  for (auto& f : *query.mutable_filters()) {
    const bool is_from = f.property() == "from";
    if (!is_from && f.property() != "to") continue;
    auto b = ParseBound(f.value());
    if (!b) return fail(std::move(b.error()).Wrap(is_from ? "could not parse tsStart" : "could not parse tsEnd"));
    // The end takes the whole day after "to".
    if (!is_from) b->at += std::chrono::hours(24);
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
  if (!days) return fail(std::move(days.error()).Wrap("can't get dates").Wrap("should be no problems getting cooked"));
  return days;
}

// A failure to read a row, in the report's words.
Error ReadFailure(Error e) {
  return std::move(e).Wrap("could not get logs").Wrap("should be no problems getting logs");
}

using Emit = std::function<Status(const LogUser&, const datastore::ReportRowReader&, Pager&)>;

// Reads and cooks person by person, each log from the columns cooking needs; `emit` turns each
// finished person into rows. With `keep_open` the reader keeps the log that opened the working
// block, whole.
Result<std::int32_t> Run(datastore::Executor* db, Query& query, const datastore::Scope& scope, bool keep_open,
                         const Emit& emit) {
  auto days = Prepare(query);
  if (!days) return fail(std::move(days.error()));

  Pager pager(query);
  std::optional<PersonCooker> person;
  datastore::ReportRowReader reader;
  datastore::ReportPunch read;
  // A failure of reading, cooking or of a row, already in its final words.
  std::optional<Error> stop;
  auto finish = [&]() -> Status {
    const LogUser user = std::move(*person).Finish(*days);
    person.reset();
    return emit(user, reader, pager);
  };
  auto stopped = [&](Error e) -> Status {
    stop = std::move(e);
    return fail(*stop);
  };
  auto logs = GetLogs(db, query, scope, [&](const datastore::Row& row) -> Status {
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
  });
  if (stop) return fail(std::move(*stop));
  if (!logs) return fail(std::move(logs.error()).Wrap("should be no problems getting logs"));
  if (person) {
    if (auto s = finish(); !s) return fail(std::move(s.error()));
  }
  return pager.total();
}

}  // namespace

Result<datastore::Page<Log>> Present(datastore::Executor* db, Query& query, const datastore::Scope& scope) {
  datastore::Page<Log> out;
  auto total = Run(db, query, scope, true,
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
  if (!total) return fail(std::move(total.error()));
  out.total = *total;
  return out;
}

Result<datastore::Page<Rurove::model::Summary>> Summary(datastore::Executor* db, Query& query,
                                                        const datastore::Scope& scope) {
  datastore::Page<Rurove::model::Summary> out;
  auto total =
      Run(db, query, scope, false, [&](const LogUser& user, const datastore::ReportRowReader&, Pager& pager) -> Status {
        for (const LogDate& d : user.log_dates.held()) {
          // Every row is converted, so a time that cannot be one fails the report whatever the page.
          auto row = MakeSummary(*user.identity_detail, d);
          if (!row) return fail(std::move(row.error()));
          if (pager.Take()) out.data.push_back(std::move(*row));
        }
        return {};
      });
  if (!total) return fail(std::move(total.error()));
  out.total = *total;
  return out;
}

}  // namespace cooker
