#include "pkg/config/database.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "Rurove/model/database.pb.h"
#include "datastore/store.h"
#include "internal/pkg/dsn/dsn.h"
#include "pkg/config/logger.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"
#include "pkg/version/version.h"

namespace config {
namespace {

using Rurove::model::Database;

bool onlyOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hostChar(char c) { return alnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%'; }
bool schemaChar(char c) { return alnum(c) || c == '_' || c == '$'; }

// The store takes its connection as one text and reads the fields back out of it. These are
// the values that such a reading could take for something else (a host that swallows the
// user part, a database name that starts the options); they are refused here rather than
// sent to the store as a different connection. The password is written as it is in every
// other case.
Result<void> storeCanCarry(const Database& record) {
  if (record.type() == Rurove::model::SQLITE3) {
    if (record.database().find('?') != std::string::npos)
      return Fail("the database file path holds \"?\", which the store's connection text cannot carry");
    if (record.database().starts_with("file:"))
      return Fail("the database file path starts with \"file:\", which the store's connection text reads as a URI");
    return {};
  }
  if (record.type() != Rurove::model::MYSQL) return {};  // the store itself refuses other drivers

  if (record.username().find(':') != std::string::npos)
    return Fail("the user name holds \":\", which the store's connection text cannot carry");
  if (!onlyOf(record.host(), hostChar))
    return Fail("the host \"" + record.host() +
                "\" is not a host name or address (letters, digits and \".-_:[]%\")");
  if (record.database().empty() || !onlyOf(record.database(), schemaChar))
    return Fail("the database name \"" + record.database() + "\" must be letters, digits, \"_\" or \"$\"");
  if (record.params().find_first_of("/)") != std::string::npos)
    return Fail("the parameters hold \"/\" or \")\", which the store's connection text cannot carry");
  if (record.host().empty() && !record.username().empty()) {
    const std::string& password = record.password();
    const std::size_t close = password.rfind(')');
    if (close != std::string::npos && password.find('/', close) != std::string::npos)
      return Fail("with no host set, a password that holds \")\" and then \"/\" cannot be carried by the "
                  "store's connection text; set the host (for example \"127.0.0.1\")");
  }
  return {};
}

datastore::FormatedDSN storeTexts(const dsn::FormatedDSN& texts) {
  return datastore::FormatedDSN{texts.Driver, texts.Database, texts.DSNConn, texts.DSN};
}

void storeLog(datastore::LogLevel level, std::string_view text) {
  switch (level) {
    case datastore::LogLevel::Debug: log.Debug(text); break;
    case datastore::LogLevel::Info: log.Info(text); break;
    case datastore::LogLevel::Warn: log.Warn(text); break;
    case datastore::LogLevel::Error: log.Error(text); break;
  }
}

}  // namespace

Result<Database> readDatabase(const Reader& reader) {
  std::int64_t type = 0;
  std::uint32_t port = 0;
  std::string host, database, username, password, params;
  const Field fields[] = {
      {"type", &type},           {"host", &host},         {"port", &port},     {"database", &database},
      {"username", &username}, {"password", &password}, {"params", &params},
  };
  if (auto ok = reader.Decode("database", fields); !ok) return std::unexpected(ok.error());
  if (type < std::numeric_limits<std::int32_t>::min() || type > std::numeric_limits<std::int32_t>::max())
    return Fail("cannot decode \"type\": " + std::to_string(type) + " is not a database type");

  Database record;
  record.set_type(static_cast<Rurove::model::DatabaseType>(type));
  record.set_host(std::move(host));
  record.set_port(port);
  record.set_database(std::move(database));
  record.set_username(std::move(username));
  record.set_password(std::move(password));
  record.set_params(std::move(params));
  return record;
}

Database storeRecord(const Database& configured, std::string_view dataFolder) {
  Database record = configured;
  if (record.type() == Rurove::model::SQLITE3) {
    namespace fs = std::filesystem;
    const fs::path name = fs::path(record.database() + ".db").relative_path();
    record.set_database((fs::path(dataFolder) / name).lexically_normal().generic_string());
  }
  return record;
}

Result<void> openStore(datastore::Store& store, const Database& record) {
  if (auto ok = storeCanCarry(record); !ok) return Wrap("cannot format DSN", ok.error());
  const dsn::FormatedDSN texts = dsn::FormatDSN(record);
  log.Debug("setDatabase: store ", dsn::MaskedDSN(record).DSN, " with driver ", texts.Driver);

  store.SetLog(&storeLog);
  store.SetAppVersion([] { return version::GetAppVersion().version_number(); });
  const datastore::FormatedDSN wanted = storeTexts(texts);
  const datastore::FormatedDSN& kept = store.formated_dsn();
  const bool alreadyOpen = static_cast<bool>(store.db()) && kept.Driver == wanted.Driver &&
                           kept.Database == wanted.Database && kept.DSNConn == wanted.DSNConn &&
                           kept.DSN == wanted.DSN;
  if (!alreadyOpen) {
    if (auto ok = store.Open(wanted); !ok) return Fail("cannot open database: " + ok.error().text);
  }
  if (auto ok = store.Update(); !ok) return Fail("cannot update database: " + ok.error().text);
  return {};
}

Result<void> setDatabase() {
  auto configured = readDatabase(Merged());
  if (!configured) return Wrap("cannot unmarshal database", configured.error());
  const Database record = storeRecord(*configured, path_settings.Data);
  auto store = datastore::New();
  if (!store) return Fail("cannot open database: " + std::string(datastore::kNotInstantiated));
  return openStore(*store, record);
}

}  // namespace config
