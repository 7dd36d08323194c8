/*
 * Saves the workbook to a file, has a Python child print its first sheet as a JSON array of rows,
 * and parses that output. Both public functions use this one reader and differ in whether cells
 * become text.
 */
#include "api/testing/sheet.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/process.h"

namespace api::testing {
namespace {

// The rows, each cell as its value or, with `text`, as its text.
nlohmann::json read(const std::string& data, const std::filesystem::path& dir, bool text) {
  const auto file = dir / "list.xlsx";
  // The temporary stream closes at the end of this statement, so the file is flushed before Python
  // opens it; a second call with the same `dir` overwrites it.
  std::ofstream(file, std::ios::binary) << data;
  const auto run = fixtures::Run(SHEET_PYTHON, {"-c",
                                                "import json, sys, openpyxl\n"
                                                "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                                "text = sys.argv[2] == 'text'\n"
                                                "cell = lambda c: ('' if c is None else str(c)) if text else c\n"
                                                "iso = lambda v: v.isoformat() if hasattr(v, 'isoformat') else str(v)\n"
                                                "print(json.dumps([[cell(c) for c in r]"
                                                " for r in ws.iter_rows(values_only=True)], default=iso))\n",
                                                file.string(), text ? "text" : "values"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0) return nullptr;
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
  return nlohmann::json::parse(run.out, nullptr, false);
}

}  // namespace

std::vector<std::vector<std::string>> Sheet(const std::string& data, const std::filesystem::path& dir) {
  const nlohmann::json rows = read(data, dir, true);
  // Null from a failed run and a discarded parse both end here as no rows.
  if (!rows.is_array()) return {};
  return rows.get<std::vector<std::vector<std::string>>>();
}

nlohmann::json SheetValues(const std::string& data, const std::filesystem::path& dir) { return read(data, dir, false); }

}  // namespace api::testing
