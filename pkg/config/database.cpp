/*
 * Turns the [database] section into an open store with an up-to-date schema. SetDatabase runs the
 * steps in order: read the record, set the sealing key, read the cache size, place an SQLite file
 * in the data folder, open the process-wide store, and check that its sealing key fits; the first
 * step to fail ends the run. OpenStore connects with separate parameters, while the joined
 * connection texts are used for display and for telling whether the store is already open on the
 * same target.
 */
#include "pkg/config/database.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "Rurove/model/database.pb.h"
#include "datastore/configuration.h"
#include "datastore/secret.h"
#include "datastore/store.h"
#include "internal/pkg/dsn/dsn.h"
#include "pkg/config/logger.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"
#include "pkg/version/version.h"

namespace config {
namespace {

using Rurove::model::Database;

// In KiB, as OpenStore passes it on, this limit is 1048576 * 1024 = 2^30, which still fits a
// signed 32-bit number.
constexpr std::int64_t kMaxCacheMib = 1 << 20;  // 1 TiB a connection: beyond any machine

// Plain comparisons, because isalnum depends on the locale and is undefined for negative char
// values. Quotes, blanks and bytes beyond ASCII are refused.
bool schemaChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The store's connection, taken from the record's fields: host, user, password and database
// reach the driver as they are, so no character in them is read as part of another field or
// as an option. Only SQLite and MySQL records get their options read; the store refuses every
// other driver itself, by name.
Result<datastore::ConnectParams> storeParams(const Database& record) {
  const dsn::Fields fields = dsn::ConnectionFields(record);
  datastore::ConnectParams params;
  params.driver = fields.driver;
  if (record.type() == Rurove::model::SQLITE3) {
    params.path = fields.database;
  } else {
    params.host = fields.host;
    params.port = fields.port;
    params.user = fields.username;
    params.password = fields.password;
    params.database = fields.database;
  }
  if (record.type() == Rurove::model::MYSQL) {
    // The name goes into the DDL that creates the database.
    const std::string& name = record.database();
    // all_of is true for an empty range, so the empty name needs a test of its own.
    if (name.empty() || !std::all_of(name.begin(), name.end(), schemaChar))
      return Fail("the database name \"" + name + "\" must be letters, digits, \"_\" or \"$\"");
  }
  if (record.type() != Rurove::model::SQLITE3 && record.type() != Rurove::model::MYSQL) return params;
  for (const auto& [name, value] : fields.params) {
    // The first option that is refused ends the conversion, and nothing has been opened by then.
    if (auto ok = datastore::SetOption(params, name, value); !ok) return Fail(ok.error().text);
  }
  return params;
}

// The values are matched by position, so their order must stay that of the fields in the store's
// type.
datastore::FormatedDSN storeTexts(const dsn::FormatedDSN& texts) {
  return datastore::FormatedDSN{texts.driver, texts.database, texts.dsn_conn, texts.dsn};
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

Result<Database> ReadDatabase(const Reader& reader) {
  std::int64_t type = 0;
  std::uint32_t port = 0;
  std::string host, database, username, password, params;
  const Field fields[] = {
      {"type", &type},         {"host", &host},         {"port", &port},     {"database", &database},
      {"username", &username}, {"password", &password}, {"params", &params},
  };
  if (auto ok = reader.Decode("database", fields); !ok) return std::unexpected(ok.error());
  // Read as 64 bits and checked before the cast. Otherwise 4294967297, which is 2^32 + 1, could be
  // cut down to 1 and pass for a valid type.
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

Result<std::int64_t> ReadCacheMib(const Reader& reader) {
  std::int64_t mib = 0;
  if (auto got = reader.Get("database.cache_mib", &mib); !got) return Wrap("cannot unmarshal database", got.error());
  // Checked here, before OpenStore multiplies the number by 1024.
  if (mib < 0 || mib > kMaxCacheMib)
    return Fail("database.cache_mib must be 0 or more, at most " + std::to_string(kMaxCacheMib));
  return mib;
}

Database StoreRecord(const Database& configured, std::string_view data_folder) {
  Database record = configured;
  if (record.type() == Rurove::model::SQLITE3) {
    namespace fs = std::filesystem;
    // Joining a path with an absolute one would drop the folder, so the root is taken off first:
    // "/abs/store" becomes "abs/store.db" and ends up at <data_folder>/abs/store.db.
    const fs::path name = fs::path(record.database() + ".db").relative_path();
    // The path is tidied as text only, so neither the folder nor the file has to exist yet.
    record.set_database((fs::path(data_folder) / name).lexically_normal().generic_string());
  }
  return record;
}

Result<void> OpenStore(datastore::Store& store, const Database& record, std::int64_t cache_mib) {
  auto params = storeParams(record);
  if (!params) return Wrap("cannot format DSN", params.error());
  // The setting is in MiB and the parameter in KiB: 3 becomes 3072. For other drivers the
  // parameter keeps its initial value.
  if (record.type() == Rurove::model::SQLITE3) params->cache_kib = cache_mib * 1024;
  const dsn::FormatedDSN texts = dsn::FormatDSN(record);
  log.Debug("setDatabase: store ", dsn::MaskedDSN(record).dsn, " with driver ", texts.driver);

  // The log function and the version number are handed over before Open and Update, so that lines
  // from both reach the logger and new version rows get this build's number.
  store.SetLog(&storeLog);
  store.SetAppVersion([] { return version::GetAppVersion().version_number(); });
  const datastore::FormatedDSN wanted = storeTexts(texts);
  const datastore::FormatedDSN& kept = store.formated_dsn();
  // Whether the store has a database at all is tested first. After that both the parameters and
  // the four kept texts must agree; one difference is enough to open again.
  const bool alreadyOpen = static_cast<bool>(store.db()) && store.connect_params() == *params &&
                           kept.driver == wanted.driver && kept.database == wanted.database &&
                           kept.dsn_conn == wanted.dsn_conn && kept.dsn == wanted.dsn;
  if (!alreadyOpen) {
    if (auto ok = store.Open(*params, wanted); !ok) return Fail("cannot open database: " + ok.error().text);
  }
  // Runs for a store that was already open as well.
  if (auto ok = store.Update(); !ok) return Fail("cannot update database: " + ok.error().text);
  return {};
}

Result<void> SetDatabase() {
  auto configured = ReadDatabase(Merged());
  if (!configured) return Wrap("cannot unmarshal database", configured.error());
  // Passwords of outside databases are stored sealed; the key is set before the store serves.
  std::string secretKey;
  if (auto got = Merged().Get("database.secret_key", &secretKey); !got)
    return Wrap("cannot unmarshal database", got.error());
  // Receives the configured text together with the path of a key file in the data folder, so
  // path_settings must have been filled by then.
  if (auto ok = datastore::SetSecretKey(secretKey, std::filesystem::path(path_settings.data) / "secret.key"); !ok)
    return Fail("cannot set the secret key: " + ok.error().text);
  auto cacheMib = ReadCacheMib(Merged());
  if (!cacheMib) return std::unexpected(cacheMib.error());
  const Database record = StoreRecord(*configured, path_settings.data);
  auto store = datastore::New();
  if (!store) return Fail("cannot open database: " + std::string(datastore::kNotInstantiated));
  if (auto opened = OpenStore(*store, record, *cacheMib); !opened) return opened;
  // Before anything is sealed or opened: a server with another key would read the others'
  // passwords as blank, and seal what they cannot open.
  if (auto same = datastore::CheckSealingKey(store->db()); !same) return Fail(same.error().text);
  return {};
}

}  // namespace config
