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

LoginTurns::Turn LoginTurns::Take(std::uint32_t id, const LookFn& look, std::chrono::steady_clock::duration patience,
                                  std::optional<std::chrono::steady_clock::time_point> deadline,
                                  const std::function<bool()>& wait, std::chrono::steady_clock::duration poll) {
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
          ++account->ended_checks;
        }
        account->ended.notify_all();
      }
      turns.leave(id);
    }
  };
  auto entry = std::make_shared<Entry>(*this, id, account);
  Turn turn;
  std::unique_lock lock(account->mutex);
  const auto place = account->line.insert(account->line.end(), entry.get());
  // Out of the line, whatever the answer: the next one looks again when this one was first.
  const auto out = [&](State state) {
    const bool first = account->line.front() == entry.get();
    account->line.erase(place);
    if (first) account->ended.notify_all();
    turn.state = state;
    return turn;
  };
  bool waited = false;
  std::uint64_t ended = account->ended_checks;
  std::optional<std::uint64_t> running;  // the store's mark, as the first in line saw it last
  auto stalled = std::chrono::steady_clock::now() + patience;
  while (true) {
    const bool first = account->line.front() == entry.get();
    if (first) {
      Look now = look();
      if (!now.error.empty()) {
        turn.error = std::move(now.error);
        return out(kFailed);
      }
      if (now.locked) return out(kLocked);
      if (now.taken) {
        entry->holds = true;
        out(kTaken);
        turn.held_ = std::move(entry);
        return turn;
      }
      // A check that ended in another process moves the mark.
      if (running && *running != now.running) stalled = std::chrono::steady_clock::now() + patience;
      running = now.running;
    }
    if (!waited) {
      waited = true;
      if (wait && !wait()) return out(kTimedOut);
    }
    auto until = deadline ? std::min(stalled, *deadline) : stalled;
    if (first) until = std::min(until, std::chrono::steady_clock::now() + poll);
    // Woken when a check ends or the line moves; the first in line asks again either way.
    if (account->ended.wait_until(lock, until) == std::cv_status::timeout) {
      const auto at = std::chrono::steady_clock::now();
      if (deadline && at >= *deadline) return out(kDeadline);
      if (at >= stalled && account->ended_checks == ended) return out(kTimedOut);
    }
    if (account->ended_checks != ended) {
      ended = account->ended_checks;
      stalled = std::chrono::steady_clock::now() + patience;
    }
  }
}

}  // namespace api::oauth
