#include "datastore/writeline.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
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
  while (!me->granted.load(std::memory_order_relaxed) && !me->ran.load(std::memory_order_relaxed)) {
    if (!me->joined && !held_ && queue_.front() == me) {
      // The head of a free line: handed the turn (without work), or woken to take it (with).
      if (!work) {
        --plain_;
        queue_.pop_front();
      }
      hold(work ? me : nullptr, end);
      return Taken::Mine;
    }
    const unsigned seen = me->told.load(std::memory_order_acquire);
    if (spinners_.load(std::memory_order_relaxed) < spin_most_ && Clock::now() < spin_until) {
      // Watched from a core of its own rather than slept on: a thread woken may wait for a core
      // far longer than the turn takes to come.
      spinners_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      while (me->told.load(std::memory_order_acquire) == seen && Clock::now() < spin_until) sched_yield();
      spinners_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      // A waiter whose work the holder took waits for it whatever the time.
      std::optional<Clock::time_point> until;
      if (!me->joined) until = end ? std::min(since_ + patience, *end) : since_ + patience;
      me->sleeping.store(true);
      lock.unlock();
      Sleep(me->told, seen, until);
      me->sleeping.store(false, std::memory_order_relaxed);
    }
    // Served or handed the turn: told so without the line's lock, which the others woken with it
    // would otherwise queue for.
    if (me->ran.load(std::memory_order_acquire)) return Taken::Ran;
    if (me->granted.load(std::memory_order_acquire)) return Taken::Mine;
    lock.lock();
    if (me->granted.load(std::memory_order_relaxed) || me->joined || me->ran.load(std::memory_order_relaxed)) continue;
    const bool busy = Clock::now() - since_ >= patience;
    if (busy || (end && Clock::now() >= *end)) {
      const bool head = queue_.front() == me;
      queue_.erase(at);
      if (!work) --plain_;
      // A head that leaves a free line passes the wake-up on.
      std::shared_ptr<Waiter> next = head && !held_ ? hand_on() : nullptr;
      if (next) next->told.fetch_add(1, std::memory_order_release);
      lock.unlock();
      if (next) Wake(next->told);
      return busy ? Taken::Busy : Taken::Late;
    }
  }
  return me->ran.load(std::memory_order_relaxed) ? Taken::Ran : Taken::Mine;
}

void WriteLine::Sleep(std::atomic<unsigned>& told, unsigned seen, std::optional<Clock::time_point> until) {
  static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) && std::atomic<unsigned>::is_always_lock_free);
  timespec at{};
  if (until) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    if (ns <= 0) return;
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // An absolute time of the monotonic clock, steady_clock's; returns early on any change of
  // `told`, a signal or the time.
  syscall(SYS_futex, reinterpret_cast<unsigned*>(&told), FUTEX_WAIT_BITSET_PRIVATE, seen, until ? &at : nullptr,
          nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WriteLine::Wake(std::atomic<unsigned>& told) {
  syscall(SYS_futex, reinterpret_cast<unsigned*>(&told), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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
  next->granted.store(true, std::memory_order_release);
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
  // Woken once the lock is free; `next` keeps its waiter alive should it have left already.
  wake(joined, woke);
  if (next) Wake(next->told);
}

bool WriteLine::told_ran(const std::vector<std::shared_ptr<Waiter>>& joined) {
  bool sleeping = false;
  for (const auto& w : joined) {
    w->ran.store(true, std::memory_order_release);
    w->told.fetch_add(1, std::memory_order_release);
    sleeping = sleeping || w->sleeping.load();
  }
  return sleeping;
}

void WriteLine::wake(const std::vector<std::shared_ptr<Waiter>>& joined, bool sleeping) {
  for (const auto& w : joined) Wake(w->told);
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
