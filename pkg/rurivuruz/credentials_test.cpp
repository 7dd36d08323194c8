// The credential writes against the simulator on the fixed address (the test program runs in a
// network namespace of its own), with the process-wide store on an SQLite file and a recording
// stand-in of the outside access-control system behind the card mirror.
#include "pkg/rurivuruz/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datastore/configuration.h"
#include "datastore/secret.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/sync/connector.h"
#include "rurivuruz/sim/plainjson.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace rv = Rurivuruz::model;
using fixtures::ReadFile;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Type and name are fixed, so two of these are the same card to SameCard exactly when their
// numbers are equal.
rv::Tag card(const std::string& number) {
  rv::Tag t;
  t.set_type(rv::CARD);
  t.set_name("badge");
  t.set_number(number);
  return t;
}

// What the stand-in of the access-control system saw.
struct Seen {
  // Counted by StandIn's constructor and destructor; equal counts mean that no target is left
  // open.
  int opened = 0, closed = 0;
  std::vector<std::pair<std::string, std::string>> cards;  // person's store code, card number
  std::string refuse;                                      // non-empty: the card is refused so
  bool unreachable = false;                                // the connection does not open
};

// Plays the outside access-control system. The connector makes a new one for each connection it
// opens, so what it sees goes into the shared Seen, which is still there after the object is gone.
class StandIn final : public syncer::Unimplemented {
 public:
  explicit StandIn(Seen& seen) : seen_(seen) { ++seen_.opened; }
  ~StandIn() override { ++seen_.closed; }
  std::string Type() const override { return std::string(syncer::kUnidirectional); }
  syncer::Result<std::optional<rv::Tag>> SetIdentificationCard(std::string_view code, const rv::Tag& tag) override {
    // A refusal returns before the card is noted, so `cards` lists accepted cards only.
    if (!seen_.refuse.empty()) return std::unexpected(syncer::Error(seen_.refuse));
    seen_.cards.emplace_back(std::string(code), tag.number());
    return tag;
  }

 private:
  Seen& seen_;
};

// The store is the process's one: opened once for the suite.
class Credentials : public ::testing::Test {
 protected:
  // The directory has to exist before the store is opened on a file in it, and the store must be
  // open and updated before a test inserts people.
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir("rurivuruz-credentials");
    store_ = datastore::New();
    ASSERT_NE(store_, nullptr);
    datastore::ConnectParams at;
    at.driver = "sqlite3";
    at.path = (*dir_ / "store.db").string();
    ASSERT_TRUE(store_->Open(at, {"sqlite3", at.path, "", at.path}));
    ASSERT_TRUE(store_->Update());
    ASSERT_TRUE(datastore::SetSecretKey("", *dir_ / "secret.key"));
  }
  static void TearDownTestSuite() {
    datastore::ClearSecretKey();
    // The store is closed before its directory is deleted, because the database file lies there.
    // The test for null covers a set-up that got no store.
    if (store_) (void)store_->Close();
    store_.reset();
    delete dir_;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // store.
    ASSERT_NE(store_, nullptr);
    certs_ = fixtures::MakeCertificates(own_.path());
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(ReadFile(certs_.ca_cert)));
    // Each test has a fixture object of its own and so a new simulator with its own directory.
    // That is why tests can compare the tags held and the number of logged calls exactly.
    sim_.emplace(certs_, own_ / "sim", "");
    // The callback reads seen_ each time a connection is opened, so a test can switch
    // `unreachable` or `refuse` between two calls of SetTag.
    connector_.emplace("sqlserver", [this](const syncer::Connection&) -> syncer::Result<std::unique_ptr<syncer::Data>> {
      if (seen_.unreachable) return std::unexpected(syncer::Error("connection is not available: login failed"));
      return std::make_unique<StandIn>(seen_);
    });
    config::InitLogger();  // console text on the standard output
    // With lesser levels silenced, a test can take empty output to mean that no error was logged.
    config::log.SetLevel(config::LogLevel::Error);
  }
  void TearDown() override {
    // The connector's callback points into this fixture, so it is taken away before the fixture
    // goes. The certificate pool is process-wide and would otherwise carry over into the next
    // test.
    connector_.reset();
    config::server_settings.https.cert_pool.reset();
  }

  // A person of the store: its id.
  std::uint32_t person(const std::string& code) {
    const datastore::DateTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto r = store_->db().Exec(
        "INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, ?, ?)",
        {datastore::Value(code), datastore::Value(std::int64_t{++numbers_}), datastore::Value(now),
         datastore::Value(now)});
    EXPECT_TRUE(r) << r.error().text;
    // EXPECT is used above because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one; a failed insert therefore answers 0.
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }
  // An enabled synchronisation whose source is an SQL Server database: the mirror's target.
  void mirrorTarget() {
    // The store lives for the whole suite and earlier targets stay in it, so each call needs codes
    // of its own.
    const std::string n = std::to_string(++numbers_);
    Rurove::model::Database d;
    d.set_type(Rurove::model::MSSQL);
    d.set_code("ACS" + n);
    d.set_host("10.0.0.20");
    d.set_port(1433);
    d.set_database("acs");
    auto source = datastore::CreateOrUpdateVezDB(store_->db(), d, std::nullopt);
    ASSERT_TRUE(source) << source.error().text;
    Rurove::model::Synchronization s;
    s.set_code("S" + n);
    // The synchronisation refers to the database by the id the store gave it, so the database has
    // to be written first.
    s.set_source(source->id());
    s.set_target(datastore::kLocalStoreID);
    s.set_enabled(true);
    ASSERT_TRUE(datastore::CreateOrUpdateSync(store_->db(), s, std::nullopt));
  }
  // The tag numbers the simulator keeps for identification `code`.
  std::vector<std::string> tagsAtService(const std::string& code) {
    auto r = sim_->Control({"dump"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    const json state = json::parse(r.out);
    for (const json& i : state["identifications"]) {
      // An unknown identification, or one without credentials, gives an empty list, the same as
      // one that holds no tags.
      if (i.value("code", "") != code || !i.contains("credentials")) continue;
      for (const json& t : i["credentials"].value("tags", json::array())) out.push_back(t.value("number", ""));
    }
    return out;
  }
  // Counts the calls of a method in the simulator's log, refused ones included. The space that
  // ends the needle keeps a longer method name with the same beginning from being counted.
  int calls(const std::string& method) {
    const std::string log = sim_->Log(), needle = " /Rurivuruz.api." + method + " ";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  static inline fixtures::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<datastore::Store> store_;
  // Shared by people and mirror targets and raised before each use, so the first number handed out
  // is 1001 and none repeats within the suite.
  static inline std::int64_t numbers_ = 1000;  // above the seed's people
  // Members are destroyed in reverse order: the connector goes before the seen_ it writes to, and
  // the simulator before the certificates and the directory it was started with.
  fixtures::TempDir own_{"rurivuruz-credentials-sim"};
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
  Seen seen_;
  std::optional<syncer::ScopedConnector> connector_;
};

// Needs a store without an enabled synchronisation to an outside system. The store is shared and
// no test removes a target, so this one has to run before those that call mirrorTarget.
TEST_F(Credentials, SetTagWithoutAMirrorTargetStoresTheTagOnly) {
  const std::string id = std::to_string(person("P-A"));
  ::testing::internal::CaptureStdout();
  const auto set = rurivuruz::SetTag(store_.get(), id, card("1001"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(tagsAtService(id), std::vector<std::string>{"1001"});
  // No connection was even tried, so the empty output below shows that having no target is a plain
  // success and not a logged failure.
  EXPECT_EQ(seen_.opened, 0);
  EXPECT_EQ(out, "");
}

TEST_F(Credentials, SetTagMirrorsTheCardUnderThePersonsStoreCode) {
  mirrorTarget();
  const std::string id = std::to_string(person("P-B"));
  const auto set = rurivuruz::SetTag(store_.get(), id, card("1002"));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(tagsAtService(id), std::vector<std::string>{"1002"});
  // The outside system gets the store code "P-B", although SetTag was called with the numeric id.
  EXPECT_EQ(seen_.cards, (std::vector<std::pair<std::string, std::string>>{{"P-B", "1002"}}));
  EXPECT_EQ(seen_.closed, seen_.opened);

  // A failed mirror is no success: the tag is stored, the answer and one Error line say so.
  const struct {
    const char* name;
    bool unreachable;
    std::string refuse;
    std::string cause;
  } failures[] = {
      {"the target refuses the card", false, "idUser does not exists", "idUser does not exists"},
      {"the target does not open", true, "", "target Open DB: connection is not available: login failed"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    seen_.unreachable = f.unreachable;
    seen_.refuse = f.refuse;
    ::testing::internal::CaptureStdout();
    // Both rows send card 1003. The first stores it and then fails at the mirror; the second finds
    // it held already, creates nothing and goes straight to the mirror.
    const auto failed = rurivuruz::SetTag(store_.get(), id, card("1003"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    const std::string text =
        "the tag of identification " + id + " is stored but not written to the access-control system: " + f.cause;
    EXPECT_EQ(failed.error().text(), text);
    EXPECT_THAT(out, HasSubstr(text));
    EXPECT_EQ(seen_.closed, seen_.opened);
  }
  // The retry after the first failed mirror stores no second entry of the card.
  EXPECT_EQ(tagsAtService(id), (std::vector<std::string>{"1002", "1003"}));
}

TEST_F(Credentials, SetTagChecksThePersonBeforeAnythingIsStored) {
  mirrorTarget();
  const std::uint32_t id = person("P-C");
  // The first two codes name the real person, but not in canonical form. 4294967296 is 2^32 and no
  // longer fits 32 bits, while 4294967295 is the largest value that does, so it passes the format
  // check and fails at the store's lookup.
  const struct {
    std::string code;
    std::string text;
  } cases[] = {
      {"0x" + std::to_string(id),
       "invalid code \"0x" + std::to_string(id) + "\": not a user id in decimal of at most 32 bits"},
      {"0" + std::to_string(id),
       "invalid code \"0" + std::to_string(id) + "\": not a user id in decimal of at most 32 bits"},
      {"4294967296", "invalid code \"4294967296\": not a user id in decimal of at most 32 bits"},
      {"", "invalid code \"\": not a user id in decimal of at most 32 bits"},
      {"4294967295", "cannot get user row: no rows in result set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto set = rurivuruz::SetTag(store_.get(), c.code, card("2001"));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), c.text);
  }
  // A tag the service refuses is not mirrored.
  rv::Tag blank = card("");
  // SetTag does not look at the number itself, so the blank card passes the local checks and the
  // refusal comes from the service, with a grpc status.
  const auto refused = rurivuruz::SetTag(store_.get(), std::to_string(id), blank);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().has_status());
  EXPECT_EQ(refused.error().status().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The one call is that of the blank card; the five cases above ended before they reached the
  // service's CreateTag.
  EXPECT_EQ(calls("Tags/CreateTag"), 1);
  // A target exists in this test, so the zero shows that SetTag returned before it opened a
  // connection there.
  EXPECT_EQ(seen_.opened, 0);
}

TEST_F(Credentials, FingerprintsAndIdentificationsPassThrough) {
  rv::Fingerprint f;
  f.set_finger(rv::LEFT_INDEX);
  f.set_template_("minutiae");
  // No person "41" is added to the store: SetFingerprint takes no store and leaves the code for
  // the service to judge.
  ASSERT_TRUE(rurivuruz::SetFingerprint("41", f));
  rv::Fingerprint bare;  // the service wants a template
  const auto refused = rurivuruz::SetFingerprint("41", bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rpc error: code = InvalidArgument desc = fingerprint template is required");

  rv::Identification i;
  i.set_code("42");
  *i.mutable_credentials()->add_tags() = card("4200");
  // The temporary vector lives until the end of the full expression, so the span made from it
  // stays valid throughout the call.
  auto stored = rurivuruz::SetIdentifications(std::vector<rv::Identification>{i});
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().code(), "42");
  EXPECT_EQ(tagsAtService("42"), std::vector<std::string>{"4200"});

  // An empty list is still sent.
  auto none = rurivuruz::SetIdentifications({});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls("Identifications/SetIdentifications"), 2);
  // One accepted and one refused: the simulator logs the refused call too.
  EXPECT_EQ(calls("Fingerprints/CreateFingerprint"), 2);
}

// A written password without a text takes the stored text of its user name, where the service
// answered one (a service that keeps texts to itself answers none, and the write goes as sent).
TEST(KeepStoredPasswords, FillsAnEmptyTextFromTheStoredPasswordOfItsUserName) {
  auto password = [](rv::Identification& id, std::string username, std::string domain, std::string text) {
    rv::Password* p = id.mutable_credentials()->add_passwords();
    p->set_username(std::move(username));
    p->set_domain(std::move(domain));
    p->set_password(std::move(text));
  };
  rv::Identification stored;
  password(stored, "roundtrip", "", "pw-one");
  // "door" is stored under two domains, and the order matters: this entry comes first and is the
  // fallback for a domain that is not stored.
  password(stored, "door", "site", "pw-door");
  password(stored, "door", "other", "pw-other");
  password(stored, "blank", "", "");
  // Each row becomes one written password at the same index, and `want` is its text after the
  // call.
  const struct Row {
    std::string name, username, domain, text, want;
  } rows[] = {
      {"its user name", "roundtrip", "", "", "pw-one"},
      {"the same domain first", "door", "other", "", "pw-other"},
      {"else the first of the name", "door", "third", "", "pw-door"},
      {"a text given stays", "roundtrip", "", "new", "new"},
      {"a user name not stored", "newcomer", "", "", ""},
      {"no user name", "", "site", "", ""},
      {"stored without a text", "blank", "", "", ""},
  };
  rv::Identification written;
  for (const Row& r : rows) password(written, r.username, r.domain, r.text);
  // True as soon as one password has a user name without a text; the rows with a given text or no
  // user name do not change that.
  EXPECT_TRUE(rurivuruz::HasPasswordToKeep(written));
  rurivuruz::KeepStoredPasswords(written, stored);
  // Filling in texts must neither add nor drop entries, or the comparison by index below would
  // pair the wrong rows.
  ASSERT_EQ(written.credentials().passwords_size(), static_cast<int>(std::size(rows)));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(written.credentials().passwords(static_cast<int>(i)).password(), rows[i].want);
    EXPECT_EQ(written.credentials().passwords(static_cast<int>(i)).username(), rows[i].username);
  }

  // Covers both ways to have nothing to keep: a text that is given, and an empty text without a
  // user name.
  rv::Identification nothing_to_keep;
  password(nothing_to_keep, "roundtrip", "", "given");
  password(nothing_to_keep, "", "", "");
  EXPECT_FALSE(rurivuruz::HasPasswordToKeep(nothing_to_keep));
}

// Without a store nothing is written at the service.
TEST(CredentialsWithoutStore, SetTagNeedsTheStore) {
  fixtures::TempDir dir("rurivuruz-nostore");
  const auto certs = fixtures::MakeCertificates(dir.path());
  config::server_settings.https.cert_pool =
      std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(ReadFile(certs.ca_cert)));
  // The simulator runs although nothing should be written: its log is the evidence that no
  // CreateTag arrived.
  fixtures::Simulator sim(certs, dir / "sim", "");
  // "7" is a well-formed code, so the missing store is the only thing wrong with the call.
  const auto set = rurivuruz::SetTag(nullptr, "7", card("3001"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "database has not been instanciated");
  EXPECT_THAT(sim.Log(), Not(HasSubstr("CreateTag")));
  // This test has no fixture to do it, so it clears the process-wide pool itself.
  config::server_settings.https.cert_pool.reset();
}

}  // namespace
