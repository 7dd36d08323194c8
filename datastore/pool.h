// The open database: a small pool of connections, safe to share between threads, and the opening
// of a pool or of one connection by driver name.
//
//   ConnectParams at;                 // or "mysql" with host, port, user, password, database
//   at.driver = "sqlite3";
//   at.path = "/var/lib/x/store.db";
//   auto pool = datastore::open(at);
//   auto r = pool->Exec("INSERT INTO t (a, b) VALUES (?, ?)", {1, "x"});
//   pool->Write([&](Executor& tx) -> Status { ...; return {}; }, "cannot begin", "cannot commit");
//
// Ownership: copies of a Pool share one pool state, which lives while a copy, a lease or a
// statement prepared through it does; close() ends it for all of them. Threading: every call of a
// pool is safe from any thread; what it lends (a Lease, a Transaction, a Statement) is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "datastore/connection.h"
#include "datastore/connectparams.h"
#include "datastore/error.h"
#include "datastore/executor.h"

namespace datastore {

// Opens one connection, set up as connection.h says.
Result<std::unique_ptr<Connection>> connect(const ConnectParams& params);
// As connect(ParseDsn(driver, dsn)).
Result<std::unique_ptr<Connection>> connect(std::string_view driver, std::string_view dsn);

struct PoolOptions {
  int max_open = 8;                              // connections open at once; callers wait for a free one beyond that
  int max_idle = 2;                              // connections kept open while unused
  std::chrono::milliseconds busy_timeout{5000};  // SQLite, unless the parameters name one
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  std::uint64_t waits = 0;  // acquisitions that had to wait for a free connection
  // SQLite: the writers of this process that wait for their turn to write to the file (of any
  // pool on it).
  int writers_waiting = 0;
};

namespace detail {
struct PoolHome;  // the shared state of a pool (pool.cpp)
}

// The open database: a small pool of connections, safe to share between threads. Copies
// share the same pool.
//
// Each Executor call borrows a connection for that call only; a statement prepared through
// the pool keeps its connection until it is destroyed. A connection that sat idle for 30 s is
// pinged before it is handed out, and one that the server dropped is replaced (a statement
// whose prepare finds its connection gone is tried once more on a new one; nothing is retried
// once it has run). While a thread holds a Transaction or a Lease, calls through the pool need
// another connection: with max_open in use they wait.
class Pool : public Executor {
 public:
  Pool() = default;

  Dialect dialect() const override;
  const std::string& driver() const;
  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override;
  Status ExecScript(std::string_view script) override;

  Result<Lease> Acquire();
  // A transaction of its own on one connection, for the schema steps and for reads that must
  // see one state. The system's writes go through Write: on SQLite a transaction begun here
  // holds the file's turn to itself, and no writer behind it joins it.
  Result<Transaction> Begin();
  // On a borrowed connection (Connection::Write). On an SQLite file the writes waiting for
  // their turn may run in one transaction, each under a savepoint: one commit serves them all,
  // and a failed one takes back only its own work.
  Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
               std::string_view commit_text) override;
  // fn on one borrowed connection, given back when fn returns.
  Status OnOneConnection(const std::function<Status(Executor&)>& fn) override;
  Status Ping();
  // Whether the database is a node of a Galera cluster (wsrep on), asked once and then kept: false
  // on SQLite and on a single MariaDB server.
  Result<bool> Clustered();
  // Closes idle connections now and the others when they come back; later calls fail.
  void close();

  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  PoolStats stats() const;

  explicit operator bool() const { return static_cast<bool>(home_); }

 private:
  friend Result<Pool> open(const ConnectParams&, PoolOptions);
  std::shared_ptr<detail::PoolHome> home_;
};

// Opens a pool ("sqlite3" or "mysql") and checks that one connection can be made. The
// password never appears in an error text.
Result<Pool> open(const ConnectParams& params, PoolOptions options = {});
// As open(ParseDsn(driver, dsn), options).
Result<Pool> open(std::string_view driver, std::string_view dsn, PoolOptions options = {});

}  // namespace datastore
