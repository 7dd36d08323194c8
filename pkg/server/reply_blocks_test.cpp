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

// A written answer's text is kept for the next answer when it is of a size worth keeping, up
// to the count; the next answer takes it, and what no answer took goes at the next trims.
TEST_F(ReplyBlocks, AnswersTakeTheTextsOfTheLastOnes) {
  while (TrimReplyTexts()) {
  }
  ASSERT_EQ(KeptReplyTexts(), 0u);
  std::string text = TakeReplyText(9000);
  ASSERT_GE(text.capacity(), 9000u);
  text.assign(9000, 'x');
  const char* room = text.data();
  const std::size_t capacity = text.capacity();
  KeepReplyText(std::move(text));
  EXPECT_EQ(KeptReplyTexts(), capacity);
  std::string next = TakeReplyText(100);
  EXPECT_EQ(next.data(), room);  // the same room, empty
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(KeptReplyTexts(), 0u);
  // Room for more than the kept text has: the same text, grown.
  KeepReplyText(std::move(next));
  EXPECT_GE(TakeReplyText(20000).capacity(), 20000u);
  EXPECT_EQ(KeptReplyTexts(), 0u);

  // Too small or too large to keep; no more than the count.
  KeepReplyText(std::string(100, 'x'));
  KeepReplyText(std::string(1 << 20, 'x'));
  EXPECT_EQ(KeptReplyTexts(), 0u);
  for (int i = 0; i < 100; ++i) KeepReplyText(std::string(8192, 'x'));
  const std::size_t many = KeptReplyTexts();
  EXPECT_GE(many, 64 * 8192u);
  EXPECT_LE(many, 64 * 2 * 8192u);

  // The one an answer took since the last trim stays through it; then it goes too.
  EXPECT_TRUE(TrimReplyTexts());
  EXPECT_EQ(KeptReplyTexts(), many);
  KeepReplyText(TakeReplyText(8192));
  EXPECT_TRUE(TrimReplyTexts());
  EXPECT_GE(KeptReplyTexts(), 8192u);
  EXPECT_LE(KeptReplyTexts(), 2 * 8192u);
  EXPECT_FALSE(TrimReplyTexts());
  EXPECT_EQ(KeptReplyTexts(), 0u);

  // None kept while no blocks are.
  for (int i = 0; i < 4; ++i) KeepReplyText(std::string(8192, 'x'));
  EXPECT_GT(KeptReplyTexts(), 0u);
  KeepReplyBlocks(0);
  EXPECT_EQ(KeptReplyTexts(), 0u);
  KeepReplyText(std::string(8192, 'x'));
  EXPECT_EQ(KeptReplyTexts(), 0u);
}

}  // namespace
}  // namespace server
