// Fresh databases for tests: an SQLite file in a private temp folder, or a MariaDB database
// with a unique name on the server that STORE_TEST_MYSQL names ("user:password@tcp(host:port)/",
// as scripts/mariadb prints it). Each is removed when the TestDatabase goes away, so tests
// can run in parallel.
//
// The usual store suite derives from StoreTest and is instantiated on both dialects in one line:
//
//   class MyStore : public datastore::testing::StoreTest {
//     void SetUpStore() override { ... }  // optional: what the suite adds to the fresh store
//   };
//   DATASTORE_INSTANTIATE_STORE_TEST(MyStore);
#pragma once

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "datastore/pool.h"
#include "tests/fixtures/tempdir.h"

namespace datastore::testing {

// The instant of a UTC calendar date and time of day.
inline DateTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

enum class Backend { SQLite, MySQL };

inline auto AllBackends() { return ::testing::Values(Backend::SQLite, Backend::MySQL); }
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);
inline void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::SQLite ? "SQLite" : "MariaDB"); }

// STORE_TEST_MYSQL, when set and not empty.
std::optional<std::string> MysqlServer();

// STORE_TEST_MYSQL with the same server reached by its unix socket, for a test in a network
// namespace of its own, where the server's loopback port is out of reach: the socket that
// STORE_TEST_MYSQL_SOCKET names, or else the one scripts/mariadb keeps in the folder (in $TMPDIR
// or /tmp) where it keeps a copy of that connection text. Nullopt without either.
std::optional<std::string> MysqlServerBySocket();

// Whether tests of this backend can run here. Without STORE_TEST_MYSQL the MariaDB half is
// skipped, except under CI (CI=true), where it fails.
bool Available(Backend b);
std::string UnavailableReason(Backend b);

#define DATASTORE_SKIP_UNLESS_AVAILABLE(backend)                        \
  do {                                                                  \
    if (!::datastore::testing::Available(backend)) {                    \
      if (::datastore::testing::MustRun(backend)) {                     \
        FAIL() << ::datastore::testing::UnavailableReason(backend);     \
      }                                                                 \
      GTEST_SKIP() << ::datastore::testing::UnavailableReason(backend); \
    }                                                                   \
  } while (0)

// True under CI, where a backend that cannot run is a failure, not a skip.
bool MustRun(Backend b);

class TestDatabase {
 public:
  // A new, empty database.
  static Result<TestDatabase> Create(Backend b);
  // Only the names and connection texts, for code that creates the database itself; it is
  // removed at the end all the same.
  static Result<TestDatabase> Reserve(Backend b);

  TestDatabase(TestDatabase&&) noexcept = default;
  TestDatabase& operator=(TestDatabase&&) noexcept;
  ~TestDatabase();

  Backend backend() const { return backend_; }
  const std::string& driver() const { return driver_; }
  // SQLite: the file path; MariaDB: the database name.
  const std::string& database() const { return database_; }
  // The connection text without the database (MariaDB: "user:password@tcp(h:p)/"; SQLite: "").
  const std::string& server_dsn() const { return server_dsn_; }
  // The full connection text.
  const std::string& dsn() const { return dsn_; }
  // The same connection as fields, and the server without a database (MariaDB).
  const ConnectParams& params() const { return params_; }
  const ConnectParams& server_params() const { return server_params_; }
  // The private temp folder (SQLite; MariaDB: a folder for any files the test writes).
  const std::string& dir() const { return dir_; }

  Result<Pool> Open(PoolOptions options = {}) const;

  // MariaDB: a new login `user` with `password` (any characters) that may do everything in
  // this database and nothing elsewhere; dropped with the database. Answers the database's
  // connection as that user.
  Result<ConnectParams> AddUser(const std::string& user, const std::string& password);

 private:
  TestDatabase() = default;
  static Result<TestDatabase> Make(Backend b, bool create);
  void Remove();

  Backend backend_ = Backend::SQLite;
  std::string driver_, database_, server_dsn_, dsn_, dir_;
  ConnectParams params_, server_params_;
  std::vector<std::string> users_;
  fixtures::TempDir folder_;  // the private folder, removed after the destructor drops the database
};

// A message equal to `expected` field by field; a mismatch shows the differences.
MATCHER_P(EqualsProto, expected, "") {
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  if (d.Compare(arg, expected)) return true;
  *result_listener << diff;
  return false;
}

// The usual store of a test, on the dialect of its parameter: a new database brought to the last
// schema step, without the seed, opened in pool_. The MariaDB half is skipped (or fails, under
// CI) as DATASTORE_SKIP_UNLESS_AVAILABLE says.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  // Closes the pool; a suite that holds objects on it drops them first, then calls this.
  void TearDown() override;
  // What the suite adds to the fresh store; runs only once the store is open.
  virtual void SetUpStore() {}

  std::optional<TestDatabase> db_;
  Pool pool_;
};

// Runs every TEST_P of a suite parameterised by Backend (a StoreTest, or one that makes its
// database itself) on SQLite and on MariaDB.
#define DATASTORE_INSTANTIATE_STORE_TEST(suite) \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::datastore::testing::AllBackends(), ::datastore::testing::BackendName)

}  // namespace datastore::testing
