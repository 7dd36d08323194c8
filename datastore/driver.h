// The two drivers behind db.h; only db.cpp calls these.
#pragma once

#include <memory>
#include <string_view>

#include "datastore/db.h"

namespace datastore::detail {

Result<std::unique_ptr<Connection>> connect_sqlite(std::string_view dsn,
                                                   const PoolOptions& options);
Result<std::unique_ptr<Connection>> connect_mysql(std::string_view dsn,
                                                  const PoolOptions& options);
// True when the SQLite DSN names a private in-memory database (one per connection).
bool sqlite_in_memory(std::string_view dsn);

}  // namespace datastore::detail
