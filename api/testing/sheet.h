// The first sheet of an exported workbook, as openpyxl reads it, for the tests of exporting
// lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace api::testing {

// Rows of cell texts ("" for an empty cell); the workbook `data` is written into `dir` first.
std::vector<std::vector<std::string>> Sheet(const std::string& data, const std::filesystem::path& dir);

// Rows of cell values as openpyxl gives them (numbers as numbers, dates and times in ISO form,
// null for an empty cell); null when the workbook does not read.
nlohmann::json SheetValues(const std::string& data, const std::filesystem::path& dir);

}  // namespace api::testing
