// The db layer: a thin, typed front over sqlite3 and MariaDB Connector/C.
//
//   ConnectParams at;                 // or "mysql" with host, port, user, password, database
//   at.driver = "sqlite3";
//   at.path = "/var/lib/x/store.db";
//   auto pool = datastore::open(at);
//   auto r = pool->Exec("INSERT INTO t (a, b) VALUES (?, ?)", {1, "x"});
//   auto row = pool->QueryRowNamed("SELECT a FROM t WHERE b = :b", {{"b", "x"}});
//   pool->EachNamed("SELECT a FROM t", {}, [](Row& r) -> Status { ...; return {}; });  // row by row
//   pool->Write([&](Executor& tx) -> Status { ...; return {}; }, "cannot begin", "cannot commit");
//                                     // all of it or none; see Executor::Write
//
// Values are always bound, never spliced into SQL text. Every connection is set up the same
// way when it is opened:
//   SQLite:  foreign_keys=ON, journal_mode=WAL, a busy timeout (transactions BEGIN IMMEDIATE,
//            so that two writers wait for each other instead of failing on lock upgrade), and
//            the page cache ConnectParams::cache_kib names. The writers of one file in the
//            process (transactions, writing statements, scripts) take their turn in arrival
//            order; the busy timeout is then what a writer waits for another process, or for a
//            writer of this process that holds its turn that long.
//   MariaDB: utf8mb4, session time_zone '+00:00', strict SQL mode.
//
// Connections are made from ConnectParams, field by field: the host, user, password and
// database go to the driver as separate arguments and the file path to SQLite as it is, so no
// character in them can turn into an option or another server.
//
// Connection texts, for programs that write their own (tests, tools; ParseDsn). Never
// build one from stored values to connect with: a "@", "/" or "?" in a value would be read
// back as something else.
//   "sqlite3": a file path, optionally followed by "?key=value&..."; "_busy_timeout" (ms) is
//              read, every other key is ignored (foreign keys are on whatever "_fk" says).
//              ":memory:" gives a pool of one connection.
//   "mysql":   "[user[:password]@][tcp(host[:port])|unix(/path)]/[dbname][?key=value&...]";
//              "timeout" (connect timeout, as "5s" or "500ms") is read, every other key is
//              ignored (multi-statement scripts and time parsing are always on).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/error.h"
#include "datastore/params.h"
#include "datastore/value.h"

namespace datastore {

enum class Dialect { SQLite, MySQL };

// "sqlite3" or "mysql".
std::string_view DriverName(Dialect d);

// The connection text with its password replaced by "*****", for log lines.
std::string MaskDsn(std::string_view dsn);

// Where a connection goes, field by field. Each value is used as it is; none is read for
// delimiters.
struct ConnectParams {
  std::string driver;  // "sqlite3" or "mysql"

  // SQLite: the file. "?", "&" and a leading "file:" are part of the name (the path is never
  // read as a URI). ":memory:" is a private in-memory database.
  std::string path;
  // How long a connection waits for a lock; unset: PoolOptions::busy_timeout.
  std::optional<std::chrono::milliseconds> busy_timeout;
  // The page cache of each connection, in KiB (PRAGMA cache_size); 0: SQLite's own (2 MB).
  std::int64_t cache_kib = 0;

  // MariaDB. With `socket` set the connection goes to that unix socket, otherwise over TCP to
  // `host` ("127.0.0.1" when empty; an IPv6 address with or without brackets) and `port`
  // (3306 when 0).
  std::string host;
  std::uint32_t port = 0;
  std::string socket;
  std::string user;  // empty: no login name and no password are sent
  std::string password;
  std::string database;  // the default database; empty for none
  std::chrono::seconds connect_timeout{10};
  // How long one read from or write to the server may wait; 0: as long as the server takes.
  // Connections to outside servers set them, so a server that stops answering ends the call.
  std::chrono::seconds read_timeout{0};
  std::chrono::seconds write_timeout{0};

  // The database name the system uses in messages: the file path for SQLite, the database
  // otherwise.
  const std::string& name() const { return driver == "sqlite3" ? path : database; }

  // The connection in the text form above with the password as "*****", for log lines and
  // error texts (written from the fields, not for reading back).
  std::string masked() const;

  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

// Applies one driver option given as name and value, as the connection texts name them:
//   sqlite3: "_busy_timeout" / "_timeout" (milliseconds); "_fk" / "_foreign_keys" are
//            accepted and change nothing (foreign keys are always on).
//   mysql:   "timeout" (connect timeout, a duration as "5s", "500ms", "1m30s").
// Other names are ignored, as drivers ignore options they do not know. A bad value for a
// known name is an Argument error naming the option (never the password).
Status SetOption(ConnectParams& params, std::string_view name, std::string_view value);

// Reads a connection text of the form above into fields (Argument error when it cannot be
// read; the text appears in it masked). For texts that a program writes itself.
Result<ConnectParams> ParseDsn(std::string_view driver, std::string_view dsn);

namespace detail {
// The row a statement stands on while it is read; each driver's reader is one.
class RowCursor {
 public:
  virtual ValueRef column(std::size_t i) const = 0;
  // The cell read as the type asked for, where the driver holds it as that: false for any other
  // cell (NULL among them), which column() reads.
  virtual bool integer(std::size_t i, std::int64_t& out) const = 0;
  virtual bool text(std::size_t i, std::string_view& out) const = 0;

 protected:
  ~RowCursor() = default;
};
}  // namespace detail

// One result row: values by position, and the column labels of the result.
//
// A row handed to a visitor reads its columns from the statement as they are asked for, so
// that mapping a row costs no copy of it; it stands for the statement's current row and is
// valid only during the visit. A copy of it, or a row moved from it, holds values of its own
// and outlives the statement.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> labels, std::vector<Value> values);
  // The current row of a statement; `labels` are its columns.
  Row(std::shared_ptr<const std::vector<std::string>> labels, const detail::RowCursor& cursor);
  Row(const Row& other);
  Row(Row&& other) noexcept;
  Row& operator=(const Row& other);
  Row& operator=(Row&& other) noexcept;
  ~Row() = default;

  std::size_t size() const { return cursor_ ? labels_->size() : values_.size(); }
  const std::string& label(std::size_t i) const { return (*labels_)[i]; }
  const std::vector<std::string>& labels() const;
  const Value& at(std::size_t i) const { return values()[i]; }
  const std::vector<Value>& values() const {
    if (cursor_) own();
    return values_;
  }
  // The value of column i where it stands, without a copy: valid while the row is.
  ValueRef ref(std::size_t i) const { return cursor_ ? cursor_->column(i) : ValueRef::Of(values_[i]); }
  // Column i by the type it is read as, with no value made for it, where it holds a value of
  // that type (a whole number that fits 64 signed bits, text); false for anything else, which
  // ref() reads.
  bool integer(std::size_t i, std::int64_t& out) const {
    if (cursor_) return cursor_->integer(i, out);
    if (values_[i].type() != Value::Type::Int64) return false;
    out = values_[i].as_int64();
    return true;
  }
  bool text(std::size_t i, std::string_view& out) const {
    if (cursor_) return cursor_->text(i, out);
    if (values_[i].type() != Value::Type::Text) return false;
    out = values_[i].as_text();
    return true;
  }

  // The value under a column label (exact match first, then without regard to ASCII case);
  // nullptr when the result has no such column.
  const Value* find(std::string_view label) const;

  // Typed, NULL-aware reads by label: nullopt for NULL; an error when there is no such column
  // or the value does not convert without loss. T is one of bool, std::int64_t,
  // std::uint64_t, std::int32_t, std::uint32_t, double, std::string, Blob, DateTime.
  // Text columns convert to numbers when the whole text is the number (MariaDB gives
  // DECIMAL as text); DateTime reads DATETIME values and the stored text form.
  template <class T>
  Result<std::optional<T>> get(std::string_view label) const;

  // As get, with NULL an error.
  template <class T>
  Result<T> required(std::string_view label) const;

 private:
  // The position of a label as find looks for it; size() when there is none.
  std::size_t index(std::string_view label) const;
  // Copies the statement's row into values_, after which the row no longer needs it.
  void own() const;
  std::vector<Value> copied() const;

  std::shared_ptr<const std::vector<std::string>> labels_;
  mutable std::vector<Value> values_;
  mutable const detail::RowCursor* cursor_ = nullptr;
};

// Converts one value as Row::get does; `what` names it in the error text.
template <class T>
Result<std::optional<T>> ConvertValue(const Value& v, std::string_view what);
template <class T>
Result<std::optional<T>> ConvertValue(ValueRef v, std::string_view what);

using Rows = std::vector<Row>;

// Called with each row of a result as it is read; the row is the visitor's to keep (by copying
// or moving it) or read in place, the reader holds none. A failing status stops the read and becomes its result.
using RowVisitor = std::function<Status(Row& row)>;

struct ExecResult {
  std::uint64_t affected_rows = 0;
  // The id the database gave the row of the last INSERT (0 when none).
  std::uint64_t last_insert_id = 0;
};

// A prepared statement with positional "?" parameters.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual Result<ExecResult> Exec(std::span<const Value> args) = 0;
  // Every row at once (through Each).
  virtual Result<Rows> Query(std::span<const Value> args);
  // Hands over each row as it is read and keeps none, so a result of any size reads in
  // constant memory: SQLite steps, MariaDB fetches unbuffered (the connection runs nothing
  // else until the read ends). A visitor's failure stops the read and is returned; the
  // statement can run again afterwards.
  virtual Status Each(std::span<const Value> args, const RowVisitor& visit) = 0;
  virtual int ParamCount() const = 0;

  Result<ExecResult> Exec(std::initializer_list<Value> args) {
    return Exec(std::span<const Value>(args.begin(), args.size()));
  }
  Result<Rows> Query(std::initializer_list<Value> args) {
    return Query(std::span<const Value>(args.begin(), args.size()));
  }
};

// What can run SQL: a connection, a transaction, the pool itself (which borrows a
// connection for each call).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;

  // One statement with positional "?" parameters. More than one statement is an error.
  virtual Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) = 0;

  // Runs a script of several ';'-separated statements without parameters (schema steps);
  // the whole script goes to the database at once. Stops at the first failing statement.
  virtual Status ExecScript(std::string_view script) = 0;

  // Positional.
  Result<ExecResult> Exec(std::string_view sql);
  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args);
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Value> args);
  Result<Rows> Query(std::string_view sql);
  Result<Rows> Query(std::string_view sql, std::span<const Value> args);
  Result<Rows> Query(std::string_view sql, std::initializer_list<Value> args);
  // The first row; NoRows when there is none.
  Result<Row> QueryRow(std::string_view sql);
  Result<Row> QueryRow(std::string_view sql, std::span<const Value> args);
  Result<Row> QueryRow(std::string_view sql, std::initializer_list<Value> args);
  // Row by row (Statement::Each); the statement and, through the pool, its connection are
  // released when the call returns, whatever the outcome.
  Status Each(std::string_view sql, std::span<const Value> args, const RowVisitor& visit);

  // Named (":name"); see params.h.
  Result<ExecResult> ExecNamed(std::string_view sql, const Params& params);
  Result<Rows> QueryNamed(std::string_view sql, const Params& params);
  Result<Row> QueryRowNamed(std::string_view sql, const Params& params);
  Status EachNamed(std::string_view sql, const Params& params, const RowVisitor& visit);

  // The rewriter settings for this dialect.
  LexOptions lex_options() const;

  // The one way into a write: fn runs so that all of it stays or none of it does. The pool and
  // a connection run it in a transaction of their own, and run it again, from its inputs, when
  // the database ended it for a lost race (Raced), up to kWriteAttempts runs; a transaction runs
  // it under a savepoint, so that it goes on without fn's work when fn fails (a race there is
  // the transaction's own, and its error goes back to its writer). The error of a failed start
  // is wrapped in `begin_text`, of a failed end in `commit_text`. What fn throws reaches its
  // caller, and nothing of that run stays.
  //
  // On an SQLite file the pool may run fn on another writer's thread, in that writer's
  // transaction under a savepoint, while its own caller waits; one commit then serves them all.
  // fn therefore takes no hold (PersonHolds; checked: a hold taken inside fn ends the process)
  // and reads no thread-local state of its caller: what it needs of the call it captures.
  [[nodiscard]] virtual Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                                     std::string_view commit_text) = 0;
};

// Whether the error is InnoDB's deadlock (1213) or lock wait time-out (1205): the transaction
// lost a race, and the same write run again succeeds.
bool Raced(const Error& error);

// How many times a write runs when InnoDB ends it as a deadlock's victim or its lock wait times
// out. Each write locks its record's row first, so two writers of one record queue instead of
// deadlocking; what is left are clashes on rows beside it (memberships, the end of an index),
// which the next run passes. A write that clashes this many times in a row is no longer racing
// but stuck, and its error is the answer.
inline constexpr int kWriteAttempts = 5;

// The one place a raced write runs again: `once(raced)` runs the whole write in a transaction of
// its own and sets `raced` when the database ended it for a race (Raced); it runs again, from its
// inputs, until it does not, or kWriteAttempts runs in all. Its last answer.
template <class Once>
auto RetryRaced(Once once) {
  for (int attempt = 1;; ++attempt) {
    bool raced = false;
    auto answer = once(raced);
    if (!raced || attempt == kWriteAttempts) return answer;
  }
}

// Whether this thread is running the function of a write (Executor::Write) now.
bool Writing();

// Executor::Write for a function whose answer is its caller's own (a call's status: anything with
// ok()). Its work stays when the answer is ok and is taken back otherwise; it sets `race` to the
// store's error that ended it for a lost race (Raced), and then runs again. The answer of its
// last run, or `from_store` of the store's own failure (a start, a commit).
template <class Answer, class Run, class FromStore>
Answer WriteAnswered(Executor& db, Run&& run, FromStore&& from_store, std::string_view begin_text,
                     std::string_view commit_text) {
  Answer answer{};
  Status s = db.Write(
      [&](Executor& tx) -> Status {
        std::optional<Error> race;
        answer = run(tx, race);
        if (answer.ok()) return {};
        return std::unexpected<Error>(race ? std::move(*race) : Error{ErrorKind::Other, "the write was refused"});
      },
      begin_text, commit_text);
  if (!answer.ok() || s) return answer;
  return from_store(s.error());
}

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

// One open database connection. Not safe for use by two threads at once; the pool hands each
// connection to one user at a time.
class Connection : public Executor {
 public:
  // A transaction of its own, as Executor::Write says. A driver whose writers of one file take
  // turns may instead have fn run by the writer ahead of it, in that writer's transaction, and
  // run the writes that wait behind it in its own.
  Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
               std::string_view commit_text) override;
  // True once a write's transaction could not be ended: the connection is in no known state.
  bool left_open() const { return left_open_; }

  // The driver's own transaction statements. The system writes through Write; these serve the
  // schema steps and Pool::Begin.
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  virtual Status Ping() = 0;
  // True after an error that leaves the connection unusable (lost server); the pool then
  // closes it instead of reusing it.
  virtual bool broken() const = 0;

 protected:
  // Runs `first`, and then each write `next` gives under a savepoint, in one transaction of this
  // connection, and sets every result once it has ended. A write joins only while the transaction
  // still holds all that the ones before it wrote.
  void RunTransaction(WriteWork& first, const std::function<WriteWork*()>& next);

 private:
  bool left_open_ = false;
};

// Opens one connection, set up as described above.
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

class Pool;
class Transaction;
namespace detail {
struct PoolHome;  // the shared state of a pool (db.cpp)
}

// A connection borrowed from the pool; goes back when destroyed.
class Lease {
 public:
  Lease() = default;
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
  friend class Pool;
  Lease(std::shared_ptr<detail::PoolHome> home, std::unique_ptr<Connection> conn);
  std::shared_ptr<detail::PoolHome> home_;
  std::unique_ptr<Connection> conn_;
};

// A transaction on one borrowed connection. Rolled back when destroyed unless committed; any
// use after commit or rollback fails with ErrorKind::Closed.
class Transaction : public Executor {
 public:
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

  Status Commit();
  Status Rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  friend class Connection;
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
  Status Ping();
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
