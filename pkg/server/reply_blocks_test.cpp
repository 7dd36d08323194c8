// The replies' arenas take their blocks from the kept ones and give them back, within the bound,
// and the blocks no reply took go at the next trims.
#include "pkg/server/reply_blocks.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

#include <string>

#include "pkg/server/reply_message.h"

namespace server {
namespace {

// A reply of `n` values, each the text of its place: short texts, which stay within their
// string and so within the arena, as the records' fields of a list do.
ReplyMessage BigReply(int n) {
  ReplyMessage reply = NewReply(google::protobuf::ListValue::default_instance());
  auto& list = static_cast<google::protobuf::ListValue&>(*reply);
  for (int i = 0; i < n; ++i) list.add_values()->set_string_value(std::to_string(i));
  return reply;
}

// Every text is the one its place made.
bool Intact(const ReplyMessage& reply) {
  const auto& list = static_cast<const google::protobuf::ListValue&>(*reply);
  for (int i = 0; i < list.values_size(); ++i)
    if (list.values(i).string_value() != std::to_string(i)) return false;
  return true;
}

// Values enough for several times the bound of blocks (each takes 48 bytes and more).
constexpr int kMany = 100000;

class ReplyBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepReplyBlocks(0);  // from nothing kept
    KeepReplyBlocks(kBound);
  }
  void TearDown() override { KeepReplyBlocks(64u << 20); }
  static constexpr std::size_t kBound = 1u << 20;
};

TEST_F(ReplyBlocks, AReplyTakesTheBlocksTheLastOneGaveBackWithinTheBound) {
  BigReply(kMany).reset();
  EXPECT_EQ(KeptReplyBlocks(), kBound);  // more went back than the bound keeps
  {
    ReplyMessage next = BigReply(kMany);
    EXPECT_EQ(KeptReplyBlocks(), 0u);  // it took every kept block
    EXPECT_TRUE(Intact(next));
  }
  EXPECT_EQ(KeptReplyBlocks(), kBound);
  // A small reply takes one block and gives it back.
  {
    ReplyMessage small = BigReply(10);
    EXPECT_EQ(KeptReplyBlocks(), kBound - kReplyBlockSize);
    EXPECT_TRUE(Intact(small));
  }
  EXPECT_EQ(KeptReplyBlocks(), kBound);
  // A lower bound frees what is above it; none keeps nothing.
  KeepReplyBlocks(kBound / 4);
  EXPECT_EQ(KeptReplyBlocks(), kBound / 4);
  KeepReplyBlocks(0);
  EXPECT_EQ(KeptReplyBlocks(), 0u);
  BigReply(kMany).reset();
  EXPECT_EQ(KeptReplyBlocks(), 0u);
}

TEST_F(ReplyBlocks, BlocksThatNoReplyTookGoAtTheNextTrim) {
  BigReply(kMany).reset();
  ASSERT_EQ(KeptReplyBlocks(), kBound);
  // Taken since the last trim: kept through this one.
  EXPECT_TRUE(TrimReplyBlocks());
  EXPECT_EQ(KeptReplyBlocks(), kBound);
  // Some of them taken since: the others go.
  std::size_t during;
  {
    ReplyMessage some = BigReply(5000);
    during = KeptReplyBlocks();
  }
  ASSERT_GT(during, 0u);
  ASSERT_LT(during, kBound);
  EXPECT_TRUE(TrimReplyBlocks());
  EXPECT_EQ(KeptReplyBlocks(), kBound - during);
  // None taken since: all go.
  EXPECT_FALSE(TrimReplyBlocks());
  EXPECT_EQ(KeptReplyBlocks(), 0u);
}

}  // namespace
}  // namespace server
