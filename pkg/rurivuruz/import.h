// The import of a terminal's new event logs into the store, and on to the ERP file.
//
// ImportLogs asks the service for the terminal's whole log (the terminal gives it by time alone),
// takes the logs from an overlap before the newest one stored for the device's code (see Since),
// counts those before it that the store does not hold (left on the terminal, said at Error),
// turns the taken ones into attendance logs and, in one store transaction, stores those the
// store does not hold yet,
// records the device's last connection, appends their ERP lines and writes the file's length
// after them; the transaction commits only after the lines are on disk, and an append whose
// transaction never committed (a crash in between) is cut off by the next import before it
// appends (sap::Export), so a log is either stored and exported once or neither, and the next
// import fetches it again. A punch handed over again (the store keeps whole seconds, so
// a punch late in the newest stored second comes back) is recognised by person, second and
// event and dropped; each stored log stands for one punch, so a second punch with the same key
// (two punches of the hour that the change back from summer time repeats carry one device
// count, and the terminal driver gives both its earlier instant) is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/log.pb.h"
#include "datastore/executor.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/terminal.h"

namespace Rurivuruz::api {
class GetLogsResponse;
}

namespace config {
class Reader;
}
namespace datastore {
class Store;
}

namespace rurivuruz {

// The type of an imported log, by the group of its event (bits 8 to 15): the successful,
// duress and access-denied groups take the device's type when that is ATTENDANCE, ACCESS or
// ATTENDANCE_ACCESS (else TYPE_UNDEFINED); every other group is EVENTED.
Rurove::model::Type LogType(std::uint32_t event, Rurove::model::Type device_type);

// The terminal's logs as the store's records, in their order, filed under the device's code;
// the TCP connect and disconnect events are left out.
std::vector<Rurove::model::Log> ConvertLogs(const Rurivuruz::api::GetLogsResponse& reply,
                                            const Rurove::model::Device& device);

// What one import did: the logs stored (and exported) besides the terminal's events of its clock
// being set, those events, the punches the store could not hold (each named at Error: terminal,
// person, time, event and why), which stay on the terminal, and the logs stamped before the window
// that the store does not hold, left on the terminal (said at Error with the setting that takes
// them).
struct Imported {
  std::size_t stored = 0;
  std::size_t refused = 0;
  std::size_t clock = 0;
  std::size_t older = 0;
};

// How far before the newest stored log an import asks the terminal again: a punch stamped
// earlier than one already stored (a slow clock, a punch entered with a past time) is fetched
// on the next run, and what the store holds of the window is recognised by its key. The
// setting terminal.log_overlap_hours gives another window (0 up to ten years); LogOverlap reads
// it (a value it cannot read keeps this one, with a Warn line).
inline constexpr std::chrono::seconds kLogOverlap = std::chrono::hours(24);
std::chrono::seconds LogOverlap(const config::Reader& reader);

// Where an import asks from, given the newest stored log of the device: `overlap` before the
// earlier of that log and the device's last import (`last_connection`, which a terminal clock
// that ran ahead cannot have passed), never before the Unix epoch; with no stored log (the
// epoch), everything.
datastore::DateTime Since(datastore::DateTime newest, const Rurove::model::Device& device,
                          std::chrono::seconds overlap);

// Imports the new logs of one device into `store`. An answer with total 0 changes nothing.
// Failures: "could not set device in ImportLogs: ...", "cannot get instance: database has not
// been instanciated" (no store given), "could not get last logs: ...", the service's status, or
// the error of storing or exporting, after which nothing of this import is kept.
Result<Imported> ImportLogs(datastore::Store* store, const Rurove::model::Device& device,
                            std::chrono::seconds overlap = kLogOverlap);

// The `terminal log` command: ImportLogs on every enabled IP device of the store, then the line
// "imported <n> log(s) from <n> terminal(s), <n> failed" on the console, with ", <n> log(s) not
// stored" when punches were refused. False when the devices could not be read, any device failed
// or any punch was refused.
bool ImportLogsAll(datastore::Store& store);

}  // namespace rurivuruz
