/*
 * Drives the exporter from outside: records go in through Proto or RecordSheet, or values straight
 * through an Exporter, and the resulting xlsx bytes are read back as JSON and compared cell by
 * cell. The fixture points TMPDIR at a folder of its own, so a test can also count what an export
 * left on disk, after success or failure. In the expected references record i stands on sheet row
 * i + 2, below the header, and columns follow the walk order of the message type, not the order of
 * the request. TMPDIR, the debug log and the export bounds belong to the whole process, so code
 * that changes one here puts it back before the next test.
 */
#include "pkg/export/export.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "pkg/export/testing.h"
#include "tests/fixtures/tempdir.h"

namespace exporter {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Every test gets its own temporary folder as TMPDIR, so it can see what the exporter leaves.
class ExportTest : public ::testing::Test {
 protected:
  // The scratch folder is a child of root_, not root_ itself, so that files the tests write into
  // root_ are not counted as leftovers.
  void SetUp() override {
    fs::create_directory(root_ / "tmp");
    const char* old = getenv("TMPDIR");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (old != nullptr) old_tmpdir_ = old;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // An unset TMPDIR and an empty one are different states; the optional keeps them apart, so the
    // variable is removed again if it was not there before.
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Entries left in the exporter's temporary folder.
  size_t Leftovers() const {
    // Counts direct entries only: a scratch folder with several files in it is 1, not the number
    // of its files.
    return static_cast<size_t>(std::distance(fs::directory_iterator(root_ / "tmp"), fs::directory_iterator()));
  }

  // The first sheet as openpyxl reads it.
  json Read(const std::string& data) { return testing::ReadSheet(data, root_); }

  // Exports to Excel and reads the result back. A failed export is recorded with EXPECT and gives
  // a null JSON value, because ASSERT can only be used in functions that return void.
  json Export(const Records& records, std::vector<std::string> columns = {}) {
    auto file = Proto("list.test", Rurove::model::EXCEL, &records, columns);
    EXPECT_TRUE(file) << file.error();
    if (!file) return {};
    return Read(file->data());
  }

  // Declared before root_, which is initialised from it; members are built in order of
  // declaration.
  fixtures::TempDir tmp_{"export-test"};
  const fs::path root_ = tmp_.path();
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> old_tmpdir_;
};

// A timestamp from raw parts, without a range check, so that tests can also build invalid ones
// such as nanos of -1.
google::protobuf::Timestamp Ts(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// Header texts of row 1, from column A on.
std::vector<std::string> HeaderRow(const json& sheet) {
  std::vector<std::string> out;
  for (int c = 0; c < sheet["max_column"].get<int>(); ++c) {
    // One letter per column, so this holds for sheets of up to 26 columns: c = 0 gives "A1", c =
    // 11 gives "L1".
    const std::string ref = std::string(1, char('A' + c)) + "1";
    // A column without a header cell comes out as an empty text, which keeps the later names at
    // their own positions.
    out.push_back(sheet["cells"].contains(ref) ? sheet["cells"][ref]["value"].get<std::string>() : "");
  }
  return out;
}

// A root without parent and a child that carries a copy of it. Only the child has a deletion time,
// so a test can tell the child's own DeletedAt column from its parent's.
std::vector<Rurove::model::UserGroup> TwoGroups() {
  Rurove::model::UserGroup root;
  root.set_id(1);
  root.set_code("ROOT");
  root.set_name("Company");
  Rurove::model::UserGroup child;
  child.set_id(2);
  child.set_code("SALES");
  child.set_name("Sales");
  child.set_description("front office");
  child.set_parent_id(1);
  *child.mutable_parent() = root;
  *child.mutable_deleted_at() = Ts(1714552215);  // 2024-05-01T08:30:15Z
  return {root, child};
}

// Columns A to E are the group's own fields, F to J the same fields of its parent, K the parent's
// DeletedAt and L the group's own. The parent is walked one level deep: its own parent adds no
// further columns, which would otherwise never end for a type that contains itself.
TEST_F(ExportTest, UserGroupsGiveEveryColumnWithTheParentOnce) {
  const auto groups = TwoGroups();
  const Records records = RecordsOf(groups);
  auto file = Proto("list.userGroups", Rurove::model::EXCEL, &records, std::vector<std::string>{});
  ASSERT_TRUE(file) << file.error();

  EXPECT_EQ(file->filename(), "list.userGroups.xlsx");
  EXPECT_EQ(file->content_type(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(file->length(), static_cast<int64_t>(file->data().size()));
  EXPECT_THAT(file->data(), StartsWith("PK"));
  EXPECT_TRUE(testing::OnlyExportFields(*file));

  const json sheet = Read(file->data());
  EXPECT_EQ(sheet["sheets"], json::array({"Sheet1"}));
  EXPECT_EQ(HeaderRow(sheet), (std::vector<std::string>{"Id", "Code", "Name", "Description", "ParentId", "Id", "Code",
                                                        "Name", "Description", "ParentId", "DeletedAt", "DeletedAt"}));
  EXPECT_EQ(sheet["max_row"], 3);
  const json& c = sheet["cells"];
  EXPECT_EQ(c["A2"]["type"], "n");
  EXPECT_EQ(c["A2"]["value"], 1);
  EXPECT_EQ(c["B2"]["value"], "ROOT");
  // The root's parent id was never set, yet it is written as the number 0: an unset number has a
  // cell, while an unset message such as DeletedAt has none.
  EXPECT_EQ(c["E2"]["value"], 0);
  // The root group has no parent: its parent columns stay empty.
  for (const char* ref : {"F2", "G2", "H2", "K2", "L2"}) EXPECT_FALSE(c.contains(ref)) << ref;
  EXPECT_EQ(c["D3"]["value"], "front office");
  EXPECT_EQ(c["E3"]["value"], 1);
  EXPECT_EQ(c["F3"]["value"], 1);
  EXPECT_EQ(c["H3"]["value"], "Company");
  // L is the last column because the group's own DeletedAt comes after everything of the parent;
  // the reader gives date cells back without a zone.
  EXPECT_EQ(c["L3"]["type"], "d");
  EXPECT_EQ(c["L3"]["value"], "2024-05-01T08:30:15");
  EXPECT_EQ(Leftovers(), 0u);
}

// Covers nested messages two levels down (group.parent.name), a bool, a named and an unnamed enum
// value, and a timestamp, all in one row.
TEST_F(ExportTest, DevicesFlattenTheirGroupAndWriteEnumsByName) {
  Rurove::model::Device d;
  d.set_id(7);
  d.set_group_id(3);
  d.mutable_group()->set_id(3);
  d.mutable_group()->set_name("Gate");
  d.mutable_group()->mutable_parent()->set_name("Site");
  d.set_name("Door 1");
  d.set_disabled(true);
  d.set_type(Rurove::model::ATTENDANCE);
  d.set_driver(static_cast<Rurove::model::Driver>(99));  // a number without a name
  *d.mutable_last_connection() = Ts(1714552215);
  const std::vector<Rurove::model::Device> devices{d};

  // Requested out of order, with a key that is no column: columns follow the walk order.
  const json sheet = Export(RecordsOf(devices), {"lastConnection", "type", "nope", "name", "group.parent.name",
                                                 "driver", "disabled", "group.name"});
  // The three "Name" headers are group.name, group.parent.name and name: a header gives the
  // field's own name, not its path, so only the position tells them apart. The unknown key "nope"
  // neither fails nor takes a column.
  EXPECT_EQ(HeaderRow(sheet),
            (std::vector<std::string>{"Name", "Name", "Name", "Disabled", "Driver", "Type", "LastConnection"}));
  const json& c = sheet["cells"];
  EXPECT_EQ(c["A2"]["value"], "Gate");
  EXPECT_EQ(c["B2"]["value"], "Site");
  EXPECT_EQ(c["C2"]["value"], "Door 1");
  EXPECT_EQ(c["D2"]["type"], "b");
  EXPECT_EQ(c["D2"]["value"], true);
  // An enum number without a name is written as its digits, so the value is not lost.
  EXPECT_EQ(c["E2"]["value"], "99");
  EXPECT_EQ(c["F2"]["type"], "s");
  EXPECT_EQ(c["F2"]["value"], "ATTENDANCE");
  EXPECT_EQ(c["G2"]["type"], "d");
  // Format 22 is one of the built-in date and time formats; without a date format the cell would
  // be shown as a bare serial number.
  EXPECT_EQ(c["G2"]["format_id"], 22);
}

// Keys are the lower camel case field names, joined by dots for nested messages, while the header
// texts start with a capital.
TEST_F(ExportTest, TheColumnsSelectionPicksByKey) {
  std::vector<Rurove::model::User> users(2);
  users[0].set_code("U1");
  users[0].set_name_first("Ana");
  users[0].set_name_last("Lee");
  users[1].set_code("U2");
  users[1].set_name_first("Bo");
  const json sheet = Export(RecordsOf(users), {"nameFirst", "code"});
  EXPECT_EQ(HeaderRow(sheet), (std::vector<std::string>{"Code", "NameFirst"}));
  const json& c = sheet["cells"];
  EXPECT_EQ(c["A2"]["value"], "U1");
  EXPECT_EQ(c["B2"]["value"], "Ana");
  EXPECT_EQ(c["A3"]["value"], "U2");
  EXPECT_EQ(c["B3"]["value"], "Bo");
  // NameLast was set on the first user but not asked for, so nothing may appear in a third column.
  EXPECT_EQ(sheet["max_column"], 2);

  // The root has no parent, so its row is empty, but it still takes row 2: the child's value stays
  // on row 3 and rows keep matching records.
  const auto groups = TwoGroups();
  const json parents = Export(RecordsOf(groups), {"parent.name"});
  EXPECT_EQ(HeaderRow(parents), (std::vector<std::string>{"Name"}));
  EXPECT_FALSE(parents["cells"].contains("A2"));
  EXPECT_EQ(parents["cells"]["A3"]["value"], "Company");
}

// Works without a record to look at because RecordsOf takes the message type from the template
// argument, so the header can be built from the descriptor alone.
TEST_F(ExportTest, AnEmptyListGivesTheHeaderRowOnly) {
  const std::vector<Rurove::model::UserGroup> none;
  const Records records = RecordsOf(none);
  auto file = Proto("list.userGroups", Rurove::model::EXCEL, &records, std::vector<std::string>{"code", "name"});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->filename(), "list.userGroups.xlsx");
  EXPECT_FALSE(file->content_type().empty());
  EXPECT_GT(file->length(), 0);
  EXPECT_EQ(file->length(), static_cast<int64_t>(file->data().size()));
  const json sheet = Read(file->data());
  EXPECT_EQ(sheet["max_row"], 1);
  EXPECT_EQ(HeaderRow(sheet), (std::vector<std::string>{"Code", "Name"}));
}

// Spreadsheets store a moment as a day count in which 1900 wrongly has a February 29. So
// 1900-01-15 is serial 15, but 1900-03-01, 59 days after January 1, is serial 61 and not 60. The
// cases lie on both sides of that jump and at both ends of the range of years.
TEST_F(ExportTest, DateTimesAreSerialNumbersWithFormat22) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* type;
    // What the reader gives back: no zone for a date cell, but a trailing Z where the moment was
    // kept as text.
    const char* value;
  };
  const Case cases[] = {
      {1714552215, 0, "d", "2024-05-01T08:30:15"},
      {0, 500'000'000, "d", "1970-01-01T00:00:00.500000"},
      {-2208988800 + 14 * 86400, 0, "d", "1900-01-15T00:00:00"},  // before the format's false leap day
      {-2203891200, 0, "d", "1900-03-01T00:00:00"},
      {253402300799, 0, "d", "9999-12-31T23:59:59"},
      // No serial exists before 1900: the moment keeps its text.
      {-2208988800 - 86400, 0, "s", "1899-12-31T00:00:00Z"},
  };
  std::vector<Rurove::model::User> users;
  for (const Case& c : cases) {
    users.emplace_back();
    *users.back().mutable_created_at() = Ts(c.seconds, c.nanos);
  }
  // This user lands on row 8, after the six cases on rows 2 to 7, and its column B has to stay
  // without a cell.
  users.emplace_back();  // no created_at at all
  // code comes before createdAt in the walk, so the times are in column B. The codes are unset,
  // which leaves column A with nothing but its header.
  const json sheet = Export(RecordsOf(users), {"createdAt", "code"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& cell = sheet["cells"]["B" + std::to_string(i + 2)];
    EXPECT_EQ(cell["type"], cases[i].type) << cases[i].value;
    EXPECT_EQ(cell["value"], cases[i].value);
    if (std::string(cases[i].type) == "d") {
      EXPECT_EQ(cell["format_id"], 22) << cases[i].value;
    }
  }
  EXPECT_FALSE(sheet["cells"].contains("B" + std::to_string(std::size(cases) + 2)));
}

// A duration is the fraction of a day it makes: 27000 s / 86400 = 0.3125. At single precision
// 32399 s gives 0.37498844 where a double would give 0.374988425..., so the expected texts pin the
// rounding.
TEST_F(ExportTest, DurationsAreDaysAtSinglePrecisionWithFormat21) {
  struct Case {
    Duration value;
    const char* days;  // the shortest decimal of the float
  };
  const Case cases[] = {
      {{27000, 0}, "0.3125"},
      {{32399, 0}, "0.37498844"},
      {{0, 0}, "0"},
      {{43200, 500'000'000}, "0.5000058"},
  };
  auto excel = NewExcel();
  ASSERT_TRUE(excel) << excel.error();
  // No header is written here, yet row 0 is still sheet row 2: the header's row stays reserved.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE((*excel)->Cell(0, static_cast<int>(i), cases[i].value));
  }
  auto bytes = (*excel)->Bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  const json sheet = Read(*bytes);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& cell = sheet["cells"]["A" + std::to_string(i + 2)];
    // The sheet's text may carry the double's digits; the number is the same.
    EXPECT_EQ(std::stod(cell["raw"].get<std::string>()), std::stod(cases[i].days)) << i;
    EXPECT_EQ(cell["format_id"], 21) << i;
    EXPECT_EQ(cell["format"], "h:mm:ss") << i;
  }
}

// Values at the edge of what a cell can hold have to come back with the right type and content, or
// be turned into text in a known way, and never quietly lose digits.
TEST_F(ExportTest, ValuesKeepTheirKind) {
  Rurove::model::File f;
  // Above the largest signed 32-bit number, so it would come back negative if it passed through an
  // int32_t.
  f.set_id(4000000000u);
  f.set_length(int64_t{1} << 60);  // beyond what a spreadsheet number holds exactly
  // The length is given because the data starts with a NUL byte, at which a plain C string would
  // end.
  f.set_data(std::string("\x00\x01\xff<&", 5));
  // 19 bytes with a control character, a stray 0xFF and a NUL inside. The literal _x0041_ looks
  // like the format's own escape for "A" and must not be read back as one.
  f.set_filename(std::string("a\x01z _x0041_ \xff end\0!", 19));
  // Longer than the 32767 characters a cell can hold; the text is cut to that length instead of
  // failing the export.
  f.set_content_type(std::string(40000, 'x'));
  Rurove::model::Log log;
  log.set_altitude(0.1f);
  log.set_latitude(-12.5);
  log.set_speed(std::numeric_limits<float>::quiet_NaN());
  Rurove::model::User u;
  u.add_groups_id(1);
  u.add_groups_id(22);
  u.add_groups_name("a b");
  u.add_groups_name("c");
  u.set_thumbnail("\x89PNG");

  const json files = Export(RecordsOf(std::vector{f}), {"id", "length", "data", "filename", "contentType"});
  EXPECT_EQ(HeaderRow(files), (std::vector<std::string>{"Id", "Filename", "Length", "Data", "ContentType"}));
  const json& c = files["cells"];
  EXPECT_EQ(c["A2"]["value"], 4000000000u);
  // Control characters, NUL and a literal escape come back as written; the stray byte is replaced.
  EXPECT_EQ(c["B2"]["type"], "s");
  EXPECT_THAT(files["strings"].get<std::vector<std::string>>(),
              ::testing::Contains(std::string("a\x01z _x0041_ \xef\xbf\xbd end\0!", 21)));
  // 2^60 is above 2^53, up to which a double holds every whole number, so it is written as text to
  // keep all its digits.
  EXPECT_EQ(c["C2"]["type"], "s");
  EXPECT_EQ(c["C2"]["value"], "1152921504606846976");
  // The five bytes 00 01 FF 3C 26 in base64: the first three give "AAH/", the last two "PCY=".
  EXPECT_EQ(c["D2"]["value"], "AAH/PCY=");
  EXPECT_EQ(c["E2"]["value"].get<std::string>().size(), 32767u);

  const json logs = Export(RecordsOf(std::vector{log}), {"altitude", "latitude", "speed"});
  EXPECT_EQ(logs["cells"]["A2"]["value"], -12.5);
  // The float 0.1f is written by its shortest decimal; widened to a double first, it would read
  // 0.10000000149...
  EXPECT_EQ(logs["cells"]["B2"]["value"], 0.1);
  // A number cell cannot hold NaN, so it becomes a text.
  EXPECT_EQ(logs["cells"]["C2"]["value"], "NaN");

  const json users = Export(RecordsOf(std::vector{u}), {"groupsId", "groupsName", "thumbnail"});
  // A repeated field takes one cell, its elements in brackets with a space between them. The
  // elements "a b" and "c" therefore give "[a b c]", in which their borders can no longer be seen.
  EXPECT_EQ(users["cells"]["A2"]["value"], "[1 22]");
  EXPECT_EQ(users["cells"]["B2"]["value"], "[a b c]");
  EXPECT_EQ(users["cells"]["C2"]["value"], "iVBORw==");
}

// An empty text is a cell holding "" (a reader tells it from no cell), in the first column, the
// last and between, in any row; no value leaves no cell. A list's empty field takes no cell.
TEST_F(ExportTest, AnEmptyTextIsAnEmptyStringCell) {
  auto made = NewExcel();
  ASSERT_TRUE(made) << made.error();
  Exporter& x = **made;
  ASSERT_TRUE(x.Header(std::vector<std::string>{"A", "B", "C"}));
  // Written straight through Cell, where an empty string_view and a monostate Value differ: the
  // first is a cell with an empty text, the second no cell at all.
  const std::vector<std::vector<Value>> rows = {{std::string_view(), std::string_view("x"), std::string_view()},
                                                {std::string_view(), Value{}, std::string_view()},
                                                {std::string_view("y"), std::string_view(), Value{}}};
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      ASSERT_TRUE(x.Cell(static_cast<int>(c), static_cast<int>(r), rows[r][c])) << r << "," << c;
    }
  }
  auto bytes = x.Bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  const json sheet = Read(*bytes);
  // Three data rows and the header's row.
  EXPECT_EQ(sheet["max_row"], 4);
  const json& cells = sheet["cells"];
  for (const char* ref : {"A2", "C2", "A3", "C3", "B4"}) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(cells.contains(ref)) << cells.dump();
    EXPECT_EQ(cells[ref]["type"], "s");
    EXPECT_EQ(cells[ref]["value"], "");
  }
  EXPECT_EQ(cells["B2"]["value"], "x");
  EXPECT_EQ(cells["A4"]["value"], "y");
  EXPECT_FALSE(cells.contains("B3")) << cells["B3"].dump();
  EXPECT_FALSE(cells.contains("C4")) << cells["C4"].dump();
  EXPECT_EQ(Leftovers(), 0u);

  // The same emptiness through a record: the unset name leaves no cell, since the walk over a
  // message skips empty texts before they reach the writer.
  Rurove::model::UserGroup unnamed;
  unnamed.set_id(7);
  unnamed.set_code("G7");
  const json list = Export(RecordsOf(std::vector{unnamed}), {"id", "code", "name"});
  EXPECT_EQ(list["cells"]["B2"]["value"], "G7");
  EXPECT_FALSE(list["cells"].contains("C2")) << list["cells"]["C2"].dump();
}

// Each case breaks one step, from choosing the writer to writing a single value, and checks the
// start of the error text and that the scratch folder is empty again.
TEST_F(ExportTest, FailuresNameTheirCause) {
  const auto groups = TwoGroups();
  // Records holds pointers, not copies, so groups and the vectors below have to outlive the table
  // of cases. The copies made from it share the same rows.
  const Records good = RecordsOf(groups);
  Records untyped = good;
  untyped.type = nullptr;
  Records mixed = good;
  const Rurove::model::User stranger;
  // The third record, index 2: two rows are already in the sheet when it is refused, so cleaning
  // up a half-written workbook is covered too.
  mixed.rows.push_back(&stranger);
  // The first user has no time and is written; the second is one second past the end of year 9999.
  std::vector<Rurove::model::User> bad_time(2);
  *bad_time[1].mutable_created_at() = Ts(253402300800);
  std::vector<Rurove::model::User> bad_nanos(1);
  *bad_nanos[0].mutable_updated_at() = Ts(0, -1);
  const Records late = RecordsOf(bad_time);
  const Records negative = RecordsOf(bad_nanos);

  struct Case {
    const char* name;
    Rurove::model::Export kind;
    const Records* records;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"no export", Rurove::model::NO_EXPORT, &good, "no export selected"},
      {"pdf", Rurove::model::PDF, &good, "no exporter for export kind PDF"},
      {"unknown kind", static_cast<Rurove::model::Export>(9), &good, "no exporter for export kind 9"},
      {"no list", Rurove::model::EXCEL, nullptr, "data should be a slice"},
      {"no type", Rurove::model::EXCEL, &untyped,
       "could not get columns: could not get columns: data should be pointer: nil"},
      {"mixed types", Rurove::model::EXCEL, &mixed,
       "data should be a slice of Rurove.model.UserGroup: record 2 is Rurove.model.User"},
      {"year 10000", Rurove::model::EXCEL, &late, "could not parse timestamp: "},
      {"negative nanos", Rurove::model::EXCEL, &negative, "could not parse timestamp: "},
  };
  for (const Case& c : cases) {
    auto file = Proto("list.x", c.kind, c.records, std::vector<std::string>{});
    ASSERT_FALSE(file) << c.name;
    EXPECT_THAT(file.error(), StartsWith(c.error)) << c.name;
    // Nothing stays behind, whichever step failed.
    EXPECT_EQ(Leftovers(), 0u) << c.name;
  }
}

// Follows one exporter through its life: a folder on creation, header and cells, refused cells,
// the bytes, and then refusal of everything further.
TEST_F(ExportTest, TheWorkbookLivesInAPrivateFolderUntilItIsRead) {
  auto x = NewExcel();
  ASSERT_TRUE(x) << x.error();
  ASSERT_EQ(Leftovers(), 1u);
  const fs::path dir = fs::directory_iterator(root_ / "tmp")->path();
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Only the owner may enter the folder, since exported records lie in it while the file is
  // written.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The empty names take no column, so First goes to A and Second to B.
  ASSERT_TRUE((*x)->Header(std::vector<std::string>{"", "First", "", "Second"}));
  // Within one row cells may come in any column order; only a row already left is closed.
  ASSERT_TRUE((*x)->Cell(1, 0, Value{std::string_view("b")}));
  ASSERT_TRUE((*x)->Cell(0, 0, Value{int64_t{-3}}));
  EXPECT_FALSE((*x)->Cell(0, 1048575, Value{true}));  // one past the last row under the header
  // Columns count from 0 and a sheet has 16384 of them, so the last valid one is 16383.
  EXPECT_FALSE((*x)->Cell(16384, 0, Value{true}));
  // Nanos go up to 999,999,999. None of these three refusals harms the workbook: the bytes still
  // come out, and A2 keeps its -3.
  EXPECT_FALSE((*x)->Cell(0, 0, Value{DateTime{0, 1'000'000'000}}));
  EXPECT_EQ((*x)->Extension(), "xlsx");
  auto bytes = (*x)->Bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  // The folder goes as soon as the bytes are read, not only when the exporter is destroyed.
  EXPECT_EQ(Leftovers(), 0u);
  EXPECT_FALSE((*x)->Bytes());
  EXPECT_FALSE((*x)->Cell(0, 0, Value{true}));

  const json sheet = Read(*bytes);
  EXPECT_EQ(HeaderRow(sheet), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(sheet["cells"]["A2"]["value"], -3);
  EXPECT_EQ(sheet["cells"]["B2"]["value"], "b");

  // An exporter dropped before its bytes are read cleans up too.
  ASSERT_TRUE(NewExcel());
  // The unnamed exporter is destroyed within its own statement, so it is already gone when this
  // counts.
  EXPECT_EQ(Leftovers(), 0u);
}

// A mount namespace of this (forked) process's own, as root or as a user mapped to root in a user
// namespace of its own: false where neither is allowed.
bool OwnMounts() {
  // Read before unshare: in a new user namespace without a map, getuid and getgid no longer return
  // the real ids.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The stream is closed at the end of the statement, so each text has reached the kernel before
    // the next file is written.
    auto put = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
    // An unprivileged process must give up setgroups before the kernel accepts its gid_map.
    put("/proc/self/setgroups", "deny");
    // Maps one id, as "inside outside count": for user 1000 the line is "0 1000 1", which makes
    // that user root inside the namespace.
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Makes the whole mount tree private, so that what the child mounts does not spread to the
  // parent's namespace.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The uncompressed size of the sheet inside an xlsx, used as a measure of whether it is complete.
// The data goes to a file first because ZipEntrySize reads from a path; 0 stands for a file whose
// entry could not be found.
std::uintmax_t SheetSize(const std::string& data, const fs::path& file) {
  std::ofstream(file, std::ios::binary) << data;
  auto size = ZipEntrySize(file, "xl/worksheets/sheet1.xml");
  return size ? *size : 0;
}

// The temporary folder a small file system of its own, from too small for the sheet's rows to
// room for the whole workbook: each export either gives the whole sheet or fails with the folder
// named as full, never a sheet cut short (the library does not check its scratch writes), and
// leaves nothing in the folder.
TEST_F(ExportTest, AFullTemporaryFolderIsSaidAndNeverGivesACutSheet) {
  std::vector<Rurove::model::UserGroup> groups(2000);
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i].set_id(static_cast<uint32_t>(i + 1));
    groups[i].set_code("G" + std::to_string(i));
    // 300 filler characters in each of 2000 names make at least 600,000 bytes of sheet text, so
    // the smallest file systems below cannot hold it.
    groups[i].set_name("Group " + std::to_string(i) + std::string(300, 'n'));
  }
  const Records records = RecordsOf(groups);
  // The reference, written in the ordinary temporary folder with enough room.
  auto whole = Proto("list.usergroups", Rurove::model::EXCEL, &records, std::vector<std::string>{});
  ASSERT_TRUE(whole) << whole.error();
  const std::uintmax_t want = SheetSize(whole->data(), root_ / "whole.xlsx");
  ASSERT_GT(want, 600'000u);

  const fs::path small = root_ / "small";
  fs::create_directory(small);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // A child process, because the mounts and the changed TMPDIR must not touch the process that
  // runs the other tests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain code only here: the child reports each size's outcome on the pipe, "KiB sheet-size
    // leftovers" or "KiB ! leftovers error".
    close(out[0]);
    // The exit codes tell the parent what happened: 77 means no namespace is allowed here and
    // skips the test, 78 means a mount failed and fails it. _exit leaves at once, without running
    // the copied test framework any further.
    if (!OwnMounts()) _exit(77);
    setenv("TMPDIR", small.c_str(), 1);
    std::ostringstream report;
    for (int kib = 64; kib <= 2048; kib += 64) {
      if (mount("export-test", small.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) != 0)
        _exit(78);
      auto file = Proto("list.usergroups", Rurove::model::EXCEL, &records, std::vector<std::string>{});
      // Counted before the sheet is measured, while the small file system is still mounted.
      const auto left = std::distance(fs::directory_iterator(small), fs::directory_iterator());
      report << kib << " ";
      if (file) {
        // Written to root_, outside the small file system, so that measuring does not use up the
        // space under test.
        report << SheetSize(file->data(), root_ / "small.xlsx") << " " << left << "\n";
      } else {
        report << "! " << left << " " << file.error() << "\n";
      }
      // Unmounting discards the contents, so the next size starts with an empty folder.
      umount(small.c_str());
    }
    const std::string text = report.str();
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read below would never see the end of the
  // pipe.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Drained before waitpid: a child blocked on a full pipe could not exit while the parent waited
  // for it.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the small file system was not mounted";

  // Stops before the amount, which depends on how far the export got when the space ran out.
  const std::string full = "could not get file bytes: could not write to buffer: the temporary folder " +
                           small.string() + " is full: this export needs ";
  int failed = 0, whole_sheets = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kib, size;
    long left = -1;
    // A success line reads "2048 <size> 0", a failure line "64 ! 0 <error>", so the second word
    // decides which one it is.
    words >> kib >> size >> left;
    EXPECT_EQ(left, 0) << line;
    if (size == "!") {
      ++failed;
      std::string error;
      // The rest of the line is the error; std::ws drops the blank in front of it.
      std::getline(words >> std::ws, error);
      EXPECT_THAT(error, StartsWith(full)) << kib << " KiB";
    } else {
      ++whole_sheets;
      EXPECT_EQ(size, std::to_string(want)) << kib << " KiB: a sheet cut short";
    }
  }
  // The sizes cover both sides of what the export needs.
  EXPECT_GT(failed, 0) << text;
  EXPECT_GT(whole_sheets, 0) << text;
}

// 10 MiB of rows twice over is about 21 MB, and the finished file brings it to 22. If the failure
// came while rows were still being written, their final size is not known, so the text says "more
// than" instead of "about". An error other than a full folder gives the system's own text and no
// amount.
TEST(ExportScratch, AFailedWriteIsSaidWithItsCause) {
  EXPECT_EQ(ScratchFailed("/tmp", ENOSPC, 10u << 20, false),
            "could not write to buffer: the temporary folder /tmp is full: this export needs about 22 MB there "
            "(twice its sheet's text, and the file; TMPDIR names the folder)");
  EXPECT_EQ(ScratchFailed("/var/tmp", EDQUOT, 3u << 20, true),
            "could not write to buffer: the temporary folder /var/tmp is full: this export needs more than 7 MB "
            "there (twice its sheet's text, and the file; TMPDIR names the folder)");
  EXPECT_EQ(ScratchFailed("/tmp", EIO, 0, false),
            "could not write to buffer: a write to the temporary folder /tmp failed: Input/output error");
  EXPECT_TRUE(ScratchFull("/tmp", ENOSPC));
}

// A global, because SetDebugLog takes a plain function pointer, which cannot carry captured state.
std::vector<std::string> debug_lines;
void CollectDebug(std::string_view line) { debug_lines.emplace_back(line); }

TEST_F(ExportTest, OneDebugLinePerExport) {
  debug_lines.clear();
  SetDebugLog(&CollectDebug);
  const auto groups = TwoGroups();
  Export(RecordsOf(groups));
  // Back to the start value, so that later exports do not add lines here.
  SetDebugLog(nullptr);
  EXPECT_EQ(debug_lines, std::vector<std::string>{"export total records: 2"});
}

// A sheet written record by record holds each record only while it is added: the rows come out
// in order under the header Columns gives, the texts written in the sheet itself (inline
// strings, which a reader opens without a shared table), and a record of another type is refused.
TEST_F(ExportTest, ASheetTakesItsRecordsOneAtATime) {
  constexpr int kRows = 3000;
  auto sheet = RecordSheet::Open(Rurove::model::EXCEL, Rurove::model::UserGroup::descriptor(),
                                 std::vector<std::string>{"id", "code", "name"});
  ASSERT_TRUE(sheet) << sheet.error();
  // One record object is changed and added again for each row; had the sheet kept a reference to
  // it, all rows would show the last values.
  Rurove::model::UserGroup g;
  for (int i = 1; i <= kRows; ++i) {
    g.set_id(static_cast<uint32_t>(i));
    g.set_code("G" + std::to_string(i));
    // Odd rows start with a blank, which XML readers may drop unless it is marked as significant;
    // even rows hold non-ASCII letters and characters that XML has to escape.
    g.set_name(i % 2 ? " leading blank" : "Ñandú & <co>");
    ASSERT_TRUE(sheet->Add(g));
  }
  const auto wrong = sheet->Add(Rurove::model::Device());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "data should be a slice of Rurove.model.UserGroup: record 3000 is Rurove.model.Device");
  // The refused record has index 3000, after 0 to 2999. It is not counted, and the sheet can still
  // be finished.
  EXPECT_EQ(sheet->rows(), static_cast<size_t>(kRows));
  auto file = sheet->Finish("list.userGroups");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->filename(), "list.userGroups.xlsx");
  EXPECT_EQ(file->length(), static_cast<int64_t>(file->data().size()));

  const json read = Read(file->data());
  EXPECT_EQ(HeaderRow(read), (std::vector<std::string>{"Id", "Code", "Name"}));
  EXPECT_EQ(read["max_row"], kRows + 1);
  // 6003 in all: a code and a name in each of 3000 rows, and three header texts. The ids are
  // numbers and do not count.
  EXPECT_EQ(read["inline"], 2 * kRows + 3) << "every text is written in the sheet";
  const json& c = read["cells"];
  EXPECT_EQ(c["A2"]["value"], 1);
  EXPECT_EQ(c["B2"]["value"], "G1");
  EXPECT_EQ(c["C2"]["value"], " leading blank");
  EXPECT_EQ(c["C3"]["value"], "Ñandú & <co>");
  const std::string last = std::to_string(kRows + 1);
  EXPECT_EQ(c["A" + last]["value"], kRows);
  EXPECT_EQ(c["B" + last]["value"], "G" + std::to_string(kRows));
  EXPECT_EQ(Leftovers(), 0u);
}

// Exports beyond the bound wait for a turn; one whose call's deadline has passed, or whose wait
// reaches the longest, fails naming the bound.
TEST(ExportTurns, OneBeyondTheBoundWaitsAndOnePastItsDeadlineFails) {
  // One export at a time and one waiting; the long limit keeps the waiter from giving up during
  // the test.
  SetExportBounds(1, 1, std::chrono::seconds(60));
  auto first = WaitTurn(std::nullopt);
  ASSERT_TRUE(first) << first.error();
  std::promise<bool> got;
  auto second = got.get_future();
  // The turn the thread gets is a temporary, given up right after the promise is set.
  std::thread waiter([&got] { got.set_value(static_cast<bool>(WaitTurn(std::nullopt))); });
  // The timeout is the expected outcome: the only place is held by first, so the thread cannot
  // have got one.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // The one that may wait is waiting: another is refused at once.
  for (int i = 0; i < 250 && WaitingExports() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto beyond = WaitTurn(std::nullopt);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "too many exports at once: 1 are being written and 1 wait (server.max_waiting_exports)");

  // Room for a second waiter, so that the next call is not refused for the number waiting and
  // reaches the check of its deadline, which passed a second ago.
  SetExportBounds(1, 2, std::chrono::seconds(60));
  const auto late = WaitTurn(std::chrono::system_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(),
            "too many exports at once: 1 are being written (server.max_concurrent_exports); gave up after 0.0s");

  *first = Turn();  // given up: the waiting one goes
  // Blocks until the thread has its turn, which the empty Turn assigned above made free.
  EXPECT_TRUE(second.get());
  waiter.join();
  // After the join, when nobody waits any more, the bounds go back to any number at once, so other
  // tests are not held up.
  SetExportBounds(0, 0, std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace exporter
