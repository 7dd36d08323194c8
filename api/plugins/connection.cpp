/*
 * Carries connection passwords through writes and reads of records, and tests whether a record's
 * connection opens. Typed records pass through ConnectionHooks, which fills an empty incoming
 * password before the write and clears it on the way out. Raw configuration rows get the same
 * treatment by parsing their JSON, changing the record and encoding it again. Both ways of keeping
 * a password depend on SameServer. Probe takes a waiting slot first, then picks an opener by
 * driver; an empty string from the opener means success.
 */
#include "api/plugins/connection.h"

#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "datastore/pool.h"
#include "internal/pkg/dsn/dsn.h"
#include "internal/pkg/mssql/mssql.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "pkg/server/workers.h"
#include "pkg/sync/connector.h"

namespace api::plugins {
namespace {

namespace rm = Rurove::model;

// How long a test waits for an outside server to answer the connect.
constexpr std::chrono::seconds kConnectTimeout{10};

// The same server, reached under the same protection: a login that would now travel without
// encryption, or to a server whose certificate is no longer checked, is a new destination.
bool SameServer(const rm::Database& a, const rm::Database& b) {
  // Hosts are compared as exact strings: "db1" and "DB1" count as different servers, so the
  // password must then be entered again.
  return a.type() == b.type() && a.host() == b.host() && a.port() == b.port() &&
         mssql::ProtectionOf(dsn::ConnectionFields(a)) == mssql::ProtectionOf(dsn::ConnectionFields(b));
}

std::string OpenSqlite(const rm::Database& record) {
  sqlite3* db = nullptr;
  // SQLite reads the file lazily, so a file that is not a database can still open with SQLITE_OK;
  // the query on sqlite_master forces the first real read.
  const int rc = sqlite3_open_v2(record.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string why;
  if (rc != SQLITE_OK) {
    why = "cannot open database: " + std::string(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  } else if (sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = "connection is not available: " + std::string(sqlite3_errmsg(db));
  }
  // A failed open can still leave a handle, so this runs on every path; a null handle is a no-op.
  // It must come after why is filled, because the text from sqlite3_errmsg belongs to the handle.
  sqlite3_close(db);
  return why;
}

std::string OpenMysql(const rm::Database& record) {
  const dsn::Fields f = dsn::ConnectionFields(record);
  datastore::ConnectParams p;
  p.driver = "mysql";
  p.host = f.host;
  p.port = f.port;
  p.user = f.username;
  p.password = f.password;
  p.database = f.database;
  p.connect_timeout = kConnectTimeout;
  auto pool = datastore::open(p);
  if (!pool) {
    const bool unreachable = pool.error().Is(datastore::ErrorKind::Connection);
    return (unreachable ? "connection is not available: " : "cannot open database: ") + pool.error().text;
  }
  auto ping = pool->Query("SELECT 1");
  if (!ping) return "connection is not available: " + ping.error().text;
  return {};
}

}  // namespace

bool HoldsConnection(rm::ConfigurationType type) {
  return type == rm::PLUGIN_VEZ || type == rm::PLUGIN_DUVIVUV || type == rm::PLUGIN_DUVIVUV_MIGRATION;
}

void KeepPassword(rm::Database& incoming, const rm::Database& stored) {
  if (incoming.password().empty() && SameServer(incoming, stored)) incoming.set_password(stored.password());
}

void BlankRowPassword(rm::Configuration& row) {
  if (!HoldsConnection(row.type())) return;
  rm::Database d;
  if (model::ReadJson(row.data(), d)) {
    d.clear_password();
    if (auto data = model::WriteJson(d, model::kRecordJson)) row.set_data(std::move(*data));
    return;
  }
  // With exceptions off, malformed text parses to a discarded value, which is no object, so such a
  // row keeps its data. A row without the key is not rewritten either.
  auto j = nlohmann::json::parse(row.data(), nullptr, false);
  if (j.is_object() && j.erase("password") > 0) row.set_data(j.dump());
}

void KeepRowPassword(rm::Configuration& incoming, const rm::Configuration& stored) {
  if (!HoldsConnection(incoming.type()) || !HoldsConnection(stored.type())) return;
  rm::Database now, before;
  if (!model::ReadJson(incoming.data(), now) || !model::ReadJson(stored.data(), before)) return;
  // A password typed into the new row wins: stored "a" and incoming "b" leaves "b", while stored
  // "a" and incoming empty gives "a" if the server matches.
  if (!now.password().empty() || before.password().empty() || !SameServer(now, before)) return;
  now.set_password(before.password());  // as stored: sealed, and kept so by the store
  if (auto data = model::WriteJson(now, model::kRecordJson)) incoming.set_data(std::move(*data));
}

record::Hooks<rm::Database> ConnectionHooks() {
  return {.before_write =
              [](server::Call&, datastore::Executor&, rm::Database& d, const rm::Database* stored) {
                // A null stored record leaves nothing to keep, so the password is written as it
                // came.
                if (stored != nullptr) KeepPassword(d, *stored);
                return grpc::Status::OK;
              },
          .redact = [](const model::Caller&, rm::Database& d) { d.clear_password(); }};
}

grpc::Status Probe(const rm::Database& record, std::string_view method) {
  // The connect to an outside server may wait its whole time-out.
  const auto outside = server::Workers::WaitOutside();
  if (!outside) return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(server::kOutsideBusy));
  const std::string driver = dsn::FormatDSN(record).driver;
  std::string why;
  if (driver == "sqlite3") {
    why = OpenSqlite(record);
  } else if (driver == "mysql") {
    why = OpenMysql(record);
  } else if (auto opened = syncer::OpenDatabase(record); !opened) {
    why = opened.error().text();
  }
  if (why.empty()) return grpc::Status::OK;
  // A MySQL server that cannot be reached reads "TestDuvivuvDatabase Open: connection is not
  // available: ..." when that is the method passed in.
  return grpc::Status(
      grpc::StatusCode::NOT_FOUND,
      std::string(method) + " Open: " + dsn::MaskPassword(std::move(why), record.username(), record.password()));
}

}  // namespace api::plugins
