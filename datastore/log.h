// Attendance logs: one row per punch or door event, read from a terminal, migrated from
// another database or entered by hand.
//
// A log names its person by the person's `number`, its terminal by the device `code` and its
// work code by the work code `number`, never by row id, and no foreign key ties them: a log is
// stored as it comes even when nothing matches. Reads join the three by those keys into
// `identity_detail`, `device_detail` and `workcode_detail`; a detail that matches nothing
// comes back empty (every field at its default), never as a failed read, so one deleted work
// code cannot break every log list and report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"
#include "datastore/rowmap.h"

namespace datastore {

// Only logs whose person and terminal exist are listed and counted; each is listed once
// however many user groups its person is in. `identity_detail.comments` holds the name of the
// person's company category. Filters and sorts may name the columns of the log and of every
// joined table ("log.ts", "identity_group.id", "identity_group.pid", ...); "#search" looks at
// the person's code, number, names and identity card number.
// The single read reads a log whose person, terminal or work code is missing all the same;
// `identity_detail.comments` holds the person's own comments there, and `device_detail` the
// whole terminal record. Deletes are hard.
const Family& LogFamily();

// The logs of a report, read row by row and handed to `visit` one at a time (nothing is kept):
// the list's statement with its joins, names, "#search" and scope, without count or page,
// ordered by the person's number, then time, then id (equal times in id order on both
// dialects). `identity_detail.id_card` is filled. Logs whose person has no record are left out
// by a condition of their own that no client filter lifts. The query's sort texts and
// `sorters` are not used. A failure of `visit` stops the read and is returned as it is.
// The statement EachReportLog runs ("query") and its parameters. kPunches reads only what
// ReportRowReader's Punch and Person read (a report that keeps no log whole).
enum class ReportColumns { kWhole, kPunches };
Result<QueryExe> ReportLogQuery(const Rurove::model::Query& query, const Scope& scope,
                                ReportColumns columns = ReportColumns::kWhole);
Result<std::int64_t> EachReportLog(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                   const std::function<Status(Rurove::model::Log& log)>& visit);

// EachReportLog's rows as they stand, valid during the visit, for a ReportRowReader to read
// column by column; the visitor's failure is returned as it is.
Result<std::int64_t> EachReportRow(Executor& db, const Rurove::model::Query& query, const Scope& scope,
                                   const std::function<Status(const Row& row)>& visit,
                                   ReportColumns columns = ReportColumns::kWhole);

// What cooking reads of each log of a report.
struct ReportPunch {
  std::uint32_t id = 0;
  std::optional<DateTime> ts;       // none when NULL
  std::int32_t in_out = 0;          // a Rurove::model::InOut
  std::uint32_t workcode = 0;       // the log's own number
  std::int32_t workcode_event = 0;  // a Rurove::model::WorkcodeEvent of its work code record, 0 without one
  std::uint32_t person = 0;         // identity_detail.id
};

// Reads a row of EachReportRow by its columns, so that a report makes no message of a log it only
// cooks. Each read fails as reading the row into its Log does for the columns it reads ("cannot
// get log row: ...").
class ReportRowReader {
 public:
  ReportRowReader();
  Status Punch(const Row& row, ReportPunch& out);
  // What a report shows of the person, into a cleared `out`: identity_detail's id, code, number,
  // names and identity card.
  Status Person(const Row& row, Rurove::model::User& out);
  // Keeps the row's log, one at a time, as the wire form that stands for it (or as the message,
  // where only one can hold it), until Kept makes the log that EachReportLog gives for the row.
  Status Keep(const Row& row);
  Status Kept(Rurove::model::Log& out) const;

 private:
  enum Column { kId, kTs, kInOut, kWorkcode, kEvent, kPerson, kCode, kNumber, kFirst, kMiddle, kLast, kIdCard, kCount };
  Status Find(const Row& row);

  const std::vector<std::string>* labels_ = nullptr;
  std::size_t at_[kCount] = {};
  RowScanner scanner_;
  std::string kept_;
  std::optional<Rurove::model::Log> kept_log_;
};

// Without id a new row, with id a whole-row update (NoRows inside "cannot update log <id>:
// ..." when it is not there). Stamps created_at and updated_at (an update keeps the stored
// created_at); every field is written as it stands, zero values included; a `ts` that is
// absent or outside years 1..9999 is written NULL, which the table refuses ("cannot create
// log: ..."); `deleted_at` is always written NULL. The details are ignored. An update leaves
// the message's id as given.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::Log> CreateOrUpdateLog(Executor& db, Rurove::model::Log log, std::optional<std::uint32_t> id,
                                             const Rurove::model::Log* stored = nullptr);

// Stores every log of the batch or none: one transaction (a savepoint when db is already a
// transaction), one prepared INSERT, the rows in list order. Each log is written as a create of
// CreateOrUpdateLog writes it, with one common creation time for the whole batch. Gives back the
// logs with their new ids (ascending in list order) and stamps; on failure nothing of the batch is
// stored and the error names the cause ("cannot create log: ...").
//
// Every log is first held against what the table's columns can hold (CheckColumns), so that
// both dialects take and refuse the same logs. Without `misfits` a log that does not fit fails
// the whole batch before anything is written ("cannot create log: device: too long: ...").
// With `misfits` such a log, and one whose `ts` is absent or outside years 1..9999, is left out
// and noted there (its place in `logs`, the log itself and why), and the others are stored and
// given back.
struct LogMisfit {
  std::size_t index = 0;
  Rurove::model::Log log;
  Error error;
};
Result<std::vector<Rurove::model::Log>> SetLogs(Executor& db, std::vector<Rurove::model::Log> logs,
                                                std::vector<LogMisfit>* misfits = nullptr);

// The time of the latest log of a terminal, by its `code`: one entry, the code to that time;
// the Unix epoch when the terminal has no log.
Result<std::map<std::string, DateTime>> GetLogLastByDevice(Executor& db, const Rurove::model::Device& device);
// The time of the latest log of every terminal code found among the logs.
Result<std::map<std::string, DateTime>> GetLogLastGroupDevice(Executor& db);

}  // namespace datastore
