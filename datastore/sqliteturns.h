// The writers of one SQLite file in this process and their turns: the one writer connection of a
// file, handed from writer to writer in arrival order (WriteTurns), the work of the writers next in
// line that the holder of the turn runs in its transaction (WriteTurns::Joined), and a connection's
// place among the writers (Turn). Internal to the SQLite driver.
//
// Ownership: every connection to a file shares the file's WriteTurns (TurnsRegistry keeps it while
// any is open); the writer connection is the turn holder's alone. Threading: WriteTurns is safe from
// any thread; a Turn is its connection's and used on its thread.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datastore/bound.h"
#include "datastore/connection.h"
#include "datastore/sqlitefile.h"

namespace datastore::detail {

// The writers of one SQLite file in this process, served in the order they came, on the file's
// one writer connection, which the turn carries. SQLite's own lock has no queue: a writer that
// finds it taken sleeps and tries again, and among many writers one that keeps losing waits
// until its time-out while later ones pass it. Here a writer sleeps until the writer before it
// hands it the turn, and the lock is then free of writers of this process: SQLite's busy handler
// waits only for another process. One connection writes because SQLite drops a connection's
// page cache whenever another connection has written the file: with a writer connection each,
// every write read its pages again.
//
// A write that comes as work of its own (Executor::Write) may be run by the holder of the turn, in
// the holder's transaction, while its writer sleeps: handing the turn to another thread costs
// more than the write itself when it finds the writer connection's pages in another core's
// cache, and one commit then serves them all. The holder takes such work only from the head of
// the line, so the order stays the order of arrival. (A writer that came later taking a free
// file before the woken one runs would save the hand-over too, but makes the slowest writes far
// slower.)
class WriteTurns {
  struct Waiter;

 public:
  explicit WriteTurns(FileSetup setup) : setup_(std::move(setup)), statements_(std::make_shared<SqliteStatements>()) {}
  ~WriteTurns() { close_writer(); }

  enum class Taken { Mine, Ran, Busy, Late };

  // Waits for the caller's turn (Mine). With `work`, the holder of the turn may run it instead
  // (Ran: its result is set). Busy when the writer before it has held its turn longer than
  // `patience` (a transaction that does not end, or one the caller's own thread holds on another
  // connection): the caller then fails as SQLite fails on a lock held past its busy time-out.
  // Work that a holder has taken is waited for whatever the time: the holder runs it as its own.
  // Late when the caller's bound (Waits::End) comes first.
  Taken Take(std::chrono::milliseconds patience, WriteWork* work = nullptr) {
    const auto end = Waits::End();
    std::unique_lock lock(mu_);
    if (!held_) {
      held_ = true;
      since_ = Clock::now();
      return Taken::Mine;
    }
    const auto me = std::make_shared<Waiter>();
    me->work = work;
    const auto at = queue_.insert(queue_.end(), me);
    // The deadline moves with each new holder; waking at an old one only looks again.
    while (!me->granted && !me->ran) {
      if (me->joined) {
        me->wake.wait(lock);
      } else if (me->wake.wait_until(lock, end ? std::min(since_ + patience, *end) : since_ + patience) ==
                     std::cv_status::timeout &&
                 !me->granted && !me->joined) {
        if (Clock::now() - since_ >= patience) {
          queue_.erase(at);
          return Taken::Busy;
        }
        if (end && Clock::now() >= *end) {
          queue_.erase(at);
          return Taken::Late;
        }
      }
    }
    return me->ran ? Taken::Ran : Taken::Mine;
  }

  // The work of the writers next in line that the holder runs in its transaction, one at a
  // time, at most kMost of them; each writer is woken once the holder is done with them all.
  class Joined {
   public:
    static constexpr int kMost = 15;
    explicit Joined(WriteTurns& file) : file_(file) {}
    ~Joined() {
      {
        std::lock_guard lock(file_.mu_);
        for (auto& w : joined_) w->ran = true;
      }
      for (auto& w : joined_) w->wake.notify_one();
    }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

    // The next writer's work; null when none waits, or the next one came without work of its own
    // (it holds the turn itself, after this holder).
    WriteWork* Next() {
      if (static_cast<int>(joined_.size()) >= kMost) return nullptr;
      std::lock_guard lock(file_.mu_);
      if (file_.queue_.empty() || !file_.queue_.front()->work) return nullptr;
      joined_.push_back(std::move(file_.queue_.front()));
      file_.queue_.pop_front();
      joined_.back()->joined = true;
      return joined_.back()->work;
    }

   private:
    WriteTurns& file_;
    std::vector<std::shared_ptr<Waiter>> joined_;
  };

  // Hands the turn to the oldest waiter, or frees the file. The writer connection goes over out
  // of any transaction: one its holder left open is rolled back, as closing its connection
  // would have; one that cannot be, or an I/O fault, closes it, and the next holder opens it
  // again.
  void Give() {
    settle_writer();
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->granted = true;
      since_ = Clock::now();
    }
    // Woken once the lock is free, so that it need not wait for it again; `next` keeps its
    // condition alive should it have left already.
    next->wake.notify_one();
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

  int waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(queue_.size());
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Waiter {
    std::condition_variable wake;
    WriteWork* work = nullptr;  // that the holder may run for it
    bool granted = false;       // handed the turn
    bool joined = false;        // its work taken by the holder
    bool ran = false;           // and run
  };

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

  mutable std::mutex mu_;
  bool held_ = false;
  Clock::time_point since_;                   // when the holder took its turn
  std::list<std::shared_ptr<Waiter>> queue_;  // in arrival order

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
  // Gives the turn back when the work that took it left no transaction open.
  void Settle() {
    if (held_ && sqlite3_get_autocommit(file_->writer())) Give();
  }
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
      case WriteTurns::Taken::Late:
        Waits::Cut();
        return fail(MakeError(ErrorKind::Busy, "no turn to write came: " + std::string(kNoAnswer)));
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
