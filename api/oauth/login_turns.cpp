#include "api/oauth/login_turns.h"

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

LoginTurns::Turn LoginTurns::Take(std::uint32_t id, const LookFn& look, std::chrono::steady_clock::time_point until,
                                  const std::function<bool()>& wait) {
  std::shared_ptr<Account> account = enter(id);
  // Leaves the table when the last taker or holder of the account is done.
  struct Entry {
    Entry(LoginTurns& t, std::uint32_t i, std::shared_ptr<Account> a) : turns(t), id(i), account(std::move(a)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    LoginTurns& turns;
    std::uint32_t id;
    std::shared_ptr<Account> account;
    bool holds = false;
    ~Entry() {
      if (holds) {
        {
          std::lock_guard lock(account->mutex);
          --account->running;
        }
        account->ended.notify_all();
      }
      turns.leave(id);
    }
  };
  auto entry = std::make_shared<Entry>(*this, id, account);
  Turn turn;
  std::unique_lock lock(account->mutex);
  bool waited = false;
  while (true) {
    Look now = look();
    if (!now.error.empty()) {
      turn.error = std::move(now.error);
      return turn;
    }
    if (now.locked) {
      turn.state = kLocked;
      return turn;
    }
    if (!now.left || account->running < *now.left) {
      ++account->running;
      entry->holds = true;
      turn.state = kTaken;
      turn.held_ = std::move(entry);
      return turn;
    }
    if (!waited) {
      waited = true;
      if (wait && !wait()) {
        turn.state = kTimedOut;
        return turn;
      }
    }
    // Woken when a check ends; the account is looked at again either way.
    if (account->ended.wait_until(lock, until) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      turn.state = kTimedOut;
      return turn;
    }
  }
}

}  // namespace api::oauth
