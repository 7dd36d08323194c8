// The store: the one persistence object of the process.
//
// At start-up the host calls New, then Open with the connection's fields and its four texts,
// then Update, before any command runs; any error there stops the program. Every record
// family is an operation of Store and runs on its pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "datastore/error.h"
#include "datastore/lease.h"
#include "datastore/logwriting.h"
#include "datastore/personhold.h"
#include "datastore/pool.h"

namespace Rurove::model {
class Database;
}

namespace datastore {

// The text the API services answer with when the process has no store.
inline constexpr std::string_view kNotInstantiated = "database has not been instanciated";

enum class LogLevel { Debug, Info, Warn, Error };
using LogFn = std::function<void(LogLevel, std::string_view)>;

// The four connection texts the host builds from its configuration. The store keeps them to
// name its database; it connects from ConnectParams, never from these texts.
struct FormatedDSN {
  std::string driver;    // "sqlite3" or "mysql"
  std::string database;  // the configured database: the file path for SQLite, the name for MySQL
  std::string dsn_conn;  // the connection text without the database part
  std::string dsn;       // the full connection text
};

// A driver name and connection text for an outside database.
struct DriverDSN {
  std::string driver;
  std::string dsn;
};

class Store {
 public:
  // The seed of a new store: runs at every start, after the schema steps (not on a database
  // of a newer build), and writes nothing when the store already has its records.
  using SeedFn = std::function<Status()>;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Where the store's log lines go (none until set) and where the build's version number
  // comes from (0 until set). Set them before Open.
  void SetLog(LogFn log);
  void SetAppVersion(std::function<std::uint32_t()> app_version);

  // Creates the database or its version table when missing, opens the pool on `params`,
  // checks it and installs InitData as the seed hook. `texts` are only kept (formated_dsn);
  // the log line and errors name the connection by params.masked().
  Status Open(const ConnectParams& params, const FormatedDSN& texts);

  // Brings the schema to the last step, then runs the seed hook.
  Status Update();

  // Closes the pool. When this is the process-wide store, the process has no store after it.
  Status Close();

  // Closes, then deletes the database: the file for SQLite, the database for MySQL.
  Status Drop();

  // Replaces the seed hook (none: no seed).
  void Fixtures(SeedFn seed);

  // The seed of a new store (seed.h): in one transaction, and only when the store holds none
  // of its records, so a seed that failed runs again at the next start.
  Status InitData();

  // The kind of store, for the synchronisation engine.
  std::string_view Type() const { return "internal"; }

  // The driver name and connection text of an outside database connection record. The
  // record itself is not changed.
  static DriverDSN FormatDSN(const Rurove::model::Database& database);

  // The open pool; every record family runs its statements on it.
  Pool& db() { return pool_; }
  // The holds of people that order their writers and logins in this process (personhold.h).
  PersonHolds& people() { return people_; }
  // This process's writes of logs, as every node of a cluster sees them (logwriting.h).
  LogWrites& log_writes() { return log_writes_; }

  // This process's lease on what it keeps in the store for work in progress (lease.h), alive for
  // `bound` after each renewal: a server takes it once, at its start, before it serves.
  Status TakeLease(std::chrono::milliseconds bound);
  // The holder that this process's work in progress names. A process that took no lease (a
  // command, a test) takes one of kLeaseBound the first time it keeps work in the store.
  Result<std::string> holder();
  // The bound of the lease taken (kLeaseBound before one is).
  std::chrono::milliseconds lease_bound();
  // The store's clock as this process sees it (lease.h), measured again at each renewal of the
  // lease.
  const StoreClock& clock() const { return clock_; }
  // Ends the lease and what it holds in the store (a clean stop): other servers no longer wait
  // for it. Close ends it too.
  void EndLease();
  const FormatedDSN& formated_dsn() const { return formated_dsn_; }
  // What the open pool was opened with (empty before Open).
  const ConnectParams& connect_params() const { return params_; }

 private:
  void Log(LogLevel level, std::string_view text) const;

  FormatedDSN formated_dsn_;
  ConnectParams params_;
  Pool pool_;
  PersonHolds people_;
  StoreClock clock_;  // before the lease, which measures it
  std::mutex lease_mutex_;
  std::unique_ptr<ServerLease> lease_;
  LogWrites log_writes_{pool_, [this] { return holder(); }};
  SeedFn fixtures_;
  LogFn log_;
  std::function<std::uint32_t()> app_version_;
};

// The process-wide store: created empty by the first call, returned by every later one.
// After that store is closed the process has none, and New returns nullptr.
std::shared_ptr<Store> New();

// The process-wide store, or nullptr before New and after Close.
std::shared_ptr<Store> Instance();

}  // namespace datastore
