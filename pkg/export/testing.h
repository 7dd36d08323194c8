// Exported workbooks read back for tests, by an independent reader (openpyxl, from Debian's
// python3-openpyxl for /usr/bin/python3): testdata/read_xlsx.py tells what each cell gives.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Rurove/model/file.pb.h"

namespace exporter::testing {

// The first sheet of the workbook `data` ({"sheets", "max_row", "max_column", "cells",
// "strings"}), the file written into `dir` first; a test failure and an empty reading when it
// does not read.
nlohmann::json ReadSheet(const std::string& data, const std::filesystem::path& dir);

// Whether the export file carries nothing beyond `filename`, `content_type`, `length` and `data`.
bool OnlyExportFields(const Rurove::model::File& file);

}  // namespace exporter::testing
