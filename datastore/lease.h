// Server leases: what a server keeps in the store for work in progress (a person being written,
// a removal's turn, a write given up on, a login's check) names the server that holds it, and
// counts only while that server's lease lives. Each serving process takes a lease when it starts
// (ServerLease::Take), renews it from a thread of its own a few times within its bound, and ends
// it on a clean stop; a process that dies stops renewing, and everything it held stops counting
// on every server of the store once the bound has passed since its last renewal. Expiries are
// read on the database's own clock, so that servers whose clocks differ agree on them.
//
//   auto lease = datastore::ServerLease::Take(pool, std::chrono::seconds(15));
//   MarkWriting(pool, person, mark, (*lease)->holder());
//   ... "WHERE " + datastore::LiveHolder(dialect, "identity_writing.holder")
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "datastore/pool.h"

namespace datastore {

// The bound of a lease unless the configuration says otherwise.
inline constexpr std::chrono::milliseconds kLeaseBound{15000};

// The SQL condition that the holder named by `column` has a living lease: a text without outside
// input, to be ANDed into a statement of `dialect`.
std::string LiveHolder(Dialect dialect, std::string_view column);

// The database's clock, in Unix milliseconds, as an SQL expression of the dialect.
std::string_view StoreNowMs(Dialect dialect);

// The database's clock, read once: what every stamp that other servers read (a reservation's end,
// a lock-out, the second tokens are good from, a mark) is written and compared on, so that a
// server whose own clock is off keeps every guard across servers. Servers on one SQLite file
// share the machine's clock.
Result<std::chrono::milliseconds> StoreNow(Executor& db);

// The database's clock as this process sees it without asking: its own clock moved by the
// difference measured at the latest Measure (none yet: its own clock). What is checked without
// a read of the store (a token's times) is checked on it; a stamp the store keeps is written on
// StoreNow or in the statement.
class StoreClock {
 public:
  // Reads the database's clock and keeps its difference from this process's, taken at the middle
  // of the read.
  Status Measure(Executor& db);
  std::chrono::milliseconds UnixMs() const;
  std::int64_t UnixSeconds() const;
  // The difference, the database's clock less this process's.
  std::chrono::milliseconds offset() const { return std::chrono::milliseconds(offset_ms_.load()); }

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

// Removes the leases that have run out and the work in progress they held that nobody settles
// (writing marks, removal turns, login checks). A write given up on stays: the next server to see
// its person settles it.
Status SweepLeases(Executor& db);

class ServerLease {
 public:
  // Registers a new holder on `pool`, alive for `bound` after each renewal, and starts renewing
  // it every third of the bound; each renewal measures `clock` again (when given).
  static Result<std::unique_ptr<ServerLease>> Take(Pool& pool, std::chrono::milliseconds bound,
                                                   StoreClock* clock = nullptr);

  ServerLease(const ServerLease&) = delete;
  ServerLease& operator=(const ServerLease&) = delete;
  // Ends the lease (End).
  ~ServerLease();

  // The holder's id: the text the rows of its work carry.
  const std::string& holder() const { return holder_; }
  std::chrono::milliseconds bound() const { return bound_; }

  // Moves the expiry to a bound from now. A lease found gone (it ran out while this process
  // could not renew it, and another server swept it) is taken again under the same holder, and
  // logged: what it held may have been taken over meanwhile.
  Status Renew();

  // Stops renewing and removes the lease with what it holds but its writes given up on: other
  // servers no longer wait for it. Idempotent.
  void End();

 private:
  ServerLease(Pool& pool, std::string holder, std::chrono::milliseconds bound, StoreClock* clock)
      : pool_(pool), holder_(std::move(holder)), bound_(bound), clock_(clock) {}
  void Renewing();

  Pool& pool_;
  const std::string holder_;
  const std::chrono::milliseconds bound_;
  StoreClock* const clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  bool taken_ = false;  // set before the renewer starts
  std::thread renewer_;
};

}  // namespace datastore
