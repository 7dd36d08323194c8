#include "pkg/server/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/server/client_address.h"

namespace server {
namespace {

// Runs the cuts the table posts when asked, as a connection's thread would.
struct Posted {
  std::vector<std::function<void()>> cuts;
  ConnectionSlot::Post post() {
    return [this](std::function<void()> f) { cuts.push_back(std::move(f)); };
  }
  void Run() {
    auto now = std::move(cuts);
    cuts.clear();
    for (auto& f : now) f();
  }
};

TEST(ConnectionTableTest, OneAddressHoldsNoMoreThanItsShare) {
  auto table = std::make_shared<ConnectionTable>(ConnectionTable::Limits{.per_address = 2, .total = 0});
  Posted posted;
  auto a = table->Admit("10.0.0.1", posted.post());
  auto b = table->Admit("10.0.0.1", posted.post());
  ASSERT_TRUE(a && b);
  Refusal why{};
  EXPECT_EQ(table->Admit("10.0.0.1", posted.post(), false, &why), nullptr);
  EXPECT_EQ(why, Refusal::kPerAddress);
  EXPECT_EQ(table->RefusalText(why), "2 connections of the address open (server.connections_per_address)");
  EXPECT_NE(table->Admit("10.0.0.2", posted.post()), nullptr) << "another address has its own share";
  a.reset();
  EXPECT_NE(table->Admit("10.0.0.1", posted.post()), nullptr) << "a connection gone makes room";
  EXPECT_EQ(table->Stats().refused, 1u);
  // A trusted proxy's connections are its clients': no one address's share bounds them.
  SetTrustedProxies({"10.0.0.9"});
  std::vector<std::shared_ptr<ConnectionSlot>> proxied;
  for (int i = 0; i < 4; ++i) proxied.push_back(table->Admit("10.0.0.9", posted.post()));
  SetTrustedProxies({});
  for (const auto& slot : proxied) EXPECT_NE(slot, nullptr);
  EXPECT_EQ(table->Admit("10.0.0.9", posted.post()), nullptr) << "no longer trusted";
}

// Past the total, the connection idle longest is cut for the new one, whatever it asked before:
// those without an authenticated request before those with one. A connection with a request in
// progress is never cut, and with none idle a new one is refused.
TEST(ConnectionTableTest, PastTheTotalTheConnectionIdleLongestIsShed) {
  auto table = std::make_shared<ConnectionTable>(ConnectionTable::Limits{.per_address = 0, .total = 4});
  Posted posted;
  std::vector<std::string> cut;
  std::vector<std::shared_ptr<ConnectionSlot>> slots;
  for (const char* name : {"authenticated", "asked once", "silent", "busy"}) {
    slots.push_back(table->Admit("10.0.0.1", posted.post()));
    ASSERT_NE(slots.back(), nullptr);
    slots.back()->SetCut([&cut, name] { cut.push_back(name); });
  }
  slots[0]->Served();
  slots[0]->Busy(true);
  slots[0]->Authenticated();
  slots[0]->Busy(false);
  slots[1]->Served();
  slots[1]->Busy(true);
  slots[1]->Busy(false);  // idle again, later than the silent one
  slots[3]->Served();
  slots[3]->Busy(true);
  EXPECT_EQ(table->Stats().fresh, 1u);
  EXPECT_EQ(table->Stats().idle, 3u);

  std::vector<std::shared_ptr<ConnectionSlot>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(table->Admit("10.0.0.9", posted.post()));
    ASSERT_NE(newcomers.back(), nullptr) << i;
    newcomers.back()->Busy(true);
    posted.Run();
  }
  EXPECT_EQ(cut, (std::vector<std::string>{"silent", "asked once", "authenticated"}));
  Refusal why{};
  EXPECT_EQ(table->Admit("10.0.0.9", posted.post(), false, &why), nullptr)
      << "every connection has a request in progress";
  EXPECT_EQ(why, Refusal::kTotal);
  const ConnectionStats stats = table->Stats();
  EXPECT_EQ(stats.open, 4u);
  EXPECT_EQ(stats.shed, 3u);
  EXPECT_EQ(stats.refused, 1u);
}

// From the pressure share of the total on, the idle bound shortens; below it, nothing is cut.
TEST(ConnectionTableTest, UnderPressureTheIdleBoundShortens) {
  const ConnectionTable::Limits limits{.per_address = 0,
                                       .total = 10,
                                       .idle = std::chrono::milliseconds(1),
                                       .pressed_idle = std::chrono::milliseconds(0),
                                       .pressure_percent = 50};
  struct Case {
    std::string name;
    std::size_t idle, busy;  // connections before the newcomer
    std::size_t shed;
  };
  const Case cases[] = {
      {"below the pressure share", 4, 0, 0},
      {"at it", 5, 0, 5},
      {"at it, the busy ones kept", 3, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = std::make_shared<ConnectionTable>(limits);
    Posted posted;
    std::vector<std::shared_ptr<ConnectionSlot>> slots;
    for (std::size_t i = 0; i < c.idle + c.busy; ++i) {
      slots.push_back(table->Admit("10.0.0.1", posted.post()));
      if (i >= c.idle) slots.back()->Busy(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // idle past the bound at ease
    ASSERT_NE(table->Admit("10.0.0.2", posted.post()), nullptr);
    EXPECT_EQ(table->Stats().shed, c.shed);
  }
}

// An address has at most so many handshakes in progress, all at most so many (the oldest is cut
// for a new one), and once the listeners are busy it opens at most so many connections a second.
TEST(ConnectionTableTest, HandshakesAndNewConnectionsAreBounded) {
  auto table = std::make_shared<ConnectionTable>(ConnectionTable::Limits{
      .per_address = 0, .total = 0, .handshakes_per_address = 2, .handshakes = 3, .new_per_second = 0});
  Posted posted;
  std::vector<std::string> cut;
  auto a1 = table->Admit("10.0.0.1", posted.post(), true);
  auto a2 = table->Admit("10.0.0.1", posted.post(), true);
  ASSERT_TRUE(a1 && a2);
  a1->SetCut([&cut] { cut.push_back("a1"); });
  Refusal why{};
  EXPECT_EQ(table->Admit("10.0.0.1", posted.post(), true, &why), nullptr) << "past the address's handshakes";
  EXPECT_EQ(table->RefusalText(why), "2 TLS handshakes of the address in progress (server.handshakes_per_address)");
  EXPECT_NE(table->Admit("10.0.0.1", posted.post(), false), nullptr) << "a plain connection has no handshake";
  auto b1 = table->Admit("10.0.0.2", posted.post(), true);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(table->Stats().handshaking, 3u);
  auto b2 = table->Admit("10.0.0.2", posted.post(), true);
  ASSERT_NE(b2, nullptr) << "past the total the oldest handshake gives way";
  posted.Run();
  EXPECT_EQ(cut, std::vector<std::string>{"a1"});
  b1->HandshakeDone();
  EXPECT_EQ(table->Stats().handshaking, 2u);

  // The pace is kept once the listeners are busy (here: always, from 0 % of the total on).
  for (unsigned pressure : {100u, 0u}) {
    SCOPED_TRACE(pressure);
    auto paced = std::make_shared<ConnectionTable>(
        ConnectionTable::Limits{.per_address = 0, .total = 100, .new_per_second = 3, .pressure_percent = pressure});
    std::vector<std::shared_ptr<ConnectionSlot>> opened;
    for (int i = 0; i < 3; ++i) opened.push_back(paced->Admit("10.0.0.1", posted.post()));
    opened.clear();  // closing them gives no new allowance
    Refusal paced_why = Refusal::kTotal;
    EXPECT_EQ(paced->Admit("10.0.0.1", posted.post(), false, &paced_why) == nullptr, pressure == 0);
    EXPECT_EQ(paced_why, pressure == 0 ? Refusal::kPace : Refusal::kTotal) << "set only when refused";
    EXPECT_NE(paced->Admit("10.0.0.2", posted.post()), nullptr) << "another address has its own";
  }
}

// One rule for a connection's replies and a client's: a request goes while what is held and a
// reserve for each request in hand stay below the budget, and with none in hand while what is
// held is below it. A client's budget gives each place that comes free to the oldest waiter
// that fits, and wakes only that one.
TEST(ConnectionTableTest, ReplyBudgets) {
  struct Case {
    std::size_t held, in_hand;
    bool room;
  };
  const Case cases[] = {{0, 0, true}, {99, 0, true}, {100, 0, false}, {50, 1, true}, {80, 2, false}};
  for (const Case& c : cases) EXPECT_EQ(ReplyBudget::Room(c.held, c.in_hand, 10, 100), c.room) << c.held;
  EXPECT_TRUE(ReplyBudget::Room(1000, 1000, 10, 0)) << "0: no bound";

  auto table = std::make_shared<ConnectionTable>(ConnectionTable::Limits{});
  Posted posted;
  auto a = table->Admit("10.0.0.1", posted.post());
  auto b = table->Admit("10.0.0.1", posted.post());
  ReplyBudget& budget = b->AddressBudget();
  a->Hold(100);
  std::vector<int> woken;
  std::shared_ptr<ReplyBudget::Waiter> first, second, third;
  EXPECT_FALSE(budget.Take(
      96, 100, [&] { woken.push_back(1); }, first))
      << "the address's connections share one budget";
  EXPECT_FALSE(budget.Take(
      96, 100, [&] { woken.push_back(2); }, second));
  EXPECT_FALSE(budget.Take(
      96, 100, [&] { woken.push_back(3); }, third));
  a->Hold(100);
  EXPECT_TRUE(woken.empty());
  a->Hold(-195);  // 5 held: room for the first, and with it in hand no more
  EXPECT_EQ(woken, std::vector<int>{1});
  EXPECT_TRUE(budget.Taken(first));
  EXPECT_FALSE(budget.Taken(second));
  std::shared_ptr<ReplyBudget::Waiter> late;
  EXPECT_FALSE(budget.Take(
      96, 100, [] {}, late))
      << "a newcomer goes behind the waiters";
  budget.Leave(first);  // its request went before it was handed on: the place passes on
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  budget.Leave(third);  // the third leaves the queue, still waiting
  budget.Add(0, -1);    // the second's request is answered
  EXPECT_EQ(woken, (std::vector<int>{1, 2})) << "no wake for a waiter that left";
  EXPECT_TRUE(budget.Taken(late));
  EXPECT_EQ(a->TokenBudget("Bearer x"), b->TokenBudget("Bearer x")) << "one budget per token";

  // A request in hand counts as the client's recent replies weigh, never more than the reserve.
  struct Reserve {
    std::vector<std::ptrdiff_t> replies;  // made and written
    int in_hand;                          // then taken in hand at most, under a budget of 100
  };
  std::vector<std::ptrdiff_t> large_then_small(41, 10);
  large_then_small[0] = 200;
  const Reserve reserves[] = {{{}, 2}, {{10}, 10}, {{10, 200}, 2}, {large_then_small, 6}};
  for (const Reserve& r : reserves) {
    ReplyBudget client;
    for (std::ptrdiff_t bytes : r.replies) {
      client.Add(bytes, 0);
      client.Add(-bytes, 0);
    }
    int taken = 0;
    std::shared_ptr<ReplyBudget::Waiter> turn;
    while (taken < 50 && client.Take(
                             96, 100, [] {}, turn))
      ++taken;
    EXPECT_EQ(taken, r.in_hand) << r.replies.size() << " replies";
  }
}

TEST(ConnectionTableTest, HeldReplyBytesAreSummed) {
  auto table = std::make_shared<ConnectionTable>(ConnectionTable::Limits{});
  Posted posted;
  auto a = table->Admit("10.0.0.1", posted.post());
  auto b = table->Admit("10.0.0.2", posted.post());
  a->Hold(1000);
  b->Hold(500);
  a->Hold(-1000);
  EXPECT_EQ(table->Stats().held_reply, 500u);
}

}  // namespace
}  // namespace server
