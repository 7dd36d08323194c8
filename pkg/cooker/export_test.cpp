/*
 * Builds short lists of logs and summaries, runs them through the span-taking exports and reads
 * the finished workbooks back, so that cell contents are compared and not the way they were
 * written. One table holds the cases; a single loop calls each export and then checks either the
 * start of its error text or the file's fields, the row count, the header row and chosen cells.
 * The builders derive their times from one fixed instant, so the expected serials and clock times
 * can be worked out by hand.
 */
#include "pkg/cooker/export.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/export/export.h"
#include "pkg/export/testing.h"
#include "tests/fixtures/tempdir.h"

namespace cooker {
namespace {

using json = nlohmann::json;
using Rurove::model::File;
using Rurove::model::Log;
using Rurove::model::Summary;

// The header texts byte for byte: ó is C3 B3, ú is C3 BA.
const std::string kCodigo =
    "C\xC3\xB3"
    "digo";
const std::string kNumero =
    "Incidencia N\xC3\xBA"
    "mero";
const std::vector<std::string> kPresents = {"Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia"};
const std::vector<std::string> kLogs = {kCodigo,   "Nombre", "Primer Apellido",   "Segundo Apellido",
                                        "Marcaje", kNumero,  "Incidencia Nombre", "Terminal"};
const std::vector<std::string> kSummaries = {"Nombre", "Entrada", "Salida", "Total"};

// 18779 days and 23400 seconds after the start of 1970, hence the expected serial: 25569 + 18779 =
// 44348 for the day, 23400 / 86400 = 0.27083333 for the time.
constexpr std::int64_t kJune1At0830Plus2 = 1622529000;  // 2021-06-01T08:30:00+02:00, 06:30 UTC

// A log of person `n` (id n + 1), one hour after the other from 06:30 UTC, at terminal "T1" with
// work code 5.
Log Punch(int n) {
  Log l;
  l.set_entity(100 + n);
  l.mutable_ts()->set_seconds(kJune1At0830Plus2 + n * 3600);
  l.set_device("T1");
  auto* who = l.mutable_identity_detail();
  who->set_id(n + 1);
  who->set_code("E" + std::to_string(n));
  who->set_name_first("Ana" + std::to_string(n));
  who->set_name_middle("Mora");
  who->set_name_last("Ruiz");
  auto* code = l.mutable_workcode_detail();
  code->set_id(3);
  code->set_number(5);
  code->set_name("Comida");
  return l;
}

// Person i lands in row i + 2: of ten logs the last, code "E9" at 15:30 UTC, is in row 11.
std::vector<Log> Punches(int n) {
  std::vector<Log> out;
  for (int i = 0; i < n; ++i) out.push_back(Punch(i));
  return out;
}

// The end is derived from start and total so that the three agree: 27000 seconds from 06:30 UTC
// end at 14:00.
Summary Day(const std::string& name, std::int64_t start, std::uint32_t total) {
  Summary s;
  s.set_name_full(name);
  s.mutable_ts_start()->set_seconds(start);
  s.mutable_ts_end()->set_seconds(start + total);
  s.set_total(total);
  return s;
}

TEST(AttendanceExports, FixedColumnsReadBack) {
  Log no_middle = Punch(0);
  // The person's record stays, so an empty string cell is expected here, whereas a missing record
  // leaves no cell at all.
  no_middle.mutable_identity_detail()->clear_name_middle();
  no_middle.clear_workcode_detail();  // the work code has no record
  Log out_of_range = Punch(1);
  // One second past 253402300799, the last second of year 9999.
  out_of_range.mutable_ts()->set_seconds(253402300800);  // 10000-01-01
  Summary no_end = Day("Ana", kJune1At0830Plus2, 60);
  no_end.clear_ts_end();

  // The export is held as a function so that it runs inside the loop, under the case's own trace.
  // With `error` set, the other expectations are not looked at.
  struct Case {
    const char* name;
    std::function<datastore::Result<File>()> make;
    std::string filename;
    std::vector<std::string> headers;
    int rows;                           // rows of the sheet, the header's included
    std::map<std::string, json> cells;  // a subset of what the reader tells of the cell; null: empty
    std::string error;                  // the failure's start instead of a file
  };
  // The lambdas capture the records above by reference, so they must be called before the test
  // returns.
  const Case cases[] = {
      {"ten logs: the first in row 2, the tenth in row 11",
       [] { return LogExport("list.logs", Punches(10)); },
       "list.logs.xlsx",
       kLogs,
       11,
       {{"A2", {{"value", "E0"}}},
        {"B2", {{"value", "Ana0"}}},
        {"C2", {{"value", "Mora"}}},
        {"D2", {{"value", "Ruiz"}}},
        {"E2", {{"raw", "44348.27083333333"}, {"format_id", 22}, {"value", "2021-06-01T06:30:00"}}},
        {"F2", {{"value", 5}, {"type", "n"}}},
        {"G2", {{"value", "Comida"}}},
        {"H2", {{"value", "T1"}}},
        {"A11", {{"value", "E9"}}},
        {"E11", {{"value", "2021-06-01T15:30:00"}}},
        {"A12", nullptr}},
       ""},
      {"a log without middle name nor work code record",
       [&] { return LogExport("list.logs", std::vector{no_middle}); },
       "list.logs.xlsx",
       kLogs,
       2,
       {{"B2", {{"value", "Ana0"}}},
        {"C2", {{"type", "s"}, {"value", ""}}},  // an empty text is a string cell, not a shifted row
        {"D2", {{"value", "Ruiz"}}},
        {"F2", nullptr},
        {"G2", nullptr},
        {"H2", {{"value", "T1"}}}},
       ""},
      {"presents",
       [&] {
         return PresentsExport("report.presents", std::vector{no_middle, Punch(1)});
       },
       "report.presents.xlsx",
       kPresents,
       3,
       {{"A2", {{"value", "Ana0"}}},
        {"B2", {{"type", "s"}, {"value", ""}}},
        {"C2", {{"value", "Ruiz"}}},
        {"D2", {{"raw", "44348.27083333333"}, {"format_id", 22}}},
        {"E2", nullptr},
        {"B3", {{"value", "Mora"}}},
        {"E3", {{"value", "Comida"}}}},
       ""},
      {"summaries",
       [] {
         // 27000 / 86400 is exactly 0.3125; 32399 / 86400 is 0.374988426, expected as 0.37498844
         // because the duration goes through a float.
         return SummaryExport("report.summaries", std::vector{Day("Ana Mora", kJune1At0830Plus2, 27000),
                                                              Day("Luis", kJune1At0830Plus2, 32399)});
       },
       "report.summaries.xlsx",
       kSummaries,
       3,
       {{"A2", {{"value", "Ana Mora"}}},
        {"B2", {{"raw", "44348.27083333333"}, {"format_id", 22}}},
        {"C2", {{"value", "2021-06-01T14:00:00"}, {"format_id", 22}}},
        {"D2", {{"raw", "0.3125"}, {"format_id", 21}, {"format", "h:mm:ss"}, {"value", "07:30:00"}}},
        {"D3", {{"raw", "0.37498844"}, {"format_id", 21}}}},
       ""},
      {"an empty log list",
       [] { return LogExport("list.logs", {}); },
       "list.logs.xlsx",
       kLogs,
       1,
       {{"A2", nullptr}},
       ""},
      {"an empty presence report",
       [] { return PresentsExport("report.presents", {}); },
       "report.presents.xlsx",
       kPresents,
       1,
       {},
       ""},
      {"an empty summary report",
       [] { return SummaryExport("report.summaries", {}); },
       "report.summaries.xlsx",
       kSummaries,
       1,
       {},
       ""},
      {"a log time after year 9999",
       [&] {
         // A good log comes first, so the failure of a later row must fail the whole export.
         return LogExport("list.logs", std::vector{Punch(0), out_of_range});
       },
       "",
       {},
       0,
       {},
       "could not parse timestamp: "},
      {"a presence time after year 9999",
       [&] { return PresentsExport("report.presents", std::vector{out_of_range}); },
       "",
       {},
       0,
       {},
       "could not parse timestamp: "},
      {"a summary without its end",
       [&] { return SummaryExport("report.summaries", std::vector{no_end}); },
       "",
       {},
       0,
       {},
       "could not parse timestamp: "},
  };
  // The literals are split because a hex escape takes every hex digit that follows: the "d" of
  // "digo" would join \xB3. The sizes confirm the two-byte letters: 1 + 2 + 4 and 12 + 2 + 4.
  ASSERT_EQ(kCodigo.size(), 7u);
  ASSERT_EQ(kNumero.size(), 18u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = c.make();
    if (!c.error.empty()) {
      ASSERT_FALSE(file);
      EXPECT_TRUE(file.error().text.starts_with(c.error)) << file.error().text;
      continue;
    }
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->filename(), c.filename);
    EXPECT_EQ(file->content_type(), exporter::kExcelContentType);
    EXPECT_GT(file->length(), 0);
    EXPECT_EQ(file->length(), static_cast<std::int64_t>(file->data().size()));
    EXPECT_TRUE(exporter::testing::OnlyExportFields(*file));

    const fixtures::TempDir dir("cooker-export");
    const json sheet = exporter::testing::ReadSheet(file->data(), dir.path());
    EXPECT_EQ(sheet["max_row"], c.rows);
    std::vector<std::string> headers;
    // Reads one column more than there are headers, to catch an extra one. A single letter names
    // the column, which holds up to 26 columns.
    for (std::size_t col = 0; col < c.headers.size() + 1; ++col) {
      const std::string ref = std::string(1, static_cast<char>('A' + col)) + "1";
      headers.push_back(sheet["cells"].contains(ref) ? sheet["cells"][ref]["value"].get<std::string>() : "");
    }
    std::vector<std::string> want = c.headers;
    want.push_back("");  // nothing after the last column
    EXPECT_EQ(headers, want);
    for (const auto& [ref, expected] : c.cells) {
      // Null demands that the cell is absent from the sheet; a cell with empty text would fail
      // here.
      if (expected.is_null()) {
        EXPECT_FALSE(sheet["cells"].contains(ref)) << ref << ": " << sheet["cells"][ref].dump();
        continue;
      }
      // Indexing a const json with a missing key is undefined, so presence is asserted before the
      // lookups below.
      ASSERT_TRUE(sheet["cells"].contains(ref)) << ref;
      for (const auto& [key, value] : expected.items()) EXPECT_EQ(sheet["cells"][ref][key], value) << ref << " " << key;
    }
  }
}

}  // namespace
}  // namespace cooker
