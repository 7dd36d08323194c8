#include "api/oauth/login_budget.h"

#include <algorithm>

namespace api::oauth {

LoginBudget::Bucket& LoginBudget::at(const std::string& address, Clock::time_point now) {
  auto [it, made] = buckets_.try_emplace(address);
  Bucket& b = it->second;
  if (made) {
    b.left = burst_;
  } else {
    const double grown = std::chrono::duration<double>(now - b.at).count() * rate_;
    b.left = std::min(burst_, b.left + std::max(0.0, grown));
  }
  b.at = std::max(b.at, now);
  return b;
}

void LoginBudget::prune(Clock::time_point now) {
  if (buckets_.size() < prune_at_) return;
  std::erase_if(buckets_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    return b.running == 0 && b.line.empty() &&
           b.left + std::chrono::duration<double>(now - b.at).count() * rate_ >= burst_;
  });
  prune_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

LoginBudget::Clock::duration LoginBudget::comeBack(double left) const {
  const double seconds = (1 - left) / rate_;
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                                   Clock::duration(1));
}

LoginBudget::Admission LoginBudget::Admit(const std::string& address, Clock::time_point now,
                                          std::optional<Clock::time_point> deadline, std::size_t share) {
  std::unique_lock lock(mutex_);
  prune(now);
  Bucket& b = at(address, now);
  // Spent: refused whatever runs. A failing address is refused too past what it has left with
  // every check before it counted as a failure (it goes on only if those end right), or past its
  // share with those before it: while it waited it would hold a worker, as each of a guessing
  // burst would.
  const auto refused = [&](std::size_t ahead) {
    if (b.left < 1) return true;
    if (b.left >= burst_) return false;
    const std::size_t before = b.running + ahead;
    return static_cast<double>(before) + 1 > b.left || before + 1 > share;
  };
  if (refused(b.line.size())) return {Admission::kRefused, comeBack(b.left)};
  const std::uint64_t ticket = b.next++;
  b.line.push_back(ticket);
  const auto ahead = [&] {
    return static_cast<std::size_t>(std::find(b.line.begin(), b.line.end(), ticket) - b.line.begin());
  };
  // The first in line goes once every check before it could fail without spending past the
  // budget and the address has room for one more; any waiter leaves once it is refused.
  const auto mine = [&] {
    const std::size_t before = ahead();
    if (refused(before)) return true;
    if (before != 0) return false;
    const std::size_t room = std::min(share, b.left < burst_ ? std::size_t{1} : at_once_);
    return b.running < std::max<std::size_t>(room, 1) && b.left - static_cast<double>(b.running) >= 1;
  };
  bool turn = true;
  if (deadline)
    turn = b.moved.wait_until(lock, *deadline, mine);
  else
    b.moved.wait(lock, mine);
  const bool out = turn && refused(ahead());
  b.line.erase(std::find(b.line.begin(), b.line.end(), ticket));
  // The next in line looks again whatever this one's answer.
  if (!b.line.empty()) b.moved.notify_all();
  if (!turn) return {Admission::kDeadline, {}};
  if (out) return {Admission::kRefused, comeBack(b.left)};
  ++b.running;
  return {};
}

void LoginBudget::Done(const std::string& address, bool failed, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Bucket& b = at(address, now);
  if (b.running > 0) --b.running;
  // The debt is bounded, so that an address is kept out for at most about burst / rate.
  if (failed) b.left = std::max(-burst_, b.left - 1);
  // Under the lock: the bucket may be pruned once it is let go.
  if (!b.line.empty()) b.moved.notify_all();
}

}  // namespace api::oauth
