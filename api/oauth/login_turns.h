// Concurrent logins of one account take turns. The store holds the truth: a login's check is
// reserved there before the service checks the password (datastore::ReserveLoginCheck), and no
// more checks run at once, in all the processes on the store, than the account may still fail
// before it locks. Here the logins of one process wait in the order they came, each up to its
// own deadline: the first in line asks the store, the others sleep until it is their turn. With
// no room, the first sleeps until a check of this process ends; only while the store counts
// checks that are not this process's (another server's, which ends unseen here) does it also
// look again, after a pause that grows from `relook` up to `relook_most` while nothing moves.
//
//   auto turn = turns.Take(id, reserve, deadline, wait);   // reserve: asks the store now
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
  // What asking the store finds: locked, a check taken (`reserved`: one that holds a row in the
  // store), or no room, with the checks in progress in the store and a mark of them that moves
  // when one ends. An error text when the store could not be asked.
  struct Look {
    bool locked = false;
    bool taken = false;
    bool reserved = false;
    std::uint64_t running = 0;  // checks in progress, in every process
    std::uint64_t mark = 0;
    std::string error;
  };
  using LookFn = std::function<Look()>;

  // kBusy: the wait was refused (`wait` said no); kDeadline: the caller's deadline came first.
  enum State { kTaken, kLocked, kBusy, kDeadline, kFailed };

  // A turn: while it is held, the account's check runs. It ends with the last copy.
  class Turn {
   public:
    State state = kFailed;
    std::string error;  // kFailed: what the look said

   private:
    friend class LoginTurns;
    std::shared_ptr<void> held_;
  };

  struct Relook {
    std::chrono::steady_clock::duration first = std::chrono::milliseconds(20);
    std::chrono::steady_clock::duration most = std::chrono::milliseconds(500);
  };
  LoginTurns() = default;
  explicit LoginTurns(Relook relook) : relook_(relook) {}

  // Waits for a turn for account `id`, behind the logins of the account that came before it,
  // never past `deadline`. `look` is asked under the account's own lock by the first in line
  // only. `wait` runs once before the first wait (false: the turn is not waited for and the
  // answer is kBusy).
  Turn Take(std::uint32_t id, const LookFn& look, std::chrono::steady_clock::time_point deadline,
            const std::function<bool()>& wait = {});

 private:
  struct Account {
    std::mutex mutex;
    std::condition_variable moved;  // a check of this process ended or the line moved
    std::uint64_t reserved = 0;     // turns of this process holding a row in the store
    std::list<const void*> line;    // the logins waiting, in arrival order
    std::uint32_t users = 0;        // under the table's mutex: takers and holders of turns
  };
  std::shared_ptr<Account> enter(std::uint32_t id);
  void leave(std::uint32_t id);

  const Relook relook_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Account>> accounts_;
};

}  // namespace api::oauth
