// The writers of one SQLite file in this process and their turns: the one writer connection of a
// file, held by one writer at a time, in arrival order (WriteTurns, whose WriteLine decides who
// holds it and whose work the holder runs in its transaction), and a connection's place among the
// writers (Turn). Internal to the SQLite driver.
//
// Ownership: every connection to a file shares the file's WriteTurns (TurnsRegistry keeps it while
// any is open); the writer connection is the turn holder's alone. Threading: WriteTurns is safe from
// any thread; a Turn is its connection's and used on its thread.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datastore/bound.h"
#include "datastore/connection.h"
#include "datastore/sqlitefile.h"
#include "datastore/writeline.h"

namespace datastore::detail {

// The writers of one SQLite file in this process, served in the order they came, on the file's
// one writer connection, which the turn carries. SQLite's own lock has no queue: a writer that
// finds it taken sleeps and tries again, and among many writers one that keeps losing waits
// until its time-out while later ones pass it. Here a writer waits in line until its turn comes,
// and the lock is then free of writers of this process: SQLite's busy handler
// waits only for another process. One connection writes because SQLite drops a connection's
// page cache whenever another connection has written the file: with a writer connection each,
// every write read its pages again.
//
// A write that comes as work of its own (Executor::Write) may be run by the holder of the turn, in
// the holder's transaction, while its writer sleeps: handing the turn to another thread costs
// more than the write itself when it finds the writer connection's pages in another core's
// cache, and one commit then serves them all. Who holds the turn and whose work it runs is the
// file's WriteLine (datastore/writeline.h): a free turn goes to a writer that runs, in order.
class WriteTurns {
 public:
  explicit WriteTurns(FileSetup setup) : setup_(std::move(setup)), statements_(std::make_shared<SqliteStatements>()) {}
  ~WriteTurns() { close_writer(); }

  using Taken = WriteLine::Taken;
  using Joined = WriteLine::Served;

  Taken Take(std::chrono::milliseconds patience, WriteWork* work = nullptr) { return line_.Take(patience, work); }
  WriteLine& line() { return line_; }

  // Ends the turn. The writer connection goes over out of any transaction: one its holder left
  // open is rolled back, as closing its connection would have; one that cannot be, or an I/O
  // fault, closes it, and the next holder opens it again.
  // With `served`, the holder's last transaction, its writers told as it goes (WriteLine::Give).
  void Give(Joined* served = nullptr) {
    settle_writer();
    line_.Give(served);
  }

  // The writer connection and its statements, for the holder of the turn only.
  Result<sqlite3*> Writer(std::chrono::milliseconds busy) {
    if (!writer_) {
      FileSetup setup = setup_;
      setup.busy = busy;
      auto db = open_file(setup);
      if (!db) return fail(std::move(db.error()));
      writer_ = *db;
      writer_busy_ = busy;
    } else if (busy != writer_busy_) {
      sqlite3_busy_timeout(writer_, static_cast<int>(busy.count()));
      writer_busy_ = busy;
    }
    return writer_;
  }
  sqlite3* writer() const { return writer_; }
  SqliteStatements& statements() { return *statements_; }

  // Told of each failure on the writer connection by its holder.
  void Failed(int rc) {
    switch (rc & 0xff) {
      case SQLITE_IOERR:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_CANTOPEN:
      case SQLITE_NOMEM:
      case SQLITE_FULL: broken_ = true; break;
      default: break;
    }
  }

  int waiting() const { return line_.waiting(); }

 private:
  void settle_writer() {
    if (!writer_) return;
    if (!broken_ && !sqlite3_get_autocommit(writer_)) (void)exec_on(writer_, "ROLLBACK");
    if (broken_ || !sqlite3_get_autocommit(writer_)) close_writer();
  }

  void close_writer() {
    if (!writer_) return;
    statements_->Clear();
    sqlite3_close_v2(writer_);
    writer_ = nullptr;
    broken_ = false;
  }

  WriteLine line_;

  // The holder's alone: no lock.
  const FileSetup setup_;
  sqlite3* writer_ = nullptr;
  std::chrono::milliseconds writer_busy_{0};
  bool broken_ = false;
  std::shared_ptr<SqliteStatements> statements_;
};

// The file itself, so that two names of one file share its turns, and a file made anew under
// the name of one still open here does not write through the old one's writer connection; the
// name as given when it cannot be read. An open file's number is not given to another.
std::string turns_name(const std::string& filename);

// The turns of a file, one for every connection of the process to it while any is open. The
// first connection's setup is the writer connection's.
class TurnsRegistry {
 public:
  std::shared_ptr<WriteTurns> of(const std::string& real, const FileSetup& setup) {
    std::lock_guard lock(mu_);
    std::erase_if(files_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = files_[real];
    auto turns = slot.lock();
    if (!turns) {
      turns = std::make_shared<WriteTurns>(setup);
      slot = turns;
    }
    return turns;
  }

  std::shared_ptr<WriteTurns> find(const std::string& real) {
    std::lock_guard lock(mu_);
    const auto it = files_.find(real);
    return it == files_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<WriteTurns>> files_;
};

// The turns of every file of the process.
TurnsRegistry& registry();

// A connection's place among the file's writers: it takes its turn before its first write (a
// BEGIN IMMEDIATE, a writing statement, a script) and gives it back once the writer connection
// is out of every transaction again. While it holds the turn, all its work runs on the writer
// connection, reads too, so that they see its transaction; otherwise on its own connection.
// Statements share it with their connection.
class Turn {
 public:
  Turn(sqlite3* db, std::shared_ptr<SqliteStatements> statements, std::shared_ptr<WriteTurns> file,
       std::chrono::milliseconds patience)
      : db_(db), statements_(std::move(statements)), file_(std::move(file)), patience_(patience) {}
  ~Turn() { Give(); }

  Status Take() {
    if (auto t = take(nullptr); !t) return fail(std::move(t.error()));
    return {};
  }
  // As Take, with work that the holder before it may run in its transaction: true when it did.
  Result<bool> Take(WriteWork& work) { return take(&work); }
  // Gives the turn back when the work that took it left no transaction open; with `served`, the
  // holder's last transaction, whose writers are told as it goes (WriteTurns::Give).
  void Settle(WriteTurns::Joined* served = nullptr) {
    if (!held_ || keep_ || !sqlite3_get_autocommit(file_->writer())) return;
    held_ = false;
    file_->Give(served);
  }
  // While set, Settle keeps the turn: the holder has more transactions to run.
  void Keep(bool keep) { keep_ = keep; }
  void Give() {
    if (!held_) return;
    held_ = false;
    file_->Give();
  }

  bool held() const { return held_; }
  WriteTurns* file() const { return file_.get(); }
  // Where the connection's work runs now, and the statements kept there.
  sqlite3* db() const { return held_ ? file_->writer() : db_; }
  SqliteStatements& statements() const { return held_ ? file_->statements() : *statements_; }

  // A wait for the turn that the caller's bound ended.
  static Error Late() {
    Waits::Cut();
    Error late = MakeError(ErrorKind::Unanswered, "no turn to write came: " + std::string(kNoAnswer));
    Faults::Note(late);
    return late;
  }

  Error error(sqlite3* db, int rc) {
    if (held_ && db == file_->writer()) file_->Failed(rc);
    return sqlite_error(db, rc);
  }

 private:
  Result<bool> take(WriteWork* work) {
    if (!file_ || held_) return false;
    switch (file_->Take(patience_, work)) {
      case WriteTurns::Taken::Ran: return true;
      case WriteTurns::Taken::Busy: return fail(MakeError(ErrorKind::Busy, sqlite3_errstr(SQLITE_BUSY), SQLITE_BUSY));
      case WriteTurns::Taken::Late: return fail(Late());
      case WriteTurns::Taken::Mine: break;
    }
    if (auto w = file_->Writer(patience_); !w) {
      file_->Give();
      return fail(std::move(w.error()));
    }
    held_ = true;
    return false;
  }

  sqlite3* db_;
  std::shared_ptr<SqliteStatements> statements_;
  std::shared_ptr<WriteTurns> file_;  // null for a private in-memory database
  std::chrono::milliseconds patience_;
  bool held_ = false;
  bool keep_ = false;
};

// One piece of work on the connection: it takes the turn first when it writes, and afterwards,
// whatever the outcome, the turn goes back if no transaction is left open (a statement may be a
// COMMIT).
class TurnFor {
 public:
  TurnFor(Turn& turn, bool writes) : turn_(turn), writes_(writes) {}
  ~TurnFor() { turn_.Settle(); }
  Status Take() { return writes_ ? turn_.Take() : Status{}; }

 private:
  Turn& turn_;
  bool writes_;
};

}  // namespace datastore::detail
