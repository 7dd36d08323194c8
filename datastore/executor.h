// Statements and what runs them: the interface every connection, transaction and pool answers, and
// the one way into a write (Executor::Write).
//
//   auto r = db.Exec("INSERT INTO t (a, b) VALUES (?, ?)", {1, "x"});
//   auto row = db.QueryRowNamed("SELECT a FROM t WHERE b = :b", {{"b", "x"}});
//   db.EachNamed("SELECT a FROM t", {}, [](Row& r) -> Status { ...; return {}; });  // row by row
//   db.Write([&](Executor& tx) -> Status { ...; return {}; }, "cannot begin", "cannot commit");
//                                     // all of it or none; see Executor::Write
//
// Values are always bound, never spliced into SQL text. An Executor is used as its own kind says:
// a pool from any thread, a connection or a transaction from one thread at a time. A statement
// belongs to the executor that prepared it and is used on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/error.h"
#include "datastore/params.h"
#include "datastore/row.h"
#include "datastore/value.h"

namespace datastore {

enum class Dialect { SQLite, MySQL };

// "sqlite3" or "mysql".
std::string_view DriverName(Dialect d);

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

  // Whether each call runs inside a transaction its caller holds open (a Transaction): Write then
  // nests under a savepoint, and what a call locks stays locked until that transaction ends. The
  // pool and a connection run each Write in a transaction of its own. A wrapper forwards it.
  virtual bool InTransaction() const { return false; }

  // fn on an executor whose calls all run on one connection, so that a session setting one call
  // makes holds for the next: the pool lends one connection for fn's run, a connection and a
  // transaction are one already. The failure to borrow one, or fn's answer. A wrapper forwards it.
  virtual Status OnOneConnection(const std::function<Status(Executor&)>& fn) { return fn(*this); }
};

// How many writes this process has ended (Executor::Write and Transaction::Commit, failed ones
// included): what was read before is out of date once it has moved.
std::uint64_t WritesEnded();

// Whether the error is InnoDB's deadlock (1213) or lock wait time-out (1205): the transaction
// lost a race, and the same write run again succeeds.
bool Raced(const Error& error);

// How many times a write runs when InnoDB ends it as a deadlock's victim or its lock wait times
// out. Each write locks its record's row first, so two writers of one record queue instead of
// deadlocking; what is left are clashes on rows beside it (memberships, the end of an index),
// which the next run passes. A write that clashes this many times in a row is no longer racing
// but stuck, and its error is the answer.
inline constexpr int kWriteAttempts = 5;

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

}  // namespace datastore
