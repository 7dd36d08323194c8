// The SQLite driver: its statements, its connections and the driver object the pool asks.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/bound.h"
#include "datastore/driver.h"
#include "datastore/sqlitefile.h"
#include "datastore/sqliteturns.h"

namespace datastore::detail {

namespace {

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
  // Queued with its work: the holder of the turn may run it (see WriteTurns). Once the turn is
  // this connection's, the work of the writers next in line joins its transaction, each under a
  // savepoint. (A write of this process waits for its turn and SQLite's busy handler for another
  // process, so SQLite ends none for a race; fn may still answer one of its own, which
  // Connection::Write runs again.)
  Status RunWrite(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                  std::string_view commit_text) override {
    WriteTurns* file = turn_->file();
    // A connection in a transaction of its own runs no other writer's work.
    if (!file || turn_->held()) return Connection::RunWrite(fn, begin_text, commit_text);
    WriteWork mine(fn, begin_text, commit_text);
    auto ran = turn_->Take(mine);
    if (!ran) return fail(NotStored(std::move(ran.error()).Wrap(begin_text)));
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
      // run first. The turn stays past each commit; after the last, it goes with the writers
      // that transaction served told.
      turn_->Keep(true);
      for (;;) {
        WriteTurns::Joined joined(file->line(), &mine);
        WriteWork* first = joined.Next();
        if (first) Transaction::Run(*this, *first, [&] { return joined.Next(); });
        if (joined.late()) mine.result = fail(NotStored(Turn::Late().Wrap(begin_text)));
        if (!first || joined.own_done()) {
          turn_->Keep(false);
          turn_->Settle(&joined);
          break;
        }
      }
    }
    return mine.Answer();
  }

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

// True when the parameters name a private in-memory database (one per connection).
bool in_memory(const ConnectParams& params) {
  // An empty name is a private temporary database, one per connection like ":memory:".
  return params.path == ":memory:" || params.path.empty();
}

class Sqlite final : public Driver {
 public:
  Dialect dialect() const override { return Dialect::SQLite; }

  Result<std::unique_ptr<Connection>> Connect(const ConnectParams& params,
                                              std::chrono::milliseconds busy_timeout) const override {
    // Unless told otherwise before its first use, SQLite counts every allocation of every
    // connection under one lock of the process, and the connections of a busy pool wait on each
    // other for statistics nothing reads. Once SQLite is in use the setting is refused and stays.
    static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)uncounted;
    FileSetup setup;
    setup.path = params.path;
    setup.filename = file_name(params);
    setup.busy = params.busy_timeout ? *params.busy_timeout : busy_timeout;
    setup.cache_kib = params.cache_kib;
    // A store file made here is the owner's only, whatever the umask: it holds the accounts. SQLite
    // gives its journal and WAL files the database file's mode.
    if (!in_memory(params)) {
      const int fd = ::open(setup.filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    auto db = open_file(setup);
    if (!db) return fail(std::move(db.error()));
    // A private in-memory database has no other writer; a file's connections share its turns.
    std::shared_ptr<WriteTurns> turns;
    if (!in_memory(params)) turns = registry().of(turns_name(setup.filename), setup);
    return std::unique_ptr<Connection>(std::make_unique<SqliteConnection>(*db, std::move(turns), setup.busy));
  }

  bool Private(const ConnectParams& params) const override { return in_memory(params); }

  int WritersWaiting(const ConnectParams& params) const override {
    if (in_memory(params)) return 0;
    auto turns = registry().find(turns_name(file_name(params)));
    return turns ? turns->waiting() : 0;
  }
};

}  // namespace

const Driver& SqliteDriver() {
  static const Sqlite driver;
  return driver;
}

}  // namespace datastore::detail
