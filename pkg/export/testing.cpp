/*
 * Reads an exported workbook back through an outside Python reader as JSON for tests, and checks
 * which fields an export message fills.
 */
#include "pkg/export/testing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/process.h"

namespace exporter::testing {

nlohmann::json ReadSheet(const std::string& data, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "read.xlsx";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // reader opens it.
  std::ofstream(file, std::ios::binary) << data;
  const auto run = fixtures::Run(EXPORT_PYTHON, {EXPORT_READER, file.string()});
  EXPECT_EQ(run.exit_code, 0) << EXPORT_PYTHON " " EXPORT_READER " " << file.string() << "\n" << run.err;
  // With exceptions off, output that is not JSON gives a discarded value, tested next.
  nlohmann::json sheet = nlohmann::json::parse(run.out, nullptr, false);
  if (sheet.is_discarded() || !sheet.is_object()) {
    ADD_FAILURE() << "not a reading: " << run.out;
    return nlohmann::json{{"sheets", nlohmann::json::array()},
                          {"max_row", 0},
                          {"max_column", 0},
                          {"cells", nlohmann::json::object()},
                          {"strings", nlohmann::json::array()}};
  }
  return sheet;
}

bool OnlyExportFields(const Rurove::model::File& file) {
  Rurove::model::File rest = file;
  // The clearing is done on a copy; unknown fields also count in the size.
  rest.clear_filename();
  rest.clear_content_type();
  rest.clear_length();
  rest.clear_data();
  return rest.ByteSizeLong() == 0;
}

}  // namespace exporter::testing
