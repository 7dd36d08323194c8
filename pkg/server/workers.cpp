#include "pkg/server/workers.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <utility>

namespace server {

namespace {

std::size_t defaultCount() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * static_cast<std::size_t>(cores));
}

}  // namespace

struct Workers::Impl {
  Impl(std::size_t n, std::size_t outside) : pool(n), outside_limit(outside) {}
  boost::asio::thread_pool pool;
  const std::size_t outside_limit;
  std::atomic<std::size_t> outside{0};
};

namespace {

// The pool of the worker running posted work on this thread, and the slots the thread holds.
thread_local Workers::Impl* current_pool = nullptr;
thread_local int outside_depth = 0;

}  // namespace

Workers::Workers(std::size_t threads, std::size_t outside) {
  const std::size_t n = threads == 0 ? defaultCount() : threads;
  impl_ = std::make_unique<Impl>(n, outside == 0 ? std::max<std::size_t>(1, n / 2) : outside);
}

Workers::~Workers() { impl_->pool.join(); }

void Workers::Post(std::function<void()> work) {
  boost::asio::post(impl_->pool, [pool = impl_.get(), work = std::move(work)] {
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
    if (pool->outside.fetch_add(1, std::memory_order_acq_rel) >= pool->outside_limit) {
      pool->outside.fetch_sub(1, std::memory_order_acq_rel);
      return slot;
    }
    slot.pool_ = pool;
  }
  ++outside_depth;
  slot.depth_ = &outside_depth;
  return slot;
}

void Workers::Outside::release() {
  if (depth_ == nullptr) return;
  --*depth_;
  if (pool_ != nullptr) pool_->outside.fetch_sub(1, std::memory_order_acq_rel);
  depth_ = nullptr;
  pool_ = nullptr;
}

Workers::Outside::Outside(Outside&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), depth_(std::exchange(other.depth_, nullptr)) {}

Workers::Outside& Workers::Outside::operator=(Outside&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    depth_ = std::exchange(other.depth_, nullptr);
  }
  return *this;
}

Workers::Outside::~Outside() { release(); }

}  // namespace server
