// Server leases: what a server keeps in the store for work in progress (a person being written,
// a removal's turn, a write given up on, a login's check) names the server that holds it, and
// counts only while that server's lease lives. Each serving process takes a lease when it starts
// (ServerLease::Take), renews it from a thread of its own a few times within its bound, and ends
// it on a clean stop; a process that dies stops renewing, and everything it held stops counting
// on every server of the store once the bound has passed since its last renewal. Expiries are
// read on the database's own clock, so that servers whose clocks differ agree on them.
//
// Each kind of such work is one table, declared once here (LeasedRows): what takes a row, ends
// it, counts the living ones and sweeps the dead ones comes from that declaration, and a reader
// of the table counts only living rows (Live). A test finds every table with a holder column and
// fails for one not declared.
//
//   auto lease = datastore::ServerLease::Take(pool, std::chrono::seconds(15));
//   TakeLeased(pool, kWritingRows, person, mark, (*lease)->holder());
//   ... "WHERE " + kWritingRows.Live(dialect)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One kind of work in progress kept in the store: its table, the column of whom it is about
// (`key`), the column that tells one row of the key from another (`mark`), and how a row ends
// when its holder dies: with it (the sweep and the end of a lease remove it), or settled by the
// next server that sees the person (it stays, counted as dead, until then).
struct LeasedRows {
  enum class Ends { kWithHolder, kByNext };
  std::string_view table;
  std::string_view key;
  std::string_view mark;
  Ends ends;
  // One row per key at a time (a turn): a take beside a living one takes nothing.
  bool one_per_key = false;

  // The condition that the row's holder lives, on the table's own column.
  std::string Live(Dialect dialect) const;
};

// A person being written at the biometric service, under the write's mark.
inline constexpr LeasedRows kWritingRows{"identity_writing", "identity_id", "mark", LeasedRows::Ends::kWithHolder};
// The one remover of a person's credentials at the service.
inline constexpr LeasedRows kRemovalRows{"identity_removal", "identity_id", "mark", LeasedRows::Ends::kWithHolder,
                                         true};
// A credential write given up on, which the next server to see the person settles.
inline constexpr LeasedRows kUnsettledRows{"identity_unsettled", "identity_id", "mark", LeasedRows::Ends::kByNext};
// A login's password check in progress (its mark, the reservation's id).
inline constexpr LeasedRows kLoginCheckRows{"login_check", "account_id", "id", LeasedRows::Ends::kWithHolder};
// A write of logs about to begin or running (logwriting.h), under the row's own id.
inline constexpr LeasedRows kLogWritingRows{"log_writing", "id", "id", LeasedRows::Ends::kWithHolder};
// Every kind; a table with a holder column that is not here is a fault (lease_test).
inline constexpr std::array<const LeasedRows*, 5> kLeasedRows = {&kWritingRows, &kRemovalRows, &kUnsettledRows,
                                                                 &kLoginCheckRows, &kLogWritingRows};

// Takes a row of `rows` for `key` under `mark` and `holder`: false, and nothing taken, when the
// kind has one row per key and a living one stands (a dead one goes first). An empty holder (no
// lease) takes nothing and fails.
Result<bool> TakeLeased(Executor& db, const LeasedRows& rows, std::uint32_t key, std::string_view mark,
                        std::string_view holder);
// Ends the row of `key` under `mark`.
Status EndLeased(Executor& db, const LeasedRows& rows, std::uint32_t key, std::string_view mark);
// The living rows of `key`, but those of `beside` (a holder whose rows are not counted) and the
// one under the mark `but` (the caller's own).
Result<std::uint64_t> LiveCount(Executor& db, const LeasedRows& rows, std::uint32_t key, std::string_view beside = {},
                                std::string_view but = {});

// How waits for work in progress end. A wait within a process is woken: every EndLeased (and a
// lease's end) wakes the waits of its process at once, and none of them polls. A wait for a row
// that another server keeps is the one kind that looks at the store again, since nothing of
// another process wakes this one: every kOtherServerLook, within its deadline.
inline constexpr std::chrono::milliseconds kOtherServerLook{25};
// Waits until `done` answers true: asked again as soon as work in progress ends in this process,
// and after kOtherServerLook otherwise. False once `deadline` has passed with `done` still false,
// or a look of `done` ended at it (ErrorKind::Unanswered); the error of `done` as it fails
// otherwise.
Result<bool> AwaitLeased(const std::function<Result<bool>()>& done,
                         std::optional<std::chrono::system_clock::time_point> deadline);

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
