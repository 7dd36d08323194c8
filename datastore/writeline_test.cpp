// The line of a file's writers on its own, with the works' functions left unrun: whichever writer
// takes a free turn, every work is handed out once, in the order the writers came, and a writer
// without work waits in line and is handed the turn at its place.
#include "datastore/writeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace datastore::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

void AwaitWaiting(const WriteLine& line, int n) {
  while (line.waiting() < n) std::this_thread::sleep_for(1ms);
}

struct Writers {
  std::mutex mu;
  std::vector<int> order;  // the writers, in the order their work was handed out or they held the turn
  std::vector<WriteWork> works;
  std::vector<WriteLine::Taken> taken;
  std::function<Status(Executor&)> fn = [](Executor&) -> Status { return {}; };

  explicit Writers(int n) : taken(n) {
    works.reserve(n);
    for (int i = 0; i < n; ++i) works.emplace_back(fn, "cannot begin", "cannot commit");
  }
  int index(const WriteWork* w) const { return static_cast<int>(w - works.data()); }

  // Writer `i` in line: with work, it runs the line through its own when the turn is its; without
  // (`plain`), it holds the turn itself. Each transaction of a holder runs at once.
  void Write(WriteLine& line, int i, bool plain) {
    taken[i] = line.Take(kPatience, plain ? nullptr : &works[i]);
    if (taken[i] != WriteLine::Taken::Mine) return;
    if (plain) {
      std::lock_guard lock(mu);
      order.push_back(i);
    } else {
      for (bool own = false; !own;) {
        WriteLine::Served served(line, &works[i]);
        while (WriteWork* w = served.Next()) {
          std::lock_guard lock(mu);
          order.push_back(index(w));
        }
        own = served.own_done();
      }
    }
    line.Give();
  }
};

// While the turn is held, writers come one after the other, more of them than one transaction
// runs, in some rounds with one among them that needs the turn itself; one more comes as the
// turn is given up, racing the head of the line for it. Every work is handed out once, in arrival
// order, and the writer without work holds the turn at its place.
TEST(WriteLine, WhoeverTakesAFreeTurnRunsTheLineInArrivalOrder) {
  constexpr int kAhead = WriteLine::Served::kMost + 6, kWriters = kAhead + 1;
  for (int round = 0; round < 40; ++round) {
    const int kPlain = round % 2 ? 9 : -1;
    WriteLine line;
    Writers writers(kWriters);
    ASSERT_EQ(line.Take(kPatience), WriteLine::Taken::Mine);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAhead; ++i) {
      threads.emplace_back([&, i] { writers.Write(line, i, i == kPlain); });
      AwaitWaiting(line, i + 1);
    }
    threads.emplace_back([&] { writers.Write(line, kAhead, false); });
    line.Give();
    for (auto& t : threads) t.join();
    std::vector<int> expected;
    for (int i = 0; i < kWriters; ++i) expected.push_back(i);
    ASSERT_EQ(writers.order, expected) << "round " << round;
    if (kPlain >= 0) EXPECT_EQ(writers.taken[kPlain], WriteLine::Taken::Mine);
    EXPECT_EQ(line.waiting(), 0);
  }
}

// A writer that waits behind a holder that does not let go gives up after its patience, and one
// whose caller's bound comes first when that passes; neither is handed out, and the turn then
// goes to the writer behind them.
TEST(WriteLine, AWaiterGivesUpAtItsPatienceAndLeavesTheLine) {
  WriteLine line;
  Writers writers(2);
  ASSERT_EQ(line.Take(kPatience), WriteLine::Taken::Mine);
  std::thread impatient([&] { writers.taken[0] = line.Take(500ms, &writers.works[0]); });
  AwaitWaiting(line, 1);
  std::thread behind([&] { writers.Write(line, 1, false); });
  AwaitWaiting(line, 2);
  impatient.join();
  EXPECT_EQ(writers.taken[0], WriteLine::Taken::Busy);
  EXPECT_EQ(line.waiting(), 1);
  line.Give();
  behind.join();
  EXPECT_EQ(writers.order, std::vector<int>{1});
  EXPECT_EQ(line.waiting(), 0);
}

}  // namespace
}  // namespace datastore::detail
