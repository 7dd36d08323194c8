/*
 * Sends one person at a time to the IP terminals from a single worker thread. Submit puts a push
 * in the bounded queue and wakes work(), which takes the oldest one and hands it to run(); run
 * reads the whole device list first, then enrols device by device, logging a failure instead of
 * passing it back. The mutex guards the queue and the stop flag and is not held during a push, so
 * Submit and Stop get through meanwhile. Stop sets the flag, which run looks at before each
 * device, and joins the worker.
 */
#include "api/terminals/push.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/accountrights/judge.h"
#include "datastore/device.h"
#include "datastore/pages.h"
#include "datastore/store.h"
#include "datastore/useraccount.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/terminal.h"

namespace api::terminals {
namespace {

namespace rm = Rurove::model;
using Clock = std::chrono::system_clock;

std::string personName(const rm::User& person) {
  return "user " + std::to_string(person.id()) + " \"" + person.code() + "\"";
}

std::string deviceList(std::span<const rm::Device> devices) {
  std::string out;
  for (const rm::Device& d : devices) out += (out.empty() ? "" : ", ") + rurivuruz::DeviceName(d);
  return out;
}

}  // namespace

// The thread starts here and uses the lock, the queue and the flag at once, so worker_ has to stay
// the last member declared.
Pushes::Pushes(Limits limits) : limits_(limits), worker_([this] { work(); }) {}

Pushes::~Pushes() { Stop(); }

bool Pushes::Submit(Push push) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= limits_.queue) return false;
    queue_.push_back(std::move(push));
  }
  wake_.notify_one();
  return true;
}

void Pushes::Stop() {
  std::deque<Push> dropped;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    // Swapped out under the lock, so that the names are put together and logged without holding
    // it.
    dropped.swap(queue_);
  }
  wake_.notify_all();
  if (!dropped.empty()) {
    std::string names;
    for (const Push& p : dropped) names += (names.empty() ? "" : ", ") + personName(p.person);
    config::log.Warn("terminal pushes dropped at shutdown, their persons not sent to any terminal: ", names);
  }
  if (worker_.joinable()) worker_.join();
}

bool Pushes::stopping() const {
  std::lock_guard lock(mu_);
  return stop_;
}

void Pushes::work() {
  for (;;) {
    Push push;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stop wins over a queue that still holds something; what is left there is not run.
      if (stop_) return;
      push = std::move(queue_.front());
      queue_.pop_front();
    }
    run(push);
  }
}

void Pushes::run(const Push& push) {
  const std::string who = personName(push.person);
  if (!push.store) {
    config::log.Error("cannot push ", who, " to the terminals: ", datastore::kNotInstantiated);
    return;
  }
  const Clock::time_point end = Clock::now() + limits_.budget;

  // The devices as they are when the push starts, every page of them.
  std::vector<rm::Device> devices;
  rm::Query query;
  rm::Filter& ip = *query.add_filters();
  ip.set_property("device.connection");
  ip.set_operator_("=");
  ip.set_value(std::to_string(static_cast<int>(rm::CONNECTION_IP)));
  datastore::Executor& db = push.store->db();
  auto read = datastore::ForEachPage<rm::Device>(
      [&](const rm::Query& q) { return datastore::GetDevices(db, q, push.devices); }, query, "device.id", limits_.page,
      [&](const rm::Device& d) {
        devices.push_back(d);
        return true;
      });
  if (!read) {
    config::log.Error("cannot push ", who, " to the terminals: cannot read the devices: ", read.error().text);
    return;
  }

  config::log.Info("pushing ", who, " to ", devices.size(), " terminals");
  const rurivuruz::Judge judge = accountrights::EnrolmentJudge(db);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::span<const rm::Device> rest(devices.begin() + static_cast<std::ptrdiff_t>(i), devices.end());
    if (stopping()) {
      config::log.Warn("push of ", who, " stopped at shutdown; not reached: ", deviceList(rest));
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      config::log.Error("push of ", who, " stopped after its time budget of ", limits_.budget.count(),
                        " ms; not reached: ", deviceList(rest));
      return;
    }
    const rm::Device& device = devices[i];
    // The sooner of the two ends: with 30 s for a call but 10 s of budget left, the call gets 10
    // s.
    const Clock::time_point deadline = std::min(end, now + limits_.call);
    // Read anew for each device, since a push can last long. A failed read skips this device only;
    // a person without an account is no failure and goes out with a null account.
    auto account = datastore::FindUserAccount(db, push.person.id());
    if (!account) {
      config::log.Error("cannot push ", who, " to ", rurivuruz::DeviceName(device), ": ", account.error().text);
      continue;
    }
    if (auto sent = rurivuruz::SetUser(device, push.person, *account ? &**account : nullptr, judge, deadline); !sent)
      config::log.Error("cannot push ", who, " to ", rurivuruz::DeviceName(device), ": ", sent.error().text());
  }
}

}  // namespace api::terminals
