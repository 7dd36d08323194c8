// Schema bootstrap and upgrade runner of the store.
//
// `Ensure` makes sure the database exists and has the `version` table; `Update` then applies
// every numbered step above the database's version, each in a transaction of its own together
// with its `version` row. Both run once per process, on the start-up path. On MariaDB, whose
// schema statements commit by themselves, a step cut short (a kill, a lost connection) is not
// noted and runs again whole at the next start: its statements are made to run again after any
// prefix of them (step.h).
//
// Two processes may start on one new store at the same moment (two servers, a server and a job):
// one update of a store runs at a time. On MariaDB, whose schema statements commit by themselves,
// an update holds a named lock of the database's (GET_LOCK) from its first read of the version to
// its end; on SQLite each step's transaction holds the file's write lock. Either way the second
// reads the version again once it may go on and finds the steps applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/error.h"
#include "datastore/pool.h"
#include "datastore/update/step.h"

namespace datastore::update {

struct Hooks {
  // The build's version number, written into the `app` column of each version row; 0 when
  // unset.
  std::function<std::uint32_t()> app_version;
  // Told when the database was written by a newer build (its version is above the last step
  // this build knows); start-up goes on.
  std::function<void(std::string_view)> warn;
  // Start-up progress, one line per applied step.
  std::function<void(std::string_view)> debug;
  // Run once the schema is at this build's last step (the store's seed); not for a store of a
  // newer build. On MariaDB it runs under the update's lock still; on SQLite what it writes keeps
  // itself apart under the file's write lock. Its failure is Update's.
  std::function<Status()> then;
  // How long an update waits for another process's update of the store before it fails.
  std::chrono::seconds lock_wait{120};
};

// Creates what the store needs before it can open its handle: for "mysql" the database
// itself (utf8mb4) and its `version` table, for "sqlite3" the `version` table. Connects from
// the fields of `params`; error texts name the database by params.name() and the connection
// with its password masked. A MySQL database name must pass ValidSchemaName to be created.
Status Ensure(const ConnectParams& params);

// As Ensure, with the connection given as texts a program wrote itself (tests, tools): `dsn`
// is read with ParseDsn, `database` names the database in error texts, `dsn_conn` is not
// read.
Status Ensure(std::string_view driver, std::string_view database, std::string_view dsn_conn, std::string_view dsn);

// The two dialect forms of Ensure.
Status EnsureMySQL(const ConnectParams& params);
Status EnsureSQLite(const ConnectParams& params);

// Applies every step of the pool's dialect above the store's version (`current`, or what the
// store holds once the update may run, whichever is higher), in ascending order. Stops at the
// first failure and returns it; the steps committed before it stay. Waits at most
// hooks.lock_wait for another process's update of the store, then fails (Busy) naming it.
Status Update(std::uint32_t current, Pool& pool, const Hooks& hooks = {});

// As Update, with the step table given (the steps must be numbered 1.. without gaps).
Status Apply(std::uint32_t current, Pool& pool, std::span<const Step> steps, const Hooks& hooks = {});

// The step table of a dialect, and the number of its last step.
std::span<const Step> StepsOf(Dialect dialect);
std::uint32_t LastStep(Dialect dialect);

// The statements of a step's text in order, each without its ';' and none empty; a ';' within
// quotes belongs to its statement.
std::vector<std::string_view> Statements(std::string_view sql);

// The MySQL connection text split at the database: the server part up to and including the
// "/" before the database name, and the name (up to a following "/" or "?"). For texts only;
// Ensure connects from fields and does not use it.
struct MySQLTarget {
  std::string server;
  std::string database;
};
Result<MySQLTarget> SplitMySQLDSN(std::string_view dsn);

// True when `name` may stand in DDL as a schema name: [A-Za-z0-9_$]+.
bool ValidSchemaName(std::string_view name);

}  // namespace datastore::update
