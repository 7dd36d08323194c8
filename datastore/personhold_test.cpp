// The holds of people: all of a call's people or none, one holder of a person at a time, and a
// waiter that gives up at its deadline.
#include "datastore/personhold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace datastore
