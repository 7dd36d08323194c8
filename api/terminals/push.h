// The background push of one person to every IP terminal, which the terminal command service
// answers at once and leaves to one worker.
//
// Pushes wait in a bounded queue and run one after another, each walking its devices one by
// one. A device call ends by its deadline and a push by its time budget; every device that
// fails, every device a push did not reach and a device list that cannot be read is logged at
// Error with the person and the device. Stop (the run command's shutdown, or the destructor)
// drops the queued pushes with a Warn line naming their persons and lets the push at hand end
// after its current call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Rurove/model/user.pb.h"
#include "datastore/family.h"

namespace datastore {
class Store;
}

namespace api::terminals {

// Records read per page by the walks over devices, persons, accounts and work codes.
inline constexpr std::uint32_t kPage = 500;
// Pushes waiting behind the one at hand; one more is refused.
inline constexpr std::size_t kPushQueue = 256;
// One terminal of a push: the identification lookup and the enrolment together.
inline constexpr std::chrono::milliseconds kPushCallDeadline = std::chrono::seconds(30);
// A whole push over every terminal.
inline constexpr std::chrono::milliseconds kPushBudget = std::chrono::minutes(30);

struct Limits {
  std::uint32_t page = kPage;
  std::size_t queue = kPushQueue;
  std::chrono::milliseconds call = kPushCallDeadline;
  std::chrono::milliseconds budget = kPushBudget;
};

// One person to every IP device of `store` within `devices` (the caller's device scope when
// asked). Its account and what its credentials may do are read as each device's turn comes, so
// that a terminal gets what the person's login is then.
struct Push {
  std::shared_ptr<datastore::Store> store;
  Rurove::model::User person;
  datastore::Scope devices;
};

class Pushes {
 public:
  explicit Pushes(Limits limits = {});
  ~Pushes();
  Pushes(const Pushes&) = delete;
  Pushes& operator=(const Pushes&) = delete;

  const Limits& limits() const { return limits_; }

  // Queues the push; false when the queue is full or the worker has stopped.
  bool Submit(Push push);

  // Drops what waits, ends the push at hand after its current call and joins the worker. A
  // second call does nothing.
  void Stop();

 private:
  void work();
  void run(const Push& push);
  bool stopping() const;

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Push> queue_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace api::terminals
