#include "pkg/sap/sap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/erpfile.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/workcode.h"
#include "tests/fixtures/tempdir.h"

namespace sap {
namespace {

namespace fs = std::filesystem;
using Rurove::model::Log;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kPunch = 1614834367;   // 2021-03-04 05:06:07 UTC
constexpr std::int64_t kStored = 1614834600;  // 2021-03-04 05:10:00 UTC

// The 37 empty fields, the constant and the last empty field after the work code.
const std::string kTail = std::string(38, '|') + "0|\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Log punch(std::uint32_t id, std::uint32_t entity, std::uint32_t workcode, std::string device = "T1",
          std::int64_t ts = kPunch, Rurove::model::Type type = Rurove::model::ATTENDANCE,
          Rurove::model::Event event = Rurove::model::IDENTIFY_SUCCESS_FINGER) {
  Log l;
  l.set_id(id);
  l.set_entity(entity);
  l.set_workcode(workcode);
  l.set_device(std::move(device));
  l.mutable_ts()->set_seconds(ts);
  l.mutable_created_at()->set_seconds(kStored);
  l.set_type(type);
  l.set_event(event);
  return l;
}

// Runs each test in a working folder of its own: the file lives in the working directory.
class InFolder {
 public:
  InFolder() : dir_("sap_test"), old_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InFolder() { fs::current_path(old_); }
  fs::path file() const { return dir_ / std::string(kFileName); }

 private:
  fixtures::TempDir dir_;
  fs::path old_;
};

TEST(StrPad, PadsByMode) {
  struct Case {
    std::string input;
    int width;
    std::string pad, mode, want;
  };
  const Case cases[] = {
      {"ab", 5, "xy", "BOTH", "xabxy"},      {"ab", 5, "xy", "LEFT", "yxyab"}, {"ab", 5, "xy", "RIGHT", "abxyx"},
      {"abcdef", 5, "xy", "LEFT", "abcdef"}, {"ab", 5, "xy", "left", ""},      {"42", 8, " ", "LEFT", "      42"},
      {"", 4, " ", "LEFT", "    "},          {"ab", 6, " ", "BOTH", "  ab  "},
  };
  for (const auto& c : cases) EXPECT_EQ(StrPad(c.input, c.width, c.pad, c.mode), c.want) << c.input << " " << c.mode;
}

TEST(SaveLogs, AppendsAndCreates) {
  InFolder folder;
  // The usual umask would take the group's write bit off a file the ERP side must empty.
  const mode_t old = umask(022);
  ASSERT_TRUE(SaveLogs(""));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(folder.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(slurp(folder.file()), "");

  ASSERT_TRUE(SaveLogs("a\n"));
  ASSERT_TRUE(SaveLogs("b\n"));
  EXPECT_EQ(slurp(folder.file()), "a\nb\n");
}

TEST(SaveLogs, AFailedWriteIsAnError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  InFolder folder;
  fs::create_symlink("/dev/full", folder.file());
  auto s = SaveLogs("a\n");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, StartsWith("can't write string: write sap_log_temp.dat: "));
}

TEST(SetLogs, NeedsTheStore) {
  auto s = SetLogs(nullptr, std::vector<Log>{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "database has not been instanciated");
}

class SapFile : public datastore::testing::StoreTest {
 protected:
  void SetUpStore() override {
    person("A123", 5, Rurove::model::SYNC_SAP);
    person("1234567890", 6, Rurove::model::SYNC_SAP);
    person("42", 7, Rurove::model::SYNC_SAP);
    person("LOCAL", 8, Rurove::model::SYNC_NONE);
    workcode("7", 3);
    workcode("LONGCODE", 4);
    folder_.emplace();
  }
  void TearDown() override {
    folder_.reset();
    StoreTest::TearDown();
  }

  void person(const std::string& code, std::uint32_t number, Rurove::model::EntitySync sync) {
    Rurove::model::User u;
    u.set_code(code);
    u.set_number(number);
    u.set_sync(sync);
    u.set_name_first(code);
    u.set_enabled(true);
    auto r = datastore::CreateOrUpdateUser(pool_, u, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
  }
  void workcode(const std::string& code, std::uint32_t number) {
    Rurove::model::Workcode w;
    w.set_code(code);
    w.set_number(number);
    w.set_name(code);
    auto r = datastore::WriteRecord(pool_, datastore::WorkcodeFamily(), w);
    ASSERT_TRUE(r) << r.error().text;
  }
  std::string file() const { return slurp(folder_->file()); }

  std::optional<InFolder> folder_;
};

TEST_P(SapFile, WritesTheFixedLayout) {
  ASSERT_TRUE(SetLogs(pool_, {punch(1, 5, 3)}));
  const std::string line = "Rurove|    A123|    A123|20210304|050607|20210304|051000|P01|  T1|   7" + kTail;
  EXPECT_EQ(line.size(), 111u);
  EXPECT_EQ(file(), line);

  // Fitting keeps the last bytes; the punch's time is written in UTC (00:30 at +02:00 on the
  // 5th is 22:30 on the 4th). A second call appends.
  ASSERT_TRUE(SetLogs(pool_, {punch(2, 6, 4, "TERMINAL9", 1614897000), punch(3, 7, 3, "")}));
  EXPECT_EQ(file(), line + "Rurove|34567890|34567890|20210304|223000|20210304|051000|P01|NAL9|CODE" + kTail +
                        "Rurove|      42|      42|20210304|050607|20210304|051000|P01|    |   7" + kTail);
}

TEST_P(SapFile, WritesOnlyAttendanceOfSynchronisedPersons) {
  struct Case {
    std::string name;
    Log log;
    bool written;
  };
  const Case cases[] = {
      {"attendance", punch(1, 5, 3), true},
      {"attendance and access, verified",
       punch(1, 5, 3, "T1", kPunch, Rurove::model::ATTENDANCE_ACCESS, Rurove::model::VERIFY_SUCCESS), true},
      {"access denied",
       punch(1, 5, 3, "T1", kPunch, Rurove::model::ATTENDANCE_ACCESS, Rurove::model::ACCESS_DENIED_ACCESS_GROUP),
       false},
      {"access", punch(1, 5, 3, "T1", kPunch, Rurove::model::ACCESS), false},
      {"evented", punch(1, 5, 3, "T1", kPunch, Rurove::model::EVENTED), false},
      {"undefined", punch(1, 5, 3, "T1", kPunch, Rurove::model::TYPE_UNDEFINED), false},
      {"person not synchronised", punch(1, 8, 3), false},
      {"unknown person", punch(1, 99, 3), false},
      {"unknown work code", punch(1, 5, 99), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_->file());
    ASSERT_TRUE(SetLogs(pool_, {c.log}));
    EXPECT_EQ(!file().empty(), c.written) << file();
  }
}

TEST_P(SapFile, ABadTimeWritesNothing) {
  Log bad = punch(9, 5, 3);
  bad.mutable_created_at()->set_nanos(-1);
  auto s = SetLogs(pool_, {punch(1, 5, 3), bad});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, StartsWith("parse time for log id: 9: "));
  EXPECT_FALSE(fs::exists(folder_->file()));

  // A time past year 9999 has no line form either.
  Log late = punch(11, 5, 3);
  late.mutable_ts()->set_seconds(253402300800);
  auto l = SetLogs(pool_, {late});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text,
            "parse time for log id: 11: timestamp 253402300800 (seconds since 1970) is outside years 1 to 9999");
  EXPECT_EQ(l.error().kind, datastore::ErrorKind::Conversion);
  EXPECT_FALSE(fs::exists(folder_->file()));

  // A log that does not qualify is never converted.
  Log skipped = punch(10, 5, 3, "T1", kPunch, Rurove::model::ACCESS);
  skipped.clear_ts();
  ASSERT_TRUE(SetLogs(pool_, {skipped}));
  EXPECT_EQ(file(), "");
}

// What an export finds when it opens, after an earlier one that may not have been confirmed.
TEST_P(SapFile, AnExportCutsOffOnlyItsOwnUnconfirmedLines) {
  const std::string line = "Rurove|    A123|    A123|20210304|050607|20210304|051000|P01|  T1|   7" + kTail;
  const std::string theirs = "left by someone else\n";
  auto write = [&](const std::string& text) {
    std::ofstream out(folder_->file(), std::ios::binary | std::ios::app);
    out << text;
  };
  // One export of a line: confirmed on the pool, or left as a crash leaves it.
  auto exportLine = [&](bool confirm) {
    auto opened = Export::Open(pool_);
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(opened->Append(line));
    if (confirm) {
      ASSERT_TRUE(opened->Confirm(pool_));
    }
  };
  struct Case {
    std::string name;
    std::function<void()> before;  // what happened since the folder was empty
    off_t cut;
    std::string kept;   // the file when the next export has opened
    std::string moved;  // what the file moved away holds, if any
  };
  const fs::path moved = folder_->file().string() + ".1";
  const Case cases[] = {
      {"the first export on a file of lines it never wrote keeps them", [&] { write(theirs); }, 0, theirs, ""},
      {"a confirmed export is kept", [&] { exportLine(true); }, 0, line, ""},
      {"an unconfirmed export is cut off",
       [&] {
         write(theirs);
         exportLine(false);
       },
       static_cast<off_t>(line.size()), theirs, ""},
      {"so is a torn line behind it",
       [&] {
         exportLine(true);
         exportLine(false);
         write(line.substr(0, 40));
       },
       static_cast<off_t>(line.size()) + 40, line, ""},
      {"lines added behind a confirmed export are not ours",
       [&] {
         exportLine(true);
         ASSERT_TRUE(SaveLogs(theirs));
       },
       0, line + theirs, ""},
      {"a file moved away is left alone, the new one kept",
       [&] {
         write(theirs);
         exportLine(false);
         fs::rename(folder_->file(), moved);
         write(theirs);
       },
       0, theirs, theirs + line},
      {"a file emptied below the start holds nothing of ours",
       [&] {
         write(theirs);
         exportLine(false);
         fs::resize_file(folder_->file(), 3);
       },
       0, theirs.substr(0, 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_->file());
    fs::remove(moved);
    ASSERT_TRUE(pool_.Exec("DELETE FROM erp_file"));
    c.before();
    auto opened = Export::Open(pool_);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->cut(), c.cut);
    EXPECT_EQ(file(), c.kept);
    if (!c.moved.empty()) {
      EXPECT_EQ(slurp(moved), c.moved);
    }
    // The start is noted before anything is appended; the next export confirms its own lines.
    auto mark = datastore::GetErpFileMark(pool_, fs::absolute(folder_->file()).string());
    ASSERT_TRUE(mark && *mark);
    EXPECT_TRUE((*mark)->pending);
    EXPECT_EQ((*mark)->length, static_cast<std::int64_t>(c.kept.size()));
    ASSERT_TRUE(opened->Append(line));
    ASSERT_TRUE(opened->Confirm(pool_));
    EXPECT_EQ(file(), c.kept + line);
  }
  fs::remove(moved);
}

TEST_P(SapFile, AnAppendTakenBackAndASetLogsLeaveTheMarkRight) {
  const std::string path = fs::absolute(folder_->file()).string();
  {
    auto opened = Export::Open(pool_);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->Append("a\n"));
    ASSERT_TRUE(opened->TakeBack());
    EXPECT_EQ(file(), "");
  }
  ASSERT_TRUE(SetLogs(pool_, {punch(1, 5, 3)}));
  auto mark = datastore::GetErpFileMark(pool_, path);
  ASSERT_TRUE(mark && *mark);
  EXPECT_FALSE((*mark)->pending);
  EXPECT_EQ((*mark)->length, 111);
  EXPECT_EQ(file().size(), 111u);
}

// Each hand-over of the `sync log` export appends only the logs never written to the file:
// not those an import wrote (SetLogs notes them as the import does), nor its own earlier ones,
// also once the ERP side has emptied the file.
TEST_P(SapFile, ALogIsHandedToTheFileOnce) {
  const std::string first = "Rurove|    A123|    A123|20210304|050607|20210304|051000|P01|  T1|   7" + kTail;
  const std::string second = "Rurove|      42|      42|20210304|050607|20210304|051000|P01|  T1|   7" + kTail;
  const std::string third = "Rurove|    A123|    A123|20210304|050607|20210304|051000|P01|  T2|   7" + kTail;
  ASSERT_TRUE(SetLogs(pool_, {punch(1, 5, 3)}));
  ASSERT_EQ(file(), first);

  const std::vector<Log> batch = {punch(1, 5, 3), punch(2, 7, 3), punch(3, 8, 3)};  // 3: not synchronised
  struct Case {
    std::string name;
    bool emptied;  // the ERP side read the file and emptied it first
    std::vector<Log> logs;
    std::size_t lines;
    std::string file;
  };
  const Case cases[] = {
      {"only the log the import did not write", false, batch, 1, first + second},
      {"the same again adds nothing", false, batch, 0, first + second},
      {"nor after the file was emptied", true, batch, 0, ""},
      {"a new log joins", false, {punch(4, 5, 3, "T2"), punch(2, 7, 3)}, 1, third},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.emptied) fs::resize_file(folder_->file(), 0);
    auto written = SetNewLogs(pool_, c.logs);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*written, c.lines);
    EXPECT_EQ(file(), c.file);
  }
}

// What went to the ERP is the store's, by the file's name: the file of another working folder
// gets none of it again. The runs' cursor, the ranges they wait for and the records they noted,
// on either dialect.
TEST_P(SapFile, AnotherFolderGetsNoLogAgain) {
  const std::vector<Log> batch = {punch(1, 5, 3), punch(2, 7, 3)};
  auto written = SetNewLogs(pool_, batch, 2);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, 2u);

  folder_.reset();
  folder_.emplace();
  written = SetNewLogs(pool_, batch);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(file(), "");
  written = SetNewLogs(pool_, {punch(3, 6, 3)});
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, 1u);

  auto cursor = datastore::GetErpCursor(pool_, kFileName);
  ASSERT_TRUE(cursor) << cursor.error().text;
  EXPECT_EQ(cursor->log, 2u);  // a hand-over without a cursor leaves it
  written = SetNewLogs(pool_, {}, 9, [](datastore::Executor& tx) {
    const datastore::LogRange ranges[] = {{3, 4}, {7, 7}};
    return datastore::AddErpWaits(tx, kFileName, ranges);
  });
  ASSERT_TRUE(written) << written.error().text;
  cursor = datastore::GetErpCursor(pool_, kFileName);
  ASSERT_TRUE(cursor) << cursor.error().text;
  EXPECT_EQ(cursor->log, 9u);
  auto waits = datastore::GetErpWaits(pool_, kFileName);
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_EQ(*waits, (std::vector<datastore::LogRange>{{3, 4}, {7, 7}}));
  // A run takes them, reads them, and ends those no edit made stand again since.
  const datastore::LogRange untaken[] = {{3, 4}};
  ASSERT_TRUE(datastore::DropErpWaits(pool_, kFileName, untaken));
  ASSERT_TRUE(datastore::ClaimErpWaits(pool_, kFileName));
  waits = datastore::GetErpWaits(pool_, kFileName);
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_EQ(*waits, (std::vector<datastore::LogRange>{{3, 4}, {7, 7}})) << "taken, the same ranges";
  ASSERT_TRUE(datastore::NoteErpEdit(pool_, 7));
  const datastore::LogRange ended[] = {{3, 4}, {7, 7}};
  ASSERT_TRUE(datastore::DropErpWaits(pool_, kFileName, ended));
  waits = datastore::GetErpWaits(pool_, kFileName);
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_EQ(*waits, (std::vector<datastore::LogRange>{{7, 7}})) << "edited since it was taken";
  // Ids that hold nothing, with no transaction writing there, are no longer waited for.
  const datastore::LogRange nothing[] = {{100, 120}};
  auto open = datastore::GetOpenLogRanges(pool_, nothing);
  ASSERT_TRUE(open) << open.error().text;
  EXPECT_TRUE(open->empty());

  // The records a log needs: the persons marked for the ERP (not the one kept off it, nor one
  // numbered past the bound), the terminals and the work codes, and what a run noted of them.
  auto keys = datastore::GetErpKeysNow(pool_, 7);
  ASSERT_TRUE(keys) << keys.error().text;
  std::vector<std::string> named;
  for (const datastore::ErpKey& k : *keys) named.push_back(k.kind + " " + k.code);
  EXPECT_EQ(named, (std::vector<std::string>{"person 5", "person 6", "workcode 3", "workcode 4"}));
  ASSERT_TRUE(datastore::SetErpKeys(pool_, kFileName, *keys, {}));
  auto kept = datastore::GetErpKeys(pool_, kFileName);
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(*kept, *keys);
  ASSERT_TRUE(datastore::SetErpKeys(pool_, kFileName, {}, std::span(*keys).subspan(1)));
  kept = datastore::GetErpKeys(pool_, kFileName);
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(*kept, std::vector<datastore::ErpKey>{keys->front()});
}

// The logs naming a run's new records are found through the index of the record's column on
// both dialects, as EXPLAIN shows the statement's plan, never by a walk of the whole log; and
// they are exactly the logs in the ids' bounds that name one of the codes (a code of a number
// column that is no number names none).
TEST_P(SapFile, TheLogsOfNewRecordsAreFoundByTheirColumnsIndex) {
  constexpr int kLogs = 3000;
  auto person = [](int i) { return 100 + i % 300; };
  auto device = [](int i) { return "D" + std::to_string(i % 30); };
  auto workcode = [](int i) { return 10 + i % 20; };
  {
    auto tx = pool_.Begin();
    ASSERT_TRUE(tx) << tx.error().text;
    for (int first = 0; first < kLogs; first += 500) {
      std::string sql =
          "INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, in_out, checked, "
          "operator, message, gps_valid, gps_indicator, satellites, latitude, longitude, altitude, speed, course, "
          "mdcourse, details, created_at, updated_at) VALUES ";
      std::vector<datastore::Value> args;
      for (int i = first; i < first + 500; ++i) {
        sql += i == first ? "" : ", ";
        sql +=
            "(?, '2021-03-04 05:06:07', 0, 1, ?, 1, 4865, 0, ?, 3, 0, 0, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', "
            "'2021-03-04 05:10:00', '2021-03-04 05:10:00')";
        args.emplace_back(person(i));
        args.emplace_back(device(i));
        args.emplace_back(workcode(i));
      }
      ASSERT_TRUE(tx->Exec(sql, args));
    }
    ASSERT_TRUE(tx->Commit());
  }
  const bool lite = pool_.dialect() == datastore::Dialect::SQLite;
  if (!lite) ASSERT_TRUE(pool_.ExecScript("ANALYZE TABLE log"));
  auto id_row = pool_.QueryRow("SELECT min(id) AS first FROM log");
  ASSERT_TRUE(id_row) << id_row.error().text;
  const auto first_id = static_cast<std::uint32_t>(id_row->required<std::int64_t>("first").value_or(0));

  struct Case {
    std::string kind;
    std::vector<std::string> codes;
    std::function<bool(int)> named;  // whether the i-th log names one of them
    std::string index;
  };
  const Case cases[] = {
      {"person", {"105", "250", "x1"}, [&](int i) { return person(i) == 105 || person(i) == 250; }, "log__entity"},
      {"device", {"D3", "D17"}, [&](int i) { return device(i) == "D3" || device(i) == "D17"; }, "log__device__INDEX"},
      {"workcode", {"11"}, [&](int i) { return workcode(i) == 11; }, "log__workcode__INDEX"},
  };
  // The bounds cut a few logs off each end.
  const std::uint32_t after = first_id + 40, upto = first_id + kLogs - 61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::uint32_t> expected;
    for (int i = 0; i < kLogs; ++i) {
      const std::uint32_t id = first_id + static_cast<std::uint32_t>(i);
      if (id > after && id <= upto && c.named(i)) expected.push_back(id);
    }
    auto ids = LogIdsNaming(pool_, c.kind, c.codes, after, upto);
    ASSERT_TRUE(ids) << ids.error().text;
    EXPECT_EQ(*ids, expected);

    std::vector<datastore::Value> args;
    for (const std::string& code : c.codes)
      args.emplace_back(c.kind == "device" ? datastore::Value(code) : datastore::Value(std::atoi(code.c_str())));
    args.emplace_back(after);
    args.emplace_back(upto);
    auto plan =
        pool_.Query((lite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + LogIdsNamingSql(c.kind, c.codes.size()), args);
    ASSERT_TRUE(plan) << plan.error().text;
    ASSERT_EQ(plan->size(), 1u);
    auto text = [&](std::size_t i) {
      const datastore::Value& v = plan->front().at(i);
      return v.type() == datastore::Value::Type::Text ? std::string(v.as_text()) : std::string();
    };
    if (lite) {
      // "SEARCH log USING [COVERING ]INDEX <index> (<column>=? ...)"
      EXPECT_THAT(text(3), StartsWith("SEARCH log USING"));
      EXPECT_THAT(text(3), HasSubstr("INDEX " + c.index));
    } else {
      // table, type, key: a range of the column's index.
      EXPECT_EQ(text(2), "log");
      EXPECT_EQ(text(3), "range");
      EXPECT_THAT(text(5), StartsWith(c.index));
    }
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(SapFile);

}  // namespace
}  // namespace sap
