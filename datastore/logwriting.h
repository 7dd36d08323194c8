// The writes of logs that every node of a Galera cluster sees while they run. A `sync log` run
// passes the ids it read with its cursor; on MariaDB an id is given at the insert, so a log whose
// transaction is still open lies below ids committed meanwhile. InnoDB's lock on the uncommitted
// row tells that on the writer's own node only (GetOpenLogRanges): a log written through another
// node is not seen until it commits.
//
// So on a cluster every write of logs begins its transaction only under a mark that has been
// committed (a row of log_writing, held by the writer's lease, lease.h), and the mark ends once
// every write under it has ended. The transaction starts after the mark's commit on the mark's
// node (the cluster commits in one order, so that node holds every log committed before the mark,
// and its transactions' starts wait for what the cluster committed before them), so its ids come
// above the ids of every log committed before the mark. A run reads the ids of a page first and
// the living marks after: a write whose mark it does not see got ids above the page (or has
// ended, and the page's logs, read after, hold its own); one whose mark it sees may lie in the
// page's gaps, which the run reads again (erp_wait, with the newest mark seen) until every mark
// up to that one has ended. A mark of a dead holder counts for nothing.
//
// The writes of one process share a mark while it is young: a new one is taken once the current
// one is older than kLogMarkSpan, and one ends once it is no longer young and no write under it
// runs, so that under a steady load marks cost two commits a span rather than two a write, and
// the gaps a run waits for are let go within about a span of the writes' end.
// Elsewhere (SQLite, one MariaDB server) a write takes no mark.
//
//   datastore::LogWrites writes(pool, [&] { return store.holder(); });  // one for the process
//   auto held = writes.Begin();
//   if (!held) return ...;
//   ... pool.Write(...) inserting logs ...
//   held->End();  // or at its end of scope
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "datastore/executor.h"
#include "datastore/pool.h"

namespace datastore {

// How long a mark takes the writes that begin while it is the newest of its process.
inline constexpr std::chrono::milliseconds kLogMarkSpan{200};

class LogWrites {
  struct Mark;

 public:
  // The writes of logs on `pool` of one process, whose marks are held by the holder `holder`
  // answers (asked only on a cluster's store, when a mark is taken). Both must outlive this.
  // `everywhere`: marks on any store (the marks' own tests on one server).
  LogWrites(Pool& pool, std::function<Result<std::string>()> holder, bool everywhere = false);
  LogWrites(const LogWrites&) = delete;
  LogWrites& operator=(const LogWrites&) = delete;
  // Ends the mark left (a clean stop).
  ~LogWrites();

  // One write's part of a mark, from Begin until End.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { End(); }
    // Once the write's transaction has ended, committed or not. A mark that cannot be ended ends
    // with its holder's lease. Idempotent.
    void End();
    // The mark's id, 0 for none.
    std::uint64_t id() const;

   private:
    friend class LogWrites;
    LogWrites* writes_ = nullptr;
    std::shared_ptr<Mark> mark_;
  };

  // On a cluster's store, a part of a committed mark (taking one, in a transaction of its own,
  // when none of this process is young enough); elsewhere nothing. Call it before the write's
  // transaction begins, never inside one.
  Result<Held> Begin();

 private:
  struct Mark {
    std::uint64_t id = 0;
    int writes = 0;
    std::chrono::steady_clock::time_point taken;
  };
  void Release(const std::shared_ptr<Mark>& mark);
  // `say`: a failure is logged (not at a stop, where the lease's end takes the mark as well).
  void EndMark(std::uint64_t id, bool say = true);
  // Ends the current mark once it is no longer young, when no write runs under it.
  void Ending();

  Pool& pool_;
  const std::function<Result<std::string>()> holder_;
  const bool everywhere_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Mark> current_;  // the one new writes join while young
  bool stopping_ = false;
  std::thread ender_;  // from the first mark on
};

// The id of the newest living mark, 0 for none.
Result<std::uint64_t> NewestLogWriting(Executor& db);
// The id of the oldest living mark, 0 for none: every mark up to `id` has ended when this is 0 or
// above `id`.
Result<std::uint64_t> OldestLogWriting(Executor& db);

}  // namespace datastore
