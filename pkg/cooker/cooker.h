// The attendance cooker: raw logs into presence blocks, each filed under the UTC day on which it
// starts, with each person's day totals; and the presence and daily summary reports built on
// them.
//
// A block runs from an entry to the next exit. Per person, in time order (equal times in id
// order), the working block moves as follows:
//
//   working block | IN                         | OUT                            | IN_OUT
//   none / closed | opens at the log           | a closed block of 60 s to it   | opens at the log
//   open          | closes; a new one opens    | closes at the log              | closes at the log
//
// An exit with nothing open counts one minute: its block starts 60 s before it and has no log
// of its own at the start (`log_start` is null). Days are UTC calendar days.
//
// The reports read the logs of the range once, person after person in the order of their
// number, and cook each person while the logs stream past: memory holds the rows of the
// requested page and one person's days, never the logs of the range. Each log is read from its
// row by the columns cooking needs; only a log that may become a row of the presence report is
// kept whole.
//
//   auto page = cooker::Summary(&store.db(), query, scope);   // rows of the page and the total
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/report.pb.h"
#include "Rurove/model/user.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"
#include "datastore/log.h"

namespace cooker {

// To the microsecond: 64 bits of it span years 1 to 9999, which nanoseconds do not (a log's
// nanoseconds below the microsecond are dropped; stored logs hold whole seconds).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using datastore::Result;
using datastore::Status;

// An instant as a client wrote it: the instant, and the UTC offset of the text, which only
// shows when the bound is printed.
struct Bound {
  Instant at;
  std::chrono::seconds offset{0};
};

// RFC 3339: date, "T", time, an optional fraction, "Z" or "+hh:mm"/"-hh:mm".
Result<Bound> ParseBound(std::string_view text);
// RFC 3339 to the second in the bound's own offset ("Z" for UTC).
std::string FormatBound(const Bound& b);

// The days of a range: `count` days from 00:00:00 UTC of `first` on, 24 hours apart.
struct DayRange {
  std::chrono::sys_days first{};
  std::size_t count = 0;

  std::size_t size() const { return count; }
  Instant operator[](std::size_t i) const { return Instant{first + std::chrono::days(static_cast<int>(i))}; }
};

// The days from the UTC date of `from` to that of `to`, both included, without a list of them: a
// range of centuries costs what a day does. `to` before `from` fails with "end date <to> can't
// be before date start <from>".
Result<DayRange> GetDayRange(const Bound& from, const Bound& to);

// 00:00:00 UTC of every day of GetDayRange(from, to), with its failure.
Result<std::vector<Instant>> GetDates(const Bound& from, const Bound& to);

// IN or OUT from the log's `in_out`; otherwise from its work code's event (CHECK_IN, CHECK_OUT);
// otherwise IN_OUT.
Rurove::model::InOut Direction(const Rurove::model::Log& log);
// The same from the numbers of the log's `in_out` and of its work code's event.
Rurove::model::InOut Direction(std::int32_t in_out, std::int32_t workcode_event);

// What the block machine reads of a log.
struct Punch {
  std::uint32_t id = 0;
  bool has_ts = false;  // the log's `ts`, to the nanosecond
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  Rurove::model::InOut direction = Rurove::model::INOUT_IN_OUT;  // Direction's
  std::uint32_t workcode = 0;
};
Punch PunchOf(const Rurove::model::Log& log);

// The logs a block names are those given with its punches: none for punches added alone.
struct LogBlock {
  std::uint32_t workcode = 0;  // of the log that opened the block
  // Null for a block opened by an exit with nothing open: it starts 60 s before that exit.
  std::shared_ptr<const Rurove::model::Log> log_start;
  Instant ts_start{};
  std::shared_ptr<const Rurove::model::Log> log_end;  // null while the block is open
  std::optional<Instant> ts_end;

  bool open() const { return !ts_end.has_value(); }
};

struct LogSummary {
  std::optional<Instant> ts_start;  // start of the day's first block
  // End of the day's last block, or its start plus 60 s while it is open.
  std::optional<Instant> ts_end;
  // The log that closed the day's last block, or the one that opened it while it is open.
  std::shared_ptr<const Rurove::model::Log> last_log;
  std::chrono::nanoseconds time_worked{0};  // an open block counts 60 s
  std::uint32_t time_break = 0;             // never set
  bool present = false;                     // the day's last block is open
};

struct LogDate {
  Instant date;                      // 00:00:00 UTC of the day
  std::uint32_t shift = 0;           // never set
  std::vector<LogBlock> log_blocks;  // the blocks that start on this day, in the order made
  LogSummary log_summary;
};

// A person's days of the range, in day order. Only the days with blocks are held; any other
// day reads as an empty one (its date, no blocks, an empty summary), made as it is read, so the
// empty days of a long range cost nothing.
class DayList {
 public:
  // Every day of the range, made on the way for a day that is not held. The day an iterator
  // gives stays valid until the iterator moves.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = LogDate;
    using difference_type = std::ptrdiff_t;
    using pointer = const LogDate*;
    using reference = const LogDate&;

    iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return day_ == o.day_; }

   private:
    friend class DayList;
    iterator(const DayList* list, std::size_t day) : list_(list), day_(day) {}
    const DayList* list_ = nullptr;
    std::size_t day_ = 0;
    std::size_t next_held_ = 0;  // the first held day not passed yet
    mutable LogDate blank_;
  };

  DayList() = default;
  // `held`: days of the range with their blocks, in day order.
  DayList(DayRange range, std::vector<LogDate> held);

  std::size_t size() const { return range_.count; }
  bool empty() const { return range_.count == 0; }
  // The day at position i of the range (a copy).
  LogDate operator[](std::size_t i) const;
  LogDate front() const { return (*this)[0]; }
  LogDate back() const { return (*this)[size() - 1]; }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, range_.count); }

  // The days with blocks, in day order: the only days with anything to report.
  std::span<const LogDate> held() const { return held_; }

 private:
  // The position in the range of a held day.
  std::size_t position(const LogDate& d) const;

  DayRange range_;
  std::vector<LogDate> held_;
};

struct LogUser {
  std::shared_ptr<const Rurove::model::User> identity_detail;  // from the person's first log
  DayList log_dates;                                           // every day of the range
};

// One person's block machine. Logs go in in the person's order; Finish files the blocks under
// the days and totals each day that has any. The block of a lone exit within 60 s after
// midnight of the first day starts the day before: it counts its minute on the first day, as
// any lone exit does, and is named at Warn (person, day). A block that starts after the last day
// (an entry beyond the range, which a report never reads) is left out with a Debug line.
class PersonCooker {
 public:
  explicit PersonCooker(std::shared_ptr<const Rurove::model::User> person);

  // Fails with "can't open log", "can't close log" or "can't open new log" (by the state of
  // the working block) around "parse time for log id: <id>: <fault>" when the log has no
  // valid time, or "parse time for log temp id: <id>: ..." when the minute before an exit falls
  // before year 1.
  Status Add(std::shared_ptr<const Rurove::model::Log> log);
  // The same for a log read as its punch: `log`, which may be null, is the log its blocks name.
  Status Add(const Punch& punch, std::shared_ptr<const Rurove::model::Log> log);

  std::uint32_t id() const { return person_->id(); }
  // The working block is open. Any log closes an open block, so the last log added opened it.
  bool open() const { return !blocks_.empty() && blocks_.back().open(); }
  std::size_t logs() const { return logs_; }
  LogUser Finish(const DayRange& days) &&;

 private:
  std::shared_ptr<const Rurove::model::User> person_;
  std::vector<LogBlock> blocks_;
  std::size_t logs_ = 0;
};

// The list form on the same machine: the logs in the given order (the caller keeps them alive
// while it uses the result), persons in the order of their first log. A log without a person
// (no `identity_detail`, or its id 0) belongs to nobody's day and is skipped.
Result<std::vector<LogUser>> Cook(const Bound& from, const Bound& to, std::span<const Rurove::model::Log> logs);

// The rows of a report's logs, one at a time, person after person by number, then time and id
// (see datastore::EachReportRow), for a datastore::ReportRowReader to read; gives the number
// read. No store: "could not get db instance: database has not been instanciated"; a store
// failure: "could not get logs: <cause>". A failure of `visit` is returned as it is.
Result<std::int64_t> GetLogs(datastore::Executor* db, const Rurove::model::Query& query, const datastore::Scope& scope,
                             const std::function<Status(const datastore::Row& row)>& visit,
                             datastore::ReportColumns columns = datastore::ReportColumns::kWhole);

// The presence report: for every person and day whose last block is still open, the log that
// opened it, with `details` {"present":true}. The daily summary: one record per person and day
// with at least one block.
//
// Both need the filters "from" and "to" (RFC 3339; in `filters` or in the `filter` text, which
// is merged into `filters` and emptied): they become "log.ts" >= from and "log.ts" <= to + 24 h,
// as UTC instants whatever the client's offset. Rows come person by person in the order of the
// person's number, days in order. `page`, `start` and `limit` select rows, not logs: start =
// (page - 1) * limit when start is 0, limit 0 gives every row from start; `total` counts every
// row. The query is changed as described (the caller sees it).
//
// A summary page that leaves rows out keeps its cook (each person once, each row by its day's
// totals): a later page of the same query and scope is cut from it while the store's logs,
// persons, groups and work codes are as they were, for two minutes at most, so that reading a
// month in pages cooks it once. The cooks kept hold 64 MiB at most. "As they were": no write of
// this process has ended since (datastore::WritesEnded), and no log, person, membership, group
// or work code has come or gone, nor a person changed, through another.
Result<datastore::Page<Rurove::model::Log>> Present(datastore::Executor* db, Rurove::model::Query& query,
                                                    const datastore::Scope& scope);
Result<datastore::Page<Rurove::model::Summary>> Summary(datastore::Executor* db, Rurove::model::Query& query,
                                                        const datastore::Scope& scope);

// Drops every cook kept for later pages (a benchmark's rounds then start cold).
void ForgetCooked();

// The summary report's page written into its spreadsheet (SummaryExport's columns) as each
// person is cooked: memory holds one person's days and the sheet, never the rows. `total`
// counts every row, as Summary's does.
struct SummaryFile {
  std::int32_t total = 0;
  Rurove::model::File file;
};
Result<SummaryFile> SummaryExportOf(datastore::Executor* db, Rurove::model::Query& query, const datastore::Scope& scope,
                                    std::string_view name);

// One summary record of a person's day (the report's conversion; fails when a time lies outside
// years 1 to 9999).
Result<Rurove::model::Summary> MakeSummary(const Rurove::model::User& person, const LogDate& day);

}  // namespace cooker
