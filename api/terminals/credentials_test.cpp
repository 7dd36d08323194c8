// What a terminal gets of a person's credentials, end to end: the terminal command service and
// the people service over the real listener tree (REST) and gRPC port, one dispatcher, a seeded
// store of each dialect and the simulator of the biometric service with its terminals (the test
// has a network namespace of its own). A card, fingerprint, password or PIN goes to a terminal
// only while the account that stored it covers the person as the store holds it then; what stays
// behind is logged with the person and its kind, never the credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurivuruz/model/identification.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/permissions.h"
#include "api/record/testing_biometric.h"
#include "datastore/credential.h"
#include "datastore/device.h"
#include "datastore/permission.h"
#include "datastore/pin.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/credentials.h"
#include "tests/fixtures/logfile.h"
#include "tests/fixtures/tempdir.h"

namespace api::terminals {
namespace {

namespace rm = Rurove::model;
namespace rv = Rurivuruz::model;
using json = nlohmann::json;
using record::testing::Answer;
using record::testing::Via;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kAdmin = 1;  // the seeded administrator
constexpr std::uint32_t kPort = 51311;
constexpr int kAdministratorLevel = 65535;
// A caller that may use terminals and change people, limited to the group G1: no fixed profile
// makes one.
constexpr std::uint32_t kG1Operator = 900;

class TerminalCredentials : public record::testing::BiometricServiceTest {
 protected:
  void SetUp() override {
    config::LoggerSettings log;
    log.level = "Info";
    ASSERT_TRUE(config::SetLogger(log, {}, logs_.path().string()).has_value());
    permissions_ = [this](std::uint32_t user,
                          std::int64_t issued) -> std::expected<model::PermissionMap, server::CallerError> {
      if (user != kG1Operator) return StorePermissions(Store())(user, issued);
      model::PermissionMap m = datastore::ProfilePermissionMap(3);
      m.api["devices"] = 15;
      m.api["users"] = 15;
      m.model["usergroups"][g1_] = server::kRead;
      return m;
    };
    BiometricServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g1_ = Group("G1");
    g2_ = Group("G2");
    supervisor_ = Login("sup", 2, {g1_});
    const auto added = Sim().Control({"terminal", "add", "10.0.20.1", std::to_string(kPort)});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    rm::DeviceGroup g;
    g.set_code("G1");  // pairs with the user group of that code
    g.set_name("Terminals of G1");
    const auto group = datastore::WriteRecord(Db(), datastore::DeviceGroupFamily(), g);
    ASSERT_TRUE(group) << group.error().text;
    rm::Device d;
    d.set_code("t1");
    d.set_name("terminal 1");
    d.set_group_id(group->id());
    d.set_ip("10.0.20.1");
    d.set_port(kPort);
    d.set_connection(rm::CONNECTION_IP);
    d.set_driver(rm::DRIVER_SUPREMA);
    const auto device = datastore::CreateOrUpdateDevice(Db(), d, std::nullopt);
    ASSERT_TRUE(device) << device.error().text;
    device_ = device->id();
  }

  void TearDown() override {
    BiometricServiceTest::TearDown();
    config::InitLogger();
  }

  // A call of `route` (REST, under /api/v1/) or `method` (gRPC) as the user.
  Answer Send(Via via, std::uint32_t user, const std::string& verb, const std::string& route, const json& body,
              const std::string& method, const json& request) {
    if (via == Via::Rest) return RestJson(verb, "/api/v1/" + route, body.dump(), TokenOf(user));
    return GrpcJson(method, request, TokenOf(user));
  }
  Answer Enrol(Via via, std::uint32_t user, std::uint32_t device, std::uint32_t person) {
    json request = {{"userId", person}};
    if (device != 0) request["deviceId"] = device;
    return Send(via, user, "POST", "terminals/user", request, "/terminals.Terminals/SetUser", request);
  }
  // The person's comments, the PIN the enrolment sends while the service holds no credentials.
  Answer SetPin(Via via, std::uint32_t user, std::uint32_t person, const std::string& pin) {
    auto stored = datastore::GetUser(Db(), person);
    EXPECT_TRUE(stored) << stored.error().text;
    const json data = {{"id", person}, {"code", stored->code()}, {"groupsId", {g1_}}, {"comments", pin}};
    return Send(via, user, "PUT", "users/" + std::to_string(person), data, "/Rurove.api.users.Users/UpdateUser",
                {{"id", person}, {"data", data}});
  }
  Answer AddCard(Via via, std::uint32_t user, std::uint32_t person, const std::string& number) {
    const std::string id = std::to_string(person);
    const json card = {{"number", number}, {"type", "CARD"}, {"default", true}};
    return Send(via, user, "POST", "identifications/" + id + "/tags", card, "/Rurivuruz.api.Tags/CreateTag",
                {{"code", id}, {"tag", card}});
  }
  Answer AddPassword(Via via, std::uint32_t user, std::uint32_t person, const std::string& username) {
    const std::string id = std::to_string(person);
    const json password = {{"username", username}, {"password", "pw-" + username}};
    return Send(via, user, "POST", "identifications/" + id + "/passwords", password,
                "/Rurivuruz.api.Passwords/CreatePassword", {{"code", id}, {"password", password}});
  }
  // The administrator gives the person an account of profile 3 at that terminal level.
  Answer MakeAccount(Via via, std::uint32_t person, rm::AdminDevice level) {
    const json account = {{"id", person},
                          {"profileId", 3},
                          {"policyId", 1},
                          {"username", "login" + std::to_string(person)},
                          {"adminDevice", rm::AdminDevice_Name(level)}};
    return Send(via, kAdmin, "POST", "useraccounts", account, "/Rurove.api.useraccounts.UserAccounts/SetUserAccount",
                {{"data", account}});
  }

  // The person as the terminal holds it; null when it holds none.
  json OnTerminal(std::uint32_t person) {
    const std::uint32_t number = datastore::GetUser(Db(), person).value().number();
    const auto dumped = Sim().Control({"dump"});
    EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
    const json state = json::parse(dumped.out, nullptr, false);
    for (const json& t : state["terminals"]) {
      if (t["ip"] != "10.0.20.1") continue;
      for (const json& u : t["users"])
        if (u.value("id", 0u) == number) return u;
    }
    return nullptr;
  }
  // Waits (bounded) for the background push to bring the person to the terminal, at that level
  // when one is given.
  json Arrived(std::uint32_t person, std::optional<int> level = std::nullopt) {
    for (int i = 0; i < 200; ++i) {
      json held = OnTerminal(person);
      if (!held.is_null() && (!level || held.value("admin_level", 0) == *level)) return held;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }
  static std::vector<std::string> Numbers(const json& user, const std::string& kind, const std::string& field) {
    std::vector<std::string> out;
    for (const json& c : user.value("credentials", json::object()).value(kind, json::array()))
      out.push_back(c.value(field, ""));
    return out;
  }
  std::vector<std::string> Warnings() { return fixtures::LogMessages(logs_.path() / "error.log", "warning"); }
  // The warning that leaves out the person's credential of that kind, for the reason `why`.
  std::optional<std::string> LeftOut(std::uint32_t person, const std::string& kind, const std::string& why) {
    const std::string who = "a " + kind + " of user " + std::to_string(person) + " ";
    for (const std::string& line : Warnings())
      if (line.find("not sent to the terminal") != std::string::npos && line.find(who) != std::string::npos &&
          line.find(why) != std::string::npos)
        return line;
    return std::nullopt;
  }

  fixtures::TempDir logs_{"terminal-credentials"};
  std::uint32_t g1_ = 0, g2_ = 0, supervisor_ = 0, device_ = 0;
};

// The supervisor's PIN for a person of its group, who the administrator then makes a terminal
// administrator, is not enrolled with that level: not by the named terminal, nor by the
// background push to every terminal.
TEST_P(TerminalCredentials, ASupervisorsPinDoesNotActAtAdministratorLevel) {
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::uint32_t person = PersonWithoutAccount(std::string("pin-") + record::testing::Name(via), g1_);
    ASSERT_EQ(SetPin(via, supervisor_, person, "9753").code, 0);

    // The change of the PIN has sent the person to the terminal of its group, at its level then.
    EXPECT_THAT(Numbers(OnTerminal(person), "tags", "number"), ::testing::ElementsAre("9753"));
    ASSERT_EQ(MakeAccount(via, person, rm::ADMINISTRATOR).code, 0);
    // The rise has judged the PIN as it judges the credentials at the service: its note is gone.
    const auto writers = datastore::GetCredentialWriters(Db(), person);
    ASSERT_TRUE(writers) << writers.error().text;
    EXPECT_TRUE(writers->empty());

    for (const std::uint32_t device : {0u, device_}) {
      ASSERT_EQ(Enrol(via, kAdmin, device, person).code, 0);
      const json held = device == 0 ? Arrived(person, kAdministratorLevel) : OnTerminal(person);
      ASSERT_FALSE(held.is_null());
      EXPECT_EQ(held.value("admin_level", 0), kAdministratorLevel);
      EXPECT_THAT(Numbers(held, "tags", "number"), Not(::testing::Contains("9753")));
    }
    const auto line = LeftOut(person, "pin", "no writer is noted");
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, Not(HasSubstr("9753")));

    // A note that a rise missed does not make it act either.
    ASSERT_TRUE(datastore::NotePinWriter(Db(), person, "9753", supervisor_));
    ASSERT_EQ(Enrol(via, kAdmin, device_, person).code, 0);
    EXPECT_THAT(Numbers(OnTerminal(person), "tags", "number"), Not(::testing::Contains("9753")));
    EXPECT_TRUE(LeftOut(person, "pin", "whose writer does not cover the person"));
  }
}

// A supervisor's card that outlives the rise of its person to terminal administrator (a late
// forward, a note the rise missed, a card stored before writers were noted) stays off the
// terminal; the log names the person and the kind only.
TEST_P(TerminalCredentials, ACardWhoseWriterNoLongerCoversThePersonIsNotSent) {
  const struct {
    const char* what;
    Via via;
    bool noted;  // the supervisor's note survives beside the card
  } cases[] = {{"the supervisor's note", Via::Rest, true}, {"no note at all", Via::Grpc, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t person = PersonWithoutAccount(std::string("card-") + record::testing::Name(c.via), g1_);
    const std::string number = "77" + std::to_string(person);
    ASSERT_EQ(AddCard(c.via, supervisor_, person, number).code, 0);
    ASSERT_EQ(OnTerminal(person).is_null(), true);
    ASSERT_EQ(Enrol(c.via, kAdmin, device_, person).code, 0);
    EXPECT_THAT(Numbers(OnTerminal(person), "tags", "number"), ::testing::ElementsAre(number));

    ASSERT_EQ(MakeAccount(c.via, person, rm::ADMINISTRATOR).code, 0);
    // The card as it stands at the service once the rise is past, as a forward given up on
    // stores it later.
    rv::Identification late;
    late.set_code(std::to_string(person));
    rv::Tag* card = late.mutable_credentials()->add_tags();
    card->set_type(rv::CARD);
    card->set_number(number);
    card->set_default_(true);
    ASSERT_TRUE(rurivuruz::SetIdentifications(std::vector<rv::Identification>{late}));
    if (c.noted) {
      ASSERT_TRUE(datastore::NoteCredentialWriter(Db(), person, datastore::kTagCredential,
                                                  rurivuruz::CredentialKey(*card), supervisor_));
    }

    ASSERT_EQ(Enrol(c.via, kAdmin, device_, person).code, 0);
    const json held = OnTerminal(person);
    ASSERT_FALSE(held.is_null());
    EXPECT_EQ(held.value("admin_level", 0), kAdministratorLevel);
    EXPECT_TRUE(Numbers(held, "tags", "number").empty()) << held;
    const auto line = LeftOut(person, "tag", c.noted ? "whose writer does not cover the person" : "no writer is noted");
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, Not(HasSubstr(number)));
  }
}

// The group form sends each person of the paired group as a SetUser of it would: a caller
// limited to G1 reaches neither a terminal administrator nor an administrator of its group.
TEST_P(TerminalCredentials, TheGroupFormLeavesOutWhomTheCallerCannotReach) {
  const std::uint32_t plain = PersonWithoutAccount("plain", g1_);
  const std::uint32_t worker = Login("worker", 3, {g1_});
  const std::uint32_t boss = Login("boss", 3, {g1_}, rm::ADMINISTRATOR);
  const std::uint32_t chief = Login("chief", 1, {g1_});
  const std::uint32_t outsider = PersonWithoutAccount("outsider", g2_);
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    ASSERT_EQ(Enrol(via, kG1Operator, device_, 0).code, 0);
    for (const std::uint32_t sent : {plain, worker}) EXPECT_FALSE(OnTerminal(sent).is_null()) << sent;
    for (const std::uint32_t kept : {boss, chief, outsider}) EXPECT_TRUE(OnTerminal(kept).is_null()) << kept;
    // A single SetUser of those refuses them the same way.
    for (const std::uint32_t kept : {boss, chief}) EXPECT_EQ(Enrol(via, kG1Operator, device_, kept).code, 7);
  }
  for (const std::uint32_t kept : {boss, chief}) {
    bool logged = false;
    for (const std::string& line : Warnings())
      logged = logged || line.find("user " + std::to_string(kept) + " ") != std::string::npos;
    EXPECT_TRUE(logged) << kept;
  }
  // The administrator reaches them all, at their levels.
  ASSERT_EQ(Enrol(Via::Rest, kAdmin, device_, 0).code, 0);
  EXPECT_EQ(OnTerminal(boss).value("admin_level", 0), kAdministratorLevel);
  EXPECT_FALSE(OnTerminal(chief).is_null());
}

// What a supervisor stores for people of its group goes to the terminal by every enrolment while
// they stay within its rights: a card and a password, and a PIN where the service holds nothing.
TEST_P(TerminalCredentials, ASupervisorsCredentialsOpenTheTerminalWhileThePersonStaysWithinItsRights) {
  enum Form { kNamed, kPushed, kGroup };
  for (const Via via : record::testing::kVias) {
    for (const Form form : {kNamed, kPushed, kGroup}) {
      const std::string name = std::string(record::testing::Name(via)) + std::to_string(form);
      SCOPED_TRACE(name);
      const std::uint32_t carded = PersonWithoutAccount("carded-" + name, g1_);
      const std::uint32_t pinned = PersonWithoutAccount("pinned-" + name, g1_);
      const std::string card = "66" + std::to_string(carded), login = "carded" + name;
      ASSERT_EQ(AddCard(via, supervisor_, carded, card).code, 0);
      const json account = {{"id", carded}, {"profileId", 2}, {"policyId", 1}, {"username", login}};
      ASSERT_EQ(Send(via, supervisor_, "POST", "useraccounts", account,
                     "/Rurove.api.useraccounts.UserAccounts/SetUserAccount", {{"data", account}})
                    .code,
                0);
      ASSERT_EQ(AddPassword(via, supervisor_, carded, login).code, 0);
      ASSERT_EQ(SetPin(via, supervisor_, pinned, "4242").code, 0);

      if (form == kGroup) {
        ASSERT_EQ(Enrol(via, kAdmin, device_, 0).code, 0);
      } else {
        for (const std::uint32_t person : {carded, pinned})
          ASSERT_EQ(Enrol(via, kAdmin, form == kNamed ? device_ : 0, person).code, 0);
      }
      const json held = form == kPushed ? Arrived(carded) : OnTerminal(carded);
      ASSERT_FALSE(held.is_null());
      EXPECT_THAT(Numbers(held, "tags", "number"), ::testing::ElementsAre(card));
      EXPECT_THAT(Numbers(held, "passwords", "username"), ::testing::ElementsAre(login));
      const json pin = form == kPushed ? Arrived(pinned) : OnTerminal(pinned);
      ASSERT_FALSE(pin.is_null());
      // The group form sends what the service holds, and so no PIN.
      if (form != kGroup) EXPECT_THAT(Numbers(pin, "tags", "number"), ::testing::ElementsAre("4242"));
    }
  }
  for (const std::string& line : Warnings()) EXPECT_THAT(line, Not(HasSubstr("not sent to the terminal")));
}

DATASTORE_INSTANTIATE_STORE_TEST(TerminalCredentials);

}  // namespace
}  // namespace api::terminals
