// The presence and daily summary reports: one pass over the logs of the range, each person
// cooked as its logs stream past, only the rows of the requested page kept.
#include <limits>
#include <optional>
#include <utility>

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

// Reads and cooks person by person; `emit` turns each finished person into rows.
template <class RowT>
Result<datastore::Page<RowT>> Run(datastore::Executor* db, Query& query, const datastore::Scope& scope,
                                  const std::function<Status(const LogUser&, Pager&, std::vector<RowT>&)>& emit) {
  auto days = Prepare(query);
  if (!days) return fail(std::move(days.error()));

  Pager pager(query);
  datastore::Page<RowT> out;
  std::optional<PersonCooker> person;
  // A failure of cooking or of a row, already in its final words.
  std::optional<Error> stop;
  auto finish = [&]() -> Status {
    const LogUser user = std::move(*person).Finish(*days);
    person.reset();
    return emit(user, pager, out.data);
  };
  auto read = GetLogs(db, query, scope, [&](Log& l) -> Status {
    if (person && person->id() != l.identity_detail().id()) {
      if (auto s = finish(); !s) {
        stop = std::move(s.error());
        return fail(*stop);
      }
    }
    auto log = std::make_shared<const Log>(std::move(l));
    if (!person) person.emplace(std::shared_ptr<const Rurove::model::User>(log, &log->identity_detail()));
    if (auto s = person->Add(std::move(log)); !s) {
      stop = std::move(s.error()).Wrap("should be no problems getting cooked");
      return fail(*stop);
    }
    return {};
  });
  if (stop) return fail(std::move(*stop));
  if (!read) return fail(std::move(read.error()).Wrap("should be no problems getting logs"));
  if (person) {
    if (auto s = finish(); !s) return fail(std::move(s.error()));
  }
  out.total = pager.total();
  return out;
}

}  // namespace

Result<datastore::Page<Log>> Present(datastore::Executor* db, Query& query, const datastore::Scope& scope) {
  return Run<Log>(db, query, scope, [](const LogUser& user, Pager& pager, std::vector<Log>& rows) -> Status {
    // A day without blocks is never present.
    for (const LogDate& d : user.log_dates.held()) {
      if (!d.log_summary.present || !pager.Take()) continue;
      Log& row = rows.emplace_back(*d.log_summary.last_log);
      row.set_details(std::string(kPresentDetails));
    }
    return {};
  });
}

Result<datastore::Page<Rurove::model::Summary>> Summary(datastore::Executor* db, Query& query,
                                                        const datastore::Scope& scope) {
  return Run<Rurove::model::Summary>(
      db, query, scope, [](const LogUser& user, Pager& pager, std::vector<Rurove::model::Summary>& rows) -> Status {
        for (const LogDate& d : user.log_dates.held()) {
          // Every row is converted, so a time that cannot be one fails the report whatever the
          // page.
          auto row = MakeSummary(*user.identity_detail, d);
          if (!row) return fail(std::move(row.error()));
          if (pager.Take()) rows.push_back(std::move(*row));
        }
        return {};
      });
}

}  // namespace cooker
