// Concurrent logins of one account take turns. A password check in progress is not a failure
// yet, so it never counts against the lock-out threshold; but no more checks run at once than
// the account may still fail before it locks, so that a burst of guesses never passes the
// threshold. The others wait in the order they came for a check to end, then look at the
// account again: locked by the failures counted meanwhile, or with room for their own check.
// A login waits as long as the checks before it keep ending, up to its own deadline.
//
//   auto turn = turns.Take(id, look, patience, deadline);   // look: the account's state, read now
//   if (turn.state == LoginTurns::kLocked) refuse();
//   ... check the password, count a failure, then let the turn go
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace api::oauth {

class LoginTurns {
 public:
  // What a look at the account finds: locked, or the failures it may still take before it locks
  // (none: it is never locked). An error text when the look failed.
  struct Look {
    bool locked = false;
    std::optional<std::uint32_t> left;
    std::string error;
  };
  using LookFn = std::function<Look()>;

  // kTimedOut: no check of the account ended for `patience`, or the wait was refused;
  // kDeadline: the caller's deadline came first.
  enum State { kTaken, kLocked, kTimedOut, kDeadline, kFailed };

  // A turn: while it is held, the account's check runs. It ends with the last copy.
  class Turn {
   public:
    State state = kFailed;
    std::string error;  // kFailed: what the look said

   private:
    friend class LoginTurns;
    std::shared_ptr<void> held_;
  };

  // Waits for a turn for account `id`, behind the logins of the account that came before it,
  // for `patience` after the latest check of the account ended, and never past `deadline`.
  // `look` is asked under the account's own lock, first and whenever the line moves. `wait`
  // runs once before the first wait (false: the turn is not waited for and the answer is
  // kTimedOut).
  Turn Take(std::uint32_t id, const LookFn& look, std::chrono::steady_clock::duration patience,
            std::optional<std::chrono::steady_clock::time_point> deadline, const std::function<bool()>& wait = {});

 private:
  struct Account {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint32_t running = 0;
    std::uint64_t ended_checks = 0;
    std::list<const void*> line;  // the logins waiting, in arrival order
    std::uint32_t users = 0;      // under the table's mutex: takers and holders of turns
  };
  std::shared_ptr<Account> enter(std::uint32_t id);
  void leave(std::uint32_t id);

  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Account>> accounts_;
};

}  // namespace api::oauth
