// The push of a changed PIN to the terminals, against the biometric identity service's
// simulator on its fixed address (the test program runs in a network namespace of its own) and
// a real SQLite store, through the real dispatcher, gateway and gRPC host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "api/users/users_testing.h"
#include "datastore/device.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/logfile.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::users {
namespace {

namespace rm = Rurove::model;
using nlohmann::json;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Transport;
using ::testing::UnorderedElementsAre;

// Used both for the simulated terminals and for the device rows, so a push addressed from a row
// finds its terminal. The failure text expected below spells it out as 51211.
constexpr std::uint32_t kPort = 51211;

// Each test gets its own simulator, store and harness. The helpers write people, groups and
// devices straight to the datastore, so only an update sent through the harness runs the service's
// hooks and can push.
class UsersPush : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests read this log back. Its level must let info lines through, since one test looks
    // for the line that announces a push.
    config::LoggerSettings log;
    log.level = "Info";
    ASSERT_TRUE(config::SetLogger(log, {}, dir_.path().string()).has_value());

    // The certificates come first: the simulator starts with them, and the process-wide pool takes
    // their CA so that the client side accepts the simulator.
    certs_ = fixtures::MakeCertificates(dir_.path());
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_.ca_cert)));
    sim_.emplace(certs_, dir_ / "sim", "");

    auto reserved = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::SQLite);
    ASSERT_TRUE(reserved) << reserved.error().text;
    database_.emplace(std::move(*reserved));
    store_ = std::make_shared<datastore::Store>();
    ASSERT_TRUE(store_->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store_->Update());
    harness_ = std::make_unique<testing::Harness>(store_);

    // Device group B7: two IP terminals, one on USB, one of a driver the service cannot drive.
    // B70 and XB7 only contain the code; the group of empty code pairs with nothing.
    const std::uint32_t b7 = DeviceGroup("B7"), b70 = DeviceGroup("B70"), xb7 = DeviceGroup("XB7"),
                        blank = DeviceGroup("");
    for (const std::string ip : {"10.0.7.1", "10.0.7.2", "10.0.70.1", "10.0.17.1", "10.0.0.99"})
      ASSERT_EQ(sim_->Control({"terminal", "add", ip, std::to_string(kPort)}).exit_code, 0);
    Device("b7-first", b7, "10.0.7.1", rm::CONNECTION_IP, rm::DRIVER_SUPREMA);
    Device("b7-usb", b7, "10.0.7.3", rm::CONNECTION_USB, rm::DRIVER_SUPREMA);
    zk_ = Device("b7-zk", b7, "10.0.7.4", rm::CONNECTION_IP, rm::DRIVER_ZK);
    // Created after the ZK device: with rising ids, a walk in id order meets the failing device
    // first, so a PIN arriving here shows that the failure did not end the walk.
    Device("b7-second", b7, "10.0.7.2", rm::CONNECTION_IP, rm::DRIVER_SUPREMA);
    Device("b70", b70, "10.0.70.1", rm::CONNECTION_IP, rm::DRIVER_SUPREMA);
    Device("xb7", xb7, "10.0.17.1", rm::CONNECTION_IP, rm::DRIVER_SUPREMA);
    Device("blank", blank, "10.0.0.99", rm::CONNECTION_IP, rm::DRIVER_SUPREMA);

    // The code alone links people to terminals: this user group and the device group above are
    // separate records that share "B7".
    group_b7_ = Group("B7");
    group_blank_ = Group("");
  }

  // The harness lets go of the store before it is closed. The store may still be null if an
  // assertion ended SetUp early. The pool and the logger are global to the process and are reset
  // for the next test.
  void TearDown() override {
    harness_.reset();
    if (store_) (void)store_->Close();
    config::server_settings.https.cert_pool.reset();
    config::InitLogger();
  }

  datastore::Pool& db() { return store_->db(); }

  std::uint32_t DeviceGroup(const std::string& code) {
    rm::DeviceGroup g;
    g.set_code(code);
    g.set_name("Terminals " + code);
    return datastore::WriteRecord(db(), datastore::DeviceGroupFamily(), g).value().id();
  }
  std::uint32_t Device(const std::string& name, std::uint32_t group, const std::string& ip, rm::Connection connection,
                       rm::Driver driver) {
    rm::Device d;
    d.set_code(name);
    d.set_name(name);
    d.set_group_id(group);
    d.set_ip(ip);
    d.set_port(kPort);
    d.set_connection(connection);
    d.set_driver(driver);
    return datastore::CreateOrUpdateDevice(db(), d, std::nullopt).value().id();
  }
  std::uint32_t Group(const std::string& code) {
    rm::UserGroup g;
    g.set_code(code);
    g.set_name("People " + code);
    return datastore::WriteRecord(db(), datastore::UserGroupFamily(), g).value().id();
  }
  // Creates a person without a PIN, so the first ChangePin with a non-empty one is a change. With
  // a level the person also gets an account; with nullopt the push finds none.
  rm::User Person(const std::string& code, std::uint32_t group, std::optional<rm::AdminDevice> level) {
    rm::User u;
    u.set_code(code);
    u.set_name_first("Name " + code);
    u.set_enabled(true);
    u.add_groups_id(group);
    // The stored record replaces the local one because the account below must carry the id given
    // by the write.
    u = datastore::CreateOrUpdateUser(db(), u, std::nullopt).value();
    if (level) {
      rm::UserAccount a;
      a.set_id(u.id());
      a.set_profile_id(2);
      a.set_policy_id(1);
      a.set_admin_device(*level);
      a.set_username("login-" + code);
      datastore::CreateOrUpdateUserAccount(db(), a, std::nullopt).value();
    }
    return u;
  }

  // The users each simulated terminal holds, by its address.
  std::map<std::string, json> Terminals() {
    // Each call takes a fresh dump, so the result is a snapshot and does not follow later pushes.
    const auto dumped = sim_->Control({"dump"});
    EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
    std::map<std::string, json> out;
    const json state = json::parse(dumped.out);
    for (const json& t : state["terminals"]) out[t["ip"].get<std::string>()] = t.value("users", json::array());
    return out;
  }
  // The terminals holding the person of that number.
  std::vector<std::string> Holding(std::uint32_t number) {
    // An address is added once per matching entry, so a terminal holding the person twice would be
    // listed twice and fail an exact match.
    std::vector<std::string> out;
    const auto terminals = Terminals();
    for (const auto& [ip, users] : terminals)
      for (const json& u : users)
        if (u.value("id", 0u) == number) out.push_back(ip);
    return out;
  }
  // Answers a null json both for an unknown address and for a person the terminal lacks. Calling
  // value() on that null throws, so a missing person fails the test instead of passing on a
  // default.
  json OnTerminal(const std::string& ip, std::uint32_t number) {
    const auto terminals = Terminals();
    const auto held = terminals.find(ip);
    if (held == terminals.end()) return nullptr;
    for (const json& u : held->second)
      if (u.value("id", 0u) == number) return u;
    return nullptr;
  }
  // The count is cumulative, so tests compare it before and after a step.
  int SetUsersCalls() { return sim_->Calls("/Rurivuruz.api.Terminals/SetUsers"); }
  // The messages of the log lines at `level` so far.
  std::vector<std::string> Lines(const std::string& level) { return fixtures::LogMessages(dir_ / "error.log", level); }
  // Covers the whole test so far, not just the last update; the prefix is the one PushToTerminals
  // writes.
  std::vector<std::string> PushFailures() {
    std::vector<std::string> out;
    for (auto& m : Lines("error"))
      if (m.starts_with("cannot send user")) out.push_back(m);
    return out;
  }

  // The person is a copy, so the caller's record keeps its old PIN. The whole record is sent, and
  // a push follows only if the PIN differs from the stored one.
  Answer ChangePin(Transport t, rm::User person, const std::string& pin) {
    person.set_comments(pin);
    return harness_->Update(t, 1, person.id(), person);
  }

  // Members are destroyed in reverse order, so the directory outlives the simulator, which keeps
  // its files in it.
  fixtures::TempDir dir_{"users-push"};
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
  std::optional<datastore::testing::TestDatabase> database_;
  std::shared_ptr<datastore::Store> store_;
  std::unique_ptr<testing::Harness> harness_;
  std::uint32_t zk_ = 0, group_b7_ = 0, group_blank_ = 0;
};

TEST_F(UsersPush, AChangedPinReachesEveryIPTerminalOfTheDeviceGroupOfTheSameCode) {
  const rm::User admin = Person("P-ADMIN", group_b7_, rm::ADMINISTRATOR);
  const rm::User plain = Person("P-PLAIN", group_b7_, std::nullopt);

  Answer a = ChangePin(Transport::Rest, admin, "4321");
  ASSERT_EQ(a.code, grpc::StatusCode::OK) << a.message;
  // The USB device is missing because the walk filters on IP connections.
  EXPECT_THAT(Holding(admin.number()), UnorderedElementsAre("10.0.7.1", "10.0.7.2"));
  const json sent = OnTerminal("10.0.7.2", admin.number());
  EXPECT_EQ(sent.value("admin_level", 0), 65535);
  EXPECT_EQ(sent["credentials"]["tags"][0].value("number", ""), "4321");
  EXPECT_EQ(sent["credentials"]["tags"][0].value("type", 0), 16);
  // One line names the device the service cannot drive, and only that one.
  auto failures = PushFailures();
  // An update joins all its failures into one line, so a single entry here does not by itself mean
  // a single device; the checks below look inside it.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("device " + std::to_string(zk_) + " \"b7-zk\" (10.0.7.4:51211)"));
  EXPECT_THAT(failures[0], HasSubstr("driver DRIVER_ZK not supported"));
  EXPECT_THAT(failures[0], Not(HasSubstr("10.0.7.1")));
  EXPECT_THAT(Lines("info"), ::testing::Contains("Sending user to device"));

  a = ChangePin(Transport::Grpc, plain, "1111");
  ASSERT_EQ(a.code, grpc::StatusCode::OK) << a.message;
  EXPECT_EQ(OnTerminal("10.0.7.1", plain.number()).value("admin_level", 0), 0);

  // The same PIN again sends nothing, whatever else changed.
  const int calls = SetUsersCalls();
  // Read again from the store because `admin` still has an empty PIN: saving that copy would
  // change 4321 back to empty and trigger a push.
  rm::User renamed = datastore::GetUser(db(), admin.id()).value();
  renamed.set_name_first("Renamed");
  a = harness_->Update(Transport::Grpc, 1, admin.id(), renamed);
  ASSERT_EQ(a.code, grpc::StatusCode::OK) << a.message;
  EXPECT_EQ(SetUsersCalls(), calls);

  // A group without code pairs with no device group.
  const rm::User blank = Person("P-BLANK", group_blank_, std::nullopt);
  // The person's group has an empty code and so does a device group with a live terminal, yet the
  // push skips an empty code before looking for a partner.
  a = ChangePin(Transport::Rest, blank, "2222");
  ASSERT_EQ(a.code, grpc::StatusCode::OK) << a.message;
  EXPECT_EQ(SetUsersCalls(), calls);
  EXPECT_TRUE(Holding(blank.number()).empty());
  // One line from the admin's push and one from the plain person's; the rename and the blank group
  // add none.
  EXPECT_EQ(PushFailures().size(), 2u);  // the plain person's ZK line only
}

// Terminal failures are only logged: the update still answers OK and the new PIN stays stored,
// over both transports.
TEST_F(UsersPush, AStoppedServiceLeavesTheChangeStoredAndAnswered) {
  const rm::User person = Person("P-1", group_b7_, std::nullopt);
  ASSERT_EQ(sim_->Stop(), 0);
  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    // The PINs differ by transport because repeating the first would leave nothing changed in the
    // second round, and no push would run.
    const std::string pin = t == Transport::Rest ? "5555" : "6666";
    const Answer a = ChangePin(t, datastore::GetUser(db(), person.id()).value(), pin);
    ASSERT_EQ(a.code, grpc::StatusCode::OK) << a.message;
    EXPECT_EQ(datastore::GetUser(db(), person.id()).value().comments(), pin);
    const auto failures = PushFailures();
    ASSERT_FALSE(failures.empty());
    // The last line belongs to this round. It names both unreachable terminals and the unsupported
    // ZK device, so one failure did not keep the others from being tried.
    for (const char* ip : {"10.0.7.1", "10.0.7.2", "10.0.7.4"}) EXPECT_THAT(failures.back(), HasSubstr(ip));
  }
}

}  // namespace
}  // namespace api::users
