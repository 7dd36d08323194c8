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
// The file is created readable and writable by owner and group (0660, whatever the umask), so
// that the ERP side can empty it, and appended to; the system cuts off only lines of its own that the store never
// confirmed (see Export).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "datastore/pool.h"

namespace datastore {
class Store;
}

namespace sap {

inline constexpr std::string_view kFileName = "sap_log_temp.dat";

// One export to the file that the store confirms, so that the file and the stored logs agree
// after a crash at any point:
//
//   auto file = sap::Export::Open(pool);   // takes the file's lock, notes where the append starts
//   file->Write(pool, [&](Executor& tx, std::string& text, std::vector<std::uint32_t>& logs) {
//     ... store the logs in tx; text = *sap::Lines(tx, stored, &logs); ...
//   });                                     // the lines on disk, the new length and the logs noted
//                                           // in the same write (or the lines taken back)
//
// Open cuts off the lines of an append that was never confirmed (a crash after the lines, before
// the commit; also a torn last line), then notes the length it starts from in a transaction of
// its own, so that a crash during this export is seen by the next one. A mark is kept per
// absolute path with the file's device and inode, and only what the system appended itself is
// ever cut: a file that is not the one marked (moved or rotated away, then created again) or that
// is shorter than the marked start (emptied by its reader) is kept whole, and so is anything
// added behind a confirmed append. The lock, held until the object goes, keeps another export
// from appending between the start and the commit.
class Export {
 public:
  // "can't create file: ..." / "can't open file: ..." as SaveLogs; a store failure reading or
  // writing the mark. `pool` must not be inside a transaction: the start is committed.
  static datastore::Result<Export> Open(datastore::Executor& pool);

  Export(Export&& other) noexcept;
  Export& operator=(Export&& other) noexcept;
  ~Export();

  // Appends `text` (Lines) in one append and syncs it to disk ("can't write string: ..."; a
  // failure leaves the file as it was).
  datastore::Status Append(std::string_view text);
  // Writes the file's length after the append (or, with nothing appended, where it stands) as
  // the confirmed mark, and notes `logs` as written to a file of this name, through `tx`.
  datastore::Status Confirm(datastore::Executor& tx, std::span<const std::uint32_t> logs = {});
  // Cuts the file back to where this export started (its transaction did not commit).
  datastore::Status TakeBack();
  // One write of the store (datastore::Executor::Write) holding what `store` writes, the append
  // of the lines it answers in `text` and their Confirm with the `logs` it names. When the write
  // does not stay, the lines are taken back ("cannot commit transaction: ..." for a failed commit;
  // a failed take-back adds "; " and its text). A write run again starts where the first did.
  using StoreLines =
      std::function<datastore::Status(datastore::Executor& tx, std::string& text, std::vector<std::uint32_t>& logs)>;
  datastore::Status Write(datastore::Executor& db, const StoreLines& store);

  // The file's absolute path, as its mark names it.
  const std::string& path() const { return path_; }

  // The bytes Open cut off (an unconfirmed append).
  off_t cut() const { return cut_; }

 private:
  Export() = default;

  int fd_ = -1;
  std::string path_;
  std::string identity_;
  off_t start_ = 0;
  std::size_t bytes_ = 0;
  off_t cut_ = 0;
};

// Called, when set, at each step of an export: "noted" (the start is committed), "appended" (the
// lines are on disk) and "confirmed" (the length is written in the caller's transaction, not yet
// committed), with where the append starts and its size. For tests that stop the program there.
struct Step {
  std::string_view name;
  off_t start = 0;
  std::size_t bytes = 0;
};
void SetStepHook(std::function<void(const Step&)> hook);

// Writes the lines of the qualifying logs of `logs` (in list order) to the file in one
// append, creating the file when it is absent (also when no log qualifies). The persons and
// work codes are read through `db`; a failed read is an error and nothing is written, so no
// punch is silently left out. A bad `ts` or `created_at` on a qualifying log fails with
// "parse time for log id: <id>: ..." and nothing is written. The append goes through an Export
// confirmed on `db` at once, so `db` must not be inside a transaction.
datastore::Status SetLogs(datastore::Executor& db, const std::vector<Rurove::model::Log>& logs);
// The same on `store` ("database has not been instanciated" without one).
datastore::Status SetLogs(const std::shared_ptr<datastore::Store>& store, const std::vector<Rurove::model::Log>& logs);

// The `sync log` export: the lines of the qualifying logs of `logs` that were never written to
// a file of this name (by an import or an earlier run, in any folder), appended and noted in one
// transaction of `pool` under the file's lock, so that a second run adds nothing. `through`, when
// given, is written as the runs' cursor (datastore::SetErpCursorLog) in that transaction, and
// `also`, when given, writes what else goes with those lines in it. Gives the number of lines
// appended. Failures as SetLogs and Export::Write.
datastore::Result<std::size_t> SetNewLogs(datastore::Pool& pool, const std::vector<Rurove::model::Log>& logs,
                                          std::optional<std::uint32_t> through = std::nullopt,
                                          const std::function<datastore::Status(datastore::Executor&)>& also = {});

// The lines of the qualifying logs of `logs`, as SetLogs writes them; `written`, when given,
// gets the ids of the logs that gave a line (a log without an id, never stored, is not noted).
// Without a log of a qualifying type nothing is read.
datastore::Result<std::string> Lines(datastore::Executor& db, const std::vector<Rurove::model::Log>& logs,
                                     std::vector<std::uint32_t>* written = nullptr);

// The ids of the logs after `after` and up to `upto` that name one of `codes` in the column of
// the ERP key kind `kind` ("person": the log's person number, "device": its terminal code,
// "workcode": its work code number), ascending and each once. Read through that column's index,
// so that the cost is that of those logs whatever the store holds, on both dialects: the
// statement has no order and no limit, which would let MariaDB walk the table in id order
// instead. Codes of a number column that are no number name no log.
datastore::Result<std::vector<std::uint32_t>> LogIdsNaming(datastore::Executor& db, std::string_view kind,
                                                           std::span<const std::string> codes, std::uint32_t after,
                                                           std::uint32_t upto);
// Its statement for `n` codes (for its plan's test): the codes, then `after` and `upto`.
std::string LogIdsNamingSql(std::string_view kind, std::size_t n);

// Appends `text` to the file in the working directory, creating it when absent ("can't
// create file: ..."; "can't open file: ..." for an existing one). A write that fails ("can't
// write string: ...") leaves the file as it was. The data is on disk when this returns. A plain
// append: it notes nothing in the store.
datastore::Status SaveLogs(std::string_view text);

// Pads `input` to `width` bytes with repetitions of `pad`: mode "LEFT" puts the padding in
// front, "RIGHT" behind, "BOTH" on both sides (an odd byte on the right); any other mode gives
// "". An input of `width` bytes or more comes back unchanged.
std::string StrPad(std::string_view input, int width, std::string_view pad, std::string_view mode);

}  // namespace sap
