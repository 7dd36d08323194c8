/*
 * Works on the payroll's two tables through one SQL Server session: it lists the requests and
 * marks them processed, and reconciles cooked records with the attendance rows already there. The
 * reconciliation groups the records, reads the payroll rows of their days, decides everything in
 * memory, and only then cancels, deletes and inserts, in that order. Rows that cannot be scanned
 * collect in skipped_ and records that cannot be sent in failed_. Both lists grow over the
 * connector's life, so code that needs the share of one call compares sizes before and after.
 */
#include "pkg/plugins/dravik/database/database.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "pkg/config/logger.h"
#include "pkg/plugins/quelmo/database/scan.h"

namespace dravik::database {
namespace {

using datastore::Row;
using datastore::Value;
using quelmo::database::DayText;
using quelmo::database::Rfc3339;
using quelmo::database::scan::May;
using quelmo::database::scan::Need;

// Both sides are cut to DATE, so a row matches at whatever time of day it was entered. Rows with
// "B" are left out, so a cancelled row plays no part in later runs. The order by NumSecuencia
// matters: SetCookedVerifieds takes the last element of a person's list as the newest row.
constexpr std::string_view kLogsByDate =
    "SELECT NumSecuencia, Codigo, CodPersonal, FechaEntrada, Accion FROM GPCNOUT_C021 WHERE "
    "convert(DATE,FechaEntrada) = convert(DATE,@p1) AND Accion != 'B' AND Accion != 'R' ORDER BY NumSecuencia ASC";
constexpr std::string_view kCancel = "UPDATE GPCNOUT_C021 SET Accion = @p1 WHERE NumSecuencia = @p2";
constexpr std::string_view kDelete = "DELETE GPCNOUT_C021 WHERE NumSecuencia = @p1";
constexpr std::string_view kInsert =
    "INSERT INTO GPCNOUT_C021 (Codigo, CodPersonal, FechaEntrada, HoraEntrada, FechaSalida, HoraSalida, TipoMarcaje, "
    "Accion, Usuario, DNI, DescMarcaje, Centro, CentroAsociado) VALUES (@p1, @p2, @p3, @p4, @p5, @p6, @p7, @p8, @p9, "
    "@p10, @p11, @p12, @p13)";
constexpr std::string_view kRequests =
    "SELECT NumSecuencia, Codigo, CodPersonal, FechaDesde, FechaHasta, TipoIncidencia, Accion FROM GPCNOUT_C041 WHERE "
    "Accion != 'P' ORDER BY Accion DESC, NumSecuencia ASC";
constexpr std::string_view kProcess = "UPDATE GPCNOUT_C041 SET Accion = @p1 WHERE NumSecuencia = @p2";

// The first column that fails ends the scan and leaves the record half filled. Read then drops the
// record, so no partial row reaches a caller.
Status ScanLog(const Row& row, LogData& l) {
  if (auto s = Need(row, "NumSecuencia", l.ID); !s) return s;
  if (auto s = Need(row, "Codigo", l.Code); !s) return s;
  if (auto s = Need(row, "CodPersonal", l.User); !s) return s;
  if (auto s = May(row, "FechaEntrada", l.Ts); !s) return s;
  return Need(row, "Accion", l.Action);
}

Status ScanRequest(const Row& row, GeneratorLogData& g) {
  if (auto s = Need(row, "NumSecuencia", g.ID); !s) return s;
  if (auto s = Need(row, "Codigo", g.Code); !s) return s;
  if (auto s = Need(row, "CodPersonal", g.User); !s) return s;
  if (auto s = May(row, "FechaDesde", g.From); !s) return s;
  if (auto s = May(row, "FechaHasta", g.To); !s) return s;
  if (auto s = Need(row, "TipoIncidencia", g.Workcode); !s) return s;
  return Need(row, "Accion", g.Action);
}

// The rows of one query, scanned. A row that does not fit is logged at Error, naming its key,
// added to `skipped` and left out. The session reads a result whole, so a failure is the query's.
template <class T>
Result<std::vector<T>> Read(mssql::Session& session, std::string_view sql, std::span<const mssql::Arg> args,
                            std::string_view table, Status (*scan)(const Row&, T&), std::vector<std::string>& skipped) {
  auto rows = session.Query(sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()).Wrap("cannot get " + std::string(table)));
  const std::string scan_text = "cannot scan " + std::string(table) + " row";
  const quelmo::database::scan::Texts texts{"", scan_text, "", table, "NumSecuencia Codigo"};
  std::vector<T> out;
  for (const Row& row : *rows) {
    T record{};
    if (auto s = scan(row, record); !s) {
      skipped.push_back(quelmo::database::scan::SkippedRow(texts, row, s.error().text));
      config::log.Error(skipped.back());
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::string Opt(const std::optional<DateTime>& t) { return t ? Rfc3339(*t) : std::string("none"); }

// A payroll row for a log line.
std::string Line(const LogData& l) {
  return "NumSecuencia=" + std::to_string(l.ID) + " Codigo=" + l.Code + " CodPersonal=" + std::to_string(l.User) +
         " FechaEntrada=" + Opt(l.Ts) + " Accion=" + l.Action;
}

// A cooked record for a log line: no name and no identity number.
std::string Line(const CookedVerifiedData& c) {
  return "ID=" + std::to_string(c.ID) + " User=" + std::to_string(c.User) + " Workcode=" + std::to_string(c.Workcode) +
         " DateStart=" + Opt(c.DateStart) + " DateEnd=" + Opt(c.DateEnd);
}

// An absent text is bound as a NULL of type NVARCHAR, while a text that is present but empty is
// still bound as a value.
mssql::Arg Text(const std::optional<std::string>& v) {
  return v ? mssql::Arg(Value(*v)) : mssql::Null(mssql::Type::kNVarChar);
}

// The outside record a payroll row was inserted for: its Codigo, the record's id in digits.
std::optional<std::uint32_t> RecordID(const std::string& code) {
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), id);
  // The whole text must be a number that fits 32 bits. "123" gives 123; "12a" stops before its
  // end, "4294967296" overflows and "" has no digits, so these give nothing. A row without an id
  // can't be matched to a sent record, so it gets no protection from deletion or cancelling.
  if (code.empty() || error != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return id;
}

}  // namespace

// Skips the ten characters of the date and the one after them: "2024-03-05 08:30:00" gives
// "08:30:00". A time that cannot be formatted gives an empty text.
std::string TimeOfDay(DateTime t) {
  auto text = datastore::FormatDateTime(t);
  return text ? text->substr(11) : std::string();
}

Result<Database> Open(const dsn::Fields& fields, const mssql::Options& options) {
  auto session = mssql::Open(fields, options);
  if (!session) return std::unexpected(std::move(session.error()).Wrap("cannot open database"));
  // The ping makes an unusable connection fail here and not at the first query. The session is
  // closed before the error goes back, since no Database will own it.
  if (auto ok = (*session)->Ping(); !ok) {
    (*session)->Close();
    return std::unexpected(std::move(ok.error()).Wrap("connection is not available"));
  }
  return Database(std::move(*session));
}

Result<std::vector<GeneratorLogData>> Database::GetGeneratorLogs() {
  return Read<GeneratorLogData>(*session_, kRequests, {}, "GPCNOUT_C041", ScanRequest, skipped_);
}

// Requests before the failing one keep their "P". The failing one and those after it are still
// unmarked, so the next GetGeneratorLogs returns them again.
Status Database::ProcessGeneratedLogs(const std::vector<GeneratorLogData>& requests) {
  for (const GeneratorLogData& r : requests) {
    const mssql::Arg args[] = {Value("P"), Value(r.ID)};
    if (auto s = session_->Exec(kProcess, args); !s) {
      config::log.Error("request ", r.ID, " ", r.Code, " not marked processed");
      return std::unexpected(std::move(s.error()).Wrap("could not process log GPCNOUT_C041"));
    }
  }
  return {};
}

// Only the days of `cooked` are used, with one query for each. The result holds the rows of
// everyone on those days, also of people without a cooked record. A query that fails ends the call
// and drops the days already read.
Result<PayrollGrouping> Database::GetLogsByDate(const CookedGrouping& cooked, std::set<std::string>* unsure) {
  PayrollGrouping out;
  for (const auto& [day, people] : cooked) {
    const mssql::Arg args[] = {Value(day)};
    const std::size_t skipped = skipped_.size();
    auto rows = Read<LogData>(*session_, kLogsByDate, args, "GPCNOUT_C021", ScanLog, skipped_);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // skipped_ may hold rows from earlier reads, so only growth during this day's query counts: 3
    // before and 4 after marks the day as unsure.
    if (unsure != nullptr && skipped_.size() != skipped) unsure->insert(day);
    for (LogData& l : *rows) out[day][l.User].push_back(std::move(l));
  }
  return out;
}

Result<std::vector<CookedVerifiedData>> Database::SetCookedVerifieds(const std::vector<CookedVerifiedData>& records,
                                                                     const SentRecords& sent) {
  CookedGrouping cooked;
  for (const CookedVerifiedData& c : records) {
    // An unverified record is passed over silently and does not join failed_.
    if (!c.Verified || *c.Verified <= 0) continue;
    // Without a start there is no day, without an end nothing to insert: such a record stays.
    if (!c.DateStart || !c.DateEnd) {
      failed_.push_back(Line(c) + ": no start or end");
      config::log.Error("cooked record ", c.ID, " has no start or end: not sent");
      continue;
    }
    // The day is that of the start, so a shift from 22:00 to 06:00 belongs to the day it began.
    // The insert writes the same start to FechaEntrada, which is how a later run finds the row
    // under the same day.
    cooked[DayText(*c.DateStart)][c.User].push_back(c);
  }
  if (cooked.empty()) return std::vector<CookedVerifiedData>{};
  std::set<std::string> unsure;
  auto payroll = GetLogsByDate(cooked, &unsure);
  if (!payroll) return std::unexpected(std::move(payroll.error()).Wrap("could not GetLogsByDate"));
  // A day with a payroll row that could not be read has no known last row: its records wait for
  // a run that reads them all.
  for (const std::string& day : unsure) {
    for (const auto& [user, list] : cooked[day])
      for (const CookedVerifiedData& c : list) failed_.push_back(Line(c) + ": a payroll row of its day was skipped");
    config::log.Error("a payroll row of ", day, " was skipped: that day's records are not sent");
    // The day leaves `cooked` only. Its readable rows stay in `payroll` and are still counted in
    // the log line below, but they lead to no change because the choice further down walks
    // `cooked`.
    cooked.erase(day);
  }

  // The groupings by day and person, without names or identity numbers.
  std::size_t cooked_records = 0, payroll_rows = 0;
  for (const auto& [day, people] : cooked)
    for (const auto& [user, list] : people) {
      cooked_records += list.size();
      std::string ids;
      for (const auto& c : list) ids += (ids.empty() ? "" : ",") + std::to_string(c.ID);
      config::log.Debug("cooked ", day, " person ", user, ": ", ids);
    }
  for (const auto& [day, people] : *payroll)
    for (const auto& [user, list] : people) {
      payroll_rows += list.size();
      for (const auto& l : list) config::log.Debug("payroll ", day, " ", Line(l));
    }
  config::log.Info("cooked records to send: ", cooked_records, ", payroll rows of their days: ", payroll_rows);

  std::vector<CookedVerifiedData> inserts;
  std::vector<LogData> cancels, deletes;
  for (const auto& [day, people] : cooked) {
    for (const auto& [user, list] : people) {
      auto d = payroll->find(day);
      const std::vector<LogData>* rows = nullptr;
      if (d != payroll->end()) {
        auto p = d->second.find(user);
        if (p != d->second.end()) rows = &p->second;
      }
      if (rows == nullptr || rows->empty()) {
        inserts.insert(inserts.end(), list.begin(), list.end());
        continue;
      }
      // The newest row decides for the person's whole day: with row 10 as "P" and row 11 as "A",
      // both go to the deletes. "A" is the letter CreateCookedVerifieds writes. With any letter
      // other than "A" or "P" the records are left alone and do not count as failed.
      const std::string& last = rows->back().Action;
      if (last == "A") {
        inserts.insert(inserts.end(), list.begin(), list.end());
        deletes.insert(deletes.end(), rows->begin(), rows->end());
      } else if (last == "P") {
        inserts.insert(inserts.end(), list.begin(), list.end());
        cancels.insert(cancels.end(), rows->begin(), rows->end());
      } else {
        config::log.Debug("person ", user, " on ", day, ": last payroll row is \"", last, "\", nothing sent");
      }
    }
  }
  // A record already sent is not among those to insert, so its row must stay.
  std::set<std::uint32_t> codes;
  for (const auto* rows : {&cancels, &deletes})
    for (const LogData& l : *rows)
      if (auto id = RecordID(l.Code)) codes.insert(*id);
  // One question covers the rows of all days. It is asked before the first write, so a failed
  // lookup leaves the payroll as it was. Without a numeric code no row could be kept, and the
  // question is skipped.
  if (!codes.empty()) {
    auto kept = sent(codes);
    if (!kept) return std::unexpected(std::move(kept.error()).Wrap("could not SetCookedVerifieds"));
    auto keep = [&](const LogData& l) {
      const auto id = RecordID(l.Code);
      if (!id || !kept->contains(*id)) return false;
      config::log.Debug("Keep ", Line(l));
      return true;
    };
    // With rows for codes 41 and 42, record 42 to insert and {41} as the answer, row 41 stays
    // while row 42 is removed and inserted anew. That also covers a record whose sent mark failed
    // earlier: its old row is replaced, not doubled.
    std::erase_if(cancels, keep);
    std::erase_if(deletes, keep);
  }
  for (const LogData& l : cancels) config::log.Debug("Update", " ", Line(l));
  config::log.Info("Update Total ", cancels.size());
  for (const LogData& l : deletes) config::log.Debug("Delete", " ", Line(l));
  config::log.Info("Delete Total ", deletes.size());
  for (const CookedVerifiedData& c : inserts) config::log.Debug("Create ", Line(c));

  // The old rows go first, and an error here or in the deletes returns before any insert, so new
  // rows are not added beside old ones that should have gone.
  if (auto s = UpdateCookedVerifieds(cancels); !s)
    return std::unexpected(std::move(s.error()).Wrap("could not SetCookedVerifieds"));
  if (auto s = DeleteCookedVerifieds(deletes); !s)
    return std::unexpected(std::move(s.error()).Wrap("could not SetCookedVerifieds"));
  // The total counts what the payroll took, and the refused apart.
  const std::size_t refused = failed_.size();
  auto created = CreateCookedVerifieds(std::move(inserts));
  config::log.Info("Create Total ", created.size(), ", failed ", failed_.size() - refused);
  return created;
}

Status Database::UpdateCookedVerifieds(const std::vector<LogData>& rows) {
  for (const LogData& l : rows) {
    const mssql::Arg args[] = {Value("B"), Value(l.ID)};
    if (auto s = session_->Exec(kCancel, args); !s) {
      config::log.Error(Line(l));
      return std::unexpected(std::move(s.error()).Wrap("could not update log GPCNOUT_C021"));
    }
  }
  return {};
}

Status Database::DeleteCookedVerifieds(const std::vector<LogData>& rows) {
  for (const LogData& l : rows) {
    const mssql::Arg args[] = {Value(l.ID)};
    if (auto s = session_->Exec(kDelete, args); !s) {
      config::log.Error(Line(l));
      return std::unexpected(std::move(s.error()).Wrap("could not delete log GPCNOUT_C021"));
    }
  }
  return {};
}

std::vector<CookedVerifiedData> Database::CreateCookedVerifieds(std::vector<CookedVerifiedData> records) {
  std::vector<CookedVerifiedData> out;
  for (CookedVerifiedData& c : records) {
    // SetCookedVerifieds has already filtered these out, but the method is public and the dates
    // are dereferenced below.
    if (!c.DateStart || !c.DateEnd) {
      config::log.Warn("cooked record ", c.ID, " has no start or end: not sent");
      failed_.push_back(Line(c) + ": no start or end");
      continue;
    }
    // The order must follow @p1 to @p13 in kInsert. The id goes into Codigo as digits, the form
    // RecordID reads back. Start and end are each bound twice, as a full time and as the text of
    // its time of day.
    const mssql::Arg args[] = {
        Value(std::to_string(c.ID)),
        Value(c.User),
        Value(*c.DateStart),
        Value(TimeOfDay(*c.DateStart)),
        Value(*c.DateEnd),
        Value(TimeOfDay(*c.DateEnd)),
        Value(c.Workcode),
        Value("A"),
        Text(c.Name),
        Text(c.CardID),
        Text(c.WorkcodeName),
        Text(c.Device),
        Text(c.Center),
    };
    // A refused insert does not stop the rest, unlike a failed cancel or delete.
    if (auto s = session_->Exec(kInsert, args); !s) {
      config::log.Warn(Line(c));
      config::log.Errorf("could not send log to GPCNOUT_C021: %s", s.error().text);
      failed_.push_back(Line(c) + ": could not send log to GPCNOUT_C021: " + s.error().text);
      continue;
    }
    // Set only once the insert has succeeded, and before the record is moved out. The caller marks
    // the returned records as sent on the other side, so a refused one must not be among them.
    c.Sended = 1;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace dravik::database
