// The one-off migration from the outside time-and-attendance database, run by the `quelmo`
// commands: master data into the store (Data), credentials into the biometric identity service
// (Identifications), raw punches into the store's logs (Logs), and the per-terminal enrolment
// file "dravik.dat" (IDS).
//
// Every step may run again: Data skips what the store already holds, Logs stores only punches it
// has not stored before, Identifications files by code (a second run overwrites with the same),
// and IDS replaces the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "datastore/connectparams.h"
#include "datastore/executor.h"
#include "datastore/logwriting.h"
#include "pkg/config/error.h"
#include "pkg/plugins/quelmo/database/database.h"

namespace config {
class Reader;
}
namespace datastore {
class Store;
}

namespace quelmo::migrate {

using datastore::Result;
using datastore::Status;

// [plugins.quelmo]: where the outside database is.
struct Settings {
  std::string host;  // no default
  std::string port = "3306";
  std::string database = "quelmoweb";
  std::string username = "quelmoweb";
  std::string password;  // no default; the value, "env:NAME" or "file:PATH"
  // The longest wait for the server's answer to one read (and to take one write), so that a
  // server that stops answering ends the command, naming it, instead of holding its job's lock.
  std::int64_t read_seconds = 60;
};

// The section from the merged configuration (the defaults box gives the defaults above).
config::Result<Settings> ReadSettings(const config::Reader& reader);

// The connection, field by field, with time-outs on connect (10 s), read and write (read_seconds),
// so an outside server that stops answering ends the command. Refuses an empty host or password
// ("plugins.quelmo.host is not set"), a port that is not a number and a read_seconds below 1,
// before any connection.
Result<datastore::ConnectParams> ConnectParams(const Settings& settings);

// Opens the connector: "can't migrate data: ..." on failure.
Result<database::Database> Conn(const Settings& settings);

// The steps as the commands run them: the store check, then Conn ("can't get quelmo connection:
// ..."), then the work on the open connector below. `store` may be null (no store open).
Status Data(datastore::Store* store, const Settings& settings);
Status Identifications(datastore::Store* store, const Settings& settings);
Status Logs(datastore::Store* store, const Settings& settings);
// Writes `dir`/dravik.dat.
Status IDS(const Settings& settings, const std::filesystem::path& dir);

// The work of each step on an open connector.
//
// MigrateData: a policy "01" (with its three "Normal" sub-policies only when the policy is new),
// the site's profiles, groups, people, accounts, work codes and terminals, each skipped when the
// store already holds its code (its id is reused). A person or work code whose number another
// code holds, a record the store refuses (a value its column cannot hold, say) and an outside
// row that cannot be read are not written: an Error line names each (code, number or id, and
// the table), the step goes on and ends with an error that lists them all. A second outside row
// of a code is named beside the first at Warn; the first is the one migrated. Every step ends
// so: Identifications, Logs and IDS with the outside rows they could not read.
Status MigrateData(datastore::Executor& store, database::Database& outside);

// How the identifications go to the service: in requests of at most `max_bytes` encoded and at
// most `max_count` identifications, each well inside the call's message limit and deadline.
struct Chunks {
  std::size_t max_bytes = 3 << 20;
  std::size_t max_count = 500;
};
Status SendIdentifications(datastore::Executor& store, database::Database& outside, Chunks chunks = {});

// Stores the outside punches that no stored log of their terminal matches (person number, time
// stamp in seconds, event; each stored log matches one punch), in one transaction.
// `writes` notes the logs' write for the other nodes of a cluster before its transaction begins
// (datastore/logwriting.h); none for a store no cluster serves.
Status MigrateLogs(datastore::Executor& store, database::Database& outside, datastore::LogWrites* writes = nullptr);

// Writes the enrolment file: one JSON array, replaced whole (a temporary file renamed over it),
// mode 0600, since it holds PINs, cards and templates.
Status WriteIDS(database::Database& outside, const std::filesystem::path& file);

// The actions of `quelmo data`, `identifications`, `log` and `ids`: the settings from the merged
// configuration and the process-wide store; a returned error is the fatal line (exit 1).
int DataAction();
int IdentificationsAction();
int LogsAction();
int IDSAction();

}  // namespace quelmo::migrate
