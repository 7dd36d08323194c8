#include "datastore/accountlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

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
  }

  AccountLock fail(DateTime at) {
    auto after = RecordLoginFailure(pool_, 1, at);
    EXPECT_TRUE(after) << after.error().text;
    return after.value_or(AccountLock{});
  }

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

// 64 concurrent attempts: exactly the threshold's worth are reserved, the rest find the account
// locked and are not counted.
TEST_P(AccountLockStore, ConcurrentAttemptsNeverPassTheThreshold) {
  constexpr int kThreads = 64;
  std::atomic<int> reserved{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      auto a = ReserveLoginAttempt(pool_, 1, t0);
      ASSERT_TRUE(a) << a.error().text;
      (a->reserved ? reserved : refused)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reserved.load(), 3);
  EXPECT_EQ(refused.load(), kThreads - 3);
  auto after = GetAccountLock(pool_, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->tries, 3u);
  EXPECT_TRUE(after->Locked(t0));
  // After the lock has run out, an attempt is reserved again and a success clears it.
  auto later = ReserveLoginAttempt(pool_, 1, t0 + seconds(61));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->reserved);
  EXPECT_EQ(later->lock.tries, 1u);
  ASSERT_TRUE(RecordLoginSuccess(pool_, 1));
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
