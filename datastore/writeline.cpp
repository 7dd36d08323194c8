#include "datastore/writeline.h"

#include <sched.h>
#include <algorithm>
#include <utility>

#include "datastore/bound.h"

namespace datastore::detail {

int WriteLine::SpinMost() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return std::max(0, CPU_COUNT(&cpus) - 1);
}

void WriteLine::hold(std::shared_ptr<Waiter> place, std::optional<Clock::time_point> end) {
  held_ = true;
  since_ = Clock::now();
  own_ = std::move(place);
  own_end_ = end;
  own_done_ = false;
}

WriteLine::Taken WriteLine::Take(std::chrono::milliseconds patience, WriteWork* work) {
  const auto end = Waits::End();
  std::unique_lock lock(mu_);
  if (!held_ && queue_.empty()) {
    hold(nullptr, end);
    return Taken::Mine;
  }
  const auto me = std::make_shared<Waiter>();
  me->work = work;
  const auto at = queue_.insert(queue_.end(), me);
  // A free turn with only work waiting: this writer runs, the head of the line may still be
  // waking; it runs their work first.
  if (!held_ && work && plain_ == 0) {
    hold(me, end);
    return Taken::Mine;
  }
  if (!work) ++plain_;
  // The deadline moves with each new holder; waking at an old one only looks again.
  const auto spin_until = Clock::now() + kSpin;
  while (!me->granted && !me->ran) {
    if (!me->joined && !held_ && queue_.front() == me) {
      // The head of a free line: handed the turn (without work), or woken to take it (with).
      if (!work) {
        --plain_;
        queue_.pop_front();
      }
      hold(work ? me : nullptr, end);
      return Taken::Mine;
    }
    if (spinners_ < spin_most_ && Clock::now() < spin_until) {
      // Watched from a core of its own rather than slept on: a thread woken may wait for a core
      // far longer than the turn takes to come.
      ++spinners_;
      const unsigned seen = me->told.load(std::memory_order_acquire);
      lock.unlock();
      while (me->told.load(std::memory_order_acquire) == seen && Clock::now() < spin_until) sched_yield();
      lock.lock();
      --spinners_;
      continue;
    }
    if (me->joined) {
      me->sleeping = true;
      me->wake.wait(lock);
      me->sleeping = false;
      continue;
    }
    me->sleeping = true;
    const auto woken = me->wake.wait_until(lock, end ? std::min(since_ + patience, *end) : since_ + patience);
    me->sleeping = false;
    if (woken == std::cv_status::timeout && !me->granted && !me->joined && !me->ran) {
      const bool busy = Clock::now() - since_ >= patience;
      if (busy || (end && Clock::now() >= *end)) {
        const bool head = queue_.front() == me;
        queue_.erase(at);
        if (!work) --plain_;
        // A head that leaves a free line passes the wake-up on.
        std::shared_ptr<Waiter> next = head && !held_ ? hand_on() : nullptr;
        if (next) next->told.fetch_add(1, std::memory_order_release);
        lock.unlock();
        if (next) next->wake.notify_one();
        return busy ? Taken::Busy : Taken::Late;
      }
    }
  }
  return me->ran ? Taken::Ran : Taken::Mine;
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

void WriteLine::Give(Served* served) {
  std::vector<std::shared_ptr<Waiter>> joined;
  std::shared_ptr<Waiter> next;
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    // Its own work left unrun (the writer connection could not be had) leaves the line with it.
    if (own_) {
      queue_.remove(own_);
      own_ = nullptr;
    }
    if (served) {
      joined = std::move(served->joined_);
      served->joined_.clear();
      woke = told_ran(joined);
    }
    next = hand_on();
    if (next) next->told.fetch_add(1, std::memory_order_release);
  }
  // Woken once the lock is free, so that they need not wait for it again; `next` keeps its
  // condition alive should it have left already.
  wake(joined, woke);
  if (next) next->wake.notify_one();
}

bool WriteLine::told_ran(const std::vector<std::shared_ptr<Waiter>>& joined) {
  bool sleeping = false;
  for (const auto& w : joined) {
    w->ran = true;
    w->told.fetch_add(1, std::memory_order_release);
    sleeping = sleeping || w->sleeping;
  }
  return sleeping;
}

void WriteLine::wake(const std::vector<std::shared_ptr<Waiter>>& joined, bool sleeping) {
  for (const auto& w : joined) w->wake.notify_one();
  // A writer woken may have been placed on this core, behind a holder that keeps running: it
  // would wait out this thread's time slice while other cores idle. This thread steps aside
  // once.
  if (sleeping) sched_yield();
}

int WriteLine::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size()) - (own_ ? 1 : 0);
}

WriteLine::Served::Served(WriteLine& line, WriteWork* own) : line_(line), own_(own) {
  std::lock_guard lock(line_.mu_);
  own_done_ = line_.own_done_;
  // Each transaction counts as a turn of its own for the patience of those that wait.
  line_.since_ = Clock::now();
}

WriteLine::Served::~Served() {
  // Told already when the turn went with them (Give).
  if (joined_.empty()) return;
  bool woke = false;
  {
    std::lock_guard lock(line_.mu_);
    woke = told_ran(joined_);
  }
  wake(joined_, woke);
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
