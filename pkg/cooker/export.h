// The attendance spreadsheets: the presence report, the daily summaries and a list of logs as
// xlsx workbooks with fixed Spanish headers, whatever columns a request names. Row 1 holds the
// headers, the record at position i row i + 2; times show as UTC date-times.
//
//   auto file = cooker::PresentsExport("report.presents", page->data);   // "report.presents.xlsx"
//
// A log whose person or work code has no record (its detail comes empty, id 0) gets empty cells
// where that record's fields would go. A log's `ts`, or a summary's `ts_start` or `ts_end`, that
// is absent or outside years 1 to 9999 fails the export with "could not parse timestamp: ...";
// a workbook that cannot be written out with "could not get file bytes: ...". The File carries
// `filename`, `content_type`, `length` and `data` only.
#pragma once

#include <span>
#include <string_view>

#include "Rurove/model/file.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/report.pb.h"
#include "datastore/each.h"
#include "datastore/error.h"

namespace cooker {

// "Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia".
datastore::Result<Rurove::model::File> PresentsExport(std::string_view name, std::span<const Rurove::model::Log> logs);
// "Nombre", "Entrada", "Salida", "Total" (the worked time as a duration).
datastore::Result<Rurove::model::File> SummaryExport(std::string_view name,
                                                     std::span<const Rurove::model::Summary> rows);
// The same for the rows as `rows` hands them over, none kept; a failure of `rows` is the export's.
datastore::Result<Rurove::model::File> SummaryExportEach(std::string_view name,
                                                         const datastore::Each<Rurove::model::Summary>& rows);
// "Código", "Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia Número",
// "Incidencia Nombre", "Terminal" (the log's own terminal code). The logs are written as `logs`
// hands them over, none kept; a failure of `logs` is the export's.
datastore::Result<Rurove::model::File> LogExportEach(std::string_view name,
                                                     const datastore::Each<Rurove::model::Log>& logs);
datastore::Result<Rurove::model::File> LogExport(std::string_view name, std::span<const Rurove::model::Log> logs);

}  // namespace cooker
