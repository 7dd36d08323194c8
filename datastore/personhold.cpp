#include "datastore/personhold.h"

#include <algorithm>
#include <utility>

namespace datastore {

PersonHolds::Held& PersonHolds::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    holds_ = other.holds_;
    people_ = std::move(other.people_);
    other.holds_ = nullptr;
  }
  return *this;
}

void PersonHolds::Held::Release() {
  if (holds_ == nullptr) return;
  {
    std::lock_guard lock(holds_->mutex_);
    for (const std::uint32_t id : people_) holds_->held_.erase(id);
  }
  holds_->released_.notify_all();
  holds_ = nullptr;
  people_.clear();
}

std::optional<PersonHolds::Held> PersonHolds::Hold(std::span<const std::uint32_t> people,
                                                   std::optional<std::chrono::system_clock::time_point> deadline) {
  std::vector<std::uint32_t> wanted;
  for (const std::uint32_t id : people)
    if (id != 0) wanted.push_back(id);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // All at once under the one mutex: two callers of overlapping people never hold a part each.
  const auto free = [&] {
    return std::none_of(wanted.begin(), wanted.end(), [&](std::uint32_t id) { return held_.contains(id); });
  };
  std::unique_lock lock(mutex_);
  if (deadline) {
    if (!released_.wait_until(lock, *deadline, free)) return std::nullopt;
  } else {
    released_.wait(lock, free);
  }
  held_.insert(wanted.begin(), wanted.end());
  return Held(this, std::move(wanted));
}

}  // namespace datastore
