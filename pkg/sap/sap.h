// The ERP attendance file: qualifying attendance logs as fixed-layout lines appended to
// "sap_log_temp.dat" in the working directory.
//
// A log gives a line when it is an attendance punch (type ATTENDANCE or ATTENDANCE_ACCESS,
// not an access-denied event) of a person synchronised to the ERP (sync SYNC_SAP) with a
// known work code. One line is 49 fields joined by "|" and a line feed:
//
//   Rurove|    A123|    A123|20210304|050607|20210304|051000|P01|  T1|   7|<37 empty>|0|
//
// person code twice (8), date and time of the punch, date and time it was stored (UTC), the
// terminal code (4) and the work code's code (4); a longer text keeps its last bytes.
//
// The file is only ever appended to and is created owner and group readable (0640).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "datastore/db.h"

namespace datastore {
class Store;
}

namespace sap {

inline constexpr std::string_view kFileName = "sap_log_temp.dat";

// Where one append went, so that it can be taken back.
struct Appended {
  off_t offset = 0;       // the file's size before the append
  std::size_t bytes = 0;  // what was appended
};

// Writes the lines of the qualifying logs of `logs` (in list order) to the file in one
// append, creating the file when it is absent (also when no log qualifies). The persons and
// work codes are read through `db`; a failed read is an error and nothing is written, so no
// punch is silently left out. A bad `ts` or `created_at` on a qualifying log fails with
// "parse time for log id: <id>: ..." and nothing is written. When `appended` is given it
// tells where the lines went.
datastore::Status SetLogs(datastore::Executor& db, const std::vector<Rurove::model::Log>& logs,
                          Appended* appended = nullptr);
// The same on `store` ("database has not been instanciated" without one).
datastore::Status SetLogs(const std::shared_ptr<datastore::Store>& store, const std::vector<Rurove::model::Log>& logs);

// Appends `text` to the file in the working directory, creating it when absent ("can't
// create file: ..."; "can't open file: ..." for an existing one). A write that fails ("can't
// write string: ...") leaves the file as it was. The data is on disk when this returns.
datastore::Status SaveLogs(std::string_view text, Appended* appended = nullptr);

// Takes an append back: cuts the file to where it was before, unless something was appended
// after it (then the file is left alone and the error says so).
datastore::Status UndoSave(const Appended& appended);

// Pads `input` to `width` bytes with repetitions of `pad`: mode "LEFT" puts the padding in
// front, "RIGHT" behind, "BOTH" on both sides (an odd byte on the right); any other mode gives
// "". An input of `width` bytes or more comes back unchanged.
std::string StrPad(std::string_view input, int width, std::string_view pad, std::string_view mode);

}  // namespace sap
