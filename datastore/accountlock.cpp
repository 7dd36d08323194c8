#include "datastore/accountlock.h"

#include <chrono>
#include <functional>
#include <string>

#include "datastore/lease.h"

namespace datastore {
namespace {

constexpr const char* kSelect =
    "SELECT identity_account.lock_tries AS lock_tries, identity_account.lock_at AS lock_at,"
    " policy_account.lock_duration AS lock_duration, policy_account.lock_threshold AS lock_threshold,"
    " policy_account.lock_reset AS lock_reset"
    " FROM identity_account"
    " LEFT JOIN policy ON policy.id = identity_account.policy_id"
    " LEFT JOIN policy_account ON policy_account.id = policy.policy_account_id"
    " WHERE identity_account.id = ?";

std::uint32_t number(const Row& row, const char* column) {
  // An unreadable count (the column is text on MySQL) counts as none rather than keeping the
  // user out for ever.
  auto v = row.get<std::uint32_t>(column);
  return v && *v ? **v : 0;
}

Result<AccountLock> read(Executor& db, std::uint32_t id, bool forUpdate) {
  std::string sql = kSelect;
  if (forUpdate && db.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto row = db.QueryRow(sql, {Value(id)});
  if (!row) return WrapError(row, "cannot get user account lock");
  AccountLock lock;
  lock.tries = number(*row, "lock_tries");
  if (auto at = row->get<DateTime>("lock_at"); at && *at) lock.last_failure = **at;
  lock.duration = number(*row, "lock_duration");
  lock.threshold = number(*row, "lock_threshold");
  lock.reset = number(*row, "lock_reset");
  return lock;
}

// Whether a reservation still counts: its check's own bound has not passed (bind the time), and
// the server that took it holds its lease (datastore/lease.h), so that a dead server's checks stop
// counting within the lease's bound.
std::string CheckCounts(Dialect dialect) {
  return "login_check.expires_at > ? AND " + LiveHolder(dialect, "login_check.holder");
}

}  // namespace

bool AccountLock::Locked(DateTime now) const {
  if (threshold == 0 || tries < threshold || !last_failure) return false;
  return now < *last_failure + std::chrono::seconds(duration);
}

std::uint32_t AccountLock::TriesAfterFailure(DateTime now) const {
  if (Locked(now)) return tries + 1;
  const bool lockOver = threshold != 0 && tries >= threshold;
  const bool quiet = reset != 0 && last_failure && now >= *last_failure + std::chrono::seconds(reset);
  if (!last_failure || lockOver || quiet) return 1;
  return tries + 1;
}

Result<AccountLock> GetAccountLock(Executor& db, std::uint32_t id) { return read(db, id, false); }

namespace {

// Counts one failure at `now` on the account read for update in `tx`. A check that began before
// a concurrent failure locked the account ends here too: it is counted, but neither lifts nor
// prolongs the lock that stands.
Status count(Executor& tx, std::uint32_t id, AccountLock& lock, DateTime now) {
  const bool held = lock.Locked(now);
  lock.tries = lock.TriesAfterFailure(now);
  if (!held) lock.last_failure = now;
  auto written = tx.Exec("UPDATE identity_account SET lock_tries = ?, lock_at = ? WHERE id = ?",
                         {Value(lock.tries), Value(*lock.last_failure), Value(id)});
  if (!written) return WrapError(written, "cannot count the failed login");
  return {};
}

// fn over the account's lock as read under its row's lock, in one write: the lock as fn left it.
Result<AccountLock> write_lock(Pool& pool, std::uint32_t id, const char* context,
                               const std::function<Status(Executor&, AccountLock&)>& fn) {
  AccountLock lock;
  auto written = pool.Write(
      [&](Executor& tx) -> Status {
        auto read_now = read(tx, id, true);
        if (!read_now) return std::unexpected(read_now.error());
        lock = *read_now;
        return fn(tx, lock);
      },
      context, context);
  if (!written) return std::unexpected(written.error());
  return lock;
}

}  // namespace

Result<AccountLock> RecordLoginFailure(Pool& pool, std::uint32_t id, DateTime now) {
  return write_lock(pool, id, "cannot count the failed login",
                    [&](Executor& tx, AccountLock& lock) { return count(tx, id, lock, now); });
}

Result<LoginCheck> ReserveLoginCheck(Pool& pool, std::uint32_t account, DateTime now, DateTime until,
                                     std::string_view holder) {
  constexpr const char* kCannot = "cannot reserve the login's check";
  LoginCheck check;
  auto written = write_lock(pool, account, kCannot, [&](Executor& tx, AccountLock& lock) -> Status {
    check = LoginCheck{};
    if (lock.Locked(now)) {
      check.state = LoginCheck::kLocked;
      return {};
    }
    if (lock.threshold == 0) {
      check.state = LoginCheck::kTaken;
      return {};
    }
    check.left = lock.threshold - std::min(lock.threshold, lock.TriesAfterFailure(now) - 1);
    // Read after the account's row is held: every reservation committed before is seen.
    auto running =
        tx.QueryRow("SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS latest FROM login_check WHERE account_id = ? AND " +
                        CheckCounts(tx.dialect()),
                    {Value(account), Value(now)});
    if (!running) return WrapError(running, kCannot);
    const auto n = running->get<std::uint64_t>("n");
    const auto latest = running->get<std::uint64_t>("latest");
    if (!n || !*n || !latest || !*latest)
      return std::unexpected(MakeError(ErrorKind::Other, std::string(kCannot) + ": unreadable count"));
    if (**n >= check.left) {
      // Nothing is taken. The reservations that ran out (a process that died) go now, off the
      // way of a login that finds room.
      check.state = LoginCheck::kFull;
      check.running = (**latest << 16) ^ **n;
      if (auto gone =
              tx.Exec("DELETE FROM login_check WHERE account_id = ? AND NOT (" + CheckCounts(tx.dialect()) + ")",
                      {Value(account), Value(now)});
          !gone)
        return WrapError(gone, kCannot);
      return {};
    }
    auto taken = tx.Exec("INSERT INTO login_check (account_id, expires_at, holder) VALUES (?, ?, ?)",
                         {Value(account), Value(until), Value(holder)});
    if (!taken) return WrapError(taken, kCannot);
    check.state = LoginCheck::kTaken;
    check.id = taken->last_insert_id;
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return check;
}

Result<AccountLock> EndLoginCheck(Pool& pool, std::uint32_t account, std::uint64_t check, CheckEnd end, DateTime now) {
  constexpr const char* kCannot = "cannot end the login's check";
  const auto giveBack = [&]() -> Status {
    if (check == 0) return {};
    if (auto gone = pool.Exec("DELETE FROM login_check WHERE id = ?", {Value(check)}); !gone)
      return WrapError(gone, kCannot);
    return {};
  };
  if (end == CheckEnd::kNone) {
    if (auto given = giveBack(); !given) return std::unexpected(given.error());
    return AccountLock{};
  }
  if (end == CheckEnd::kRight) {
    // No count to clear (the common right login), or a lock that stands: giving the reservation
    // back is all. While it was held, the checks beside it could not fail up to the lock.
    auto lock = read(pool, account, false);
    if (!lock) return std::unexpected(lock.error());
    if (lock->Locked(now) || (lock->tries == 0 && !lock->last_failure)) {
      if (auto given = giveBack(); !given) return std::unexpected(given.error());
      return lock;
    }
  }
  return write_lock(pool, account, kCannot, [&](Executor& tx, AccountLock& lock) -> Status {
    if (check != 0)
      if (auto gone = tx.Exec("DELETE FROM login_check WHERE id = ?", {Value(check)}); !gone)
        return WrapError(gone, kCannot);
    if (end == CheckEnd::kWrong) return count(tx, account, lock, now);
    if (lock.Locked(now)) return {};
    if (auto cleared = RecordLoginSuccess(tx, account); !cleared) return cleared;
    lock.tries = 0;
    lock.last_failure.reset();
    return {};
  });
}

Status RecordLoginSuccess(Executor& db, std::uint32_t id) {
  auto written = db.Exec("UPDATE identity_account SET lock_tries = 0, lock_at = NULL WHERE id = ?", {Value(id)});
  if (!written) return WrapError(written, "cannot clear the failed logins");
  return {};
}

}  // namespace datastore
