// Failed logins are budgeted per client address: an address may fail a few logins a second,
// with a small burst, and past that its logins are refused before anything is looked up or
// checked, until the budget has grown back. Logins that succeed cost nothing, so that many
// right logins from one address (an office behind one gateway) are never refused; but once an
// address has failed lately, its checks in progress count against what is left, so that a flood
// of concurrent guesses cannot run more checks than the budget holds.
//
//   const auto wait = budget.Admit(address, now);   // zero: the login may go on
//   ... check the password ...
//   budget.Done(address, failed, now);
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace api::oauth {

class LoginBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_second` failures a second, up to `burst` at once.
  LoginBudget(double per_second, double burst) : rate_(per_second), burst_(burst) {}

  // Zero when a login from `address` may go on now (and then it must be Done); else how long
  // until it may.
  Clock::duration Admit(const std::string& address, Clock::time_point now);
  // The end of an admitted login: `failed` when it was refused.
  void Done(const std::string& address, bool failed, Clock::time_point now);

 private:
  struct Bucket {
    double left = 0;  // below 0: failed past the budget, to be earned back first
    Clock::time_point at;
    std::size_t checking = 0;
  };
  // The bucket of `address` grown to `now`.
  Bucket& at(const std::string& address, Clock::time_point now);
  // Forgets the addresses that have their whole budget and nothing in progress.
  void prune(Clock::time_point now);

  const double rate_, burst_;
  std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::size_t prune_at_ = 1024;
};

// The client address of a call's peer ("ipv4:10.0.0.1:5000" is "10.0.0.1"): the connection's
// own, never a forwarded header, which the client writes.
std::string ClientAddress(std::string_view peer);

}  // namespace api::oauth
