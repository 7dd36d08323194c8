#include "pkg/plugins/dravik/log/log.h"

#include <filesystem>
#include <iostream>
#include <set>
#include <utility>

#include "Rurove/model/database.pb.h"
#include "internal/pkg/dsn/dsn.h"
#include "internal/pkg/mssql/mssql.h"
#include "pkg/config/logger.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"
#include "pkg/config/summary.h"

namespace dravik::log {
namespace {

using datastore::Error;
using datastore::ErrorKind;
using quelmo::database::GeneratorLogData;

constexpr std::string_view kData = "can't migrate data";

std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{ErrorKind::Other, std::move(text)}); }

template <class T>
std::unexpected<Error> Wrapped(Result<T>& r, std::string_view context) {
  return std::unexpected(std::move(r.error()).Wrap(context));
}

struct Both {
  quelmo::database::Database quelmo;
  database::Database dravik;
};

Result<Both> Connect(const quelmo::migrate::Settings& q, const Settings& d, const std::vector<std::string>& ca_files) {
  auto quelmo = ConnQuelmo(q);
  if (!quelmo) return Wrapped(quelmo, "could not connect to quelmo");
  auto dravik = ConnDravik(d, ca_files);
  if (!dravik) {
    quelmo->Close();
    return Wrapped(dravik, "could not connect to dravik");
  }
  return Both{std::move(*quelmo), std::move(*dravik)};
}

// The settings of this process and the trust anchors of the payroll server, or the fatal line.
struct Configured {
  quelmo::migrate::Settings quelmo;
  Settings dravik;
  std::vector<std::string> ca_files;
};

Configured ReadConfigured() {
  auto q = quelmo::migrate::ReadSettings(config::Merged());
  if (!q) config::log.Fatal(q.error().text);
  auto d = ReadSettings(config::Merged());
  if (!d) config::log.Fatal(d.error().text);
  Configured c{*q, *d, {}};
  // The installation's own certificates: a payroll server with a certificate of the site's
  // authority is trusted beside the system roots.
  const std::string& cert = config::server_settings.https.cert_file;
  if (!cert.empty() && std::filesystem::exists(cert)) c.ca_files.push_back(cert);
  // The SQL Server driver reads its settings from a file of this process.
  if (auto s = mssql::Setup(); !s) config::log.Fatal(std::string(kData) + ": " + s.error().text);
  return c;
}

std::string Time(const std::optional<datastore::DateTime>& t) {
  return t ? quelmo::database::Rfc3339(*t) : std::string();
}

}  // namespace

config::Result<Settings> ReadSettings(const config::Reader& reader) {
  Settings s;
  const config::Field fields[] = {
      {"host", &s.host},         {"port", &s.port},         {"database", &s.database},
      {"username", &s.username}, {"password", &s.password}, {"read_seconds", &s.read_seconds},
  };
  if (auto ok = reader.Decode("plugins.dravik", fields); !ok)
    return config::Wrap("cannot read plugins.dravik", ok.error());
  return s;
}

Result<quelmo::database::Database> ConnQuelmo(const quelmo::migrate::Settings& settings) {
  return quelmo::migrate::Conn(settings);
}

Result<database::Database> ConnDravik(const Settings& settings, const std::vector<std::string>& ca_files) {
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"host", &settings.host},
                                   {"username", &settings.username},
                                   {"password", &settings.password}}) {
    if (value->empty()) return Fail(std::string(kData) + ": plugins.dravik." + key + " is not set");
  }
  auto port = config::ReadPort("plugins.dravik.port", settings.port);
  if (!port) return Fail(std::string(kData) + ": " + port.error().text);
  if (settings.read_seconds < 1)
    return Fail(std::string(kData) +
                ": plugins.dravik.read_seconds is below 1: " + std::to_string(settings.read_seconds));
  auto password = config::ReadSecret("plugins.dravik.password", settings.password);
  if (!password) return Fail(std::string(kData) + ": " + password.error().text);
  Rurove::model::Database record;
  record.set_type(Rurove::model::MSSQL);
  record.set_host(settings.host);
  record.set_port(*port);
  record.set_database(settings.database);
  record.set_username(settings.username);
  record.set_password(*password);
  // The builder's fixed "encrypt=disable" is not applied by the session: the connection is
  // encrypted and the certificate checked.
  mssql::Options options;
  options.login_timeout = std::chrono::seconds(10);
  options.statement_timeout = std::chrono::seconds(settings.read_seconds);
  for (const std::string& f : ca_files) options.ca_files.emplace_back(f);
  auto db = database::Open(dsn::ConnectionFields(record), options);
  if (!db) return Wrapped(db, kData);
  return db;
}

Result<Sent> Send(quelmo::database::Database& quelmo, database::Database& dravik) {
  auto cooked = quelmo.GetCookedVerifieds({});
  if (!cooked)
    return std::unexpected(quelmo.NameServer(std::move(cooked.error()).Wrap("could not connect get quelmo cooked")));
  auto sent = dravik.SetCookedVerifieds(
      *cooked, [&quelmo](const std::set<std::uint32_t>& ids) { return quelmo.GetCookedSent(ids); });
  if (!sent) return Wrapped(sent, "could not update dravik cooked");
  // A record the payroll took whose mark failed is sent again by the next run, which the payroll
  // side recognises; it counts as failed now.
  const std::size_t unmarked = quelmo.SetCookedVerifieds(*sent);
  return Sent{sent->size(), Unhandled(quelmo, dravik).size() + unmarked};
}

std::vector<std::string> Unhandled(const quelmo::database::Database& quelmo, const database::Database& dravik) {
  std::vector<std::string> out = quelmo.Skipped();
  out.insert(out.end(), dravik.Skipped().begin(), dravik.Skipped().end());
  out.insert(out.end(), dravik.Failed().begin(), dravik.Failed().end());
  return out;
}

Result<std::vector<GeneratorLogData>> Generate(quelmo::database::Database& quelmo, database::Database& dravik,
                                               std::size_t* read) {
  auto requests = dravik.GetGeneratorLogs();
  if (!requests) return Wrapped(requests, "could not connect get dravik generator");
  if (read != nullptr) *read = requests->size();
  auto processed = quelmo.SetGeneratorLogs(std::move(*requests));
  if (!processed) return Wrapped(processed, "could not connect get quelmo generator");
  if (auto s = dravik.ProcessGeneratedLogs(*processed); !s) return Wrapped(s, "could not connect process dravik logs");
  return processed;
}

std::string RequestLine(const GeneratorLogData& r) {
  return "ID=" + std::to_string(r.ID) + " Code=" + r.Code + " User=" + std::to_string(r.User) +
         " From=" + Time(r.From) + " To=" + Time(r.To) + " Workcode=" + std::to_string(r.Workcode) +
         " Action=" + r.Action + " UserID=" + std::to_string(r.UserID) + " WorkcodeID=" + std::to_string(r.WorkcodeID);
}

Result<Sent> SendLogs(const quelmo::migrate::Settings& quelmo, const Settings& dravik,
                      const std::vector<std::string>& ca_files) {
  auto both = Connect(quelmo, dravik, ca_files);
  if (!both) return std::unexpected(std::move(both.error()));
  auto sent = Send(both->quelmo, both->dravik);
  both->dravik.Close();
  both->quelmo.Close();
  return sent;
}

Status GenerateLogs(const quelmo::migrate::Settings& quelmo, const Settings& dravik,
                    const std::vector<std::string>& ca_files, std::ostream& out) {
  auto both = Connect(quelmo, dravik, ca_files);
  if (!both) return std::unexpected(std::move(both.error()));
  std::size_t read = 0;
  auto processed = Generate(both->quelmo, both->dravik, &read);
  both->dravik.Close();
  both->quelmo.Close();
  if (!processed) return std::unexpected(std::move(processed.error()));
  for (const GeneratorLogData& r : *processed) out << RequestLine(r) << "\n";
  out.flush();
  // The requests handled are marked; the rows left out wait for someone to mend them, and a
  // request left pending (its day could not be read or written) waits for the next run. Only the
  // requests count: a payroll request that could not be read, or one left pending (an outside
  // row of its day that could not be read leaves it so).
  const std::vector<std::string> left = Unhandled(both->quelmo, both->dravik);
  const std::size_t pending = read > processed->size() ? read - processed->size() : 0;
  if (left.empty() && pending == 0) return {};
  // The lines of the handled requests are the output of a run that went well; one that did not
  // says what failed on the console as well.
  config::Summary("handled " + config::Counted(processed->size(), "request") + " of the payroll, " +
                  std::to_string(pending + both->dravik.Skipped().size()) + " failed");
  std::string text;
  if (pending > 0) text = config::Counted(pending, "request") + " left pending";
  if (!left.empty()) {
    if (!text.empty()) text += "; ";
    text += std::to_string(left.size()) + " rows not handled:";
    for (const std::string& line : left) text += "\n" + line;
  }
  return Fail(std::move(text));
}

int SendLogsAction() {
  const Configured c = ReadConfigured();
  auto sent = SendLogs(c.quelmo, c.dravik, c.ca_files);
  if (!sent) config::log.Fatal(sent.error().text);
  // Each record not sent was logged at Error as it failed; the scheduler sees the exit code.
  config::Summary("sent " + config::Counted(sent->sent, "record") + " to the payroll, " + std::to_string(sent->failed) +
                  " failed");
  return sent->failed > 0 ? 1 : 0;
}

int GenerateLogsAction() {
  const Configured c = ReadConfigured();
  if (auto s = GenerateLogs(c.quelmo, c.dravik, c.ca_files, std::cout); !s) config::log.Fatal(s.error().text);
  return 0;
}

}  // namespace dravik::log
