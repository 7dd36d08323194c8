// How the SQLite driver opens a file and prepares its statements: the setup every connection to a
// file gets (its writer connection's too), the error of a failed call, and the statements each
// connection keeps. Internal to the SQLite driver (sqlite.cpp, sqliteturns.*).
//
// Each call works on the sqlite3 handle it is given, on the caller's thread; a handle is used by
// one thread at a time (connections are opened SQLITE_OPEN_NOMUTEX).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <string_view>

#include "datastore/connectparams.h"
#include "datastore/driver.h"
#include "datastore/error.h"

namespace datastore::detail {

// The error of a failed call on `db` (null: of the code alone), with its kind, inside `context`.
Error sqlite_error(sqlite3* db, int rc, std::string_view context = {});

// Runs a text of statements without parameters on `db`.
Status exec_on(sqlite3* db, const std::string& sql);

// How every connection to a file is opened and set up, the file's writer connection as well.
struct FileSetup {
  std::string path;      // as the caller named it, for messages
  std::string filename;  // as SQLite opens it
  std::chrono::milliseconds busy{0};
  int cache_kib = 0;
};

// Opens the file and sets the connection up (foreign keys, WAL, the busy time-out, the cache).
Result<sqlite3*> open_file(const FileSetup& setup);

void sqlite_ready_again(sqlite3_stmt* st);
void sqlite_finalize(sqlite3_stmt* st);

// A statement keeps the schema it was prepared against until the schema changes, which SQLite
// notices and prepares again by itself.
using SqliteStatements = StatementCache<sqlite3_stmt*, sqlite_ready_again, sqlite_finalize>;

// A kept statement for `sql`, or one prepared now, on the file as it is now; an Argument error for
// a text that is not exactly one statement. A connection prepares against its copy of the
// schema, which another connection's change leaves behind until the connection next reads, and
// SQLite looks at the file again for some failures only ("duplicate column name" after another
// connection dropped it): a failed prepare is tried once more after a read.
Result<sqlite3_stmt*> prepare_current(sqlite3* db, SqliteStatements& kept, std::string_view sql);

// The name goes to SQLite as a plain file name. This build of SQLite reads names that start
// with "file:" as URIs even without SQLITE_OPEN_URI, so such a relative name is opened through
// "./", which names the same file.
std::string file_name(const ConnectParams& params);

}  // namespace datastore::detail
