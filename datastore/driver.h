// The two drivers behind db.h; only db.cpp calls these.
#pragma once

#include <memory>
#include <string_view>

#include "datastore/db.h"

namespace datastore::detail {

Result<std::unique_ptr<Connection>> ConnectSqlite(const ConnectParams& params, const PoolOptions& options);
Result<std::unique_ptr<Connection>> ConnectMysql(const ConnectParams& params, const PoolOptions& options);
// True when the SQLite parameters name a private in-memory database (one per connection).
bool SqliteInMemory(const ConnectParams& params);

// The connection texts of each driver, read into fields (the driver is set too).
Result<ConnectParams> ParseSqliteDsn(std::string_view dsn);
Result<ConnectParams> ParseMysqlDsn(std::string_view dsn);

// The options of each driver (see SetOption).
Status SetSqliteOption(ConnectParams& params, std::string_view name, std::string_view value);
Status SetMysqlOption(ConnectParams& params, std::string_view name, std::string_view value);

}  // namespace datastore::detail
