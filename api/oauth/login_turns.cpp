#include "api/oauth/login_turns.h"

#include <algorithm>

namespace api::oauth {

std::shared_ptr<LoginTurns::Account> LoginTurns::enter(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto& account = accounts_[id];
  if (!account) account = std::make_shared<Account>();
  ++account->users;
  return account;
}

void LoginTurns::leave(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(id);
  if (it != accounts_.end() && --it->second->users == 0) accounts_.erase(it);
}

LoginTurns::Turn LoginTurns::Take(std::uint32_t id, const LookFn& look, std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& wait) {
  std::shared_ptr<Account> account = enter(id);
  // Leaves the table when the last taker or holder of the account is done; a holder's end wakes
  // the first in line.
  struct Entry {
    Entry(LoginTurns& t, std::uint32_t i, std::shared_ptr<Account> a) : turns(t), id(i), account(std::move(a)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    LoginTurns& turns;
    std::uint32_t id;
    std::shared_ptr<Account> account;
    bool holds = false, reserved = false;
    ~Entry() {
      if (holds) {
        {
          std::lock_guard lock(account->mutex);
          if (reserved) --account->reserved;
        }
        account->moved.notify_all();
      }
      turns.leave(id);
    }
  };
  auto entry = std::make_shared<Entry>(*this, id, account);
  Turn turn;
  std::unique_lock lock(account->mutex);
  const auto place = account->line.insert(account->line.end(), entry.get());
  // Out of the line, whatever the answer: the next one looks when this one was first.
  const auto out = [&](State state) {
    const bool first = account->line.front() == entry.get();
    account->line.erase(place);
    if (first) account->moved.notify_all();
    turn.state = state;
    return turn;
  };
  bool waited = false;
  std::optional<std::uint64_t> mark;  // the store's, as the first in line saw it last
  auto pause = relook_.first;
  while (true) {
    std::optional<std::chrono::steady_clock::time_point> relook;
    if (account->line.front() == entry.get()) {
      Look now = look();
      if (!now.error.empty()) {
        turn.error = std::move(now.error);
        return out(kFailed);
      }
      if (now.locked) return out(kLocked);
      if (now.taken) {
        entry->holds = true;
        entry->reserved = now.reserved;
        if (now.reserved) ++account->reserved;
        out(kTaken);
        turn.held_ = std::move(entry);
        return turn;
      }
      // A check of this process ends here, and wakes this one; one of another process is seen
      // only by looking again, the sooner the more lately the store's checks moved.
      if (now.running > account->reserved) {
        if (mark && *mark != now.mark) pause = relook_.first;
        relook = std::chrono::steady_clock::now() + pause;
        pause = std::min(relook_.most, 2 * pause);
      }
      // The store is asked under the account's lock, which a check of this process takes to
      // end: one that ended meanwhile wakes this one below.
      mark = now.mark;
    }
    if (!waited) {
      waited = true;
      if (wait && !wait()) return out(kBusy);
    }
    const auto until = relook ? std::min(*relook, deadline) : deadline;
    if (account->moved.wait_until(lock, until) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return out(kDeadline);
  }
}

}  // namespace api::oauth
