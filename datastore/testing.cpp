#include "datastore/testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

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
    if (create) {
      auto p = datastore::open(t.driver_, t.dsn_);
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
  if (create) {
    auto conn = connect(t.driver_, t.server_dsn_);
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
    if (auto conn = connect(driver_, server_dsn_)) {
      (void)(*conn)->exec("DROP DATABASE IF EXISTS `" + database_ + "`");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<Pool> TestDatabase::open(PoolOptions options) const { return datastore::open(driver_, dsn_, options); }

}  // namespace datastore::testing
