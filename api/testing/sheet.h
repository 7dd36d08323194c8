// The first sheet of an exported workbook, as openpyxl reads it, for the tests of exporting
// lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace api::testing {

// Rows of cell texts ("" for an empty cell); the workbook `data` is written into `dir` first.
std::vector<std::vector<std::string>> Sheet(const std::string& data, const std::filesystem::path& dir);

}  // namespace api::testing
