// What the stand-in knows how to answer: statements by their normalised text (or a pattern),
// and procedures by name taking their arguments by name. Anything else is answered as a server
// answers a statement naming an object it does not have.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/mssql/sim/wire.h"

namespace mssql::sim {

struct Param {
  std::string name;  // as sent, with its "@"
  SqlValue value;
};

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<SqlValue>> rows;
};

// What a request produced: result sets, a count of rows changed, or an error (number != 0).
struct Outcome {
  std::vector<ResultSet> sets;
  std::optional<std::uint64_t> count;
  bool nocount = false;  // the statement said SET NOCOUNT ON
  std::int32_t error = 0;
  std::uint8_t severity = 16;
  std::uint8_t state = 1;
  std::string message;

  static Outcome Error(std::int32_t number, std::string message, std::uint8_t state = 1);
};

struct Request {
  std::string sql;    // normalised
  std::smatch match;  // what a pattern matched
  const std::vector<Param>* params = nullptr;
  sqlite3* db = nullptr;

  // The parameter named name (without regard to case); nullptr when there is none.
  const SqlValue* Find(std::string_view name) const;
};

// The arguments of a procedure call by name, without "@" and in lower case.
using Arguments = std::map<std::string, SqlValue>;

// A procedure's answer: its output value (unset: left as it was) or an error.
struct ProcedureResult {
  std::optional<std::int64_t> output;
  Outcome error;  // error.error != 0 for a failure
};

inline ProcedureResult Output(std::int64_t v) {
  ProcedureResult r;
  r.output = v;
  return r;
}

inline ProcedureResult Refused(Outcome e) {
  ProcedureResult r;
  r.error = std::move(e);
  return r;
}

class Catalogue {
 public:
  using Handler = std::function<Outcome(const Request&)>;
  using Procedure = std::function<ProcedureResult(const Arguments&, sqlite3*)>;

  explicit Catalogue(sqlite3* db) : db_(db) {}

  void AddStatement(std::string_view text, Handler handler);
  void AddPattern(std::string_view pattern, Handler handler);
  // name with its schema, as "dbo.spe_Echo".
  void AddProcedure(std::string_view name, Procedure procedure);

  // Runs one request, one at a time across every connection.
  Outcome Run(std::string_view sql, const std::vector<Param>& params) const;

  sqlite3* db() const { return db_; }

 private:
  Outcome Call(const std::smatch& m, const std::vector<Param>& params) const;

  sqlite3* db_;
  std::map<std::string, Handler, std::less<>> statements_;
  std::vector<std::pair<std::regex, Handler>> patterns_;
  std::map<std::string, Procedure, std::less<>> procedures_;  // lower case
  mutable std::mutex mu_;
};

// Whitespace runs as one blank, none at either end.
std::string Normalise(std::string_view sql);

// `SELECT 1`, what clients ping with: one row, one int.
void AddPing(Catalogue& catalogue);

// Error 257: SQL Server converts no value of `from` to `to` by itself.
Outcome ImplicitConversion(SqlType from, std::string_view to);

// The argument `name` of type `want`, or an error: 201 when it is missing, 257 when its type
// does not convert implicitly. A NULL of a convertible type passes.
std::optional<Outcome> Expect(const Arguments& args, std::string_view procedure, std::string_view name, SqlType want);

// The catalogues by name: "test" is the one the client's tests use, "zir" the outside
// access-control database (zir_catalogue.cpp).
std::optional<std::string> Install(std::string_view name, Catalogue& catalogue);
std::optional<std::string> InstallZir(Catalogue& catalogue);

}  // namespace mssql::sim
