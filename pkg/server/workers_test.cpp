#include "pkg/server/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace server {
namespace {

// Each call wakes a worker of its own while any is idle: as many calls as threads that each
// wait for all the others finish only when they all run at once. Repeated, so that a call
// posted while a worker is between its call and its wait is not left queued with the others
// asleep.
TEST(WorkersTest, AsManyCallsAsThreadsRunAtOnce) {
  constexpr int kThreads = 4;
  Workers workers(kThreads);
  for (int round = 0; round < 300; ++round) {
    auto all = std::make_shared<std::latch>(kThreads);
    std::latch done(kThreads);
    for (int i = 0; i < kThreads; ++i)
      workers.Post([all, &done] {
        all->arrive_and_wait();
        done.count_down();
      });
    done.wait();
  }
}

// The destructor runs everything posted before it, from any thread, and what those calls post
// in turn, and only then returns.
TEST(WorkersTest, EverythingPostedRunsBeforeThePoolIsGone) {
  std::atomic<int> ran{0};
  {
    Workers workers(3);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&] {
        for (int i = 0; i < 250; ++i)
          workers.Post([&] {
            ran.fetch_add(1);
            workers.Post([&] { ran.fetch_add(1); });
          });
      });
    for (std::thread& p : posters) p.join();
  }
  EXPECT_EQ(ran.load(), 2000);
}

}  // namespace
}  // namespace server
