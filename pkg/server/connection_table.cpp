#include "pkg/server/connection_table.h"

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <mutex>

namespace server {

struct ConnectionTable::Impl {
  mutable std::mutex mutex;
  Limits limits;
  std::map<std::string, std::size_t, std::less<>> per_address;
  std::list<ConnectionSlot*> fresh;  // oldest first
  std::size_t open = 0;
  std::size_t shed = 0;
  std::size_t refused = 0;
  std::atomic<std::ptrdiff_t> held_reply{0};

  void uncount(ConnectionSlot& slot) {
    if (!slot.counted_) return;
    slot.counted_ = false;
    --open;
    if (auto it = per_address.find(slot.address_); it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  void leaveFresh(ConnectionSlot& slot) {
    if (!slot.fresh_) return;
    slot.fresh_ = false;
    fresh.erase(slot.in_fresh_);
  }
};

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::string address, Post post)
    : table_(std::move(table)), address_(std::move(address)), post_(std::move(post)) {}

ConnectionSlot::~ConnectionSlot() {
  auto& impl = *table_->impl_;
  std::lock_guard lock(impl.mutex);
  impl.leaveFresh(*this);
  impl.uncount(*this);
}

void ConnectionSlot::Served() {
  auto& impl = *table_->impl_;
  std::lock_guard lock(impl.mutex);
  impl.leaveFresh(*this);
}

void ConnectionSlot::Hold(std::ptrdiff_t bytes) { table_->impl_->held_reply.fetch_add(bytes); }

ConnectionTable::ConnectionTable(Limits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = limits; }

ConnectionTable::~ConnectionTable() = default;

bool ConnectionTable::shedOldestLocked() {
  auto& impl = *impl_;
  if (impl.fresh.empty()) return false;
  ConnectionSlot& oldest = *impl.fresh.front();
  impl.leaveFresh(oldest);
  // It stops counting now: its descriptor goes as soon as its thread has cut it.
  impl.uncount(oldest);
  ++impl.shed;
  oldest.post_([weak = oldest.weak_from_this()] {
    if (auto slot = weak.lock(); slot && slot->cut_) slot->cut_();
  });
  return true;
}

std::shared_ptr<ConnectionSlot> ConnectionTable::Admit(const std::string& address, ConnectionSlot::Post post) {
  auto& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  const auto known = impl.per_address.find(address);
  const std::size_t from_address = known == impl.per_address.end() ? 0 : known->second;
  if ((impl.limits.per_address != 0 && from_address >= impl.limits.per_address) ||
      (impl.limits.total != 0 && impl.open >= impl.limits.total && !shedOldestLocked())) {
    ++impl.refused;
    return nullptr;
  }
  auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), address, std::move(post));
  ++impl.open;
  ++impl.per_address[address];
  slot->in_fresh_ = impl.fresh.insert(impl.fresh.end(), slot.get());
  return slot;
}

bool ConnectionTable::ShedOne() {
  std::lock_guard lock(impl_->mutex);
  return shedOldestLocked();
}

void ConnectionTable::SetLimits(Limits limits) {
  std::lock_guard lock(impl_->mutex);
  impl_->limits = limits;
}

ConnectionTable::Limits ConnectionTable::limits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->limits;
}

ConnectionStats ConnectionTable::Stats() const {
  std::lock_guard lock(impl_->mutex);
  const std::ptrdiff_t held = impl_->held_reply.load();
  return {.open = impl_->open,
          .fresh = impl_->fresh.size(),
          .shed = impl_->shed,
          .refused = impl_->refused,
          .held_reply = held > 0 ? static_cast<std::size_t>(held) : 0};
}

std::size_t ConnectionsWithinFileLimit(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto within = static_cast<std::size_t>(limit.rlim_cur / 4 * 3);
  return wanted != 0 && wanted < within ? wanted : within;
}

}  // namespace server
