// What the plugin record services share about connection records: their passwords never leave
// the server, an edit keeps the stored one only for the same server, and one probe tests them.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "Rurove/model/configuration.pb.h"
#include "Rurove/model/database.pb.h"
#include "api/record/record.h"

namespace api::plugins {

// Whether a configuration row of this type holds a connection record (120, 510, 511).
bool HoldsConnection(Rurove::model::ConfigurationType type);

// An update whose record has an empty password keeps the stored one, as long as it still names
// the same server (type, host with its instance, port) under the same protection (encryption
// and certificate check, mssql::ProtectionOf): a new server, or a weaker login to the same one,
// never receives it.
void KeepPassword(Rurove::model::Database& incoming, const Rurove::model::Database& stored);

// A raw row's data without the connection's password (sealed or not): the record re-encoded in
// the stored form when it reads as one, else the JSON object without its "password" key, else
// as stored.
void BlankRowPassword(Rurove::model::Configuration& row);

// The same rule as KeepPassword for a raw row: the stored row's password goes into the new
// row's data when both are connection rows of the same server and the new one has none.
void KeepRowPassword(Rurove::model::Configuration& incoming, const Rurove::model::Configuration& stored);

// Opens the record's connection and closes it again. OK, or NOT_FOUND "<method> Open: <why>":
// "sqlserver" through the registered connector, "mysql" through the db layer with a connect
// time-out and a ping, "sqlite3" read-only (a missing file is not created), any other driver
// "cannot open database: no connector for driver ...". No password appears in the text. On a
// worker with no slot free for waiting outside, UNAVAILABLE (server::kOutsideBusy), untried.
[[nodiscard]] grpc::Status Probe(const Rurove::model::Database& record, std::string_view method);

// The hooks of a typed connection service: an update keeps the password by KeepPassword, and
// every record that leaves has none.
record::Hooks<Rurove::model::Database> ConnectionHooks();

}  // namespace api::plugins
