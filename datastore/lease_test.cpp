// The servers' leases on what they keep in the store for work in progress: a holder's rows count
// while its lease is renewed, stop counting once it is not, and go on a clean stop; what a dead
// server gave up on stays for the next server to settle.
#include "datastore/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "datastore/credential.h"
#include "datastore/logwriting.h"
#include "datastore/row.h"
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

// Every table of the store with a holder column is a declared kind of work in progress, and each
// declared kind is such a table: a table of work kept by hand, whose readers would count a dead
// server's rows, fails here. For each kind, a row of a dead holder counts for nothing (its
// readers' own guard and the declared count) and one of a living holder counts; what ends with its
// holder goes with the sweep, what the next server settles stays.
TEST_P(LeaseStore, EveryTableWithAHolderIsDeclaredAndCountsNothingOfADeadHolder) {
  auto tables = pool_.Query(
      pool_.dialect() == Dialect::SQLite
          ? "SELECT m.name AS t FROM sqlite_master m JOIN pragma_table_info(m.name) c WHERE m.type = 'table' AND "
            "c.name = 'holder'"
          : "SELECT TABLE_NAME AS t FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
            "COLUMN_NAME = 'holder'");
  ASSERT_TRUE(tables) << tables.error().text;
  std::set<std::string> found, declared;
  for (const Row& row : *tables) {
    auto t = row.required<std::string>("t");
    ASSERT_TRUE(t) << t.error().text;
    // The lease's own table, and the store's lock (ClusterLock), whose rows carry their own end
    // because it is taken before the steps that make the lease's table.
    if (*t != "server_lease" && *t != "store_lock") found.insert(*t);
  }
  for (const LeasedRows* rows : kLeasedRows) declared.emplace(rows->table);
  EXPECT_EQ(found, declared) << "a table with a holder column must be declared in kLeasedRows (lease.h)";

  auto lease = Take(kLeaseBound);
  ASSERT_TRUE(lease);
  Leave("killed", 600000);
  Expire("killed");
  // Each kind's row as its own writer puts it, for person (account) `key` of `holder`.
  const auto put = [&](const LeasedRows& rows, std::uint32_t key, std::string_view holder) -> Status {
    if (&rows == &kWritingRows) return MarkWriting(pool_, key, "m", holder);
    if (&rows == &kRemovalRows) {
      auto taken = TakeRemoval(pool_, key, "m", holder);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }
    if (&rows == &kUnsettledRows) return MarkUnsettled(pool_, key, "m", holder, 12, nullptr);
    if (&rows == &kLogWritingRows) {
      auto marked = pool_.Exec("INSERT INTO log_writing (id, holder) VALUES (?, ?)", {Value(key), Value(holder)});
      if (!marked) return std::unexpected(marked.error());
      return {};
    }
    auto checked = pool_.Exec(
        "INSERT INTO login_check (account_id, expires_at, holder) VALUES (?, ?, ?)",
        {Value(key), Value(DateTime(std::chrono::sys_days{std::chrono::year{2200} / 1 / 1})), Value(holder)});
    if (!checked) return std::unexpected(checked.error());
    return {};
  };
  for (const LeasedRows* rows : kLeasedRows) {
    SCOPED_TRACE(std::string(rows->table));
    ASSERT_TRUE(put(*rows, 40, "killed"));
    ASSERT_TRUE(put(*rows, 41, lease->holder()));
    EXPECT_EQ(LiveCount(pool_, *rows, 40).value_or(9), 0u);
    EXPECT_EQ(LiveCount(pool_, *rows, 41).value_or(9), 1u);
    // No lease, no row.
    EXPECT_FALSE(TakeLeased(pool_, *rows, 42, "m", ""));
  }
  // Each table's own readers.
  EXPECT_FALSE(Written(40));
  EXPECT_TRUE(Written(41));
  auto turn = TakeRemoval(pool_, 40, "r", lease->holder());
  ASSERT_TRUE(turn);
  EXPECT_TRUE(*turn) << "a dead remover's turn holds the person";
  turn = TakeRemoval(pool_, 41, "r", lease->holder());
  ASSERT_TRUE(turn);
  EXPECT_FALSE(*turn);
  auto left = LeftUnsettled(pool_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::uint32_t>{40});
  auto writes = UnsettledWrites(pool_, 40);
  ASSERT_TRUE(writes && writes->size() == 1);
  EXPECT_FALSE((*writes)[0].live);
  // The sweep: what ends with its holder goes, what the next server settles stays.
  ASSERT_TRUE(SweepLeases(pool_));
  for (const LeasedRows* rows : kLeasedRows) {
    auto n = pool_.QueryRow("SELECT COUNT(*) AS n FROM " + std::string(rows->table) + " WHERE holder = 'killed'");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->required<std::int64_t>("n").value_or(-1), rows->ends == LeasedRows::Ends::kByNext ? 1 : 0)
        << rows->table;
  }
}

// A write of logs takes its mark only where the store is a cluster's; the runs count the living
// marks only, the newest and the oldest.
TEST_P(LeaseStore, AWriteOfLogsOnASingleServerTakesNoMarkAndOnlyLivingMarksCount) {
  auto clustered = pool_.Clustered();
  ASSERT_TRUE(clustered) << clustered.error().text;
  EXPECT_FALSE(*clustered);
  bool asked = false;
  LogWrites writes(pool_, [&]() -> Result<std::string> {
    asked = true;
    return std::string("h");
  });
  auto held = writes.Begin();
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(held->id(), 0u);
  EXPECT_FALSE(asked) << "a store no cluster serves needs no holder for its writes of logs";
  EXPECT_EQ(Count("log_writing"), 0);

  auto lease = Take(kLeaseBound);
  ASSERT_TRUE(lease);
  Leave("killed", 600000);
  const std::string own = lease->holder();
  for (const std::string& holder : {std::string("killed"), own, own, std::string("killed")})
    ASSERT_TRUE(pool_.Exec("INSERT INTO log_writing (holder) VALUES (?)", {Value(holder)}));
  EXPECT_EQ(OldestLogWriting(pool_).value_or(0), 1u);
  EXPECT_EQ(NewestLogWriting(pool_).value_or(0), 4u);
  Expire("killed");
  EXPECT_EQ(OldestLogWriting(pool_).value_or(0), 2u);
  EXPECT_EQ(NewestLogWriting(pool_).value_or(0), 3u);
  lease->End();
  EXPECT_EQ(NewestLogWriting(pool_).value_or(9), 0u);
  EXPECT_EQ(OldestLogWriting(pool_).value_or(9), 0u);
}

// The writes of one process share a mark while it is young, and it ends once it is no longer
// young and no write under it runs; a write that begins once it is older takes a new one, and the
// old one still ends only with its own last write. A process with no write running soon holds no
// mark.
TEST_P(LeaseStore, WritesOfLogsShareAYoungMarkThatEndsOnceOldWithTheLastOfThem) {
  auto lease = Take(kLeaseBound);
  ASSERT_TRUE(lease);
  auto writes = std::make_unique<LogWrites>(
      pool_, [&]() -> Result<std::string> { return lease->holder(); }, true);
  auto begin = [&] {
    auto held = writes->Begin();
    EXPECT_TRUE(held) << held.error().text;
    return held ? std::move(*held) : LogWrites::Held();
  };
  auto living = [&] {
    return std::make_pair(OldestLogWriting(pool_).value_or(9), NewestLogWriting(pool_).value_or(9));
  };
  auto wait_for_none = [&] {
    for (int i = 0; i < 200 && living().second != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(living(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  };
  LogWrites::Held first = begin();
  const std::uint64_t shared = first.id();
  ASSERT_NE(shared, 0u);
  first.End();
  LogWrites::Held second = begin();
  EXPECT_EQ(second.id(), shared) << "a young mark is joined after its writes have ended";
  second.End();
  wait_for_none();

  LogWrites::Held old = begin();
  EXPECT_GT(old.id(), shared) << "a mark that ended is not joined";
  std::this_thread::sleep_for(kLogMarkSpan + milliseconds(50));
  EXPECT_EQ(living(), std::make_pair(old.id(), old.id())) << "a mark with a write under it lives on";
  LogWrites::Held young = begin();
  const std::uint64_t young_id = young.id();
  EXPECT_GT(young_id, old.id());
  EXPECT_EQ(living(), std::make_pair(old.id(), young_id));
  old.End();
  EXPECT_EQ(living(), std::make_pair(young_id, young_id));
  young.End();
  wait_for_none();
  EXPECT_EQ(Count("log_writing"), 0);
  // A stop ends what is left.
  LogWrites::Held last = begin();
  last.End();
  writes.reset();
  EXPECT_EQ(Count("log_writing"), 0);
}

DATASTORE_INSTANTIATE_STORE_TEST(LeaseStore);

// A wait whose last look the caller's deadline cut ends as one that saw the work still stand, so
// that its caller answers what it waited for; any other failure of a look is the wait's, and
// without a deadline so is a look cut at a bound of its own.
TEST(AwaitLeased, ALookCutAtTheDeadlineIsTheWorkStillStanding) {
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(5);
  struct Case {
    const char* name;
    ErrorKind look;
    bool deadline;
    std::optional<ErrorKind> failed;  // nullopt: the wait answers false
  } cases[] = {
      {"cut at the deadline", ErrorKind::Unanswered, true, std::nullopt},
      {"cut with no deadline", ErrorKind::Unanswered, false, ErrorKind::Unanswered},
      {"the connection lost", ErrorKind::Connection, true, ErrorKind::Connection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int looks = 0;
    auto waited = AwaitLeased(
        [&]() -> Result<bool> {
          if (++looks == 1) return false;
          return std::unexpected(MakeError(c.look, "a look"));
        },
        c.deadline ? std::optional(soon) : std::nullopt);
    EXPECT_EQ(looks, 2);
    if (!c.failed) {
      ASSERT_TRUE(waited) << waited.error().text;
      EXPECT_FALSE(*waited);
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().kind, *c.failed);
    }
  }
}

}  // namespace
}  // namespace datastore
