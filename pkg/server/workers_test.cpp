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

// A client holds at most a quarter of the slots for waiting outside (at least one): its next
// wait is refused while another client's still gets one, and a slot let go is the client's again.
TEST(WorkersTest, OneClientHoldsAtMostItsShareOfTheOutsideSlots) {
  Workers workers(8, 8);  // a share of two
  std::atomic<int> held_a{0}, refused_a{0}, held_b{0};
  std::latch tried(4), release(1), ended(4);
  // Each slot on a worker of its own (within one thread a second wait counts nothing), held
  // until all have tried.
  const auto take = [&](const char* client, std::atomic<int>& held, std::atomic<int>& refused) {
    workers.Post([&, client] {
      {
        const Workers::Owner owner(client);
        const Workers::Outside slot = Workers::WaitOutside();
        ++(slot ? held : refused);
        tried.count_down();
        release.wait();
      }
      ended.count_down();
    });
  };
  std::atomic<int> refused_b{0};
  for (int i = 0; i < 3; ++i) take("10.0.0.1", held_a, refused_a);
  take("10.0.0.2", held_b, refused_b);
  tried.wait();
  EXPECT_EQ(held_a.load(), 2);
  EXPECT_EQ(refused_a.load(), 1);
  EXPECT_EQ(held_b.load(), 1);
  release.count_down();
  ended.wait();
  std::latch again(1);
  bool got = false;
  workers.Post([&] {
    const Workers::Owner owner("10.0.0.1");
    got = static_cast<bool>(Workers::WaitOutside());
    again.count_down();
  });
  again.wait();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace server
