#include "datastore/writeline.h"

#include <sched.h>
#include <algorithm>
#include <atomic>
#include <utility>

#include "datastore/bound.h"

namespace datastore::detail {

namespace {
std::atomic<int> set_most{0};
}  // namespace

void WriteLine::SetMost(int most) { set_most.store(most, std::memory_order_relaxed); }

int WriteLine::Most() {
  if (const int most = set_most.load(std::memory_order_relaxed); most > 0) return most;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

WriteLine::WriteLine(int most) : most_(std::max(1, most)) {}

void WriteLine::hold(std::shared_ptr<Waiter> place, std::optional<Clock::time_point> end) {
  held_ = true;
  since_ = Clock::now();
  own_ = std::move(place);
  own_end_ = end;
  own_done_ = false;
}

std::shared_ptr<WriteLine::Waiter> WriteLine::leave() {
  --at_turn_;
  if (before_.empty()) return nullptr;
  // Placed in the line while it sleeps, in the order it came: the holder may run its work
  // before it wakes. It is woken only as the head of a free line.
  std::shared_ptr<Waiter> next = std::move(before_.front());
  before_.pop_front();
  next->admitted = true;
  next->at = queue_.insert(queue_.end(), next);
  if (!next->work) ++plain_;
  ++at_turn_;
  // One that sleeps with no bound (there was no holder then) is woken to wait by the patience.
  if (next->untimed) return next;
  if (held_ || queue_.front() != next) return nullptr;
  since_ = Clock::now();
  return next;
}

WriteLine::Taken WriteLine::Take(std::chrono::milliseconds patience, WriteWork* work) {
  const auto end = Waits::End();
  std::unique_lock lock(mu_);
  const auto me = std::make_shared<Waiter>();
  me->work = work;
  if (at_turn_ >= most_ || !before_.empty()) {
    // The turn has its most writers: this one waits before it, in the order it came.
    before_.push_back(me);
    me->at = std::prev(before_.end());
  } else {
    ++at_turn_;
    me->admitted = true;
    if (!held_ && queue_.empty()) {
      hold(nullptr, end);
      return Taken::Mine;
    }
    me->at = queue_.insert(queue_.end(), me);
    // A free turn with only work waiting: this writer runs, the head of the line may still be
    // waking; it runs their work first.
    if (!held_ && work && plain_ == 0) {
      hold(me, end);
      return Taken::Mine;
    }
    if (!work) ++plain_;
  }
  // The deadline moves with each new holder; waking at an old one only looks again.
  while (!me->granted && !me->ran) {
    if (me->admitted && !me->joined && !held_ && queue_.front() == me) {
      // The head of a free line: handed the turn (without work), or woken to take it (with).
      if (!work) {
        --plain_;
        queue_.pop_front();
      }
      hold(work ? me : nullptr, end);
      return Taken::Mine;
    }
    me->sleeping = true;
    if (me->joined) {
      me->wake.wait(lock);
      me->sleeping = false;
      continue;
    }
    // Before the turn with no holder, a writer at the turn is about to take it.
    me->untimed = !held_ && !me->admitted;
    auto until = me->untimed ? Clock::time_point::max() : since_ + patience;
    if (end) until = std::min(until, *end);
    const auto woken = me->wake.wait_until(lock, until);
    me->sleeping = false;
    me->untimed = false;
    if (woken == std::cv_status::timeout && !me->granted && !me->joined && !me->ran) {
      const bool busy = (held_ || me->admitted) && Clock::now() - since_ >= patience;
      if (busy || (end && Clock::now() >= *end)) {
        if (!me->admitted) {
          before_.erase(me->at);
          return busy ? Taken::Busy : Taken::Late;
        }
        const bool head = queue_.front() == me;
        queue_.erase(me->at);
        if (!work) --plain_;
        std::shared_ptr<Waiter> admitted = leave();
        // A head that leaves a free line passes the wake-up on.
        std::shared_ptr<Waiter> next = head && !held_ && !admitted ? hand_on() : nullptr;
        lock.unlock();
        if (next) next->wake.notify_one();
        if (admitted) admitted->wake.notify_one();
        return busy ? Taken::Busy : Taken::Late;
      }
    }
  }
  if (me->granted) return Taken::Mine;
  // Its work is done: it leaves the turn to the first writer before it.
  std::shared_ptr<Waiter> admitted = leave();
  lock.unlock();
  if (admitted) admitted->wake.notify_one();
  return Taken::Ran;
}

std::shared_ptr<WriteLine::Waiter> WriteLine::hand_on() {
  if (queue_.empty()) {
    held_ = false;
    return nullptr;
  }
  std::shared_ptr<Waiter> next = queue_.front();
  since_ = Clock::now();
  if (next->work) {
    held_ = false;
    return next;
  }
  queue_.pop_front();
  --plain_;
  next->granted = true;
  held_ = true;
  own_ = nullptr;
  own_done_ = false;
  return next;
}

void WriteLine::Give() {
  std::shared_ptr<Waiter> next, admitted;
  {
    std::lock_guard lock(mu_);
    // Its own work left unrun (the writer connection could not be had) leaves the line with it.
    if (own_) {
      queue_.remove(own_);
      own_ = nullptr;
    }
    // The first writer before the turn joins the line first (the turn is still held: it is not
    // woken there), so that it is handed the turn should it be the line's only one.
    admitted = leave();
    next = hand_on();
  }
  // Woken once the lock is free, so that they need not wait for it again; `next` keeps its
  // condition alive should it have left already.
  if (next) next->wake.notify_one();
  if (admitted) admitted->wake.notify_one();
}

int WriteLine::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size() + before_.size()) - (own_ ? 1 : 0);
}

WriteLine::Served::Served(WriteLine& line, WriteWork* own) : line_(line), own_(own) {
  std::lock_guard lock(line_.mu_);
  own_done_ = line_.own_done_;
  // Each transaction counts as a turn of its own for the patience of those that wait.
  line_.since_ = Clock::now();
}

WriteLine::Served::~Served() {
  bool woke = false;
  {
    std::lock_guard lock(line_.mu_);
    for (auto& w : joined_) {
      w->ran = true;
      woke = woke || w->sleeping;
    }
  }
  for (auto& w : joined_) w->wake.notify_one();
  // A writer woken may have been placed on this core, behind a holder that keeps running: it
  // would wait out this thread's time slice while other cores idle. This thread steps aside
  // once.
  if (woke) sched_yield();
}

WriteWork* WriteLine::Served::Next() {
  if (count_ >= kMost) return nullptr;
  std::lock_guard lock(line_.mu_);

  if (!own_done_ && !line_.own_) {
    // Nothing was ahead of it, or what was is run.
    own_done_ = line_.own_done_ = true;
    ++count_;
    return own_;
  }
  auto& queue = line_.queue_;
  if (queue.empty() || !queue.front()->work) return nullptr;
  if (queue.front() == line_.own_) {
    queue.pop_front();
    line_.own_ = nullptr;
    own_done_ = line_.own_done_ = true;
    // It waited while the work ahead ran: its bound holds as it would for a waiter.
    if (line_.own_end_ && Clock::now() >= *line_.own_end_) {
      late_ = true;
      return nullptr;
    }
    ++count_;
    return own_;
  }
  joined_.push_back(std::move(queue.front()));
  queue.pop_front();
  joined_.back()->joined = true;
  ++count_;
  return joined_.back()->work;
}

}  // namespace datastore::detail
