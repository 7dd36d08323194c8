// The connector to the payroll database (SQL Server): the attendance rows it receives
// (GPCNOUT_C021) and the date-range requests it makes (GPCNOUT_C041), over one mssql::Session.
// Every value is bound ("@p1", "@p2", ...), every call runs under the session's time-outs, and
// no line at Info shows a person's name or identity number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/mssql/mssql.h"
#include "pkg/plugins/quelmo/database/database.h"

namespace dravik::database {

using datastore::DateTime;
using datastore::Result;
using datastore::Status;
using quelmo::database::CookedVerifiedData;
using quelmo::database::GeneratorLogData;

// A payroll attendance row as read.
struct LogData {
  std::uint32_t ID = 0;        // NumSecuencia
  std::string Code;            // Codigo
  std::uint32_t User = 0;      // CodPersonal
  std::optional<DateTime> Ts;  // FechaEntrada
  std::string Action;          // Accion
};

// Day ("YYYY-MM-DD") → person number → records of that person and day, in input order.
using CookedGrouping = std::map<std::string, std::map<std::uint32_t, std::vector<CookedVerifiedData>>>;
// Day → person number → the payroll's rows of that day, in NumSecuencia order; a day is there
// only when it has rows.
using PayrollGrouping = std::map<std::string, std::map<std::uint32_t, std::vector<LogData>>>;

// Of the outside ids asked for, the cooked records already sent.
using SentRecords = std::function<Result<std::set<std::uint32_t>>(const std::set<std::uint32_t>&)>;

class Database {
 public:
  explicit Database(std::unique_ptr<mssql::Session> session) : session_(std::move(session)) {}

  // The requests not yet processed ("Accion" other than "P"), "B" before "A", each by key. A
  // row that does not fit its record is logged at Error, naming its key, and left out (see
  // Skipped), as in every read of the payroll.
  Result<std::vector<GeneratorLogData>> GetGeneratorLogs();
  // Sets "P" on each request; stops at the first failure.
  Status ProcessGeneratedLogs(const std::vector<GeneratorLogData>& requests);
  // `unsure`, when given, gets the days of which a row was left out.
  Result<PayrollGrouping> GetLogsByDate(const CookedGrouping& cooked, std::set<std::string>* unsure = nullptr);
  // The reconciliation per day and person: no payroll rows → insert; last row "A" → delete those
  // rows, insert; last row "P" → cancel them ("B"), insert; another letter → nothing (the records
  // stay unsent). A row of a record already sent (its Codigo one of the ids `sent` answers for
  // the rows' codes) is neither deleted nor cancelled: the day's rows are replaced only by a set
  // that keeps it. The records of a day with a payroll row that could not be read are not sent
  // (see Failed). Gives back the records inserted, each with Sended 1.
  Result<std::vector<CookedVerifiedData>> SetCookedVerifieds(const std::vector<CookedVerifiedData>& records,
                                                             const SentRecords& sent);
  Status UpdateCookedVerifieds(const std::vector<LogData>& rows);
  Status DeleteCookedVerifieds(const std::vector<LogData>& rows);
  // One insert per record; a refused one is logged, left out of the result and joins Failed.
  std::vector<CookedVerifiedData> CreateCookedVerifieds(std::vector<CookedVerifiedData> records);

  // The payroll rows left out by the reads, and the records not sent for a failure, each as a
  // line naming it, since the connector was opened.
  const std::vector<std::string>& Skipped() const { return skipped_; }
  const std::vector<std::string>& Failed() const { return failed_; }

  void Close() { session_->Close(); }

 private:
  std::unique_ptr<mssql::Session> session_;
  std::vector<std::string> skipped_;
  std::vector<std::string> failed_;
};

// Connects as the fields say and pings. Errors "cannot open database: ..." and "connection is
// not available: ...".
Result<Database> Open(const dsn::Fields& fields, const mssql::Options& options);

// "hh:mm:ss" of a time, UTC.
std::string TimeOfDay(DateTime t);

}  // namespace dravik::database
