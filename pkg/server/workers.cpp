#include "pkg/server/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace server {

namespace {

std::size_t defaultCount() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * static_cast<std::size_t>(cores));
}

}  // namespace

// The idle workers wait as a stack: a call wakes the one that went idle last, whose stack and
// caches are still warm and which is likely on a core that is awake, rather than the one idle
// longest (what a shared condition variable wakes). That keeps one call's hand-off to a
// single wake-up of a warm thread.
struct Workers::Impl {
  // A worker's own wait; the pool keeps them all until its threads are joined, since a wake-up
  // is signalled after the lock is let go and the worker may have run on and ended by then.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  Impl(std::size_t n, std::size_t outside) : waits(std::make_unique<Idle[]>(n)), outside_limit(outside) {
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this, i] { Run(waits[i]); });
  }

  void Post(std::function<void()> work) {
    Idle* wake = nullptr;
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(work));
      if (!idle.empty()) {
        wake = idle.back();
        idle.pop_back();
        wake->woken = true;
      }
    }
    if (wake != nullptr) wake->cv.notify_one();
  }

  // Runs what was posted, also what that posts in turn, then joins the threads.
  void Join() {
    std::vector<Idle*> sleeping;
    {
      std::lock_guard lock(mu);
      stopping = true;
      sleeping.swap(idle);
      for (Idle* i : sleeping) i->woken = true;
    }
    for (Idle* i : sleeping) i->cv.notify_one();
    for (std::thread& t : threads) t.join();
  }

  void Run(Idle& self) {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        if (stopping) return;
        self.woken = false;
        idle.push_back(&self);
        self.cv.wait(lock, [&] { return self.woken; });
        continue;
      }
      std::function<void()> work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what the call held goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu;
  std::deque<std::function<void()>> queue;
  std::vector<Idle*> idle;  // the most recently idle last
  bool stopping = false;
  std::unique_ptr<Idle[]> waits;  // one per thread
  std::vector<std::thread> threads;
  const std::size_t outside_limit;
  std::atomic<std::size_t> outside{0};
  // The slots each named client holds, and the most one may.
  std::mutex owners_mutex;
  std::map<std::string, std::size_t, std::less<>> owners;
  const std::size_t owner_share = std::max<std::size_t>(1, outside_limit / 4);
};

namespace {

// The pool of the worker running posted work on this thread, and the slots the thread holds.
thread_local Workers::Impl* current_pool = nullptr;
thread_local int outside_depth = 0;
thread_local std::string current_owner;

// Gives back one slot of `owner`'s share.
void releaseOwner(Workers::Impl& pool, const std::string& owner) {
  std::lock_guard lock(pool.owners_mutex);
  if (auto it = pool.owners.find(owner); it != pool.owners.end() && --it->second == 0) pool.owners.erase(it);
}

}  // namespace

Workers::Workers(std::size_t threads, std::size_t outside) {
  const std::size_t n = threads == 0 ? defaultCount() : threads;
  impl_ = std::make_unique<Impl>(n, outside == 0 ? std::max<std::size_t>(1, n / 2) : outside);
}

Workers::~Workers() { impl_->Join(); }

void Workers::Post(std::function<void()> work) {
  impl_->Post([pool = impl_.get(), work = std::move(work)] {
    current_pool = pool;
    work();
    current_pool = nullptr;
  });
}

std::function<void(std::function<void()>)> Workers::Executor() {
  return [this](std::function<void()> work) { Post(std::move(work)); };
}

Workers::Outside Workers::WaitOutside() {
  Outside slot;
  Impl* pool = current_pool;
  if (pool != nullptr && outside_depth == 0) {
    if (!current_owner.empty()) {
      std::lock_guard lock(pool->owners_mutex);
      std::size_t& held = pool->owners[current_owner];
      if (held >= pool->owner_share) {
        if (held == 0) pool->owners.erase(current_owner);
        return slot;
      }
      ++held;
    }
    if (pool->outside.fetch_add(1, std::memory_order_acq_rel) >= pool->outside_limit) {
      pool->outside.fetch_sub(1, std::memory_order_acq_rel);
      if (!current_owner.empty()) releaseOwner(*pool, current_owner);
      return slot;
    }
    slot.pool_ = pool;
    slot.owner_ = current_owner;
  }
  ++outside_depth;
  slot.depth_ = &outside_depth;
  return slot;
}

std::size_t Workers::OwnerShare() {
  return current_pool != nullptr ? current_pool->owner_share : std::numeric_limits<std::size_t>::max();
}

void Workers::Outside::release() {
  if (depth_ == nullptr) return;
  --*depth_;
  if (pool_ != nullptr) {
    pool_->outside.fetch_sub(1, std::memory_order_acq_rel);
    if (!owner_.empty()) releaseOwner(*pool_, owner_);
  }
  depth_ = nullptr;
  pool_ = nullptr;
  owner_.clear();
}

Workers::Outside::Outside(Outside&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      depth_(std::exchange(other.depth_, nullptr)),
      owner_(std::exchange(other.owner_, {})) {}

Workers::Outside& Workers::Outside::operator=(Outside&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    depth_ = std::exchange(other.depth_, nullptr);
    owner_ = std::exchange(other.owner_, {});
  }
  return *this;
}

Workers::Owner::Owner(std::string client) : before_(std::exchange(current_owner, std::move(client))) {}

Workers::Owner::~Owner() { current_owner = std::move(before_); }

Workers::Outside::~Outside() { release(); }

}  // namespace server
