// Logins are budgeted per client address: an address may fail a few logins a second, with a
// small burst, and past that its logins are refused before anything is looked up or checked,
// until the budget has grown back. Every login admitted counts against what is left while it
// runs, failed lately or not, so that a burst of concurrent guesses cannot run more checks than
// the budget holds; a login that ends right gives its share back, so that right logins from one
// address (an office behind one gateway) are never refused once they are done. Of the logins
// admitted, only a few of one address are checked at once; the others wait their turn in the
// order they came, so that one address never holds more than those few of the workers' slots
// for waiting outside, and another address's login waits only for its own turn. The budget is
// kept per server.
//
//   const auto admitted = budget.Admit(address, now, deadline);   // kIn: the login may go on
//   ... check the password ...
//   budget.Done(address, failed, now);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/server/client_address.h"

namespace api::oauth {

class LoginBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_second` failures a second, up to `burst` at once; at most `at_once` checks of one
  // address run at once.
  LoginBudget(double per_second, double burst, std::size_t at_once = 4)
      : rate_(per_second), burst_(burst), at_once_(at_once == 0 ? 1 : at_once) {}

  struct Admission {
    enum State { kIn, kRefused, kDeadline };
    State state = kIn;
    Clock::duration wait{};  // kRefused: how long until the address may come back
  };
  // kIn when a login from `address` may go on now (and then it must be Done), after the logins
  // of the address admitted before it, never past `deadline`.
  Admission Admit(const std::string& address, Clock::time_point now, std::optional<Clock::time_point> deadline = {});
  // The end of an admitted login: `failed` when it failed as its caller's failure.
  void Done(const std::string& address, bool failed, Clock::time_point now);

 private:
  struct Bucket {
    double left = 0;  // below 0: failed past the budget, to be earned back first
    Clock::time_point at;
    std::size_t admitted = 0;        // running or waiting their turn
    std::size_t running = 0;         // being checked
    std::deque<std::uint64_t> line;  // the admitted waiting, in arrival order
    std::uint64_t next = 0;
  };
  // The bucket of `address` grown to `now`.
  Bucket& at(const std::string& address, Clock::time_point now);
  // Forgets the addresses that have their whole budget and nothing in progress.
  void prune(Clock::time_point now);

  const double rate_, burst_;
  const std::size_t at_once_;
  std::mutex mutex_;
  std::condition_variable moved_;  // a check ended or the line moved
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::size_t prune_at_ = 1024;
};

// The host of a call's peer ("ipv4:10.0.0.1:5000" is "10.0.0.1"): the connection's own.
inline std::string ClientAddress(std::string_view peer) { return server::PeerHost(peer); }

}  // namespace api::oauth
