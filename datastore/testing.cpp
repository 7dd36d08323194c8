/*
 * Gives each test its own database and cleans it up afterwards. The environment decides which
 * backends can run. TestDatabase::Make turns the backend into names, connection texts and
 * parameters, and creates the database only when asked; Remove later undoes it using those same
 * stored values. StoreTest ties this together for a suite: it reserves names, lets the update code
 * create the database and bring its schema up, and keeps the open pool until TearDown.
 */
#include "datastore/testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "datastore/update/update.h"

namespace datastore::testing {

// These become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "MariaDB";
}

std::optional<std::string> MysqlServer() {
  const char* v = std::getenv("STORE_TEST_MYSQL");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MysqlServerBySocket() {
  namespace fs = std::filesystem;
  const auto server = MysqlServer();
  if (!server) return std::nullopt;
  const std::size_t at = server->find("@tcp(");
  // A missing "@tcp(" carries npos through to the single check below, so find never starts from a
  // bogus position.
  const std::size_t end = at == std::string::npos ? at : server->find(')', at);
  if (end == std::string::npos) return std::nullopt;
  std::string socket;
  if (const char* v = std::getenv("STORE_TEST_MYSQL_SOCKET"); v && *v) {
    socket = v;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code ec;
    // The error_code overloads keep an unreadable folder from throwing: the loop ends and the
    // result is nullopt.
    for (fs::directory_iterator it(tmp && *tmp ? tmp : "/tmp", ec), last; !ec && it != last; it.increment(ec)) {
      const fs::path dsn = it->path() / "dsn";
      std::ifstream in(dsn);
      std::string text;
      // Only the first line counts, without its newline, and it must equal STORE_TEST_MYSQL
      // exactly; folders without a readable dsn file are passed over.
      if (!in || !std::getline(in, text) || text != *server) continue;
      socket = (it->path() / "mariadbd.sock").string();
      break;
    }
  }
  if (socket.empty()) return std::nullopt;
  // Only the address part changes: "u:p@tcp(h:1)/" with socket "/tmp/x/mariadbd.sock" gives
  // "u:p@unix(/tmp/x/mariadbd.sock)/".
  return server->substr(0, at) + "@unix(" + socket + ")" + server->substr(end + 1);
}

// Looks only at whether the variable is set and does not connect, so an unreachable server shows
// up later as a connection error.
bool Available(Backend b) { return b == Backend::SQLite || MysqlServer().has_value(); }

bool MustRun(Backend b) {
  const char* ci = std::getenv("CI");
  // The null check must come before the string_view, which cannot be built from a null pointer.
  return b == Backend::MySQL && ci && std::string_view(ci) == "true";
}

std::string UnavailableReason(Backend b) {
  if (Available(b)) return {};
  return MustRun(b) ? "STORE_TEST_MYSQL is not set, and CI runs the MariaDB tests (start one "
                      "with scripts/mariadb or run scripts/test)"
                    : "STORE_TEST_MYSQL is not set: the MariaDB half of this test is skipped "
                      "(scripts/test starts a throwaway MariaDB)";
}

namespace {

// The pid separates processes running at once, the counter separates calls within one process, and
// the random salt separates runs that get the same pid again, as in "4711_0_00ab12cd".
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d_%u_%08x", static_cast<int>(getpid()), counter.fetch_add(1), salt);
  return buf;
}

}  // namespace

Result<TestDatabase> TestDatabase::Create(Backend b) { return Make(b, true); }
Result<TestDatabase> TestDatabase::Reserve(Backend b) { return Make(b, false); }

Result<TestDatabase> TestDatabase::Make(Backend b, bool create) {
  TestDatabase t;
  t.backend_ = b;
  t.dir_ = t.folder_.path().string();
  if (b == Backend::SQLite) {
    t.driver_ = "sqlite3";
    t.database_ = t.dir_ + "/store.db";
    t.dsn_ = t.database_;
    t.params_.driver = t.driver_;
    t.params_.path = t.database_;
    if (create) {
      auto p = datastore::open(t.params_);
      if (!p) return fail(std::move(p.error()).Wrap("cannot create " + t.database_));
      // Closed at once: this pool serves only to create the file, and the caller opens its own.
      p->close();
    }
    return t;
  }
  auto server = MysqlServer();
  if (!server) return fail(ErrorKind::Connection, UnavailableReason(b));
  // "user:password@tcp(host:port)/[db][?params]": the database goes after the last '/'.
  const std::string& s = *server;
  // Searching from the last '/' keeps a '?' in the password out of the parameters:
  // "u:p?w@tcp(h:1)/x?a=b" splits into "u:p?w@tcp(h:1)/x" and "?a=b", and the server text becomes
  // "u:p?w@tcp(h:1)/?a=b".
  const std::size_t q = s.find('?', s.rfind('/') == std::string::npos ? 0 : s.rfind('/'));
  const std::string head = s.substr(0, q);
  const std::string params = q == std::string::npos ? "" : s.substr(q);
  const std::size_t slash = head.rfind('/');
  if (slash == std::string::npos) {
    return fail(ErrorKind::Argument, "STORE_TEST_MYSQL \"" + MaskDsn(s) + "\" has no '/'");
  }
  t.driver_ = "mysql";
  t.database_ = "rurove_test_" + UniqueSuffix();
  t.server_dsn_ = head.substr(0, slash + 1) + params;
  t.dsn_ = head.substr(0, slash + 1) + t.database_ + params;
  // The server's text is the one text read here: it comes from the environment, not from a
  // stored record.
  auto server_params = ParseDsn(t.driver_, t.server_dsn_);
  if (!server_params) return fail(std::move(server_params.error()).Wrap("STORE_TEST_MYSQL"));
  t.server_params_ = *server_params;
  // The connection that creates and drops the database must not select one itself.
  t.server_params_.database.clear();
  t.params_ = t.server_params_;
  t.params_.database = t.database_;
  if (create) {
    auto conn = connect(t.server_params_);
    if (!conn) return fail(std::move(conn.error()));
    auto r = (*conn)->Exec("CREATE DATABASE `" + t.database_ + "` CHARACTER SET utf8mb4");
    if (!r) return fail(std::move(r.error()).Wrap("cannot create database " + t.database_));
  }
  return t;
}

TestDatabase& TestDatabase::operator=(TestDatabase&& o) noexcept {
  if (this != &o) {
    // Drops this object's own database while its name and server parameters are still here; the
    // moves below overwrite them.
    Remove();
    backend_ = o.backend_;
    driver_ = std::move(o.driver_);
    database_ = std::move(o.database_);
    server_dsn_ = std::move(o.server_dsn_);
    dsn_ = std::move(o.dsn_);
    dir_ = std::move(o.dir_);
    params_ = std::move(o.params_);
    server_params_ = std::move(o.server_params_);
    users_ = std::move(o.users_);
    folder_ = std::move(o.folder_);
  }
  return *this;
}

TestDatabase::~TestDatabase() { Remove(); }

// The MariaDB database and logins; the folder goes with folder_. A moved-from TestDatabase
// owns neither (its folder's path is empty).
void TestDatabase::Remove() {
  if (folder_.path().empty()) return;
  if (backend_ == Backend::MySQL) {
    // Cleanup is best effort: a destructor cannot report an error, so a failed connection or
    // statement is ignored.
    if (auto conn = connect(server_params_)) {
      // The entries are already quoted accounts such as 'ana'@'%', so they go into the statement
      // as they are.
      for (const std::string& user : users_) (void)(*conn)->ExecScript("DROP USER IF EXISTS " + user);
      (void)(*conn)->Exec("DROP DATABASE IF EXISTS `" + database_ + "`");
    }
  }
  users_.clear();
  database_.clear();
}

Result<Pool> TestDatabase::Open(PoolOptions options) const { return datastore::open(params_, options); }

namespace {
// A MariaDB string literal: the text protocol reads backslash escapes.
std::string Literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubles quotes and backslashes, so a'b\c becomes 'a''b\\c'. NUL is not handled here; AddUser
    // refuses it beforehand.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}
}  // namespace

Result<ConnectParams> TestDatabase::AddUser(const std::string& user, const std::string& password) {
  if (backend_ != Backend::MySQL) return fail(ErrorKind::Argument, "AddUser: only MariaDB has logins");
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return fail(ErrorKind::Argument, "AddUser: a NUL character");
  }
  auto conn = connect(server_params_);
  if (!conn) return fail(std::move(conn.error()));
  const std::string account = Literal(user) + "@'%'";
  if (auto s = (*conn)->ExecScript("CREATE USER " + account + " IDENTIFIED BY " + Literal(password)); !s) {
    return fail(std::move(s.error()).Wrap("cannot create user"));
  }
  // Recorded before the GRANT, so that a login whose grant fails is still dropped by Remove.
  users_.push_back(account);
  if (auto s = (*conn)->ExecScript("GRANT ALL PRIVILEGES ON `" + database_ + "`.* TO " + account); !s) {
    return fail(std::move(s.error()).Wrap(
        "cannot grant to the user (the server's test user needs GRANT OPTION, as scripts/mariadb "
        "gives it)"));
  }
  // A copy: params_ keeps the original login, which Open goes on using.
  ConnectParams as_user = params_;
  as_user.user = user;
  as_user.password = password;
  return as_user;
}

void StoreTest::SetUp() {
  // The macro returns from SetUp on a skip or failure, leaving db_ empty and pool_ unopened.
  DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
  auto reserved = TestDatabase::Reserve(GetParam());
  ASSERT_TRUE(reserved) << "cannot reserve a database: " << reserved.error().text;
  // Stored before anything is created, so a failure in a later step still leaves an owner that
  // removes the database.
  db_.emplace(std::move(*reserved));
  auto s = update::Ensure(db_->driver(), db_->database(), db_->server_dsn(), db_->dsn());
  ASSERT_TRUE(s) << "cannot create the database: " << s.error().text;
  auto opened = db_->Open();
  ASSERT_TRUE(opened) << "cannot open the database: " << opened.error().text;
  pool_ = std::move(*opened);
  s = update::Update(0, pool_);
  ASSERT_TRUE(s) << "cannot update the database: " << s.error().text;
  SetUpStore();
}

void StoreTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp stopped early, hence the check. Closing here ends
  // the pool's use of the database before db_ is destroyed and drops it.
  if (pool_) pool_.close();
}

}  // namespace datastore::testing
