#include "pkg/server/workers.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace server {

namespace {

std::size_t defaultCount() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * static_cast<std::size_t>(cores));
}

}  // namespace

struct Workers::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

Workers::Workers(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? defaultCount() : threads)) {}

Workers::~Workers() { impl_->pool.join(); }

void Workers::Post(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

std::function<void(std::function<void()>)> Workers::Executor() {
  return [this](std::function<void()> work) { Post(std::move(work)); };
}

}  // namespace server
