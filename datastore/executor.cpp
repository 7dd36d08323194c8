// Statements and the executor's calls, each through Prepare.
#include "datastore/executor.h"

#include <vector>

namespace datastore {

std::string_view DriverName(Dialect d) { return d == Dialect::SQLite ? "sqlite3" : "mysql"; }

// Gathers the rows through Each. When the read fails midway, the rows gathered so far are dropped
// and only the error is returned, so a caller never takes a partial result for a whole one.
Result<Rows> Statement::Query(std::span<const Value> args) {
  Rows rows;
  if (auto s = Each(args,
                    [&](Row& r) -> Status {
                      rows.push_back(std::move(r));
                      return {};
                    });
      !s)
    return fail(std::move(s.error()));
  return rows;
}

Result<ExecResult> Executor::Exec(std::string_view sql) { return Exec(sql, std::span<const Value>{}); }

Result<ExecResult> Executor::Exec(std::string_view sql, std::span<const Value> args) {
  auto st = Prepare(sql);
  if (!st) return fail(std::move(st.error()));
  // The statement belongs to this call and is destroyed on return, so each call prepares its SQL
  // anew; a caller that repeats one statement can hold it from Prepare instead.
  return (*st)->Exec(args);
}

Result<ExecResult> Executor::Exec(std::string_view sql, std::initializer_list<Value> args) {
  // The span views the list's own array, which lives only until the caller's full expression ends.
  return Exec(sql, std::span<const Value>(args.begin(), args.size()));
}

Result<Rows> Executor::Query(std::string_view sql) { return Query(sql, std::span<const Value>{}); }

Result<Rows> Executor::Query(std::string_view sql, std::span<const Value> args) {
  auto st = Prepare(sql);
  if (!st) return fail(std::move(st.error()));
  return (*st)->Query(args);
}

Result<Rows> Executor::Query(std::string_view sql, std::initializer_list<Value> args) {
  return Query(sql, std::span<const Value>(args.begin(), args.size()));
}

namespace {
// Takes the result of a whole Query: every row has been read into memory before the first is
// handed on, so a query that can match many rows needs its own LIMIT. An error passes through
// unchanged, and only an empty result becomes NoRows.
Result<Row> first_row(Result<Rows> rows) {
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return fail(ErrorKind::NoRows, std::string(kNoRowsText));
  return std::move(rows->front());
}
}  // namespace

Result<Row> Executor::QueryRow(std::string_view sql) { return first_row(Query(sql)); }
Result<Row> Executor::QueryRow(std::string_view sql, std::span<const Value> args) {
  return first_row(Query(sql, args));
}
Result<Row> Executor::QueryRow(std::string_view sql, std::initializer_list<Value> args) {
  return first_row(Query(sql, args));
}

Status Executor::Each(std::string_view sql, std::span<const Value> args, const RowVisitor& visit) {
  auto st = Prepare(sql);
  if (!st) return fail(std::move(st.error()));
  return (*st)->Each(args, visit);
}

// MariaDB by default takes a backslash inside a string literal as an escape and SQLite does not,
// so the two can disagree on where a literal ends: 'a\' is complete in SQLite and still open in
// MariaDB.
LexOptions Executor::lex_options() const { return LexOptions{.backslash_escapes = dialect() == Dialect::MySQL}; }

namespace {
// Returns the values in the order of the rewritten statement's parameters and puts its SQL into
// `positional`, which is left untouched on an error. The two belong together and must go to the
// same call.
Result<std::vector<Value>> named_args(const Executor& ex, std::string_view sql, const Params& params,
                                      std::string& positional) {
  auto named = RewriteNamed(sql, ex.lex_options());
  if (!named) return fail(std::move(named.error()));
  auto args = BindNamed(*named, params);
  if (!args) return fail(std::move(args.error()));
  // Moved out only after BindNamed has read the rewritten statement.
  positional = std::move(named->sql);
  return args;
}
}  // namespace

Result<ExecResult> Executor::ExecNamed(std::string_view sql, const Params& params) {
  std::string positional;
  auto args = named_args(*this, sql, params, positional);
  if (!args) return fail(std::move(args.error()));
  return Exec(positional, std::span<const Value>(*args));
}

Result<Rows> Executor::QueryNamed(std::string_view sql, const Params& params) {
  std::string positional;
  auto args = named_args(*this, sql, params, positional);
  if (!args) return fail(std::move(args.error()));
  return Query(positional, std::span<const Value>(*args));
}

Result<Row> Executor::QueryRowNamed(std::string_view sql, const Params& params) {
  return first_row(QueryNamed(sql, params));
}

Status Executor::EachNamed(std::string_view sql, const Params& params, const RowVisitor& visit) {
  std::string positional;
  auto args = named_args(*this, sql, params, positional);
  if (!args) return fail(std::move(args.error()));
  // The SQL and the values are locals here, which outlive the read because Each returns only when
  // it has ended.
  return Each(positional, std::span<const Value>(*args), visit);
}

bool Raced(const Error& error) {
  constexpr int kDeadlock = 1213, kLockWaitTimeout = 1205;  // ER_LOCK_DEADLOCK, ER_LOCK_WAIT_TIMEOUT
  // Busy alone is not enough, as it also covers a locked SQLite database: code 1213 with Busy
  // gives true, SQLite's busy code 5 gives false. Wrapping keeps both kind and code, so a wrapped
  // error is still recognised.
  return error.Is(ErrorKind::Busy) && (error.code == kDeadlock || error.code == kLockWaitTimeout);
}

}  // namespace datastore
