// Row locks and the checks of referenced rows, for the writes of the record families. Each runs in
// the transaction (or on the executor) its caller gives and holds nothing of its own; a lock lasts
// until that transaction ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "datastore/error.h"
#include "datastore/executor.h"

namespace datastore {

// Locks the row of `table` (a fixed name) with that id until the transaction ends, and answers
// whether it is there: SELECT ... FOR UPDATE on MariaDB; on SQLite a plain read, since a write
// transaction there (BEGIN IMMEDIATE) holds the database's write lock from its start. Run first
// in a transaction, it makes every read after it see what the writer before it committed.
Result<bool> LockRow(Executor& tx, std::string_view table, std::uint32_t id);

// That a record's reference names a row of `table` (a fixed name): when none has the id, an
// Invalid error "<field>: no <noun> has the id <id>", so that the caller is told what it named
// rather than the database's constraint.
Status CheckReferenced(Executor& db, std::string_view table, std::uint32_t id, std::string_view field,
                       std::string_view noun);

}  // namespace datastore
