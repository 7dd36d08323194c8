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
    return b.admitted == 0 && b.left + std::chrono::duration<double>(now - b.at).count() * rate_ >= burst_;
  });
  prune_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

LoginBudget::Admission LoginBudget::Admit(const std::string& address, Clock::time_point now,
                                          std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  prune(now);
  Bucket& b = at(address, now);
  // Every login admitted and not yet done may still fail: it counts against what is left.
  const double left = b.left - static_cast<double>(b.admitted);
  if (left < 1) {
    const double seconds = (1 - left) / rate_;
    return {
        Admission::kRefused,
        std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                                  Clock::duration(1))};
  }
  ++b.admitted;
  const std::uint64_t ticket = b.next++;
  b.line.push_back(ticket);
  const auto mine = [&] { return b.running < at_once_ && b.line.front() == ticket; };
  bool turn = true;
  if (deadline)
    turn = moved_.wait_until(lock, *deadline, mine);
  else
    moved_.wait(lock, mine);
  b.line.erase(std::find(b.line.begin(), b.line.end(), ticket));
  if (!turn) {
    --b.admitted;
    moved_.notify_all();
    return {Admission::kDeadline, {}};
  }
  ++b.running;
  // The next in line may have room too.
  if (!b.line.empty()) moved_.notify_all();
  return {};
}

void LoginBudget::Done(const std::string& address, bool failed, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    Bucket& b = at(address, now);
    if (b.running > 0) --b.running;
    if (b.admitted > 0) --b.admitted;
    // The debt is bounded, so that an address is kept out for at most about burst / rate.
    if (failed) b.left = std::max(-burst_, b.left - 1);
  }
  moved_.notify_all();
}

}  // namespace api::oauth
