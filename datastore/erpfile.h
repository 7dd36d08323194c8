// Where the ERP attendance file stood after the import's last append, so that the file and the
// stored logs agree after a crash at any point.
//
// An export first notes, in a transaction of its own, the file and the length it starts from,
// marked pending; the transaction that stores the logs then writes the length after the append,
// no longer pending. A mark still pending when the next export starts tells that the append
// after it was never confirmed: the lines past that length stand for logs the store does not
// have. Beside the mark, the same transaction notes the logs whose lines were written, by the
// file's name: a log is handed to the ERP once, whoever hands it, from whichever folder, and
// also from a copy of the store restored elsewhere.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datastore/executor.h"

namespace datastore {

struct ErpFileMark {
  std::string identity;  // the file's device and inode, "dev:ino"
  std::int64_t length = 0;
  bool pending = false;

  friend bool operator==(const ErpFileMark&, const ErpFileMark&) = default;
};

// The mark of the file at `path` (absolute); nullopt when none was ever written.
Result<std::optional<ErpFileMark>> GetErpFileMark(Executor& db, std::string_view path);

// Writes the mark of the file at `path`, replacing the one there was.
Status SetErpFileMark(Executor& db, std::string_view path, const ErpFileMark& mark);

// Of `logs`, the ones noted as written to the file named `name` (no folder).
Result<std::unordered_set<std::uint32_t>> GetErpFileLogs(Executor& db, std::string_view name,
                                                         std::span<const std::uint32_t> logs);

// Notes `logs` as written to the file named `name`; a log noted before stays noted once.
Status AddErpFileLogs(Executor& db, std::string_view name, std::span<const std::uint32_t> logs);

// Where the runs handing stored logs to the file named `name` stand: the id of the last log they
// went through, the next run reading from the one after it. (The table's `settled`, a time that
// older runs kept, is no longer read.)
struct ErpCursor {
  std::uint32_t log = 0;
};
Result<ErpCursor> GetErpCursor(Executor& db, std::string_view name);

// Writes the cursor's log.
Status SetErpCursorLog(Executor& db, std::string_view name, std::uint32_t log);

// Of the person numbers `numbers` (repeats allowed), those of persons marked for the ERP, with
// their codes; of the work code numbers `numbers`, those the store holds, with their codes.
Result<std::unordered_map<std::uint32_t, std::string>> GetErpPersonCodes(Executor& db,
                                                                         std::span<const std::uint32_t> numbers);
Result<std::unordered_map<std::uint32_t, std::string>> GetWorkcodeCodes(Executor& db,
                                                                        std::span<const std::uint32_t> numbers);

// A record that a log needs before it gives a line: a person marked for the ERP (kind "person",
// code its number), a terminal ("device", its code) or a work code ("workcode", its number), with
// the record's row id, so that a record made again, or given another code, is another key.
struct ErpKey {
  std::string kind;
  std::string code;
  std::int64_t row = 0;

  friend auto operator<=>(const ErpKey&, const ErpKey&) = default;
};

// The keys the store holds now, sorted: the persons marked for the ERP numbered below
// `persons_below` whose identity record is a person's (type NORMAL, as the export reads them),
// every terminal and every work code.
Result<std::vector<ErpKey>> GetErpKeysNow(Executor& db, std::uint32_t persons_below);
// The keys noted for the runs of the file named `name` (sorted), and their change.
Result<std::vector<ErpKey>> GetErpKeys(Executor& db, std::string_view name);
Status SetErpKeys(Executor& db, std::string_view name, std::span<const ErpKey> add, std::span<const ErpKey> drop);

// Log ids from `first` to `last`, both included; `mark`, the newest write of logs on a cluster's
// node that was running when the range was passed (logwriting.h), 0 for none.
struct LogRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint64_t mark = 0;

  friend bool operator==(const LogRange&, const LogRange&) = default;
};

// The ids of the logs stored after `after`, ascending, at most `limit` of them.
Result<std::vector<std::uint32_t>> GetLogIdsAfter(Executor& db, std::uint32_t after, std::size_t limit);

// Of `ranges`, where no committed log was found, those in which a transaction still open is
// writing a log: on MariaDB an id is given at the insert, so a log committed later can lie below
// the ids of logs committed meanwhile; InnoDB's own lock on the uncommitted row tells it (asked
// without waiting). The others hold no log that can still come (rolled back, deleted). SQLite
// writes one transaction at a time, its ids in the order of the commits: none there. A range with
// a mark is open besides while a write of logs up to that mark is running (on any node).
Result<std::vector<LogRange>> GetOpenLogRanges(Executor& db, std::span<const LogRange> ranges);

// Has every run family (each name with a cursor) read the log `log` again at its next run: an
// edit of a log may make it one they hand. One they handed is not handed again.
Status NoteErpEdit(Executor& db, std::uint32_t log);

// The ranges the runs of the file named `name` read again, ascending; their change.
Result<std::vector<LogRange>> GetErpWaits(Executor& db, std::string_view name);
Status AddErpWaits(Executor& db, std::string_view name, std::span<const LogRange> ranges);

// Marks every range of `name` as taken by the run starting now, before it reads them. An edit of
// a log since (NoteErpEdit) makes its range stand again, and DropErpWaits ends only the ranges
// still taken: a run that read a log before its edit leaves the log to the next run.
Status ClaimErpWaits(Executor& db, std::string_view name);
Status DropErpWaits(Executor& db, std::string_view name, std::span<const LogRange> ranges);

}  // namespace datastore
