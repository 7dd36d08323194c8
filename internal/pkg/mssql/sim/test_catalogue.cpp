// The catalogue the client's own tests talk to: a table of items kept in SQLite, statements
// that hand their parameters back with the types they arrived with, and three procedures.
#include <sqlite3.h>

#include "internal/pkg/mssql/sim/catalogue.h"

namespace mssql::sim {
namespace {

// Items: k BIGINT, name NVARCHAR.
Outcome Sqlite(sqlite3* db, const char* sql, const std::vector<SqlValue>& args, bool rows) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return Outcome::Error(50000, sqlite3_errmsg(db));
  // Arguments fill the question marks by position; SQLite counts these from 1, hence i + 1. Types
  // other than text are bound through their integer field.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const SqlValue& v = args[i];
    const int at = static_cast<int>(i + 1);
    if (v.null) {
      sqlite3_bind_null(st, at);
    } else if (v.type == SqlType::kNVarChar) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on the
      // caller's text staying in place.
      sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(st, at, v.i);
    }
  }
  Outcome o;
  ResultSet set{{{"k", SqlType::kBigInt}, {"name", SqlType::kNVarChar}}, {}};
  int rc;
  // An INSERT or DELETE goes straight to SQLITE_DONE without entering the loop. A query must give
  // the key and the name as its first two columns.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<SqlValue> row{SqlValue::Int(SqlType::kBigInt, sqlite3_column_int64(st, 0)),
                              SqlValue::Null(SqlType::kNVarChar)};
    // For NULL sqlite3_column_text returns a null pointer, from which no text can be built, so the
    // type is checked first.
    if (sqlite3_column_type(st, 1) != SQLITE_NULL) {
      row[1] = SqlValue::Text(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    set.rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  // Reached with the statement already finalized, so it is released on failure too. Inserting a
  // key that exists ends here with error 50000 and SQLite's message.
  if (rc != SQLITE_DONE) return Outcome::Error(50000, sqlite3_errmsg(db));
  if (rows) {
    o.sets.push_back(std::move(set));
  } else {
    // The rows touched by this statement: deleting a key that is not there gives 0, not an error.
    o.count = static_cast<std::uint64_t>(sqlite3_changes(db));
  }
  return o;
}

// A parameter that was not sent yields a default SqlValue instead of an error.
SqlValue Arg(const Request& r, std::string_view name) {
  const SqlValue* v = r.Find(name);
  return v != nullptr ? *v : SqlValue{};
}

// SELECT <item>, ... where an item is "@Pn AS name", "'text' AS name" or
// "CAST(@Pn AS date) AS name": one row with each parameter as it arrived.
Outcome Echo(const Request& r) {
  // Group 1 is a plain parameter, 2 a quoted text, 3 a parameter under CAST, and 4 the column
  // name. Each match must begin at the start of the remaining text and take its trailing comma
  // along.
  static const std::regex item(R"(^(?:(@P\d+)|'((?:[^']|'')*)'|CAST\((@P\d+) AS date\)) AS (\w+)(?:, |$))",
                               std::regex::ECMAScript | std::regex::icase);
  std::string rest = r.sql.substr(std::string_view("SELECT ").size());
  ResultSet set;
  std::vector<SqlValue> row;
  std::smatch m;
  while (!rest.empty()) {
    if (!std::regex_search(rest, m, item)) return Outcome::Error(102, "Incorrect syntax near '" + rest + "'.");
    SqlValue v;
    if (m[1].matched || m[3].matched) {
      const std::string name = m[1].matched ? m[1].str() : m[3].str();
      const SqlValue* p = r.Find(name);
      if (p == nullptr) return Outcome::Error(137, "Must declare the scalar variable \"" + name + "\".", 2);
      v = *p;
      if (m[3].matched) {
        if (v.type != SqlType::kDateTime2 && v.type != SqlType::kDate && v.type != SqlType::kDateTime) {
          return Outcome::Error(
              529, "Explicit conversion from data type " + std::string(TypeName(v.type)) + " to date is not allowed.");
        }
        // Goes back to midnight, also before 1970, where % gives a negative rest. For -1 the rest
        // becomes 86399 and the result -86400, the start of 1969-12-31; for 90000 the rest is 3600
        // and the result 86400.
        v.type = SqlType::kDate;
        v.secs -= ((v.secs % 86400) + 86400) % 86400;
      }
    } else {
      std::string t = m[2].str();
      // Turns each doubled quote into one: "it''s" becomes "it's". Stepping past the quote that
      // stays keeps it from pairing with the next one.
      for (std::size_t at = 0; (at = t.find("''", at)) != std::string::npos; ++at) t.erase(at, 1);
      v = SqlValue::Text(t);
    }
    set.columns.push_back({m[4].str(), v.type});
    row.push_back(v);
    // Must come last, since the groups of m point into rest and are invalid once it is replaced.
    rest = m.suffix().str();
  }
  set.rows.push_back(std::move(row));
  Outcome o;
  o.sets.push_back(std::move(set));
  return o;
}

}  // namespace

// Returns nothing on success and an error text otherwise, which main prints before it exits.
std::optional<std::string> Install(std::string_view name, Catalogue& c) {
  if (name == "zir") return InstallZir(c);
  if (name != "test") return "no catalogue named " + std::string(name);
  char* err = nullptr;
  // An existing table is kept, so a data file carries its items over from one run to the next.
  if (sqlite3_exec(c.db(), "CREATE TABLE IF NOT EXISTS items (k INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr,
                   &err) != SQLITE_OK) {
    std::string e = err != nullptr ? err : "cannot create the items table";
    sqlite3_free(err);
    return e;
  }
  AddPing(c);
  // Only the first item is checked by the pattern; Echo parses the rest and reports what it cannot
  // read.
  c.AddPattern(R"(SELECT (?:@P\d+|'(?:[^']|'')*'|CAST\(@P\d+ AS date\)) AS \w+.*)", Echo);
  // The client's table name and numbered parameters are mapped by hand to SQLite's own table and
  // question marks, so the argument order here must follow the columns.
  c.AddStatement("INSERT INTO dbo.Items (k, name) VALUES (@P1, @P2)", [](const Request& r) {
    return Sqlite(r.db, "INSERT INTO items (k, name) VALUES (?, ?)", {Arg(r, "@P1"), Arg(r, "@P2")}, false);
  });
  c.AddStatement("SELECT k, name FROM dbo.Items ORDER BY k",
                 [](const Request& r) { return Sqlite(r.db, "SELECT k, name FROM items ORDER BY k", {}, true); });
  c.AddStatement("SELECT k, name FROM dbo.Items WHERE k = @P1", [](const Request& r) {
    return Sqlite(r.db, "SELECT k, name FROM items WHERE k = ?", {Arg(r, "@P1")}, true);
  });
  c.AddStatement("DELETE FROM dbo.Items WHERE k = @P1", [](const Request& r) {
    return Sqlite(r.db, "DELETE FROM items WHERE k = ?", {Arg(r, "@P1")}, false);
  });
  // ret := value.
  c.AddProcedure("dbo.spe_Echo", [](const Arguments& a, sqlite3*) {
    // The check comes before a.at, which would throw if the argument were absent.
    if (auto e = Expect(a, "spe_Echo", "value", SqlType::kBigInt)) return Refused(*e);
    return Output(a.at("value").i);
  });
  // Leaves its output alone.
  c.AddProcedure("dbo.spe_Nothing", [](const Arguments&, sqlite3*) { return ProcedureResult{}; });
  // ret := the length of data, -1 for NULL.
  c.AddProcedure("dbo.spe_Blob", [](const Arguments& a, sqlite3*) {
    if (auto e = Expect(a, "spe_Blob", "data", SqlType::kVarBinary)) return Refused(*e);
    const SqlValue& v = a.at("data");
    // Separates NULL from empty data: NULL gives -1, no bytes give 0, three bytes give 3.
    return Output(v.null ? -1 : static_cast<std::int64_t>(v.s.size()));
  });
  return std::nullopt;
}

}  // namespace mssql::sim
