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

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "datastore/db.h"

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
// went through, the next run reading from the one after it, and the time up to which the last
// whole run saw the changes of the persons' records (none before the first).
struct ErpCursor {
  std::uint32_t log = 0;
  std::optional<DateTime> settled;
};
Result<ErpCursor> GetErpCursor(Executor& db, std::string_view name);

// Writes the cursor's log, or its time.
Status SetErpCursorLog(Executor& db, std::string_view name, std::uint32_t log);
Status SetErpCursorSettled(Executor& db, std::string_view name, DateTime settled);

// The numbers of the persons marked for the ERP whose records changed at or after `since`.
Result<std::vector<std::uint32_t>> GetErpPersonsChangedSince(Executor& db, DateTime since);

}  // namespace datastore
