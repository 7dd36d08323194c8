// The writers of one SQLite file in one process take their turn in the order they came, a writer
// that waits behind others that make progress never fails, and "database is locked" is what a
// writer gets when a lock is held past the busy time-out: by another process, or by the writer's
// own thread on another connection. Real files, and a second process through Debian's Python.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datastore/pool.h"
#include "datastore/testing.h"

namespace datastore {
namespace {

using testing::Backend;
using ::testing::HasSubstr;
using testing::TestDatabase;

class SqliteTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TestDatabase::Reserve(Backend::SQLite);
    ASSERT_TRUE(t) << t.error().text;
    db_.emplace(std::move(*t));
    file_ = db_->dir() + "/turns.db";
  }

  // A pool on the file whose connections wait `busy_ms` for a lock.
  Pool Open(int busy_ms, int connections) {
    ConnectParams at;
    at.driver = "sqlite3";
    at.path = file_;
    at.busy_timeout = std::chrono::milliseconds(busy_ms);
    auto p = open(at, {.max_open = connections, .max_idle = connections});
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return {};
    auto made = p->Exec("CREATE TABLE IF NOT EXISTS turns (at INTEGER PRIMARY KEY AUTOINCREMENT, writer INTEGER)");
    EXPECT_TRUE(made) << made.error().text;
    return std::move(*p);
  }

  // Waits until `n` writers of the file wait for their turn.
  static void AwaitWaiting(const Pool& pool, int n) {
    while (pool.stats().writers_waiting < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The writers in the order their rows were written.
  static std::vector<int> Written(Pool& pool) {
    std::vector<int> out;
    auto rows = pool.Query("SELECT writer FROM turns ORDER BY at");
    EXPECT_TRUE(rows) << rows.error().text;
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(static_cast<int>(r.required<std::int64_t>("writer").value()));
    return out;
  }

  // `writers` threads at once, each writing `writes` transactions of one row of its own that
  // hold their turn for `hold`; the failures.
  static std::vector<std::string> WriteInTurns(Pool& pool, int writers, int writes, std::chrono::milliseconds hold) {
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> failures;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < writes; ++i) {
          Status s;
          if (auto tx = pool.Begin(); !tx) {
            s = fail(std::move(tx.error()));
          } else {
            // The insert takes the turn; the writer holds it for `hold`.
            if (auto r = tx->Exec("INSERT INTO turns (writer) VALUES (?)", {Value(w)}); !r)
              s = fail(std::move(r.error()));
            std::this_thread::sleep_for(hold);
            if (s) s = tx->Commit();
          }
          if (!s) {
            std::lock_guard lock(mu);
            failures.push_back("writer " + std::to_string(w) + ": " + s.error().text);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    return failures;
  }

  std::optional<TestDatabase> db_;
  std::string file_;
};

// While one transaction holds the file, writers arrive one after the other, as transactions, as
// single statements and as scripts; once it ends they write in the order they arrived.
TEST_F(SqliteTurns, WritersTakeTheirTurnInArrivalOrder) {
  constexpr int kWriters = 9;
  Pool pool = Open(60000, kWriters + 2);
  auto first = pool.Begin();
  ASSERT_TRUE(first) << first.error().text;
  std::vector<std::thread> writers;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string insert = "INSERT INTO turns (writer) VALUES (" + std::to_string(w) + ")";
      Status s;
      switch (w % 3) {
        case 0: {
          auto tx = pool.Begin();
          if (!tx) {
            s = fail(std::move(tx.error()));
            break;
          }
          if (auto r = tx->Exec(insert); !r) s = fail(std::move(r.error()));
          if (s) s = tx->Commit();
          break;
        }
        case 1:
          if (auto r = pool.Exec(insert); !r) s = fail(std::move(r.error()));
          break;
        default: s = pool.ExecScript(insert + "; UPDATE turns SET writer = writer WHERE writer = 0"); break;
      }
      if (!s) {
        std::lock_guard lock(mu);
        failures.push_back("writer " + std::to_string(w) + ": " + s.error().text);
      }
    });
    AwaitWaiting(pool, w + 1);
  }
  ASSERT_TRUE(first->Exec("INSERT INTO turns (writer) VALUES (-1)"));
  ASSERT_TRUE(first->Commit());
  for (auto& t : writers) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(Written(pool), (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pool.stats().writers_waiting, 0);
}

// Writes that queue as work of their own (Executor::Write) are run by the writer ahead of them, in
// its transaction and in the order they came, up to a writer that came as a plain transaction:
// that one takes its own turn, and the work behind it joins it no more. A joined write that
// fails takes back only its own rows and gets its own error, one that throws has its exception
// thrown to its own writer, a write nested in one takes back only its own; the others are stored.
TEST_F(SqliteTurns, QueuedWritesJoinTheWriterAheadInArrivalOrder) {
  constexpr int kWriters = 7, kFails = 2, kThrows = 3, kNests = 4, kPlain = 5;
  Pool pool = Open(60000, kWriters + 2);
  auto first = pool.Begin();
  ASSERT_TRUE(first) << first.error().text;
  std::vector<std::thread> writers;
  std::vector<std::thread::id> ran_on(kWriters);
  std::vector<std::thread::id> own(kWriters);
  std::vector<Status> got(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      own[w] = std::this_thread::get_id();
      const std::string insert = "INSERT INTO turns (writer) VALUES (" + std::to_string(w) + ")";
      if (w == kPlain) {
        auto tx = pool.Begin();
        got[w] = tx ? Status{} : fail(std::move(tx.error()));
        if (got[w]) {
          ran_on[w] = std::this_thread::get_id();
          if (auto r = tx->Exec(insert); !r) got[w] = fail(std::move(r.error()));
        }
        if (got[w]) got[w] = tx->Commit();
        return;
      }
      try {
        got[w] = pool.Write(
            [&, w](Executor& tx) -> Status {
              ran_on[w] = std::this_thread::get_id();
              if (auto r = tx.Exec(insert); !r) return fail(std::move(r.error()));
              if (w == kFails) return fail(ErrorKind::Invalid, "writer 2 changed its mind");
              if (w == kThrows) throw std::runtime_error("writer 3 threw");
              // A write inside a joined one nests under a savepoint of its own.
              if (w == kNests) {
                const Status inner = tx.Write(
                    [](Executor& in) -> Status {
                      if (auto r = in.Exec("INSERT INTO turns (writer) VALUES (40)"); !r)
                        return fail(std::move(r.error()));
                      return fail(ErrorKind::Invalid, "the inner write changed its mind");
                    },
                    "cannot begin", "cannot commit");
                if (inner) return fail(ErrorKind::Other, "the inner write stayed");
              }
              return {};
            },
            "cannot begin", "cannot commit");
      } catch (const std::runtime_error& e) {
        got[w] = fail(ErrorKind::Other, std::string("caught: ") + e.what());
      }
    });
    AwaitWaiting(pool, w + 1);
  }
  ASSERT_TRUE(first->Exec("INSERT INTO turns (writer) VALUES (-1)"));
  ASSERT_TRUE(first->Commit());
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    if (w == kFails || w == kThrows) {
      ASSERT_FALSE(got[w]);
      EXPECT_EQ(got[w].error().text, w == kFails ? "writer 2 changed its mind" : "caught: writer 3 threw");
    } else {
      EXPECT_TRUE(got[w]) << "writer " << w << ": " << got[w].error().text;
    }
  }
  EXPECT_EQ(Written(pool), (std::vector<int>{-1, 0, 1, 4, 5, 6}));
  for (int w : {1, 2, 3, 4}) EXPECT_EQ(ran_on[w], own[0]) << "writer " << w << " ran on its own";
  for (int w : {0, kPlain, 6}) EXPECT_EQ(ran_on[w], own[w]) << "writer " << w;
  EXPECT_EQ(pool.stats().writers_waiting, 0);
}

// A joined write whose failure made SQLite end the transaction itself (as a full disk or an I/O
// error does; here its own ROLLBACK does the same) takes the writes beside it along, and those are
// told its cause, not the rollback that could only fail after it. Nothing of them stays, and the
// file's writer goes on writing.
TEST_F(SqliteTurns, WritesTakenBackWithAFailedOneNameItsCause) {
  constexpr int kWriters = 3, kEnds = 1;
  Pool pool = Open(60000, kWriters + 2);
  auto first = pool.Begin();
  ASSERT_TRUE(first) << first.error().text;
  std::vector<std::thread> writers;
  std::vector<Status> got(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      got[w] = pool.Write(
          [w](Executor& tx) -> Status {
            if (auto r = tx.Exec("INSERT INTO turns (writer) VALUES (?)", {Value(w)}); !r)
              return fail(std::move(r.error()));
            if (w != kEnds) return {};
            if (auto s = tx.ExecScript("ROLLBACK"); !s) return s;
            return fail(ErrorKind::Other, "database or disk is full", 13);
          },
          "cannot begin", "cannot commit");
    });
    AwaitWaiting(pool, w + 1);
  }
  ASSERT_TRUE(first->Commit());
  for (auto& t : writers) t.join();
  ASSERT_FALSE(got[kEnds]);
  EXPECT_EQ(got[kEnds].error().text, "database or disk is full");
  // Writer 0 ran the transaction the failed one joined; writer 2 came after it ended.
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error().text, "cannot commit: a write beside it failed: database or disk is full");
  EXPECT_EQ(got[0].error().code, 13);
  EXPECT_TRUE(got[2]) << got[2].error().text;
  EXPECT_EQ(Written(pool), (std::vector<int>{2}));
  ASSERT_TRUE(pool.Exec("INSERT INTO turns (writer) VALUES (9)"));
  EXPECT_EQ(Written(pool), (std::vector<int>{2, 9}));
}

// Many writers that each hold their turn well within the busy time-out, but wait in all far
// longer than it, all write.
TEST_F(SqliteTurns, AWriterBehindOthersThatMoveOnDoesNotFail) {
  constexpr int kWriters = 40;
  Pool pool = Open(400, kWriters);
  EXPECT_THAT(WriteInTurns(pool, kWriters, 1, std::chrono::milliseconds(25)), ::testing::IsEmpty());
  EXPECT_EQ(Written(pool).size(), static_cast<std::size_t>(kWriters));
}

// Eight writers that each write many short transactions, with a busy time-out far below the
// time they take in all: none fails, and each keeps its share throughout, none left to write
// after the others are done.
TEST_F(SqliteTurns, EightWritersAllWriteAndNoneIsLeftBehind) {
  constexpr int kWriters = 8, kWrites = 60;
  Pool pool = Open(1000, kWriters);
  EXPECT_THAT(WriteInTurns(pool, kWriters, kWrites, std::chrono::milliseconds(1)), ::testing::IsEmpty());
  const std::vector<int> written = Written(pool);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kWriters * kWrites));
  std::vector<int> early(kWriters, 0);
  for (std::size_t i = 0; i < written.size() / 2; ++i) ++early[written[i]];
  for (int w = 0; w < kWriters; ++w) EXPECT_GE(early[w], kWrites / 8) << "writer " << w;
  EXPECT_EQ(pool.stats().writers_waiting, 0);
}

// A connection that holds the file's turn does all its work on the file's writer connection
// until it lets go: its reads see its own writes while other connections see none, a table it
// made can be named at once, and savepoints nest. A connection closed mid-transaction leaves
// nothing of it and the file free; a thread that reads on one connection can write on another.
TEST_F(SqliteTurns, AWriterDoesAllItsWorkOnTheFilesWriterConnection) {
  Pool pool = Open(2000, 4);
  auto count = [](Executor& on, const std::string& table) {
    auto row = on.QueryRow("SELECT count(*) AS n FROM " + table);
    EXPECT_TRUE(row) << row.error().text;
    return row ? row->required<std::int64_t>("n").value_or(-1) : -1;
  };
  auto tx = pool.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  ASSERT_TRUE(tx->Exec("INSERT INTO turns (writer) VALUES (1)"));
  EXPECT_EQ(count(*tx, "turns"), 1);
  EXPECT_EQ(count(pool, "turns"), 0);
  ASSERT_TRUE(tx->ExecScript("CREATE TABLE made (x INTEGER)"));
  ASSERT_TRUE(tx->Exec("INSERT INTO made (x) VALUES (5)"));
  ASSERT_TRUE(tx->ExecScript("SAVEPOINT inner"));
  ASSERT_TRUE(tx->Exec("INSERT INTO made (x) VALUES (6)"));
  EXPECT_EQ(count(*tx, "made"), 2);
  ASSERT_TRUE(tx->ExecScript("ROLLBACK TO SAVEPOINT inner; RELEASE SAVEPOINT inner"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count(pool, "made"), 1);
  EXPECT_EQ(count(pool, "turns"), 1);

  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    ASSERT_TRUE((*lease)->Begin());
    auto insert = (*lease)->Prepare("INSERT INTO turns (writer) VALUES (2)");
    ASSERT_TRUE(insert) << insert.error().text;
    ASSERT_TRUE((*insert)->Exec({}));
    lease->Discard();
  }
  ASSERT_TRUE(pool.Exec("INSERT INTO turns (writer) VALUES (3)"));
  EXPECT_THAT(Written(pool), ::testing::ElementsAre(1, 3));

  int seen = 0;
  ASSERT_TRUE(pool.Each("SELECT writer FROM turns", {}, [&](Row&) -> Status {
    ++seen;
    return pool.Exec("INSERT INTO turns (writer) VALUES (4)") ? Status{} : fail(ErrorKind::Other, "not written");
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_THAT(Written(pool), ::testing::ElementsAre(1, 3, 4, 4));
}

// A file removed while a pool here still has it open, and made anew under its name, is written
// as itself: not through the writer connection of the file it replaced.
TEST_F(SqliteTurns, AFileMadeAnewUnderAnOpenNameIsWrittenItself) {
  Pool old = Open(2000, 2);
  ASSERT_TRUE(old.Exec("INSERT INTO turns (writer) VALUES (1)"));
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(file_ + end);
  {
    Pool anew = Open(2000, 2);
    ASSERT_TRUE(anew.Exec("INSERT INTO turns (writer) VALUES (2)"));
  }
  Pool fresh = Open(2000, 1);
  EXPECT_THAT(Written(fresh), ::testing::ElementsAre(2));
}

// A thread that holds a transaction and starts a second one on another connection cannot have
// it: it fails as a lock held past the time-out fails, instead of waiting for itself, and the
// file is free for the next writer once the first one ends.
TEST_F(SqliteTurns, ATurnHeldPastTheTimeOutFailsTheWaiter) {
  Pool pool = Open(150, 3);
  auto first = pool.Begin();
  ASSERT_TRUE(first) << first.error().text;
  auto second = pool.Begin();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::Busy)) << second.error().text;
  EXPECT_EQ(second.error().text, "database is locked");
  auto single = pool.Exec("INSERT INTO turns (writer) VALUES (2)");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text, "database is locked");
  EXPECT_EQ(pool.stats().writers_waiting, 0);
  ASSERT_TRUE(first->Rollback());
  auto third = pool.Begin();
  ASSERT_TRUE(third) << third.error().text;
  ASSERT_TRUE(third->Exec("INSERT INTO turns (writer) VALUES (3)"));
  ASSERT_TRUE(third->Commit());
  EXPECT_EQ(Written(pool), std::vector<int>{3});
}

// Another process on the same file: while it holds the write lock a writer here waits the busy
// time-out and fails "database is locked"; while a writer here holds it, the other process waits
// and then writes, as any job beside the server does.
TEST_F(SqliteTurns, AnotherProcessOnTheFileWaitsAndIsWaitedFor) {
  Pool pool = Open(200, 3);
  const std::string release = db_->dir() + "/release";
  // Holds the lock until the release file appears; then writes one row and ends.
  const std::string holder =
      "/usr/bin/python3 -c '\n"
      "import os, sqlite3, sys, time\n"
      "db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
      "db.execute(\"BEGIN IMMEDIATE\")\n"
      "print(\"held\", flush=True)\n"
      "while not os.path.exists(sys.argv[2]): time.sleep(0.01)\n"
      "db.execute(\"INSERT INTO turns (writer) VALUES (100)\")\n"
      "db.execute(\"COMMIT\")\n"
      "print(\"done\", flush=True)\n"
      "' " +
      file_ + " " + release;
  {
    FILE* other = ::popen(holder.c_str(), "r");
    ASSERT_NE(other, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
    EXPECT_STREQ(line, "held\n");
    auto locked = pool.Begin();
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().Is(ErrorKind::Busy)) << locked.error().text;
    EXPECT_THAT(locked.error().text, HasSubstr("database is locked"));
    std::ofstream(release).close();
    ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
    EXPECT_STREQ(line, "done\n");
    EXPECT_EQ(::pclose(other), 0);
  }
  std::filesystem::remove(release);
  // Now the other way round: the other process starts while a transaction here holds the file.
  const std::string writer =
      "/usr/bin/python3 -c '\n"
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
      "print(\"started\", flush=True)\n"
      "db.execute(\"INSERT INTO turns (writer) VALUES (200)\")\n"
      "print(\"done\", flush=True)\n"
      "' " +
      file_;
  auto tx = pool.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  ASSERT_TRUE(tx->Exec("INSERT INTO turns (writer) VALUES (1)"));
  FILE* other = ::popen(writer.c_str(), "r");
  ASSERT_NE(other, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
  EXPECT_STREQ(line, "started\n");
  ASSERT_TRUE(tx->Commit());
  ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
  EXPECT_STREQ(line, "done\n");
  EXPECT_EQ(::pclose(other), 0);
  EXPECT_EQ(Written(pool), (std::vector<int>{100, 1, 200}));
}

}  // namespace
}  // namespace datastore
