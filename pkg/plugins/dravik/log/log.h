// The payroll exchange, run by `quelmo dravikl` and `quelmo dravikg`: verified cooked records of
// the outside time-and-attendance database go to the payroll (SendLogs), and the payroll's
// date-range requests become manual attendance rows there (GenerateLogs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/config/error.h"
#include "pkg/plugins/dravik/database/database.h"
#include "pkg/plugins/quelmo/database/database.h"
#include "pkg/plugins/quelmo/migrate/migrate.h"

namespace config {
class Reader;
}

namespace dravik::log {

using datastore::Result;
using datastore::Status;

// [plugins.dravik]: the payroll database. host, username and password have no default.
struct Settings {
  std::string host;
  std::string port = "1433";
  std::string database = "DRAVIK";
  std::string username;
  std::string password;  // the value, "env:NAME" or "file:PATH"
  // The longest wait for one statement's answer, so that a payroll server that stops answering
  // ends the command instead of holding its job's lock.
  std::int64_t read_seconds = 60;
};

config::Result<Settings> ReadSettings(const config::Reader& reader);

// The outside time-and-attendance connector ("can't migrate data: ...").
Result<quelmo::database::Database> ConnQuelmo(const quelmo::migrate::Settings& settings);

// The payroll connector: refuses empty host, user name or password before connecting; the
// connection is encrypted and the server's certificate checked (against the system roots and
// `ca_files`), with the session's login and statement time-outs. "can't migrate data: ...".
Result<database::Database> ConnDravik(const Settings& settings, const std::vector<std::string>& ca_files);

// What a send did: the records the payroll took, and the records and rows not handled (refused
// by the payroll, or left out by a read on either side), each logged at Error as it failed.
struct Sent {
  std::size_t sent = 0;
  std::size_t failed = 0;
};

// The work of the two commands on open connectors.
Result<Sent> Send(quelmo::database::Database& quelmo, database::Database& dravik);
// The lines of the rows and records the connectors left out or could not send.
std::vector<std::string> Unhandled(const quelmo::database::Database& quelmo, const database::Database& dravik);
// The requests processed, each with Action "P"; `read`, when given, gets how many were read.
Result<std::vector<quelmo::database::GeneratorLogData>> Generate(quelmo::database::Database& quelmo,
                                                                 database::Database& dravik,
                                                                 std::size_t* read = nullptr);

// A processed request as `dravikg` prints it: its fields in declaration order as Name=value,
// times in RFC 3339 UTC, an absent time empty.
std::string RequestLine(const quelmo::database::GeneratorLogData& request);

// Connect both, then the work: "could not connect to quelmo: ...", "could not connect to
// dravik: ...", then the step's own texts. GenerateLogs prints the requests it handled and fails,
// after the line "handled <n> request(s) of the payroll, <n> failed" (the requests not handled),
// when a request stayed pending ("<n> request(s) left pending") or a read left rows of requests
// or of their days out ("<n> rows not handled:" and their lines); an unreadable row of the people
// or work codes it looks requests up in is warned only.
Result<Sent> SendLogs(const quelmo::migrate::Settings& quelmo, const Settings& dravik,
                      const std::vector<std::string>& ca_files);
Status GenerateLogs(const quelmo::migrate::Settings& quelmo, const Settings& dravik,
                    const std::vector<std::string>& ca_files, std::ostream& out);

// The actions of `quelmo dravikl` and `quelmo dravikg`: the settings from the merged
// configuration, the installation's certificate file as the payroll server's trust anchors
// beside the system roots; a returned error is the fatal line (exit 1). `dravikl` ends with the
// line "sent <n> record(s) to the payroll, <n> failed" and gives 1 when any failed.
int SendLogsAction();
int GenerateLogsAction();

}  // namespace dravik::log
