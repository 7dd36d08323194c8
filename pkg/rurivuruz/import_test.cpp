// The conversion of terminal logs, and the program's `terminal log` on a seeded store against
// the simulator on the fixed address (the test program runs in a network namespace of its own).
#include "pkg/rurivuruz/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Rurivuruz/api/terminals/terminals.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/device.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/workcode.h"
#include "pkg/config/reader.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rm = Rurove::model;
namespace rv = Rurivuruz::model;
using fixtures::ReadFile;
using fixtures::WriteFile;
using ::testing::HasSubstr;

rm::Device terminalOfType(rm::Type type) {
  rm::Device d;
  d.set_code("T7");
  d.set_type(type);
  return d;
}

TEST(ConvertLogs, TypeByEventGroupAndDeviceType) {
  struct Case {
    std::uint32_t event;
    rm::Type device;
    rm::Type want;
  };
  const Case cases[] = {
      {rv::VERIFY_SUCCESS_CARD, rm::ATTENDANCE_ACCESS, rm::ATTENDANCE_ACCESS},
      {rv::VERIFY_SUCCESS_CARD, rm::PRODUCTION, rm::TYPE_UNDEFINED},
      {rv::VERIFY_DURESS, rm::ACCESS, rm::ACCESS},
      {rv::IDENTIFY_SUCCESS_FINGER, rm::ATTENDANCE, rm::ATTENDANCE},
      {rv::IDENTIFY_DURESS_FACE, rm::EVENTED, rm::TYPE_UNDEFINED},
      {rv::DUAL_AUTH_SUCCESS, rm::ATTENDANCE, rm::ATTENDANCE},
      {rv::ACCESS_DENIED_EXPIRED, rm::ATTENDANCE, rm::ATTENDANCE},
      {rv::ACCESS_EXCUSED_APB, rm::ACCESS, rm::ACCESS},
      {0x10FF, rm::ATTENDANCE, rm::ATTENDANCE},  // undeclared, counts with its group
      {rv::VERIFY_FAIL_CARD, rm::ATTENDANCE, rm::EVENTED},
      {rv::IDENTIFY_FAIL, rm::ATTENDANCE, rm::EVENTED},
      {rv::DUAL_AUTH_FAIL, rm::ATTENDANCE, rm::EVENTED},
      {rv::AUTH_FAILED, rm::ACCESS, rm::EVENTED},
      {rv::DOOR_OPENED, rm::ATTENDANCE, rm::EVENTED},
      {0x3B01, rm::ATTENDANCE, rm::EVENTED},  // not the TCP event itself: kept
  };
  for (const auto& c : cases) {
    Rurivuruz::api::GetLogsResponse reply;
    reply.add_data()->set_event(static_cast<rv::Event>(c.event));
    const auto logs = rurivuruz::ConvertLogs(reply, terminalOfType(c.device));
    ASSERT_EQ(logs.size(), 1u) << c.event;
    EXPECT_EQ(logs[0].type(), c.want) << c.event << " on " << rm::Type_Name(c.device);
    EXPECT_EQ(static_cast<std::uint32_t>(logs[0].event()), c.event);
  }
}

TEST(ConvertLogs, CarriesThePunchAndDropsTheTcpEvents) {
  Rurivuruz::api::GetLogsResponse reply;
  reply.set_total(4);
  reply.add_data()->set_event(rv::DEVICE_TCP_CONNECTED);
  rv::Log* punch = reply.add_data();
  punch->set_entity(12);
  punch->mutable_ts()->set_seconds(1714550400);
  punch->mutable_ts()->set_nanos(500);
  punch->set_event(rv::IDENTIFY_SUCCESS_FINGER);
  punch->set_event_time(99);
  punch->set_workcode(3);
  punch->set_latitude(1.5);
  punch->set_details("door 1");
  reply.add_data()->set_event(rv::DEVICE_TCP_DISCONNECTED);
  reply.add_data()->set_entity(13);  // no time stamp: stays without one

  const auto logs = rurivuruz::ConvertLogs(reply, terminalOfType(rm::ATTENDANCE));
  ASSERT_EQ(logs.size(), 2u);
  rm::Log want;
  want.set_entity(12);
  want.mutable_ts()->set_seconds(1714550400);
  want.mutable_ts()->set_nanos(500);
  want.set_api(rm::DEVICE);
  want.set_device("T7");
  want.set_type(rm::ATTENDANCE);
  want.set_event(rm::IDENTIFY_SUCCESS_FINGER);
  want.set_workcode(3);
  want.set_in_out(rm::INOUT_IN_OUT);
  want.set_details("door 1");
  EXPECT_EQ(logs[0].DebugString(), want.DebugString());
  EXPECT_FALSE(logs[1].has_ts());
  EXPECT_EQ(logs[1].type(), rm::EVENTED);
  EXPECT_EQ(logs[1].api(), rm::DEVICE);
  EXPECT_EQ(logs[1].device(), "T7");
}

constexpr std::uint32_t kPort = 51211;
const std::string kIp = "10.0.0.5";

// A site folder (configuration, certificates, store, working folder) beside the simulator.
class TerminalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "certs");
    certs_ = fixtures::MakeCertificates(dir_.path() / "certs");
    sim_.emplace(certs_, dir_.path() / "sim", "");
    for (const char* folder : {"conf", "ssl", "log", "data", "work"}) fs::create_directories(site_ / folder);
    WriteFile(site_ / "ssl" / "cert.pem", ReadFile(certs_.server_cert) + ReadFile(certs_.ca_cert));
    WriteFile(site_ / "ssl" / "key.pem", ReadFile(certs_.server_key));
    WriteFile(config_, "[path.linux]\nconfig = \"" + (site_ / "conf").string() + "\"\nsslCert = \"" +
                           (site_ / "ssl").string() + "\"\nsslKey = \"" + (site_ / "ssl").string() + "\"\nlog = \"" +
                           (site_ / "log").string() + "\"\ndata = \"" + (site_ / "data").string() +
                           "\"\n[database]\ntype = 1\ndatabase = \"rurove\"\n");
    control({"terminal", "add", kIp, std::to_string(kPort)});

    ASSERT_TRUE(store_.Open(params(), {"sqlite3", params().path, "", params().path}));
    ASSERT_TRUE(store_.Update());
    device("T1", false);
    device("T2", true);  // the same terminal, disabled: never asked
    person("A123", 5, rm::SYNC_SAP);
    person("LOCAL", 8, rm::SYNC_NONE);
    rm::Workcode w;
    w.set_code("7");
    w.set_number(3);
    w.set_name("office");
    ASSERT_TRUE(datastore::WriteRecord(store_.db(), datastore::WorkcodeFamily(), w));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(work(), fs::perms::owner_all, ignored);
    (void)store_.Close();
  }

  datastore::ConnectParams params() const {
    datastore::ConnectParams at;
    at.driver = "sqlite3";
    at.path = (site_ / "data" / "rurove.db").string();
    return at;
  }
  void device(const std::string& code, bool disabled, std::uint32_t port = kPort) {
    rm::Device d;
    d.set_code(code);
    d.set_name(code);
    d.set_driver(rm::DRIVER_SUPREMA);
    d.set_connection(rm::CONNECTION_IP);
    d.set_ip(kIp);
    d.set_port(port);
    d.set_type(rm::ATTENDANCE);
    d.set_disabled(disabled);
    ASSERT_TRUE(datastore::CreateOrUpdateDevice(store_.db(), d, std::nullopt));
  }
  void person(const std::string& code, std::uint32_t number, rm::EntitySync sync) {
    rm::User u;
    u.set_code(code);
    u.set_number(number);
    u.set_name_first(code);
    u.set_enabled(true);
    u.set_sync(sync);
    ASSERT_TRUE(datastore::CreateOrUpdateUser(store_.db(), u, std::nullopt));
  }
  void control(const std::vector<std::string>& args) {
    const auto r = sim_->Control(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void punch(std::uint32_t user, const std::string& event, const std::vector<std::string>& times) {
    std::vector<std::string> args{"punch",   kIp,   std::to_string(kPort), std::to_string(user),
                                  "--event", event, "--workcode",          "3"};
    for (const auto& t : times) {
      args.push_back("--time");
      args.push_back(t);
    }
    control(args);
  }

  // Whether a child can run without the right to override file permissions.
  static bool canDropRights() {
    return geteuid() != 0 || fixtures::Run("/usr/bin/unshare", {"--user", "true"}).exit_code == 0;
  }

  // `rurove terminal log` in the working folder; `unprivileged` runs it without any right to
  // override file permissions (the namespace makes this test root).
  fixtures::RunResult run(bool unprivileged = false) {
    std::vector<std::string> args{"terminal", "log", "--config", config_.string(), "--terminal"};
    std::string program = RUROVE_BINARY;
    if (unprivileged && geteuid() == 0) {
      args.insert(args.begin(), {"--user", RUROVE_BINARY});
      program = "/usr/bin/unshare";
    }
    const fs::path back = fs::current_path();
    fs::current_path(work());
    auto r = fixtures::Run(program, args);
    fs::current_path(back);
    return r;
  }

  // The stored logs as "number time event type device api in_out workcode", in time order.
  std::vector<std::string> logs() {
    auto rows = store_.db().Query(
        "SELECT entity || ' ' || ts || ' ' || event || ' ' || type || ' ' || device || ' ' || api || ' ' || "
        "in_out || ' ' || workcode AS line FROM log ORDER BY ts, id");
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      auto line = row.get<std::string>("line");
      out.push_back(line && *line ? **line : "NULL");
    }
    return out;
  }
  std::string lastConnection(const std::string& code) {
    auto row = store_.db().QueryRow("SELECT last_connection FROM device WHERE code = ?", {code});
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return "";
    auto t = row->get<std::string>("last_connection");
    return t && *t ? **t : "NULL";
  }
  // The ERP line of person A123 at terminal T1 with work code 7.
  std::string erpLine(const std::string& punch, const std::string& stored) {
    return "Rurove|    A123|    A123|" + punch + "|" + stored + "|P01|  T1|   7" + std::string(38, '|') + "0|\n";
  }
  // The stored time of the logs, as the ERP file writes it.
  std::string storedStamp() {
    auto row = store_.db().QueryRow("SELECT max(created_at) AS c FROM log");
    EXPECT_TRUE(row);
    auto t = row->get<datastore::DateTime>("c");
    EXPECT_TRUE(t && *t);
    const auto day = std::chrono::floor<std::chrono::days>(**t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{**t - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u|%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
  }
  fs::path work() const { return site_ / "work"; }
  std::string erpFile() const { return ReadFile(work() / "sap_log_temp.dat"); }

  fixtures::TempDir dir_{"rurivuruz-import"};
  fs::path site_ = dir_.path() / "site";
  fs::path config_ = site_ / "app.toml";
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
  datastore::Store store_;
};

TEST_F(TerminalLog, StoresExportsOnceAndLosesNothing) {
  punch(5, "DEVICE_TCP_CONNECTED", {"2024-05-01T07:59:00Z"});
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-05-01T08:00:00Z"});
  punch(8, "IDENTIFY_SUCCESS_FINGER", {"2024-05-01T09:00:00Z"});
  punch(5, "ACCESS_DENIED", {"2024-05-01T12:00:00Z"});
  // Late in its second: the store keeps 17:00:00, so the terminal hands it over again.
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-05-01T17:00:00.500Z"});

  // A working folder that cannot be written: the import fails and keeps nothing.
  fixtures::RunResult r;
  if (canDropRights()) {
    fs::permissions(work(), fs::perms::owner_read | fs::perms::owner_exec);
    r = run(true);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("can't create file: open sap_log_temp.dat: Permission denied"));
    EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 0 terminals, 1 failed"));
    EXPECT_EQ(logs(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(work() / "sap_log_temp.dat"));
    EXPECT_EQ(lastConnection("T1"), "NULL");
    fs::permissions(work(), fs::perms::owner_all);
  } else {
    std::cerr << "the read-only folder case is left out: root without user namespaces overrides file modes\n";
  }

  // Writable: the same logs are fetched again, stored and exported.
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> stored{
      "5 2024-05-01 08:00:00 4865 1 T1 1 3 3",
      "8 2024-05-01 09:00:00 4865 1 T1 1 3 3",
      "5 2024-05-01 12:00:00 6400 1 T1 1 3 3",
      "5 2024-05-01 17:00:00 4865 1 T1 1 3 3",
  };
  EXPECT_EQ(logs(), stored);
  EXPECT_THAT(r.out, HasSubstr("imported 4 logs from 1 terminal, 0 failed"));
  const std::string at = storedStamp();
  const std::string file = erpLine("20240501|080000", at) + erpLine("20240501|170000", at);
  EXPECT_EQ(erpFile(), file);
  EXPECT_NE(lastConnection("T1"), "NULL");
  EXPECT_EQ(lastConnection("T2"), "NULL");

  // Again: the punch late in its second comes back and is recognised; nothing is added.
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(logs(), stored);
  EXPECT_EQ(erpFile(), file);
  EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 1 terminal, 0 failed"));

  // A new punch joins the file behind the others.
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-05-02T08:00:00Z"});
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(logs().size(), 5u);
  EXPECT_EQ(logs().back(), "5 2024-05-02 08:00:00 4865 1 T1 1 3 3");
  EXPECT_EQ(erpFile(), file + erpLine("20240502|080000", storedStamp()));
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));

  // What the import wrote, `sync log` never hands to the file again.
  const std::string all = erpFile();
  const auto synced =
      fixtures::Run(RUROVE_BINARY, {"sync", "log", "--config", config_.string(), "--terminal"}, {.cwd = work()});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  EXPECT_THAT(synced.out, HasSubstr("wrote 0 lines of 4 logs to sap_log_temp.dat"));
  EXPECT_EQ(erpFile(), all);
}

// The terminal, the service and the commands in Madrid, where summer time ends on 27 October 2024
// (03:00 CEST back to 02:00 CET): a punch at 00:40Z and one at 01:40Z both show 02:40, one device
// count, and both take its earlier instant.
class TerminalLogInMadrid : public TerminalLog {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) zone_ = zone;
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    TerminalLog::SetUp();
  }
  void TearDown() override {
    TerminalLog::TearDown();
    if (zone_)
      setenv("TZ", zone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  std::optional<std::string> zone_;
};

TEST_F(TerminalLogInMadrid, NoPunchOfTheRepeatedHourIsLost) {
  const std::string at = "5 2024-10-27 00:40:00 4865 1 T1 1 3 3";
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-10-27T00:40:00Z"});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));

  // The second punch of the hour comes with the first again: one is stored, one is new.
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-10-27T01:40:00Z"});
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));
  EXPECT_EQ(logs(), (std::vector<std::string>{at, at}));

  // Both come back again, and both are held already.
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 1 terminal, 0 failed"));
  EXPECT_EQ(logs(), (std::vector<std::string>{at, at}));
}

// A punch stamped before the newest stored one (a slow clock, a punch entered with a past time)
// comes with the next run, and nothing comes twice.
TEST_F(TerminalLog, APunchStampedBeforeTheNewestStoredOneIsImportedOnce) {
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-05-01T15:38:42Z"});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));

  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-05-01T15:38:12Z"});
  punch(8, "IDENTIFY_SUCCESS_FINGER", {"2024-04-30T16:00:00Z"});  // within the day before
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 2 logs from 1 terminal, 0 failed"));
  const std::vector<std::string> stored{"8 2024-04-30 16:00:00 4865 1 T1 1 3 3",
                                        "5 2024-05-01 15:38:12 4865 1 T1 1 3 3",
                                        "5 2024-05-01 15:38:42 4865 1 T1 1 3 3"};
  EXPECT_EQ(logs(), stored);
  // The person marked for the ERP has both punches in the file, the earlier one behind.
  const std::string file = erpFile();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  ASSERT_NE(file.find("|20240501|153812|"), std::string::npos) << file;
  EXPECT_LT(file.find("|20240501|153842|"), file.find("|20240501|153812|")) << file;

  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 1 terminal, 0 failed"));
  EXPECT_EQ(logs(), stored);
}

// A time as the simulator's punch takes it, "2024-05-01T08:00:00Z".
std::string stamp(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A terminal whose clock ran three days ahead, then was set right: its real punches lie before
// the newest stored stamp but after the import that stored it, and all of them come in.
TEST_F(TerminalLog, ATerminalWhoseClockRanAheadLosesNoPunchOnceSetRight) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  punch(5, "IDENTIFY_SUCCESS_FINGER", {stamp(now + std::chrono::days(3))});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));

  // Set right: the next punches carry the real time, three days before the one stored.
  punch(5, "IDENTIFY_SUCCESS_FINGER", {stamp(now + std::chrono::minutes(1))});
  punch(8, "IDENTIFY_SUCCESS_FINGER", {stamp(now + std::chrono::minutes(2))});
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 2 logs from 1 terminal, 0 failed"));
  EXPECT_EQ(logs().size(), 3u);
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 1 terminal, 0 failed"));
  EXPECT_EQ(logs().size(), 3u);
}

// A terminal whose clock fell three days behind stamps its punch before the window the import
// asks for; once the clock is set, the import that sees the terminal's own event of it fetches
// the whole log, and the punch comes in, said at Error.
TEST_F(TerminalLog, ATerminalWhoseClockFellBehindLosesNoPunchOnceSetRight) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  punch(5, "IDENTIFY_SUCCESS_FINGER", {stamp(now - std::chrono::minutes(1))});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));

  control({"terminal", "add", kIp, std::to_string(kPort), "--clock-offset", "-259200"});
  punch(5, "IDENTIFY_SUCCESS_FINGER", {});  // stamped by the slow clock
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 1 terminal, 0 failed, 1 log older than the window left on the "
                               "terminals"));

  const fs::path back = fs::current_path();
  fs::current_path(work());
  const auto set = fixtures::Run(RUROVE_BINARY, {"terminal", "time", "--config", config_.string(), "--terminal"});
  fs::current_path(back);
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;

  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed, 1 clock setting"));
  EXPECT_THAT(r.out, HasSubstr("terminal T1: its clock was set, and 1 log stamped before "));
  const auto stored = logs();
  ASSERT_EQ(stored.size(), 3u);
  // With the time the slow clock gave it.
  EXPECT_THAT(stored[0], ::testing::EndsWith(" 4865 1 T1 1 3 3"));
  auto early = store_.db().QueryRow("SELECT count(*) AS n FROM log WHERE entity = 5 AND ts < ?",
                                    {datastore::DateTime(now - std::chrono::days(2))});
  ASSERT_TRUE(early) << early.error().text;
  EXPECT_EQ(early->required<std::int64_t>("n").value_or(-1), 1);
  // The person marked for the ERP has both punches in the file.
  const std::string file = erpFile();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;

  // The next run asks from the window again, and nothing comes twice.
  r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 0 logs from 1 terminal, 0 failed"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("its clock")));
  EXPECT_EQ(logs().size(), 3u);
}

// A punch stamped further back than the window (entered with a past time) is not taken, but
// counted and named with its terminal and the setting that takes it, by every run until a wider
// window takes it; the punches of the window come in meanwhile.
TEST_F(TerminalLog, APunchOlderThanTheWindowIsCountedAndNamed) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  punch(5, "IDENTIFY_SUCCESS_FINGER", {stamp(now - std::chrono::minutes(1))});
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 0 failed"));

  punch(5, "IDENTIFY_SUCCESS_FINGER", {stamp(now - std::chrono::days(3))});
  punch(8, "IDENTIFY_SUCCESS_FINGER", {stamp(now - std::chrono::days(4))});
  punch(8, "IDENTIFY_SUCCESS_FINGER", {stamp(now)});
  const std::string named = "terminal T1: 2 logs stamped before ";
  // The older of the two lies no more than four days before the newest stored punch.
  const std::string setting =
      " left on it, older than the window of 24 hours: [terminal] log_overlap_hours = 96 takes them";
  struct Case {
    const char* name;
    const char* setting;  // added to the site's configuration first
    std::string summary;
    bool said;
    std::size_t stored;
  };
  const Case cases[] = {
      {"the window's punch comes, the older two are counted", "",
       "imported 1 log from 1 terminal, 0 failed, 2 logs older than the window left on the terminals", true, 2},
      {"and again by the next run", "",
       "imported 0 logs from 1 terminal, 0 failed, 2 logs older than the window left on the terminals", true, 2},
      {"a wider window takes them", "[terminal]\nlog_overlap_hours = 120\n",
       "imported 2 logs from 1 terminal, 0 failed", false, 4},
      {"once", "", "imported 0 logs from 1 terminal, 0 failed", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(config_, ReadFile(config_) + c.setting);
    r = run();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.summary));
    if (c.said) {
      EXPECT_THAT(r.out, HasSubstr(named));
      EXPECT_THAT(r.out, HasSubstr(setting));
    } else {
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("older than the window")));
    }
    EXPECT_EQ(logs().size(), c.stored);
  }
}

TEST(ImportSince, ADayBeforeTheEarlierOfTheNewestLogAndTheLastImport) {
  using std::chrono::hours;
  const datastore::DateTime newest{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + hours(15)};
  rm::Device d;
  struct Case {
    const char* name;
    std::optional<datastore::DateTime> last_import;
    datastore::DateTime newest, want;
  };
  const Case cases[] = {
      {"never imported", std::nullopt, newest, newest - hours(24)},
      {"imported after the newest punch", newest + hours(2), newest, newest - hours(24)},
      {"a clock that ran ahead of the import", newest - hours(72), newest, newest - hours(96)},
      {"no stored log: everything", newest, datastore::DateTime{}, datastore::DateTime{}},
      {"never before the epoch", std::nullopt, datastore::DateTime{} + hours(3), datastore::DateTime{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.clear_last_connection();
    if (c.last_import) datastore::FromDateTime(*c.last_import, *d.mutable_last_connection());
    EXPECT_EQ(rurivuruz::Since(c.newest, d, rurivuruz::kLogOverlap), c.want);
  }
}

TEST(ImportOverlap, TheSettingInHoursOrADay) {
  struct Case {
    const char* toml;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"", std::chrono::hours(24)},
      {"[terminal]\nlog_overlap_hours = 96\n", std::chrono::hours(96)},
      {"[terminal]\nlog_overlap_hours = 0\n", std::chrono::hours(0)},
      {"[terminal]\nlog_overlap_hours = -5\n", std::chrono::hours(24)},
      {"[terminal]\nlog_overlap_hours = \"a week\"\n", std::chrono::hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    config::Reader reader;
    ASSERT_TRUE(reader.Merge(c.toml, "test"));
    EXPECT_EQ(rurivuruz::LogOverlap(reader), c.want);
  }
}

// A backlog larger than gRPC's default 4 MiB reply comes in one run.
TEST_F(TerminalLog, ALargeBacklogIsImportedInOneRun) {
  control({"punch", kIp, std::to_string(kPort), "5", "--time", "2024-05-01T00:00:00Z", "--repeat", "250000"});
  const auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto count = store_.db().QueryRow("SELECT COUNT(*) AS n FROM log");
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_EQ(count->get<std::int64_t>("n").value().value_or(0), 250000);
}

TEST_F(TerminalLog, AFailingDeviceEndsWithExitOne) {
  rm::Device zk;
  zk.set_code("Z1");
  zk.set_driver(rm::DRIVER_ZK);
  zk.set_connection(rm::CONNECTION_IP);
  auto stored = datastore::CreateOrUpdateDevice(store_.db(), zk, std::nullopt);
  ASSERT_TRUE(stored);
  const std::uint32_t zk_id = stored->id();
  punch(5, "IDENTIFY_SUCCESS_FINGER", {"2024-05-01T08:00:00Z"});

  const auto r = run();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The line names the operation and the device: id, code, address.
  EXPECT_THAT(r.out, HasSubstr("ImportLogs on device " + std::to_string(zk_id) +
                               " (Z1, :0): could not set device in "
                               "ImportLogs: driver DRIVER_ZK not supported"));
  // The other device was imported all the same.
  EXPECT_EQ(logs().size(), 1u);
  EXPECT_THAT(r.out, HasSubstr("imported 1 log from 1 terminal, 1 failed"));
}

// A crash at any step of the export of either of two terminals (one export each, in one run),
// then a full run: every punch is in the file exactly once and in the store exactly once, and
// what the file held before the first import stays.
TEST_F(TerminalLog, ACrashAtAnyStepOfTheExportLeavesEveryPunchOnceInFileAndStore) {
  constexpr std::uint32_t kSecondPort = kPort + 1;
  control({"terminal", "add", kIp, std::to_string(kSecondPort)});
  device("T3", false, kSecondPort);
  control({"punch", kIp, std::to_string(kPort), "5", "--time", "2024-05-01T08:00:00Z", "--repeat", "30", "--event",
           "IDENTIFY_SUCCESS_FINGER", "--workcode", "3"});
  control({"punch", kIp, std::to_string(kSecondPort), "5", "--time", "2024-05-02T08:00:00Z", "--repeat", "20",
           "--event", "IDENTIFY_SUCCESS_FINGER", "--workcode", "3"});
  constexpr std::size_t kPunches = 50;
  const std::string theirs = "a line the system never wrote\n";

  for (const char* step : {"noted", "appended", "torn", "confirmed"}) {
    for (int n : {1, 2}) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      ASSERT_TRUE(store_.db().Exec("DELETE FROM log"));
      ASSERT_TRUE(store_.db().Exec("DELETE FROM erp_file"));
      ASSERT_TRUE(store_.db().Exec("DELETE FROM erp_log"));
      ASSERT_TRUE(store_.db().Exec("UPDATE device SET last_connection = NULL"));
      WriteFile(work() / "sap_log_temp.dat", theirs);

      const auto crashed =
          fixtures::Run(RUROVE_CRASHING_BINARY, {"terminal", "log", "--config", config_.string(), "--terminal"},
                        {.env = {"RUROVE_CRASH_AT=" + at}, .cwd = work()});
      ASSERT_EQ(crashed.exit_code, 128 + SIGKILL) << crashed.out << crashed.err;
      const auto r = run();
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

      // Each punch by person, time and terminal; the stored time differs between the runs.
      const std::string file = erpFile();
      ASSERT_TRUE(file.starts_with(theirs)) << file.substr(0, 200);
      std::multiset<std::string> punches;
      std::size_t torn = 0;
      for (std::size_t pos = theirs.size(); pos < file.size();) {
        const std::size_t end = file.find('\n', pos);
        const std::string line = file.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.size() != 110) {
          ++torn;
        } else {
          punches.insert(line.substr(0, 41) + line.substr(57, 13));
        }
        if (end == std::string::npos) break;
        pos = end + 1;
      }
      EXPECT_EQ(torn, 0u);
      EXPECT_EQ(punches.size(), kPunches);
      EXPECT_EQ(std::set<std::string>(punches.begin(), punches.end()).size(), kPunches);
      auto stored = store_.db().QueryRow(
          "SELECT COUNT(*) AS n, COUNT(DISTINCT device || ' ' || entity || ' ' || ts) AS d FROM log");
      ASSERT_TRUE(stored) << stored.error().text;
      EXPECT_EQ(stored->get<std::int64_t>("n").value().value_or(0), static_cast<std::int64_t>(kPunches));
      EXPECT_EQ(stored->get<std::int64_t>("d").value().value_or(0), static_cast<std::int64_t>(kPunches));
    }
  }
}

}  // namespace
