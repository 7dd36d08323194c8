// Where the ERP attendance file stood after the import's last append, so that the file and the
// stored logs agree after a crash at any point.
//
// An export first notes, in a transaction of its own, the file and the length it starts from,
// marked pending; the transaction that stores the logs then writes the length after the append,
// no longer pending. A mark still pending when the next export starts tells that the append
// after it was never confirmed: the lines past that length stand for logs the store does not
// have. Beside the mark, the same transaction notes the logs whose lines were written, so that
// a log is handed to a file once, whoever hands it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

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

// Of `logs`, the ones noted as written to the file at `path`.
Result<std::unordered_set<std::uint32_t>> GetErpFileLogs(Executor& db, std::string_view path,
                                                         std::span<const std::uint32_t> logs);

// Notes `logs` as written to the file at `path`, whose mark must have been written; a log noted
// before stays noted once.
Status AddErpFileLogs(Executor& db, std::string_view path, std::span<const std::uint32_t> logs);

}  // namespace datastore
