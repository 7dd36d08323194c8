#include "pkg/server/connection_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <string>

#include "pkg/server/client_address.h"
#include "pkg/server/dispatcher.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// What a connection's buffers, TLS state and session take at least: what its teardown frees
// for the give-back rule (a burst of closed connections gives memory back as a large reply does).
constexpr std::size_t kConnectionBytes = 32 * 1024;

// At most so many idle connections are cut by one admission under pressure: an admission stays
// cheap, and the next ones go on with the rest.
constexpr std::size_t kSweepAtOnce = 256;

// The entries of addresses without connections are looked over once in so many admissions.
constexpr std::size_t kForgetEvery = 4096;

}  // namespace

bool ReplyBudget::Room(std::size_t held, std::size_t in_hand, std::size_t reserve, std::size_t budget) {
  if (budget == 0) return true;
  return in_hand == 0 ? held < budget : held + in_hand * reserve < budget;
}

bool ReplyBudget::roomLocked(std::size_t reserve, std::size_t budget) const {
  return Room(held_ > 0 ? static_cast<std::size_t>(held_) : 0, in_hand_ > 0 ? static_cast<std::size_t>(in_hand_) : 0,
              expected_ == 0 ? reserve : std::min(reserve, expected_), budget);
}

// The largest recent reply, an eighth of the difference forgotten with each smaller one: one
// large reply counts at once, a run of small ones lowers the reserve again.
void ReplyBudget::expectLocked(std::size_t bytes) {
  expected_ = expected_ == 0 ? bytes : std::max(bytes, expected_ - (expected_ - std::min(bytes, expected_)) / 8);
}

bool ReplyBudget::Take(std::size_t reserve, std::size_t budget, std::function<void()> wake,
                       std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty() && roomLocked(reserve, budget)) {
    ++in_hand_;
    return true;
  }
  waiter = std::make_shared<Waiter>(Waiter{.reserve = reserve, .budget = budget, .wake = std::move(wake)});
  waiting_.push_back(waiter);
  return false;
}

bool ReplyBudget::Taken(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  return waiter->taken;
}

void ReplyBudget::Leave(std::shared_ptr<Waiter>& waiter) {
  if (!waiter) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (waiter->taken) {
      --in_hand_;
    } else if (auto it = std::ranges::find(waiting_, waiter); it != waiting_.end()) {
      waiting_.erase(it);
    }
    // Either way the head may fit now: a place came free, or the one before it left.
    grantLocked(wake);
  }
  waiter.reset();
  for (auto& f : wake) f();
}

void ReplyBudget::grantLocked(std::vector<std::function<void()>>& wake) {
  while (!waiting_.empty() && roomLocked(waiting_.front()->reserve, waiting_.front()->budget)) {
    Waiter& next = *waiting_.front();
    next.taken = true;
    ++in_hand_;
    wake.push_back(std::move(next.wake));
    waiting_.pop_front();
  }
}

void ReplyBudget::Add(std::ptrdiff_t held, std::ptrdiff_t in_hand) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    held_ += held;
    in_hand_ += in_hand;
    if (held > 0) expectLocked(static_cast<std::size_t>(held));
    if (held < 0 || in_hand < 0) grantLocked(wake);
  }
  for (auto& f : wake) f();
}

struct ConnectionTable::Impl {
  // What the table knows of one client address. It stays a while after its last connection,
  // so that closing and reopening does not renew its share of new connections.
  struct Address {
    std::size_t open = 0;
    std::size_t handshakes = 0;
    double allowance = 0;  // new connections it may open now
    Clock::time_point refilled;
    std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>();
  };

  mutable std::mutex mutex;
  Limits limits;
  std::map<std::string, Address, std::less<>> addresses;
  std::list<ConnectionSlot*> idle[2];     // by tier, idle longest first
  std::list<ConnectionSlot*> handshakes;  // oldest first
  std::map<std::size_t, std::weak_ptr<ReplyBudget>> tokens;
  std::size_t tokens_swept_at = 64;
  std::size_t open = 0;
  std::size_t fresh = 0;
  std::size_t shed = 0;
  std::size_t refused = 0;
  std::size_t admissions = 0;
  std::atomic<std::ptrdiff_t> held_reply{0};

  void leaveIdle(ConnectionSlot& slot) {
    if (!slot.idle_ || !slot.counted_) return;
    slot.idle_ = false;
    idle[slot.tier_].erase(slot.in_idle_);
  }
  void joinIdle(ConnectionSlot& slot, Clock::time_point since) {
    slot.idle_ = true;
    slot.idle_since_ = since;
    if (slot.counted_) slot.in_idle_ = idle[slot.tier_].insert(idle[slot.tier_].end(), &slot);
  }
  void leaveHandshakes(ConnectionSlot& slot) {
    if (!slot.handshaking_) return;
    slot.handshaking_ = false;
    handshakes.erase(slot.in_handshakes_);
    if (auto it = addresses.find(slot.address_); it != addresses.end() && it->second.handshakes > 0)
      --it->second.handshakes;
  }
  void uncount(ConnectionSlot& slot) {
    if (!slot.counted_) return;
    leaveIdle(slot);
    leaveHandshakes(slot);
    slot.counted_ = false;
    --open;
    if (slot.fresh_) --fresh;
    if (auto it = addresses.find(slot.address_); it != addresses.end() && it->second.open > 0) --it->second.open;
  }
  void promote(ConnectionSlot& slot) {
    if (slot.tier_ == ConnectionSlot::kAuthenticated) return;
    const bool was_idle = slot.idle_;
    leaveIdle(slot);
    slot.tier_ = ConnectionSlot::kAuthenticated;
    if (was_idle) joinIdle(slot, slot.idle_since_);
  }
  // The addresses without connections whose share of new connections is whole again go.
  void forget(Clock::time_point now) {
    for (auto it = addresses.begin(); it != addresses.end();) {
      if (it->second.open == 0 && now - it->second.refilled >= std::chrono::seconds(1)) {
        it = addresses.erase(it);
      } else {
        ++it;
      }
    }
  }
};

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::string address, Post post)
    : table_(std::move(table)), address_(std::move(address)), post_(std::move(post)) {}

ConnectionSlot::~ConnectionSlot() {
  {
    auto& impl = *table_->impl_;
    std::lock_guard lock(impl.mutex);
    impl.uncount(*this);
  }
  Freed(kConnectionBytes);
}

void ConnectionSlot::Served() {
  auto& impl = *table_->impl_;
  std::lock_guard lock(impl.mutex);
  if (!fresh_) return;
  fresh_ = false;
  if (counted_) --impl.fresh;
}

void ConnectionSlot::Authenticated() {
  auto& impl = *table_->impl_;
  std::lock_guard lock(impl.mutex);
  impl.promote(*this);
}

void ConnectionSlot::Busy(bool busy) {
  auto& impl = *table_->impl_;
  std::lock_guard lock(impl.mutex);
  if (busy == !idle_) return;
  if (busy) {
    impl.leaveIdle(*this);
  } else {
    impl.joinIdle(*this, Clock::now());
  }
}

void ConnectionSlot::HandshakeDone() {
  auto& impl = *table_->impl_;
  std::lock_guard lock(impl.mutex);
  impl.leaveHandshakes(*this);
}

void ConnectionSlot::Hold(std::ptrdiff_t bytes) {
  table_->impl_->held_reply.fetch_add(bytes);
  budget_->Add(bytes, 0);
}

std::shared_ptr<ReplyBudget> ConnectionSlot::TokenBudget(std::string_view token) {
  auto& impl = *table_->impl_;
  const std::size_t key = std::hash<std::string_view>{}(token);
  std::lock_guard lock(impl.mutex);
  auto& weak = impl.tokens[key];
  auto budget = weak.lock();
  if (!budget) {
    budget = std::make_shared<ReplyBudget>();
    weak = budget;
  }
  if (impl.tokens.size() >= 2 * impl.tokens_swept_at) {
    std::erase_if(impl.tokens, [](const auto& entry) { return entry.second.expired(); });
    impl.tokens_swept_at = std::max<std::size_t>(64, impl.tokens.size());
  }
  return budget;
}

ConnectionTable::ConnectionTable(Limits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = limits; }

ConnectionTable::~ConnectionTable() = default;

void ConnectionTable::shedLocked(ConnectionSlot& slot) {
  // It stops counting now: its descriptor goes as soon as its thread has cut it.
  impl_->uncount(slot);
  ++impl_->shed;
  slot.post_([weak = slot.weak_from_this()] {
    if (auto s = weak.lock(); s && s->cut_) s->cut_();
  });
}

bool ConnectionTable::shedIdlestLocked() {
  for (auto& tier : impl_->idle) {
    if (tier.empty()) continue;
    shedLocked(*tier.front());
    return true;
  }
  return false;
}

// Under pressure the idle bound shortens in step with the table's fill, from the bound at ease
// at the pressure share down to the pressed bound at the total; the connections idle past it go.
void ConnectionTable::sweepLocked(Clock::time_point now) {
  auto& impl = *impl_;
  const Limits& l = impl.limits;
  if (l.total == 0) return;
  const std::size_t from = l.total * std::min(l.pressure_percent, 100u) / 100;
  if (impl.open < from || l.idle <= l.pressed_idle) return;
  const double fill =
      from >= l.total ? 1.0
                      : static_cast<double>(std::min(impl.open, l.total) - from) / static_cast<double>(l.total - from);
  const auto bound = l.idle - std::chrono::duration_cast<std::chrono::milliseconds>((l.idle - l.pressed_idle) * fill);
  const auto before = now - bound;
  std::size_t cut = 0;
  for (auto& tier : impl.idle) {
    while (cut < kSweepAtOnce && !tier.empty() && tier.front()->idle_since_ <= before) {
      shedLocked(*tier.front());
      ++cut;
    }
  }
}

std::shared_ptr<ConnectionSlot> ConnectionTable::Admit(const std::string& address, ConnectionSlot::Post post,
                                                       bool handshake, Refusal* why) {
  auto& impl = *impl_;
  const Limits& l = impl.limits;
  const auto now = Clock::now();
  std::lock_guard lock(impl.mutex);
  if (++impl.admissions % kForgetEvery == 0) impl.forget(now);
  auto known = impl.addresses.find(address);
  if (known == impl.addresses.end()) {
    known = impl.addresses.emplace(address, Impl::Address{}).first;
    known->second.allowance = static_cast<double>(l.new_per_second);
    known->second.refilled = now;
  }
  Impl::Address& from = known->second;
  if (l.new_per_second != 0) {
    const double rate = static_cast<double>(l.new_per_second);
    from.allowance = std::min(rate, from.allowance + std::chrono::duration<double>(now - from.refilled).count() * rate);
    from.refilled = now;
  }
  auto refuse = [&impl, why](Refusal bound) {
    ++impl.refused;
    if (why != nullptr) *why = bound;
    return nullptr;
  };
  // A trusted proxy's connections are its clients', whose addresses only their requests tell:
  // they count in the totals, never against one address's bounds.
  const bool proxy = IsTrustedProxy(address);
  if (!proxy && l.per_address != 0 && from.open >= l.per_address) return refuse(Refusal::kPerAddress);
  // The pace of new connections is kept once the listeners are busy: handshakes past half their
  // bound, or connections past the pressure share of the total. Until then a client opens as
  // many as it likes (a load test, a proxy), and its allowance is counted all the same.
  const bool busy = (l.handshakes != 0 && impl.handshakes.size() >= l.handshakes / 2) ||
                    (l.total != 0 && impl.open >= l.total * std::min(l.pressure_percent, 100u) / 100);
  if (!proxy && busy && l.new_per_second != 0 && from.allowance < 1) return refuse(Refusal::kPace);
  if (!proxy && handshake && l.handshakes_per_address != 0 && from.handshakes >= l.handshakes_per_address)
    return refuse(Refusal::kHandshakesPerAddress);
  sweepLocked(now);
  if (l.total != 0 && impl.open >= l.total && !shedIdlestLocked()) return refuse(Refusal::kTotal);
  if (handshake && l.handshakes != 0 && impl.handshakes.size() >= l.handshakes) shedLocked(*impl.handshakes.front());

  if (l.new_per_second != 0) from.allowance = std::max(0.0, from.allowance - 1);
  auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), address, std::move(post));
  slot->budget_ = from.budget;
  ++impl.open;
  ++impl.fresh;
  ++from.open;
  impl.joinIdle(*slot, now);
  if (handshake) {
    slot->handshaking_ = true;
    slot->in_handshakes_ = impl.handshakes.insert(impl.handshakes.end(), slot.get());
    ++from.handshakes;
  }
  return slot;
}

bool ConnectionTable::ShedOne() {
  std::lock_guard lock(impl_->mutex);
  return shedIdlestLocked();
}

void ConnectionTable::SetLimits(Limits limits) {
  std::lock_guard lock(impl_->mutex);
  impl_->limits = limits;
}

ConnectionTable::Limits ConnectionTable::limits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->limits;
}

std::string ConnectionTable::RefusalText(Refusal why) const {
  const Limits l = limits();
  switch (why) {
    case Refusal::kPerAddress:
      return std::to_string(l.per_address) + " connections of the address open (server.connections_per_address)";
    case Refusal::kPace:
      return "more than " + std::to_string(l.new_per_second) +
             " new connections of the address a second while the listeners are busy "
             "(server.new_connections_per_second)";
    case Refusal::kHandshakesPerAddress:
      return std::to_string(l.handshakes_per_address) +
             " TLS handshakes of the address in progress (server.handshakes_per_address)";
    case Refusal::kTotal:
      return std::to_string(l.total) + " connections open, none idle to close (server.max_connections)";
  }
  return "a bound of the listeners";
}

ConnectionStats ConnectionTable::Stats() const {
  std::lock_guard lock(impl_->mutex);
  const std::ptrdiff_t held = impl_->held_reply.load();
  std::size_t idle = 0;
  for (const auto& tier : impl_->idle) idle += tier.size();
  return {.open = impl_->open,
          .fresh = impl_->fresh,
          .idle = idle,
          .handshaking = impl_->handshakes.size(),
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
