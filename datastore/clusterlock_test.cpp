// The lock every node of a cluster sees, on a real MariaDB server (one node): who waits, whose
// row is taken over at once, after its bound, or never.
#include "datastore/clusterlock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "datastore/testing.h"

namespace datastore {
namespace {

using testing::Backend;
using namespace std::chrono_literals;

class ClusterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
    auto made = testing::TestDatabase::Create(Backend::MySQL);
    ASSERT_TRUE(made) << made.error().text;
    db_.emplace(std::move(*made));
    // Named locks are the server's: tests beside this one use other names.
    name_ = ("rurove." + db_->database() + ".job").substr(0, 64);
    for (auto* c : {&a_, &b_}) {
      auto conn = connect(db_->driver(), db_->dsn());
      ASSERT_TRUE(conn) << conn.error().text;
      *c = std::move(*conn);
    }
  }

  // The row as "holder node-is-live", or "none".
  std::string Stored() {
    auto row =
        b_->QueryRow("SELECT holder, expires > " + std::string(kMysqlNowMs) + " AS live FROM store_lock WHERE name = ?",
                     {Value(name_)});
    if (!row && row.error().Is(ErrorKind::NoRows)) return "none";
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return "?";
    return row->required<std::string>("holder").value_or("?") + " " +
           std::to_string(row->required<std::int64_t>("live").value_or(-1));
  }

  // A row another holder left: of another node, or of this one, alive for `ms` (negative: ran out).
  void Leave(bool this_node, std::int64_t ms) {
    std::string node = "elsewhere:1:";
    if (this_node) {
      auto held = ClusterLock::Take(*b_, name_, 1s, {});
      ASSERT_TRUE(held) << held.error().text;
      auto row = b_->QueryRow("SELECT node FROM store_lock WHERE name = ?", {Value(name_)});
      ASSERT_TRUE(row) << row.error().text;
      node = row->required<std::string>("node").value();
      (*held)->Release();
    }
    ASSERT_TRUE(b_->Exec(
        "REPLACE INTO store_lock (name, holder, node, expires) VALUES (?, ?, ?, " + std::string(kMysqlNowMs) + " + ?)",
        {Value(name_), Value(std::string(32, 'd')), Value(node), Value(ms)}));
  }

  std::optional<testing::TestDatabase> db_;
  std::string name_;
  std::unique_ptr<Connection> a_, b_;
};

TEST_F(ClusterLockTest, OneHolderAtATimeAndTheNextTakesItOnceLetGo) {
  bool waited = false;
  auto first = ClusterLock::Take(*a_, name_, 1s, {});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(Stored(), (*first)->holder() + " 1");
  auto second = ClusterLock::Take(*b_, name_, 1s, [&] { waited = true; });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::Busy)) << second.error().text;
  EXPECT_EQ(second.error().text, "another holder has had it for 1 s");
  EXPECT_TRUE(waited);
  // Another name is another lock.
  auto other = ClusterLock::Take(*b_, name_.substr(0, 60) + ".two", 1s, {});
  ASSERT_TRUE(other) << other.error().text;

  (*first)->Release();
  EXPECT_EQ(Stored(), "none");
  second = ClusterLock::Take(*b_, name_, 1s, {});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE((*second)->lost());
}

// A row is taken over at once when its holder was of this node and is gone (its named lock went
// with its connection), after its bound when it was of another node, and not while another node's
// holder renews it.
TEST_F(ClusterLockTest, ALeftRowIsTakenOverWhenItsHolderIsKnownGone) {
  struct Case {
    const char* what;
    bool this_node;
    std::int64_t ms;
    bool taken;
  };
  const Case cases[] = {
      {"this node's, alive", true, 60000, true},
      {"another node's, alive", false, 60000, false},
      {"another node's, run out", false, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Leave(c.this_node, c.ms);
    auto taken = ClusterLock::Take(*a_, name_, 1s, {});
    EXPECT_EQ(static_cast<bool>(taken), c.taken) << (taken ? "" : taken.error().text);
    if (taken) EXPECT_EQ(Stored(), (*taken)->holder() + " 1");
    if (!taken) EXPECT_EQ(Stored(), std::string(32, 'd') + " 1");
    ASSERT_TRUE(b_->Exec("DELETE FROM store_lock"));
  }
}

// The holder renews its row while it holds the lock; one whose row was taken over knows it.
TEST_F(ClusterLockTest, TheHolderRenewsItsRowAndKnowsWhenItWasTakenOver) {
  // Renewed every second; alive for 3 s after each renewal.
  auto held = ClusterLock::Take(*a_, name_, 1s, {}, 3s);
  ASSERT_TRUE(held) << held.error().text;
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Stored(), (*held)->holder() + " 1");
  EXPECT_FALSE((*held)->lost());
  ASSERT_TRUE(b_->Exec("UPDATE store_lock SET holder = ?, expires = expires + 60000 WHERE name = ?",
                       {Value(std::string(32, 'e')), Value(name_)}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE((*held)->lost());
  (*held)->Release();
  // What the other holder wrote stays.
  EXPECT_EQ(Stored(), std::string(32, 'e') + " 1");
}

}  // namespace
}  // namespace datastore
