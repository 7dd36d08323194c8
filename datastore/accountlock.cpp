#include "datastore/accountlock.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "datastore/clusterlock.h"
#include "datastore/lease.h"
#include "datastore/useraccount.h"

namespace datastore {
namespace {

// The account's lock and where its login stands, with the store's clock in the same read: every
// time a server judges the lock by, and stamps into it, is the store's (lease.h), so that a server
// whose own clock is off neither frees a locked account nor counts a failure at another time.
std::string Select(Dialect dialect) {
  return "SELECT identity_account.lock_tries AS lock_tries, identity_account.lock_at AS lock_at,"
         " policy_account.lock_duration AS lock_duration, policy_account.lock_threshold AS lock_threshold,"
         " policy_account.lock_reset AS lock_reset,"
         " identity_account.tokens_from AS tokens_from, identity_account.login_changes AS login_changes, " +
         std::string(StoreNowMs(dialect)) +
         " AS store_now"
         " FROM identity_account"
         " LEFT JOIN policy ON policy.id = identity_account.policy_id"
         " LEFT JOIN policy_account ON policy_account.id = policy.policy_account_id"
         " WHERE identity_account.id = ?";
}

// Whether a reservation still counts: its check's own bound has not passed (bind the time), and
// the server that took it holds its lease (datastore/lease.h), so that a dead server's checks stop
// counting within the lease's bound.
std::string CheckCounts(Dialect dialect) { return "login_check.expires_at > ? AND " + kLoginCheckRows.Live(dialect); }

// Every statement on the logins' reservations, in one place. Taking one counts those of the
// account in the same statement, after the account's row is held, so that every reservation
// committed before is seen: bind the account, the bound, the holder, the account twice, the time
// and the room.
std::string TakeCheck(Dialect dialect) {
  return "INSERT INTO login_check (account_id, expires_at, holder) SELECT ?, ?, ? FROM identity_account"
         " WHERE identity_account.id = ? AND (SELECT COUNT(*) FROM login_check WHERE login_check.account_id = ? AND " +
         CheckCounts(dialect) + ") < ?";
}
// The checks that count (bind the account and the time), and a mark that moves when one ends.
std::string ChecksRunning(Dialect dialect) {
  return "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS latest FROM login_check WHERE account_id = ? AND " +
         CheckCounts(dialect);
}
// The account's reservations that count no more (bind the account and the time).
std::string ChecksRunOut(Dialect dialect) {
  return "DELETE FROM login_check WHERE account_id = ? AND NOT (" + CheckCounts(dialect) + ")";
}
constexpr const char* kGiveBackCheck = "DELETE FROM login_check WHERE id = ?";

std::uint32_t number(const Row& row, const char* column) {
  // An unreadable count (the column is text on MySQL) counts as none rather than keeping the
  // user out for ever.
  auto v = row.get<std::uint32_t>(column);
  return v && *v ? **v : 0;
}

// The account's lock and where its login stands, as one read finds them.
struct Account {
  AccountLock lock;
  LoginStamp stamp;
};

// `at`: the time to judge the lock at; nullopt: the store's clock at the read.
Result<Account> read(Executor& db, std::uint32_t id, bool forUpdate, std::optional<DateTime> at) {
  std::string sql = Select(db.dialect());
  if (forUpdate && db.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto row = db.QueryRow(sql, {Value(id)});
  if (!row) return WrapError(row, "cannot get user account lock");
  Account account;
  AccountLock& lock = account.lock;
  lock.tries = number(*row, "lock_tries");
  if (auto at = row->get<DateTime>("lock_at"); at && *at) lock.last_failure = **at;
  lock.duration = number(*row, "lock_duration");
  lock.threshold = number(*row, "lock_threshold");
  lock.reset = number(*row, "lock_reset");
  auto from = row->get<std::int64_t>("tokens_from");
  if (!from) return WrapError(from, "cannot get user account lock");
  auto changes = row->required<std::int64_t>("login_changes");
  if (!changes) return WrapError(changes, "cannot get user account lock");
  account.stamp = LoginStamp{*from, *changes};
  if (at) {
    lock.at = *at;
  } else {
    auto now = row->required<std::int64_t>("store_now");
    if (!now) return WrapError(now, "cannot get user account lock");
    lock.at = DateTime(std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(*now)));
  }
  return account;
}

Status giveBack(Executor& db, std::uint64_t check, const char* context) {
  if (check == 0) return {};
  if (auto gone = db.Exec(kGiveBackCheck, {Value(check)}); !gone) return WrapError(gone, context);
  return {};
}

}  // namespace

bool AccountLock::LockedNow() const { return Locked(at); }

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

Result<AccountLock> GetAccountLock(Executor& db, std::uint32_t id, std::optional<DateTime> at) {
  auto account = read(db, id, false, at);
  if (!account) return std::unexpected(account.error());
  return account->lock;
}

namespace {

// Counts one failure at the lock's time on the account read for update in `tx`. A check that
// began before a concurrent failure locked the account ends here too: it is counted, but neither
// lifts nor prolongs the lock that stands.
Status count(Executor& tx, std::uint32_t id, AccountLock& lock) {
  const DateTime now = lock.at;
  const bool held = lock.Locked(now);
  lock.tries = lock.TriesAfterFailure(now);
  if (!held) lock.last_failure = now;
  auto written = tx.Exec("UPDATE identity_account SET lock_tries = ?, lock_at = ? WHERE id = ?",
                         {Value(lock.tries), Value(*lock.last_failure), Value(id)});
  if (!written) return WrapError(written, "cannot count the failed login");
  return {};
}

// fn over the account's lock as read under its row's lock, in one write: the lock as fn left it.
Result<AccountLock> write_lock(Pool& pool, std::uint32_t id, std::optional<DateTime> at, const char* context,
                               const std::function<Status(Executor&, Account&)>& fn) {
  Account account;
  auto written = pool.Write(
      [&](Executor& tx) -> Status {
        auto read_now = read(tx, id, true, at);
        if (!read_now) return std::unexpected(read_now.error());
        account = *read_now;
        return fn(tx, account);
      },
      context, context);
  if (!written) return std::unexpected(written.error());
  return account.lock;
}

}  // namespace

Result<AccountLock> RecordLoginFailure(Pool& pool, std::uint32_t id, std::optional<DateTime> at) {
  return write_lock(pool, id, at, "cannot count the failed login",
                    [&](Executor& tx, Account& account) { return count(tx, id, account.lock); });
}

Result<LoginCheck> ReserveLoginCheck(Pool& pool, std::uint32_t account, std::chrono::seconds bound,
                                     std::string_view holder, std::optional<DateTime> at) {
  constexpr const char* kCannot = "cannot reserve the login's check";
  // No lease, no reservation: one that names no living server would count for nothing.
  if (holder.empty()) return std::unexpected(MakeError(ErrorKind::Argument, std::string(kCannot) + ": no lease"));
  LoginCheck check;
  auto written = write_lock(pool, account, at, kCannot, [&](Executor& tx, Account& held) -> Status {
    const AccountLock& lock = held.lock;
    const DateTime now = lock.at;
    const DateTime until = now + bound;
    check = LoginCheck{};
    check.stamp = held.stamp;
    if (lock.Locked(now)) {
      check.state = LoginCheck::kLocked;
      return {};
    }
    if (lock.threshold == 0) {
      check.state = LoginCheck::kTaken;
      return {};
    }
    check.left = lock.threshold - std::min(lock.threshold, lock.TriesAfterFailure(now) - 1);
    // The account's row lock holds on this node only: reservations through other nodes of a
    // cluster are kept apart by a row each of them writes, so that one of two at once runs again
    // and counts the other's check.
    if (tx.dialect() == Dialect::MySQL) {
      if (auto turn = TouchTurn(tx, "login." + std::to_string(account)); !turn) return WrapError(turn, kCannot);
    }
    auto taken =
        tx.Exec(TakeCheck(tx.dialect()), {Value(account), Value(until), Value(holder), Value(account), Value(account),
                                          Value(now), Value(static_cast<std::uint64_t>(check.left))});
    if (!taken) return WrapError(taken, kCannot);
    if (taken->affected_rows == 1) {
      check.state = LoginCheck::kTaken;
      check.id = taken->last_insert_id;
      return {};
    }
    // No room: nothing is taken. The reservations that ran out (a process that died) go now,
    // off the way of a login that finds room.
    auto running = tx.QueryRow(ChecksRunning(tx.dialect()), {Value(account), Value(now)});
    if (!running) return WrapError(running, kCannot);
    const auto n = running->get<std::uint64_t>("n");
    const auto latest = running->get<std::uint64_t>("latest");
    if (!n || !*n || !latest || !*latest)
      return std::unexpected(MakeError(ErrorKind::Other, std::string(kCannot) + ": unreadable count"));
    check.state = LoginCheck::kFull;
    check.running = **n;
    check.mark = (**latest << 16) ^ **n;
    if (auto gone = tx.Exec(ChecksRunOut(tx.dialect()), {Value(account), Value(now)}); !gone)
      return WrapError(gone, kCannot);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return check;
}

Result<AccountLock> EndLoginCheck(Pool& pool, std::uint32_t account, std::uint64_t check, CheckEnd end,
                                  std::optional<DateTime> at) {
  constexpr const char* kCannot = "cannot end the login's check";
  if (end == CheckEnd::kNone) {
    if (auto given = giveBack(pool, check, kCannot); !given) return std::unexpected(given.error());
    return AccountLock{};
  }
  return write_lock(pool, account, at, kCannot, [&](Executor& tx, Account& held) -> Status {
    if (auto given = giveBack(tx, check, kCannot); !given) return given;
    return count(tx, account, held.lock);
  });
}

Result<RightLogin> EndRightLogin(Pool& pool, std::uint32_t account, std::uint64_t check, const LoginStamp& seen,
                                 std::int64_t token_at, std::optional<DateTime> at) {
  constexpr const char* kCannot = "cannot end the login's check";
  RightLogin ended;
  auto written = write_lock(pool, account, at, kCannot, [&](Executor& tx, Account& held) -> Status {
    ended.noted = false;
    if (auto given = giveBack(tx, check, kCannot); !given) return given;
    // A right password never lets a locked account in, and clears nothing then.
    AccountLock& lock = held.lock;
    if (lock.LockedNow()) return {};
    if (lock.tries != 0 || lock.last_failure) {
      if (auto cleared = RecordLoginSuccess(tx, account); !cleared) return cleared;
      lock.tries = 0;
      lock.last_failure.reset();
    }
    if (held.stamp.changes != seen.changes || held.stamp.tokens_from != seen.tokens_from) return {};
    if (auto noted = NoteTokenIssued(tx, account, token_at); !noted) return noted;
    ended.noted = true;
    return {};
  });
  if (!written) return std::unexpected(written.error());
  ended.lock = *written;
  return ended;
}

Status RecordLoginSuccess(Executor& db, std::uint32_t id) {
  auto written = db.Exec("UPDATE identity_account SET lock_tries = 0, lock_at = NULL WHERE id = ?", {Value(id)});
  if (!written) return WrapError(written, "cannot clear the failed logins");
  return {};
}

}  // namespace datastore
