// End to end with the real connector: the server's dispatcher and REST tree on a real SQLite
// store, the biometric identity service simulator on its fixed address (this program runs in
// a network namespace of its own), mssql-sim holding the outside access-control database, and
// the real program's `sync all`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/synchronization.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "datastore/accesslevel.h"
#include "datastore/configuration.h"
#include "datastore/pool.h"
#include "datastore/secret.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"
#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/config.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/plugins/vez/vez.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/mssql_sim.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rm = Rurove::model;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTokenKey[] = "vez-end-to-end-test-key";
constexpr char kPassword[] = "Zir-E2e-S3cret";
constexpr char kSecretSetting[] = "vez end to end test key";

template <class T>
T must(datastore::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The outside database: mssql-sim with the zir catalogue, its tables written directly.
class Zir {
 public:
  // Without a certificate the record's parameters turn encryption off.
  explicit Zir(const fs::path& dir, const fixtures::Certificates* tls = nullptr)
      : dir_(dir), encrypted_(tls != nullptr) {
    options_.catalogue = "zir";
    options_.password = kPassword;
    if (tls != nullptr) {
      options_.cert = tls->server_cert;
      options_.key = tls->server_key;
    }
    sim_.emplace(dir, options_);
    port_ = sim_->port();
    if (sqlite3_open((dir / "sim.db").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open sim.db");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Zir() { sqlite3_close(db_); }

  void Sql(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e + ": " + sql);
    }
  }
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  void User(int id, const std::string& code, const std::string& first, const std::string& name) {
    Sql("INSERT INTO users (idUser, Name, FirstName, LogicalCode, idProperty, type, CrisisState, CIPCode, Deleted) "
        "VALUES (" +
        std::to_string(id) + ", '" + name + "', '" + first + "', '" + code + "', 1, 0, 0, 0, 0)");
  }
  // The connection record of this stand-in.
  rm::Database Record() const {
    rm::Database d;
    d.set_type(rm::MSSQL);
    d.set_code("zir");
    d.set_host("127.0.0.1");
    d.set_port(static_cast<std::uint32_t>(port_));
    d.set_database("Zir");
    d.set_username("sa");
    d.set_password(kPassword);
    if (!encrypted_) d.set_params("encrypt=disable");
    return d;
  }
  fixtures::MssqlSim& sim() { return *sim_; }
  // The database goes down, and comes back on its port with what it held.
  void Down() { sim_.reset(); }
  void Back() {
    options_.port = port_;
    sim_.emplace(dir_, options_);
  }

 private:
  fs::path dir_;
  fixtures::MssqlSimOptions options_;
  bool encrypted_;
  int port_ = 0;
  std::optional<fixtures::MssqlSim> sim_;
  sqlite3* db_ = nullptr;
};

// The push: cards through the tags service, assignments through the store.
class VezPush : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = fixtures::MakeCertificates(dir_.path());
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_.ca_cert)));
    sim_.emplace(certs_, dir_.path() / "sim", "");
    zir_.emplace(dir_.path() / "zir");
    ASSERT_TRUE(vez::Register());

    auto db = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::SQLite);
    ASSERT_TRUE(db) << db.error().text;
    database_.emplace(std::move(*db));
    store_ = datastore::New();
    ASSERT_TRUE(store_->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store_->Update());
    ASSERT_TRUE(datastore::SetSecretKey("", database_->dir() + "/secret.key"));

    server::Dispatcher::Options options;
    options.token_key = kTokenKey;
    options.rules.assign(::api::AuthzTable().begin(), ::api::AuthzTable().end());
    options.permissions = ::api::StorePermissions(store_);
    dispatcher_.emplace(std::move(options));
    ::api::Register(*dispatcher_, {.store = store_});
  }
  void TearDown() override {
    dispatcher_.reset();
    datastore::ClearSecretKey();
    if (store_) (void)store_->Close();
    config::server_settings.https.cert_pool.reset();
  }

  api::testing::Answer Rest(std::string method, const std::string& target, std::string body) {
    return api::testing::Rest(&*dispatcher_, "Bearer " + server::IssueToken("1", kTokenKey).value(), std::move(method),
                              target, std::move(body));
  }

  // Ana, known here and outside (user 30), with the synchronisation that leads cards there; her id.
  std::uint32_t PushedPerson() {
    zir_->User(30, "P-1", "Ana", "Ruiz");
    datastore::Pool& pool = store_->db();
    rm::User person;
    person.set_code("P-1");
    person.set_name_first("Ana");
    person.set_enabled(true);
    const std::uint32_t id = must(datastore::CreateOrUpdateUser(pool, person, std::nullopt)).id();
    rm::Synchronization s;
    s.set_code("push to zir");
    s.set_enabled(true);
    s.set_source(must(datastore::CreateOrUpdateVezDB(pool, zir_->Record(), std::nullopt)).id());
    s.set_target(datastore::kLocalStoreID);
    must(datastore::CreateOrUpdateSync(pool, s, std::nullopt));
    return id;
  }

  fixtures::TempDir dir_{"vez-push"};
  fixtures::Certificates certs_;
  std::optional<fixtures::Simulator> sim_;
  std::optional<Zir> zir_;
  std::optional<datastore::testing::TestDatabase> database_;
  std::shared_ptr<datastore::Store> store_;
  std::optional<server::Dispatcher> dispatcher_;
};

TEST_F(VezPush, CardsAndAssignmentsReachTheOutsideSystem) {
  const std::uint32_t id = PushedPerson();
  zir_->Sql("INSERT INTO families VALUES (12, 1, 'Gate')");
  datastore::Pool& pool = store_->db();

  const std::string tags = "/api/v1/identifications/" + std::to_string(id) + "/tags";
  auto created = Rest("POST", tags, R"({"type":"CARD","name":"Badge","number":"1234","status":"VALID"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_THAT(zir_->Rows("SELECT Tag, idUser, Label, SmartCardStatus FROM smart_cards"),
              ElementsAre("034D2|30|Badge|2"));
  auto updated = Rest("PUT", tags + "/0", R"({"type":"CARD","name":"Badge","number":"1234","status":"LOST"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_THAT(zir_->Rows("SELECT Tag, SmartCardStatus FROM smart_cards"), ElementsAre("034D2|8"));

  rm::AccessLevel level;
  level.set_code("12");
  level.set_name("Gate");
  rm::EntityAccessLevel e;
  e.set_entity_id(id);
  e.set_access_level_id(must(datastore::WriteRecord(pool, datastore::AccessLevelFamily(), level)).id());
  e.mutable_date_start()->set_seconds(1700000000);
  ASSERT_TRUE(datastore::CreateOrUpdateEntityAccessLevel(pool, e, std::nullopt));
  EXPECT_THAT(zir_->Rows("SELECT idFamily, idUser, ValidityStart, ValidityEnd FROM user_families"),
              ElementsAre("12|30|1700000000|NULL"));
  // The password went to the stand-in's login and nowhere else.
  for (const auto& line : zir_->sim().Records()) {
    if (line.find("\"login\"") == std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr(kPassword)));
    }
  }
}

// A card stored while the outside database was down, then created again by the client once it is
// back: the biometric service keeps one entry and the outside system gets the card; repeating a
// create that went through changes nothing, and one with another status replaces the entry.
TEST_F(VezPush, ACreateRepeatedAfterAFailedPushStoresOneCardAndPushesIt) {
  const std::string tags = "/api/v1/identifications/" + std::to_string(PushedPerson()) + "/tags";
  auto card = [](const char* number, const char* status) {
    return std::string(R"({"type":"CARD","name":"Badge","number":")") + number + R"(","status":")" + status + "\"}";
  };
  for (const char* number : {"1111", "2222"}) ASSERT_EQ(Rest("POST", tags, card(number, "VALID")).status, 200);

  zir_->Down();
  auto failed = Rest("POST", tags, card("4444", "VALID"));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_THAT(failed.body, HasSubstr("is stored but not written to the access-control system"));
  zir_->Back();
  EXPECT_THAT(zir_->Rows("SELECT Tag FROM smart_cards ORDER BY Tag"), ElementsAre("03457", "038AE"));

  struct Case {
    const char* what;
    const char* status;
    std::vector<std::string> cards;  // Tag|SmartCardStatus outside
  };
  for (const Case& c : std::vector<Case>{
           {"the retry", "VALID", {"03115C|2", "03457|2", "038AE|2"}},
           {"a repeat of a pushed card", "VALID", {"03115C|2", "03457|2", "038AE|2"}},
           {"a repeat with another status", "LOST", {"03115C|8", "03457|2", "038AE|2"}},
       }) {
    SCOPED_TRACE(c.what);
    auto again = Rest("POST", tags, card("4444", c.status));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_THAT(again.body, HasSubstr(std::string(R"("status":")") + c.status + "\""));
    auto stored = Rest("GET", tags, "");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_THAT(stored.body, HasSubstr(R"("total":3)"));
    EXPECT_EQ(Count(stored.body, R"("number":"4444")"), 1u) << stored.body;
    EXPECT_EQ(Count(stored.body, std::string(R"("status":")") + c.status + "\""),
              c.status == std::string("VALID") ? 3u : 1u)
        << stored.body;
    EXPECT_EQ(zir_->Rows("SELECT Tag, SmartCardStatus FROM smart_cards ORDER BY Tag"), c.cards);
  }
}

// `sync all` of the real program: the outside users copied into a fresh store.
class VezSyncAll : public ::testing::Test {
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
    out.close();
    zir_.emplace(dir_ / "zir");
    auto first = run({"version"});  // creates the store
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    auto p = datastore::open("sqlite3", (dir_ / "data" / "rurove.db").string());
    ASSERT_TRUE(p) << p.error().text;
    pool_.emplace(std::move(*p));
    ASSERT_TRUE(datastore::SetSecretKey(kSecretSetting, ""));
  }
  void TearDown() override {
    pool_.reset();
    datastore::ClearSecretKey();
  }

  fixtures::RunResult run(const std::vector<std::string>& args) {
    return fixtures::Run(RUROVE_BINARY, args, {.cwd = dir_});
  }
  // The definition that copies the stand-in's users into the store.
  void fromZir() {
    rm::Synchronization s;
    s.set_code("from zir");
    s.set_source(must(datastore::CreateOrUpdateVezDB(*pool_, zir_->Record(), std::nullopt)).id());
    s.set_target(datastore::kLocalStoreID);
    must(datastore::CreateOrUpdateSync(*pool_, s, std::nullopt));
  }
  std::string logFile() const {
    std::error_code ec;
    return fs::exists(dir_ / "log" / "error.log", ec) ? fixtures::ReadFile(dir_ / "log" / "error.log") : "";
  }
  // code|number|first|middle|enabled|updated_at of every person but the administrator.
  std::vector<std::string> people() {
    auto rows = pool_->Query(
        "SELECT e.code, e.number, i.name_first, i.name_middle, i.enabled, e.updated_at FROM entity e "
        "JOIN identity i ON i.id = e.id WHERE e.id <> 1 ORDER BY e.code",
        {});
    std::vector<std::string> out;
    if (!rows) {
      ADD_FAILURE() << rows.error().text;
      return out;
    }
    for (const auto& r : *rows) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r.at(i).DebugString();
      out.push_back(line);
    }
    return out;
  }

  fixtures::TempDir tmp_{"vez-sync-all"};
  const fs::path dir_ = tmp_.path();
  std::optional<Zir> zir_;
  std::optional<datastore::Pool> pool_;
};

TEST_F(VezSyncAll, OutsideUsersAreCopiedOnceAndKeepTheirGroups) {
  zir_->User(101, "Z-101", "Ana", "Ruiz Gil");
  zir_->User(102, "Z-102", "Luis", "Mora");
  zir_->Sql("UPDATE users SET Deleted = 1 WHERE idUser = 102");
  rm::Synchronization s;
  s.set_code("from zir");
  s.set_source(must(datastore::CreateOrUpdateVezDB(*pool_, zir_->Record(), std::nullopt)).id());
  s.set_target(datastore::kLocalStoreID);
  must(datastore::CreateOrUpdateSync(*pool_, s, std::nullopt));

  auto first = run({"sync", "all"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err << logFile();
  const auto copied = people();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_THAT(copied[0], HasSubstr("Z-101"));
  EXPECT_THAT(copied[0], HasSubstr("101"));
  EXPECT_THAT(copied[0], HasSubstr("Ruiz Gil"));
  EXPECT_THAT(copied[1], HasSubstr("Z-102"));

  // A group given here stays through the next run, which writes nothing.
  rm::UserGroup g;
  g.set_code("north");
  g.set_name("North");
  const std::uint32_t group = must(datastore::WriteRecord(*pool_, datastore::UserGroupFamily(), g)).id();
  auto ana = must(pool_->Query("SELECT id FROM entity WHERE code = 'Z-101'", {}));
  const auto ana_id = ana.at(0).required<std::uint32_t>("id").value();
  ASSERT_TRUE(pool_->Exec("INSERT INTO identity_group_map (identity_group_id, identity_id) VALUES (?, ?)",
                          {datastore::Value(group), datastore::Value(ana_id)}));
  auto second = run({"sync", "all"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err << logFile();
  EXPECT_EQ(people(), copied);
  auto member = must(pool_->Query("SELECT identity_group_id FROM identity_group_map WHERE identity_id = ?",
                                  {datastore::Value(ana_id)}));
  EXPECT_EQ(member.size(), 1u);

  // An outside number that a person here already has (the administrator's) is reported with
  // the user's code and number; the others are written, the next definition runs all the same,
  // and the command ends with exit 1.
  zir_->User(1, "Z-1", "Clash", "Admin");
  zir_->User(103, "Z-103", "Eva", "Sol");
  s.set_code("from zir again");
  must(datastore::CreateOrUpdateSync(*pool_, s, std::nullopt));
  auto third = run({"sync", "all"});
  EXPECT_EQ(third.exit_code, 1) << third.out << third.err;
  const std::string failed = R"("level":"error","msg":"SyncGetUsers: cannot store user Z-1 (number 1): )";
  EXPECT_EQ(Count(logFile(), failed), 2u) << logFile();
  EXPECT_THAT(logFile(), HasSubstr("UNIQUE constraint failed: entity.number"));
  EXPECT_THAT(logFile(), Not(HasSubstr(R"("level":"fatal")")));
  EXPECT_THAT(third.out, HasSubstr("copied 1 user, updated 0, 2 failed")) << third.out;
  const auto after = people();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_THAT(after[2], HasSubstr("Z-103"));

  // Every later run keeps reporting it, and goes on copying the others' changes.
  zir_->Sql("UPDATE users SET FirstName = 'Eva Maria' WHERE idUser = 103");
  auto fourth = run({"sync", "all"});
  EXPECT_EQ(fourth.exit_code, 1) << fourth.out << fourth.err;
  EXPECT_THAT(fourth.out, HasSubstr("copied 0 users, updated 1, 2 failed")) << fourth.out;
  EXPECT_THAT(people()[2], HasSubstr("Eva Maria"));
}

// An outside person that cannot be read (no first name) is named at Error by its id and code and
// left out; the others are copied, and the command ends with exit 1, as for one it cannot store.
TEST_F(VezSyncAll, AnUnreadablePersonIsNamedAndTheOthersCopied) {
  zir_->User(101, "Z-101", "Ana", "Ruiz Gil");
  zir_->User(104, "Z-104", "Sin", "Nombre");
  zir_->Sql("UPDATE users SET FirstName = NULL WHERE idUser = 104");
  zir_->User(105, "Z-105", "Eva", "Sol");
  fromZir();

  auto r = run({"sync", "all"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err << logFile();
  EXPECT_THAT(logFile(), HasSubstr(R"(cannot scan View_UserList row (View_UserList idUser=104 LogicalCode=\"Z-104\"): )"
                                   R"(NULL in column \"FirstName\", which is not nullable; skipped)"));
  EXPECT_THAT(logFile(), Not(HasSubstr(R"("level":"fatal")")));
  EXPECT_THAT(r.out, HasSubstr("copied 2 users, updated 0, 1 failed")) << r.out;
  const auto copied = people();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_THAT(copied[0], HasSubstr("Z-101"));
  EXPECT_THAT(copied[1], HasSubstr("Z-105"));
}

// Two outside persons of one code: the earlier is not copied, a failure named once at Error (the
// level the timers run at) and counted, and the command ends with exit 1.
TEST_F(VezSyncAll, ADuplicateOutsideCodeIsNamedAtErrorAndCountedFailed) {
  zir_->User(101, "Z-101", "Ana", "Ruiz Gil");
  zir_->User(106, "Z-101", "Otra", "Ana");
  zir_->User(105, "Z-105", "Eva", "Sol");
  fromZir();

  auto r = run({"sync", "all", "--level", "Error"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err << logFile();
  const std::string named = "two records of the code Z-101 in one list: ";
  EXPECT_EQ(Count(logFile(), R"("level":"error","msg":")" + named), 1u) << logFile();
  EXPECT_EQ(Count(logFile(), named), 1u) << logFile();
  EXPECT_THAT(logFile(), Not(HasSubstr(R"("level":"fatal")")));
  EXPECT_THAT(r.out, HasSubstr("copied 2 users, updated 0, 1 failed")) << r.out;
  EXPECT_EQ(people().size(), 2u);
}

// The real server and a `sync all` beside it on one data folder (the case of a nightly job):
// each process keeps its driver settings to itself, so the server's connection tests and
// pushes go on working after the run, to a connection the run never opened as to the one it
// did.
TEST_F(VezSyncAll, TheServersConnectionsKeepWorkingBesideASyncRun) {
  const auto curl = fixtures::FindProgram("curl");
  ASSERT_TRUE(curl);
  const std::string key = "3F2B8C1D-9A4E-4B7F-8C2D-1E5A6B7C8D9E";  // the server's token key
  zir_->User(30, "P-1", "Ana", "Ruiz");
  zir_->Sql("INSERT INTO families VALUES (12, 1, 'Gate')");
  zir_->Sql("INSERT INTO families VALUES (13, 1, 'Door')");
  Zir other(dir_ / "zir-2");  // a second outside database, only ever tested
  rm::Synchronization s;
  s.set_code("from zir");
  s.set_enabled(true);
  s.set_source(must(datastore::CreateOrUpdateVezDB(*pool_, zir_->Record(), std::nullopt)).id());
  s.set_target(datastore::kLocalStoreID);
  must(datastore::CreateOrUpdateSync(*pool_, s, std::nullopt));
  rm::Database second = other.Record();
  second.set_code("zir-2");
  const std::uint32_t tested = must(datastore::CreateOrUpdateVezDB(*pool_, second, std::nullopt)).id();
  std::vector<std::uint32_t> levels;
  for (const char* code : {"12", "13"}) {
    rm::AccessLevel level;
    level.set_code(code);
    levels.push_back(must(datastore::WriteRecord(*pool_, datastore::AccessLevelFamily(), level)).id());
  }
  auto copied = run({"sync", "all"});  // the outside person, copied in
  ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err << logFile();
  const auto person = must(pool_->Query("SELECT id FROM entity WHERE code = 'P-1'", {}));
  ASSERT_EQ(person.size(), 1u);
  const auto person_id = person.at(0).required<std::uint32_t>("id").value();

  {
    std::ofstream out(dir_ / "app.toml", std::ios::app);
    out << "[server]\naddress = \"127.0.0.1\"\ntoken_key = \"" << key
        << "\"\n[server.http]\nenable = \"true\"\nport = \"18080\"\n[server.https]\nenable = \"true\"\nport = "
           "\"18443\"\n";
  }
  fixtures::Process server = fixtures::Process::Start(
      RUROVE_BINARY, {"run", "--config", (dir_ / "app.toml").string(), "--terminal", "--level", "Info"},
      {.cwd = dir_, .merge_stderr = true});
  std::string seen;
  ASSERT_TRUE(server.WaitFor("listen: grpc://", &seen)) << seen;
  const std::string token = server::IssueToken("1", key).value();
  // The HTTP status, then the body.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS",           "-X", method, "-H", "Authorization: Bearer " + token, "-w",
                                     "\n%{http_code}"};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    args.push_back("http://127.0.0.1:18080/api/v1/" + path);
    auto r = fixtures::Run(*curl, args, {.merge_stderr = true});
    const std::size_t nl = r.out.rfind('\n');
    return std::pair{r.out.substr(nl + 1), r.out.substr(0, nl)};
  };
  auto assign = [&](std::uint32_t level) {
    return call("POST", "entityaccesslevels",
                R"({"entityId":)" + std::to_string(person_id) + R"(,"accessLevelId":)" + std::to_string(level) + "}");
  };
  const std::string test = "plugins/vez/databases/" + std::to_string(tested) + "/test";

  EXPECT_EQ(call("GET", test), (std::pair<std::string, std::string>{"200", "{}"}));
  auto pushed = assign(levels[0]);
  EXPECT_EQ(pushed.first, "200") << pushed.second;
  auto beside = run({"sync", "all"});
  EXPECT_EQ(beside.exit_code, 0) << beside.out << beside.err << logFile();
  EXPECT_EQ(call("GET", test), (std::pair<std::string, std::string>{"200", "{}"}));
  pushed = assign(levels[1]);
  EXPECT_EQ(pushed.first, "200") << pushed.second;
  EXPECT_THAT(zir_->Rows("SELECT idFamily, idUser FROM user_families ORDER BY idFamily"),
              ElementsAre("12|30", "13|30"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// The program trusts its own certificate pool beside the system roots: an outside database
// whose certificate the installation's authority issued is reached encrypted and checked.
TEST_F(VezSyncAll, AnOutsideDatabaseOfTheInstallationsAuthorityIsReachedEncrypted) {
  fs::create_directories(dir_ / "certs");
  fs::create_directories(dir_ / "sslCert");
  fs::create_directories(dir_ / "sslKey");
  const auto certs = fixtures::MakeCertificates(dir_ / "certs");
  fixtures::WriteFile(dir_ / "sslCert" / "cert.pem",
                      fixtures::ReadFile(certs.server_cert) + fixtures::ReadFile(certs.ca_cert));
  fixtures::WriteFile(dir_ / "sslKey" / "key.pem", fixtures::ReadFile(certs.server_key));
  Zir encrypted(dir_ / "zir-tls", &certs);
  encrypted.User(101, "Z-101", "Ana", "Ruiz Gil");
  rm::Synchronization s;
  s.set_code("from zir");
  s.set_source(must(datastore::CreateOrUpdateVezDB(*pool_, encrypted.Record(), std::nullopt)).id());
  s.set_target(datastore::kLocalStoreID);
  must(datastore::CreateOrUpdateSync(*pool_, s, std::nullopt));

  auto ran = run({"sync", "all"});
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err << logFile();
  ASSERT_EQ(people().size(), 1u);
  bool logged_in = false;
  for (const auto& line : encrypted.sim().Records()) {
    if (line.find("\"login\"") == std::string::npos) continue;
    logged_in = true;
    EXPECT_THAT(line, HasSubstr("\"encrypted\":true"));
  }
  EXPECT_TRUE(logged_in);
}

}  // namespace
