#include "api/testing/sheet.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/fixtures/process.h"

namespace api::testing {

std::vector<std::vector<std::string>> Sheet(const std::string& data, const std::filesystem::path& dir) {
  const auto file = dir / "list.xlsx";
  std::ofstream(file, std::ios::binary) << data;
  const auto run = fixtures::Run(SHEET_PYTHON, {"-c",
                                                "import json, sys, openpyxl\n"
                                                "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                                "print(json.dumps([[\"\" if c is None else str(c) for c in r]"
                                                " for r in ws.iter_rows(values_only=True)]))\n",
                                                file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0) return {};
  return nlohmann::json::parse(run.out).get<std::vector<std::vector<std::string>>>();
}

}  // namespace api::testing
