// The sync commands of the real program on an SQLite store in a fresh working folder.

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/synchronization.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/configuration.h"
#include "datastore/device.h"
#include "datastore/erpfile.h"
#include "datastore/lease.h"
#include "datastore/log.h"
#include "datastore/pool.h"
#include "datastore/secret.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/workcode.h"
#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/config.h"
#include "pkg/config/reader.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rm = Rurove::model;
using google::protobuf::util::TimeUtil;

constexpr char kSecretSetting[] = "sync command test key";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::LoadBoxes());
    config::Reader reader;
    ASSERT_TRUE(reader.Merge(*config::GetConfigBox(config::Brand).Find("conf/app.toml"), "brand"));
    config::PathSettings paths;
    if (!config::ConfigPaths(reader, paths)) GTEST_SKIP() << "cannot create the brand's folders here";

    std::ofstream out(dir_ / "app.toml");
    out << "[path." << config::Platform << "]\n";
    for (const char* key : {"config", "sslCert", "sslKey", "log", "data"})
      out << key << " = \"" << (dir_ / key).string() << "\"\n";
    out << "[database]\nsecret_key = \"" << kSecretSetting << "\"\n";
  }

  void TearDown() override {
    pool_.reset();
    datastore::ClearSecretKey();
  }

  fixtures::RunResult run(const std::vector<std::string>& args) {
    return fixtures::Run(RUROVE_BINARY, args, {.cwd = dir_});
  }

  // The store the program created, opened by the test to seed it.
  virtual datastore::Pool& store() {
    if (!pool_) {
      auto first = run({"version"});  // creates the store
      EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
      auto p = datastore::open("sqlite3", (dir_ / "data" / "rurove.db").string());
      EXPECT_TRUE(p) << p.error().text;
      pool_.emplace(std::move(*p));
      EXPECT_TRUE(datastore::SetSecretKey(kSecretSetting, ""));
    }
    return *pool_;
  }

  void definition(std::uint32_t source, std::uint32_t target, bool enabled, const std::string& code) {
    rm::Synchronization s;
    s.set_code(code);
    s.set_source(source);
    s.set_target(target);
    s.set_enabled(enabled);
    auto r = datastore::CreateOrUpdateSync(store(), s, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
  }

  rm::User person(const std::string& code, std::uint32_t number, rm::EntitySync sync) {
    rm::User u;
    u.set_code(code);
    u.set_number(number);
    u.set_name_first("N" + code);
    u.set_enabled(true);
    u.set_sync(sync);
    auto r = datastore::CreateOrUpdateUser(store(), u, std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : u;
  }

  rm::Device device(const std::string& code) {
    rm::Device d;
    d.set_code(code);
    d.set_name("Door " + code);
    auto made = datastore::CreateOrUpdateDevice(store(), d, std::nullopt);
    EXPECT_TRUE(made) << made.error().text;
    return made ? *made : d;
  }

  // The terminal T1 and the work code 77 (code "7") the punches name.
  void terminalAndWorkcode() {
    device("T1");
    rm::Workcode w;
    w.set_code("7");
    w.set_number(77);
    w.set_name("Work");
    ASSERT_TRUE(datastore::WriteRecord(store(), datastore::WorkcodeFamily(), w));
  }

  std::string logFile() const { return slurp(dir_ / "log" / "error.log"); }

  // `n` punches of person `number` at `terminal` with work code 77, a minute apart from
  // 2021-01-01 on.
  std::vector<rm::Log> punchesAt(std::uint32_t number, std::size_t n, const std::string& terminal = "T1") {
    std::vector<rm::Log> batch(n);
    for (rm::Log& l : batch) {
      l.set_entity(number);
      l.mutable_ts()->set_seconds(next_);
      next_ += 60;
      l.set_device(terminal);
      l.set_type(rm::ATTENDANCE);
      l.set_event(static_cast<rm::Event>(4865));
      l.set_workcode(77);
    }
    return batch;
  }
  // The same, stored.
  void punches(std::uint32_t number, std::size_t n, const std::string& terminal = "T1") {
    auto stored = datastore::SetLogs(store(), punchesAt(number, n, terminal));
    ASSERT_TRUE(stored) << stored.error().text;
  }

  // `sync log` after each step's change, and the line it ends with.
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string said;
  };
  void runs(std::span<const Step> steps);

  fixtures::TempDir tmp_{"sync_command_test"};
  const fs::path dir_ = tmp_.path();
  std::optional<datastore::Pool> pool_;
  std::int64_t next_ = 1609459200;
};

// The Info lines a command showed on the console, without their level, time and padding.
std::vector<std::string> Said(const std::string& out) {
  std::vector<std::string> said;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("INFO") == std::string::npos) continue;
    const std::size_t start = line.find("] ");
    if (start == std::string::npos) continue;
    std::string message = line.substr(start + 2);
    message.erase(message.find_last_not_of(' ') + 1);
    said.push_back(message);
  }
  return said;
}

void SyncCommands::runs(std::span<const Step> steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    auto got = run({"sync", "log"});
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
    EXPECT_EQ(Said(got.out), std::vector<std::string>{s.said + " to sap_log_temp.dat"}) << got.out;
  }
}

TEST_F(SyncCommands, AllOnAFreshStoreSaysItCopiedNothing) {
  auto got = run({"sync", "all"});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_EQ(Said(got.out), std::vector<std::string>{"copied 0 users, updated 0, 0 failed"}) << got.out;
  EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << got.out;  // that line only
  EXPECT_EQ(got.err, "");
  // The file's level is Error: the summary is for the console only.
  EXPECT_EQ(logFile(), "");
}

TEST_F(SyncCommands, AllStopsAtTheFirstFailingDefinition) {
  for (int i = 0; i < 3; ++i) person("U" + std::to_string(i), 100 + i, rm::SYNC_NONE);
  definition(datastore::kLocalStoreID, datastore::kLocalStoreID, true, "first");
  definition(424242, datastore::kLocalStoreID, true, "second");  // no such connection record
  definition(datastore::kLocalStoreID, datastore::kLocalStoreID, true, "third");

  auto got = run({"sync", "a", "--level", "Debug"});
  EXPECT_EQ(got.exit_code, 1) << got.out << got.err;
  const std::string log = logFile();
  EXPECT_NE(log.find(R"("level":"fatal","msg":"Source not found")"), std::string::npos) << log;
  // The own store compared with itself: one visit per user for the first definition only.
  const std::size_t users = count(log, R"("msg":"source colision code U)");
  EXPECT_EQ(users, 3u) << log;
  EXPECT_EQ(count(log, "source colision update code"), 0u) << log;
  // What was done before the failure is said first, then the failure, once, at Fatal, on the
  // console as well.
  EXPECT_EQ(Said(got.out), (std::vector<std::string>{"copied 0 users, updated 0, 0 failed, 1 synchronization not run"}))
      << got.out;
  EXPECT_EQ(count(got.out + got.err, "Source not found"), 1u) << got.out << got.err;
  EXPECT_NE((got.out + got.err).find("FATA[0000] Source not found"), std::string::npos) << got.out << got.err;
  EXPECT_EQ(count(log, "Source not found"), 1u) << log;
  EXPECT_NE(log.find(R"("level":"info","msg":"copied 0 users, updated 0, 0 failed, 1 synchronization not run")"),
            std::string::npos)
      << log;
}

TEST_F(SyncCommands, AllRunsADisabledDefinition) {
  person("U1", 100, rm::SYNC_NONE);
  definition(datastore::kLocalStoreID, datastore::kLocalStoreID, false, "disabled");
  auto got = run({"sync", "all", "--level", "Debug"});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_EQ(count(logFile(), R"("msg":"source colision code U1")"), 1u) << logFile();
}

TEST_F(SyncCommands, LogWritesTheErpLinesOfTheErpPersonsLogs) {
  const rm::User sap = person("A123", 10, rm::SYNC_SAP);
  person("B1", 11, rm::SYNC_NONE);
  person("C1", 6000, rm::SYNC_SAP);  // number beyond the command's bound
  terminalAndWorkcode();

  auto punch = [&](std::uint32_t number, const std::string& ts) {
    rm::Log l;
    l.set_entity(number);
    *l.mutable_ts() = TimeUtil::SecondsToTimestamp(0);
    EXPECT_TRUE(TimeUtil::FromString(ts, l.mutable_ts())) << ts;
    l.set_device("T1");
    l.set_type(rm::ATTENDANCE);
    l.set_event(static_cast<rm::Event>(4865));
    l.set_workcode(77);
    return l;
  };
  auto stored = datastore::SetLogs(
      store(), {punch(10, "2020-08-01T05:00:00Z"), punch(10, "2021-03-04T05:06:07Z"), punch(10, "2020-07-31T23:59:59Z"),
                punch(11, "2021-03-04T05:06:07Z"), punch(6000, "2021-03-04T05:06:07Z")});
  ASSERT_TRUE(stored) << stored.error().text;

  auto line = [&](const rm::Log& l) {
    auto stamp = [](const google::protobuf::Timestamp& t, const char* format) {
      std::time_t s = t.seconds();
      std::tm tm{};
      gmtime_r(&s, &tm);
      char buf[16];
      std::strftime(buf, sizeof buf, format, &tm);
      return std::string(buf);
    };
    std::vector<std::string> f(49);
    f[0] = "Rurove";
    f[1] = f[2] = "    A123";
    f[3] = stamp(l.ts(), "%Y%m%d");
    f[4] = stamp(l.ts(), "%H%M%S");
    f[5] = stamp(l.created_at(), "%Y%m%d");
    f[6] = stamp(l.created_at(), "%H%M%S");
    f[7] = "P01";
    f[8] = "  T1";
    f[9] = "   7";
    f[47] = "0";
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "|" : "") + f[i];
    return out + "\n";
  };
  std::vector<std::string> expected = {line((*stored)[0]), line((*stored)[1])};
  EXPECT_EQ(expected[0].substr(0, 41), "Rurove|    A123|    A123|20200801|050000|");

  auto got = run({"sync", "log", "--level", "Warn"});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
  std::vector<std::string> written;
  {
    std::istringstream in(slurp(dir_ / "sap_log_temp.dat"));
    for (std::string l; std::getline(in, l);) written.push_back(l + "\n");
  }
  std::sort(written.begin(), written.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);

  // The Warn lines from "LOGS:" on: the count, then each log's person number.
  std::vector<std::string> warned;
  {
    std::istringstream in(logFile());
    const std::string kWarn = R"({"level":"warning","msg":")";
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with(kWarn)) continue;
      std::string msg = l.substr(kWarn.size(), l.find('"', kWarn.size()) - kWarn.size());
      if (msg == "LOGS:" || !warned.empty()) warned.push_back(msg);
    }
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"LOGS:", "2", "10", "10"})) << logFile();
  EXPECT_EQ(sap.number(), 10u);

  EXPECT_EQ(Said(got.out), std::vector<std::string>{"wrote 2 lines of 2 logs to sap_log_temp.dat"}) << got.out;

  // A second run hands nothing over again, and reads nothing again.
  got = run({"sync", "log"});
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_EQ(count(slurp(dir_ / "sap_log_temp.dat"), "\n"), 2u);
  EXPECT_EQ(Said(got.out), std::vector<std::string>{"wrote 0 lines of 0 logs to sap_log_temp.dat"}) << got.out;
}

TEST_F(SyncCommands, LogEndsFatallyWhenTheExportFails) {
  person("A123", 10, rm::SYNC_SAP);
  store();
  fs::create_directory(dir_ / "sap_log_temp.dat");  // the file cannot be opened
  auto got = run({"sync", "log"});
  EXPECT_EQ(got.exit_code, 1) << got.out << got.err;
  EXPECT_NE(logFile().find(R"("level":"fatal","msg":"can't)"), std::string::npos) << logFile();
}

// More logs than one page: every matching log reaches the file once, also when the first page
// is there already from an earlier run, and a second run writes nothing.
TEST_F(SyncCommands, LogWritesEveryMatchingLogPageAfterPage) {
  person("A123", 10, rm::SYNC_SAP);
  terminalAndWorkcode();
  auto add = [&](std::size_t n) { punches(10, n); };
  // Each line holds its punch's date and time once.
  auto lines = [&] {
    std::map<std::string, int> seen;
    std::istringstream in(slurp(dir_ / "sap_log_temp.dat"));
    for (std::string l; std::getline(in, l);) ++seen[l.substr(25, 15)];
    return seen;
  };

  add(9999);
  auto got = run({"sync", "log"});
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
  EXPECT_EQ(Said(got.out), std::vector<std::string>{"wrote 9999 lines of 9999 logs to sap_log_temp.dat"});
  std::size_t total = 9999;
  for (std::size_t want : {10000u, 25000u}) {
    SCOPED_TRACE(want);
    add(want - total);
    const std::string before = std::to_string(want - total);
    total = want;
    got = run({"sync", "log"});
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
    EXPECT_EQ(Said(got.out),
              std::vector<std::string>{"wrote " + before + " line" + (before == "1" ? "" : "s") + " of " + before +
                                       " log" + (before == "1" ? "" : "s") + " to sap_log_temp.dat"});
    const auto seen = lines();
    EXPECT_EQ(seen.size(), want);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& kv) { return kv.second == 1; }));
    got = run({"sync", "log"});
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_EQ(Said(got.out), std::vector<std::string>{"wrote 0 lines of 0 logs to sap_log_temp.dat"});
    EXPECT_EQ(lines().size(), want);
  }
}

// The ERP gets each log once, whichever folder the command runs in, and also from a copy of the
// store put in another site.
TEST_F(SyncCommands, LogHandsEachLogOnceFromAnyFolderAndCopy) {
  person("A123", 10, rm::SYNC_SAP);
  terminalAndWorkcode();
  auto add = [&](std::size_t n) { punches(10, n); };
  add(3);
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  // A site of its own with a copy of the store, taken as a backup is.
  const fs::path site = dir_ / "site";
  auto copy = [&] {
    fs::create_directories(site / "data");
    ASSERT_TRUE(store().Exec("VACUUM INTO '" + (site / "data" / "rurove.db").string() + "'"));
    std::string config = slurp(dir_ / "app.toml");
    const std::string from = dir_.string() + "/", to = site.string() + "/";
    for (std::size_t at = config.find(from); at != std::string::npos; at = config.find(from, at + to.size()))
      config.replace(at, from.size(), to);
    std::ofstream(site / "app.toml") << config;
  };
  // The copy's runs start over from its first log: only what the store noted keeps them back.
  auto forget = [&] {
    auto copied = datastore::open("sqlite3", (site / "data" / "rurove.db").string());
    ASSERT_TRUE(copied) << copied.error().text;
    ASSERT_TRUE(copied->Exec("DELETE FROM erp_cursor"));
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    fs::path folder, config;
    std::string said;
  };
  const Step steps[] = {
      {"the site's own folder", [] {}, dir_, dir_ / "app.toml", "wrote 3 lines of 3 logs"},
      {"another folder", [] {}, other, dir_ / "app.toml", "wrote 0 lines of 0 logs"},
      {"the copy of the store", copy, site, site / "app.toml", "wrote 0 lines of 0 logs"},
      {"the copy read again from its first log", forget, site, site / "app.toml", "wrote 0 lines of 3 logs"},
      {"a new log from the other folder", [&] { add(1); }, other, dir_ / "app.toml", "wrote 1 line of 1 log"},
      {"and then from the first", [] {}, dir_, dir_ / "app.toml", "wrote 0 lines of 0 logs"},
      {"and from the first log on", [&] { ASSERT_TRUE(store().Exec("DELETE FROM erp_cursor")); }, dir_,
       dir_ / "app.toml", "wrote 0 lines of 4 logs"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    auto got = fixtures::Run(RUROVE_BINARY, {"sync", "log", "--config", s.config.string()}, {.cwd = s.folder});
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
    EXPECT_EQ(Said(got.out), std::vector<std::string>{s.said + " to sap_log_temp.dat"}) << got.out;
  }
  EXPECT_EQ(count(slurp(dir_ / "sap_log_temp.dat"), "\n"), 3u);
  EXPECT_EQ(count(slurp(other / "sap_log_temp.dat"), "\n"), 1u);
  EXPECT_EQ(slurp(site / "sap_log_temp.dat"), "");
}

// A run reads the logs stored after the last one it went through, and the earlier logs of a
// person marked for the ERP since; how long ago a log was stored does not count.
TEST_F(SyncCommands, LogReadsOnlyWhatCameAfterItsLastRun) {
  person("A123", 10, rm::SYNC_SAP);
  rm::User later = person("B1", 11, rm::SYNC_NONE);
  terminalAndWorkcode();
  auto add = [&](std::uint32_t number, std::size_t n) { punches(number, n); };
  // Logs and persons stored long ago.
  auto age = [&] {
    ASSERT_TRUE(store().Exec("UPDATE log SET created_at = '2021-06-01 00:00:00'"));
    ASSERT_TRUE(store().Exec("UPDATE entity SET updated_at = '2021-06-01 00:00:00'"));
  };
  const Step steps[] = {
      {"the first run reads them all",
       [&] {
         add(10, 2);
         add(11, 2);
         age();
       },
       "wrote 2 lines of 2 logs"},
      {"nothing new reads nothing", [] {}, "wrote 0 lines of 0 logs"},
      {"a new log is handed", [&] { add(10, 1); }, "wrote 1 line of 1 log"},
      {"a log handed a moment ago is not read again", [] {}, "wrote 0 lines of 0 logs"},
      {"nor once it is old", age, "wrote 0 lines of 0 logs"},
      {"a person marked for the ERP brings the earlier logs",
       [&] {
         later.set_sync(rm::SYNC_SAP);
         ASSERT_TRUE(datastore::CreateOrUpdateUser(store(), later, later.id()));
       },
       "wrote 2 lines of 2 logs"},
  };
  runs(steps);
  EXPECT_EQ(count(slurp(dir_ / "sap_log_temp.dat"), "\n"), 5u);
}

// The ERP runs on either store: a log that needs a record the store does not hold yet, or that a
// transaction still open is writing below the ids read, is handed once when it can be, never
// passed for good.
class SyncLogStores : public SyncCommands, public ::testing::WithParamInterface<datastore::testing::Backend> {
 protected:
  void SetUp() override {
    SyncCommands::SetUp();
    if (IsSkipped()) return;
    if (GetParam() != datastore::testing::Backend::MySQL) return;
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto reserved = datastore::testing::TestDatabase::Reserve(GetParam());
    ASSERT_TRUE(reserved) << reserved.error().text;
    db_.emplace(std::move(*reserved));
    const datastore::ConnectParams& p = db_->params();
    std::ofstream out(dir_ / "app.toml", std::ios::app);
    out << "type = 2\nhost = \"" << (p.host.empty() ? "127.0.0.1" : p.host) << "\"\nport = \"" << p.port
        << "\"\ndatabase = \"" << p.database << "\"\nusername = \"" << p.user << "\"\npassword = \"" << p.password
        << "\"\n";
  }
  void TearDown() override {
    SyncCommands::TearDown();
    db_.reset();
  }

  datastore::Pool& store() override {
    if (!db_) return SyncCommands::store();
    if (!pool_) {
      auto first = run({"version"});  // creates the database and its schema
      EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
      auto p = datastore::open(db_->params());
      EXPECT_TRUE(p) << p.error().text;
      pool_.emplace(std::move(*p));
      EXPECT_TRUE(datastore::SetSecretKey(kSecretSetting, ""));
    }
    return *pool_;
  }

  // The person, work code and terminal T1 of the punches.
  void seed() {
    person("A123", 10, rm::SYNC_SAP);
    terminalAndWorkcode();
  }

  // The numbers 0 to n - 1 as `i`, for a statement that stores many rows at once (a recursive
  // count is bounded on MariaDB): "FROM ... WHERE i < n".
  static std::string counted(std::size_t n) {
    std::string digit = "(SELECT 0 AS d";
    for (int d = 1; d < 10; ++d) digit += " UNION ALL SELECT " + std::to_string(d);
    digit += ")";
    std::string digits, number;
    for (int place = 0, weight = 1; place < 6; ++place, weight *= 10) {
      const std::string name = "d" + std::to_string(place);
      digits += (place ? ", " : "") + digit + " AS " + name;
      number += (place ? " + " : "") + std::to_string(weight) + " * " + name + ".d";
    }
    return " FROM (SELECT " + number + " AS i FROM " + digits + ") AS n WHERE i < " + std::to_string(n);
  }
  std::string now() { return store().dialect() == datastore::Dialect::SQLite ? "datetime('now')" : "UTC_TIMESTAMP()"; }

  // `n` punches at T1 with work code 77, a minute apart after the others, of the `people` persons
  // numbered from `first` in turn, stored by the store itself in one statement: the sizes of a
  // site, quickly.
  void manyPunches(std::size_t n, std::uint32_t first = 10, std::uint32_t people = 1) {
    const std::string at = std::to_string(next_) + " + 60 * i";
    const std::string ts = store().dialect() == datastore::Dialect::SQLite ? "datetime(" + at + ", 'unixepoch')"
                                                                           : "FROM_UNIXTIME(" + at + ")";
    auto stored = store().Exec(
        "INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, in_out, checked, "
        "operator, message, gps_valid, gps_indicator, satellites, latitude, longitude, altitude, speed, course, "
        "mdcourse, details, created_at, updated_at) SELECT " +
        std::to_string(first) + " + i % " + std::to_string(people) + ", " + ts +
        ", 0, 1, 'T1', 1, 4865, 0, 77, 3, 0, 0, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', " + now() + ", " + now() +
        counted(n));
    ASSERT_TRUE(stored) << stored.error().text;
    next_ += static_cast<std::int64_t>(60 * n);
  }

  // `n` persons numbered from `first`, not marked for the ERP, in two statements.
  void manyPersons(std::size_t n, std::uint32_t first) {
    const std::string id = std::to_string(100000 + first) + " + i", number = std::to_string(first) + " + i";
    const std::string code =
        store().dialect() == datastore::Dialect::SQLite ? "'P' || (" + number + ")" : "CONCAT('P', " + number + ")";
    auto made = store().Exec("INSERT INTO entity (id, type, sync, code, number, created_at, updated_at) SELECT " + id +
                             ", 1, 0, " + code + ", " + number + ", " + now() + ", " + now() + counted(n));
    ASSERT_TRUE(made) << made.error().text;
    made = store().Exec(
        "INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, enabled, type, "
        "comments) SELECT " +
        id + ", 'Ana', '', 'Diaz', 1, 'es_ES', 'UTC', 1, 1, ''" + counted(n));
    ASSERT_TRUE(made) << made.error().text;
  }

  // A connection of its own to the store, for a transaction the test holds open.
  std::unique_ptr<datastore::Connection> writer() {
    auto c = datastore::connect(db_->params());
    EXPECT_TRUE(c) << c.error().text;
    return c ? std::move(*c) : nullptr;
  }
  // A punch of person 10 written in `c`'s transaction, stamped by a clock a quarter of an hour
  // behind (as a second server's may be).
  void writeHeld(datastore::Connection& c) {
    rm::Log l = punchesAt(10, 1).front();
    const auto behind =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::minutes(15);
    const datastore::Value row[] = {datastore::Value(l.entity()),
                                    datastore::Value(datastore::DateTime(std::chrono::seconds(l.ts().seconds()))),
                                    datastore::Value(l.device()), datastore::Value(behind), datastore::Value(behind)};
    ASSERT_TRUE(
        c.Exec("INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, in_out, "
               "checked, operator, message, gps_valid, gps_indicator, satellites, latitude, longitude, altitude, "
               "speed, course, mdcourse, details, created_at, updated_at) VALUES (?, ?, 0, 1, ?, 1, 4865, 0, 77, "
               "3, 0, 0, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', ?, ?)",
               row));
  }

  // Each punch's line once, `n` in all.
  void eachOnce(std::size_t n) {
    std::map<std::string, int> seen;
    std::istringstream in(slurp(dir_ / "sap_log_temp.dat"));
    for (std::string l; std::getline(in, l);) ++seen[l.substr(25, 15)];
    EXPECT_EQ(seen.size(), n);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& kv) { return kv.second == 1; }));
  }

  std::optional<datastore::testing::TestDatabase> db_;
};

TEST_P(SyncLogStores, ALogOfATerminalWithoutItsRecordIsHandedOnceTheRecordIsMade) {
  seed();
  rm::Device t7;
  const Step steps[] = {
      {"only the logs of the terminal there",
       [&] {
         punches(10, 3);
         punches(10, 4, "T7");
       },
       "wrote 3 lines of 3 logs"},
      {"the others wait for their record", [] {}, "wrote 0 lines of 0 logs"},
      {"and come with it", [&] { t7 = device("T7"); }, "wrote 4 lines of 4 logs"},
      {"once", [] {}, "wrote 0 lines of 0 logs"},
      {"the record made again reads them again, hands none",
       [&] {
         ASSERT_TRUE(datastore::DeleteDevice(store(), t7.id()));
         device("T7");
       },
       "wrote 0 lines of 4 logs"},
      {"a log stored while its terminal had no record, once more",
       [&] {
         ASSERT_TRUE(store().Exec("DELETE FROM device WHERE code = 'T7'"));
         punches(10, 2, "T7");
         device("T7");
       },
       "wrote 2 lines of 6 logs"},
      {"and nothing after", [] {}, "wrote 0 lines of 0 logs"},
      {"a store whose runs noted no records yet reads its logs once",
       [&] { ASSERT_TRUE(store().Exec("DELETE FROM erp_key")); }, "wrote 0 lines of 9 logs"},
      {"and then nothing", [] {}, "wrote 0 lines of 0 logs"},
  };
  runs(steps);
  eachOnce(9);
}

// A log whose transaction stays open while later logs are committed and handed (and stamped by a
// clock a quarter of an hour behind, as a second server's may be) is handed once it commits; a
// log whose transaction is rolled back is not waited for.
TEST_P(SyncLogStores, ALogCommittedBehindTheCursorIsHandedOnce) {
  if (GetParam() == datastore::testing::Backend::SQLite)
    GTEST_SKIP() << "SQLite writes one transaction at a time: a log's id follows the commits";
  seed();
  auto held = writer(), dropped = writer();
  auto begin = [&](datastore::Connection& c) {
    ASSERT_TRUE(c.Begin());
    writeHeld(c);
  };
  const Step steps[] = {
      {"the later logs are handed",
       [&] {
         begin(*held);
         punches(10, 2);
       },
       "wrote 2 lines of 2 logs"},
      {"the open one is waited for", [] {}, "wrote 0 lines of 0 logs"},
      {"also past a new one", [&] { punches(10, 1); }, "wrote 1 line of 1 log"},
      {"a rolled back one is not",
       [&] {
         begin(*dropped);
         punches(10, 1);
         ASSERT_TRUE(dropped->Rollback());
       },
       "wrote 1 line of 1 log"},
      {"the open one is handed once it commits", [&] { ASSERT_TRUE(held->Commit()); }, "wrote 1 line of 1 log"},
      {"once", [] {}, "wrote 0 lines of 0 logs"},
  };
  runs(steps);
  eachOnce(5);
  auto waits = datastore::GetErpWaits(store(), "sap_log_temp.dat");
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_TRUE(waits->empty());
}

// A run killed at any step of any of its exports (the logs a record made since brings back, then
// the new ones), and the run after it: each log's line once, none torn.
TEST_P(SyncLogStores, ARunKilledAnywhereAndTheNextHandEachLogOnce) {
  seed();
  std::size_t total = 0;
  int terminal = 0;
  for (const char* step : {"noted", "appended", "torn", "confirmed"}) {
    for (int n : {1, 2}) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      const std::string code = "X" + std::to_string(++terminal);
      punches(10, 2, code);  // kept back: no record yet
      auto got = run({"sync", "log"});
      ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
      device(code);
      punches(10, 3);
      total += 5;
      const auto crashed =
          fixtures::Run(RUROVE_CRASHING_BINARY, {"sync", "log"}, {.env = {"RUROVE_CRASH_AT=" + at}, .cwd = dir_});
      ASSERT_EQ(crashed.exit_code, 128 + SIGKILL) << crashed.out << crashed.err;
      got = run({"sync", "log"});
      ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
      eachOnce(total);
      const std::string file = slurp(dir_ / "sap_log_temp.dat");
      EXPECT_EQ(file.size(), total * 111) << file;
    }
  }
}

// Open transactions writing logs below committed ones, however many, hold back no run: each run
// hands what is committed and leaves the rest to a later one, which hands it once it commits.
TEST_P(SyncLogStores, OpenTransactionsBelowCommittedLogsHoldBackNoRun) {
  if (GetParam() == datastore::testing::Backend::SQLite)
    GTEST_SKIP() << "SQLite writes one transaction at a time: a log's id follows the commits";
  seed();
  struct Case {
    const char* name;
    int transactions;
    int rows;
  };
  std::size_t total = 0;
  for (const Case& c : {Case{"two transactions", 2, 1}, Case{"five transactions", 5, 1},
                        Case{"one transaction holding two logs", 1, 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<datastore::Connection>> open;
    for (int t = 0; t < c.transactions; ++t) {
      open.push_back(writer());
      ASSERT_TRUE(open.back()->Begin());
      for (int r = 0; r < c.rows; ++r) writeHeld(*open.back());
    }
    const std::string held = std::to_string(c.transactions * c.rows);
    const Step before[] = {
        {"the committed log above them is handed", [&] { punches(10, 1); }, "wrote 1 line of 1 log"},
        {"the open ones are left for later", [] {}, "wrote 0 lines of 0 logs"},
        {"and handed once they commit",
         [&] {
           for (auto& o : open) ASSERT_TRUE(o->Commit());
         },
         "wrote " + held + " lines of " + held + " logs"},
        {"once", [] {}, "wrote 0 lines of 0 logs"},
    };
    runs(before);
    total += 1 + c.transactions * c.rows;
    eachOnce(total);
  }
  auto waits = datastore::GetErpWaits(store(), "sap_log_temp.dat");
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_TRUE(waits->empty());
}

// A log that another node of a cluster is writing below the cursor, where this node's locks do not
// see it: the write's mark, seen by the run after it read the ids, holds the gaps back until every
// write up to it has ended, and a mark whose holder died holds nothing. The log is taken out of
// the table and put back with its own id, as its commit on the other node would land it.
TEST_P(SyncLogStores, AWriteOnAnotherNodeHoldsTheGapsBelowItWhileItsHolderLives) {
  seed();
  auto lease = datastore::ServerLease::Take(store(), std::chrono::seconds(15));
  ASSERT_TRUE(lease) << lease.error().text;
  ASSERT_TRUE(store().Exec("INSERT INTO server_lease (holder, expires) VALUES ('killed', " +
                           std::string(datastore::StoreNowMs(store().dialect())) + " + 600000)"));
  // A punch taken out of the table, to come back later under its id.
  auto later = [&](const char* table) {
    auto stored = datastore::SetLogs(store(), punchesAt(10, 1));
    ASSERT_TRUE(stored) << stored.error().text;
    const std::string id = std::to_string(stored->front().id());
    ASSERT_TRUE(store().Exec("CREATE TABLE " + std::string(table) + " AS SELECT * FROM log WHERE id = " + id));
    ASSERT_TRUE(store().Exec("DELETE FROM log WHERE id = " + id));
  };
  auto commit = [&](const char* table) {
    ASSERT_TRUE(store().Exec("INSERT INTO log SELECT * FROM " + std::string(table)));
  };
  auto mark = [&](std::string_view holder) {
    auto put = store().Exec("INSERT INTO log_writing (holder) VALUES (?)", {datastore::Value(holder)});
    EXPECT_TRUE(put) << put.error().text;
    return put ? put->last_insert_id : 0;
  };
  auto end = [&](std::uint64_t id) {
    ASSERT_TRUE(store().Exec("DELETE FROM log_writing WHERE id = ?", {datastore::Value(id)}));
  };
  auto noWaits = [&] {
    auto waits = datastore::GetErpWaits(store(), "sap_log_temp.dat");
    ASSERT_TRUE(waits) << waits.error().text;
    EXPECT_TRUE(waits->empty());
  };
  std::uint64_t running = 0, newer = 0;
  const Step steps[] = {
      {"the logs around a gap that a running write may fill are handed",
       [&] {
         punches(10, 1);
         later("first_held");
         punches(10, 2);
         running = mark((*lease)->holder());
         newer = mark((*lease)->holder());
       },
       "wrote 3 lines of 3 logs"},
      {"while it runs, the gap is read again", [] {}, "wrote 0 lines of 0 logs"},
      {"its log is handed once committed there", [&] { commit("first_held"); }, "wrote 1 line of 1 log"},
      {"the gap is read while a write up to the newest seen runs", [&] { end(newer); }, "wrote 0 lines of 1 log"},
      {"a last time once they have ended", [&] { end(running); }, "wrote 0 lines of 1 log"},
      {"then no more", [] {}, "wrote 0 lines of 0 logs"},
      {"a gap passed beside the mark of a holder that dies",
       [&] {
         noWaits();
         later("second_held");
         punches(10, 1);
         mark("killed");
       },
       "wrote 1 line of 1 log"},
      {"is let go once the holder's lease has run out",
       [&] { ASSERT_TRUE(store().Exec("UPDATE server_lease SET expires = 0 WHERE holder = 'killed'")); },
       "wrote 0 lines of 0 logs"},
      {"and a dead holder's mark holds no gap",
       [&] {
         noWaits();
         later("third_held");
         punches(10, 1);
       },
       "wrote 1 line of 1 log"},
  };
  runs(steps);
  noWaits();
  eachOnce(6);
}

// A first run over a site's logs killed after some pages: the rerun reads only the logs it had
// not handed, and every line is in the file once.
TEST_P(SyncLogStores, TheRerunOfAKilledFirstRunReadsOnlyWhatWasNotHanded) {
  seed();
  constexpr std::size_t kLogs = 100000, kPage = 9999, kCommitted = 5;
  manyPunches(kLogs);
  // Killed as the sixth page's export starts: five are committed.
  const auto crashed = fixtures::Run(RUROVE_CRASHING_BINARY, {"sync", "log"},
                                     {.env = {"RUROVE_CRASH_AT=noted:" + std::to_string(kCommitted + 1)}, .cwd = dir_});
  ASSERT_EQ(crashed.exit_code, 128 + SIGKILL) << crashed.out << crashed.err;
  EXPECT_EQ(count(slurp(dir_ / "sap_log_temp.dat"), "\n"), kCommitted * kPage);
  const std::string rest = std::to_string(kLogs - kCommitted * kPage);
  const Step rerun[] = {{"the rerun", [] {}, "wrote " + rest + " lines of " + rest + " logs"},
                        {"and then nothing", [] {}, "wrote 0 lines of 0 logs"}};
  runs(rerun);
  eachOnce(kLogs);
}

// Hundreds of persons marked for the ERP after their logs were passed are read a group at a time,
// each group noted with its logs: a run killed after the first group's commit leaves the rest to
// the rerun, which reads only those, and every line is there once.
TEST_P(SyncLogStores, PersonsMarkedAfterTheirLogsAreHandedAGroupAtATime) {
  seed();
  constexpr std::size_t kPersons = 450;
  manyPersons(kPersons, 100);
  manyPunches(kPersons, 100, kPersons);
  const Step passed[] = {{"their logs are passed", [] {}, "wrote 0 lines of 0 logs"}};
  runs(passed);
  ASSERT_TRUE(store().Exec("UPDATE entity SET sync = 110 WHERE number >= 100"));
  const auto crashed =
      fixtures::Run(RUROVE_CRASHING_BINARY, {"sync", "log"}, {.env = {"RUROVE_CRASH_AT=noted:2"}, .cwd = dir_});
  ASSERT_EQ(crashed.exit_code, 128 + SIGKILL) << crashed.out << crashed.err;
  const std::size_t first = count(slurp(dir_ / "sap_log_temp.dat"), "\n");
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, kPersons);
  const std::string rest = std::to_string(kPersons - first);
  const Step rerun[] = {{"the rerun hands the other groups", [] {}, "wrote " + rest + " lines of " + rest + " logs"},
                        {"and then nothing", [] {}, "wrote 0 lines of 0 logs"}};
  runs(rerun);
  eachOnce(kPersons);
}

// A log that an edit makes one the ERP gets is handed at the next run; one edited after it was
// handed is read again and not handed again: the ERP keeps the line it had.
TEST_P(SyncLogStores, AnEditedLogIsHandedOnceItGivesALine) {
  seed();
  std::vector<rm::Log> access = punchesAt(10, 3);
  for (rm::Log& l : access) l.set_type(rm::ACCESS);
  auto stored = datastore::SetLogs(store(), access);
  ASSERT_TRUE(stored) << stored.error().text;
  auto edit = [&](rm::Type type) {
    for (rm::Log l : *stored) {
      l.set_type(type);
      auto edited = datastore::CreateOrUpdateLog(store(), l, l.id());
      ASSERT_TRUE(edited) << edited.error().text;
    }
  };
  const Step steps[] = {
      {"access punches give no line", [] {}, "wrote 0 lines of 3 logs"},
      {"nor when nothing changed", [] {}, "wrote 0 lines of 0 logs"},
      {"made attendance, they are handed", [&] { edit(rm::ATTENDANCE); }, "wrote 3 lines of 3 logs"},
      {"once", [] {}, "wrote 0 lines of 0 logs"},
      {"edited once handed, they are read and not handed again", [&] { edit(rm::ATTENDANCE_ACCESS); },
       "wrote 0 lines of 3 logs"},
      {"and then nothing", [] {}, "wrote 0 lines of 0 logs"},
  };
  runs(steps);
  eachOnce(3);
}

// A log edited twice, the second time while a long run that read it after the first edit goes
// on: that run hands what it read, and the next one the second edit.
TEST_P(SyncLogStores, AnEditWhileARunGoesOnIsHandedByTheNextRun) {
  seed();
  std::vector<rm::Log> access = punchesAt(10, 1);
  access.front().set_type(rm::ACCESS);
  auto stored = datastore::SetLogs(store(), access);
  ASSERT_TRUE(stored) << stored.error().text;
  rm::Log edited = stored->front();
  constexpr std::size_t kOthers = 3000;
  manyPunches(kOthers);
  const Step before[] = {{"the access punch gives no line", [] {}, "wrote 3000 lines of 3001 logs"}};
  runs(before);
  // The first edit leaves it an access punch; the others wait too, as if edited after they were
  // handed, so that the run reads many.
  edited.set_event(static_cast<rm::Event>(4866));
  ASSERT_TRUE(datastore::CreateOrUpdateLog(store(), edited, edited.id()));
  ASSERT_TRUE(
      store().Exec("INSERT INTO erp_wait (name, first_id, last_id) SELECT 'sap_log_temp.dat', id, id FROM "
                   "log WHERE id > " +
                   std::to_string(edited.id())));

  const fs::path fifo = dir_ / "pause";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto running =
      fixtures::Process::Start(RUROVE_CRASHING_BINARY, {"sync", "log"},
                               {.env = {"RUROVE_PAUSE_AT=noted:1", "RUROVE_PAUSE_FIFO=" + fifo.string()}, .cwd = dir_});
  std::string seen;
  ASSERT_TRUE(running.WaitFor("paused", &seen)) << seen;
  const int held = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The run has read every log it waits for and not yet handed them: the second edit.
  edited.set_type(rm::ATTENDANCE);
  auto second = datastore::CreateOrUpdateLog(store(), edited, edited.id());
  ::close(held);
  ASSERT_TRUE(second) << second.error().text;
  const std::string rest = running.ReadAll();
  ASSERT_EQ(running.Wait(), 0) << seen << rest << logFile();
  EXPECT_EQ(Said(seen + rest), std::vector<std::string>{"wrote 0 lines of 3001 logs to sap_log_temp.dat"})
      << seen << rest;

  const Step after[] = {{"the next run hands the second edit", [] {}, "wrote 1 line of 1 log"},
                        {"and then nothing", [] {}, "wrote 0 lines of 0 logs"}};
  runs(after);
  eachOnce(kOthers + 1);
  auto waits = datastore::GetErpWaits(store(), "sap_log_temp.dat");
  ASSERT_TRUE(waits) << waits.error().text;
  EXPECT_TRUE(waits->empty());
}

DATASTORE_INSTANTIATE_STORE_TEST(SyncLogStores);

// A second run of a job while one holds its lock on the store waits for it, says so, and then
// does its work; a run of another job is not held up.
TEST_F(SyncCommands, ASecondRunOfAJobWaitsForTheFirst) {
  store();
  const fs::path lock = dir_ / "data" / "rurove.db.sync-all.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as a running `sync all` holds it

  auto other = run({"sync", "log"});
  EXPECT_EQ(other.exit_code, 0) << other.out << other.err;

  auto second = fixtures::Process::Start(RUROVE_BINARY, {"sync", "all"}, {.cwd = dir_});
  std::string seen;
  EXPECT_TRUE(second.WaitFor("another `sync all` is running on this store: waiting for it to end", &seen)) << seen;
  EXPECT_EQ(seen.find("copied"), std::string::npos) << seen;
  ::close(fd);  // the first run ends
  const std::string rest = second.ReadAll();
  EXPECT_EQ(second.Wait(), 0) << seen << rest;
  EXPECT_NE(rest.find("copied 0 users, updated 0, 0 failed"), std::string::npos) << rest;

  // Two runs started together both end well, one after the other.
  for (int i = 0; i < 20; ++i) person("U" + std::to_string(i), 100 + i, rm::SYNC_NONE);
  definition(datastore::kLocalStoreID, datastore::kLocalStoreID, true, "own");
  auto a = fixtures::Process::Start(RUROVE_BINARY, {"sync", "all"}, {.cwd = dir_});
  auto b = fixtures::Process::Start(RUROVE_BINARY, {"sync", "all"}, {.cwd = dir_});
  const std::string out_a = a.ReadAll(), out_b = b.ReadAll();
  EXPECT_EQ(a.Wait(), 0) << out_a;
  EXPECT_EQ(b.Wait(), 0) << out_b;
  for (const std::string* out : {&out_a, &out_b}) EXPECT_NE(out->find(", 0 failed"), std::string::npos) << *out;
}

}  // namespace
