// The terminal command service against the biometric identity service's simulator on its fixed
// address (the test program runs in a network namespace of its own), through the real
// dispatcher, gateway and gRPC host, over a real SQLite store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "api/permissions.h"
#include "api/record/testing.h"
#include "api/terminals/push.h"
#include "datastore/device.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "datastore/workcode.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/logfile.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::terminals {
namespace {

// A terminal's clock counts whole seconds: one set to the server's second reads a second behind
// when a second ends between the server's reading of its clock and the terminal's.
const auto kSetRight = ::testing::AnyOf(0, -1);

namespace rm = Rurove::model;
using json = nlohmann::json;
using record::testing::Answer;
using record::testing::Via;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint32_t kPort = 51211;
// gRPC status codes as plain numbers: Answer carries them for REST as well, so one expectation
// serves both transports.
constexpr int kOk = 0, kNotFound = 5, kDenied = 7, kExhausted = 8, kInternal = 13;
// Callers no fixed profile makes: one limited to the user group "north", one that may change
// devices but only read people.
constexpr std::uint32_t kNorthern = 900;
constexpr std::uint32_t kPeopleReader = 901;

// The lowered limits of every test: pages of three records, one push waiting, short calls.
constexpr Limits kLimits{
    .page = 3, .queue = 1, .call = std::chrono::milliseconds(1500), .budget = std::chrono::seconds(60)};

// From the gRPC method name to the last part of its REST path. The keys are also the list of
// commands that the test of callers' rights goes through, so a new command belongs here too.
const std::map<std::string, std::string> kRoutes = {{"IsAlive", "isalive"},         {"Capture", "capture"},
                                                    {"CaptureCard", "capturecard"}, {"SetUser", "user"},
                                                    {"SetWorkcodes", "workcode"},   {"SetTime", "time"}};

// Runs the service with the fixture's own Pushes, a simulator process and two user groups, north
// and south. A test prepares terminals and persons through the helpers, sends commands with
// Command, and then looks at what the simulator holds or at the log. Background pushes have to be
// waited for with ArrivesOn or LineWith.
class TerminalsApi : public record::testing::ServiceTest {
 protected:
  void SetUp() override {
    // Info is needed: the line that the queue test waits for is logged at that level. The log goes
    // into the test's own directory, where Lines reads it.
    config::LoggerSettings log;
    log.level = "Info";
    ASSERT_TRUE(config::SetLogger(log, {}, dir_.path().string()).has_value());
    certs_ = fixtures::MakeCertificates(dir_.path());
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_.ca_cert)));
    sim_.emplace(certs_, dir_ / "sim", "");

    // The service is given this same object, so a test can stop the very worker that the service
    // submits to.
    pushes_ = std::make_shared<Pushes>(kLimits);
    services_.terminal_pushes = pushes_;
    // Looked up when a caller's rights are needed, after SetUp has filled north_. The lambda
    // captures this and so sees the group's id, not the 0 held here.
    permissions_ = [this](std::uint32_t user,
                          std::int64_t issued) -> std::expected<model::PermissionMap, server::CallerError> {
      if (user == kNorthern || user == kPeopleReader) {
        model::PermissionMap m = datastore::ProfilePermissionMap(3);
        m.api["devices"] = 15;
        m.api["users"] = user == kNorthern ? 15 : server::kRead;
        // The northern caller gets the right on north_ alone. The people reader gets it under the
        // key 0, which reaches persons of north too: the capture test expects a denial for it, not
        // "User not found".
        m.model["usergroups"][user == kNorthern ? north_ : 0] = server::kRead;
        return m;
      }
      return StorePermissions(Store())(user, issued);
    };
    ServiceTest::SetUp();
    // An ASSERT in the base SetUp returns from that function only, so its failure has to be looked
    // for here before the groups are written.
    if (HasFatalFailure() || IsSkipped()) return;
    north_ = Group("north");
    south_ = Group("south");
  }

  void TearDown() override {
    // The stopped process runs again before anything else, so that a call still waiting for it can
    // end and Stop need not sit out the deadline.
    if (stopped_) (void)kill(sim_->pid(), SIGCONT);
    pushes_->Stop();
    ServiceTest::TearDown();
    sim_.reset();
    config::server_settings.https.cert_pool.reset();
    config::InitLogger();
  }

  // A command over either transport as the user (the administrator by default; 0: no token).
  Answer Command(Via via, const std::string& method, const json& request, std::uint32_t user = 1) {
    const std::string token = user == 0 ? "" : TokenOf(user);
    if (via == Via::Rest) return RestJson("POST", "/api/v1/terminals/" + kRoutes.at(method), request.dump(), token);
    return GrpcJson("/terminals.Terminals/" + method, request, token);
  }

  std::uint32_t DeviceGroup(const std::string& code) {
    rm::DeviceGroup g;
    g.set_code(code);
    g.set_name("Terminals " + code);
    return datastore::WriteRecord(Db(), datastore::DeviceGroupFamily(), g).value().id();
  }
  // A device at ip:kPort; `simulated`: the simulator has a terminal there, its clock an hour off.
  std::uint32_t Device(const std::string& ip, std::uint32_t group = 0, bool simulated = true,
                       rm::Connection connection = rm::CONNECTION_IP, rm::Driver driver = rm::DRIVER_SUPREMA) {
    // Without a terminal in the simulator the device exists in the store only, so a call to it
    // fails as unreachable unless its connection or driver rules it out first.
    if (simulated) {
      const auto added = sim_->Control({"terminal", "add", ip, std::to_string(kPort), "--clock-offset", "3600"});
      EXPECT_EQ(added.exit_code, 0) << added.err;
    }
    rm::Device d;
    d.set_code("t-" + ip);
    d.set_name("terminal " + ip);
    d.set_group_id(group);
    d.set_ip(ip);
    d.set_port(kPort);
    d.set_connection(connection);
    d.set_driver(driver);
    return datastore::CreateOrUpdateDevice(Db(), d, std::nullopt).value().id();
  }
  // A person in `group` with the name "Name <code>", with an account of that terminal level or
  // none.
  rm::User Someone(const std::string& code, std::uint32_t group, std::optional<rm::AdminDevice> level,
                   datastore::Executor* db = nullptr) {
    datastore::Executor& into = db ? *db : Db();
    rm::User u;
    u.set_code(code);
    u.set_name_first("Name " + code);
    u.set_enabled(true);
    if (group != 0) u.add_groups_id(group);
    u = datastore::CreateOrUpdateUser(into, u, std::nullopt).value();
    if (level) {
      rm::UserAccount a;
      a.set_id(u.id());
      a.set_profile_id(3);
      a.set_policy_id(1);
      a.set_admin_device(*level);
      a.set_username("login-" + code);
      EXPECT_TRUE(datastore::CreateOrUpdateUserAccount(into, a, std::nullopt).has_value());
    }
    return u;
  }

  json Dump() {
    const auto dumped = sim_->Control({"dump"});
    EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
    return json::parse(dumped.out, nullptr, false);
  }
  json Terminal(const std::string& ip) {
    // Held in a local so that the loop walks a living object; a range-for over a part of the
    // temporary from Dump() could outlive it.
    const json state = Dump();
    for (const json& t : state["terminals"])
      if (t["ip"] == ip) return t;
    return nullptr;
  }
  // The number is the person's number() and not the record's id. Null means that either the
  // terminal or the person on it is absent; the check does not tell which.
  json OnTerminal(const std::string& ip, std::uint32_t number) {
    const json t = Terminal(ip);
    if (t.is_null()) return nullptr;
    for (const json& u : t["users"])
      if (u.value("id", 0u) == number) return u;
    return nullptr;
  }
  // Waits (bounded) until the person is on every one of the terminals.
  bool ArrivesOn(const std::vector<std::string>& ips, std::uint32_t number) {
    // 200 tries with 100 ms after each: 20 s before it gives up, plus the time the dumps take. A
    // try stops asking at the first terminal without the person.
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (const auto& ip : ips) all = all && !OnTerminal(ip, number).is_null();
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  json Credentials(std::uint32_t person) {
    // Credentials are filed under the person's id as text, as the service sends it. Null means
    // that the simulator has no entry for the person, while an entry without credentials gives an
    // empty object.
    const json state = Dump();
    for (const json& id : state["identifications"])
      if (id["code"] == std::to_string(person)) return id.value("credentials", json::object());
    return nullptr;
  }
  // Calls the simulator answered to its Terminals service so far.
  int TerminalCalls() { return sim_->Calls("/Rurivuruz.api.Terminals/"); }
  // The messages of our log lines at `level` so far.
  std::vector<std::string> Lines(const std::string& level) { return fixtures::LogMessages(dir_ / "error.log", level); }
  // Waits (bounded) for a line at `level` that contains `text`.
  std::optional<std::string> LineWith(const std::string& level, const std::string& text) {
    // The worker logs from its own thread, so a line may come after the command's answer. The
    // first match is returned.
    for (int i = 0; i < 200; ++i) {
      for (const auto& line : Lines(level))
        if (line.find(text) != std::string::npos) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  void StopSimulator() {
    // SIGSTOP freezes the process but leaves its sockets open, so calls hang until their deadline
    // instead of failing at once as unavailable.
    ASSERT_EQ(kill(sim_->pid(), SIGSTOP), 0);
    stopped_ = true;
  }

  fixtures::TempDir dir_{"terminals"};
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
  std::shared_ptr<Pushes> pushes_;
  std::uint32_t north_ = 0, south_ = 0;
  bool stopped_ = false;
};

// The walk goes by device id, here the order of creation, so the second of the three IP devices
// fails after the first is set and before the third is tried.
TEST_P(TerminalsApi, TheNamedDeviceOrEveryIPDeviceStoppingAtTheFirstFailure) {
  const std::uint32_t usb = Device("10.0.1.9", 0, false, rm::CONNECTION_USB);
  for (const Via via : record::testing::kVias) {
    for (const std::string method : {"IsAlive", "SetTime"}) {
      SCOPED_TRACE(std::string(Name(via)) + " " + method);
      EXPECT_EQ(Command(via, method, {{"deviceId", usb}}).code, kOk);
    }
  }
  EXPECT_EQ(TerminalCalls(), 0);  // a USB device is passed over without a word

  Device("10.0.1.1");
  const std::uint32_t missing = Device("10.0.1.2", 0, false);  // the simulator has no such terminal
  Device("10.0.1.3");
  const Answer failed = Command(Via::Rest, "SetTime", json::object());  // an empty body: every device
  EXPECT_EQ(failed.code, kInternal);
  EXPECT_THAT(failed.message, HasSubstr("code = Unavailable"));
  EXPECT_THAT(Terminal("10.0.1.1")["clock_offset"], kSetRight);  // the first keeps its new clock
  EXPECT_EQ(Terminal("10.0.1.3")["clock_offset"], 3600);         // the third is not contacted
  EXPECT_EQ(Command(Via::Grpc, "IsAlive", {{"deviceId", missing}}).code, kInternal);

  // An IP device passes the connection check, so it is the driver that gets it refused; this needs
  // no terminal in the simulator.
  const std::uint32_t zk = Device("10.0.1.4", 0, false, rm::CONNECTION_IP, rm::DRIVER_ZK);
  for (const Via via : record::testing::kVias) {
    const Answer refused = Command(via, "IsAlive", {{"deviceId", zk}});
    EXPECT_EQ(refused.code, kInternal);
    EXPECT_EQ(refused.message, "could not set device in IsAlive: driver DRIVER_ZK not supported");
    EXPECT_EQ(Command(via, "SetTime", {{"deviceId", 4242}}).message, "Device not found");
  }
}

TEST_P(TerminalsApi, AWalkPagesThroughEveryDeviceWithinTheCallersScope) {
  const std::uint32_t north = DeviceGroup("north"), south = DeviceGroup("south");
  std::vector<std::string> norths;
  // With pages of three the walk reads 1 to 3, 4 to 6 and then 7 alone; one that ended after two
  // pages would leave the last clock an hour off.
  for (int i = 1; i <= 7; ++i) {  // more than two pages
    norths.push_back("10.0.2." + std::to_string(i));
    Device(norths.back(), north);
  }
  const std::uint32_t south_device = Device("10.0.3.1", south);
  Device("10.0.3.2");  // in no group

  // An id of 0 names no device and stands for every one. The caller's right is on the user group
  // north, and its device scope takes in the device group with the same code.
  EXPECT_EQ(Command(Via::Grpc, "SetTime", {{"deviceId", 0}}, kNorthern).code, kOk);
  for (const auto& ip : norths) EXPECT_THAT(Terminal(ip)["clock_offset"], kSetRight) << ip;
  EXPECT_EQ(Terminal("10.0.3.1")["clock_offset"], 3600);
  EXPECT_EQ(Terminal("10.0.3.2")["clock_offset"], 3600);
  // Outside the scope a device does not exist, for every command that names one.
  for (const std::string method : {"IsAlive", "SetTime", "Capture", "CaptureCard", "SetWorkcodes", "SetUser"}) {
    SCOPED_TRACE(method);
    // No person is named either, yet the answer is about the device: that is judged first, even
    // for the captures, where a missing person has a message of its own.
    const Answer a = Command(Via::Rest, method, {{"deviceId", south_device}}, kNorthern);
    EXPECT_EQ(a.code, kNotFound);
    EXPECT_EQ(a.message, "Device not found");
  }

  // The administrator reaches every device.
  EXPECT_EQ(Command(Via::Rest, "SetTime", json::object()).code, kOk);
  EXPECT_THAT(Terminal("10.0.3.1")["clock_offset"], kSetRight);
  EXPECT_THAT(Terminal("10.0.3.2")["clock_offset"], kSetRight);
}

TEST_P(TerminalsApi, ACaptureIsFiledForAPersonWithinReach) {
  const std::uint32_t device = Device("10.0.4.1", DeviceGroup("north"));
  const std::string port = std::to_string(kPort);
  const std::uint32_t person = Someone("finger", north_, rm::USER).id();
  // The finger is parsed as an exact enum name: RIGHT_INDEX gives 2, while another case, an empty
  // text and a name the enum lacks are stored as 0 and do not fail the capture.
  const struct {
    std::string finger;
    int stored;
    Via via;
  } cases[] = {
      {"RIGHT_INDEX", 2, Via::Rest}, {"right_index", 0, Via::Grpc}, {"", 0, Via::Rest}, {"THUMB", 0, Via::Grpc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finger);
    // The terminal reports a finger that no case asks for, so what is stored shows that the
    // request's finger replaces the terminal's.
    ASSERT_EQ(sim_->Control({"capture", "fingerprint", "10.0.4.1", port, "--finger", "LEFT_LITTLE"}).exit_code, 0);
    const Answer a =
        Command(c.via, "Capture", {{"deviceId", device}, {"userId", person}, {"finger", c.finger}, {"duress", true}});
    ASSERT_EQ(a.code, kOk) << a.message;
    const json stored = Credentials(person)["fingerprints"].back();
    EXPECT_EQ(stored.value("finger", 0), c.stored);
    EXPECT_EQ(stored.value("duress", false), true);
  }

  ASSERT_EQ(sim_->Control({"capture", "card", "10.0.4.1", port, "1234567"}).exit_code, 0);
  ASSERT_EQ(Command(Via::Grpc, "CaptureCard", {{"deviceId", device}, {"userId", person}, {"duress", true}}).code, kOk);
  const json card = Credentials(person)["tags"].back();
  EXPECT_EQ(card.value("number", ""), "1234567");
  EXPECT_EQ(card.value("duress", false), true);
  // The card queued above was used up by the capture before, so the terminal has nothing left to
  // read.
  EXPECT_EQ(Command(Via::Rest, "CaptureCard", {{"deviceId", device}, {"userId", person}}).message,
            "the terminal read no card");
  EXPECT_EQ(Command(Via::Rest, "Capture", {{"deviceId", device}, {"userId", person}}).message,
            "the terminal read no fingerprint");

  // No person, an unknown one, one outside the caller's groups: nothing is captured.
  const std::uint32_t southern = Someone("south", south_, std::nullopt).id();
  // Queued so that a refused capture would have something to take; the count after the loops shows
  // that none did.
  ASSERT_EQ(sim_->Control({"capture", "card", "10.0.4.1", port, "7654321"}).exit_code, 0);
  for (const Via via : record::testing::kVias) {
    for (const std::string method : {"Capture", "CaptureCard"}) {
      // Pairs of user id and caller. The southern person exists, but the northern caller gets the
      // same answer as for an id without a person, so the answer does not give the person away.
      for (const auto& [user, caller] :
           std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {99999, 1}, {southern, kNorthern}}) {
        SCOPED_TRACE(std::string(Name(via)) + " " + method + " " + std::to_string(user));
        const Answer a = Command(via, method, {{"deviceId", device}, {"userId", user}}, caller);
        EXPECT_EQ(a.code, kNotFound);
        EXPECT_EQ(a.message, "User not found");
      }
      // The people reader does reach this person, so it is told of the missing right and not that
      // the person is missing.
      const Answer denied = Command(via, method, {{"deviceId", device}, {"userId", person}}, kPeopleReader);
      EXPECT_EQ(denied.code, kDenied);
      EXPECT_EQ(Command(via, method, {{"userId", person}}).message, "Device not found");
    }
  }
  EXPECT_EQ(Terminal("10.0.4.1")["captures"].size(), 1u);  // the card is still queued
  EXPECT_TRUE(Credentials(0).is_null());
}

TEST_P(TerminalsApi, EveryWorkCodeMarkedForTerminalsIsSent) {
  const std::uint32_t device = Device("10.0.5.1");
  {
    auto tx = Store()->db().Begin();
    ASSERT_TRUE(tx) << tx.error().text;
    for (int i = 0; i < 1010; ++i) {  // 1,000 of them marked
      rm::Workcode w;
      w.set_code("w" + std::to_string(i));
      w.set_number(100 + i);
      w.set_name("work " + std::to_string(i));
      // Left unmarked are the multiples of 101 from 0 to 909, ten of the 1,010. They lie spread
      // over the pages, so a list cut short at its end could not pass for the marked ones.
      w.set_in_device(i % 101 != 0);
      ASSERT_TRUE(datastore::WriteRecord(*tx, datastore::WorkcodeFamily(), w).has_value());
    }
    ASSERT_TRUE(tx->Commit());
  }
  rm::Query all;
  all.set_limit(5000);
  std::set<std::uint32_t> expected;
  const auto stored = datastore::List<Rurove::model::Workcode>(Db(), datastore::WorkcodeFamily(), all);
  ASSERT_TRUE(stored) << stored.error().text;
  for (const auto& w : stored->data)
    if (w.in_device()) expected.insert(w.number());
  // Guards the comparison below: two empty sets would be equal too.
  ASSERT_GE(expected.size(), 1000u);

  ASSERT_EQ(Command(Via::Rest, "SetWorkcodes", {{"deviceId", device}}).code, kOk);
  std::set<std::uint32_t> sent;
  const json terminal = Terminal("10.0.5.1");
  for (const json& w : terminal["workcodes"]) sent.insert(w.value("id", 0u));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(Command(Via::Grpc, "SetWorkcodes", json::object()).message, "Device not found");
}

TEST_P(TerminalsApi, OnePersonToOneDeviceOrToEveryIPDeviceInTheBackground) {
  const std::uint32_t group = DeviceGroup("north");
  const std::uint32_t first = Device("10.0.6.1", group);
  Device("10.0.6.2", group);
  Device("10.0.6.3", group, false, rm::CONNECTION_USB);
  // An IP device by its connection, so a push to every device tries it too; that call fails on the
  // driver, is logged, and the walk goes on.
  const std::uint32_t virtual_terminal =
      Device("10.0.6.9", group, false, rm::CONNECTION_IP, rm::DRIVER_VIRTUAL_TERMINAL);
  const rm::User admin = Someone("admin", north_, rm::ADMINISTRATOR);
  const rm::User plain = Someone("plain", north_, std::nullopt);

  // The level comes from the person's account: 65535 for an administrator, 0 for a person who has
  // no account.
  for (const auto& [person, level] : {std::pair{admin, 65535}, std::pair{plain, 0}}) {
    ASSERT_EQ(Command(Via::Grpc, "SetUser", {{"deviceId", first}, {"userId", person.id()}}).code, kOk);
    const json held = OnTerminal("10.0.6.1", person.number());
    ASSERT_FALSE(held.is_null());
    EXPECT_EQ(held.value("admin_level", 0), level);
    EXPECT_EQ(held.value("name", ""), person.name_first());
  }
  EXPECT_TRUE(OnTerminal("10.0.6.2", admin.number()).is_null());

  const rm::User later = Someone("later", north_, rm::USER);
  const rm::User virtually = Someone("virtual", north_, rm::USER);
  EXPECT_EQ(Command(Via::Rest, "SetUser", {{"userId", later.id()}}).code, kOk);
  // The OK above means queued, not delivered, hence the wait. It also makes sure that this push
  // has left the queue, which holds one, before the next is submitted.
  EXPECT_TRUE(ArrivesOn({"10.0.6.1", "10.0.6.2"}, later.number()));
  EXPECT_EQ(Command(Via::Rest, "SetUser", {{"deviceId", virtual_terminal}, {"userId", virtually.id()}}).code, kOk);
  EXPECT_TRUE(ArrivesOn({"10.0.6.1", "10.0.6.2"}, virtually.number()));

  // A person outside the caller's groups, a missing one, and both missing.
  const rm::User southern = Someone("southern", south_, std::nullopt);
  EXPECT_EQ(Command(Via::Rest, "SetUser", {{"deviceId", first}, {"userId", southern.id()}}, kNorthern).message,
            "User not found");
  EXPECT_EQ(Command(Via::Grpc, "SetUser", {{"deviceId", first}, {"userId", 99999}}).message, "User not found");
  EXPECT_EQ(Command(Via::Grpc, "SetUser", {{"deviceId", 99999}, {"userId", 99999}}).message, "Device not found");
  EXPECT_TRUE(OnTerminal("10.0.6.1", southern.number()).is_null());
}

TEST_P(TerminalsApi, TheGroupPushSendsTheGroupAndItsChildrenWithTheirOwnAccounts) {
  const std::uint32_t crew = Group("crew");
  const std::uint32_t child = Group("crew-b", crew);
  const std::uint32_t crew_devices = DeviceGroup("crew");
  const std::uint32_t device = Device("10.0.7.1", crew_devices);
  rm::User last;
  {
    auto tx = Store()->db().Begin();
    ASSERT_TRUE(tx) << tx.error().text;
    for (int i = 0; i < 1001; ++i) {
      // Even i go to crew and odd ones to its child group, so i = 1000, the only administrator, is
      // in crew itself. Passing the transaction makes all 1,001 persons one commit.
      last = Someone("crew" + std::to_string(i), i % 2 ? child : crew, i == 1000 ? rm::ADMINISTRATOR : rm::USER, &*tx);
      if (HasFailure()) return;
    }
    ASSERT_TRUE(tx->Commit());
  }
  const rm::User outsider = Someone("outsider", north_, rm::ADMINISTRATOR);

  // An absent userId reads as 0 and selects the group push; the terminal's device group is paired
  // with the user group of the same code, crew.
  ASSERT_EQ(Command(Via::Rest, "SetUser", {{"deviceId", device}}).code, kOk);
  const json users = Terminal("10.0.7.1")["users"];
  // 1,001 persons fill 334 pages of three. The exact count shows that no page was lost and that
  // nobody from another group came along.
  EXPECT_EQ(users.size(), 1001u);
  const json held = OnTerminal("10.0.7.1", last.number());
  ASSERT_FALSE(held.is_null());
  // The others in the group are ordinary users, so this level can come only from the person's own
  // account.
  EXPECT_EQ(held.value("admin_level", 0), 65535);
  EXPECT_TRUE(OnTerminal("10.0.7.1", outsider.number()).is_null());

  // A caller who reads neither group does not reach their device.
  EXPECT_EQ(Command(Via::Grpc, "SetUser", {{"deviceId", device}}, kNorthern).message, "Device not found");
  // Without a device group, or without a device, there is nothing to pair.
  const std::uint32_t loose = Device("10.0.7.2");
  const Answer a = Command(Via::Grpc, "SetUser", {{"deviceId", loose}});
  EXPECT_EQ(a.code, kInternal);
  EXPECT_EQ(a.message, "device " + std::to_string(loose) + " has no device group to pair with a user group");
  // With no device named the service works on an empty Device, whose group id is 0, and ends at
  // the same check.
  EXPECT_EQ(Command(Via::Rest, "SetUser", json::object()).code, kInternal);
  // A virtual terminal gets the group itself, and the service cannot drive it.
  const std::uint32_t virtual_terminal =
      Device("10.0.7.9", crew_devices, false, rm::CONNECTION_IP, rm::DRIVER_VIRTUAL_TERMINAL);
  EXPECT_EQ(Command(Via::Rest, "SetUser", {{"deviceId", virtual_terminal}}).message,
            "could not set device in SetUser: driver DRIVER_VIRTUAL_TERMINAL not supported");
  // No user group has the code "nobody", so the lookup by code fails and nothing is sent.
  EXPECT_EQ(Command(Via::Rest, "SetUser", {{"deviceId", Device("10.0.7.3", DeviceGroup("nobody"))}}).code, kInternal);
}

// The devices are tried in id order: one that works, one the simulator lacks, one with an
// unsupported driver, and one that works again. Arrival on the last proves that neither failure
// ended the push.
TEST_P(TerminalsApi, TheBackgroundPushLogsEveryFailedDeviceAndGoesOn) {
  Device("10.0.8.1");
  Device("10.0.8.2", 0, false);
  Device("10.0.8.3", 0, true, rm::CONNECTION_IP, rm::DRIVER_ZK);
  Device("10.0.8.4");
  const rm::User person = Someone("walker", north_, std::nullopt);
  ASSERT_EQ(Command(Via::Grpc, "SetUser", {{"userId", person.id()}}).code, kOk);
  EXPECT_TRUE(ArrivesOn({"10.0.8.1", "10.0.8.4"}, person.number()));
  const std::string who = "user " + std::to_string(person.id()) + " \"walker\"";
  const auto unreachable = LineWith("error", "\"terminal 10.0.8.2\"");
  ASSERT_TRUE(unreachable);
  EXPECT_THAT(*unreachable, StartsWith("cannot push " + who + " to device "));
  EXPECT_THAT(*unreachable, HasSubstr("code = Unavailable"));
  const auto refused = LineWith("error", "\"terminal 10.0.8.3\"");
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("could not set device in SetUser: driver DRIVER_ZK not supported"));
}

TEST_P(TerminalsApi, AStalledServiceFillsTheQueueAndShutdownDropsWhatWaits) {
  Device("10.0.9.1");
  Device("10.0.9.2");
  const rm::User first = Someone("first", north_, std::nullopt), second = Someone("second", north_, std::nullopt),
                 third = Someone("third", north_, std::nullopt);
  StopSimulator();
  ASSERT_EQ(Command(Via::Rest, "SetUser", {{"userId", first.id()}}).code, kOk);
  // Needed before the next command: the line tells that the worker has taken the first push out of
  // the queue. Otherwise the second could find the only place taken and be refused.
  ASSERT_TRUE(LineWith("info", "pushing user " + std::to_string(first.id())));    // at hand, stalled
  ASSERT_EQ(Command(Via::Rest, "SetUser", {{"userId", second.id()}}).code, kOk);  // waits
  for (const Via via : record::testing::kVias) {
    const Answer full = Command(via, "SetUser", {{"userId", third.id()}});
    EXPECT_EQ(full.code, kExhausted) << Name(via);
  }

  pushes_->Stop();  // returns once the call at hand has reached its deadline
  const auto dropped = LineWith("warning", "dropped at shutdown");
  ASSERT_TRUE(dropped);
  EXPECT_THAT(*dropped, HasSubstr("user " + std::to_string(second.id()) + " \"second\""));
  // The push at hand had left the queue before Stop emptied it, so it is not among the dropped
  // ones and reports for itself below.
  EXPECT_THAT(*dropped, Not(HasSubstr("\"first\"")));
  const auto at_hand = LineWith("error", "cannot push user " + std::to_string(first.id()));
  ASSERT_TRUE(at_hand);
  EXPECT_THAT(*at_hand, HasSubstr("code = DeadlineExceeded"));
  // The stop flag is looked at before each device, so the second terminal is listed here and gets
  // no call.
  const auto rest = LineWith("warning", "stopped at shutdown; not reached: device");
  ASSERT_TRUE(rest);
  EXPECT_THAT(*rest, HasSubstr("\"terminal 10.0.9.2\""));
  // A stopped worker takes nothing more.
  EXPECT_EQ(Command(Via::Grpc, "SetUser", {{"userId", third.id()}}).code, kExhausted);
}

TEST_P(TerminalsApi, APushEndsAfterItsTimeBudget) {
  Device("10.0.10.1");
  Device("10.0.10.2");
  const rm::User person = Someone("budget", north_, std::nullopt);
  StopSimulator();
  // A Pushes of its own, since the fixture's budget is 60 s. The call's 30 s are cut to what the
  // budget leaves, so the first device ends after about 500 ms and the check before the second
  // finds the time used up. The destructor joins the worker at the end of the test.
  Pushes pushes({.page = 3, .queue = 1, .call = std::chrono::seconds(30), .budget = std::chrono::milliseconds(500)});
  // Submitted without going through the service; nullopt as the scope sets no limit, so both
  // terminals are in the walk.
  ASSERT_TRUE(pushes.Submit({.store = Store(), .person = person, .devices = std::nullopt}));
  const auto over = LineWith("error", "stopped after its time budget");
  ASSERT_TRUE(over);
  EXPECT_THAT(*over, HasSubstr("user " + std::to_string(person.id())));
  EXPECT_THAT(*over, HasSubstr("not reached: device"));
  EXPECT_THAT(*over, HasSubstr("\"terminal 10.0.10.2\""));
}

// A capture files a credential of a login, and an enrolment sends what it logs in with: neither
// reaches a login that carries more than the caller (a terminal administrator of the caller's own
// group, for a caller that is none). A card captured twice is one card.
TEST_P(TerminalsApi, ALoginThatCarriesMoreThanTheCallerIsNeitherCapturedForNorSent) {
  const std::uint32_t device = Device("10.0.12.1", DeviceGroup("north"));
  const std::string port = std::to_string(kPort);
  const rm::User boss = Someone("boss", north_, rm::ADMINISTRATOR);
  const rm::User worker = Someone("worker", north_, rm::USER);
  // Waits at the terminal through all the refusals; a refused capture must not take it, as the
  // allowed ones below need it.
  ASSERT_EQ(sim_->Control({"capture", "card", "10.0.12.1", port, "5550001"}).exit_code, 0);
  for (const Via via : record::testing::kVias) {
    for (const std::string method : {"Capture", "CaptureCard", "SetUser"}) {
      SCOPED_TRACE(std::string(Name(via)) + " " + method);
      // The caller's group covers this person, so the answer is a denial and not "User not found":
      // what stands in the way is the terminal level of the account.
      const Answer a = Command(via, method, {{"deviceId", device}, {"userId", boss.id()}}, kNorthern);
      EXPECT_EQ(a.code, kDenied);
      EXPECT_EQ(a.message, "permission denied");
    }
  }
  EXPECT_TRUE(OnTerminal("10.0.12.1", boss.number()).is_null());
  EXPECT_TRUE(Credentials(boss.id()).is_null());

  for (const Via via : record::testing::kVias) {
    // The card queued before the refusals is still there, so one more is enough for the two
    // captures.
    if (via == Via::Grpc) ASSERT_EQ(sim_->Control({"capture", "card", "10.0.12.1", port, "5550001"}).exit_code, 0);
    const Answer a = Command(via, "CaptureCard", {{"deviceId", device}, {"userId", worker.id()}}, kNorthern);
    ASSERT_EQ(a.code, kOk) << a.message;
  }
  EXPECT_EQ(Credentials(worker.id())["tags"].size(), 1u);
  EXPECT_EQ(Command(Via::Grpc, "SetUser", {{"deviceId", device}, {"userId", worker.id()}}, kNorthern).code, kOk);
  EXPECT_FALSE(OnTerminal("10.0.12.1", worker.number()).is_null());
}

TEST_P(TerminalsApi, OnlyCallersWhoMayUseTerminalsGetThrough) {
  const std::uint32_t supervisor = Person("supervisor", 2), plain = Person("plain", 3);
  const std::uint32_t device = Device("10.0.11.1");
  for (const Via via : record::testing::kVias) {
    for (const auto& [method, route] : kRoutes) {
      SCOPED_TRACE(std::string(Name(via)) + " " + method);
      for (const std::uint32_t user : {supervisor, plain})
        EXPECT_EQ(Command(via, method, {{"deviceId", device}}, user).code, kDenied);
      const Answer anonymous = Command(via, method, {{"deviceId", device}}, 0);
      // 16 is UNAUTHENTICATED in gRPC: a request without a token is told apart from a known caller
      // without the right, who gets 7.
      EXPECT_EQ(anonymous.code, 16);
    }
  }
  EXPECT_EQ(Rest("POST", "/api/v1/terminals/time", "{}", "").status, 401);
  EXPECT_EQ(TerminalCalls(), 0);
}

// A parameterised suite runs only once it is instantiated; here each test runs one time, over
// SQLite.
INSTANTIATE_TEST_SUITE_P(SQLite, TerminalsApi, ::testing::Values(datastore::testing::Backend::SQLite),
                         datastore::testing::BackendName);

}  // namespace
}  // namespace api::terminals
