#include "datastore/update/update.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datastore/clusterlock.h"
#include "datastore/update/mysql/steps.h"
#include "datastore/update/sqlite/steps.h"

namespace datastore::update {
namespace {

constexpr std::string_view kMySQL = "mysql";
constexpr std::string_view kSQLite = "sqlite3";
// How many times an update runs its steps while they clash with writes beside them.
constexpr int kUpdateAttempts = 5;

std::unexpected<Error> wrapped(Error e, std::string_view context) {
  return std::unexpected<Error>(std::move(e).Wrap(context));
}

}  // namespace

bool ValidSchemaName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

Result<MySQLTarget> SplitMySQLDSN(std::string_view dsn) {
  // The address "tcp(host:port)" or "unix(/path)" may itself hold "/", and the password "/"
  // or "?": the database part starts at the first "/" after the address, or after the
  // credentials when there is no address.
  std::size_t from = 0;
  if (auto close = dsn.rfind(')'); close != std::string_view::npos) {
    from = close + 1;
  } else if (auto at = dsn.rfind('@'); at != std::string_view::npos) {
    from = at + 1;
  }
  auto slash = dsn.find('/', from);
  if (slash == std::string_view::npos) {
    return fail(ErrorKind::Argument, "the connection text names no database");
  }
  auto end = dsn.find_first_of("/?", slash + 1);
  if (end == std::string_view::npos) end = dsn.size();
  return MySQLTarget{std::string(dsn.substr(0, slash + 1)), std::string(dsn.substr(slash + 1, end - slash - 1))};
}

Status EnsureMySQL(const ConnectParams& params) {
  // Probe: the database and its version table are there when this query runs. Any failure
  // (an unknown database, a missing table, a server that does not answer) goes on to the
  // creation path, which reports an unreachable server itself.
  {
    auto conn = connect(params);
    if (!conn && conn.error().Is(ErrorKind::Argument)) {
      return wrapped(std::move(conn.error()), "cannot open database for ensure");
    }
    if (conn && (*conn)->Query("SELECT * FROM version")) return {};
  }

  const std::string& database = params.database;
  if (!ValidSchemaName(database)) {
    return fail(ErrorKind::Argument, "cannot create database: the database name \"" + database +
                                         "\" may hold only letters, digits, '_' and '$'");
  }

  // The server without a default database, which may not exist yet.
  ConnectParams at_server = params;
  at_server.database.clear();
  auto server = connect(at_server);
  if (!server) {
    if (server.error().Is(ErrorKind::Argument)) {
      return wrapped(std::move(server.error()), "cannot open mysql for ensure");
    }
    return wrapped(std::move(server.error()), "mysql connection is not available");
  }
  Connection& c = **server;
  if (auto s = c.Ping(); !s) return wrapped(std::move(s.error()), "mysql connection is not available");

  if (auto s = c.Begin(); !s) return wrapped(std::move(s.error()), "cannot begin transaction");
  auto abort = [&](Error e, std::string_view context) {
    (void)c.Rollback();
    return wrapped(std::move(e), context);
  };
  const std::string quoted = "`" + database + "`";
  if (auto s = c.ExecScript("CREATE SCHEMA IF NOT EXISTS " + quoted + " DEFAULT CHARACTER SET utf8mb4"); !s) {
    return abort(std::move(s.error()), "cannot create database");
  }
  if (auto s = c.ExecScript("USE " + quoted); !s) {
    return abort(std::move(s.error()), "cannot create database");
  }
  if (auto s = c.ExecScript(mysql::VersionTable()); !s) {
    return abort(std::move(s.error()), "cannot create version table");
  }
  if (auto s = c.Commit(); !s) return wrapped(std::move(s.error()), "cannot commit transaction");
  return {};
}

Status EnsureSQLite(const ConnectParams& params) {
  auto conn = connect(params);
  if (!conn) return wrapped(std::move(conn.error()), "cannot open database for ensure");
  Connection& c = **conn;
  if (auto s = c.Ping(); !s) return wrapped(std::move(s.error()), "connection is not available");
  constexpr std::string_view kFind = "SELECT name FROM sqlite_master WHERE type='table' AND name='version'";
  auto rows = c.Query(kFind);
  if (!rows) return wrapped(std::move(rows.error()), "cannot query for main table");
  if (!rows->empty()) return {};
  // Under the file's write lock, looked for again: another process may be making it right now.
  if (auto s = c.Begin(); !s) return wrapped(std::move(s.error()), "cannot begin transaction");
  rows = c.Query(kFind);
  if (!rows) {
    (void)c.Rollback();
    return wrapped(std::move(rows.error()), "cannot query for main table");
  }
  if (rows->empty()) {
    if (auto s = c.ExecScript(sqlite::VersionTable()); !s) {
      (void)c.Rollback();
      return wrapped(std::move(s.error()), "cannot create version table");
    }
  }
  if (auto s = c.Commit(); !s) return wrapped(std::move(s.error()), "cannot commit transaction");
  return {};
}

namespace {

Status ensure_named(const ConnectParams& params, std::string_view database) {
  const std::string& driver = params.driver;
  Status s;
  if (driver == kMySQL) {
    s = EnsureMySQL(params);
  } else if (driver == kSQLite) {
    s = EnsureSQLite(params);
  } else {
    return fail(ErrorKind::Argument, driver + " is not a compatible database " + std::string(database));
  }
  if (!s) {
    return wrapped(std::move(s.error()), "cannot ensure database " + std::string(database) + " with driver " + driver);
  }
  return {};
}

}  // namespace

Status Ensure(const ConnectParams& params) { return ensure_named(params, params.name()); }

Status Ensure(std::string_view driver, std::string_view database, std::string_view /*dsn_conn*/, std::string_view dsn) {
  if (driver != kMySQL && driver != kSQLite) {
    return fail(ErrorKind::Argument, std::string(driver) + " is not a compatible database " + std::string(database));
  }
  auto params = ParseDsn(driver, dsn);
  if (!params) {
    return wrapped(std::move(params.error()).Wrap("cannot open database for ensure"),
                   "cannot ensure database " + std::string(database) + " with driver " + std::string(driver));
  }
  return ensure_named(*params, database);
}

std::span<const Step> StepsOf(Dialect dialect) { return dialect == Dialect::MySQL ? mysql::Steps() : sqlite::Steps(); }

std::uint32_t LastStep(Dialect dialect) { return static_cast<std::uint32_t>(StepsOf(dialect).size()); }

std::vector<std::string_view> Statements(std::string_view sql) {
  std::vector<std::string_view> out;
  char quote = 0;
  std::size_t from = 0;
  auto keep = [&](std::size_t end) {
    const std::string_view statement = sql.substr(from, end - from);
    if (statement.find_first_not_of(" \t\r\n") != std::string_view::npos) out.push_back(statement);
    from = end + 1;
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';') {
      keep(i);
    }
  }
  keep(sql.size());
  return out;
}

namespace {

// The highest step the store records; 0 for none.
Result<std::uint32_t> recorded_step(Executor& db) {
  auto row = db.QueryRow("SELECT COALESCE(MAX(db), 0) AS db FROM version");
  if (!row) return WrapError(row, "cannot get version row");
  auto db_step = row->required<std::uint32_t>("db");
  if (!db_step) return WrapError(db_step, "cannot get version row");
  return *db_step;
}

// The lock of the store's schema (ClusterLock), held on one connection of the pool from the
// update's first read of the version to its end: every node of a cluster sees it, so that one
// process at a time runs the steps and the seed. The name is the database's, so stores on one
// server do not wait for each other (cut to the 64 characters a lock name may have).
constexpr std::string_view kLockName = "LEFT(CONCAT('rurove.schema.', DATABASE()), 64)";

class SchemaLock {
 public:
  static Result<SchemaLock> Take(Pool& pool, std::chrono::seconds wait) {
    if (pool.dialect() != Dialect::MySQL) return SchemaLock();
    constexpr std::string_view kText = "cannot lock the schema for its update";
    SchemaLock lock;
    auto lease = pool.Acquire();
    if (!lease) return WrapError(lease, kText);
    auto name = (*lease)->QueryRow("SELECT " + std::string(kLockName) + " AS name");
    auto text = name ? name->required<std::string>("name") : Result<std::string>(std::unexpected(name.error()));
    if (!text) {
      lease->Discard();
      return WrapError(text, kText);
    }
    auto held = ClusterLock::Take(**lease, std::move(*text), wait, {});
    if (!held) {
      lease->Discard();
      if (held.error().Is(ErrorKind::Busy)) {
        return fail(ErrorKind::Busy, std::string(kText) + ": another process has been updating it for " +
                                         std::to_string(wait.count()) + " s");
      }
      return WrapError(held, kText);
    }
    lock.lease_ = std::move(*lease);
    lock.held_ = std::move(*held);
    return lock;
  }

  SchemaLock() = default;
  SchemaLock(SchemaLock&&) = default;
  SchemaLock& operator=(SchemaLock&&) = default;
  ~SchemaLock() {
    if (!held_) return;
    held_.reset();
    // A connection whose lock may not have been let go goes: the server frees its named lock then.
    if (!lease_->broken()) return;
    lease_.Discard();
  }

 private:
  Lease lease_;  // before the lock, which uses it until it goes
  std::unique_ptr<ClusterLock> held_;
};

// Whether MariaDB commits `statement` by itself, and with it the transaction it stands in.
bool commits_itself(std::string_view statement) {
  const std::size_t start = statement.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  statement.remove_prefix(start);
  const std::string_view word = statement.substr(0, statement.find_first_of(" \t\r\n"));
  for (std::string_view schema : {"CREATE", "ALTER", "DROP", "RENAME", "TRUNCATE"}) {
    if (word == schema) return true;
  }
  return false;
}

// Runs the statements of a step in its transaction. On MariaDB one by one: a schema statement ends
// the transaction, so another begins after it, and the data statements after the step's last schema
// statement commit together with its version row.
Status run_step(Transaction& tx, Dialect dialect, std::string_view sql) {
  if (dialect != Dialect::MySQL) return tx.ExecScript(sql);
  for (std::string_view statement : Statements(sql)) {
    if (auto s = tx.ExecScript(statement); !s) return s;
    if (commits_itself(statement)) {
      if (auto s = tx.ExecScript("START TRANSACTION"); !s) return s;
    }
  }
  return {};
}

// Applies the steps above `current` with the update kept to itself: each step's transaction reads
// the version again (on SQLite under the file's write lock, which the transaction holds from its
// start) and leaves a step another process has applied meanwhile.
Status apply_steps(std::uint32_t current, Pool& pool, std::span<const Step> steps, const Hooks& hooks) {
  for (const Step& step : steps) {
    if (step.number <= current) continue;
    auto tx = pool.Begin();
    if (!tx) {
      return wrapped(std::move(tx.error()), "cannot begin transaction for version update");
    }
    auto recorded = recorded_step(*tx);
    if (!recorded) {
      (void)tx->Rollback();
      return wrapped(std::move(recorded.error()), "cannot update to version " + std::to_string(step.number));
    }
    if (*recorded >= step.number) {
      (void)tx->Rollback();
      current = *recorded;
      continue;
    }
    if (!step.sql.empty()) {
      if (auto s = run_step(*tx, pool.dialect(), step.sql); !s) {
        (void)tx->Rollback();
        return wrapped(std::move(s.error()).Wrap(step.error_context),
                       "cannot update to version " + std::to_string(step.number));
      }
    }
    const std::uint32_t app = hooks.app_version ? hooks.app_version() : 0;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (auto r = tx->Exec("INSERT INTO version(db, app, updated_at) VALUES (?,?,?)", {step.number, app, DateTime(now)});
        !r) {
      (void)tx->Rollback();
      return wrapped(std::move(r.error()), "cannot set version");
    }
    if (auto s = tx->Commit(); !s) return wrapped(std::move(s.error()), "cannot commit transaction");
    if (hooks.debug) hooks.debug("store: schema step " + std::to_string(step.number) + " applied");
  }
  return {};
}

}  // namespace

Status Apply(std::uint32_t current, Pool& pool, std::span<const Step> steps, const Hooks& hooks) {
  auto lock = SchemaLock::Take(pool, hooks.lock_wait);
  if (!lock) return fail(std::move(lock.error()));
  // What the store holds now: another process may have updated it while this one waited.
  auto recorded = recorded_step(pool);
  if (!recorded) return fail(std::move(recorded.error()));
  current = std::max(current, *recorded);
  const auto last = static_cast<std::uint32_t>(steps.size());
  if (current > last) {
    if (hooks.warn) {
      hooks.warn("store: database schema version " + std::to_string(current) + " is newer than the last step " +
                 std::to_string(last) + " of this build; no step runs");
    }
    return {};
  }
  // A step that clashed with another node's write (Galera fails the later commit with 1213) runs
  // again from the version the store holds then.
  for (int attempt = 1;; ++attempt) {
    auto s = apply_steps(current, pool, steps, hooks);
    if (s) break;
    if (!Raced(s.error()) || attempt == kUpdateAttempts) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt + std::random_device{}() % 200));
    auto again = recorded_step(pool);
    if (!again) return fail(std::move(again.error()));
    current = std::max(current, *again);
  }
  if (hooks.then) return hooks.then();
  return {};
}

Status Update(std::uint32_t current, Pool& pool, const Hooks& hooks) {
  if (!pool) return fail(ErrorKind::Closed, "the database is not open");
  const std::string& driver = pool.driver();
  if (driver != kMySQL && driver != kSQLite) {
    return fail(ErrorKind::Argument, driver + " is not a compatible database");
  }
  return Apply(current, pool, StepsOf(pool.dialect()), hooks);
}

}  // namespace datastore::update
