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
// Every time these judge by and stamp is the store's clock, read with the account (lease.h): servers
// whose own clocks differ by an hour still agree on the lock, the count and the checks at once.
// `at`, where a call takes one, replaces it with a time of the caller's (a test's) choosing.
//
//   auto check = datastore::ReserveLoginCheck(pool, id, bound, holder);   // before the service checks
//   if (check && check->state == datastore::LoginCheck::kLocked) refuse();
//   ... check the password, then datastore::EndRightLogin(pool, id, check->id, check->stamp, token_at)
//   or datastore::EndLoginCheck(pool, id, check->id, end)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "datastore/pool.h"
#include "datastore/useraccount.h"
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
  DateTime at{};                         // the store's time the lock was read and judged at

  bool Locked(DateTime now) const;
  // Locked at the time it was read.
  bool LockedNow() const;
  // The count after one more failure at `now`.
  std::uint32_t TriesAfterFailure(DateTime now) const;
};

// NoRows inside "cannot get user account lock: ..." when the account is not there.
Result<AccountLock> GetAccountLock(Executor& db, std::uint32_t id, std::optional<DateTime> at = std::nullopt);

// Counts one wrong password, in one transaction so that concurrent failures are all counted.
// Returns the state after it.
Result<AccountLock> RecordLoginFailure(Pool& pool, std::uint32_t id, std::optional<DateTime> at = std::nullopt);

// A login's check of the password, reserved in the store before the service checks it: under
// the account's row lock, the checks in progress (from any process on the store) are counted,
// and one more is taken only while fewer run than the account may still fail before it locks,
// so that however many processes check at once, no burst of guesses passes the threshold. A
// check in progress is no failure: the count moves only when it ends. A reservation counts only
// while the lease of its server (`holder`, datastore/lease.h) lives, so that those of a process
// that died stop counting within the lease's bound, and never past `bound` from now, the check's
// own bound. An empty `holder` (no lease) takes nothing and fails.
// The read that locks the account takes the reservation in one more statement, and tells where
// the login stands (LoginStamp) before its password is checked.
struct LoginCheck {
  enum State { kTaken, kLocked, kFull };
  State state = kFull;
  std::uint64_t id = 0;       // kTaken: the reservation (0: the account never locks; none held)
  std::uint64_t running = 0;  // kFull: the checks in progress, of every process
  std::uint64_t mark = 0;     // kFull: a mark of the checks in progress; it moves when one ends
  std::uint32_t left = 0;     // the failures the account may still take before it locks
  LoginStamp stamp;
};
Result<LoginCheck> ReserveLoginCheck(Pool& pool, std::uint32_t account, std::chrono::seconds bound,
                                     std::string_view holder, std::optional<DateTime> at = std::nullopt);

// How a reserved check ended other than right (EndRightLogin): a wrong password (counted), or no
// check at all (the service failed: nothing is counted).
enum class CheckEnd { kWrong, kNone };
// Gives back the reservation and counts the end in one transaction; the state after it.
Result<AccountLock> EndLoginCheck(Pool& pool, std::uint32_t account, std::uint64_t check, CheckEnd end,
                                  std::optional<DateTime> at = std::nullopt);

// The end of a right password's check, in one transaction: the reservation given back, the count
// cleared (unless the account is locked now: then nothing changes and the lock comes back), and
// the token issued at `token_at` noted while the login stands where it stood at `seen`
// (NoteTokenIssuedSince). `noted` false: locked now (nothing cleared), or changed meanwhile.
struct RightLogin {
  AccountLock lock;
  bool noted = false;
};
Result<RightLogin> EndRightLogin(Pool& pool, std::uint32_t account, std::uint64_t check, const LoginStamp& seen,
                                 std::int64_t token_at, std::optional<DateTime> at = std::nullopt);

// Clears the count after a right password.
Status RecordLoginSuccess(Executor& db, std::uint32_t id);

}  // namespace datastore
