// The two drivers behind db.h; only db.cpp calls these.
#pragma once

#include <memory>
#include <string_view>

#include "datastore/db.h"

namespace datastore::detail {

Result<std::unique_ptr<Connection>> connect_sqlite(const ConnectParams& params, const PoolOptions& options);
Result<std::unique_ptr<Connection>> connect_mysql(const ConnectParams& params, const PoolOptions& options);
// True when the SQLite parameters name a private in-memory database (one per connection).
bool sqlite_in_memory(const ConnectParams& params);

// The connection texts of each driver, read into fields (the driver is set too).
Result<ConnectParams> parse_sqlite_dsn(std::string_view dsn);
Result<ConnectParams> parse_mysql_dsn(std::string_view dsn);

// The options of each driver (see set_option).
Status set_sqlite_option(ConnectParams& params, std::string_view name, std::string_view value);
Status set_mysql_option(ConnectParams& params, std::string_view name, std::string_view value);

}  // namespace datastore::detail
