/*
 * Keeps leases and the work rows tied to them, with the database's clock deciding what is still
 * alive. A row of work names its holder, and the condition built by LiveHolder compares that
 * holder's expiry with the database's present time, so counting, taking and sweeping share one
 * test. ServerLease::Take writes the first lease and then starts a thread that keeps pushing the
 * expiry forward; End stops that thread before it deletes anything. Waits in AwaitLeased sleep on
 * a process-wide counter that EndLeased and End raise after their deletes.
 */
#include "datastore/lease.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "datastore/clusterlock.h"
#include "pkg/config/logger.h"

namespace datastore {
namespace {

constexpr std::string_view kSqliteNow = "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";

// Each byte becomes two hex digits, high half first: 0xa7 gives "a7". The 16 bytes make a text of
// 32 characters.
Result<std::string> NewHolder() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(MakeError(ErrorKind::Other, "cannot make the id of a server lease"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::string_view StoreNowMs(Dialect dialect) { return dialect == Dialect::SQLite ? kSqliteNow : kMysqlNowMs; }

Result<std::chrono::milliseconds> StoreNow(Executor& db) {
  constexpr std::string_view kText = "cannot read the store's clock";
  auto row = db.QueryRow("SELECT " + std::string(StoreNowMs(db.dialect())) + " AS now");
  if (!row) return WrapError(row, kText);
  auto now = row->required<std::int64_t>("now");
  if (!now) return WrapError(now, kText);
  return std::chrono::milliseconds(*now);
}

namespace {
std::chrono::milliseconds LocalMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}
}  // namespace

// A failed read leaves the earlier offset in force.
Status StoreClock::Measure(Executor& db) {
  const auto before = LocalMs();
  auto now = StoreNow(db);
  if (!now) return std::unexpected(now.error());
  const auto after = LocalMs();
  // The database is taken to have read its clock halfway through the call. With before 1000, after
  // 1040 and a store time of 1520, the offset is 1520 - 1020 = 500.
  offset_ms_.store((*now - (before + (after - before) / 2)).count());
  return {};
}

std::chrono::milliseconds StoreClock::UnixMs() const { return LocalMs() + offset(); }

std::int64_t StoreClock::UnixSeconds() const { return std::chrono::floor<std::chrono::seconds>(UnixMs()).count(); }

// A holder without a lease row fails this just as one whose lease ran out. The strict > is the
// exact opposite of the <= in SweepLeases, so a lease is never both living and due for removal.
std::string LiveHolder(Dialect dialect, std::string_view column) {
  return "EXISTS (SELECT 1 FROM server_lease WHERE server_lease.holder = " + std::string(column) +
         " AND server_lease.expires > " + std::string(StoreNowMs(dialect)) + ")";
}

namespace {

// The ends of work in progress in this process, which its waits wake on.
struct Ends {
  std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t count = 0;
};
Ends& ends() {
  static Ends e;
  return e;
}
void NoteEnded() {
  Ends& e = ends();
  {
    // The count changes under the mutex so that a waiter cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(e.mutex);
    ++e.count;
  }
  e.ended.notify_all();
}

}  // namespace

Result<bool> AwaitLeased(const std::function<Result<bool>()>& done,
                         std::optional<std::chrono::system_clock::time_point> deadline) {
  Ends& e = ends();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(e.mutex);
      // The count is read before the look at the store. If work ends during done(), say 4 becomes
      // 5, the wait below sees a count other than 4 and looks again at once instead of sleeping.
      seen = e.count;
    }
    auto now_done = done();
    // A look that the deadline cut found nothing new: what was waited for still stood then.
    if (!now_done && deadline && now_done.error().kind == ErrorKind::Unanswered) return false;
    if (!now_done || *now_done) return now_done;
    // A span, not a time of the system clock: the wait holds when the clock is set meanwhile.
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kOtherServerLook);
    if (deadline) {
      // The deadline is checked after the look, so even a deadline already past gets one look.
      const auto left = *deadline - std::chrono::system_clock::now();
      if (left <= left.zero()) return false;
      // With 10 ms left the wait is 10 ms rather than 25, and one last look follows it.
      span = std::min(span, std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    std::unique_lock lock(e.mutex);
    e.ended.wait_for(lock, span, [&] { return e.count != seen; });
  }
}

std::string LeasedRows::Live(Dialect dialect) const { return LiveHolder(dialect, std::string(table) + ".holder"); }

Result<bool> TakeLeased(Executor& db, const LeasedRows& rows, std::uint32_t key, std::string_view mark,
                        std::string_view holder) {
  const std::string text = "cannot take a row of " + std::string(rows.table);
  if (holder.empty()) return std::unexpected(MakeError(ErrorKind::Argument, text + ": the server holds no lease"));
  const std::string t(rows.table), k(rows.key), m(rows.mark);
  // A dead holder's row would still occupy the key and make the insert below take nothing, so it
  // is deleted first.
  if (rows.one_per_key) {
    auto dead = db.Exec("DELETE FROM " + t + " WHERE " + k + " = ? AND NOT " + rows.Live(db.dialect()), {Value(key)});
    if (!dead) return WrapError(dead, text);
  }
  // For a turn, a clash on the table's unique key must come back as zero affected rows, which the
  // return below turns into false. Other kinds use a plain insert, where a clash is an error.
  const std::string insert = !rows.one_per_key                 ? "INSERT INTO "
                             : db.dialect() == Dialect::SQLite ? "INSERT OR IGNORE INTO "
                                                               : "INSERT IGNORE INTO ";
  auto taken = db.Exec(insert + t + " (" + k + ", " + m + ", holder) VALUES (?, ?, ?)",
                       {Value(key), Value(mark), Value(holder)});
  if (!taken) return WrapError(taken, text);
  return taken->affected_rows == 1;
}

// The holder is not checked, and finding no row to delete is still a success.
Status EndLeased(Executor& db, const LeasedRows& rows, std::uint32_t key, std::string_view mark) {
  auto ended = db.Exec("DELETE FROM " + std::string(rows.table) + " WHERE " + std::string(rows.key) + " = ? AND " +
                           std::string(rows.mark) + " = ?",
                       {Value(key), Value(mark)});
  if (!ended) return WrapError(ended, "cannot end a row of " + std::string(rows.table));
  NoteEnded();
  return {};
}

// All the conditions must hold together. Given living rows (A, m1), (A, m2) and (B, m3) of one
// key, beside A counts 1, and beside A with but m3 counts 0.
Result<std::uint64_t> LiveCount(Executor& db, const LeasedRows& rows, std::uint32_t key, std::string_view beside,
                                std::string_view but) {
  const std::string text = "cannot count the rows of " + std::string(rows.table);
  auto row =
      db.QueryRow("SELECT COUNT(*) AS n FROM " + std::string(rows.table) + " WHERE " + std::string(rows.key) +
                      " = ? AND holder <> ? AND " + std::string(rows.mark) + " <> ? AND " + rows.Live(db.dialect()),
                  {Value(key), Value(beside), Value(but)});
  if (!row) return WrapError(row, text);
  auto n = row->required<std::uint64_t>("n");
  if (!n) return WrapError(n, text);
  return *n;
}

// Also removes rows whose holder has no lease at all. A failure stops the sweep midway, which is
// harmless to counts, since the remaining rows already fail Live.
Status SweepLeases(Executor& db) {
  constexpr std::string_view kText = "cannot remove the leases that ran out";
  auto gone = db.Exec("DELETE FROM server_lease WHERE expires <= " + std::string(StoreNowMs(db.dialect())));
  if (!gone) return WrapError(gone, kText);
  for (const LeasedRows* rows : kLeasedRows) {
    if (rows->ends != LeasedRows::Ends::kWithHolder) continue;
    auto left = db.Exec("DELETE FROM " + std::string(rows->table) + " WHERE NOT " + rows->Live(db.dialect()));
    if (!left) return WrapError(left, kText);
  }
  return {};
}

Result<std::unique_ptr<ServerLease>> ServerLease::Take(Pool& pool, std::chrono::milliseconds bound, StoreClock* clock) {
  auto holder = NewHolder();
  if (!holder) return std::unexpected(holder.error());
  // A bound under 300 ms is raised to 300, which keeps renewals at least 100 ms apart.
  std::unique_ptr<ServerLease> lease(
      new ServerLease(pool, std::move(*holder), std::max(bound, decltype(bound){300}), clock));
  if (auto taken = lease->Renew(); !taken) return std::unexpected(taken.error());
  // What a dead server left goes off the way of the tables' readers.
  if (auto swept = SweepLeases(pool); !swept)
    config::log.Warn("the work in progress of servers whose lease ran out stays in the store: ", swept.error().text);
  // Set only after the first Renew, whose insert would otherwise be logged as a lease lost and
  // retaken. The thread reads it without a lock, so it must not change once the thread runs.
  lease->taken_ = true;
  lease->renewer_ = std::thread([l = lease.get()] { l->Renewing(); });
  return lease;
}

ServerLease::~ServerLease() { End(); }

namespace {

// One statement as a write of its own: run again when it clashed with another server's (a
// deadlock, or a conflict with a write certified on another node of a cluster).
Result<ExecResult> WriteOne(Pool& pool, const std::string& sql, std::initializer_list<Value> args) {
  const std::vector<Value> values(args);
  ExecResult out;
  auto written = pool.Write(
      [&](Executor& tx) -> Status {
        auto r = tx.Exec(sql, values);
        if (!r) return std::unexpected(std::move(r.error()));
        // Overwritten by each attempt, so the caller gets the result of the last run.
        out = *r;
        return {};
      },
      "cannot start transaction", "cannot commit transaction");
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

}  // namespace

Status ServerLease::Renew() {
  constexpr std::string_view kText = "cannot renew the server's lease";
  // The placeholder is the bound, added to the database's own time. It comes before the holder in
  // the update but after it in the insert, and the argument lists follow that order.
  const std::string expires = std::string(StoreNowMs(pool_.dialect())) + " + ?";
  auto renewed = WriteOne(pool_, "UPDATE server_lease SET expires = " + expires + " WHERE holder = ?",
                          {Value(static_cast<std::int64_t>(bound_.count())), Value(holder_)});
  if (!renewed) return WrapError(renewed, kText);
  // The clock is read again beside: a process's clock may be set while it runs.
  if (clock_ != nullptr)
    if (auto measured = clock_->Measure(pool_); !measured) config::log.Warn(measured.error().text);
  if (renewed->affected_rows == 1) return {};
  // None changed: the lease is new or gone (or MariaDB found its expiry unchanged).
  auto taken = WriteOne(pool_,
                        std::string(pool_.dialect() == Dialect::SQLite ? "INSERT OR IGNORE" : "INSERT IGNORE") +
                            " INTO server_lease (holder, expires) VALUES (?, " + expires + ")",
                        {Value(holder_), Value(static_cast<std::int64_t>(bound_.count()))});
  if (!taken) return WrapError(taken, kText);
  // One row inserted while taken_ is set means the lease had vanished. Zero rows means it was
  // there all along, which counts as renewed.
  if (taken->affected_rows == 1 && taken_)
    config::log.Error("the server's lease had run out and is taken again: other servers may have finished its work");
  return {};
}

void ServerLease::Renewing() {
  // A bound of 15000 ms renews every 5000 ms, so one failed round still leaves time for another
  // before the expiry.
  const auto every = bound_ / 3;
  std::unique_lock lock(mutex_);
  for (int round = 1; !wake_.wait_for(lock, every, [&] { return ended_; }); ++round) {
    // Released during the store calls so that End can set ended_ meanwhile; the wait checks the
    // flag before it sleeps again.
    lock.unlock();
    if (auto renewed = Renew(); !renewed) config::log.Error(renewed.error().text);
    // Now and then what servers that died left goes too; readers ignore it meanwhile.
    if (round % 10 == 0)
      if (auto swept = SweepLeases(pool_); !swept) config::log.Warn(swept.error().text);
    lock.lock();
  }
}

void ServerLease::End() {
  {
    std::lock_guard lock(mutex_);
    // The destructor's call after an explicit End stops here.
    if (ended_) return;
    ended_ = true;
  }
  wake_.notify_all();
  // Joined before the deletes, as a renewal still running could insert the lease again after it
  // was removed. The mutex must be free by now, because the thread locks it once more before it
  // leaves.
  if (renewer_.joinable()) renewer_.join();
  for (const LeasedRows* rows : kLeasedRows) {
    if (rows->ends != LeasedRows::Ends::kWithHolder) continue;
    if (auto gone = pool_.Exec("DELETE FROM " + std::string(rows->table) + " WHERE holder = ?", {Value(holder_)});
        !gone)
      config::log.Warn("the work in progress of the server stays in the store until its lease runs out: ",
                       gone.error().text);
  }
  NoteEnded();
  // Once this row is gone, rows settled by the next server count as dead at once, as do rows whose
  // delete failed above.
  if (auto gone = pool_.Exec("DELETE FROM server_lease WHERE holder = ?", {Value(holder_)}); !gone)
    config::log.Warn("the server's lease stays in the store until it runs out: ", gone.error().text);
}

}  // namespace datastore
