// One open database connection, the connection lent out of a pool (Lease), and a transaction on a
// connection with its savepoints. A write runs here: Connection::Write is the one place a raced
// write runs again, and Transaction::Run the one run of writes in one transaction, which both
// drivers use (the SQLite driver to run the writers next in line in the holder's transaction).
//
//   auto conn = datastore::connect(params);          // pool.h
//   conn->Write([&](Executor& tx) -> Status { ...; return {}; }, "cannot begin", "cannot commit");
//
// Ownership: a Lease owns its connection until it goes back to the home it came from; a
// Transaction owns its Lease, or borrows a connection that its caller holds (Run). Threading: a
// connection, a lease and a transaction are used by one thread at a time; a home takes
// connections back from any thread.
//
// Each connection is set up the same way when it is opened:
//   SQLite:  foreign_keys=ON, journal_mode=WAL, a busy timeout (transactions BEGIN IMMEDIATE,
//            so that two writers wait for each other instead of failing on lock upgrade), and
//            the page cache ConnectParams::cache_kib names. The writers of one file in the
//            process (transactions, writing statements, scripts) take their turn in arrival
//            order; the busy timeout is then what a writer waits for another process, or for a
//            writer of this process that holds its turn that long.
//   MariaDB: utf8mb4, session time_zone '+00:00', strict SQL mode.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "datastore/error.h"
#include "datastore/executor.h"

namespace datastore {

// One write (Executor::Write) as the driver runs it, on whichever thread runs it.
struct WriteWork {
  WriteWork(const std::function<Status(Executor&)>& run, std::string_view begin, std::string_view commit)
      : fn(run), begin_text(begin), commit_text(commit) {}
  const std::function<Status(Executor&)>& fn;
  std::string_view begin_text, commit_text;  // the contexts of a failed start and a failed commit
  // Set once its transaction has ended; a failure until then.
  Status result = std::unexpected<Error>(Error{ErrorKind::Other, "the write did not run"});
  // What fn threw, wherever it ran: thrown again to its own writer.
  std::exception_ptr thrown;

  // fn on `tx`, on this thread: its failure, or a failure for what it threw (kept in `thrown`).
  Status Run(Executor& tx);
  // Its own writer's answer: what fn threw, thrown again, or its result.
  Status Answer();
};

// Whether this thread is running the function of a write (Executor::Write) now.
bool Writing();

// The error of a write that a failure of the database (Fault) ended before its commit went out,
// saying that nothing of it stayed (kNotStored); any other error as it is.
Error NotStored(Error e);

// The pause before a write that lost a race (Raced) runs again, its `attempt`-th run over; false,
// without a pause, when it would pass the bound of the call's waits (Waits): the write answers then.
bool PauseAfterRace(int attempt);

class Transaction;

// One open database connection. Not safe for use by two threads at once; the pool hands each
// connection to one user at a time.
class Connection : public Executor {
 public:
  // One run of the write (RunWrite), and another from its inputs while its answer is a lost race
  // (Raced), up to kWriteAttempts runs in all: the one place a raced write runs again.
  Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
               std::string_view commit_text) final;
  // True once a write's transaction could not be ended: the connection is in no known state.
  bool left_open() const { return left_open_; }

  // The driver's own transaction statements. The system writes through Write; these serve the
  // schema steps and Transaction::Begin.
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  virtual Status Ping() = 0;
  // True after an error that leaves the connection unusable (lost server); the pool then
  // closes it instead of reusing it.
  virtual bool broken() const = 0;

 protected:
  // One run of a write: in a transaction of its own (Transaction::Run). A driver whose writers of
  // one file take turns may instead have fn run by the writer ahead of it, in that writer's
  // transaction, and run the writes that wait behind it in its own.
  virtual Status RunWrite(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                          std::string_view commit_text);

 private:
  friend class Transaction;
  bool left_open_ = false;
};

namespace detail {
// Where a lent connection goes back to (a pool's shared state).
class ConnectionHome {
 public:
  // Takes the connection back, or closes it when `discard` (its state is unknown).
  virtual void give(std::unique_ptr<Connection> conn, bool discard) = 0;

 protected:
  ~ConnectionHome() = default;
};
}  // namespace detail

// A connection borrowed from a home (the pool); goes back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<detail::ConnectionHome> home, std::unique_ptr<Connection> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now.
  void release();
  // Closes the connection instead of giving it back (its state is unknown).
  void Discard();

 private:
  std::shared_ptr<detail::ConnectionHome> home_;
  std::unique_ptr<Connection> conn_;
};

// A transaction on one connection. Rolled back when destroyed unless committed; any use after
// commit or rollback fails with ErrorKind::Closed.
class Transaction : public Executor {
 public:
  // A transaction of its own on the borrowed connection (Connection::Begin), for the schema steps
  // and for reads that must see one state. The lease goes back when the transaction ends.
  static Result<Transaction> Begin(Lease lease);

  // Runs `first`, and then each write `next` gives under a savepoint, in one transaction of
  // `conn`, and sets every result once it has ended. A write joins only while the transaction
  // still holds all that the ones before it wrote. `conn` is left out of any transaction, or
  // marked left_open.
  static void Run(Connection& conn, WriteWork& first, const std::function<WriteWork*()>& next);

  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction() override;

  Dialect dialect() const override { return dialect_; }
  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override;
  Status ExecScript(std::string_view script) override;

  // Under a savepoint of its own (one per depth: MariaDB lets a savepoint replace another of its
  // name). A savepoint that cannot be ended spoils the transaction: its commit then fails.
  Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
               std::string_view commit_text) override;
  bool InTransaction() const override { return true; }

  Status Commit();
  Status Rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  Transaction(Lease lease, Dialect dialect);
  // On a connection its caller holds, which ends up out of the transaction unless `lost_`.
  Transaction(Connection& borrowed, Dialect dialect);
  void ended(bool out_of_it);
  // `work` under the next savepoint; false when it could not be ended.
  bool Nest(WriteWork& work);
  Lease lease_;
  Connection* conn_ = nullptr;  // the lease's, or the borrowed one; null once ended
  bool lost_ = false;           // a failed end left the borrowed connection in no known state
  bool spoiled_ = false;        // holds part of a write that failed
  int depth_ = 0;               // the savepoints open
  Dialect dialect_;
};

}  // namespace datastore
