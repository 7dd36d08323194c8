#include "datastore/accountlock.h"

#include <chrono>
#include <string>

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

// Counts one failure at `now` in one transaction; with `refuse_locked`, an account locked before
// it is not counted and comes back with `reserved` false.
Result<AccountLock> countFailure(Pool& pool, std::uint32_t id, DateTime now, bool refuse_locked, bool* reserved) {
  auto tx = pool.Begin();
  if (!tx) return WrapError(tx, "cannot count the failed login");
  auto lock = read(*tx, id, true);
  if (!lock) return std::unexpected(lock.error());
  // A check that began before a concurrent failure locked the account ends here too: it is
  // counted, but neither lifts nor prolongs the lock that stands.
  const bool held = lock->Locked(now);
  if (reserved != nullptr) *reserved = !(held && refuse_locked);
  if (held && refuse_locked) return lock;
  lock->tries = lock->TriesAfterFailure(now);
  if (!held) lock->last_failure = now;
  auto written = tx->Exec("UPDATE identity_account SET lock_tries = ?, lock_at = ? WHERE id = ?",
                          {Value(lock->tries), Value(*lock->last_failure), Value(id)});
  if (!written) return WrapError(written, "cannot count the failed login");
  if (auto done = tx->Commit(); !done) return WrapError(done, "cannot count the failed login");
  return lock;
}

}  // namespace

Result<AccountLock> RecordLoginFailure(Pool& pool, std::uint32_t id, DateTime now) {
  return countFailure(pool, id, now, false, nullptr);
}

Result<LoginAttempt> ReserveLoginAttempt(Pool& pool, std::uint32_t id, DateTime now) {
  LoginAttempt attempt;
  auto lock = countFailure(pool, id, now, true, &attempt.reserved);
  if (!lock) return std::unexpected(lock.error());
  attempt.lock = *lock;
  return attempt;
}

Status ReleaseLoginAttempt(Executor& db, std::uint32_t id) {
  auto written = db.Exec(
      "UPDATE identity_account SET lock_at = CASE WHEN lock_tries <= 1 THEN NULL ELSE lock_at END,"
      " lock_tries = CASE WHEN lock_tries > 0 THEN lock_tries - 1 ELSE 0 END WHERE id = ?",
      {Value(id)});
  if (!written) return WrapError(written, "cannot release the login attempt");
  return {};
}

Status RecordLoginSuccess(Executor& db, std::uint32_t id) {
  auto written = db.Exec("UPDATE identity_account SET lock_tries = 0, lock_at = NULL WHERE id = ?", {Value(id)});
  if (!written) return WrapError(written, "cannot clear the failed logins");
  return {};
}

}  // namespace datastore
