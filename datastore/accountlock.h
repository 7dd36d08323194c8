// The account-lock policy of the login: wrong passwords are counted on the account, and at the
// threshold of the account's policy the account is refused for a while.
//
// The account keeps the count in `lock_tries` and the time of the latest counted failure in
// `lock_at`; the account is locked while the count has reached the threshold and that failure
// is less than `lock_duration` seconds old. A failure more than `lock_reset` seconds after the
// previous one, or the first failure after a lock has run out, starts the count again; a
// failure counted while the lock stands (a check that began before it) leaves `lock_at` as it
// is; a success clears both.
//
//   auto attempt = datastore::ReserveLoginAttempt(pool, id, now);   // counted before the check
//   if (attempt && !attempt->reserved) refuse();                     // locked
//   ... check the password; when right: datastore::RecordLoginSuccess(pool, id)
#pragma once

#include <cstdint>
#include <optional>

#include "datastore/db.h"
#include "datastore/value.h"

namespace datastore {

// The account's lock fields and the account-lock sub-policy its policy names; an account
// without a policy (or whose policy has none) has threshold 0 and is never locked.
struct AccountLock {
  std::uint32_t tries = 0;
  std::optional<DateTime> last_failure;  // lock_at
  std::uint32_t duration = 0;            // seconds locked
  std::uint32_t threshold = 0;           // failures that lock; 0: never
  std::uint32_t reset = 0;               // seconds without failure that clear the count; 0: never

  bool Locked(DateTime now) const;
  // The count after one more failure at `now`.
  std::uint32_t TriesAfterFailure(DateTime now) const;
};

// NoRows inside "cannot get user account lock: ..." when the account is not there.
Result<AccountLock> GetAccountLock(Executor& db, std::uint32_t id);

// Counts one wrong password at `now`, in one transaction so that concurrent failures are all
// counted. Returns the state after it.
Result<AccountLock> RecordLoginFailure(Pool& pool, std::uint32_t id, DateTime now);

// The login's reservation: before a password is checked, the attempt is counted as a failure in
// the same transaction that reads the lock, so that concurrent attempts can never pass the
// threshold (at most `threshold` checks reach the password service, none while locked). A
// right password then clears the count with RecordLoginSuccess.
struct LoginAttempt {
  bool reserved = false;  // false: the account was locked; nothing was counted
  AccountLock lock;       // the state after the reservation (before it when refused)
};
Result<LoginAttempt> ReserveLoginAttempt(Pool& pool, std::uint32_t id, DateTime now);
// Gives back a reserved attempt whose check never took place (the service failed): a failure
// of the service is not a wrong password.
Status ReleaseLoginAttempt(Executor& db, std::uint32_t id);

// Clears the count after a right password.
Status RecordLoginSuccess(Executor& db, std::uint32_t id);

}  // namespace datastore
