// The payroll database as the exchange uses it: GPCNOUT_C021 (attendance rows received, the key
// NumSecuencia generated) and GPCNOUT_C041 (date-range requests), kept in SQLite, and the
// statements of the exchange with SQL Server's meaning. A test may add SQLite triggers to the
// data file to have a statement refused.
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "internal/pkg/mssql/sim/catalogue.h"

namespace mssql::sim {
namespace {

// IF NOT EXISTS keeps the rows of a data file used before. AUTOINCREMENT does not hand out a
// number again after its row is deleted. The date columns are integers holding seconds, which the
// day arithmetic below relies on.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS gpcnout_c021 (NumSecuencia INTEGER PRIMARY KEY AUTOINCREMENT, Codigo TEXT, "
    "CodPersonal INTEGER, FechaEntrada INTEGER, HoraEntrada TEXT, FechaSalida INTEGER, HoraSalida TEXT, "
    "TipoMarcaje INTEGER, Accion TEXT, Usuario TEXT, DNI TEXT, DescMarcaje TEXT, Centro TEXT, CentroAsociado TEXT);"
    "CREATE TABLE IF NOT EXISTS gpcnout_c041 (NumSecuencia INTEGER PRIMARY KEY AUTOINCREMENT, Codigo TEXT, "
    "CodPersonal INTEGER, FechaDesde INTEGER, FechaHasta INTEGER, TipoIncidencia INTEGER, Accion TEXT);";

// How a column is kept in SQLite and sent back.
enum class Kind { kInt, kText, kTime };

// A result column: the name sent to the client and how its value is read. A list of these must
// follow the order of the SELECT list, because Run reads the values by position.
struct Col {
  const char* name;
  Kind kind;
};

// Gives the type for the column heading and for each value, NULL included, so the two agree. A
// time goes back as datetime whichever date type it was bound from.
SqlType WireType(Kind k) {
  switch (k) {
    case Kind::kInt: return SqlType::kInt;
    case Kind::kText: return SqlType::kNVarChar;
    case Kind::kTime: return SqlType::kDateTime;
  }
  return SqlType::kNVarChar;
}

// Binds a parameter as the column keeps it, or says why SQL Server would refuse it.
std::optional<Outcome> Bind(sqlite3_stmt* st, int at, const SqlValue& v, Kind kind) {
  // A NULL is bound before the type is looked at, so a NULL of any type is accepted for any
  // column.
  if (v.null) {
    sqlite3_bind_null(st, at);
    return std::nullopt;
  }
  // This is narrower than Converts in catalogue.cpp: only types of the column's own family pass. A
  // text for an int column, for example, is answered with error 257.
  switch (kind) {
    case Kind::kInt:
      if (v.type != SqlType::kInt && v.type != SqlType::kBigInt && v.type != SqlType::kBit)
        return ImplicitConversion(v.type, "int");
      sqlite3_bind_int64(st, at, v.i);
      break;
    case Kind::kTime:
      if (v.type != SqlType::kDateTime2 && v.type != SqlType::kDateTime && v.type != SqlType::kDate)
        return ImplicitConversion(v.type, "datetime");
      sqlite3_bind_int64(st, at, v.secs);
      break;
    case Kind::kText:
      if (v.type != SqlType::kNVarChar) return ImplicitConversion(v.type, "nvarchar");
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text does not depend on how
      // long v lives.
      sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
  }
  return std::nullopt;
}

// Runs `sql` on the tables with the parameters bound as `kinds` say; a SELECT gives its rows
// with `columns`, anything else a count.
Outcome Run(const Request& r, const char* sql, const std::vector<std::pair<std::string, Kind>>& params,
            const std::vector<Col>& columns = {}) {
  sqlite3_stmt* st = nullptr;
  // On failure SQLite leaves st null, so there is nothing to finalize on this path.
  if (sqlite3_prepare_v2(r.db, sql, -1, &st, nullptr) != SQLITE_OK) return Outcome::Error(50000, sqlite3_errmsg(r.db));
  // The placeholders are positional: entry i of params fills the ? numbered i + 1, as SQLite
  // counts from 1. The list must therefore follow the order of the question marks, whatever the @P
  // names say.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const SqlValue* v = r.Find(params[i].first);
    if (v == nullptr) {
      // Every return after the prepare has to finalize the statement, or it would leak and could
      // keep the database from closing.
      sqlite3_finalize(st);
      return Outcome::Error(137, "Must declare the scalar variable \"" + params[i].first + "\".", 2);
    }
    if (auto refused = Bind(st, static_cast<int>(i + 1), *v, params[i].second)) {
      sqlite3_finalize(st);
      return *refused;
    }
  }
  Outcome o;
  ResultSet set;
  for (const Col& c : columns) set.columns.push_back({c.name, WireType(c.kind)});
  int rc;
  // A change without result rows ends on the first step, so the same loop serves SELECT and the
  // other statements.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<SqlValue> row;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const int at = static_cast<int>(i);
      const SqlType t = WireType(columns[i].kind);
      // NULL is tested first because sqlite3_column_text would return a null pointer for it, and
      // the integer read would turn it into 0.
      if (sqlite3_column_type(st, at) == SQLITE_NULL) {
        row.push_back(SqlValue::Null(t));
      } else if (columns[i].kind == Kind::kText) {
        row.push_back(SqlValue::Text(reinterpret_cast<const char*>(sqlite3_column_text(st, at))));
      } else if (columns[i].kind == Kind::kTime) {
        row.push_back(SqlValue::Time(t, sqlite3_column_int64(st, at)));
      } else {
        row.push_back(SqlValue::Int(t, sqlite3_column_int64(st, at)));
      }
    }
    set.rows.push_back(std::move(row));
  }
  // The message is copied before the finalize, since later calls on the connection may replace it.
  // A trigger that raises an error ends up here too and is reported as error 50000.
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(r.db);
  sqlite3_finalize(st);
  if (!error.empty()) return Outcome::Error(50000, "The statement has been terminated: " + error);
  // The column list, not the number of rows, decides the kind of answer: a SELECT that finds
  // nothing still returns its headings with no rows.
  if (!columns.empty()) {
    o.sets.push_back(std::move(set));
  } else {
    // sqlite3_changes counts only rows changed by the statement itself, not those changed by
    // triggers. An UPDATE that matches no row reports 0.
    o.count = static_cast<std::uint64_t>(sqlite3_changes(r.db));
  }
  return o;
}

// convert(DATE, @P1) of a text "YYYY-MM-DD...": the day's midnight in seconds, as the column
// keeps its times; nullopt when the text is no date (SQL Server's error 241).
std::optional<std::int64_t> Day(const SqlValue& v) {
  if (v.null) return std::nullopt;
  // Adding 86400 before the second remainder rounds down for times before 1970 as well. For -1 the
  // remainder becomes 86399 and the result -86400, the midnight before; plain % would give 0.
  if (v.type == SqlType::kDateTime2 || v.type == SqlType::kDateTime || v.type == SqlType::kDate)
    return v.secs - (((v.secs % 86400) + 86400) % 86400);
  // Only the first ten characters matter; a time after the date is ignored.
  if (v.type != SqlType::kNVarChar || v.s.size() < 10 || v.s[4] != '-' || v.s[7] != '-') return std::nullopt;
  // atoi gives 0 for text that is not a number, so a month or day without digits fails the range
  // check that follows.
  const int y = std::atoi(v.s.substr(0, 4).c_str()), m = std::atoi(v.s.substr(5, 2).c_str()),
            d = std::atoi(v.s.substr(8, 2).c_str());
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // Days from civil (proleptic Gregorian).
  const int yy = y - (m <= 2);
  // Division rounds toward zero, so negative years are shifted first. January of year 0 gives yy =
  // -1, era -1 and yoe 399.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  // Days since 1 March, with March as month 0. 15 January has month number 10, so (153 * 10 + 2) /
  // 5 + 14 = 320.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years and 719468 the days from 1 March of year 0 to 1
  // January 1970. For 2024-03-01, era 5 and doe 8766 give 730485 + 8766 - 719468 = 19783 days, or
  // 1709251200 seconds.
  return (static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468) * 86400;
}

}  // namespace

// Creates the tables, then registers the statements; a failure returns its text before anything is
// registered, and nullopt means success. Each registered text must equal the client's after
// normalisation, letter case included.
std::optional<std::string> InstallDravik(Catalogue& c) {
  char* err = nullptr;
  if (sqlite3_exec(c.db(), kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed; sqlite3_free accepts a null pointer.
    std::string e = err != nullptr ? err : "cannot create the payroll tables";
    sqlite3_free(err);
    return e;
  }
  AddPing(c);
  c.AddStatement(
      "SELECT NumSecuencia, Codigo, CodPersonal, FechaEntrada, Accion FROM GPCNOUT_C021 WHERE "
      "convert(DATE,FechaEntrada) = convert(DATE,@P1) AND Accion != 'B' AND Accion != 'R' ORDER BY NumSecuencia ASC",
      [](const Request& r) {
        const SqlValue* p = r.Find("@P1");
        if (p == nullptr) return Outcome::Error(137, "Must declare the scalar variable \"@P1\".", 2);
        auto day = Day(*p);
        // A NULL parameter ends here as well, since Day gives no day for it.
        if (!day)
          return Outcome::Error(241, "Conversion failed when converting date and/or time from character string.");
        // The copy lets the query see the computed day in place of the client's text. Its params
        // pointer leads to a local vector, which is enough because Run finishes before this
        // handler returns.
        Request bound = r;
        std::vector<Param> params = {{"@day", SqlValue::Time(SqlType::kDateTime, *day)}};
        bound.params = &params;
        // The left side cuts each entry to its midnight with the same arithmetic as Day:
        // 1709287200, ten o'clock on 2024-03-01, becomes 1709251200. Rows whose FechaEntrada or
        // Accion is NULL do not match, as a comparison with NULL is not true.
        return Run(bound,
                   "SELECT NumSecuencia, Codigo, CodPersonal, FechaEntrada, Accion FROM gpcnout_c021 WHERE "
                   "FechaEntrada - (((FechaEntrada % 86400) + 86400) % 86400) = ? AND Accion != 'B' AND Accion != 'R' "
                   "ORDER BY NumSecuencia ASC",
                   {{"@day", Kind::kTime}},
                   {{"NumSecuencia", Kind::kInt},
                    {"Codigo", Kind::kText},
                    {"CodPersonal", Kind::kInt},
                    {"FechaEntrada", Kind::kTime},
                    {"Accion", Kind::kText}});
      });
  c.AddStatement("UPDATE GPCNOUT_C021 SET Accion = @P1 WHERE NumSecuencia = @P2", [](const Request& r) {
    return Run(r, "UPDATE gpcnout_c021 SET Accion = ? WHERE NumSecuencia = ?",
               {{"@P1", Kind::kText}, {"@P2", Kind::kInt}});
  });
  c.AddStatement("DELETE GPCNOUT_C021 WHERE NumSecuencia = @P1", [](const Request& r) {
    // The registered text has no FROM, which SQL Server allows; SQLite requires it, so the two
    // texts differ.
    return Run(r, "DELETE FROM gpcnout_c021 WHERE NumSecuencia = ?", {{"@P1", Kind::kInt}});
  });
  c.AddStatement(
      "INSERT INTO GPCNOUT_C021 (Codigo, CodPersonal, FechaEntrada, HoraEntrada, FechaSalida, HoraSalida, TipoMarcaje, "
      "Accion, Usuario, DNI, DescMarcaje, Centro, CentroAsociado) VALUES (@P1, @P2, @P3, @P4, @P5, @P6, @P7, @P8, @P9, "
      "@P10, @P11, @P12, @P13)",
      [](const Request& r) {
        // The thirteen kinds follow the column list one by one. NumSecuencia is left out and
        // generated by SQLite; the answer carries only the row count, not the new number.
        return Run(
            r,
            "INSERT INTO gpcnout_c021 (Codigo, CodPersonal, FechaEntrada, HoraEntrada, FechaSalida, HoraSalida, "
            "TipoMarcaje, Accion, Usuario, DNI, DescMarcaje, Centro, CentroAsociado) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?)",
            {{"@P1", Kind::kText},
             {"@P2", Kind::kInt},
             {"@P3", Kind::kTime},
             {"@P4", Kind::kText},
             {"@P5", Kind::kTime},
             {"@P6", Kind::kText},
             {"@P7", Kind::kInt},
             {"@P8", Kind::kText},
             {"@P9", Kind::kText},
             {"@P10", Kind::kText},
             {"@P11", Kind::kText},
             {"@P12", Kind::kText},
             {"@P13", Kind::kText}});
      });
  c.AddStatement(
      "SELECT NumSecuencia, Codigo, CodPersonal, FechaDesde, FechaHasta, TipoIncidencia, Accion FROM GPCNOUT_C041 "
      "WHERE "
      "Accion != 'P' ORDER BY Accion DESC, NumSecuencia ASC",
      [](const Request& r) {
        // An empty parameter list binds nothing. Rows with a NULL Accion are left out along with
        // 'P', and a later letter sorts first, so 'B' comes before 'A'.
        return Run(r,
                   "SELECT NumSecuencia, Codigo, CodPersonal, FechaDesde, FechaHasta, TipoIncidencia, Accion FROM "
                   "gpcnout_c041 WHERE Accion != 'P' ORDER BY Accion DESC, NumSecuencia ASC",
                   {},
                   {{"NumSecuencia", Kind::kInt},
                    {"Codigo", Kind::kText},
                    {"CodPersonal", Kind::kInt},
                    {"FechaDesde", Kind::kTime},
                    {"FechaHasta", Kind::kTime},
                    {"TipoIncidencia", Kind::kInt},
                    {"Accion", Kind::kText}});
      });
  c.AddStatement("UPDATE GPCNOUT_C041 SET Accion = @P1 WHERE NumSecuencia = @P2", [](const Request& r) {
    return Run(r, "UPDATE gpcnout_c041 SET Accion = ? WHERE NumSecuencia = ?",
               {{"@P1", Kind::kText}, {"@P2", Kind::kInt}});
  });
  return std::nullopt;
}

}  // namespace mssql::sim
