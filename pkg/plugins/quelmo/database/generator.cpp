// The cooked-record side of the payroll exchange and the generator of manual attendance rows.
#include <chrono>
#include <map>
#include <set>

#include "pkg/config/logger.h"
#include "pkg/plugins/quelmo/database/database.h"
#include "pkg/plugins/quelmo/database/scan.h"

namespace quelmo::database {
namespace {

using datastore::Row;
using datastore::Value;
using scan::May;
using scan::Need;

// The members follow the order of `scan::Texts`: failed query, row that does not fit, rows broken
// off, table, key columns. `SkippedRow` looks the key up in the result row itself, so both cooked
// queries have to yield a column called `id`; the joined one does so through its alias. A bad row
// is then named like "cannot scan registro_cooked row (registro_cooked id=12): ...; skipped".
constexpr scan::Texts kCooked{"cannot get registro_cooked", "cannot scan registro_cooked row",
                              "registro_cooked row error", "registro_cooked", "id"};

// Seven left joins: the person's number, names, identity number and department, the work code,
// and the terminal of the raw punch that opened the record.
constexpr std::string_view kCookedVerifiedQuery =
    "SELECT registro_cooked.id AS id, usuario.numero_usuario AS user, incidencia.numero AS workcode, "
    "incidencia.nombre AS workcode_name, registro_cooked.ts_inicio AS ts_inicio, registro_cooked.ts_fin AS ts_fin, "
    "registro_cooked.comentario AS comentario, registro_cooked.verified AS verified, "
    "registro_cooked.sended AS sended, "
    "concat(usuario.nombre, ' ', usuario.primer_apellido, ' ', usuario.segundo_apellido) AS full_name, "
    "usuario_datos_personales.nif AS card_id, dispositivo.nombre AS device, departamento.nombre AS center "
    "FROM registro_cooked "
    "LEFT JOIN usuario on registro_cooked.usuario_id = usuario.id "
    "LEFT JOIN usuario_datos_personales on usuario.id = usuario_datos_personales.id "
    "LEFT JOIN usuario_datos_empresa on usuario.id = usuario_datos_empresa.id "
    "LEFT JOIN departamento on usuario_datos_empresa.departamento_id = departamento.id "
    "LEFT JOIN incidencia on registro_cooked.incidencia_id = incidencia.id "
    "LEFT JOIN registro_raw on registro_cooked.registro_raw_inicio = registro_raw.id "
    "LEFT JOIN dispositivo on registro_raw.dispositivo_id = dispositivo.id "
    "WHERE registro_cooked.verified > 0 AND (registro_cooked.sended = 0 or registro_cooked.sended IS NULL)";

// The day is compared with the start alone: a record from 22:00 to 06:00 belongs to the day it
// began on.
constexpr std::string_view kCookedByUserDateQuery =
    "SELECT id, usuario_id, incidencia_id, ts_inicio, ts_fin, modo_cerrado, registro_raw_inicio, registro_raw_fin, "
    "verified, sended, comentario FROM registro_cooked WHERE usuario_id = ? AND date(ts_inicio) = ?";

// A generated row already there and not yet taken up by the outside system: the same person,
// work code, times, closing mode, raw punches, operation and marker, `cooked` still false. The
// time of writing is left out: it is a rerun's own.
constexpr std::string_view kManualPending =
    "SELECT id FROM registro_manual WHERE usuario_id <=> :usuario_id AND incidencia_id <=> :incidencia_id AND "
    "ts_inicio <=> :ts_inicio AND ts_fin <=> :ts_fin AND modo_cerrado <=> :modo_cerrado AND "
    "registro_raw_inicio <=> :registro_raw_inicio AND registro_raw_fin <=> :registro_raw_fin AND "
    "operacion <=> :operacion AND cud_usuario <=> :cud_usuario AND cud_porque <=> :cud_porque AND "
    "usuario_id_modificado <=> :usuario_id_modificado AND incidencia_id_modificado <=> :incidencia_id_modificado AND "
    "ts_inicio_modificado <=> :ts_inicio_modificado AND ts_fin_modificado <=> :ts_fin_modificado AND "
    "cooked <=> :cooked LIMIT 1";

// `InsertManual` fills these placeholders and those of `kManualPending` from one parameter set. A
// new column that tells rows apart has to go into both statements, or a rerun would take two
// different rows for the same one.
constexpr std::string_view kManualInsert =
    "INSERT INTO registro_manual (usuario_id, incidencia_id, ts_inicio, ts_fin, modo_cerrado, registro_raw_inicio, "
    "registro_raw_fin, operacion, cud_ts, cud_usuario, cud_porque, usuario_id_modificado, incidencia_id_modificado, "
    "ts_inicio_modificado, ts_fin_modificado, cooked) VALUES (:usuario_id, :incidencia_id, :ts_inicio, :ts_fin, "
    ":modo_cerrado, :registro_raw_inicio, :registro_raw_fin, :operacion, :cud_ts, :cud_usuario, :cud_porque, "
    ":usuario_id_modificado, :incidencia_id_modificado, :ts_inicio_modificado, :ts_fin_modificado, :cooked)";

// The joins are left joins, so a record whose person or work code is not found still comes back,
// with NULL in `user` or `workcode`. `Need` turns that into an error, and the row is left out and
// named instead of reaching the payroll without an owner. A missing terminal or department only
// leaves its field empty.
Status ScanCookedVerified(const Row& row, CookedVerifiedData& c) {
  if (auto s = Need(row, "id", c.ID); !s) return s;
  if (auto s = Need(row, "user", c.User); !s) return s;
  if (auto s = Need(row, "workcode", c.Workcode); !s) return s;
  if (auto s = May(row, "workcode_name", c.WorkcodeName); !s) return s;
  if (auto s = May(row, "ts_inicio", c.DateStart); !s) return s;
  if (auto s = May(row, "ts_fin", c.DateEnd); !s) return s;
  if (auto s = May(row, "comentario", c.Comments); !s) return s;
  if (auto s = May(row, "verified", c.Verified); !s) return s;
  if (auto s = May(row, "sended", c.Sended); !s) return s;
  // Optional because MySQL's concat gives NULL as soon as one part of the name is NULL.
  if (auto s = May(row, "full_name", c.Name); !s) return s;
  if (auto s = May(row, "card_id", c.CardID); !s) return s;
  if (auto s = May(row, "device", c.Device); !s) return s;
  return May(row, "center", c.Center);
}

// The person and the work code are required because `DeleteLogManual` copies them into the row it
// writes; times, closing mode and raw punches may be NULL and are carried over as absent.
Status ScanCooked(const Row& row, LogCookedData& c) {
  if (auto s = Need(row, "id", c.ID); !s) return s;
  if (auto s = Need(row, "usuario_id", c.UsuarioID); !s) return s;
  if (auto s = Need(row, "incidencia_id", c.IncidenciaID); !s) return s;
  if (auto s = May(row, "ts_inicio", c.TsInicio); !s) return s;
  if (auto s = May(row, "ts_fin", c.TsFin); !s) return s;
  if (auto s = May(row, "modo_cerrado", c.ModoCerrado); !s) return s;
  if (auto s = May(row, "registro_raw_inicio", c.RegistroRawInicio); !s) return s;
  if (auto s = May(row, "registro_raw_fin", c.RegistroRawFin); !s) return s;
  if (auto s = May(row, "verified", c.Verified); !s) return s;
  if (auto s = May(row, "sended", c.Sended); !s) return s;
  return May(row, "comentario", c.Comentario);
}

std::string Optional(const std::optional<DateTime>& t) { return t ? Rfc3339(*t) : std::string("none"); }

// The request's fields for a log line (no names or identity numbers are in it).
std::string Fields(const GeneratorLogData& r) {
  return "ID=" + std::to_string(r.ID) + " Code=" + r.Code + " User=" + std::to_string(r.User) +
         " From=" + Optional(r.From) + " To=" + Optional(r.To) + " Workcode=" + std::to_string(r.Workcode) +
         " Action=" + r.Action + " UserID=" + std::to_string(r.UserID) + " WorkcodeID=" + std::to_string(r.WorkcodeID);
}

}  // namespace

// Relies on the text form having its separator at index 10: "2024-03-05 10:00:00" becomes
// "2024-03-05T10:00:00Z". No time zone is converted, the Z is simply appended. A time that cannot
// be formatted gives a fixed text, so the result can go into any message.
std::string Rfc3339(DateTime t) {
  auto text = datastore::FormatDateTime(t);
  if (!text) return "(out of range)";
  std::string out = *text;
  out[10] = 'T';
  return out + "Z";
}

// The first ten characters are the date, "2024-03-05". `SetGeneratorLogs` uses this text as a map
// key, as the parameter compared with `date(ts_inicio)` and as the front of the times it parses,
// so its form must stay the same in the three places.
std::string DayText(DateTime t) {
  auto text = datastore::FormatDateTime(t);
  return text ? text->substr(0, 10) : std::string();
}

// Gives midnight of each day touched, both ends included. From 1 March 22:00 to 3 March 01:00
// gives 1, 2 and 3 March, although less than two full days lie between.
Result<std::vector<DateTime>> GetDates(DateTime start, DateTime end) {
  if (end < start) {
    return std::unexpected(Error{datastore::ErrorKind::Argument,
                                 "end date " + Rfc3339(end) + " can't be before date start " + Rfc3339(start)});
  }
  std::vector<DateTime> out;
  // Both ends are cut down to their day before the loop. Stepping from the raw start time would
  // miss the last day whenever the end has an earlier time of day than the start.
  const auto last = std::chrono::floor<std::chrono::days>(end);
  for (auto day = std::chrono::floor<std::chrono::days>(start); day <= last; day += std::chrono::days(1))
    out.push_back(DateTime(day));
  return out;
}

// An injected clock wins over the system clock. The system time is cut to whole seconds, an
// injected time is returned as it comes.
DateTime Database::Now() const {
  if (clock_) return clock_();
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The query argument is not used: the filter is fixed in the SQL. Rows that do not fit are added
// to `skipped_`, and the call still succeeds with the others.
Result<std::vector<CookedVerifiedData>> Database::GetCookedVerifieds(const Rurove::model::Query&) {
  return scan::ReadAll<CookedVerifiedData>(pool_, *skipped_, kCookedVerifiedQuery, {}, kCooked, ScanCookedVerified);
}

// Marks the records the caller has set to sent and returns how many updates failed. One failure
// does not stop the rest; the record concerned stays unsent in the table, so `GetCookedVerifieds`
// can return it again on a later run.
std::size_t Database::SetCookedVerifieds(const std::vector<CookedVerifiedData>& records) {
  std::size_t failed = 0;
  for (const CookedVerifiedData& c : records) {
    // `Sended` is optional, and an absent value also differs from 1, so a record with no mark is
    // passed over.
    if (c.Sended != 1) continue;
    if (auto r = pool_.Exec("UPDATE registro_cooked set verified = 1, sended = 1 WHERE id = ?", {Value(c.ID)}); !r) {
      config::log.Error("could not update registro_cooked: " + r.error().text);
      ++failed;
    }
  }
  return failed;
}

// Asks id by id and returns the subset already marked as sent. A single failed query gives up the
// whole answer, since a partial set would make the ids not yet asked look unsent.
Result<std::set<std::uint32_t>> Database::GetCookedSent(const std::set<std::uint32_t>& ids) {
  std::set<std::uint32_t> out;
  for (std::uint32_t id : ids) {
    auto rows = pool_.Query("SELECT id FROM registro_cooked WHERE id = ? AND sended = 1", {Value(id)});
    if (!rows) return datastore::WrapError(rows, "cannot get registro_cooked");
    if (!rows->empty()) out.insert(id);
  }
  return out;
}

Result<std::vector<LogCookedData>> Database::GetLogCookedByUserDate(const Rurove::model::Query&, std::uint32_t user_id,
                                                                    const std::string& day) {
  // The order has to match the question marks of the query: person first, then day.
  const Value args[] = {Value(user_id), Value(day)};
  return scan::ReadAll<LogCookedData>(pool_, *skipped_, kCookedByUserDateQuery, args, kCooked, ScanCooked);
}

// Writes row by row and stops at the first failure, leaving the rows before it in place. Because
// each row is first looked for with `kManualPending`, calling again with the same rows adds only
// those still lacking. Two equal rows in one list are written once for the same reason.
Status Database::InsertManual(const std::vector<LogManualData>& rows) {
  for (const LogManualData& m : rows) {
    datastore::Params p;
    p.set("usuario_id", m.UsuarioID)
        .set("incidencia_id", m.IncidenciaID)
        .set("ts_inicio", m.TsInicio)
        .set("ts_fin", m.TsFin)
        .set("modo_cerrado", m.ModoCerrado)
        .set("registro_raw_inicio", m.RegistroRawInicio)
        .set("registro_raw_fin", m.RegistroRawFin)
        .set("operacion", m.Operacion)
        .set("cud_ts", m.CudTs)
        .set("cud_usuario", m.CudUsuario)
        .set("cud_porque", m.CudPorque)
        .set("usuario_id_modificado", m.UsuarioIdModificado)
        .set("incidencia_id_modificado", m.IncidenciaIdModificado)
        .set("ts_inicio_modificado", m.TsInicioModificado)
        .set("ts_fin_modificado", m.TsFinModificado)
        .set("cooked", m.Cooked);
    // A run ended between writing a request's rows and marking it at the payroll (a crash, a
    // refused mark) left them here: the rerun finds them instead of writing them twice.
    auto pending = pool_.QueryNamed(kManualPending, p);
    if (!pending) return std::unexpected(std::move(pending.error()).Wrap("cannot get registro_manual"));
    if (!pending->empty()) {
      config::log.Debugf("manual row of user %d written before: not written again", m.UsuarioID);
      continue;
    }
    if (auto r = pool_.ExecNamed(kManualInsert, p); !r)
      return std::unexpected(std::move(r.error()).Wrap("cannot create manual log"));
  }
  return {};
}

// Removes nothing itself: for each cooked record it writes a manual row with operation "D" that
// repeats the record's values, both in the plain columns and in the `_modificado` ones. The
// closing mode and the raw punches are the record's own, unlike in `CreateLogManual`.
Status Database::DeleteLogManual(const std::vector<LogCookedData>& rows) {
  // Read once, so that the rows of one call share the same time of writing.
  const DateTime now = Now();
  std::vector<LogManualData> manual;
  for (const LogCookedData& c : rows) {
    LogManualData m;
    m.UsuarioID = c.UsuarioID;
    m.IncidenciaID = c.IncidenciaID;
    m.TsInicio = c.TsInicio;
    m.TsFin = c.TsFin;
    m.ModoCerrado = c.ModoCerrado;
    m.RegistroRawInicio = c.RegistroRawInicio;
    m.RegistroRawFin = c.RegistroRawFin;
    m.Operacion = "D";
    m.CudTs = now;
    m.CudUsuario = 1;
    m.CudPorque = std::string(kGeneratorMark);
    m.UsuarioIdModificado = c.UsuarioID;
    m.IncidenciaIdModificado = c.IncidenciaID;
    m.TsInicioModificado = c.TsInicio;
    m.TsFinModificado = c.TsFin;
    m.Cooked = false;
    manual.push_back(std::move(m));
  }
  return InsertManual(manual);
}

// Works on a copy and sets the closing mode, operation, marker and `_modificado` fields itself, so
// whatever the caller put there is replaced. Only person, work code, times and raw punches are
// taken from the caller.
Status Database::CreateLogManual(const std::vector<LogManualData>& rows) {
  const DateTime now = Now();
  std::vector<LogManualData> manual = rows;
  for (LogManualData& m : manual) {
    m.ModoCerrado = "manual";
    m.Operacion = "C";
    m.CudTs = now;
    m.CudUsuario = 1;
    m.CudPorque = std::string(kGeneratorMark);
    m.UsuarioIdModificado = m.UsuarioID;
    m.IncidenciaIdModificado = m.IncidenciaID;
    m.TsInicioModificado = m.TsInicio;
    m.TsFinModificado = m.TsFin;
    m.Cooked = false;
  }
  return InsertManual(manual);
}

// Works in three passes: requests are resolved to ids and spread over days, each day is compared
// with its cooked records, then the rows of each settled request are written. Only requests that
// got through are returned, with `Action` set to "P"; one that is missing from the result stays
// pending.
Result<std::vector<GeneratorLogData>> Database::SetGeneratorLogs(std::vector<GeneratorLogData> requests) {
  // The people and work codes only answer what the requests name: a row of them that cannot be
  // read is warned, and a request naming it is left pending as one naming nobody.
  skipped_->lookup = true;
  auto users = GetUsers({});
  // Not read when the people could not be: the empty result merely fills the variable, and the
  // check on `users` returns first.
  auto workcodes = users ? GetWorkcodes({}) : Result<std::vector<Rurove::model::Workcode>>();
  // Has to be reset before either return below. Left on, later reads would only warn about bad
  // rows, and the check on `skipped_->rows` further down would no longer notice them.
  skipped_->lookup = false;
  if (!users) return std::unexpected(std::move(users.error()).Wrap("could not get users"));
  std::map<std::uint32_t, std::uint32_t> people;
  for (const auto& u : *users) people[u.number()] = u.id();
  if (!workcodes) return std::unexpected(std::move(workcodes.error()).Wrap("could not get workcodes"));
  std::map<std::uint32_t, std::uint32_t> codes;
  for (const auto& w : *workcodes) codes[w.number()] = w.id();

  // Both tables point into `requests`, so that vector must not grow or shrink from here on.
  std::map<std::uint32_t, GeneratorLogData*> table;                             // by ID
  std::map<std::uint32_t, std::map<std::string, GeneratorLogData*>> day_table;  // user id, day
  std::set<std::uint32_t> pending;  // requests that met a day they could not settle
  std::vector<std::uint32_t> order;
  for (GeneratorLogData& r : requests) {
    auto person = people.find(r.User);
    // Id 0 stands for not found. Such a request never enters `order`, so it is not returned as
    // processed.
    r.UserID = person == people.end() ? 0 : person->second;
    if (person == people.end()) {
      config::log.Warnf("user %d does no exist in sequence %d", r.User, r.ID);
      continue;
    }
    auto code = codes.find(r.Workcode);
    r.WorkcodeID = code == codes.end() ? 0 : code->second;
    if (code == codes.end()) {
      config::log.Warnf("workcode %d does no exist in sequence %d", r.Workcode, r.ID);
      continue;
    }
    // `order` holds an ID once, at its first appearance, while `table` points to the latest
    // request with that ID.
    if (!table.contains(r.ID)) order.push_back(r.ID);
    table[r.ID] = &r;
    // A request without an end runs up to the present day.
    if (!r.To) r.To = Now();
    // Without days there is nothing the request could have done: it stays pending.
    if (!r.From) {
      config::log.Warnf("request %d has no start date: left pending", r.ID);
      pending.insert(r.ID);
      continue;
    }
    auto days = GetDates(*r.From, *r.To);
    if (!days) {
      config::log.Warnf("request %d covers no day, left pending: %s", r.ID, days.error().text);
      pending.insert(r.ID);
      continue;
    }
    // One request per person and day: the later in the list wins. If request 7 covers 1 to 3 May
    // and request 8 covers 3 May for the same person, 3 May is settled by request 8 and request 7
    // keeps 1 and 2 May.
    for (DateTime day : *days) day_table[r.UserID][DayText(day)] = &r;
  }

  // Rows are only gathered here, by request ID. Nothing is written until each day has been looked
  // at, so an early return from this loop leaves the database unchanged.
  std::map<std::uint32_t, std::vector<LogCookedData>> deletes;
  std::map<std::uint32_t, std::vector<LogManualData>> creates;
  for (const auto& [user_id, days] : day_table) {
    for (const auto& [day, request] : days) {
      GeneratorLogData& r = *request;
      config::log.Debugf("user %d day %s request %s to %s user id %d workcode id %d", user_id, day, Optional(r.From),
                         Optional(r.To), r.UserID, r.WorkcodeID);
      // A cooked row of the day that could not be read leaves the day undecided.
      const std::size_t skipped = skipped_->rows.size();
      auto cooked = GetLogCookedByUserDate({}, r.UserID, day);
      if (!cooked || skipped_->rows.size() != skipped) {
        config::log.Errorf("could not get log cooked for %d with date %s", user_id, day);
        pending.insert(r.ID);
        continue;
      }
      // A generated record spans 10:00 to 18:00 of its day.
      auto start = datastore::ParseDateTime(day + " 10:00:00");
      if (!start) return std::unexpected(std::move(start.error()).Wrap("could not parse tsStart"));
      auto end = datastore::ParseDateTime(day + " 18:00:00");
      if (!end) return std::unexpected(std::move(end.error()).Wrap("could not parse tsEnd"));
      LogManualData manual;
      manual.UsuarioID = r.UserID;
      manual.IncidenciaID = r.WorkcodeID;
      manual.TsInicio = *start;
      manual.TsFin = *end;
      manual.UsuarioIdModificado = r.UserID;
      manual.IncidenciaIdModificado = r.WorkcodeID;
      manual.TsInicioModificado = *start;
      manual.TsFinModificado = *end;

      if (cooked->empty()) {
        config::log.Debugf("CREATE log cooked for %d with date %s", user_id, day);
        creates[r.ID].push_back(std::move(manual));
        continue;
      }
      const LogCookedData& first = cooked->front();
      // The order of the tests matters. A verified record is left alone whatever the action is,
      // and a record that already bears the generator's mark is not replaced by another "A"
      // request; only then may an override take place.
      if (first.Verified == 1u) {
        config::log.Debugf("OMMITED log cooked for %d with date %s", user_id, day);
      } else if (r.Action == "A" && first.Comentario == kGeneratorMark) {
        config::log.Debugf("ALREADY GENERATED log cooked for %d with date %s", user_id, day);
      } else if (r.Action == "A") {
        config::log.Debugf("OVERRIDE CREATE log cooked for %d with date %s", user_id, day);
        auto& d = deletes[r.ID];
        // The whole day is replaced: a delete row goes out for each cooked record, not just for
        // the one examined above.
        d.insert(d.end(), cooked->begin(), cooked->end());
        creates[r.ID].push_back(std::move(manual));
      } else if (r.Action == "B") {
        config::log.Debugf("OVERRIDE DELETE log cooked for %d with date %s", user_id, day);
        auto& d = deletes[r.ID];
        d.insert(d.end(), cooked->begin(), cooked->end());
      } else {
        config::log.Errorf("OVERRIDE ERROR log cooked for %d with date %s %s", user_id, day, Fields(r));
        // An action that is neither "A" nor "B" cannot be settled here, and one such day holds
        // back the whole request.
        pending.insert(r.ID);
      }
    }
  }

  std::vector<GeneratorLogData> processed;
  for (std::uint32_t id : order) {
    GeneratorLogData& r = *table[id];
    // A request with a day it could not settle writes none of its rows, so the next run finds
    // its days as they are now.
    if (pending.contains(id)) continue;
    // Deletes go first, and a failure skips the creates and leaves the request out of the result.
    // Rows already written are found by `InsertManual` on the next run, so repeating the request
    // does not double them.
    if (auto it = deletes.find(id); it != deletes.end()) {
      if (auto s = DeleteLogManual(it->second); !s) {
        config::log.Error("could not delete: " + s.error().text);
        continue;
      }
    }
    if (auto it = creates.find(id); it != creates.end()) {
      if (auto s = CreateLogManual(it->second); !s) {
        config::log.Error("could not create: " + s.error().text);
        continue;
      }
    }
    // Set only after both writes succeeded. A request whose days needed nothing, for instance
    // because they were verified, arrives here too and counts as processed.
    r.Action = "P";
    processed.push_back(r);
  }
  return processed;
}

}  // namespace quelmo::database
