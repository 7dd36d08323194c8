// The SQLite driver.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/bound.h"
#include "datastore/driver.h"
#include "datastore/writeline.h"

namespace datastore::detail {

namespace {

Error sqlite_error(sqlite3* db, int rc, std::string_view context = {}) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  const int code = (rc & 0xff) == (ext & 0xff) ? ext : rc;
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: kind = ErrorKind::Unique; break;
    case SQLITE_CONSTRAINT_FOREIGNKEY: kind = ErrorKind::ForeignKey; break;
    default:
      switch (code & 0xff) {
        case SQLITE_CONSTRAINT: kind = ErrorKind::Constraint; break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: kind = ErrorKind::Busy; break;
        case SQLITE_CANTOPEN:
        case SQLITE_NOTADB: kind = ErrorKind::Connection; break;
        case SQLITE_RANGE:
        case SQLITE_TOOBIG: kind = ErrorKind::Argument; break;
        default: break;
      }
  }
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return MakeError(kind, std::move(text), code);
}

bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

Status exec_on(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    if (msg) e.text = msg;
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

// How every connection to a file is opened and set up, the file's writer connection as well.
struct FileSetup {
  std::string path;      // as the caller named it, for messages
  std::string filename;  // as SQLite opens it
  std::chrono::milliseconds busy{0};
  int cache_kib = 0;
};

Result<sqlite3*> open_file(const FileSetup& setup) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(setup.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc, "cannot open \"" + setup.path + "\"");
    e.kind = ErrorKind::Connection;
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(setup.busy.count()));
  // Foreign keys are off by default in SQLite and are set per connection; WAL lets readers
  // run beside the one writer. A negative cache size is KiB rather than pages, whatever the
  // page size.
  std::string pragmas = "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;";
  if (setup.cache_kib > 0) pragmas += " PRAGMA cache_size = -" + std::to_string(setup.cache_kib) + ";";
  if (auto s = exec_on(db, pragmas); !s) {
    sqlite3_close_v2(db);
    return fail(std::move(s.error()).Wrap("cannot set up \"" + setup.path + "\""));
  }
  return db;
}

void sqlite_ready_again(sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}
void sqlite_finalize(sqlite3_stmt* st) { sqlite3_finalize(st); }

// A statement keeps the schema it was prepared against until the schema changes, which SQLite
// notices and prepares again by itself.
using SqliteStatements = StatementCache<sqlite3_stmt*, sqlite_ready_again, sqlite_finalize>;

// A kept statement for `sql`, or one prepared now; null with an error for a text that is not
// exactly one statement.
Result<sqlite3_stmt*> prepare_one(sqlite3* db, SqliteStatements& kept, std::string_view sql) {
  // A kept statement was checked to be a single one when it was first prepared.
  if (sqlite3_stmt* st = kept.Take(sql)) return st;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  if (!st) return fail(ErrorKind::Argument, "empty statement");
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (!only_blanks(rest)) {
    // Comments alone prepare to no statement; anything else is a second statement.
    sqlite3_stmt* second = nullptr;
    const int rc2 = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &second, nullptr);
    sqlite3_finalize(second);
    if (rc2 != SQLITE_OK || second) {
      sqlite3_finalize(st);
      return fail(ErrorKind::Argument, "more than one statement in one prepare; use exec_script for scripts");
    }
  }
  return st;
}

// As prepare_one, on the file as it is now. A connection prepares against its copy of the
// schema, which another connection's change leaves behind until the connection next reads, and
// SQLite looks at the file again for some failures only ("duplicate column name" after another
// connection dropped it): a failed prepare is tried once more after a read.
Result<sqlite3_stmt*> prepare_current(sqlite3* db, SqliteStatements& kept, std::string_view sql) {
  auto st = prepare_one(db, kept, sql);
  if (st || st.error().kind == ErrorKind::Argument) return st;
  if (!exec_on(db, "SELECT count(*) FROM sqlite_schema")) return st;
  return prepare_one(db, kept, sql);
}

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
  void Give() {
    settle_writer();
    line_.Give();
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

// The name goes to SQLite as a plain file name. This build of SQLite reads names that start
// with "file:" as URIs even without SQLITE_OPEN_URI, so such a relative name is opened through
// "./", which names the same file.
std::string file_name(const ConnectParams& params) {
  const std::string& path = params.path;
  return path.starts_with("file:") ? "./" + path : path;
}

// The file itself, so that two names of one file share its turns, and a file made anew under
// the name of one still open here does not write through the old one's writer connection; the
// name as given when it cannot be read. An open file's number is not given to another.
std::string turns_name(const std::string& filename) {
  struct stat at {};
  if (::stat(filename.c_str(), &at) != 0) return filename;
  return std::to_string(at.st_dev) + ":" + std::to_string(at.st_ino);
}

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

TurnsRegistry& registry() {
  static TurnsRegistry* all = new TurnsRegistry();  // never destroyed: connections may close at exit
  return *all;
}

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
    if (held_ && !keep_ && sqlite3_get_autocommit(file_->writer())) Give();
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
    return MakeError(ErrorKind::Busy, "no turn to write came: " + std::string(kNoAnswer));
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

class SqliteStatement final : public Statement {
 public:
  // `own` is prepared on the connection's own database, or null when the statement was prepared
  // on the writer connection.
  SqliteStatement(std::shared_ptr<Turn> turn, std::shared_ptr<SqliteStatements> cache, std::string_view sql,
                  sqlite3_stmt* own)
      : turn_(std::move(turn)), cache_(std::move(cache)), sql_(sql), own_(own) {}
  ~SqliteStatement() override {
    if (own_) cache_->Give(std::move(sql_), own_);
  }

  // Known without preparing again wherever it runs: they depend on the text alone.
  void Describe(sqlite3_stmt* st) {
    writes_ = !sqlite3_stmt_readonly(st);
    params_ = sqlite3_bind_parameter_count(st);
  }

  int ParamCount() const override { return params_; }

  Result<ExecResult> Exec(std::span<const Value> args) override {
    TurnFor turn(*turn_, writes_);
    if (auto s = turn.Take(); !s) return fail(std::move(s.error()));
    Target at(*this);
    if (auto s = at.Ready(args); !s) return fail(std::move(s.error()));
    int rc;
    while ((rc = sqlite3_step(at.st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(at.step_error(rc));
    ExecResult r;
    if (writes_) {
      r.affected_rows = static_cast<std::uint64_t>(sqlite3_changes64(at.db));
      r.last_insert_id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(at.db));
    }
    sqlite3_reset(at.st);
    return r;
  }

  Status Each(std::span<const Value> args, const RowVisitor& visit) override {
    TurnFor turn(*turn_, writes_);
    if (auto s = turn.Take(); !s) return s;
    Target at(*this);
    if (auto s = at.Ready(args); !s) return s;
    // The columns are read after the first step: a statement prepared before the schema
    // changed is prepared again by that step, and "*" may then name other columns.
    std::shared_ptr<std::vector<std::string>> labels;
    const Cursor cursor(at.st);
    int rc;
    while ((rc = sqlite3_step(at.st)) == SQLITE_ROW) {
      if (!labels) {
        const int n = sqlite3_column_count(at.st);
        labels = std::make_shared<std::vector<std::string>>();
        labels->reserve(n);
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(at.st, i);
          labels->emplace_back(name ? name : "");
        }
      }
      // The visitor reads the columns where SQLite holds them, until the next step.
      Row row(labels, cursor);
      if (auto s = visit(row); !s) {
        sqlite3_reset(at.st);
        return s;
      }
    }
    if (rc != SQLITE_DONE) return fail(at.step_error(rc));
    // Reset at once: a statement left mid-way keeps its read snapshot open.
    sqlite3_reset(at.st);
    return {};
  }

 private:
  // The prepared form that runs this time: on the writer connection while the turn is held,
  // taken from its statements and given back when done, before the turn can go; otherwise the
  // statement's own, prepared there on first need.
  class Target {
   public:
    explicit Target(SqliteStatement& of) : of_(of) {}
    ~Target() {
      if (st && writer_) of_.turn_->statements().Give(of_.sql_, st);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    Status Ready(std::span<const Value> args) {
      Turn& turn = *of_.turn_;
      db = turn.db();
      if (turn.held()) {
        auto got = prepare_current(db, turn.statements(), of_.sql_);
        if (!got) return fail(std::move(got.error()));
        st = *got;
        writer_ = true;
      } else {
        if (!of_.own_) {
          auto got = prepare_current(db, turn.statements(), of_.sql_);
          if (!got) return fail(std::move(got.error()));
          of_.own_ = *got;
        }
        st = of_.own_;
      }
      return bind(args);
    }

    Error step_error(int rc) {
      Error e = of_.turn_->error(db, rc);
      sqlite3_reset(st);
      return e;
    }

    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;

   private:
    Status bind(std::span<const Value> args) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      const int want = sqlite3_bind_parameter_count(st);
      if (static_cast<int>(args.size()) != want) {
        return fail(ErrorKind::Argument, "statement takes " + std::to_string(want) + " parameters, " +
                                             std::to_string(args.size()) + " given");
      }
      for (int i = 0; i < want; ++i) {
        const Value& v = args[i];
        const int at = i + 1;
        int rc = SQLITE_OK;
        switch (v.type()) {
          case Value::Type::Null: rc = sqlite3_bind_null(st, at); break;
          case Value::Type::Int64: rc = sqlite3_bind_int64(st, at, v.as_int64()); break;
          case Value::Type::Uint64:
            if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
              return fail(ErrorKind::Argument, "parameter " + std::to_string(at) + ": " +
                                                   std::to_string(v.as_uint64()) + " does not fit an SQLite integer");
            }
            rc = sqlite3_bind_int64(st, at, static_cast<sqlite3_int64>(v.as_uint64()));
            break;
          case Value::Type::Double: rc = sqlite3_bind_double(st, at, v.as_double()); break;
          case Value::Type::Text:
            rc = sqlite3_bind_text64(st, at, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
          case Value::Type::Blob:
            // A null pointer would bind NULL; an empty blob stays an empty blob.
            rc = v.as_blob().bytes.empty() ? sqlite3_bind_zeroblob(st, at, 0)
                                           : sqlite3_bind_blob64(st, at, v.as_blob().bytes.data(),
                                                                 v.as_blob().bytes.size(), SQLITE_TRANSIENT);
            break;
          case Value::Type::DateTime: {
            auto text = FormatDateTime(v.as_datetime());
            if (!text) return fail(std::move(text.error()).Wrap("parameter " + std::to_string(at)));
            rc = sqlite3_bind_text64(st, at, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
          }
        }
        if (rc != SQLITE_OK) return fail(sqlite_error(db, rc, "parameter " + std::to_string(at)));
      }
      return {};
    }

    SqliteStatement& of_;
    bool writer_ = false;
  };

  // The statement's current row. Each column is read with the accessor of its own type, which
  // converts nothing, so the text and blob pointers stay valid until the next step. The column's
  // value is fetched once and read through the value accessors, which the column accessors call
  // after a lookup of their own each: a connection is used by one thread at a time, which is all
  // that reading an unprotected value asks.
  class Cursor final : public detail::RowCursor {
   public:
    explicit Cursor(sqlite3_stmt* st) : st_(st) {}
    ValueRef column(std::size_t at) const override {
      sqlite3_value* v = sqlite3_column_value(st_, static_cast<int>(at));
      switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return ValueRef::Int64(sqlite3_value_int64(v));
        case SQLITE_FLOAT: return ValueRef::Double(sqlite3_value_double(v));
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
          return ValueRef::Text(p ? std::string_view(p, sqlite3_value_bytes(v)) : std::string_view());
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
          return ValueRef::Bytes(p ? std::string_view(p, sqlite3_value_bytes(v)) : std::string_view());
        }
        default: return {};
      }
    }
    bool integer(std::size_t at, std::int64_t& out) const override {
      sqlite3_value* v = sqlite3_column_value(st_, static_cast<int>(at));
      if (sqlite3_value_type(v) != SQLITE_INTEGER) return false;
      out = sqlite3_value_int64(v);
      return true;
    }
    bool text(std::size_t at, std::string_view& out) const override {
      sqlite3_value* v = sqlite3_column_value(st_, static_cast<int>(at));
      if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      out = p ? std::string_view(p, sqlite3_value_bytes(v)) : std::string_view();
      return true;
    }

   private:
    sqlite3_stmt* st_;
  };

  std::shared_ptr<Turn> turn_;
  std::shared_ptr<SqliteStatements> cache_;  // the connection's own
  std::string sql_;
  sqlite3_stmt* own_;
  bool writes_ = false;
  int params_ = 0;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(sqlite3* db, std::shared_ptr<WriteTurns> turns, std::chrono::milliseconds patience)
      : db_(db),
        cache_(std::make_shared<SqliteStatements>()),
        turn_(std::make_shared<Turn>(db, cache_, std::move(turns), patience)) {}
  ~SqliteConnection() override {
    cache_->Clear(true);
    sqlite3_close_v2(db_);
    // A transaction left open on the writer connection ends with the turn.
    turn_->Give();
  }

  Dialect dialect() const override { return Dialect::SQLite; }

  // Prepared where the connection works now: a statement of an open write transaction may name
  // what only that transaction has made.
  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    auto st = prepare_current(turn_->db(), turn_->statements(), sql);
    if (!st) return fail(std::move(st.error()));
    const bool own = !turn_->held();
    auto out = std::make_unique<SqliteStatement>(turn_, cache_, sql, own ? *st : nullptr);
    out->Describe(*st);
    if (!own) turn_->statements().Give(std::string(sql), *st);
    return out;
  }

  // Queued with its work: the holder of the turn may run it (see WriteTurns). Once the turn is
  // this connection's, the work of the writers next in line joins its transaction, each under a
  // savepoint. (A write of this process waits for its turn and SQLite's busy handler for another
  // process, so SQLite ends none for a race; fn may still answer one of its own.)
  Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
               std::string_view commit_text) override {
    WriteTurns* file = turn_->file();
    // A connection in a transaction of its own runs no other writer's work.
    if (!file || turn_->held()) return Connection::Write(fn, begin_text, commit_text);
    return RetryRaced([&](bool& raced) -> Status {
      WriteWork mine(fn, begin_text, commit_text);
      auto ran = turn_->Take(mine);
      if (!ran) return fail(std::move(ran.error()).Wrap(begin_text));
      if (!*ran) {
        // The turn goes back however the run ended, after the joined writers are woken.
        struct Settle {
          Turn& turn;
          ~Settle() {
            turn.Keep(false);
            turn.Settle();
          }
        } settle{*turn_};
        // As many transactions as it takes to reach its own work: the works in line ahead of it
        // run first.
        for (;;) {
          WriteTurns::Joined joined(file->line(), &mine);
          // The turn stays past a commit while its own work is still to come.
          auto next = [&] {
            WriteWork* w = joined.Next();
            turn_->Keep(!joined.own_done());
            return w;
          };
          WriteWork* first = next();
          if (first) RunTransaction(*first, next);
          if (joined.late()) mine.result = fail(Turn::Late().Wrap(begin_text));
          if (!first || joined.own_done()) break;
        }
      }
      Status s = mine.Answer();
      raced = !s && Raced(s.error());
      return s;
    });
  }

  // A script may write or open a transaction; it runs in the connection's turn.
  Status ExecScript(std::string_view script) override { return in_turn(std::string(script), true); }
  Status Begin() override { return in_turn("BEGIN IMMEDIATE", true); }
  Status Commit() override { return ending("COMMIT"); }
  Status Rollback() override {
    TurnFor turn(*turn_, false);
    if (auto s = turn.Take(); !s) return s;
    // SQLite ends a transaction by itself on some failures (a full disk, an I/O error): with none
    // open there is nothing left to take back, and the connection is where a rollback leaves it.
    if (sqlite3_get_autocommit(turn_->db())) return {};
    return exec_text("ROLLBACK");
  }
  Status Ping() override { return exec_text("SELECT 1"); }
  bool broken() const override { return false; }

 private:
  Status exec_text(const std::string& sql) {
    sqlite3* db = turn_->db();
    auto s = exec_on(db, sql);
    if (!s) (void)turn_->error(db, s.error().code);
    return s;
  }

  Status ending(const std::string& sql) { return in_turn(sql, false); }

  Status in_turn(const std::string& sql, bool writes) {
    TurnFor turn(*turn_, writes);
    if (auto s = turn.Take(); !s) return s;
    return exec_text(sql);
  }

  sqlite3* db_;
  std::shared_ptr<SqliteStatements> cache_;
  std::shared_ptr<Turn> turn_;
};

}  // namespace

Status SetSqliteOption(ConnectParams& params, std::string_view name, std::string_view value) {
  if (name == "_busy_timeout" || name == "_timeout") {
    int ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || p != value.data() + value.size() || ms < 0) {
      return fail(ErrorKind::Argument, "option \"" + std::string(name) + "\": \"" + std::string(value) +
                                           "\" is not a number of milliseconds");
    }
    params.busy_timeout = std::chrono::milliseconds(ms);
  }
  // "_fk" and every other name: nothing to set (foreign keys are always on).
  return {};
}

Result<ConnectParams> ParseSqliteDsn(std::string_view dsn) {
  ConnectParams out;
  out.driver = "sqlite3";
  const std::size_t q = dsn.find('?');
  out.path = std::string(dsn.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view params = dsn.substr(q + 1);
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    const std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (auto s = SetSqliteOption(out, kv.substr(0, eq), kv.substr(eq + 1)); !s) {
      return fail(std::move(s.error()).Wrap("invalid sqlite3 DSN \"" + std::string(dsn) + "\""));
    }
  }
  return out;
}

int SqliteWritersWaiting(const ConnectParams& params) {
  if (SqliteInMemory(params)) return 0;
  auto turns = registry().find(turns_name(file_name(params)));
  return turns ? turns->waiting() : 0;
}

bool SqliteInMemory(const ConnectParams& params) {
  // An empty name is a private temporary database, one per connection like ":memory:".
  return params.path == ":memory:" || params.path.empty();
}

Result<std::unique_ptr<Connection>> ConnectSqlite(const ConnectParams& params, const PoolOptions& options) {
  // Unless told otherwise before its first use, SQLite counts every allocation of every
  // connection under one lock of the process, and the connections of a busy pool wait on each
  // other for statistics nothing reads. Once SQLite is in use the setting is refused and stays.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  FileSetup setup;
  setup.path = params.path;
  setup.filename = file_name(params);
  setup.busy = params.busy_timeout ? *params.busy_timeout : options.busy_timeout;
  setup.cache_kib = params.cache_kib;
  // A store file made here is the owner's only, whatever the umask: it holds the accounts. SQLite
  // gives its journal and WAL files the database file's mode.
  if (!SqliteInMemory(params)) {
    const int fd = ::open(setup.filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto db = open_file(setup);
  if (!db) return fail(std::move(db.error()));
  // A private in-memory database has no other writer; a file's connections share its turns.
  std::shared_ptr<WriteTurns> turns;
  if (!SqliteInMemory(params)) turns = registry().of(turns_name(setup.filename), setup);
  return std::unique_ptr<Connection>(std::make_unique<SqliteConnection>(*db, std::move(turns), setup.busy));
}

}  // namespace datastore::detail
