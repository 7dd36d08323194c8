// The writes of logs that every node of a Galera cluster sees while they run. A `sync log` run
// passes the ids it read with its cursor; on MariaDB an id is given at the insert, so a log whose
// transaction is still open lies below ids committed meanwhile. InnoDB's lock on the uncommitted
// row tells that on the writer's own node only (GetOpenLogRanges): a log written through another
// node is not seen until it commits.
//
// So on a cluster every write of logs first commits a mark of its own (a row of log_writing, held
// by the writer's lease, lease.h), then begins its transaction, and ends the mark once that
// transaction has ended. The transaction starts after the mark's commit on the mark's node (the
// cluster commits in one order, so that node holds every log committed before the mark), and its
// ids come above the ids of every log committed before the mark. A run reads the ids of a page
// first and the living marks after: a write whose mark it does not see got ids above the page, and
// one whose mark it sees may lie in the page's gaps, which the run reads again (erp_wait, with the
// newest mark seen) until every mark up to that one has ended. A mark of a dead holder counts for
// nothing. Elsewhere (SQLite, one MariaDB server) a write takes no mark.
//
//   auto mark = datastore::LogWriting::Begin(pool, [&] { return store.holder(); });
//   if (!mark) return ...;
//   ... pool.Write(...) inserting logs ...
//   mark->End();  // or at its end of scope
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "datastore/executor.h"
#include "datastore/pool.h"

namespace datastore {

class LogWriting {
 public:
  // On a cluster's store, commits a mark under the holder `holder` answers (asked only there), in
  // a transaction of its own; elsewhere takes nothing. Call it before the writes' transaction
  // begins, never inside one.
  static Result<LogWriting> Begin(Pool& pool, const std::function<Result<std::string>()>& holder);

  LogWriting() = default;
  LogWriting(LogWriting&& other) noexcept;
  LogWriting& operator=(LogWriting&& other) noexcept;
  LogWriting(const LogWriting&) = delete;
  LogWriting& operator=(const LogWriting&) = delete;
  ~LogWriting() { End(); }

  // Ends the mark (once the writes' transaction has ended, committed or not). A mark that cannot
  // be ended ends with its holder's lease. Idempotent.
  void End();

  // The mark's id, 0 for none.
  std::uint64_t id() const { return id_; }

 private:
  Pool* pool_ = nullptr;
  std::uint64_t id_ = 0;
};

// The id of the newest living mark, 0 for none.
Result<std::uint64_t> NewestLogWriting(Executor& db);
// The id of the oldest living mark, 0 for none: every mark up to `id` has ended when this is 0 or
// above `id`.
Result<std::uint64_t> OldestLogWriting(Executor& db);

}  // namespace datastore
