// Logins are budgeted per client address: an address may fail a few logins a second, with a
// small burst, and past that its logins are refused before anything is looked up or checked,
// until the budget has grown back. Only failures already spent refuse: a login beyond what is
// left while earlier logins of the address are still being checked waits, in the order it came
// and never past its deadline, for them to end, and is let in when they ended right (an office
// behind one gateway logging in at nine) or refused when they spent what was left. An address
// that is failing (its budget not whole) is refused at once past what it has left with every
// check before it counted as a failure, or past its share with those before it, so that a
// guessing burst holds no more workers waiting than its share. Of one
// address only a few are checked at once, and only one while it is failing (its budget not
// whole), so that a guessing burst holds at most one of the workers' slots for waiting outside
// and one core beside everybody else. The budget is kept per server.
//
//   const auto admitted = budget.Admit(address, now, deadline, share);   // kIn: the login may go on
//   ... check the password ...
//   budget.Done(address, failed, now);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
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
  // address run at once, one while the address is failing.
  LoginBudget(double per_second, double burst, std::size_t at_once = 4)
      : rate_(per_second), burst_(burst), at_once_(at_once == 0 ? 1 : at_once) {}

  struct Admission {
    enum State { kIn, kRefused, kDeadline };
    State state = kIn;
    Clock::duration wait{};  // kRefused: how long until the address may come back
  };
  // kIn when a login from `address` may go on now (and then it must be Done), after the logins
  // of the address admitted before it, never past `deadline`; kRefused when the failures spent
  // leave it nothing. At most `share` of the address are checked at once (the workers' share of
  // one client, so that none of its checks is refused a slot for waiting outside).
  Admission Admit(const std::string& address, Clock::time_point now, std::optional<Clock::time_point> deadline = {},
                  std::size_t share = std::numeric_limits<std::size_t>::max());
  // The end of an admitted login: `failed` when it failed as its caller's failure.
  void Done(const std::string& address, bool failed, Clock::time_point now);

 private:
  struct Bucket {
    double left = 0;  // below 0: failed past the budget, to be earned back first
    Clock::time_point at;
    std::size_t running = 0;         // being checked
    std::deque<std::uint64_t> line;  // waiting their turn, in arrival order
    std::uint64_t next = 0;
    std::condition_variable moved;  // a check of the address ended or its line moved
  };
  // The bucket of `address` grown to `now`.
  Bucket& at(const std::string& address, Clock::time_point now);
  // Forgets the addresses that have their whole budget and nothing in progress.
  void prune(Clock::time_point now);
  // How long until an address with `left` may come back.
  Clock::duration comeBack(double left) const;

  const double rate_, burst_;
  const std::size_t at_once_;
  std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::size_t prune_at_ = 1024;
};

// The host of a call's peer ("ipv4:10.0.0.1:5000" is "10.0.0.1"): the connection's own.
inline std::string ClientAddress(std::string_view peer) { return server::PeerHost(peer); }

}  // namespace api::oauth
