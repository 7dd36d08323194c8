// The lock of a job on the store, on both dialects: held while the lock object lives, by the
// store's file lock on SQLite and the server's named lock on MariaDB, and let go with it.
#include "cmd/service/cmd/joblock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "datastore/store.h"
#include "datastore/testing.h"

namespace {

using datastore::testing::Backend;

class JobLockTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto made = datastore::testing::TestDatabase::Create(GetParam());
    ASSERT_TRUE(made) << made.error().text;
    db_.emplace(std::move(*made));
    ASSERT_TRUE(store_.Open(db_->params(), {db_->driver(), db_->database(), db_->server_dsn(), db_->dsn()}));
  }
  void TearDown() override { (void)store_.Close(); }

  // Whether another holder could take the job's lock now (and lets it go again at once).
  bool free(const std::string& job) {
    if (GetParam() == Backend::SQLite) {
      const std::string path = db_->params().path + "." + job + ".lock";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
      EXPECT_GE(fd, 0) << path;
      const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return taken;
    }
    auto row = store_.db().QueryRow("SELECT IS_FREE_LOCK(?) AS free",
                                    {datastore::Value("rurove." + db_->params().database + "." + job)});
    EXPECT_TRUE(row) << row.error().text;
    return row && row->get<std::int64_t>("free")->value_or(0) == 1;
  }

  std::optional<datastore::testing::TestDatabase> db_;
  datastore::Store store_;
};

TEST_P(JobLockTest, HeldWhileTheRunLastsAndForItsJobOnly) {
  EXPECT_TRUE(free("sync-all"));
  {
    auto lock = cmd::LockJob(store_, "sync all");
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_FALSE(free("sync-all"));
    EXPECT_TRUE(free("sync-log"));
    auto other = cmd::LockJob(store_, "sync log");
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_FALSE(free("sync-log"));
  }
  EXPECT_TRUE(free("sync-all"));
  EXPECT_TRUE(free("sync-log"));
  // Taken again once let go.
  auto again = cmd::LockJob(store_, "sync all");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(free("sync-all"));
}

DATASTORE_INSTANTIATE_STORE_TEST(JobLockTest);

}  // namespace
