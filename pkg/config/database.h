// Opening the process-wide store at start-up: the [database] section, its connection texts,
// and the store opened by driver and brought to the last schema step.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/config/error.h"

namespace Rurove::model {
class Database;
}
namespace datastore {
class Store;
}

namespace config {

class Reader;

// The [database] section as a connection record (keys type, host, port, database, username,
// password, params; a port given as text is read as a number). A section no layer has gives
// an empty record. Fails with the decoder's message.
Result<Rurove::model::Database> ReadDatabase(const Reader& reader);

// database.cache_mib: each SQLite connection's page cache in MiB (0, and absent: SQLite's own
// 2 MB). The built-in default keeps a supervisor's page of a large store in memory. Fails with
// "database.cache_mib must be 0 or more, at most 1048576" for any other number.
Result<std::int64_t> ReadCacheMib(const Reader& reader);

// The record of the own store. For SQLite the database becomes the file `database` + ".db"
// inside `data_folder`, joined as path texts are: an absolute name is placed under the folder
// too, and "." and ".." are resolved. Other types are returned as they are.
Rurove::model::Database StoreRecord(const Rurove::model::Database& configured, std::string_view data_folder);

// Opens `store` on the record and brings its schema to the last step, with the store's log
// lines on the process-wide logger and this build's version number in its version rows. The
// store connects from the record's fields (the connection texts are kept and shown, masked,
// but never read back), so a password, user name, host or file name may hold any character.
// Errors: "cannot format DSN: ..." for a MySQL database name that cannot stand in DDL (only
// letters, digits, "_" and "$") or a driver option with a bad value, "cannot open
// database: ..." and "cannot update database: ..." with the store's error. A store that is
// already open on the same connection (a second start-up in one process) is only brought up
// to date.
// `cache_mib`: the page cache of each SQLite connection (database.cache_mib); 0: SQLite's own.
Result<void> OpenStore(datastore::Store& store, const Rurove::model::Database& record, std::int64_t cache_mib = 0);

// Start-up step 9 over the merged configuration, the data folder and the process-wide store;
// "cannot unmarshal database: ..." when the section cannot be read, and ReadCacheMib's error.
Result<void> SetDatabase();

}  // namespace config
