#include "pkg/server/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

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
  EXPECT_EQ(table->Admit("10.0.0.1", posted.post()), nullptr);
  EXPECT_NE(table->Admit("10.0.0.2", posted.post()), nullptr) << "another address has its own share";
  a.reset();
  EXPECT_NE(table->Admit("10.0.0.1", posted.post()), nullptr) << "a connection gone makes room";
  EXPECT_EQ(table->Stats().refused, 1u);
}

// Past the total, the oldest connection without a request is cut for the new one; connections
// that have been served are never cut, and with none left to cut a new one is refused.
TEST(ConnectionTableTest, PastTheTotalTheOldestSilentOneIsShed) {
  auto table = std::make_shared<ConnectionTable>(ConnectionTable::Limits{.per_address = 0, .total = 3});
  Posted posted;
  std::vector<std::string> cut;
  std::vector<std::shared_ptr<ConnectionSlot>> slots;
  for (const char* name : {"served", "silent1", "silent2"}) {
    slots.push_back(table->Admit("10.0.0.1", posted.post()));
    ASSERT_NE(slots.back(), nullptr);
    slots.back()->SetCut([&cut, name] { cut.push_back(name); });
  }
  slots[0]->Served();
  EXPECT_EQ(table->Stats().fresh, 2u);

  auto newcomer = table->Admit("10.0.0.9", posted.post());
  ASSERT_NE(newcomer, nullptr);
  posted.Run();
  EXPECT_EQ(cut, std::vector<std::string>{"silent1"});
  newcomer->Served();
  auto second = table->Admit("10.0.0.9", posted.post());
  ASSERT_NE(second, nullptr);
  posted.Run();
  EXPECT_EQ(cut, (std::vector<std::string>{"silent1", "silent2"}));
  second->Served();
  EXPECT_EQ(table->Admit("10.0.0.9", posted.post()), nullptr) << "every connection is served";
  const ConnectionStats stats = table->Stats();
  EXPECT_EQ(stats.open, 3u);
  EXPECT_EQ(stats.shed, 2u);
  EXPECT_EQ(stats.refused, 1u);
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
