// Concurrent logins of one account take turns. The store holds the truth: a login's check is
// reserved there before the service checks the password (datastore::ReserveLoginCheck), and no
// more checks run at once, in all the processes on the store, than the account may still fail
// before it locks. Here the logins of one process wait in the order they came: the first in line
// asks the store, the others wait for it; with no room, it asks again when a check of this
// process ends, and every `poll` meanwhile for those of the others. A login waits as long as the
// checks before it keep ending, up to its own deadline.
//
//   auto turn = turns.Take(id, reserve, patience, deadline);   // reserve: asks the store now
//   if (turn.state == LoginTurns::kLocked) refuse();
//   ... check the password, end the reservation, then let the turn go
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
  // What asking the store finds: locked, a check taken, or no room, with a mark of the checks in
  // progress that moves when one ends. An error text when the store could not be asked.
  struct Look {
    bool locked = false;
    bool taken = false;
    std::uint64_t running = 0;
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
  // `look` is asked under the account's own lock by the first in line only: when it comes
  // first, when a check of this process ends, and every `poll`. `wait` runs once before the
  // first wait (false: the turn is not waited for and the answer is kTimedOut).
  Turn Take(std::uint32_t id, const LookFn& look, std::chrono::steady_clock::duration patience,
            std::optional<std::chrono::steady_clock::time_point> deadline, const std::function<bool()>& wait = {},
            std::chrono::steady_clock::duration poll = std::chrono::milliseconds(20));

 private:
  struct Account {
    std::mutex mutex;
    std::condition_variable ended;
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
