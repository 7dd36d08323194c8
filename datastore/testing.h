// Fresh databases for tests: an SQLite file in a private temp folder, or a MariaDB database
// with a unique name on the server that STORE_TEST_MYSQL names ("user:password@tcp(host:port)/",
// as scripts/mariadb prints it). Each is removed when the TestDatabase goes away, so tests
// can run in parallel.
//
//   class MyTest : public ::testing::TestWithParam<datastore::testing::Backend> {
//     void SetUp() override { DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam()); ... }
//   };
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, datastore::testing::AllBackends(),
//                            datastore::testing::BackendName);
#pragma once

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "datastore/db.h"

namespace datastore::testing {

enum class Backend { SQLite, MySQL };

inline auto AllBackends() { return ::testing::Values(Backend::SQLite, Backend::MySQL); }
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);
inline void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::SQLite ? "SQLite" : "MariaDB"); }

// STORE_TEST_MYSQL, when set and not empty.
std::optional<std::string> mysql_server();

// Whether tests of this backend can run here. Without STORE_TEST_MYSQL the MariaDB half is
// skipped, except under CI (CI=true), where it fails.
bool available(Backend b);
std::string unavailable_reason(Backend b);

#define DATASTORE_SKIP_UNLESS_AVAILABLE(backend)                                          \
  do {                                                                                    \
    if (!::datastore::testing::available(backend)) {                                      \
      if (::datastore::testing::must_run(backend)) {                                      \
        FAIL() << ::datastore::testing::unavailable_reason(backend);                      \
      }                                                                                   \
      GTEST_SKIP() << ::datastore::testing::unavailable_reason(backend);                  \
    }                                                                                     \
  } while (0)

// True under CI, where a backend that cannot run is a failure, not a skip.
bool must_run(Backend b);

class TestDatabase {
 public:
  // A new, empty database.
  static Result<TestDatabase> create(Backend b);
  // Only the names and connection texts, for code that creates the database itself; it is
  // removed at the end all the same.
  static Result<TestDatabase> reserve(Backend b);

  TestDatabase(TestDatabase&&) noexcept;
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

  Result<Pool> open(PoolOptions options = {}) const;

  // MariaDB: a new login `user` with `password` (any characters) that may do everything in
  // this database and nothing elsewhere; dropped with the database. Answers the database's
  // connection as that user.
  Result<ConnectParams> add_user(const std::string& user, const std::string& password);

 private:
  TestDatabase() = default;
  static Result<TestDatabase> make(Backend b, bool create);
  void remove();

  Backend backend_ = Backend::SQLite;
  std::string driver_, database_, server_dsn_, dsn_, dir_;
  ConnectParams params_, server_params_;
  std::vector<std::string> users_;
  bool owned_ = false;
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

// The usual store of a test: a database reserved on `b` into `db`, created, opened into `pool`
// and brought to the last schema step.
::testing::AssertionResult OpenUpdatedStore(Backend b, std::optional<TestDatabase>& db, Pool& pool);

}  // namespace datastore::testing
