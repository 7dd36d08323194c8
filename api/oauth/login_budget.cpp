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
  b.at = now;
  return b;
}

void LoginBudget::prune(Clock::time_point now) {
  if (buckets_.size() < prune_at_) return;
  std::erase_if(buckets_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    return b.checking == 0 && b.left + std::chrono::duration<double>(now - b.at).count() * rate_ >= burst_;
  });
  prune_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

LoginBudget::Clock::duration LoginBudget::Admit(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  Bucket& b = at(address, now);
  // A whole budget means no failure lately: nothing in progress is counted.
  const double left = b.left >= burst_ ? b.left : b.left - static_cast<double>(b.checking);
  if (left < 1) {
    const double seconds = (1 - left) / rate_;
    return std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), Clock::duration(1));
  }
  ++b.checking;
  return Clock::duration::zero();
}

void LoginBudget::Done(const std::string& address, bool failed, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Bucket& b = at(address, now);
  if (b.checking > 0) --b.checking;
  // The debt is bounded, so that an address is kept out for at most about burst / rate.
  if (failed) b.left = std::max(-burst_, b.left - 1);
}

std::string ClientAddress(std::string_view peer) {
  if (peer.starts_with("ipv4:")) {
    peer.remove_prefix(5);
    return std::string(peer.substr(0, peer.rfind(':')));
  }
  if (peer.starts_with("ipv6:")) {
    peer.remove_prefix(5);
    // "[::1]:5000", or with the brackets escaped as some gRPC versions write them.
    for (const std::string_view close : {"]", "%5D", "%5d"})
      if (const auto end = peer.find(close); end != std::string_view::npos)
        return std::string(peer.substr(0, end + close.size()));
  }
  return std::string(peer);
}

}  // namespace api::oauth
