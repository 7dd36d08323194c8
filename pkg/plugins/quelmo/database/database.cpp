/*
 * Reads people, groups, devices, credentials and punches from an outside SQL database and turns
 * them into Rurove and Rurivuruz messages. Open connects and pings a pool, and the getters then
 * share that pool_ and skipped_. A getter runs a fixed query through ReadAll or EachRecord: a scan
 * function fills a struct from the row, and a mapping step builds the message, except for access
 * groups, which go out as plain structs. No getter needs another's result, but their outputs refer
 * to each other by code, so the prefixes and device names used in one must stay in step with the
 * others.
 */
#include "pkg/plugins/quelmo/database/database.h"

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "Rurivuruz/model/credentials.pb.h"
#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"
#include "pkg/plugins/quelmo/database/scan.h"

namespace quelmo::database {
namespace {

namespace rm = Rurove::model;
namespace rv = Rurivuruz::model;
using datastore::Row;
using scan::EachRecord;
using scan::May;
using scan::Need;
using scan::ReadAll;
using scan::Texts;

// The strings are positional: three messages, then a table name and one or more column names
// separated by spaces. The columns listed are result names of the matching query below, so
// renaming an alias there means changing it here too.
constexpr Texts kAccounts{"cannot get perfil", "cannot scan perfil row", "perfil row error", "usuario",
                          "codigo_usuario"};
constexpr Texts kDevices{"cannot get dispositivos", "cannot scan dispositivo row", "dispositivo row error",
                         "dispositivo", "nombre"};
constexpr Texts kZones{"cannot get zonas", "cannot scan zona row", "zona row error", "usuario_tiene_zona_rango_horario",
                       "zona_id codigo_usuario"};
constexpr Texts kCompanies{"cannot get empresa", "cannot scan empresa row", "empresa row error", "empresa",
                           "id codigo"};
constexpr Texts kBranches{"cannot get delegacion", "cannot scan delegacion row", "delegacion row error", "delegacion",
                          "id codigo"};
constexpr Texts kDepartments{"cannot get departamento", "cannot scan departamento row", "departamento row error",
                             "departamento", "id codigo"};
constexpr Texts kFingerprints{"cannot get fingerprints", "cannot scan fingerprint row", "fingerprint row error",
                              "usuario_unid_biometria_huella", "codigo_usuario num"};
constexpr Texts kCards{"cannot get cords", "cannot scan cord row", "cord row error", "usuario_unid_targeta",
                       "codigo_usuario"};
constexpr Texts kPins{"cannot get pins", "cannot scan pin row", "pin row error", "usuario_unid_clave_acceso",
                      "codigo_usuario"};
constexpr Texts kPasswords{"cannot get passwords", "cannot scan password row", "password row error", "usuario",
                           "codigo_usuario"};
constexpr Texts kLogs{"cannot get logs", "cannot scan log row", "log row error", "registro_raw_pre", "id"};
// The three messages equal those of kAccounts; the table and column names are what tell the two
// reads apart.
constexpr Texts kProfiles{"cannot get perfil", "cannot scan perfil row", "perfil row error", "perfil", "id"};
constexpr Texts kUsers{"cannot get users", "cannot scan users row", "users row error", "usuario",
                       "id codigo_usuario numero_usuario"};
constexpr Texts kWorkcodes{"cannot get workcodes", "cannot scan workcodes row", "workcodes row error", "incidencia",
                           "id codigo numero"};

// Joined tables share id, deleted_at, nombre and descripcion: every column of a join is named
// with its table. The fingerprints come in the order they were captured, since the second half
// of a two-template finger is joined onto the first.
constexpr std::string_view kAccountQuery =
    "SELECT usuario.codigo_usuario AS codigo_usuario, usuario.nivel_acceso_terminal AS nivel_acceso_terminal, "
    "usuario.login AS login, CAST(usuario_tiene_perfil.perfil_id AS CHAR) AS perfil_id "
    "FROM usuario LEFT JOIN usuario_tiene_perfil ON usuario.id = usuario_tiene_perfil.usuario_id "
    "WHERE usuario.deleted_at IS NULL AND usuario.login IS NOT NULL AND usuario.login <> ''";
// The inner join drops a device without a type row, since its marca decides the driver. Disabled
// devices stay in the result and are marked while mapping.
constexpr std::string_view kDeviceQuery =
    "SELECT dispositivo.nombre AS nombre, dispositivo.zona_id AS zona_id, dispositivo.descripcion AS descripcion, "
    "dispositivo.ip AS ip, dispositivo.puerto AS puerto, dispositivo.deshabilitado AS deshabilitado, "
    "dispositivo_tipo.marca AS marca "
    "FROM dispositivo INNER JOIN dispositivo_tipo ON dispositivo.dispositivo_tipo_id = dispositivo_tipo.id "
    "WHERE dispositivo.deleted_at IS NULL";
// Ordering by zone first keeps the rows of one zone together, and the link id settles the order
// inside it.
constexpr std::string_view kZoneQuery =
    "SELECT usuario_tiene_zona_rango_horario.zona_id AS zona_id, usuario.codigo_usuario AS codigo_usuario "
    "FROM usuario_tiene_zona_rango_horario INNER JOIN usuario ON usuario_tiene_zona_rango_horario.usuario_id = "
    "usuario.id WHERE usuario.deleted_at IS NULL "
    "ORDER BY usuario_tiene_zona_rango_horario.zona_id, usuario_tiene_zona_rango_horario.id";
// The three group levels are read apart and linked in memory by id in GetUserGroups, so none of
// these queries needs a join or an order.
constexpr std::string_view kCompanyQuery = "SELECT id, codigo, nombre, descripcion FROM empresa";
constexpr std::string_view kBranchQuery = "SELECT id, codigo, nombre, descripcion, empresa_id FROM delegacion";
constexpr std::string_view kDepartmentQuery = "SELECT id, codigo, nombre, descripcion, delegacion_id FROM departamento";
// The test on tipo_usuario also drops a person whose type is NULL, because in SQL a comparison
// with NULL is not true. The card, pin and user queries share this filter.
constexpr std::string_view kFingerprintQuery =
    "SELECT usuario_unid_biometria_huella.num AS num, usuario_unid_biometria_huella.template AS template, "
    "usuario_unid_biometria_huella.formato_template AS formato_template, usuario.codigo_usuario AS codigo_usuario "
    "FROM usuario_unid_biometria_huella INNER JOIN usuario ON usuario_unid_biometria_huella.usuario_id = usuario.id "
    "WHERE usuario.tipo_usuario <> 1 AND usuario.deleted_at IS NULL ORDER BY usuario_unid_biometria_huella.id";
// A card number equal to the person's own code is left out, as are empty ones. A NULL number fails
// both comparisons and is dropped as well.
constexpr std::string_view kCardQuery =
    "SELECT usuario_unid_targeta.numero AS numero, usuario.codigo_usuario AS codigo_usuario, "
    "usuario_unid_targeta.is_default AS is_default "
    "FROM usuario_unid_targeta INNER JOIN usuario ON usuario_unid_targeta.usuario_id = usuario.id "
    "WHERE usuario.tipo_usuario <> 1 AND usuario.deleted_at IS NULL AND usuario_unid_targeta.numero <> '' "
    "AND usuario_unid_targeta.numero <> usuario.codigo_usuario";
// A NULL clave is filtered out here because the scan reads the column as a required one. An empty
// string still passes this filter.
constexpr std::string_view kPinQuery =
    "SELECT usuario_unid_clave_acceso.clave AS clave, usuario.codigo_usuario AS codigo_usuario "
    "FROM usuario_unid_clave_acceso INNER JOIN usuario ON usuario_unid_clave_acceso.usuario_id = usuario.id "
    "WHERE usuario.tipo_usuario <> 1 AND usuario.deleted_at IS NULL AND usuario_unid_clave_acceso.clave IS NOT NULL";
// The row carries a code and a login but no password, so the credentials built from it hold just a
// username.
constexpr std::string_view kLoginQuery =
    "SELECT usuario.codigo_usuario AS codigo_usuario, usuario.login AS login "
    "FROM usuario LEFT JOIN usuario_tiene_perfil ON usuario.id = usuario_tiene_perfil.usuario_id "
    "WHERE usuario.deleted_at IS NULL AND usuario.login IS NOT NULL AND usuario.login <> ''";
// The join on usuario is a left one, so a punch by an unknown person is kept with a NULL
// numero_usuario. The inner join on the device type needs a device, so a punch without one is
// dropped in spite of the left join before it.
constexpr std::string_view kLogQuery =
    "SELECT registro_raw_pre.id AS id, registro_raw_pre.id_user AS id_user, registro_raw_pre.log AS log, "
    "registro_raw_pre.workcode AS workcode, registro_raw_pre.access AS access, registro_raw_pre.ts AS ts, "
    "registro_raw_pre.estado AS estado, usuario.numero_usuario AS numero_usuario, dispositivo.nombre AS dispositivo, "
    "registro_raw_pre.modo AS modo, dispositivo_tipo.marca AS marca "
    "FROM registro_raw_pre LEFT JOIN usuario ON registro_raw_pre.usuario_id = usuario.id "
    "LEFT JOIN dispositivo ON registro_raw_pre.dispositivo_id = dispositivo.id "
    "INNER JOIN dispositivo_tipo ON dispositivo.dispositivo_tipo_id = dispositivo_tipo.id "
    "WHERE dispositivo.deleted_at IS NULL";
constexpr std::string_view kProfileQuery = "SELECT id, nombre, descripcion FROM perfil";
// The personal and company data are matched by their own id, which equals the id of the person.
// Left joins keep a person who has no such row or no department; those columns then come back NULL
// and are read with May.
constexpr std::string_view kUserQuery =
    "SELECT usuario.id AS id, usuario.codigo_usuario AS codigo_usuario, usuario.numero_usuario AS numero_usuario, "
    "usuario.nombre AS nombre, usuario.primer_apellido AS primer_apellido, "
    "usuario.segundo_apellido AS segundo_apellido, usuario_datos_empresa.fecha_alta AS fecha_alta, "
    "usuario_datos_empresa.fecha_baja AS fecha_baja, usuario.bloqueado AS bloqueado, "
    "usuario.tipo_usuario AS tipo_usuario, departamento.codigo AS departamento, usuario_datos_personales.nif AS nif "
    "FROM usuario LEFT JOIN usuario_datos_personales ON usuario.id = usuario_datos_personales.id "
    "LEFT JOIN usuario_datos_empresa ON usuario.id = usuario_datos_empresa.id "
    "LEFT JOIN departamento ON usuario_datos_empresa.departamento_id = departamento.id "
    "WHERE usuario.tipo_usuario <> 1 AND usuario.deleted_at IS NULL ORDER BY usuario.numero_usuario";
constexpr std::string_view kWorkcodeQuery =
    "SELECT id, codigo, nombre, numero, contabiliza_horas, caducidad, color, es_trabajo FROM incidencia ORDER BY id";

// Works for any struct with ID, Codigo, Nombre and Descripcion. It stops at the first column that
// fails and returns that error. Companies use it as their whole scan; branches and departments
// call it first and then read their parent id.
template <class T>
Status ScanGroup(const Row& row, T& g) {
  if (auto s = Need(row, "id", g.ID); !s) return s;
  if (auto s = Need(row, "codigo", g.Codigo); !s) return s;
  if (auto s = Need(row, "nombre", g.Nombre); !s) return s;
  return May(row, "descripcion", g.Descripcion);
}

// The count is stored as seconds without conversion, so this relies on DateTime counting whole
// seconds since the Unix epoch. The nanoseconds stay zero. GetLogs checks the range of the time
// before it gets here.
google::protobuf::Timestamp Stamp(DateTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.time_since_epoch().count());
  return ts;
}

// At most the first `n` bytes, ending before a character the limit would split: a cut through a
// UTF-8 sequence would give a text the store refuses. A text no longer than `n` stays whole.
std::string Cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte to be dropped, and it exists because the text is longer than n. With
  // n = 30 and a two-byte character at bytes 29 and 30, s[30] is a continuation byte, so end steps
  // back to 29, where the lead byte stops the loop and 29 bytes are kept.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The prefix keeps the levels apart when they use the same codigo: a company and a branch both
// coded 10 become 1_10 and 2_10. It is added after the cut, so a code can reach 32 bytes. Branch
// and department rows are accepted here through their EmpresaData part.
rm::UserGroup Group(const EmpresaData& row, std::string_view prefix) {
  rm::UserGroup g;
  g.set_code(std::string(prefix) + Cut(row.Codigo, 30));
  g.set_name(Cut(row.Nombre, 50));
  g.set_description(row.Descripcion.value_or(""));
  return g;
}

// The identification of `code`, appended when the code is new.
rv::Credentials* CredentialsOf(std::vector<rv::Identification>& out, std::map<std::string, std::size_t>& at,
                               const std::string& code) {
  // The value offered is the index the new element will get, so it has to be taken before the
  // append. An index stays right when the vector grows and moves its elements, which a stored
  // pointer would not.
  auto [it, added] = at.try_emplace(code, out.size());
  if (added) {
    out.emplace_back().set_code(code);
  }
  // The pointer leads into an element of `out`, so use it before the next call, which may append
  // and move the elements.
  return out[it->second].mutable_credentials();
}

// Size in decoded bytes, not Base64 characters. It marks a fingerprint that still waits for its
// second half; once joined it has 768 bytes and no longer matches.
constexpr std::size_t kSupremaTemplate = 384;

}  // namespace

// The value is a number, so it goes into the JSON unquoted and needs no escaping: 70001 gives
// {"Card":70001}.
std::string Details::Json() const { return "{\"Card\":" + std::to_string(Card) + "}"; }

// Ids 1 to 5 map onto fixed codes, with 2, 3 and 4 sharing one. Other ids get a P in front, so 7
// becomes P7, the same code GetProfiles builds for that profile. Change both together, or accounts
// will point at profiles that do not exist.
std::string ProfileCode(std::string_view perfil_id) {
  if (perfil_id == "1") return "01";
  if (perfil_id == "2" || perfil_id == "3" || perfil_id == "4") return "02";
  if (perfil_id == "5") return "05";
  return "P" + std::string(perfil_id);
}

// Gives back a Database only after the server has answered a ping. Both failures return the
// underlying error wrapped with the step that failed.
Result<Database> Open(const datastore::ConnectParams& params) {
  // Opening the pool makes its first connection; the ping below checks it answers.
  auto pool = datastore::open(params, {.max_open = 2, .max_idle = 1});
  if (!pool) return std::unexpected(std::move(pool.error()).Wrap("cannot open database"));
  // The pool is already open at this point, so it is closed before the error goes back.
  if (auto ok = pool->Ping(); !ok) {
    pool->close();
    return std::unexpected(std::move(ok.error()).Wrap("connection is not available"));
  }
  // The pool now belongs to db; the local one has been moved from and must not be used below.
  Database db(std::move(*pool));
  // The address is kept for the message of NameServer. An empty host is shown as localhost, so
  // port 3306 without a host reads localhost:3306.
  db.server_ = (params.host.empty() ? std::string("localhost") : params.host) + ":" + std::to_string(params.port);
  db.read_bound_ = params.read_timeout;
  return db;
}

// Adds the server address and the read limit to an error of kind Connection or Closed. Other
// kinds, such as a value that cannot be converted, come back unchanged, since the address would
// not explain them. It relies on the server_ and read_bound_ that Open has set.
Error Database::NameServer(Error e) const {
  if (!e.Is(datastore::ErrorKind::Connection) && !e.Is(datastore::ErrorKind::Closed)) return e;
  return std::move(e).Wrap("the quelmo server at " + server_ + " did not answer within " +
                           std::to_string(read_bound_.count()) + " s (plugins.quelmo.read_seconds)");
}

// Builds one account for each joined row that has a profile, so a login linked to two profiles
// gives two accounts with the same username.
Result<std::vector<rm::UserAccount>> Database::GetUserAccounts(const rm::Query&) {
  auto rows = ReadAll<AccountData>(pool_, *skipped_, kAccountQuery, {}, kAccounts,
                                   [](const Row& row, AccountData& a) -> Status {
                                     if (auto s = Need(row, "codigo_usuario", a.CodigoUsuario); !s) return s;
                                     if (auto s = Need(row, "nivel_acceso_terminal", a.NivelAccesoTerminal); !s)
                                       return s;
                                     if (auto s = Need(row, "login", a.Login); !s) return s;
                                     // The profile comes from a left join and may be NULL, hence
                                     // May; the mapping below tests it before use.
                                     return May(row, "perfil_id", a.PerfilID);
                                   });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rm::UserAccount> out;
  for (const AccountData& a : *rows) {
    // A login without a profile link has no rights to carry over.
    if (!a.PerfilID) {
      config::log.Warn("no profile for the login of ", a.CodigoUsuario, ": no account");
      continue;
    }
    rm::UserAccount account;
    account.set_policy_id(1);
    account.set_username(a.Login);
    account.set_user_code(a.CodigoUsuario);
    account.set_profile_code(ProfileCode(*a.PerfilID));
    // The match is exact, so any other level, or another spelling of this one, gives an ordinary
    // user.
    account.set_admin_device(a.NivelAccesoTerminal == "administrador" ? rm::ADMINISTRATOR : rm::USER);
    out.push_back(std::move(account));
  }
  return out;
}

Result<std::vector<rm::Device>> Database::GetDevices(const rm::Query&) {
  auto rows =
      ReadAll<DeviceData>(pool_, *skipped_, kDeviceQuery, {}, kDevices, [](const Row& row, DeviceData& d) -> Status {
        if (auto s = Need(row, "nombre", d.Nombre); !s) return s;
        if (auto s = Need(row, "zona_id", d.Zona); !s) return s;
        if (auto s = May(row, "descripcion", d.Descripcion); !s) return s;
        if (auto s = May(row, "ip", d.IP); !s) return s;
        if (auto s = May(row, "puerto", d.Puerto); !s) return s;
        if (auto s = Need(row, "deshabilitado", d.Deshabilitado); !s) return s;
        return Need(row, "marca", d.Marca);
      });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rm::Device> out;
  for (const DeviceData& d : *rows) {
    rm::Driver driver;
    // The make selects the driver by exact match. A device of any other make is passed over
    // without a log line, so past this point driver has been set.
    if (d.Marca == "Suprema") {
      driver = rm::DRIVER_SUPREMA;
    } else if (d.Marca == "ZK") {
      driver = rm::DRIVER_ZK;
    } else {
      continue;
    }
    rm::Device device;
    // The name serves as the code too. GetLogs puts the same dispositivo.nombre into its device
    // field, which is how a punch finds its device.
    device.set_code(d.Nombre);
    device.set_name(d.Nombre);
    device.set_group_id(d.Zona);
    device.set_description(d.Descripcion.value_or(""));
    device.set_ip(d.IP.value_or(""));
    // A NULL port becomes 0, and a NULL address or description an empty text.
    device.set_port(d.Puerto.value_or(0));
    device.set_in_out(rm::INOUT_IN_OUT);
    device.set_type(rm::ATTENDANCE);
    // A disabled device is still returned, but without a usable connection type. The value 1 alone
    // counts as disabled.
    device.set_connection(d.Deshabilitado == 1 ? rm::CONNECTION_UNDEFINED : rm::CONNECTION_IP);
    device.set_driver(driver);
    out.push_back(std::move(device));
  }
  return out;
}

Result<std::vector<EntityAccessGroupData>> Database::GetEntityAccessGroups(const rm::Query&) {
  // The structs are the result here, with no mapping step after the read.
  return ReadAll<EntityAccessGroupData>(pool_, *skipped_, kZoneQuery, {}, kZones,
                                        [](const Row& row, EntityAccessGroupData& z) -> Status {
                                          if (auto s = Need(row, "zona_id", z.Zona); !s) return s;
                                          return Need(row, "codigo_usuario", z.CodigoUsuario);
                                        });
}

// Reads the three levels first and maps them afterwards, so a failed read returns an error and no
// half-built tree. Parents are mapped before their children, because a child needs the finished
// code of its parent.
Result<std::vector<rm::UserGroup>> Database::GetUserGroups(const rm::Query&) {
  auto companies = ReadAll<EmpresaData>(pool_, *skipped_, kCompanyQuery, {}, kCompanies, ScanGroup<EmpresaData>);
  if (!companies) return std::unexpected(std::move(companies.error()));
  auto branches =
      ReadAll<DelegacionData>(pool_, *skipped_, kBranchQuery, {}, kBranches, [](const Row& row, DelegacionData& b) {
        if (auto s = ScanGroup(row, b); !s) return s;
        return Need(row, "empresa_id", b.EmpresaID);
      });
  if (!branches) return std::unexpected(std::move(branches.error()));
  auto departments = ReadAll<DepartamentoData>(pool_, *skipped_, kDepartmentQuery, {}, kDepartments,
                                               [](const Row& row, DepartamentoData& d) {
                                                 if (auto s = ScanGroup(row, d); !s) return s;
                                                 return Need(row, "delegacion_id", d.DelegacionID);
                                               });
  if (!departments) return std::unexpected(std::move(departments.error()));

  std::vector<rm::UserGroup> out;
  // These go from the database id to the finished group code, because the child rows hold ids
  // while the messages refer to each other by code.
  std::map<std::uint32_t, std::string> company_codes, branch_codes;
  for (const EmpresaData& c : *companies) {
    out.push_back(Group(c, "1_"));
    // Taken from the built group, so the parent reference has the same prefix and the same cut as
    // the code it names.
    company_codes[c.ID] = out.back().code();
  }
  for (const DelegacionData& b : *branches) {
    out.push_back(Group(b, "2_"));
    branch_codes[b.ID] = out.back().code();
    auto it = company_codes.find(b.EmpresaID);
    // An unknown company still gives the branch a parent message, with an empty code. Otherwise a
    // branch whose empresa_id is 4 gets 1_07 when company 4 has codigo 07.
    out.back().mutable_parent()->set_code(it == company_codes.end() ? "" : it->second);
  }
  for (const DepartamentoData& d : *departments) {
    out.push_back(Group(d, "3_"));
    // Same lookup one level down. Departments have no children here, so their own codes are not
    // kept.
    auto it = branch_codes.find(d.DelegacionID);
    out.back().mutable_parent()->set_code(it == branch_codes.end() ? "" : it->second);
  }
  return out;
}

// Merges four reads into one identification per person code. People appear in the order they are
// first met: fingerprints, then cards, pins and logins, so somebody with just a login comes after
// those with a fingerprint. An error in a later read drops what the earlier ones had gathered.
Result<std::vector<rv::Identification>> Database::GetIdentifications(const rm::Query&) {
  auto fingers = ReadAll<FingerprintData>(
      pool_, *skipped_, kFingerprintQuery, {}, kFingerprints, [](const Row& row, FingerprintData& f) {
        if (auto s = Need(row, "num", f.Num); !s) return s;
        if (auto s = Need(row, "template", f.Template); !s) return s;
        // Decoding here makes a bad template an error of its own row. The mapping loop below
        // relies on it when it uses the decoded bytes without a check.
        if (auto bytes = text::DecodeBase64(f.Template, text::kStd); !bytes)
          return Status(
              std::unexpected(Error{datastore::ErrorKind::Conversion, "can't decode template: " + bytes.error()}));
        if (auto s = Need(row, "formato_template", f.FormatoTemplate); !s) return s;
        return Need(row, "codigo_usuario", f.CodigoUsuario);
      });
  if (!fingers) return std::unexpected(std::move(fingers.error()));
  config::log.Info("Total Fingerprints:", fingers->size());

  std::vector<rv::Identification> out;
  std::map<std::string, std::size_t> at;
  for (const FingerprintData& f : *fingers) {
    // Its row's scan decoded it once already.
    auto bytes = text::DecodeBase64(f.Template, text::kStd);
    // Templates of any format other than BioStation are taken as ZK_10.
    const rv::Algorithm algorithm = f.FormatoTemplate == "BioStation" ? rv::SUPREMA : rv::ZK_10;
    // Numbers 1 to 10 map onto 1 to 10 in another order: 6 to 10 become 1 to 5, while 1 to 5
    // become 10 down to 6. So 6 gives 1, 1 gives 10 and 5 gives 6.
    const auto finger = static_cast<rv::Finger>(f.Num > 5 ? f.Num - 5 : 11 - f.Num);
    // Must be read before CredentialsOf, which adds the code and would make it look known each
    // time. A new person has no fingerprint to join, so the search is skipped.
    const bool known = at.contains(f.CodigoUsuario);
    rv::Credentials* credentials = CredentialsOf(out, at, f.CodigoUsuario);
    // Two 384-byte captures of one finger make one two-template fingerprint.
    if (known && algorithm == rv::SUPREMA) {
      rv::Fingerprint* half = nullptr;
      // Looks for a fingerprint of the same finger that still has one half. With four 384-byte
      // captures of a finger, the second joins the first, the third finds that one at 768 bytes
      // and starts anew, and the fourth joins the third.
      for (rv::Fingerprint& existing : *credentials->mutable_fingerprints()) {
        if (existing.finger() == finger && existing.algorithm() == rv::SUPREMA &&
            existing.template_().size() == kSupremaTemplate)
          half = &existing;
      }
      if (half != nullptr) {
        // The bytes go behind the first half, so the capture order set by the query decides the
        // layout of the template.
        half->mutable_template_()->append(*bytes);
        continue;
      }
    }
    rv::Fingerprint* fp = credentials->add_fingerprints();
    fp->set_finger(finger);
    fp->set_template_(std::move(*bytes));
    fp->set_algorithm(algorithm);
    fp->set_duress(false);
  }

  auto cards = ReadAll<CardData>(pool_, *skipped_, kCardQuery, {}, kCards, [](const Row& row, CardData& c) {
    if (auto s = Need(row, "numero", c.Numero); !s) return s;
    if (auto s = Need(row, "codigo_usuario", c.CodigoUsuario); !s) return s;
    return Need(row, "is_default", c.IsDefault);
  });
  if (!cards) return std::unexpected(std::move(cards.error()));
  config::log.Info("Total Cards:", cards->size());
  for (const CardData& c : *cards) {
    // A person without fingerprints gets an identification here; one already known gets the card
    // added to the same credentials.
    rv::Tag* tag = CredentialsOf(out, at, c.CodigoUsuario)->add_tags();
    tag->set_type(rv::CARD);
    tag->set_number(c.Numero);
    tag->set_duress(false);
    tag->set_default_(c.IsDefault);
    tag->set_status(rv::VALID);
  }

  auto pins = ReadAll<PinData>(pool_, *skipped_, kPinQuery, {}, kPins, [](const Row& row, PinData& p) {
    if (auto s = Need(row, "clave", p.Clave); !s) return s;
    return Need(row, "codigo_usuario", p.CodigoUsuario);
  });
  if (!pins) return std::unexpected(std::move(pins.error()));
  config::log.Info("Total Pin:", pins->size());
  for (const PinData& p : *pins) {
    rv::Tag* tag = CredentialsOf(out, at, p.CodigoUsuario)->add_tags();
    tag->set_type(rv::PIN);
    tag->set_number(p.Clave);
    tag->set_duress(false);
    // A pin row carries no default flag, unlike a card row, so each pin is marked as default.
    tag->set_default_(true);
    tag->set_status(rv::VALID);
  }

  auto logins =
      ReadAll<PasswordData>(pool_, *skipped_, kLoginQuery, {}, kPasswords, [](const Row& row, PasswordData& p) {
        if (auto s = Need(row, "codigo_usuario", p.CodigoUsuario); !s) return s;
        return Need(row, "login", p.Login);
      });
  if (!logins) return std::unexpected(std::move(logins.error()));
  for (const PasswordData& p : *logins) {
    CredentialsOf(out, at, p.CodigoUsuario)->add_passwords()->set_username(p.Login);
  }
  return out;
}

// Returns the punches and, when `ids` is given, adds the row id of each one to it. If the caller
// passes an empty vector, ids[i] belongs to the log at i. After an error `ids` may already hold
// ids although no logs are returned, so use it on success only.
Result<std::vector<rm::Log>> Database::GetLogs(const rm::Query&, std::vector<std::uint32_t>* ids) {
  // Mapped as each row is read: the raw punches are the largest table of the outside database.
  std::vector<rm::Log> out;
  auto scan = [](const Row& row, LogData& l) -> Status {
    if (auto s = Need(row, "id", l.ID); !s) return s;
    if (auto s = Need(row, "id_user", l.UserIDNum); !s) return s;
    if (auto s = Need(row, "log", l.Log); !s) return s;
    if (auto s = Need(row, "workcode", l.Workcode); !s) return s;
    if (auto s = Need(row, "access", l.Access); !s) return s;
    if (auto s = Need(row, "ts", l.Ts); !s) return s;
    // An out-of-range time is refused during the scan, before Stamp turns it into a message field.
    if (!datastore::DateTimeInRange(l.Ts))
      return Status(
          std::unexpected(Error{datastore::ErrorKind::Conversion, "can't convert ts: the time is out of range"}));
    if (auto s = Need(row, "estado", l.Estado); !s) return s;
    if (auto s = May(row, "numero_usuario", l.NumeroUsuario); !s) return s;
    if (auto s = Need(row, "dispositivo", l.Dispositivo); !s) return s;
    if (auto s = Need(row, "modo", l.Modo); !s) return s;
    return Need(row, "marca", l.Marca);
  };
  // Gets one row at a time. Nothing between the two push_back calls returns early, which keeps the
  // ids and the logs in step.
  auto map = [&out, ids](LogData& l) -> Status {
    if (ids != nullptr) ids->push_back(l.ID);
    rm::Log log;
    log.set_entity(l.UserIDNum);
    log.set_api(rm::SYNC);
    log.set_device(l.Dispositivo);
    // 0xFFFF becomes 0, as in GetWorkcodes, so that a punch and its workcode keep the same number.
    log.set_workcode(l.Workcode == 0xFFFF ? 0 : l.Workcode);
    *log.mutable_ts() = Stamp(l.Ts);
    // These are the defaults that modo then adjusts: acceso changes the type and leaves the
    // direction, while salida and entrada change the direction and leave the type. An unlisted
    // modo keeps both.
    log.set_in_out(rm::INOUT_IN_OUT);
    log.set_type(rm::ATTENDANCE);
    if (l.Modo == "acceso") {
      log.set_type(rm::ACCESS);
    } else if (l.Modo == "salida") {
      log.set_in_out(rm::INOUT_OUT);
    } else if (l.Modo == "entrada") {
      log.set_in_out(rm::INOUT_IN);
    }
    if (l.Marca == "Suprema") {
      // Suprema rows carry an event number in log, and the listed ones have an event of their own:
      // 55 becomes IDENTIFY_SUCCESS_FINGER. The rest become UNKNOWN_Event and are written to the
      // log below.
      switch (l.Log) {
        case 39: log.set_event(rm::VERIFY_SUCCESS_ID_PIN); break;
        case 40: log.set_event(rm::VERIFY_FAIL_PIN); break;
        case 55: log.set_event(rm::IDENTIFY_SUCCESS_FINGER); break;
        case 56: log.set_event(rm::IDENTIFY_FAIL_FINGER); break;
        case 151: log.set_event(rm::VERIFY_SUCCESS_CARD); break;
        case 152: log.set_event(rm::VERIFY_FAIL_CARD); break;
        default: log.set_event(rm::UNKNOWN_Event);
      }
    } else {
      // For other makes the log number is not looked at; access alone decides, and anything but
      // the text 1 counts as denied.
      log.set_event(l.Access == "1" ? rm::IDENTIFY_SUCCESS : rm::ACCESS_DENIED);
    }
    // A number above 70000 is a card the terminal did not know.
    if (log.entity() > 70000) {
      // The number has to be saved in the details before the entity is cleared. An entity of 70001
      // ends as details {"Card":70001}, entity 0 and VERIFY_FAIL_CARD, while 70000 stays a person.
      log.set_details(Details{log.entity()}.Json());
      log.set_entity(0);
      log.set_event(rm::VERIFY_FAIL_CARD);
    }
    // Checked after the card rule, which may have replaced an unknown event. The punch is reported
    // here but still returned.
    if (log.event() == rm::UNKNOWN_Event) {
      config::log.Error(rm::Event_Name(log.event()), " ", log.ShortDebugString());
    }
    out.push_back(std::move(log));
    return {};
  };
  // The rows pass through scan and map one by one, so no second vector of LogData is built beside
  // `out`.
  if (auto s = EachRecord<LogData>(pool_, *skipped_, kLogQuery, {}, kLogs, scan, map); !s)
    return std::unexpected(std::move(s.error()));
  return out;
}

Result<std::vector<rm::Profile>> Database::GetProfiles(const rm::Query&) {
  auto rows = ReadAll<PerfilData>(pool_, *skipped_, kProfileQuery, {}, kProfiles, [](const Row& row, PerfilData& p) {
    if (auto s = Need(row, "id", p.ID); !s) return s;
    if (auto s = Need(row, "nombre", p.Nombre); !s) return s;
    return May(row, "descripcion", p.Descripcion);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rm::Profile> out;
  for (const PerfilData& p : *rows) {
    // The ids up to 5 are the fixed profiles the account mapping names.
    if (p.ID <= 5) continue;
    rm::Profile profile;
    // Has to equal what ProfileCode gives for the same id, since accounts refer to the profile by
    // this code: id 6 is P6 in both.
    profile.set_code("P" + std::to_string(p.ID));
    profile.set_name(p.Nombre);
    profile.set_description(p.Descripcion.value_or(""));
    out.push_back(std::move(profile));
  }
  return out;
}

// Returns people in the order of their number. Somebody without a department is still returned,
// just without a group.
Result<std::vector<rm::User>> Database::GetUsers(const rm::Query&) {
  auto rows = ReadAll<UserData>(pool_, *skipped_, kUserQuery, {}, kUsers, [](const Row& row, UserData& u) -> Status {
    if (auto s = Need(row, "id", u.ID); !s) return s;
    if (auto s = Need(row, "codigo_usuario", u.CodigoUsuario); !s) return s;
    if (auto s = Need(row, "numero_usuario", u.NumeroUsuario); !s) return s;
    if (auto s = Need(row, "nombre", u.Nombre); !s) return s;
    if (auto s = May(row, "primer_apellido", u.PrimerApellido); !s) return s;
    if (auto s = May(row, "segundo_apellido", u.SegundoApellido); !s) return s;
    if (auto s = May(row, "fecha_alta", u.FechaAlta); !s) return s;
    if (auto s = May(row, "fecha_baja", u.FechaBaja); !s) return s;
    if (auto s = Need(row, "bloqueado", u.Bloqueado); !s) return s;
    if (auto s = Need(row, "tipo_usuario", u.TipoUsuario); !s) return s;
    if (auto s = May(row, "departamento", u.Departamento); !s) return s;
    return May(row, "nif", u.Nif);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rm::User> out;
  for (const UserData& u : *rows) {
    rm::User user;
    user.set_id(u.ID);
    user.set_code(u.CodigoUsuario);
    user.set_number(u.NumeroUsuario);
    user.set_name_first(u.Nombre);
    // The first surname goes into the middle name and the second into the last name; a NULL one
    // becomes an empty text.
    user.set_name_middle(u.PrimerApellido.value_or(""));
    user.set_name_last(u.SegundoApellido.value_or(""));
    // The column says blocked and the message says enabled, so the value is turned round.
    user.set_enabled(!u.Bloqueado);
    // For other types the sync field is not set and keeps its default.
    if (u.TipoUsuario == 100) user.set_sync(rm::SYNC_SAP);
    if (u.Departamento) {
      // The 3_ prefix is the one GetUserGroups gives to departments, so the person refers to a
      // group of that level: codigo 12 gives 3_12.
      user.add_groups()->set_code("3_" + *u.Departamento);
    } else {
      config::log.Warn("no department for the person ", u.CodigoUsuario, ": no group");
    }
    out.push_back(std::move(user));
  }
  return out;
}

Result<std::vector<rm::Workcode>> Database::GetWorkcodes(const rm::Query&) {
  auto rows = ReadAll<WorkcodeData>(pool_, *skipped_, kWorkcodeQuery, {}, kWorkcodes,
                                    [](const Row& row, WorkcodeData& w) -> Status {
                                      if (auto s = Need(row, "id", w.ID); !s) return s;
                                      if (auto s = Need(row, "codigo", w.Codigo); !s) return s;
                                      if (auto s = Need(row, "nombre", w.Nombre); !s) return s;
                                      if (auto s = Need(row, "numero", w.Numero); !s) return s;
                                      if (auto s = Need(row, "contabiliza_horas", w.ContabilizaHoras); !s) return s;
                                      if (auto s = Need(row, "caducidad", w.Caducidad); !s) return s;
                                      if (auto s = Need(row, "color", w.Color); !s) return s;
                                      return Need(row, "es_trabajo", w.EsTrabajo);
                                    });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rm::Workcode> out;
  for (const WorkcodeData& w : *rows) {
    rm::Workcode code;
    code.set_id(w.ID);
    // The same rule as for the workcode of a punch in GetLogs: 65535 becomes 0, other numbers
    // stay. Changing one side alone would break the match between them.
    code.set_number(w.Numero == 0xFFFF ? 0 : w.Numero);
    code.set_code(w.Codigo);
    code.set_name(w.Nombre);
    code.set_color(w.Color);
    // The event and the two flags below are fixed for each workcode and do not come from the row.
    code.set_event(rm::NONE_WorkcodeEvent);
    code.set_in_device(true);
    code.set_open_relay(true);
    out.push_back(std::move(code));
  }
  return out;
}

}  // namespace quelmo::database
