// The migration steps with the fixture as the outside database (MariaDB), into seeded stores of
// both dialects, and the real program's `quelmo` commands on a fresh SQLite store.
#include "pkg/plugins/quelmo/migrate/migrate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/device.h"
#include "datastore/log.h"
#include "datastore/policy.h"
#include "datastore/seed.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "datastore/workcode.h"
#include "pkg/config/config.h"
#include "pkg/config/logger.h"
#include "pkg/config/reader.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rm = Rurove::model;
using datastore::testing::Backend;
using datastore::testing::TestDatabase;
using quelmo::database::Database;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture in a MariaDB database of its own.
struct Outside {
  std::optional<TestDatabase> db;
  std::optional<Database> conn;

  ::testing::AssertionResult Load(const std::string& extra = "") {
    auto made = TestDatabase::Create(Backend::MySQL);
    if (!made) return ::testing::AssertionFailure() << made.error().text;
    db.emplace(std::move(*made));
    auto pool = db->Open();
    if (!pool) return ::testing::AssertionFailure() << pool.error().text;
    if (auto s = pool->ExecScript(Slurp(QUELMO_FIXTURE) + extra); !s)
      return ::testing::AssertionFailure() << s.error().text;
    conn.emplace(std::move(*pool));
    return ::testing::AssertionSuccess();
  }
  ~Outside() {
    if (conn) conn->Close();
  }
};

rm::Query All() {
  rm::Query q;
  q.set_limit(500000);
  return q;
}

// What a store holds, by kind, for comparing two runs.
std::map<std::string, std::size_t> Counts(datastore::Executor& db) {
  std::map<std::string, std::size_t> out;
  for (const char* table : {"policy", "policy_account", "policy_password", "policy_security", "profile",
                            "identity_group", "entity", "identity_account", "workcode", "device", "log"}) {
    auto row = db.QueryRow(std::string("SELECT COUNT(*) AS n FROM ") + table);
    EXPECT_TRUE(row) << row.error().text;
    out[table] = row ? static_cast<std::size_t>(*row->required<std::int64_t>("n")) : 0;
  }
  return out;
}

class QuelmoMigration : public datastore::testing::StoreTest {
 protected:
  void SetUpStore() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);  // the outside database
    ASSERT_TRUE(datastore::Seed(pool_));
  }
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config::InitLogger();
    config::log.SetLevel(config::LogLevel::Error);
  }

  std::map<std::string, std::uint32_t> PeopleIds() {
    auto users = datastore::GetUsers(pool_, All());
    EXPECT_TRUE(users) << users.error().text;
    std::map<std::string, std::uint32_t> out;
    if (users)
      for (const rm::User& u : users->data) out[u.code()] = u.id();
    return out;
  }

  Outside outside_;
};

TEST_P(QuelmoMigration, DataOnASeededStoreThenNothingTheSecondTime) {
  ASSERT_TRUE(outside_.Load());
  const auto before = Counts(pool_);
  auto first = quelmo::migrate::MigrateData(pool_, *outside_.conn);
  ASSERT_TRUE(first) << first.error().text;
  const auto after = Counts(pool_);

  // The seeded policy "01" is kept, and with it the sub-policies: nothing of them is written.
  for (const char* kind : {"policy", "policy_account", "policy_password", "policy_security"})
    EXPECT_EQ(after.at(kind), before.at(kind)) << kind;
  EXPECT_EQ(after.at("profile"), before.at("profile") + 2);  // P6 and P12
  EXPECT_EQ(after.at("identity_group"), before.at("identity_group") + 8);
  EXPECT_EQ(after.at("entity"), before.at("entity") + 11);
  EXPECT_EQ(after.at("workcode"), before.at("workcode") + 2);
  EXPECT_EQ(after.at("device"), before.at("device") + 3);

  // Groups hang under the ids the store gave their parents.
  std::map<std::string, rm::UserGroup> groups;
  auto listed = datastore::List<Rurove::model::UserGroup>(pool_, datastore::UserGroupFamily(), All());
  ASSERT_TRUE(listed) << listed.error().text;
  for (const rm::UserGroup& g : listed->data) groups[g.code()] = g;
  EXPECT_EQ(groups.at("2_D1").parent_id(), groups.at("1_E1").id());
  EXPECT_EQ(groups.at("3_DEP1").parent_id(), groups.at("2_D1").id());
  EXPECT_EQ(groups.at("2_D2").parent_id(), 0u);
  EXPECT_EQ(groups.at("3_DEP3").name(), std::string(49, 'a'));

  // People are filed under the ids the store gave them, which are not the outside ids.
  const auto ids = PeopleIds();
  ASSERT_TRUE(ids.contains("U10"));
  EXPECT_NE(ids.at("U10"), 10u);
  auto ana = datastore::GetUser(pool_, ids.at("U10"));
  ASSERT_TRUE(ana) << ana.error().text;
  EXPECT_THAT(ana->groups_id(), ElementsAre(groups.at("3_DEP1").id()));
  EXPECT_EQ(ana->number(), 10u);
  auto juan = datastore::GetUser(pool_, ids.at("U19"));  // no department
  ASSERT_TRUE(juan);
  EXPECT_EQ(juan->groups_id_size(), 0);
  auto bea = datastore::GetUser(pool_, ids.at("U11"));
  ASSERT_TRUE(bea);
  EXPECT_EQ(bea->sync(), rm::SYNC_SAP);
  EXPECT_FALSE(bea->enabled());

  // Accounts sit on their person, with the seeded rights for the fixed profiles.
  std::map<std::string, std::uint32_t> profiles;
  auto all_profiles = datastore::List<Rurove::model::Profile>(pool_, datastore::ProfileFamily(), All());
  ASSERT_TRUE(all_profiles);
  for (const rm::Profile& p : all_profiles->data) profiles[p.code()] = p.id();
  struct Want {
    std::string code, username;
    std::uint32_t profile;
    rm::AdminDevice admin;
  };
  const std::vector<Want> accounts = {
      {"U10", "ana", profiles.at("ADMIN"), rm::ADMINISTRATOR}, {"U11", "bea", profiles.at("SUPER"), rm::USER},
      {"U12", "carl", profiles.at("SUPER"), rm::USER},         {"U13", "dani", profiles.at("SUPER"), rm::USER},
      {"U14", "eva", profiles.at("USER"), rm::USER},           {"U15", "fede", profiles.at("P6"), rm::USER},
      {"U16", "gala", profiles.at("P12"), rm::USER},
  };
  for (const Want& w : accounts) {
    auto a = datastore::GetUserAccount(pool_, ids.at(w.code));
    ASSERT_TRUE(a) << w.code << ": " << a.error().text;
    EXPECT_EQ(a->username(), w.username);
    EXPECT_EQ(a->profile_id(), w.profile) << w.code;
    EXPECT_EQ(a->admin_device(), w.admin) << w.code;
    EXPECT_EQ(a->policy_id(), 1u);
  }
  // "P" names no profile, U18 has no profile link: no account for either.
  for (const char* code : {"U17", "U18", "U19"}) EXPECT_FALSE(datastore::GetUserAccount(pool_, ids.at(code))) << code;
  EXPECT_EQ(after.at("identity_account"), before.at("identity_account") + accounts.size());

  // Terminals keep no outside zone as a group.
  auto devices = datastore::GetDevices(pool_, All());
  ASSERT_TRUE(devices);
  for (const rm::Device& d : devices->data) EXPECT_EQ(d.group_id(), 0u) << d.code();

  auto second = quelmo::migrate::MigrateData(pool_, *outside_.conn);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(Counts(pool_), after);
}

TEST_P(QuelmoMigration, NumbersHeldByAnotherCodeAreReportedAndTheRestWritten) {
  // A person numbered 1 (the seeded administrator's number) and a work code whose 65535 reads
  // as 0 (the seeded "000").
  ASSERT_TRUE(
      outside_.Load("INSERT INTO usuario VALUES (30, 'U30', 1, 'Otro', NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
                    "INSERT INTO usuario_datos_empresa VALUES (30, 1, NULL, NULL, NULL);\n"
                    "INSERT INTO incidencia VALUES (3, 'W3', 'Todo', 65535, NULL, 0, 0, '#000000', 0);\n"));
  auto r = quelmo::migrate::MigrateData(pool_, *outside_.conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "can't migrate data: 2 records not written:\n"
            "person U30 not written: its number 1 belongs to person 1\n"
            "work code W3 not written: its number 0 belongs to work code 000");
  const auto ids = PeopleIds();
  EXPECT_FALSE(ids.contains("U30"));
  EXPECT_TRUE(ids.contains("U10"));
  EXPECT_TRUE(ids.contains("U22"));
  auto devices = datastore::GetDevices(pool_, All());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->total, 3);
}

// One outside row of each kind that cannot be read or stored, among the good ones: a person
// without a name, a code of 58 characters, a surname that is not UTF-8, a second person of an
// existing code, a punch dated zero. Each bad one is named (table and key) and left out, the
// rest is written on either dialect, and the step ends with the list.
TEST_P(QuelmoMigration, OneBadRowOfEachKindIsNamedAndTheRestWritten) {
  const std::string long_code = std::string(58, 'L');
  ASSERT_TRUE(
      outside_.Load("ALTER TABLE usuario MODIFY nombre VARCHAR(100) NULL;\n"
                    "ALTER TABLE usuario MODIFY primer_apellido VARBINARY(100) NULL;\n"
                    "INSERT INTO usuario VALUES (31, 'U31', 31, NULL, NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
                    "INSERT INTO usuario VALUES (32, '" +
                    long_code +
                    "', 32, 'Largo', NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
                    "INSERT INTO usuario VALUES (33, 'U10', 33, 'Otra Ana', NULL, 'usuario', 0, 2, NULL, NULL, NULL);\n"
                    "INSERT INTO usuario VALUES (34, 'U34', 34, 'Rota', NULL, 'usuario', 0, 2, NULL, X'C328', NULL);\n"
                    "SET SESSION sql_mode = '';\n"
                    "INSERT INTO registro_raw_pre VALUES (21, 10, 10, 1, 55, 0, '1', '0000-00-00 00:00:00', 'ok', "
                    "'entrada', NULL);\n"));
  const auto before = Counts(pool_);
  config::log.SetLevel(config::LogLevel::Warn);
  ::testing::internal::CaptureStdout();
  auto data = quelmo::migrate::MigrateData(pool_, *outside_.conn);
  const std::string lines = ::testing::internal::GetCapturedStdout();
  config::log.SetLevel(config::LogLevel::Error);
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().text, HasSubstr("can't migrate data: 4 records not written:\n"));
  EXPECT_THAT(data.error().text, HasSubstr("\nperson " + long_code +
                                           " (number 32) not written: cannot create entity: code: too long: 58 "
                                           "characters, at most 32"));
  EXPECT_THAT(data.error().text,
              HasSubstr("\nperson U34 (number 34) not written: cannot create entity: name_middle: not valid UTF-8"));
  // The second row of a code is named in the closing list, not only on a Warn line.
  EXPECT_THAT(data.error().text, HasSubstr("\nperson U10 id 33 (number 33) not written: two outside person rows have "
                                           "the code U10: id 10 (number 10) and id 33 (number 33); the first is kept"));
  EXPECT_THAT(data.error().text,
              HasSubstr("\ncannot scan users row (usuario id=31 codigo_usuario=\"U31\" numero_usuario=31): "));
  EXPECT_THAT(lines, HasSubstr("two outside person rows have the code U10: id 10 (number 10) and id 33 (number 33); "
                               "the first is kept"));
  EXPECT_THAT(lines, HasSubstr("cannot scan users row (usuario id=31"));

  // Everything else is there, as in a run without them; the first U10 is the one kept.
  const auto after = Counts(pool_);
  EXPECT_EQ(after.at("entity"), before.at("entity") + 11);
  EXPECT_EQ(after.at("workcode"), before.at("workcode") + 2);
  EXPECT_EQ(after.at("device"), before.at("device") + 3);
  EXPECT_EQ(after.at("identity_account"), before.at("identity_account") + 7);
  const auto ids = PeopleIds();
  for (const char* code : {"U31", "U34"}) EXPECT_FALSE(ids.contains(code)) << code;
  EXPECT_FALSE(ids.contains(long_code));
  EXPECT_EQ(datastore::GetUser(pool_, ids.at("U10"))->number(), 10u);

  auto logs = quelmo::migrate::MigrateLogs(pool_, *outside_.conn);
  ASSERT_FALSE(logs);
  EXPECT_THAT(logs.error().text, HasSubstr("can't migrate logs: 1 records not written:\ncannot scan log row "
                                           "(registro_raw_pre id=21): "));
  EXPECT_EQ(Counts(pool_).at("log"), 12u);
}

TEST_P(QuelmoMigration, LogsTwiceStoreEachOnce) {
  ASSERT_TRUE(outside_.Load());
  ASSERT_TRUE(quelmo::migrate::MigrateLogs(pool_, *outside_.conn));
  const auto once = Counts(pool_).at("log");
  EXPECT_EQ(once, 12u);
  ASSERT_TRUE(quelmo::migrate::MigrateLogs(pool_, *outside_.conn));
  EXPECT_EQ(Counts(pool_).at("log"), once);

  // A punch added outside afterwards is the only one the next run stores.
  ASSERT_TRUE(outside_.conn->db().Exec(
      "INSERT INTO registro_raw_pre VALUES (20, 10, 10, 1, 55, 0, '1', '2024-03-03 08:00:00', 'ok', 'entrada', NULL)"));
  ASSERT_TRUE(quelmo::migrate::MigrateLogs(pool_, *outside_.conn));
  EXPECT_EQ(Counts(pool_).at("log"), once + 1);
  auto card = pool_.QueryRow("SELECT COUNT(*) AS n FROM log WHERE entity = 0 AND event = 4354");
  ASSERT_TRUE(card);
  EXPECT_EQ(*card->required<std::int64_t>("n"), 1);
}

// Outside punches whose terminal name the log's column cannot hold (40 characters; the bytes
// 54 FF 37, not UTF-8) beside the good ones: each is named by its outside row, the others are
// stored, alike on both dialects, and a second run stores nothing twice and names them again.
TEST_P(QuelmoMigration, APunchTheStoreCannotHoldIsNamedAndTheRestStored) {
  ASSERT_TRUE(outside_.Load(
      "ALTER TABLE dispositivo MODIFY nombre VARBINARY(100) NOT NULL;\n"
      "INSERT INTO dispositivo VALUES (6, '" +
      std::string(40, 'D') +
      "', 1, NULL, NULL, NULL, 0, 1, NULL);\n"
      "INSERT INTO dispositivo VALUES (7, X'54FF37', 1, NULL, NULL, NULL, 0, 1, NULL);\n"
      "INSERT INTO registro_raw_pre VALUES (30, 10, 10, 6, 55, 0, '1', '2024-03-05 08:00:00', 'ok', 'entrada', NULL);\n"
      "INSERT INTO registro_raw_pre VALUES (31, 10, 10, 7, 55, 0, '1', '2024-03-05 08:01:00', 'ok', 'entrada', "
      "NULL);\n"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto logs = quelmo::migrate::MigrateLogs(pool_, *outside_.conn);
    ASSERT_FALSE(logs);
    EXPECT_THAT(logs.error().text, HasSubstr("can't migrate logs: 2 records not written:\n"));
    EXPECT_THAT(logs.error().text, HasSubstr("\nlog (registro_raw_pre id=30) not written: device: too long: 40 "
                                             "characters, at most 32"));
    EXPECT_THAT(logs.error().text, HasSubstr("\nlog (registro_raw_pre id=31) not written: device: not valid UTF-8"));
    EXPECT_EQ(Counts(pool_).at("log"), 12u);
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(QuelmoMigration);

class QuelmoEnrolmentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
    ASSERT_TRUE(outside_.Load());
  }
  fixtures::TempDir dir_{"quelmo-ids"};
  Outside outside_;
};

TEST_F(QuelmoEnrolmentFile, ByteForByteModeOwnerOnlyAndAnOldFileReplaced) {
  const fs::path file = dir_ / "dravik.dat";
  {
    std::ofstream old(file);
    old << std::string(100000, 'x');
  }
  ::chmod(file.c_str(), 0644);
  auto r = quelmo::migrate::WriteIDS(*outside_.conn, file);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(Slurp(file), Slurp(QUELMO_GOLDEN));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A loopback relay to the outside server that ends every connection once the server has sent it
// `limit` bytes: the server gone in the middle of a read, at the same point each time. Frozen,
// it passes nothing more instead and keeps the connection as it is until the client closes it:
// a server that stopped answering.
class CuttingRelay {
 public:
  enum class After { kCut, kFreeze };
  CuttingRelay(std::string host, int port, std::size_t limit, After after = After::kCut)
      : host_(std::move(host)), port_(port), limit_(limit), after_(after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    port = ntohs(at.sin_port);
    listening_ = port;
    accepting_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // the listener is shut
        relays_.emplace_back([this, client] { relay(client); });
      }
    });
  }
  ~CuttingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (std::thread& t : relays_) t.join();
    ::close(listener_);
  }
  int port() const { return listening_; }

 private:
  void relay(int client) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::getaddrinfo(host_.empty() ? "127.0.0.1" : host_.c_str(), std::to_string(port_).c_str(), &hints, &found) !=
            0 ||
        ::connect(server, found->ai_addr, found->ai_addrlen) != 0) {
      if (found) ::freeaddrinfo(found);
      ::close(server);
      ::close(client);
      return;
    }
    ::freeaddrinfo(found);
    std::size_t sent = 0;
    char buf[16384];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (sent<limit_&& ::poll(ends, 2, -1)> 0) {
      const int from = (ends[0].revents != 0) ? 0 : 1;
      const ssize_t n = ::read(ends[from].fd, buf, from == 1 ? std::min(sizeof buf, limit_ - sent) : sizeof buf);
      if (n <= 0) break;
      if (::send(ends[1 - from].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      if (from == 1) sent += static_cast<std::size_t>(n);
    }
    // Frozen: what the client sends is taken and nothing answered, until it gives up.
    while (after_ == After::kFreeze && sent >= limit_ && ::read(client, buf, sizeof buf) > 0) {
    }
    ::close(server);
    ::close(client);
  }

  std::string host_;
  int port_;
  std::size_t limit_;
  After after_;
  int listener_ = -1;
  int listening_ = 0;
  std::thread accepting_;
  std::vector<std::thread> relays_;
};

// The real program on a fresh SQLite store in its own working folder, the outside database given
// in the site file with the password from the environment.
class QuelmoCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
    ASSERT_TRUE(outside_.Load());
    password_ = outside_.db->params().password;
    WriteConfig({});
  }
  // The site file, with some keys of [plugins.quelmo] given other values.
  void WriteConfig(const std::map<std::string, std::string>& changed) {
    const datastore::ConnectParams& at = outside_.db->params();
    std::map<std::string, std::string> quelmo = {{"host", at.host},
                                                 {"port", std::to_string(at.port)},
                                                 {"database", at.database},
                                                 {"username", at.user},
                                                 {"password", "env:QUELMO_TEST_PASSWORD"}};
    for (const auto& [k, v] : changed) quelmo[k] = v;
    std::ofstream out(dir_ / "app.toml");
    out << "[path." << config::Platform << "]\n";
    for (const char* key : {"config", "sslCert", "sslKey", "log", "data"})
      out << key << " = \"" << (dir_ / key).string() << "\"\n";
    out << "[plugins.quelmo]\n";
    for (const auto& [k, v] : quelmo) out << k << " = " << (k == "read_seconds" ? v : "\"" + v + "\"") << "\n";
  }
  fixtures::RunResult Run(const std::vector<std::string>& args) {
    return fixtures::Run(RUROVE_BINARY, args, {.env = {"QUELMO_TEST_PASSWORD=" + password_}, .cwd = dir_.path()});
  }
  std::string Log() const { return Slurp(dir_ / "log" / "error.log"); }
  std::size_t Rows(const std::string& table) {
    auto pool = datastore::open("sqlite3", (dir_ / "data" / "rurove.db").string());
    EXPECT_TRUE(pool) << pool.error().text;
    auto row = pool->QueryRow("SELECT COUNT(*) AS n FROM " + table);
    EXPECT_TRUE(row) << row.error().text;
    return row ? static_cast<std::size_t>(*row->required<std::int64_t>("n")) : 0;
  }

  fixtures::TempDir dir_{"quelmo-commands"};
  Outside outside_;
  std::string password_;
};

TEST_F(QuelmoCommands, DataAndLogTwice) {
  auto data = Run({"quelmo", "data"});
  ASSERT_EQ(data.exit_code, 0) << data.out << data.err << Log();
  const std::size_t people = Rows("entity");
  EXPECT_EQ(people, 12u);
  auto again = Run({"quelmo", "d"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err << Log();
  EXPECT_EQ(Rows("entity"), people);

  for (int i = 0; i < 2; ++i) {
    auto logs = Run({"quelmo", "log"});
    ASSERT_EQ(logs.exit_code, 0) << logs.out << logs.err << Log();
    EXPECT_EQ(Rows("log"), 12u);
  }
  EXPECT_THAT(Log(), Not(HasSubstr(password_)));
}

// A person the store cannot hold ends `quelmo data` with exit 1 and a fatal line that names it,
// after everyone and everything else is written.
TEST_F(QuelmoCommands, DataNamesAPersonTheStoreCannotHoldAndWritesTheRest) {
  const std::string long_code = std::string(58, 'L');
  ASSERT_TRUE(outside_.conn->db().Exec("INSERT INTO usuario VALUES (32, '" + long_code +
                                       "', 32, 'Largo', NULL, 'usuario', 0, 2, NULL, NULL, NULL)"));
  auto data = Run({"quelmo", "data"});
  EXPECT_EQ(data.exit_code, 1) << data.out << data.err << Log();
  EXPECT_THAT(Log(),
              HasSubstr(R"("level":"fatal","msg":"can't migrate data: 1 records not written:\nperson )" + long_code +
                        " (number 32) not written: cannot create entity: code: too long: 58 "
                        "characters, at most 32"));
  // The same line, with the row it names, where the job's caller looks.
  EXPECT_EQ(data.err.rfind("FATA[", 0), 0u) << data.err;
  EXPECT_THAT(data.err, HasSubstr("] can't migrate data: 1 records not written:\nperson " + long_code +
                                  " (number 32) not written: cannot create entity: code: too long: 58 "
                                  "characters, at most 32"));
  EXPECT_EQ(Rows("entity"), 12u);
  EXPECT_EQ(Rows("device"), 3u);
  EXPECT_GE(Rows("workcode"), 2u);
}

// A second outside person of a code is named in the closing lines, at the level the command runs
// at when none is given, and the first is the one written.
TEST_F(QuelmoCommands, DataNamesASecondRowOfACode) {
  ASSERT_TRUE(outside_.conn->db().Exec(
      "INSERT INTO usuario VALUES (40, 'U10', 40, 'Otra Ana', NULL, 'usuario', 0, 2, NULL, NULL, NULL)"));
  auto data = Run({"quelmo", "data"});
  EXPECT_EQ(data.exit_code, 1) << data.out << data.err << Log();
  const std::string named =
      "can't migrate data: 1 records not written:\nperson U10 id 40 (number 40) not written: two outside person "
      "rows have the code U10: id 10 (number 10) and id 40 (number 40); the first is kept";
  EXPECT_THAT(data.err, HasSubstr(named)) << data.err;
  EXPECT_EQ(Rows("entity"), 12u);
}

// The outside server gone in the middle of the punches' read: `quelmo log` names the error the
// connection met, stores nothing of a read it could not finish, and a run after it stores them.
TEST_F(QuelmoCommands, LogNamesTheErrorOfAServerGoneMidRead) {
  ASSERT_TRUE(outside_.conn->db().Exec(
      "INSERT INTO registro_raw_pre SELECT 1000 + n.i, 10, 10, 1, 55, 0, '1', "
      "TIMESTAMPADD(SECOND, n.i, '2024-04-01 00:00:00'), 'ok', 'entrada', NULL FROM (SELECT a.d + 10 * b.d + 100 * "
      "c.d + 1000 * e.d AS i FROM (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
      "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS a "
      "CROSS JOIN (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION "
      "ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS b CROSS JOIN "
      "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS c CROSS JOIN (SELECT 0 AS d "
      "UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL "
      "SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS e) AS n"));
  {
    // 10,000 punches are several hundred kilobytes of rows: the cut comes well inside them.
    CuttingRelay relay(outside_.db->params().host, outside_.db->params().port, 200000);
    WriteConfig({{"port", std::to_string(relay.port())}});
    auto logs = Run({"quelmo", "log"});
    EXPECT_EQ(logs.exit_code, 1) << logs.out << logs.err << Log();
    EXPECT_THAT(logs.err, HasSubstr("log row error: Error 2013 (HY000): Lost connection")) << logs.err;
    EXPECT_THAT(logs.err, Not(HasSubstr("Error 0:"))) << logs.err;
    EXPECT_EQ(Rows("log"), 0u);
  }
  WriteConfig({});
  auto logs = Run({"quelmo", "log"});
  EXPECT_EQ(logs.exit_code, 0) << logs.out << logs.err << Log();
  EXPECT_EQ(Rows("log"), 10012u);
}

// The outside server that stops answering in the middle of the punches' read: `quelmo log` ends
// once a read has waited its bound (read_seconds), naming the server, and stores nothing; the run
// after it stores them. Its job's lock is free again: the second run is not held up.
TEST_F(QuelmoCommands, LogNamesAServerThatStopsAnswering) {
  ASSERT_TRUE(outside_.conn->db().Exec(
      "INSERT INTO registro_raw_pre SELECT 2000 + n.i, 10, 10, 1, 55, 0, '1', "
      "TIMESTAMPADD(SECOND, n.i, '2024-05-01 00:00:00'), 'ok', 'entrada', NULL FROM (SELECT a.d + 10 * b.d + 100 * "
      "c.d AS i FROM (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS a CROSS "
      "JOIN (SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS b CROSS JOIN (SELECT "
      "0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION "
      "ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) AS c) AS n"));
  {
    // 1,000 punches are tens of kilobytes of rows: the freeze comes inside them.
    CuttingRelay relay(outside_.db->params().host, outside_.db->params().port, 20000, CuttingRelay::After::kFreeze);
    WriteConfig({{"port", std::to_string(relay.port())}, {"read_seconds", "1"}});
    auto logs = Run({"quelmo", "log"});
    EXPECT_EQ(logs.exit_code, 1) << logs.out << logs.err << Log();
    EXPECT_THAT(logs.err,
                HasSubstr("the quelmo server at " + outside_.db->params().host + ":" + std::to_string(relay.port()) +
                          " did not answer within 1 s (plugins.quelmo.read_seconds): can't migrate logs: "))
        << logs.err;
    EXPECT_EQ(Rows("log"), 0u);
  }
  WriteConfig({});
  auto logs = Run({"quelmo", "log"});
  EXPECT_EQ(logs.exit_code, 0) << logs.out << logs.err << Log();
  EXPECT_EQ(Rows("log"), 1012u);
}

// One punch the store cannot hold holds back no other: `quelmo log` stores the rest, names it in
// its fatal line, counts it on the console and gives 1.
TEST_F(QuelmoCommands, LogStoresThePunchesBesideOneItCannotHold) {
  ASSERT_TRUE(outside_.conn->db().Exec("INSERT INTO dispositivo VALUES (6, '" + std::string(40, 'D') +
                                       "', 1, NULL, NULL, NULL, 0, 1, NULL)"));
  ASSERT_TRUE(outside_.conn->db().Exec(
      "INSERT INTO registro_raw_pre VALUES (30, 10, 10, 6, 55, 0, '1', '2024-03-05 08:00:00', 'ok', 'entrada', NULL)"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto logs = Run({"quelmo", "log"});
    EXPECT_EQ(logs.exit_code, 1) << logs.out << logs.err << Log();
    EXPECT_THAT(logs.out,
                HasSubstr(run == 0 ? "read 13 logs, stored 12, 1 failed" : "read 13 logs, stored 0, 1 failed"));
    EXPECT_THAT(Log(), HasSubstr("log (registro_raw_pre id=30) not written: device: too long: 40 characters, "
                                 "at most 32"));
    EXPECT_EQ(Rows("log"), 12u);
  }
}

// Texts the enrolment file cannot carry (bytes that are not UTF-8 in a terminal's name and a
// person's name): `quelmo ids` names both among the records not written and gives 1, and the
// file holds the others.
TEST_F(QuelmoCommands, IdsNamesTextsThatAreNotUtf8AndWritesTheRest) {
  ASSERT_TRUE(outside_.conn->db().ExecScript(
      "ALTER TABLE dispositivo MODIFY nombre VARBINARY(100) NOT NULL;\n"
      "INSERT INTO dispositivo VALUES (7, X'54FF37', 1, NULL, '10.0.0.7', 51211, 0, 1, NULL);\n"
      "ALTER TABLE usuario MODIFY nombre VARBINARY(100) NOT NULL;\n"
      "UPDATE usuario SET nombre = X'416EFF61' WHERE id = 10;\n"));
  auto ids = Run({"quelmo", "ids"});
  EXPECT_EQ(ids.exit_code, 1) << ids.out << ids.err << Log();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(R"("level":"fatal","msg":"can't migrate data: 2 records not written:\n)"));
  EXPECT_THAT(log, HasSubstr(R"(\nperson U10 (number 10) not written: name: not valid UTF-8)"));
  EXPECT_THAT(log, HasSubstr(R"(\nterminal \"T\\xff7\" not written: code: not valid UTF-8)"));
  EXPECT_THAT(ids.out + ids.err + log, Not(HasSubstr("libprotobuf")));
  const std::string file = Slurp(dir_ / "dravik.dat");
  EXPECT_THAT(file, HasSubstr(R"({"terminal":{"code":"T1",)"));
  EXPECT_THAT(file, HasSubstr(R"("code":"U11")"));
  EXPECT_THAT(file, Not(HasSubstr(R"("code":"U10")")));
  EXPECT_THAT(file, Not(HasSubstr("10.0.0.7")));
}

TEST_F(QuelmoCommands, SettingsAreCheckedBeforeConnecting) {
  struct Case {
    std::string key, value, fatal;
  };
  const std::string prefix = "can't get quelmo connection: can't migrate data: ";
  const std::vector<Case> cases = {
      {"host", "", prefix + "plugins.quelmo.host is not set"},
      {"password", "", prefix + "plugins.quelmo.password is not set"},
      {"password", "env:QUELMO_TEST_UNSET",
       prefix + "plugins.quelmo.password: environment variable QUELMO_TEST_UNSET is not set"},
      {"port", "33o6", prefix + "plugins.quelmo.port is not a port number: \\\"33o6\\\""},
      {"read_seconds", "0", prefix + "plugins.quelmo.read_seconds is below 1: 0"},
  };
  for (const Case& c : cases) {
    WriteConfig({{c.key, c.value}});
    auto got = Run({"quelmo", "ids"});
    EXPECT_EQ(got.exit_code, 1) << c.key;
    EXPECT_THAT(Log(), HasSubstr(R"("level":"fatal","msg":")" + c.fatal + "\"")) << c.key;
    fs::remove(dir_ / "log" / "error.log");
  }
  EXPECT_FALSE(fs::exists(dir_ / "dravik.dat"));
}

}  // namespace
