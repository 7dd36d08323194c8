// Transactions of their own or savepoints, the writes a lost race runs again, and row locks.
#include "datastore/family.h"

#include <string>

namespace datastore {

// A Busy error with any other code is no lost race, so it goes back to the caller instead of being
// run again.
bool Raced(const Error& error) {
  constexpr int kDeadlock = 1213, kLockWaitTimeout = 1205;  // ER_LOCK_DEADLOCK, ER_LOCK_WAIT_TIMEOUT
  return error.Is(ErrorKind::Busy) && (error.code == kDeadlock || error.code == kLockWaitTimeout);
}

// False means that no row has the id, which is no error here. On MySQL the row stays locked until
// the surrounding transaction ends, so call this inside one; on other dialects it is a plain read.
Result<bool> LockRow(Executor& tx, std::string_view table, std::uint32_t id) {
  std::string sql = "SELECT id FROM " + std::string(table) + " WHERE id = ?";
  if (tx.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto rows = tx.Query(sql, {Value(id)});
  if (!rows) return fail(std::move(rows.error()));
  return !rows->empty();
}

// An absent row gives an Invalid error naming the field and the id, while a failed query keeps its
// own error, so callers can tell a bad reference from a store that did not answer.
Status CheckReferenced(Executor& db, std::string_view table, std::uint32_t id, std::string_view field,
                       std::string_view noun) {
  auto rows = db.Query("SELECT id FROM " + std::string(table) + " WHERE id = ?", {Value(id)});
  if (!rows) return fail(std::move(rows.error()).Wrap("cannot check " + std::string(field)));
  if (!rows->empty()) return {};
  return fail(ErrorKind::Invalid,
              std::string(field) + ": no " + std::string(noun) + " has the id " + std::to_string(id));
}

// On a pool or a plain connection fn may run again after a lost race, so it must reset whatever it
// captured on each run.
Status Atomically(Executor& db, std::string_view begin_text, std::string_view commit_text, std::string_view savepoint,
                  const std::function<Status(Executor&)>& fn) {
  if (auto* pool = dynamic_cast<Pool*>(&db)) {
    return RetryRaced([&](bool& raced) -> Status {
      Status s = pool->Write(fn, begin_text, commit_text);
      raced = !s && Raced(s.error());
      return s;
    });
  }
  // Within an open transaction a race is only reported: a MySQL deadlock rolls back the whole
  // transaction, so replaying from the savepoint would lose the earlier writes.
  if (auto* tx = dynamic_cast<Transaction*>(&db)) {
    const std::string name(savepoint);
    if (auto s = tx->ExecScript("SAVEPOINT " + name); !s) return WrapError(s, begin_text);
    if (auto s = fn(*tx); !s) {
      (void)tx->ExecScript("ROLLBACK TO SAVEPOINT " + name);
      (void)tx->ExecScript("RELEASE SAVEPOINT " + name);
      return s;
    }
    if (auto s = tx->ExecScript("RELEASE SAVEPOINT " + name); !s) return WrapError(s, commit_text);
    return {};
  }
  if (auto* conn = dynamic_cast<Connection*>(&db)) {
    return RetryRaced([&](bool& raced) -> Status {
      if (auto s = conn->Begin(); !s) return WrapError(s, begin_text);
      Status s = fn(*conn);
      if (s) {
        // A failed commit replaces s, so it takes the same path as a failure of fn: rollback, then
        // the race test.
        if (auto c = conn->Commit(); !c) s = WrapError(c, commit_text);
      }
      if (s) return {};
      (void)conn->Rollback();
      raced = Raced(s.error());
      return s;
    });
  }
  return fail(ErrorKind::Argument, std::string(begin_text) + ": this executor cannot hold a transaction");
}

}  // namespace datastore
