// The terminal operations against the simulator on the fixed address (the test program runs in
// a network namespace of its own), and the program's `terminal time` on a seeded store.
#include "pkg/rurivuruz/terminal.h"

#include <gmock/gmock.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/terminals/terminals.grpc.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/device.h"
#include "datastore/store.h"
#include "internal/pkg/text/text.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/rurivuruz/credentials.h"
#include "rurivuruz/sim/plainjson.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

// A terminal's clock counts whole seconds: one set to the server's second reads a second behind
// when a second ends between the server's reading of its clock and the terminal's.
const auto kSetRight = ::testing::AnyOf(0, -1);

namespace fs = std::filesystem;
namespace rv = Rurivuruz::model;
namespace rm = Rurove::model;
using fixtures::ReadFile;
using fixtures::WriteFile;
using nlohmann::json;
using ::testing::HasSubstr;

// Sends every credential as the service holds it.
const rurivuruz::Judge kSendAll = [](const rm::User&, bool, rv::Credentials&) -> rurivuruz::Status { return {}; };

// Stores the test CA in settings shared by the whole process, so it outlives the test that calls
// this. The fixture's TearDown and the end of TerminalLookup clear the pool again, so that no
// later test inherits a CA it did not set up.
void trust(const fixtures::Certificates& certs) {
  config::server_settings.https.cert_pool =
      std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(ReadFile(certs.ca_cert)));
}

// Leaves id, name and code unset. The default driver is one the operations accept;
// RefusedDriversMakeNoCall passes others to be turned away.
rm::Device device(const std::string& ip, std::uint32_t port, rm::Driver driver = rm::DRIVER_SUPREMA) {
  rm::Device d;
  d.set_driver(driver);
  d.set_ip(ip);
  d.set_port(port);
  return d;
}

// Takes id and number apart because they are used for different things: the identification lookup
// goes by id, while the terminal's user id is the number. Code and first name derive from the id,
// so person(7, 107, ...) is "P-7", "Name 7".
rm::User person(std::uint32_t id, std::uint32_t number, const std::string& comments) {
  rm::User p;
  p.set_id(id);
  p.set_number(number);
  p.set_code("P-" + std::to_string(id));
  p.set_name_first("Name " + std::to_string(id));
  p.set_enabled(true);
  p.set_comments(comments);
  return p;
}

// The level is a plain int so that tests can pass a number such as 3 and show that only
// ADMINISTRATOR grants the terminal's administrator level.
rm::UserAccount account(std::uint32_t id, int admin_device) {
  rm::UserAccount a;
  a.set_id(id);
  a.set_admin_device(static_cast<rm::AdminDevice>(admin_device));
  return a;
}

// The terminal user the operations should have sent: as built from the person, no message.
rv::User expected(const rm::User& p, rv::AdminLevel level, std::optional<rv::Credentials> credentials) {
  // The terminal id is the person's number, not the id: person(7, 107, ...) becomes user 107.
  // Comments are not copied, since they reach the terminal only as a PIN tag within the
  // credentials.
  rv::User u;
  u.set_id(p.number());
  u.set_code(p.code());
  u.set_name(p.name_first());
  u.set_enabled(p.enabled());
  u.set_admin_level(level);
  // Assigning even an empty message marks the field as present, while nullopt leaves it absent.
  // SetUser without a PIN is expected to send the first, SetUsers for a person without an
  // identification the second.
  if (credentials) *u.mutable_credentials() = *credentials;
  return u;
}

// The form a PIN takes among the credentials: one tag of type PIN, marked as default. The card
// made by identify() is not marked so, which is why the device check in
// SetUserBuildsTheTerminalUser finds no card.
rv::Credentials pin(const std::string& number) {
  rv::Credentials c;
  rv::Tag* t = c.add_tags();
  t->set_type(rv::PIN);
  t->set_number(number);
  t->set_default_(true);
  return c;
}

// Brings an expected message into the JSON form of the simulator's dump, so that both sides
// compare as JSON values and a difference in any field shows up.
json plain(const google::protobuf::Message& m) { return json::parse(sim::PlainJson(m)); }

// Used both when a terminal is added to the simulator and when an operation addresses it;
// terminal() matches on it too, so the two sides must agree.
constexpr std::uint32_t kPort = 51211;

// Gives each test a simulator of its own with one terminal, 10.0.0.5. Tests act through the
// rurivuruz operations and then check two things: the state in the simulator's dump and the calls
// in its log.
class TerminalOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the certificates must exist before trust() reads the CA file and before
    // the simulator starts with them, and the simulator must run before control() can add a
    // terminal.
    certs_ = fixtures::MakeCertificates(dir_.path());
    trust(certs_);
    sim_.emplace(certs_, dir_ / "sim", "");
    control({"terminal", "add", "10.0.0.5", std::to_string(kPort)});
  }
  void TearDown() override { config::server_settings.https.cert_pool.reset(); }

  // A failing command is recorded with its error output but does not end the test; the caller gets
  // whatever was printed.
  std::string control(const std::vector<std::string>& args) {
    auto r = sim_->Control(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The simulated terminal at ip:kPort as the dump shows it.
  json terminal(const std::string& ip = "10.0.0.5") {
    // Takes a fresh dump on every call, so the result is a snapshot: a test that wants to see the
    // effect of a later operation must call this again.
    const json state = json::parse(control({"dump"}));
    for (const json& t : state["terminals"])
      if (t["ip"] == ip && t["port"] == kPort) return t;
    ADD_FAILURE() << "no terminal " << ip;
    return json::object();
  }
  json userOnTerminal(std::uint32_t number) {
    const json t = terminal();
    // The number is compared with the terminal's user id. An entry without an id counts as 0, and
    // a user that is not there gives JSON null, which equals no expected user.
    for (const json& u : t["users"])
      if (u.value("id", 0u) == number) return u;
    return nullptr;
  }
  // Calls of `method` the simulator has answered so far.
  int calls(const std::string& method) {
    // The space after the method keeps one name from matching as the start of another:
    // "Terminals/SetUser" does not count "Terminals/SetUsers". The count covers the simulator's
    // whole run, so checks within a test add up.
    const std::string log = sim_->Log(), needle = " /Rurivuruz.api." + method + " ";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // Gives person `id` an identification with a fingerprint and a card; answers its credentials
  // as the service keeps them.
  rv::Credentials identify(std::uint32_t id) {
    // The identification's code is the person's id as text, which is what ties it to the person.
    // For id 8 the code is "8", the template "template of 8" and the card number "558".
    rv::Identification i;
    i.set_code(std::to_string(id));
    rv::Fingerprint* f = i.mutable_credentials()->add_fingerprints();
    f->set_finger(rv::RIGHT_INDEX);
    f->set_template_("template of " + std::to_string(id));
    rv::Tag* card = i.mutable_credentials()->add_tags();
    card->set_type(rv::CARD);
    card->set_number("55" + std::to_string(id));
    auto stored = rurivuruz::SetIdentifications(std::vector<rv::Identification>{i});
    EXPECT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->size(), 1u);
    // Returns the credentials from the service's answer rather than those built here, so
    // expectations hold whatever the service changed when storing them.
    return stored && !stored->empty() ? stored->front().credentials() : rv::Credentials{};
  }

  // Declared before the simulator, and so destroyed after it: the directory with the certificates
  // and the simulator's files stays in place until the simulator is gone.
  fixtures::TempDir dir_{"rurivuruz-terminal"};
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
};

TEST_F(TerminalOps, SetUserBuildsTheTerminalUser) {
  // Only person 8 gets an identification. Persons 7 and 9 have none, which takes them through the
  // branch where the PIN, or nothing, is sent.
  const rv::Credentials identified = identify(8);
  rv::Credentials without_fingerprints = identified;
  without_fingerprints.clear_fingerprints();
  const rm::UserAccount admin = account(7, rm::ADMINISTRATOR), other = account(7, 3);
  const struct {
    const char* name;
    rm::User person;
    const rm::UserAccount* account;
    rv::User sent;
    bool pin = false;  // the judge is handed the PIN of the comments
    bool cut = false;  // the judge leaves the fingerprints out
  } cases[] = {
      {"no account, no comments, no identification", person(7, 107, ""), nullptr,
       expected(person(7, 107, ""), rv::USER, rv::Credentials{})},
      {"administrator account and a PIN", person(7, 107, "4321"), &admin,
       expected(person(7, 107, ""), rv::ADMINISTRATOR, pin("4321")), true},
      {"an account of another level is no administrator", person(7, 107, "4321"), &other,
       expected(person(7, 107, ""), rv::USER, pin("4321")), true},
      {"what the judge leaves out is not sent", person(8, 108, "1111"), nullptr,
       expected(person(8, 108, ""), rv::USER, without_fingerprints), false, true},
      {"the identification's credentials replace the PIN", person(8, 108, "1111"), nullptr,
       expected(person(8, 108, ""), rv::USER, identified)},
  };
  // The cases share one terminal and their order counts. Person 8 is sent first without
  // fingerprints and last with them, so the device check below, which expects a fingerprint,
  // relies on the full push coming later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays nullopt when the judge is never called, so the comparison below tells "not asked" from
    // "asked with pin false".
    std::optional<bool> handed;
    const rurivuruz::Judge judge = [&](const rm::User& p, bool is_pin, rv::Credentials& sent) -> rurivuruz::Status {
      EXPECT_EQ(p.id(), c.person.id());
      handed = is_pin;
      // The judge edits the credentials in place, and what remains in them is what the terminal
      // must receive.
      if (c.cut) sent.clear_fingerprints();
      return {};
    };
    const auto set = rurivuruz::SetUser(device("10.0.0.5", kPort), c.person, c.account, judge);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(handed, std::optional<bool>(c.pin));
    EXPECT_EQ(userOnTerminal(c.person.number()), plain(c.sent));
  }
  // A judge that fails writes nothing.
  const rurivuruz::Judge refuse = [](const rm::User&, bool, rv::Credentials&) -> rurivuruz::Status {
    return std::unexpected(rurivuruz::Error::Plain("cannot judge"));
  };
  const auto refused = rurivuruz::SetUser(device("10.0.0.5", kPort), person(9, 109, ""), nullptr, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot judge");
  // The device holds person 8 as it decoded the push: the fingerprint of another algorithm
  // zero-filled into both template slots, and no card, since the card is not a default tag.
  const json held = terminal();
  json decoded;
  for (const json& u : held["device"]["users"])
    if (u["id"] == 108) decoded = u;
  // The template is 13 bytes, so resizing to 384 appends 371 zero bytes. The padding comes before
  // the encoding because the dump shows the slot's bytes as base64, and encoding the bare 13 bytes
  // would give a different string.
  std::string slot = "template of 8";
  slot.resize(384, '\0');
  const std::string b64 = text::EncodeBase64(slot);
  EXPECT_EQ(decoded["fingerprints"], json::array({{{"index", rv::RIGHT_INDEX}, {"templates", {b64, b64}}}}));
  EXPECT_EQ(decoded["cards"], json::array());
  // One terminal call per enrolment, each carrying the one user.
  EXPECT_EQ(calls("Terminals/SetUsers"), 5);
  EXPECT_EQ(calls("Terminals/SetUser"), 0);
  // One more lookup than there are terminal calls: five cases plus the refused enrolment of person
  // 9. The judge runs after the lookup and before the write, so a refusal costs a lookup but no
  // SetUsers call.
  EXPECT_EQ(calls("Identifications/GetIdentification"), 6);
}

TEST_F(TerminalOps, SetUsersSendsEveryPersonInOneCall) {
  const rv::Credentials identified = identify(8);
  const std::vector<rm::User> persons{person(7, 107, "4321"), person(8, 108, ""), person(9, 109, "")};
  // Two accounts for person 7: the later counts. Level 3 is no administrator.
  const std::vector<rm::UserAccount> accounts{account(7, 3), account(7, rm::ADMINISTRATOR), account(8, 3)};
  const auto set = rurivuruz::SetUsers(device("10.0.0.5", kPort), persons, accounts, kSendAll);
  ASSERT_TRUE(set) << set.error().text();
  // Person 7 has the comments "4321" but is expected without credentials: unlike SetUser, the
  // group call does not fall back on the PIN. Users are expected in the order of the persons.
  EXPECT_EQ(terminal()["users"], json::array({plain(expected(persons[0], rv::ADMINISTRATOR, std::nullopt)),
                                              plain(expected(persons[1], rv::USER, identified)),
                                              plain(expected(persons[2], rv::USER, std::nullopt))}));
  EXPECT_EQ(calls("Terminals/SetUsers"), 1);

  // No persons: the call is made all the same, with no users.
  ASSERT_TRUE(rurivuruz::SetUsers(device("10.0.0.5", kPort), {}, {}, kSendAll));
  EXPECT_EQ(calls("Terminals/SetUsers"), 2);
  // The three users are still there after the empty call, so SetUsers adds or updates and does not
  // clear the terminal. SetWorkcodes differs: its list replaces the old one.
  EXPECT_EQ(terminal()["users"].size(), 3u);
}

TEST_F(TerminalOps, OnlyWorkCodesMarkedForTheTerminalAreSent) {
  auto code = [](std::uint32_t number, const std::string& name, bool in_device) {
    rm::Workcode w;
    // Id and number differ on purpose: number 1 has id 101. The terminal is expected to hold 1,
    // which shows that the number is sent and not the id. Code and relay flag are set so that
    // their absence from the result means something.
    w.set_id(number + 100);
    w.set_code("W" + std::to_string(number));
    w.set_number(number);
    w.set_name(name);
    w.set_in_device(in_device);
    w.set_open_relay(true);
    return w;
  };
  const std::vector<rm::Workcode> codes{code(1, "Office", true), code(2, "Lunch", false), code(3, "Visit", true)};
  ASSERT_TRUE(rurivuruz::SetWorkcodes(device("10.0.0.5", kPort), codes));
  rv::Workcode office, visit;
  office.set_id(1);
  office.set_name("Office");
  visit.set_id(3);
  visit.set_name("Visit");
  EXPECT_EQ(terminal()["workcodes"], json::array({plain(office), plain(visit)}));

  // None marked: an empty list still goes, and replaces what the terminal held.
  ASSERT_TRUE(rurivuruz::SetWorkcodes(device("10.0.0.5", kPort), std::vector<rm::Workcode>{codes[1]}));
  EXPECT_EQ(terminal()["workcodes"], json::array());
  EXPECT_EQ(calls("Terminals/SetWorkcodes"), 2);
}

TEST_F(TerminalOps, CapturesAnswerWhatTheTerminalRead) {
  const rm::Device d = device("10.0.0.5", kPort);
  // Readings are queued before the captures ask for them, one of each kind, and each capture uses
  // one up. The second round below therefore finds nothing.
  control({"capture", "fingerprint", "10.0.0.5", std::to_string(kPort), "--finger", "LEFT_THUMB"});
  control({"capture", "card", "10.0.0.5", std::to_string(kPort), "1234567"});

  auto fingerprint = rurivuruz::Capture(d);
  ASSERT_TRUE(fingerprint) << fingerprint.error().text();
  ASSERT_TRUE(fingerprint->has_value());
  EXPECT_EQ((*fingerprint)->finger(), rv::LEFT_THUMB);
  EXPECT_FALSE((*fingerprint)->template_().empty());
  auto card = rurivuruz::CaptureCard(d);
  ASSERT_TRUE(card) << card.error().text();
  ASSERT_TRUE(card->has_value());
  EXPECT_EQ((*card)->number(), "1234567");

  // Nothing more queued: success without a result.
  fingerprint = rurivuruz::Capture(d);
  ASSERT_TRUE(fingerprint) << fingerprint.error().text();
  EXPECT_FALSE(fingerprint->has_value());
  card = rurivuruz::CaptureCard(d);
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_FALSE(card->has_value());
}

TEST_F(TerminalOps, AFailedCallAnswersTheServiceStatus) {
  ASSERT_TRUE(rurivuruz::IsAlive(device("10.0.0.5", kPort)));
  // A terminal the service does not know does not answer.
  const auto alive = rurivuruz::IsAlive(device("10.0.0.9", kPort));
  ASSERT_FALSE(alive);
  // Checked with ASSERT because the next line reads the status, which has meaning only when the
  // error carries one.
  ASSERT_TRUE(alive.error().has_status());
  EXPECT_EQ(alive.error().status().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_THAT(alive.error().text(), ::testing::StartsWith("rpc error: code = Unavailable desc = "));
}

TEST_F(TerminalOps, RefusedDriversMakeNoCall) {
  using Op = std::function<rurivuruz::Status(const rm::Device&)>;
  // Discards the captured value and keeps the error, so that Capture and CaptureCard, which return
  // results of different types, fit the same Op signature as the rest.
  auto drop = [](auto r) { return r ? rurivuruz::Status{} : rurivuruz::Status(std::unexpected(r.error())); };
  const std::vector<rm::User> persons{person(7, 107, "")};
  const struct {
    const char* name;
    Op op;
    const char* prefix = nullptr;  // the operation the refusal names, when not `name`
  } ops[] = {
      {"IsAlive", [](const rm::Device& d) { return rurivuruz::IsAlive(d); }},
      {"Capture", [&](const rm::Device& d) { return drop(rurivuruz::Capture(d)); }},
      {"CaptureCard", [&](const rm::Device& d) { return drop(rurivuruz::CaptureCard(d)); }},
      {"SetTime", [](const rm::Device& d) { return rurivuruz::SetTime(d); }},
      {"SetWorkcodes", [](const rm::Device& d) { return rurivuruz::SetWorkcodes(d, {}); }},
      {"SetUser", [&](const rm::Device& d) { return rurivuruz::SetUser(d, persons[0], nullptr, kSendAll); }},
      {"SetUsers", [&](const rm::Device& d) { return rurivuruz::SetUsers(d, persons, {}, kSendAll); }, "SetUser"},
  };
  const struct {
    rm::Driver driver;
    const char* text;
  } drivers[] = {
      {rm::DRIVER_ZK, "DRIVER_ZK"}, {rm::DRIVER_UNDEFINED, "DRIVER_UNDEFINED"}, {static_cast<rm::Driver>(99), "99"}};
  for (const auto& op : ops) {
    for (const auto& driver : drivers) {
      SCOPED_TRACE(std::string(op.name) + " " + driver.text);
      const auto got = op.op(device("10.0.0.5", kPort, driver.driver));
      ASSERT_FALSE(got);
      // For SetUsers with driver 99 this expects "could not set device in SetUser: driver 99 not
      // supported". A value the enum has no name for appears as its number.
      EXPECT_EQ(got.error().text(), "could not set device in " + std::string(op.prefix ? op.prefix : op.name) +
                                        ": driver " + driver.text + " not supported");
      // Checked after every refusal, since a connection left open by one operation would otherwise
      // be hidden among the later ones. The log check after the loops adds that no request got
      // through.
      EXPECT_EQ(fixtures::ConnectionsToService(), 0);
    }
  }
  EXPECT_THAT(sim_->Log(), ::testing::Not(HasSubstr("/Rurivuruz.api.")));
}

// A stand-in of the service whose identification lookups fail for another reason than a
// missing identification, and which counts the terminal writes it is asked for.
class Unavailable final : public Rurivuruz::api::Identifications::Service {
  grpc::Status GetIdentification(grpc::ServerContext*, const Rurivuruz::api::GetIdentificationRequest*,
                                 Rurivuruz::api::GetIdentificationResponse*) override {
    // Any code but NOT_FOUND would serve: that one means the person has no identification and lets
    // the enrolment go on. The message must match the end of the error texts expected below.
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "identification store is busy");
  }
};
class Counting final : public Rurivuruz::api::Terminals::Service {
 public:
  // Atomic because the server's own threads raise it while the test thread reads it.
  std::atomic<int> writes{0};
  // Overriding SetUsers alone is enough, since SetUser enrols through the same call; the simulator
  // test above counts no Terminals/SetUser.
  grpc::Status SetUsers(grpc::ServerContext*, const Rurivuruz::api::SetUsersRequest*,
                        google::protobuf::Empty*) override {
    ++writes;
    return grpc::Status::OK;
  }
};

// Does without the fixture because its server listens on the service's fixed address, which the
// fixture's simulator would occupy. It therefore sets and clears the certificate pool itself.
TEST(TerminalLookup, AFailedLookupOtherThanNotFoundWritesNothing) {
  fixtures::TempDir dir("rurivuruz-lookup");
  const fixtures::Certificates certs = fixtures::MakeCertificates(dir.path());
  trust(certs);
  // The builder keeps only pointers to the two services, so they must outlive the server. Being
  // declared before it, they are destroyed after it.
  Unavailable ids;
  Counting terminals;
  grpc::SslServerCredentialsOptions tls;
  // The pair takes the private key first and the certificate second.
  tls.pem_key_cert_pairs.push_back({ReadFile(certs.rurivuruz_key), ReadFile(certs.rurivuruz_cert)});
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string(rurivuruz::kAddress), grpc::SslServerCredentials(tls));
  builder.RegisterService(&ids);
  builder.RegisterService(&terminals);
  auto server = builder.BuildAndStart();
  // BuildAndStart returns null when the server cannot start, for instance because the address is
  // taken.
  ASSERT_NE(server, nullptr);

  const rm::Device d = device("10.0.0.5", kPort);
  const std::vector<rm::User> persons{person(7, 107, "4321")};
  const auto one = rurivuruz::SetUser(d, persons[0], nullptr, kSendAll);
  ASSERT_FALSE(one);
  EXPECT_EQ(
      one.error().text(),
      "could not get identification 7 in SetUser: rpc error: code = Unavailable desc = identification store is busy");
  const auto all = rurivuruz::SetUsers(d, persons, {}, kSendAll);
  ASSERT_FALSE(all);
  EXPECT_EQ(
      all.error().text(),
      "could not get identification 7 in SetUsers: rpc error: code = Unavailable desc = identification store is busy");
  // Covers both enrolments at once. Person 7 has a PIN that SetUser could have sent, so zero
  // writes also shows that a failed lookup does not fall back on it.
  EXPECT_EQ(terminals.writes, 0);
  server->Shutdown();
  config::server_settings.https.cert_pool.reset();
}

// The program's `terminal time` over a store with two biometric terminals, a disabled one, a
// USB one and a ZK terminal: the two are set, the ZK one fails, the rest are not touched.
TEST_F(TerminalOps, TerminalTimeSetsEveryEnabledIPDevice) {
  const std::string port = std::to_string(kPort);
  for (const char* ip : {"10.0.0.6", "10.0.0.7", "10.0.0.8"})
    control({"terminal", "add", ip, port, "--clock-offset", "3600"});
  // SetUp added this terminal without an offset. Every terminal the simulator knows here gets a
  // clock that is clearly wrong, so one that was set can be told from one left alone.
  control({"terminal", "add", "10.0.0.5", port, "--clock-offset", "7200"});

  const fs::path site = dir_ / "site";
  for (const char* folder : {"conf", "ssl", "log", "data"}) fs::create_directories(site / folder);
  // The program runs as a process of its own and does not see the pool that trust() filled, so it
  // gets its certificates as files: the server's first, then the CA's.
  WriteFile(site / "ssl" / "cert.pem", ReadFile(certs_.server_cert) + ReadFile(certs_.ca_cert));
  WriteFile(site / "ssl" / "key.pem", ReadFile(certs_.server_key));
  const fs::path config = site / "app.toml";
  WriteFile(config, "[path.linux]\nconfig = \"" + (site / "conf").string() + "\"\nsslCert = \"" +
                        (site / "ssl").string() + "\"\nsslKey = \"" + (site / "ssl").string() + "\"\nlog = \"" +
                        (site / "log").string() + "\"\ndata = \"" + (site / "data").string() +
                        "\"\n[database]\ntype = 1\ndatabase = \"rurove\"\n");
  {
    // The block ends the store's life before the program starts, so that the program opens the
    // database file after this process has closed it.
    datastore::Store store;
    datastore::ConnectParams at;
    at.driver = "sqlite3";
    at.path = (site / "data" / "rurove.db").string();
    ASSERT_TRUE(store.Open(at, {"sqlite3", at.path, "", at.path}));
    ASSERT_TRUE(store.Update());
    // The code doubles as the device's name. Only driver, connection and the disabled flag vary,
    // the three properties that decide what happens to a device.
    auto add = [&](const std::string& code, const std::string& ip, rm::Driver driver, rm::Connection connection,
                   bool disabled) {
      rm::Device d = device(ip, kPort, driver);
      d.set_code(code);
      d.set_name(code);
      d.set_connection(connection);
      d.set_disabled(disabled);
      auto r = datastore::CreateOrUpdateDevice(store.db(), d, std::nullopt);
      ASSERT_TRUE(r) << r.error().text;
    };
    add("T1", "10.0.0.5", rm::DRIVER_SUPREMA, rm::CONNECTION_IP, false);
    // The simulator has no terminal at this address and needs none, since the driver is refused
    // before any call. By code and by insertion this device sits between T1 and T5, so T5 being
    // set shows that a failure does not stop the run.
    add("T2", "10.0.0.9", rm::DRIVER_ZK, rm::CONNECTION_IP, false);
    add("T3", "10.0.0.7", rm::DRIVER_SUPREMA, rm::CONNECTION_IP, true);
    add("T4", "10.0.0.8", rm::DRIVER_SUPREMA, rm::CONNECTION_USB, false);
    add("T5", "10.0.0.6", rm::DRIVER_SUPREMA, rm::CONNECTION_IP, false);
    ASSERT_TRUE(store.Close());
  }

  const auto run = fixtures::Run(RUROVE_BINARY, {"terminal", "time", "--config", config.string(), "--terminal"});
  // One failed device is enough for exit code 1, even though the other two were set.
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("could not set device in SetTime: driver DRIVER_ZK not supported"));
  EXPECT_THAT(run.out, HasSubstr("set the time on 2 terminals, 1 failed"));
  EXPECT_THAT(terminal("10.0.0.5")["clock_offset"], kSetRight);
  EXPECT_THAT(terminal("10.0.0.6")["clock_offset"], kSetRight);
  // Still the offset it was added with: the device is disabled, and the next one is connected by
  // USB, so neither was called.
  EXPECT_EQ(terminal("10.0.0.7")["clock_offset"], 3600);
  EXPECT_EQ(terminal("10.0.0.8")["clock_offset"], 3600);
  // T1 and T5 only. The failed device adds no call, which agrees with the refusal coming before
  // the service is asked.
  EXPECT_EQ(calls("Terminals/SetTime"), 2);
}

}  // namespace
