/*
 * Turns log and summary records into Excel workbooks and returns each as a File. The exported
 * functions pick the headers and a function that maps one record to its cells, and Workbook does
 * the rest: it creates the sheet, writes the header, pulls the records through and builds the
 * file. The span forms wrap their span as a record source, so they take the same path as the
 * streaming ones. The first failure ends the export with an error, and no partial file is
 * returned.
 */
#include "pkg/cooker/export.h"

#include <functional>
#include <string>
#include <vector>

#include "pkg/export/cell.h"
#include "pkg/export/export.h"

namespace cooker {
namespace {

using datastore::ErrorKind;
using datastore::fail;
using datastore::Result;
using exporter::Value;
using Rurove::model::File;
using Rurove::model::Log;

using Cells = std::vector<Value>;

// The timestamp as the writer's date-time; absent or outside years 1 to 9999 fails.
Result<Value> Moment(bool present, const google::protobuf::Timestamp& ts) {
  if (!present) return fail(ErrorKind::Conversion, "could not parse timestamp: no timestamp");
  const exporter::DateTime at{ts.seconds(), ts.nanos()};
  if (auto ok = exporter::CheckDateTime(at); !ok)
    return fail(ErrorKind::Conversion, "could not parse timestamp: " + ok.error());
  return Value{at};
}

// A text of a detail record, or no value when the record is missing.
Value TextOf(bool exists, const std::string& text) { return exists ? Value{std::string_view(text)} : Value{}; }

// One workbook: the header row, then a row for each record `each` hands over, whose cells
// `row` gives, column A first. The records are written as they come and none is kept.
template <class X>
Result<File> Workbook(std::string_view name, const std::vector<std::string>& headers, const datastore::Each<X>& each,
                      const std::function<Result<Cells>(const X&)>& row) {
  auto made = exporter::NewExcel();
  if (!made) return fail(ErrorKind::Other, made.error());
  // A reference into what `made` holds, so `made` has to stay in scope until FileOf has run.
  exporter::Exporter& sheet = **made;
  if (auto s = sheet.Header(headers); !s) return fail(ErrorKind::Other, s.error());
  // Serves as both the zero-based index of the next data row and the final count: after two
  // records, rows 0 and 1 are written and FileOf gets 2. The header isn't counted.
  int rows = 0;
  auto written = each([&](const X& record) -> datastore::Status {
    // Text cells are views into `record`, so they are written before this callback returns.
    auto cells = row(record);
    if (!cells) return fail(std::move(cells.error()));
    // The position in the vector is the column. A cell without a value still takes its place,
    // which keeps later cells under their own headers.
    for (std::size_t c = 0; c < cells->size(); ++c) {
      if (auto s = sheet.Cell(static_cast<int>(c), rows, (*cells)[c]); !s) return fail(ErrorKind::Other, s.error());
    }
    ++rows;
    return {};
  });
  if (!written) return fail(std::move(written.error()));
  auto file = exporter::FileOf(sheet, name, static_cast<std::size_t>(rows));
  if (!file) return fail(ErrorKind::Other, std::move(file.error()));
  return std::move(*file);
}

Result<Cells> LogCells(const Log& l) {
  const Rurove::model::User& who = l.identity_detail();
  const Rurove::model::Workcode& code = l.workcode_detail();
  // An unset protobuf message reads as its default instance, so id 0 covers a missing detail. The
  // row is still written, with those cells left without a value.
  const bool person = who.id() != 0, workcode = code.id() != 0;
  auto ts = Moment(l.has_ts(), l.ts());
  if (!ts) return fail(std::move(ts.error()));
  // The order must match LogHeaders, eight entries in both. A workcode with a nonzero id and
  // number 0 yields 0, not an empty cell.
  return Cells{TextOf(person, who.code()),
               TextOf(person, who.name_first()),
               TextOf(person, who.name_middle()),
               TextOf(person, who.name_last()),
               *ts,
               workcode ? Value{std::uint64_t{code.number()}} : Value{},
               TextOf(workcode, code.name()),
               Value{std::string_view(l.device())}};
}

Result<Cells> SummaryCells(const Rurove::model::Summary& s) {
  auto start = Moment(s.has_ts_start(), s.ts_start());
  if (!start) return fail(std::move(start.error()));
  auto end = Moment(s.has_ts_end(), s.ts_end());
  if (!end) return fail(std::move(end.error()));
  // The total comes from the record as stored; it is not worked out from start and end.
  return Cells{Value{std::string_view(s.name_full())}, *start, *end,
               Value{exporter::Duration{static_cast<std::int64_t>(s.total()), 0}}};
}

const std::vector<std::string>& LogHeaders() {
  static const std::vector<std::string> headers{
      "Código",  "Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia Número", "Incidencia Nombre",
      "Terminal"};
  return headers;
}

}  // namespace

Result<File> PresentsExport(std::string_view name, std::span<const Log> logs) {
  return Workbook<Log>(name, {"Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia"},
                       datastore::EachOfSpan(logs), [](const Log& l) -> Result<Cells> {
                         const Rurove::model::User& who = l.identity_detail();
                         // Same id test as in LogCells, but this layout has five columns and
                         // leaves out the person's code, the workcode number and the device.
                         const bool person = who.id() != 0, workcode = l.workcode_detail().id() != 0;
                         auto ts = Moment(l.has_ts(), l.ts());
                         if (!ts) return fail(std::move(ts.error()));
                         return Cells{TextOf(person, who.name_first()), TextOf(person, who.name_middle()),
                                      TextOf(person, who.name_last()), *ts,
                                      TextOf(workcode, l.workcode_detail().name())};
                       });
}

Result<File> SummaryExportEach(std::string_view name, const datastore::Each<Rurove::model::Summary>& rows) {
  return Workbook<Rurove::model::Summary>(name, {"Nombre", "Entrada", "Salida", "Total"}, rows, SummaryCells);
}

Result<File> SummaryExport(std::string_view name, std::span<const Rurove::model::Summary> rows) {
  return SummaryExportEach(name, datastore::EachOfSpan(rows));
}

Result<File> LogExportEach(std::string_view name, const datastore::Each<Log>& logs) {
  // The record type is spelled out because it can't be deduced through the std::function
  // parameter.
  return Workbook<Log>(name, LogHeaders(), logs, LogCells);
}

Result<File> LogExport(std::string_view name, std::span<const Log> logs) {
  return LogExportEach(name, datastore::EachOfSpan(logs));
}

}  // namespace cooker
