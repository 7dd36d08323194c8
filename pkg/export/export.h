// Spreadsheet export of list replies: the `Exporter` interface with its xlsx writer, `Columns`
// (which columns of a record type a request wants) and `Proto` (records to an export `File`).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/query.pb.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace exporter {

template <class T>
using Result = std::expected<T, std::string>;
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

// One cell's value. Texts are UTF-8; monostate is "no value" and leaves the cell empty.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view, Blob, DateTime, Duration>;

// A spreadsheet writer: a header row, then data cells below it.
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

// An xlsx workbook with one sheet, "Sheet1".
Result<std::unique_ptr<Exporter>> NewExcel();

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

// Where the one Debug line of each export goes ("export total records: N"); null, the start
// value, drops it. Set once at start-up by whoever owns the process logger.
using DebugLog = void (*)(std::string_view message);
void SetDebugLog(DebugLog log);

}  // namespace exporter
