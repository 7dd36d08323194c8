#include "datastore/testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "datastore/update/update.h"

namespace datastore::testing {

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "MariaDB";
}

std::optional<std::string> mysql_server() {
  const char* v = std::getenv("STORE_TEST_MYSQL");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool available(Backend b) { return b == Backend::SQLite || mysql_server().has_value(); }

bool must_run(Backend b) {
  const char* ci = std::getenv("CI");
  return b == Backend::MySQL && ci && std::string_view(ci) == "true";
}

std::string unavailable_reason(Backend b) {
  if (available(b)) return {};
  return must_run(b) ? "STORE_TEST_MYSQL is not set, and CI runs the MariaDB tests (start one "
                       "with scripts/mariadb or run scripts/test)"
                     : "STORE_TEST_MYSQL is not set: the MariaDB half of this test is skipped "
                       "(scripts/test starts a throwaway MariaDB)";
}

namespace {

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d_%u_%08x", static_cast<int>(getpid()), counter.fetch_add(1),
                salt);
  return buf;
}

Result<std::string> make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rurove-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    return fail(ErrorKind::Other, "cannot make a temp folder from " + tmpl);
  }
  return tmpl;
}

}  // namespace

Result<TestDatabase> TestDatabase::create(Backend b) { return make(b, true); }
Result<TestDatabase> TestDatabase::reserve(Backend b) { return make(b, false); }

Result<TestDatabase> TestDatabase::make(Backend b, bool create) {
  TestDatabase t;
  t.backend_ = b;
  auto dir = make_temp_dir();
  if (!dir) return fail(std::move(dir.error()));
  t.dir_ = *dir;
  t.owned_ = true;
  if (b == Backend::SQLite) {
    t.driver_ = "sqlite3";
    t.database_ = t.dir_ + "/store.db";
    t.dsn_ = t.database_;
    t.params_.driver = t.driver_;
    t.params_.path = t.database_;
    if (create) {
      auto p = datastore::open(t.params_);
      if (!p) return fail(std::move(p.error()).wrap("cannot create " + t.database_));
      p->close();
    }
    return t;
  }
  auto server = mysql_server();
  if (!server) return fail(ErrorKind::Connection, unavailable_reason(b));
  // "user:password@tcp(host:port)/[db][?params]": the database goes after the last '/'.
  const std::string& s = *server;
  const std::size_t q = s.find('?', s.rfind('/') == std::string::npos ? 0 : s.rfind('/'));
  const std::string head = s.substr(0, q);
  const std::string params = q == std::string::npos ? "" : s.substr(q);
  const std::size_t slash = head.rfind('/');
  if (slash == std::string::npos) {
    return fail(ErrorKind::Argument, "STORE_TEST_MYSQL \"" + mask_dsn(s) + "\" has no '/'");
  }
  t.driver_ = "mysql";
  t.database_ = "rurove_test_" + unique_suffix();
  t.server_dsn_ = head.substr(0, slash + 1) + params;
  t.dsn_ = head.substr(0, slash + 1) + t.database_ + params;
  // The server's text is the one text read here: it comes from the environment, not from a
  // stored record.
  auto server_params = parse_dsn(t.driver_, t.server_dsn_);
  if (!server_params) return fail(std::move(server_params.error()).wrap("STORE_TEST_MYSQL"));
  t.server_params_ = *server_params;
  t.server_params_.database.clear();
  t.params_ = t.server_params_;
  t.params_.database = t.database_;
  if (create) {
    auto conn = connect(t.server_params_);
    if (!conn) return fail(std::move(conn.error()));
    auto r = (*conn)->exec("CREATE DATABASE `" + t.database_ + "` CHARACTER SET utf8mb4");
    if (!r) return fail(std::move(r.error()).wrap("cannot create database " + t.database_));
  }
  return t;
}

TestDatabase::TestDatabase(TestDatabase&& o) noexcept
    : backend_(o.backend_),
      driver_(std::move(o.driver_)),
      database_(std::move(o.database_)),
      server_dsn_(std::move(o.server_dsn_)),
      dsn_(std::move(o.dsn_)),
      dir_(std::move(o.dir_)),
      params_(std::move(o.params_)),
      server_params_(std::move(o.server_params_)),
      users_(std::move(o.users_)),
      owned_(o.owned_) {
  o.owned_ = false;
}

TestDatabase& TestDatabase::operator=(TestDatabase&& o) noexcept {
  if (this != &o) {
    remove();
    backend_ = o.backend_;
    driver_ = std::move(o.driver_);
    database_ = std::move(o.database_);
    server_dsn_ = std::move(o.server_dsn_);
    dsn_ = std::move(o.dsn_);
    dir_ = std::move(o.dir_);
    params_ = std::move(o.params_);
    server_params_ = std::move(o.server_params_);
    users_ = std::move(o.users_);
    owned_ = o.owned_;
    o.owned_ = false;
  }
  return *this;
}

TestDatabase::~TestDatabase() { remove(); }

void TestDatabase::remove() {
  if (!owned_) return;
  owned_ = false;
  if (backend_ == Backend::MySQL) {
    if (auto conn = connect(server_params_)) {
      for (const std::string& user : users_) (void)(*conn)->exec_script("DROP USER IF EXISTS " + user);
      (void)(*conn)->exec("DROP DATABASE IF EXISTS `" + database_ + "`");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<Pool> TestDatabase::open(PoolOptions options) const { return datastore::open(params_, options); }

namespace {
// A MariaDB string literal: the text protocol reads backslash escapes.
std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}
}  // namespace

Result<ConnectParams> TestDatabase::add_user(const std::string& user, const std::string& password) {
  if (backend_ != Backend::MySQL) return fail(ErrorKind::Argument, "add_user: only MariaDB has logins");
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return fail(ErrorKind::Argument, "add_user: a NUL character");
  }
  auto conn = connect(server_params_);
  if (!conn) return fail(std::move(conn.error()));
  const std::string account = literal(user) + "@'%'";
  if (auto s = (*conn)->exec_script("CREATE USER " + account + " IDENTIFIED BY " + literal(password)); !s) {
    return fail(std::move(s.error()).wrap("cannot create user"));
  }
  users_.push_back(account);
  if (auto s = (*conn)->exec_script("GRANT ALL PRIVILEGES ON `" + database_ + "`.* TO " + account); !s) {
    return fail(std::move(s.error()).wrap(
        "cannot grant to the user (the server's test user needs GRANT OPTION, as scripts/mariadb "
        "gives it)"));
  }
  ConnectParams as_user = params_;
  as_user.user = user;
  as_user.password = password;
  return as_user;
}

::testing::AssertionResult OpenUpdatedStore(Backend b, std::optional<TestDatabase>& db, Pool& pool) {
  auto reserved = TestDatabase::reserve(b);
  if (!reserved) return ::testing::AssertionFailure() << "cannot reserve a database: " << reserved.error().text;
  db.emplace(std::move(*reserved));
  if (auto s = update::Ensure(db->driver(), db->database(), db->server_dsn(), db->dsn()); !s)
    return ::testing::AssertionFailure() << "cannot create the database: " << s.error().text;
  auto opened = db->open();
  if (!opened) return ::testing::AssertionFailure() << "cannot open the database: " << opened.error().text;
  pool = std::move(*opened);
  if (auto s = update::Update(0, pool); !s)
    return ::testing::AssertionFailure() << "cannot update the database: " << s.error().text;
  return ::testing::AssertionSuccess();
}

}  // namespace datastore::testing
