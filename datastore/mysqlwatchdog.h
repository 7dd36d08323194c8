// The MariaDB driver's watchdog: one thread of the process that cuts a connection whose wait for
// the server passes its caller's bound. Internal to the MariaDB driver (mysql.cpp).
//
// Threading: Arm and Disarm are safe from any thread; the watchdog's own thread lives until the
// process ends. A watch names the socket and the flag of a connection that its caller keeps alive
// until it disarms the watch.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace datastore::detail {

// Cuts a connection whose wait for the server passes its bound (Waits): its socket is shut, so
// that the connector's read in progress ends at once as a lost connection, whatever the server
// does (one that is frozen answers no KILL either). A cut connection is never used again: what it
// had sent without its answer is the server's to finish or roll back, and a write whose commit was
// not sent is rolled back when the server sees the connection end.
class Watchdog {
 public:
  struct Watch {
    int socket = -1;
    std::chrono::steady_clock::time_point end;
    std::atomic<bool>* cut = nullptr;
    // A result being read: while its rows keep coming it is not cut, only once none came for
    // `span`.
    const std::atomic<std::uint64_t>* progress = nullptr;
    std::uint64_t seen = 0;
    std::chrono::steady_clock::duration span{};
  };

  static Watchdog& Get() {
    // Never destroyed: its thread serves until the process ends.
    static Watchdog* dog = new Watchdog;
    return *dog;
  }

  std::uint64_t Arm(Watch watch) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Serve(); }).detach();
    }
    const std::uint64_t ticket = ++last_;
    // Woken only for a bound before the one it sleeps until: a call's statements one after another
    // cost it no wake each.
    const bool earlier = watch.end < asleep_until_;
    watches_.emplace(ticket, watch);
    if (earlier) wake_.notify_one();
    return ticket;
  }

  void Disarm(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    watches_.erase(ticket);
  }

 private:
  std::chrono::steady_clock::time_point Earliest() const {
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto& [ticket, w] : watches_) first = std::min(first, w.end);
    return first;
  }

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A watch disarmed meanwhile leaves the time as it was: waking then only looks again.
      asleep_until_ = Earliest();
      if (asleep_until_ == std::chrono::steady_clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, asleep_until_);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = watches_.begin(); it != watches_.end();) {
        Watch& w = it->second;
        if (w.end > now) {
          ++it;
        } else if (w.progress != nullptr && w.progress->load(std::memory_order_relaxed) != w.seen) {
          w.seen = w.progress->load(std::memory_order_relaxed);
          w.end = now + w.span;
          ++it;
        } else {
          // Under the lock: the connection cannot be closed, nor its descriptor reused, before
          // its wait is disarmed.
          w.cut->store(true);
          ::shutdown(w.socket, SHUT_RDWR);
          it = watches_.erase(it);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, Watch> watches_;
  // What the watchdog sleeps until (max: until woken); it looks at the watches under the lock, so
  // an arm finds it asleep.
  std::chrono::steady_clock::time_point asleep_until_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace datastore::detail
