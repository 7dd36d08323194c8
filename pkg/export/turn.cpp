// The bound on exports written at once: each holds its file and a workbook being written, so
// a burst of them must not take all of the memory at once.
#include <condition_variable>
#include <mutex>

#include "pkg/export/export.h"

namespace exporter {
namespace {

struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  unsigned concurrent = 0;  // 0: any number
  unsigned waiting_bound = 0;
  std::chrono::milliseconds longest_wait{0};
  unsigned running = 0;
  unsigned waiting = 0;
};

Turns& turns() {
  static Turns t;
  return t;
}

}  // namespace

void SetExportBounds(unsigned concurrent, unsigned waiting, std::chrono::milliseconds longest_wait) {
  Turns& t = turns();
  {
    std::lock_guard lock(t.mutex);
    t.concurrent = concurrent;
    t.waiting_bound = waiting;
    t.longest_wait = longest_wait;
  }
  t.freed.notify_all();
}

Result<Turn> WaitTurn(std::optional<std::chrono::system_clock::time_point> deadline) {
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  const auto free = [&t] { return t.concurrent == 0 || t.running < t.concurrent; };
  // Each waiting export holds a worker: past their bound, one more is refused at once.
  if (!free() && t.waiting >= t.waiting_bound)
    return std::unexpected("too many exports at once: " + std::to_string(t.running) + " are being written and " +
                           std::to_string(t.waiting) + " wait (server.max_waiting_exports)");
  const auto start = std::chrono::steady_clock::now();
  auto until = start + t.longest_wait;
  // The call's deadline, on the clock the wait runs on.
  if (deadline) until = std::min(until, start + (*deadline - std::chrono::system_clock::now()));
  ++t.waiting;
  const bool got = t.freed.wait_until(lock, until, free);
  --t.waiting;
  if (!got) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::unexpected("too many exports at once: " + std::to_string(t.running) +
                           " are being written (server.max_concurrent_exports); gave up after " +
                           std::to_string(waited.count() / 1000) + "." + std::to_string(waited.count() % 1000 / 100) +
                           "s");
  }
  ++t.running;
  Turn turn;
  turn.held_ = true;
  return turn;
}

unsigned WaitingExports() {
  Turns& t = turns();
  std::lock_guard lock(t.mutex);
  return t.waiting;
}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Turn gone(std::move(*this));
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Turn::~Turn() {
  if (!held_) return;
  Turns& t = turns();
  {
    std::lock_guard lock(t.mutex);
    --t.running;
  }
  t.freed.notify_one();
}

}  // namespace exporter
