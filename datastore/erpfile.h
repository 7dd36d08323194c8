// Where the ERP attendance file stood after the import's last append, so that the file and the
// stored logs agree after a crash at any point.
//
// An export first notes, in a transaction of its own, the file and the length it starts from,
// marked pending; the transaction that stores the logs then writes the length after the append,
// no longer pending. A mark still pending when the next export starts tells that the append
// after it was never confirmed: the lines past that length stand for logs the store does not
// have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace datastore
