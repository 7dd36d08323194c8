// The holds of people: all of a call's people or none, one holder of a person at a time, and a
// waiter that gives up at its deadline.
#include "datastore/personhold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datastore/pool.h"

namespace datastore {
namespace {

using Clock = std::chrono::system_clock;

TEST(PersonHoldsTest, APersonHasOneHolderAndOthersWaitForIt) {
  PersonHolds holds;
  const std::vector<std::uint32_t> seven = {7}, others = {8, 9, 0};
  auto held = holds.Hold(seven, std::nullopt);
  ASSERT_TRUE(held.has_value());
  // Another person is free; 0 names nobody.
  EXPECT_TRUE(holds.Hold(others, Clock::now()).has_value());
  // The held one is not, past a deadline, nor are several that include it.
  EXPECT_FALSE(holds.Hold(seven, Clock::now()).has_value());
  const std::vector<std::uint32_t> with_seven = {9, 7};
  EXPECT_FALSE(holds.Hold(with_seven, Clock::now()).has_value());
  // None of those was kept by the refusal.
  EXPECT_TRUE(holds.Hold(others, Clock::now()).has_value());

  // A waiter gets the person once it is released.
  std::atomic<int> inside{0};
  std::latch waiting(1);
  std::thread waiter([&] {
    waiting.count_down();
    auto mine = holds.Hold(with_seven, std::nullopt);
    EXPECT_TRUE(mine.has_value());
    inside = 1;
  });
  waiting.wait();
  EXPECT_EQ(inside.load(), 0);
  held->Release();
  waiter.join();
  EXPECT_EQ(inside.load(), 1);
  EXPECT_TRUE(holds.Hold(with_seven, Clock::now()).has_value());
}

// Writers of overlapping people in opposite orders end, each holding all of its own at once.
TEST(PersonHoldsTest, OverlappingHoldersNeverDeadlock) {
  PersonHolds holds;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::vector<std::uint32_t> people =
          t % 2 == 0 ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{2, 1};
      for (int i = 0; i < 200; ++i) {
        auto held = holds.Hold(people, std::nullopt);
        ASSERT_TRUE(held.has_value());
        if (++holders > 1) overlapped = true;
        --holders;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
}

// Waiters come one after the other while person 1 is held; each notes when it was served. A
// later waiter never takes a person an earlier one waits for, and a caller's second write of a
// person joins the queue only once its first was served.
TEST(PersonHoldsTest, WaitersAreServedInArrivalOrder) {
  struct Waiter {
    std::string name;
    std::vector<std::uint32_t> people;
    std::uint32_t by;
  };
  struct Case {
    const char* what;
    std::vector<Waiter> waiters;
    std::vector<std::pair<std::string, std::string>> before;  // served before
  } cases[] = {
      {"people",
       {{"one", {1}, 0}, {"one and two", {1, 2}, 0}, {"two", {2}, 0}, {"one again", {1}, 0}},
       {{"one", "one and two"}, {"one and two", "two"}, {"one and two", "one again"}}},
      {"one caller's writes",
       {{"first of A", {1}, 7}, {"second of A", {1}, 7}, {"B", {1}, 8}, {"third of A", {1, 3}, 7}},
       {{"first of A", "B"}, {"B", "second of A"}, {"second of A", "third of A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PersonHolds holds;
    const std::vector<std::uint32_t> one = {1};
    auto first = holds.Hold(one, std::nullopt);
    ASSERT_TRUE(first.has_value());
    std::mutex mu;
    std::vector<std::string> served;
    std::vector<std::thread> threads;
    for (const Waiter& w : c.waiters) {
      threads.emplace_back([&] {
        auto held = holds.Hold(w.people, std::nullopt, w.by);
        ASSERT_TRUE(held.has_value());
        std::lock_guard lock(mu);
        served.push_back(w.name);
      });
      while (holds.waiting() < threads.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    first->Release();
    for (auto& t : threads) t.join();
    const auto at = [&](const std::string& name) { return std::find(served.begin(), served.end(), name); };
    for (const auto& [earlier, later] : c.before) EXPECT_LT(at(earlier), at(later)) << earlier << " / " << later;
    EXPECT_EQ(holds.waiting(), 0u);
  }
}

// A waiter that gives up at its deadline lets those it kept waiting go.
TEST(PersonHoldsTest, AWaiterPastItsDeadlineLetsTheNextGo) {
  PersonHolds holds;
  const std::vector<std::uint32_t> one = {1}, both = {1, 2}, two = {2};
  auto first = holds.Hold(one, std::nullopt);
  ASSERT_TRUE(first.has_value());
  std::latch gave_up(1);
  std::thread impatient([&] {
    EXPECT_FALSE(holds.Hold(both, Clock::now() + std::chrono::milliseconds(100)).has_value());
    gave_up.count_down();
  });
  while (holds.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Person 2 is free but wanted by an earlier waiter: this one waits until that one gives up.
  auto second = holds.Hold(two, std::nullopt);
  ASSERT_TRUE(second.has_value());
  gave_up.wait();
  impatient.join();
  EXPECT_EQ(holds.waiting(), 0u);
}

// A loosened hold lets others hold the people while they stay being written by it: a waiter for
// the writes of a person waits for those that were running when it came, not for later ones.
TEST(PersonHoldsTest, ALoosenedHoldLetsOthersHoldWhileItIsWritten) {
  PersonHolds holds;
  const std::vector<std::uint32_t> seven = {7}, both = {7, 8};
  auto first = holds.Hold(both, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(holds.Written(7));
  first->Loosen();
  EXPECT_TRUE(holds.Written(7));
  EXPECT_TRUE(holds.Written(8));
  EXPECT_FALSE(holds.Written(9));
  // Free for a holder, the same thread too, and loosened again by a second writer.
  auto second = holds.Hold(seven, Clock::now());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(holds.Hold(seven, Clock::now()).has_value());
  second->Loosen();
  EXPECT_TRUE(holds.Hold(both, Clock::now()).has_value());
  EXPECT_FALSE(holds.AwaitWritten(7, Clock::now()));

  // The waiter of person 8 waits for the first alone; the one of 7 for both.
  std::latch came(1);
  std::atomic<bool> eight{false};
  std::thread waiter([&] {
    came.count_down();
    EXPECT_TRUE(holds.AwaitWritten(8, std::nullopt));
    eight = true;
  });
  came.wait();
  first->Release();
  waiter.join();
  EXPECT_TRUE(eight.load());
  EXPECT_FALSE(holds.Written(8));
  EXPECT_TRUE(holds.Written(7));
  EXPECT_FALSE(holds.AwaitWritten(7, Clock::now()));
  second.reset();
  EXPECT_TRUE(holds.AwaitWritten(7, Clock::now()));
  EXPECT_FALSE(holds.Written(7));
  EXPECT_EQ(holds.waiting(), 0u);
}

// Loosened writes of one person reach the outside service one at a time, in the order they let
// go; one of another person does not wait for them.
TEST(PersonHoldsTest, LoosenedWritesOfAPersonTakeTurnsInTheOrderTheyLetGo) {
  PersonHolds holds;
  const std::vector<std::uint32_t> seven = {7}, eight = {8}, both = {7, 8};
  auto first = holds.Hold(seven, std::nullopt);
  ASSERT_TRUE(first.has_value());
  first->Loosen();
  EXPECT_TRUE(first->AwaitEarlier(Clock::now()));
  auto second = holds.Hold(both, std::nullopt);
  ASSERT_TRUE(second.has_value());
  second->Loosen();
  auto other = holds.Hold(eight, Clock::now());
  ASSERT_TRUE(other.has_value());
  other->Loosen();
  // 8 was let go by the second first.
  EXPECT_FALSE(other->AwaitEarlier(Clock::now()));
  EXPECT_FALSE(second->AwaitEarlier(Clock::now()));

  std::latch came(1);
  std::atomic<bool> went{false};
  std::thread waiter([&] {
    came.count_down();
    EXPECT_TRUE(second->AwaitEarlier(std::nullopt));
    went = true;
  });
  came.wait();
  first.reset();
  waiter.join();
  EXPECT_TRUE(went.load());
  EXPECT_FALSE(other->AwaitEarlier(Clock::now()));
  second.reset();
  EXPECT_TRUE(other->AwaitEarlier(Clock::now()));
}

// A whole turn (a removal by position at the outside service) waits for the loosened writes of
// its people, which hold them again for their store writes ahead of it, and the writers that
// come after it wait behind it; a beside turn of another person is not kept.
TEST(PersonHoldsTest, AWholeTurnWaitsForTheLoosenedWritesWhichGoFirstWhenTheyHoldAgain) {
  using Turn = PersonHolds::Turn;
  PersonHolds holds;
  const std::vector<std::uint32_t> seven = {7}, eight = {8};
  auto loosened = holds.Hold(seven, std::nullopt, 1);
  ASSERT_TRUE(loosened.has_value());
  loosened->Loosen();
  EXPECT_FALSE(holds.Hold(seven, Clock::now(), 2, Turn::kWhole).has_value());
  EXPECT_EQ(holds.waiting(), 0u);

  std::mutex order_mutex;
  std::vector<std::string> order;
  auto went = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::atomic<bool> whole_in{false};
  std::thread whole([&] {
    auto mine = holds.Hold(seven, std::nullopt, 2, Turn::kWhole);
    EXPECT_TRUE(mine.has_value());
    whole_in = true;
    went("whole");
  });
  while (holds.waiting() < 1) std::this_thread::yield();
  // The same caller's next write comes behind the whole turn; another person is free.
  std::thread after([&] {
    auto mine = holds.Hold(seven, std::nullopt, 1);
    EXPECT_TRUE(mine.has_value());
    went("after");
  });
  while (holds.waiting() < 2) std::this_thread::yield();
  EXPECT_TRUE(holds.Hold(eight, Clock::now(), 1).has_value());
  // The loosened write holds the person again for its store write, ahead of both.
  {
    auto again = holds.Hold(seven, Clock::now() + std::chrono::seconds(30), 1, Turn::kResumed);
    ASSERT_TRUE(again.has_value());
    went("resumed");
  }
  EXPECT_FALSE(whole_in.load());
  loosened.reset();
  whole.join();
  after.join();
  EXPECT_EQ(order, (std::vector<std::string>{"resumed", "whole", "after"}));
  EXPECT_EQ(holds.waiting(), 0u);
}

// A store write's function may run on another writer's thread, which may itself hold people:
// a hold taken inside one ends the process at once rather than waiting for ever, and one taken
// around the write is the way.
TEST(PersonHoldsDeathTest, AHoldInsideAStoreWriteEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = open("sqlite3", ":memory:");
  ASSERT_TRUE(pool) << pool.error().text;
  PersonHolds holds;
  const std::vector<std::uint32_t> seven = {7};
  {
    auto held = holds.Hold(seven, std::nullopt);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(pool->Write([](Executor& tx) -> Status { return tx.ExecScript("SELECT 1"); }, "begin", "commit"));
  }
  EXPECT_DEATH((void)pool->Write(
                   [&](Executor&) -> Status {
                     (void)holds.Hold(seven, std::nullopt);
                     return {};
                   },
                   "begin", "commit"),
               "a person was held inside a store write's function");
}

}  // namespace
}  // namespace datastore
