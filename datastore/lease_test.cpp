// The servers' leases on what they keep in the store for work in progress: a holder's rows count
// while its lease is renewed, stop counting once it is not, and go on a clean stop; what a dead
// server gave up on stays for the next server to settle.
#include "datastore/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "datastore/credential.h"
#include "datastore/testing.h"

namespace datastore {
namespace {

using std::chrono::milliseconds;

class LeaseStore : public testing::StoreTest {
 protected:
  std::unique_ptr<ServerLease> Take(milliseconds bound) {
    auto lease = ServerLease::Take(pool_, bound);
    EXPECT_TRUE(lease) << lease.error().text;
    return lease ? std::move(*lease) : nullptr;
  }

  // A lease as a server that was killed left it: not renewed from now on.
  void Leave(std::string_view holder, std::int64_t ms_from_now) {
    auto put = pool_.Exec(
        "INSERT INTO server_lease (holder, expires) VALUES (?, " + std::string(StoreNowMs(pool_.dialect())) + " + ?)",
        {Value(holder), Value(ms_from_now)});
    ASSERT_TRUE(put) << put.error().text;
  }

  void Expire(std::string_view holder) {
    ASSERT_TRUE(pool_.Exec("UPDATE server_lease SET expires = 0 WHERE holder = ?", {Value(holder)}));
  }

  bool Written(std::uint32_t person) {
    auto written = BeingWritten(pool_, person);
    EXPECT_TRUE(written) << written.error().text;
    return written.value_or(false);
  }

  std::int64_t Count(std::string_view table) {
    auto row = pool_.QueryRow("SELECT COUNT(*) AS n FROM " + std::string(table));
    EXPECT_TRUE(row) << row.error().text;
    return row ? row->required<std::int64_t>("n").value_or(-1) : -1;
  }
};

// A lease renewed by its thread outlives many of its bounds; its marks count all along, and on a
// clean stop they and the lease go at once.
TEST_P(LeaseStore, ARenewedLeaseLivesAndEndsOnACleanStop) {
  auto lease = Take(milliseconds(300));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(MarkWriting(pool_, 7, "m", lease->holder()));
  auto turn = TakeRemoval(pool_, 7, "r", lease->holder());
  ASSERT_TRUE(turn && *turn);
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_TRUE(Written(7));
  turn = TakeRemoval(pool_, 7, "other", "another server");
  ASSERT_TRUE(turn);
  EXPECT_FALSE(*turn) << "the removal's turn of a living server was taken";
  lease->End();
  EXPECT_FALSE(Written(7));
  EXPECT_EQ(Count("identity_writing"), 0);
  EXPECT_EQ(Count("identity_removal"), 0);
  EXPECT_EQ(Count("server_lease"), 0);
}

// The work of a holder whose lease was not renewed (a server killed) stops counting once its
// bound has passed, as does that of a holder that never had one; the sweep removes it, but keeps
// what the dead server gave up on, for the next server to settle.
TEST_P(LeaseStore, ADeadServersWorkStopsCountingAndItsGivenUpWritesWait) {
  auto lease = Take(kLeaseBound);
  ASSERT_TRUE(lease);
  Leave("killed", 600000);
  ASSERT_TRUE(MarkWriting(pool_, 7, "m", "killed"));
  ASSERT_TRUE(MarkWriting(pool_, 8, "m", "never leased"));
  const CredentialSet before = {{"password", "d1:ann"}, {"tag", "1:0042 9"}};
  ASSERT_TRUE(MarkUnsettled(pool_, 7, "m", "killed", 12, &before));
  // Noted twice (the forward gave up, then failed): one write.
  ASSERT_TRUE(MarkUnsettled(pool_, 7, "m", "killed", 12, &before));
  ASSERT_TRUE(MarkUnsettled(pool_, 9, "n", lease->holder(), std::nullopt, nullptr));
  EXPECT_TRUE(Written(7));
  EXPECT_FALSE(Written(8));
  auto left = LeftUnsettled(pool_);
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_TRUE(left->empty());

  Expire("killed");
  EXPECT_FALSE(Written(7));
  auto turn = TakeRemoval(pool_, 7, "r", lease->holder());
  ASSERT_TRUE(turn && *turn);
  ASSERT_TRUE(SweepLeases(pool_));
  EXPECT_EQ(Count("identity_writing"), 0);
  EXPECT_EQ(Count("server_lease"), 1);
  left = LeftUnsettled(pool_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::uint32_t>{7});
  auto writes = UnsettledWrites(pool_, 7);
  ASSERT_TRUE(writes) << writes.error().text;
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ((*writes)[0].writer, std::optional<std::uint32_t>(12));
  EXPECT_EQ((*writes)[0].before, std::optional<CredentialSet>(before));
  EXPECT_FALSE((*writes)[0].live);
  auto own = UnsettledWrites(pool_, 9);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_TRUE((*own)[0].live);
  EXPECT_FALSE((*own)[0].writer);
  ASSERT_TRUE(MarkSettled(pool_, 7, {"m"}));
  EXPECT_FALSE(*Unsettled(pool_, 7));
}

// A lease that ran out and was swept while its server could not renew it is taken again under
// the same holder at the next renewal.
TEST_P(LeaseStore, ALeaseSweptAwayIsTakenAgain) {
  auto lease = Take(kLeaseBound);
  ASSERT_TRUE(lease);
  Expire(lease->holder());
  ASSERT_TRUE(SweepLeases(pool_));
  EXPECT_EQ(Count("server_lease"), 0);
  ASSERT_TRUE(lease->Renew());
  ASSERT_TRUE(MarkWriting(pool_, 7, "m", lease->holder()));
  EXPECT_TRUE(Written(7));
}

DATASTORE_INSTANTIATE_STORE_TEST(LeaseStore);

}  // namespace
}  // namespace datastore
