// Spreadsheet export of list replies: the `Exporter` interface with its xlsx writer, `Columns`
// (which columns of a record type a request wants), `RecordSheet` (records to an export `File`,
// one at a time, as they are read) and `Proto` (a list of records at once). `WaitTurn` bounds how
// many exports are written at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/query.pb.h"
#include "internal/pkg/result/result.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace exporter {

template <class T>
using Result = result::Kept<T, std::string>;
using Status = Result<void>;

// A moment in UTC, as a protobuf timestamp holds it.
struct DateTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// A length of time, as a protobuf duration holds it; written as the days it makes.
struct Duration {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Raw bytes; written as base64 text so that no byte can make the sheet invalid.
struct Blob {
  std::string_view bytes;
};

// One cell's value. Texts are UTF-8, and an empty one is a string cell all the same; monostate is
// "no value" and leaves no cell.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view, Blob, DateTime, Duration>;

// A spreadsheet writer: a header row, then data cells below it, row after row (a row once
// left is written out and takes no memory any more: cells of an earlier row are refused).
class Exporter {
 public:
  virtual ~Exporter() = default;
  // The finished file. The exporter is spent afterwards.
  virtual Result<std::string> Bytes() = 0;
  // `row` 0 is the first row under the header.
  virtual Status Cell(int column, int row, const Value& value) = 0;
  virtual std::string ContentType() const = 0;
  virtual std::string Extension() const = 0;
  // Writes the non-empty names side by side from the first column; empty names take no column.
  virtual Status Header(std::span<const std::string> names) = 0;
};

// An xlsx workbook with one sheet, "Sheet1". Its texts are written inline in the sheet (the
// format's inline strings), so that no table of them grows with the rows.
Result<std::unique_ptr<Exporter>> NewExcel();

// Whether a write into `folder` that failed with `error` (0: not known) failed for space: the
// error says so, or the folder's file system has next to nothing left.
bool ScratchFull(const std::filesystem::path& folder, int error);

// The text of an export whose scratch writes into the temporary folder `base` failed with `error`
// (ENOSPC or EDQUOT: the folder is full, said with what an export needs there; another: that
// error), `rows_bytes` being the sheet's rows written (`while_writing`: before they were all).
std::string ScratchFailed(const std::filesystem::path& base, int error, std::uintmax_t rows_bytes, bool while_writing);

// The uncompressed size of the entry `name` of the zip file `file`, from its central directory.
Result<std::uintmax_t> ZipEntrySize(const std::filesystem::path& file, std::string_view name);

// The writer of an export kind: NO_EXPORT fails with "no export selected", a kind without one
// with "no exporter for export kind <name>".
Result<std::unique_ptr<Exporter>> New(Rurove::model::Export kind);

// The finished file of `out` as an export `File` named `name` plus the exporter's extension;
// fails with "could not get file bytes: ...". Each export's one Debug line ("export total
// records: N", `rows` being N) is written here.
Result<Rurove::model::File> FileOf(Exporter& out, std::string_view name, std::size_t rows);

inline constexpr std::string_view kExcelContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The records of one list reply, all of message type `type` (which is needed even when the list
// is empty: it gives the header row).
struct Records {
  const google::protobuf::Descriptor* type = nullptr;
  std::vector<const google::protobuf::Message*> rows;
};

template <class M>
Records RecordsOf(const google::protobuf::RepeatedPtrField<M>& list) {
  Records r{M::descriptor(), {}};
  r.rows.reserve(static_cast<size_t>(list.size()));
  for (const M& m : list) r.rows.push_back(&m);
  return r;
}

template <class M>
Records RecordsOf(const std::vector<M>& list) {
  Records r{M::descriptor(), {}};
  r.rows.reserve(list.size());
  for (const M& m : list) r.rows.push_back(&m);
  return r;
}

// One header text per column of `type` in walk order: the text for a wanted column, an empty
// text for the others. An empty `columns` wants every column; unknown keys are ignored.
Result<std::vector<std::string>> Columns(const google::protobuf::Descriptor* type,
                                         std::span<const std::string> columns);

// Records of one message type into an export, one at a time: each goes into the sheet as it is
// added and is not held, so that an export costs its file, not its records.
class RecordSheet {
 public:
  // The header row of `type` for the wanted `columns` (as Columns) in a writer of `kind` (as
  // New). Fails as New does, or with "could not get columns: ..." or "could not write header: ...".
  static Result<RecordSheet> Open(Rurove::model::Export kind, const google::protobuf::Descriptor* type,
                                  std::span<const std::string> columns);
  static Result<RecordSheet> Open(Rurove::model::Export kind, const google::protobuf::Descriptor* type,
                                  const google::protobuf::RepeatedPtrField<std::string>& columns) {
    const std::vector<std::string> keys(columns.begin(), columns.end());
    return Open(kind, type, std::span<const std::string>(keys));
  }
  RecordSheet(RecordSheet&&) noexcept;
  RecordSheet& operator=(RecordSheet&&) noexcept;
  ~RecordSheet();

  // The next row. A record of another type fails with "data should be a slice of <type>: record
  // <i> is <its type>"; a value that cannot be written with its own text.
  Status Add(const google::protobuf::Message& record);
  std::size_t rows() const;
  // The file of every row added (FileOf). The sheet is spent afterwards.
  Result<Rurove::model::File> Finish(std::string_view name);

 private:
  struct State;
  explicit RecordSheet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The export of `records` as a file named `name` plus the exporter's extension. `records` null
// means no list was given. Fails for NO_EXPORT ("no export selected") and for kinds without an
// exporter.
Result<Rurove::model::File> Proto(std::string_view name, Rurove::model::Export kind, const Records* records,
                                  std::span<const std::string> columns);

inline Result<Rurove::model::File> Proto(std::string_view name, Rurove::model::Export kind, const Records* records,
                                         const google::protobuf::RepeatedPtrField<std::string>& columns) {
  const std::vector<std::string> keys(columns.begin(), columns.end());
  return Proto(name, kind, records, std::span<const std::string>(keys));
}

// A place among the exports written at once, held while one is written; it is given up when the
// turn is destroyed.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Turn& operator=(Turn&& other) noexcept;
  ~Turn();

 private:
  friend Result<Turn> WaitTurn(std::optional<std::chrono::system_clock::time_point> deadline);
  bool held_ = false;
};

// Waits for a place among the exports written at once (SetExportBounds), until the call's
// `deadline` or the longest wait, whichever comes first; past it, fails with "too many exports
// at once: <n> are being written (server.max_concurrent_exports); gave up after <s>s". With as
// many waiting as may wait, fails at once with "too many exports at once: <n> are being written
// and <m> wait (server.max_waiting_exports)".
Result<Turn> WaitTurn(std::optional<std::chrono::system_clock::time_point> deadline);

// How many exports are written at once (0: any number), how many may wait for a turn beside
// them, and how long one waits at most. Set once at start-up from the settings; until then any
// number run.
void SetExportBounds(unsigned concurrent, unsigned waiting, std::chrono::milliseconds longest_wait);
// How many exports wait for their turn now.
unsigned WaitingExports();

// Where the one Debug line of each export goes ("export total records: N"); null, the start
// value, drops it. Set once at start-up by whoever owns the process logger.
using DebugLog = void (*)(std::string_view message);
void SetDebugLog(DebugLog log);

}  // namespace exporter
