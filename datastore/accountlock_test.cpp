#include "datastore/accountlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datastore/lease.h"
#include "datastore/policy.h"
#include "datastore/seed.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/useraccount.h"

namespace datastore {
namespace {

using std::chrono::seconds;

// The seeded administrator (account 1) under the seeded policy, whose account-lock sub-policy
// is made short: 3 failures lock for 60 s, 120 s without failure clear the count.
class AccountLockStore : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    ASSERT_TRUE(Seed(pool_));
    auto policy = Get<Rurove::model::Policy>(pool_, PolicyFamily(), 1);
    ASSERT_TRUE(policy) << policy.error().text;
    Rurove::model::PolicyAccount shortLock = policy->policy_account();
    shortLock.set_lock_threshold(3);
    shortLock.set_lock_duration(60);
    shortLock.set_lock_reset(120);
    ASSERT_TRUE(WriteRecord(pool_, PolicyAccountFamily(), shortLock, shortLock.id()));
    auto lease = ServerLease::Take(pool_, kLeaseBound);
    ASSERT_TRUE(lease) << lease.error().text;
    lease_ = std::move(*lease);
  }
  void TearDown() override {
    lease_.reset();
    testing::StoreTest::TearDown();
  }

  const std::string& holder() const { return lease_->holder(); }

  // Sets the account's count as an account write does.
  bool WriteLock(std::uint32_t tries, DateTime at) {
    auto written =
        pool_.Exec("UPDATE identity_account SET lock_tries = ?, lock_at = ? WHERE id = 1", {Value(tries), Value(at)});
    return written.has_value();
  }

  AccountLock fail(DateTime at) {
    auto after = RecordLoginFailure(pool_, 1, at);
    EXPECT_TRUE(after) << after.error().text;
    return after.value_or(AccountLock{});
  }

  std::unique_ptr<ServerLease> lease_;
  const DateTime t0 =
      std::chrono::floor<seconds>(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}) + seconds(28800);
};

TEST_P(AccountLockStore, LocksAtTheThresholdAndReleasesAfterTheDuration) {
  auto start = GetAccountLock(pool_, 1);
  ASSERT_TRUE(start) << start.error().text;
  EXPECT_EQ(start->tries, 0u);
  EXPECT_EQ(start->threshold, 3u);
  EXPECT_FALSE(start->Locked(t0));

  EXPECT_FALSE(fail(t0).Locked(t0));
  EXPECT_FALSE(fail(t0 + seconds(1)).Locked(t0 + seconds(1)));
  const AccountLock locked = fail(t0 + seconds(2));
  EXPECT_EQ(locked.tries, 3u);
  EXPECT_TRUE(locked.Locked(t0 + seconds(2)));
  EXPECT_TRUE(locked.Locked(t0 + seconds(61)));
  EXPECT_FALSE(locked.Locked(t0 + seconds(62)));

  // What the account record shows, read back through its own family.
  auto account = GetUserAccount(pool_, 1);
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_EQ(account->lock_tries(), 3u);
  EXPECT_EQ(account->lock_at().seconds(), (t0 + seconds(2)).time_since_epoch().count());

  // A wrong password whose check began before the lock (a concurrent login) is counted but
  // neither lifts nor moves the lock.
  const AccountLock late = fail(t0 + seconds(3));
  EXPECT_EQ(late.tries, 4u);
  EXPECT_TRUE(late.Locked(t0 + seconds(61)));
  EXPECT_FALSE(late.Locked(t0 + seconds(62)));
  auto stored = GetAccountLock(pool_, 1);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_TRUE(stored->Locked(t0 + seconds(61)));

  // After the lock has run out the next failure counts from one again.
  EXPECT_EQ(fail(t0 + seconds(70)).tries, 1u);
}

TEST_P(AccountLockStore, QuietPeriodAndSuccessClearTheCount) {
  struct Case {
    const char* name;
    std::vector<int> failures;  // seconds after t0
    bool success_before_last;
    std::uint32_t tries;
  } cases[] = {
      {"in a row", {0, 10, 20}, false, 3},
      {"one after the quiet period", {0, 10, 130}, false, 1},
      {"just inside the quiet period", {0, 10, 129}, false, 3},
      {"after a success", {0, 10, 20}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RecordLoginSuccess(pool_, 1));
    AccountLock last;
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      if (c.success_before_last && i + 1 == c.failures.size()) {
        ASSERT_TRUE(RecordLoginSuccess(pool_, 1));
      }
      last = fail(t0 + seconds(c.failures[i]));
    }
    EXPECT_EQ(last.tries, c.tries);
  }
  ASSERT_TRUE(RecordLoginSuccess(pool_, 1));
  auto cleared = GetAccountLock(pool_, 1);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->tries, 0u);
  EXPECT_FALSE(cleared->last_failure);
}

TEST_P(AccountLockStore, ConcurrentFailuresAreAllCounted) {
  Rurove::model::PolicyAccount wide;
  auto policy = Get<Rurove::model::Policy>(pool_, PolicyFamily(), 1);
  ASSERT_TRUE(policy);
  wide = policy->policy_account();
  wide.set_lock_threshold(1000);
  ASSERT_TRUE(WriteRecord(pool_, PolicyAccountFamily(), wide, wide.id()));
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) EXPECT_TRUE(RecordLoginFailure(pool_, 1, t0));
    });
  for (auto& t : threads) t.join();
  auto after = GetAccountLock(pool_, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->tries, static_cast<std::uint32_t>(kThreads * kEach));
}

// 64 concurrent reservations: exactly the threshold's worth are taken, the rest find no room and
// nothing is counted; the taken ones ending wrong lock the account, whose next reservation is
// refused as locked. A reservation past its time bound (its process died) no longer counts, and
// a right end clears the count, but never while the account is locked.
TEST_P(AccountLockStore, ConcurrentChecksNeverPassTheThreshold) {
  constexpr int kThreads = 64;
  std::mutex mutex;
  std::vector<std::uint64_t> taken;
  std::optional<LoginStamp> seen;
  std::atomic<int> full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      auto c = ReserveLoginCheck(pool_, 1, seconds(30), holder(), t0);
      ASSERT_TRUE(c) << c.error().text;
      if (c->state == LoginCheck::kTaken) {
        std::lock_guard lock(mutex);
        taken.push_back(c->id);
        seen = c->stamp;
      } else {
        EXPECT_EQ(c->state, LoginCheck::kFull);
        EXPECT_EQ(c->running, 3u);
        ++full;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(full.load(), kThreads - 3);
  EXPECT_EQ(GetAccountLock(pool_, 1)->tries, 0u);
  // A right end among them while the others run clears nothing yet counted, frees its room and
  // notes its token, in one transaction.
  ASSERT_TRUE(seen);
  auto right = EndRightLogin(pool_, 1, taken.back(), *seen, 1714550400, t0);
  ASSERT_TRUE(right) << right.error().text;
  EXPECT_TRUE(right->noted);
  taken.pop_back();
  auto again = ReserveLoginCheck(pool_, 1, seconds(30), holder(), t0);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->state, LoginCheck::kTaken);
  taken.push_back(again->id);
  for (std::uint64_t id : taken) ASSERT_TRUE(EndLoginCheck(pool_, 1, id, CheckEnd::kWrong, t0));
  auto locked = GetAccountLock(pool_, 1);
  EXPECT_EQ(locked->tries, 3u);
  EXPECT_TRUE(locked->Locked(t0));
  EXPECT_EQ(ReserveLoginCheck(pool_, 1, seconds(30), holder(), t0)->state, LoginCheck::kLocked);
  // After the lock has run out: three reservations of a process that died hold the room until
  // their time bound, then count no more.
  const DateTime later = t0 + seconds(61);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ReserveLoginCheck(pool_, 1, seconds(5), holder(), later)->state, LoginCheck::kTaken);
  EXPECT_EQ(ReserveLoginCheck(pool_, 1, seconds(5), holder(), later + seconds(4))->state, LoginCheck::kFull);
  auto after = ReserveLoginCheck(pool_, 1, seconds(4), holder(), later + seconds(5));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->state, LoginCheck::kTaken);
  // A failure counted beside a right check that locks the account keeps the right one out, and
  // notes no token for it; its reservation is given back all the same.
  ASSERT_TRUE(WriteLock(3, later + seconds(5)));
  auto refused = EndRightLogin(pool_, 1, after->id, after->stamp, 1714550400, later + seconds(5));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->lock.Locked(later + seconds(5)));
  EXPECT_FALSE(refused->noted);
  EXPECT_EQ(GetAccountLock(pool_, 1)->tries, 3u);
  auto rows = pool_.QueryRow("SELECT COUNT(*) AS n FROM login_check WHERE id = ?", {Value(after->id)});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->get<std::uint64_t>("n").value(), 0u);
  // Once it has run out, a right end clears the count; after a change of the login since its
  // check it notes no token, but clears the count (the password was right).
  ASSERT_TRUE(EndTokensAt(pool_, 1, std::int64_t{1714550401}));
  auto cleared = EndRightLogin(pool_, 1, 0, after->stamp, 1714550402, later + seconds(70));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->noted);
  EXPECT_EQ(cleared->lock.tries, 0u);
  EXPECT_EQ(GetAccountLock(pool_, 1)->tries, 0u);
}

TEST_P(AccountLockStore, MissingAccountIsNoRows) {
  auto none = GetAccountLock(pool_, 999);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NoRows));
  EXPECT_FALSE(RecordLoginFailure(pool_, 999, t0));
}

DATASTORE_INSTANTIATE_STORE_TEST(AccountLockStore);

}  // namespace
}  // namespace datastore

namespace datastore {
namespace {

// The reservations of a server whose lease has ended (a server killed) stop counting at once,
// on every server: the room they took is free again, whatever their own time bound.
TEST_P(AccountLockStore, TheChecksOfADeadServerStopCounting) {
  ASSERT_TRUE(pool_.Exec("INSERT INTO server_lease (holder, expires) VALUES ('killed', " +
                         std::string(StoreNowMs(pool_.dialect())) + " + 600000)"));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ReserveLoginCheck(pool_, 1, seconds(90), "killed", t0)->state, LoginCheck::kTaken);
  EXPECT_EQ(ReserveLoginCheck(pool_, 1, seconds(90), holder(), t0)->state, LoginCheck::kFull);
  // Its lease runs out: not renewed, as a killed server's.
  ASSERT_TRUE(pool_.Exec("UPDATE server_lease SET expires = 0 WHERE holder = 'killed'"));
  auto taken = ReserveLoginCheck(pool_, 1, seconds(90), holder(), t0);
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(taken->state, LoginCheck::kTaken);
  // A check of a holder that never had a lease counts for nothing either.
  EXPECT_EQ(ReserveLoginCheck(pool_, 1, seconds(90), "nobody", t0)->state, LoginCheck::kTaken);
}

}  // namespace
}  // namespace datastore
