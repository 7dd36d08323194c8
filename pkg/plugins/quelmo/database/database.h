// The connector to the outside time-and-attendance database (MySQL): one pooled handle and
// the readers that turn its master data, credentials and raw punches into our records.
//
//   auto db = quelmo::database::Open(params);   // params built field by field, never from a text
//   auto users = db->GetUsers({});               // the Query is ignored: every reader reads it all
//
// Each reader runs one fixed query without parameters, reads every row (a row that does not fit
// its record is logged at Error, naming its key, and left out; see Skipped), then maps the rows
// in their order. Nothing
// is written to the outside database. Columns that joined tables share are always qualified, and
// no query names a schema, so every table is the connection's own database's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Rurivuruz/model/identification.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/profile.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/pool.h"
#include "pkg/plugins/quelmo/database/scan.h"

namespace quelmo::database {

using datastore::DateTime;
using datastore::Error;
using datastore::Result;
using datastore::Status;

// The row records, one per query. Optional members are the columns that may be NULL.
struct AccountData {
  std::string CodigoUsuario;
  std::string NivelAccesoTerminal;
  std::string Login;
  // NULL for a login without a profile link: such a login gets no account.
  std::optional<std::string> PerfilID;
};

struct DeviceData {
  std::string Nombre;
  std::uint32_t Zona = 0;
  std::optional<std::string> Descripcion;
  std::optional<std::string> IP;
  std::optional<std::uint32_t> Puerto;
  std::uint32_t Deshabilitado = 0;
  std::string Marca;
};

struct EntityAccessGroupData {
  std::uint32_t Zona = 0;
  std::string CodigoUsuario;
  friend bool operator==(const EntityAccessGroupData&, const EntityAccessGroupData&) = default;
};

// Company, branch and department: the three levels of the outside organisation.
struct EmpresaData {
  std::uint32_t ID = 0;
  std::string Codigo;
  std::string Nombre;
  std::optional<std::string> Descripcion;
};
struct DelegacionData : EmpresaData {
  std::uint32_t EmpresaID = 0;
};
struct DepartamentoData : EmpresaData {
  std::uint32_t DelegacionID = 0;
};

struct FingerprintData {
  std::uint32_t Num = 0;
  std::string Template;  // Base64
  std::string FormatoTemplate;
  std::string CodigoUsuario;
};

struct CardData {
  std::string Numero;
  std::string CodigoUsuario;
  bool IsDefault = false;
};

struct PinData {
  std::string Clave;
  std::string CodigoUsuario;
};

struct PasswordData {
  std::string CodigoUsuario;
  std::string Login;
};

struct LogData {
  std::uint32_t ID = 0;
  std::uint32_t UserIDNum = 0;
  std::uint32_t Log = 0;
  std::uint32_t Workcode = 0;
  std::string Access;
  DateTime Ts{};
  std::string Estado;
  std::optional<std::uint32_t> NumeroUsuario;
  std::string Dispositivo;
  std::string Modo;
  std::string Marca;
};

struct PerfilData {
  std::uint32_t ID = 0;
  std::string Nombre;
  std::optional<std::string> Descripcion;
};

struct UserData {
  std::uint32_t ID = 0;
  std::string CodigoUsuario;
  std::uint32_t NumeroUsuario = 0;
  std::string Nombre;
  std::optional<std::string> PrimerApellido;
  std::optional<std::string> SegundoApellido;
  std::optional<DateTime> FechaAlta;
  std::optional<DateTime> FechaBaja;
  bool Bloqueado = false;
  std::uint32_t TipoUsuario = 0;
  std::optional<std::string> Nif;
  // NULL for a person without a department: that person gets no group.
  std::optional<std::string> Departamento;
};

struct WorkcodeData {
  std::uint32_t ID = 0;
  std::string Codigo;
  std::string Nombre;
  std::uint32_t Numero = 0;
  std::optional<std::string> Descripcion;
  std::uint32_t ContabilizaHoras = 0;
  std::uint32_t Caducidad = 0;
  std::string Color;
  std::uint32_t EsTrabajo = 0;
};

// The details of a log that names a card number instead of a person: {"Card":70001}.
struct Details {
  std::uint32_t Card = 0;
  std::string Json() const;
};

// A verified cooked attendance record with what the payroll needs of it.
struct CookedVerifiedData {
  std::uint32_t ID = 0;
  std::uint32_t User = 0;      // person number
  std::uint32_t Workcode = 0;  // work code number
  std::optional<std::string> WorkcodeName;
  std::optional<DateTime> DateStart;
  std::optional<DateTime> DateEnd;
  std::optional<std::string> Comments;
  std::optional<std::int32_t> Verified;
  std::optional<std::int32_t> Sended;
  std::optional<std::string> Name;    // full name
  std::optional<std::string> CardID;  // national identity number
  std::optional<std::string> Device;
  std::optional<std::string> Center;  // department name
};

// One date-range request of the payroll.
struct GeneratorLogData {
  std::uint32_t ID = 0;
  std::string Code;
  std::uint32_t User = 0;  // person number
  std::optional<DateTime> From;
  std::optional<DateTime> To;
  std::uint32_t Workcode = 0;  // work code number
  std::string Action;
  std::uint32_t UserID = 0;  // outside ids, filled by the generator
  std::uint32_t WorkcodeID = 0;
};

// One registro_cooked row.
struct LogCookedData {
  std::uint32_t ID = 0;
  std::uint32_t UsuarioID = 0;
  std::uint32_t IncidenciaID = 0;
  std::optional<DateTime> TsInicio;
  std::optional<DateTime> TsFin;
  std::optional<std::string> ModoCerrado;
  std::optional<std::uint32_t> RegistroRawInicio;
  std::optional<std::uint32_t> RegistroRawFin;
  std::optional<std::uint32_t> Verified;
  std::optional<std::uint32_t> Sended;
  std::optional<std::string> Comentario;
};

// One registro_manual row.
struct LogManualData {
  std::uint32_t ID = 0;  // never written
  std::uint32_t UsuarioID = 0;
  std::uint32_t IncidenciaID = 0;
  std::optional<DateTime> TsInicio;
  std::optional<DateTime> TsFin;
  std::optional<std::string> ModoCerrado;
  std::optional<std::uint32_t> RegistroRawInicio;
  std::optional<std::uint32_t> RegistroRawFin;
  std::optional<std::string> Operacion;
  std::optional<DateTime> CudTs;
  std::uint32_t CudUsuario = 0;
  std::optional<std::string> CudPorque;
  std::optional<std::uint32_t> UsuarioIdModificado;
  std::optional<std::uint32_t> IncidenciaIdModificado;
  std::optional<DateTime> TsInicioModificado;
  std::optional<DateTime> TsFinModificado;
  bool Cooked = false;
};

// What every generated manual row carries in cud_porque, and how the generator knows its own
// earlier work in a cooked row's comentario.
inline constexpr std::string_view kGeneratorMark = "* GENERADOR MORVANTE *";

// A time as RFC 3339 in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string Rfc3339(DateTime t);

// The day text of a time, "YYYY-MM-DD" (UTC).
std::string DayText(DateTime t);

// The days from start's day to end's day, both included, as midnights UTC. End before start:
// "end date <end> can't be before date start <start>" (RFC 3339).
Result<std::vector<DateTime>> GetDates(DateTime start, DateTime end);

// The time now, whole seconds; tests set their own.
using Clock = std::function<DateTime()>;

// The connector. Owned by whoever opened it; copies share the one pool.
class Database {
 public:
  // Over a handle that is already open (Open makes one; tests hand in their own).
  explicit Database(datastore::Pool pool) : pool_(std::move(pool)) {}

  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // The handle's own operations (query, execute, ping, close).
  datastore::Pool& db() { return pool_; }
  // The error of a read of this connector, `e`: one the connection failed in (the server gave no
  // answer within the connection's read bound, or went away) names the server and the bound
  // first, "the quelmo server at HOST:PORT did not answer within 60 s
  // (plugins.quelmo.read_seconds): ..."; any other as it is.
  Error NameServer(Error e) const;
  void Close() { pool_.close(); }

  // The rows the readers left out since the connector was opened, each as its Error line named
  // it (table and key): a row that does not fit its record is skipped, the others are read.
  const std::vector<std::string>& Skipped() const { return skipped_->rows; }
  // The same, handed over and forgotten: what a step left out, for its end.
  std::vector<std::string> TakeSkipped() { return std::exchange(skipped_->rows, {}); }

  Result<std::vector<Rurove::model::UserAccount>> GetUserAccounts(const Rurove::model::Query& query);
  Result<std::vector<Rurove::model::Device>> GetDevices(const Rurove::model::Query& query);
  Result<std::vector<EntityAccessGroupData>> GetEntityAccessGroups(const Rurove::model::Query& query);
  Result<std::vector<Rurove::model::UserGroup>> GetUserGroups(const Rurove::model::Query& query);
  Result<std::vector<Rurivuruz::model::Identification>> GetIdentifications(const Rurove::model::Query& query);
  // `ids`, when given, gets the outside row id (registro_raw_pre.id) of each log, in order.
  Result<std::vector<Rurove::model::Log>> GetLogs(const Rurove::model::Query& query,
                                                  std::vector<std::uint32_t>* ids = nullptr);
  Result<std::vector<Rurove::model::Profile>> GetProfiles(const Rurove::model::Query& query);
  Result<std::vector<Rurove::model::User>> GetUsers(const Rurove::model::Query& query);
  Result<std::vector<Rurove::model::Workcode>> GetWorkcodes(const Rurove::model::Query& query);

  // The cooked records that are verified and not yet sent.
  Result<std::vector<CookedVerifiedData>> GetCookedVerifieds(const Rurove::model::Query& query);
  // Marks sent the records whose Sended is 1; a failure is logged and the loop goes on. Gives
  // how many marks failed.
  std::size_t SetCookedVerifieds(const std::vector<CookedVerifiedData>& records);
  // Of `ids`, the cooked records marked sent.
  Result<std::set<std::uint32_t>> GetCookedSent(const std::set<std::uint32_t>& ids);
  // The cooked rows of an outside user on a day ("YYYY-MM-DD").
  Result<std::vector<LogCookedData>> GetLogCookedByUserDate(const Rurove::model::Query& query, std::uint32_t user_id,
                                                            const std::string& day);
  // Turns the payroll's requests into manual rows, one 10:00-18:00 UTC row per person and day,
  // replacing or keeping the cooked rows there. Gives back the requests it processed, each with
  // Action "P": a request is processed only when each of its days was acted on (or handed to a
  // later request) and its writes succeeded; one whose days cannot be computed, whose day read
  // failed (or left a row out) or which met a day it cannot decide stays pending, with its Warn
  // or Error line, and none of its rows is written. A row identical to one the generator wrote
  // before that the outside system has not taken up yet (`cooked` still false) is not written
  // again, so a run ended between the rows and the payroll's mark, then run again, writes each
  // row once.
  Result<std::vector<GeneratorLogData>> SetGeneratorLogs(std::vector<GeneratorLogData> requests);
  // A "D" manual row per cooked row, and a "C" manual row per manual row.
  Status DeleteLogManual(const std::vector<LogCookedData>& rows);
  Status CreateLogManual(const std::vector<LogManualData>& rows);

 private:
  DateTime Now() const;
  Status InsertManual(const std::vector<LogManualData>& rows);

  friend Result<Database> Open(const datastore::ConnectParams& params);

  datastore::Pool pool_;
  std::string server_;
  std::chrono::seconds read_bound_{0};
  Clock clock_;
  std::shared_ptr<scan::Skips> skipped_ = std::make_shared<scan::Skips>();
};

// Opens the handle and pings it once (bounded by the connection's read time-out). Errors:
// "cannot open database: ..." and "connection is not available: ..."; the password never shows.
Result<Database> Open(const datastore::ConnectParams& params);

// The profile code of an outside profile id: "1" → "01"; "2", "3", "4" → "02"; "5" → "05";
// anything else "P" + the text as it is.
std::string ProfileCode(std::string_view perfil_id);

}  // namespace quelmo::database
