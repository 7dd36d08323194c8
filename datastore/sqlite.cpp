// The SQLite driver.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/driver.h"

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

void sqlite_ready_again(sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}
void sqlite_finalize(sqlite3_stmt* st) { sqlite3_finalize(st); }

// A statement keeps the schema it was prepared against until the schema changes, which SQLite
// notices and prepares again by itself.
using SqliteStatements = StatementCache<sqlite3_stmt*, sqlite_ready_again, sqlite_finalize>;

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<SqliteStatements> cache, std::string_view sql)
      : db_(db), st_(st), cache_(std::move(cache)), sql_(sql) {}
  ~SqliteStatement() override {
    if (cache_) {
      cache_->Give(std::move(sql_), st_);
    } else {
      sqlite3_finalize(st_);
    }
  }

  // Goes back into the cache when destroyed instead of being finalised.
  void Keep(std::shared_ptr<SqliteStatements> cache) { cache_ = std::move(cache); }

  int ParamCount() const override { return sqlite3_bind_parameter_count(st_); }

  Result<ExecResult> Exec(std::span<const Value> args) override {
    if (auto s = bind(args); !s) return fail(std::move(s.error()));
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(step_error(rc));
    ExecResult r;
    if (!sqlite3_stmt_readonly(st_)) {
      r.affected_rows = static_cast<std::uint64_t>(sqlite3_changes64(db_));
      r.last_insert_id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
    }
    sqlite3_reset(st_);
    return r;
  }

  Status Each(std::span<const Value> args, const RowVisitor& visit) override {
    if (auto s = bind(args); !s) return s;
    // The columns are read after the first step: a statement prepared before the schema
    // changed is prepared again by that step, and "*" may then name other columns.
    std::shared_ptr<std::vector<std::string>> labels;
    const Cursor cursor(st_);
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
      if (!labels) {
        const int n = sqlite3_column_count(st_);
        labels = std::make_shared<std::vector<std::string>>();
        labels->reserve(n);
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(st_, i);
          labels->emplace_back(name ? name : "");
        }
      }
      // The visitor reads the columns where SQLite holds them, until the next step.
      Row row(labels, cursor);
      if (auto s = visit(row); !s) {
        sqlite3_reset(st_);
        return s;
      }
    }
    if (rc != SQLITE_DONE) return fail(step_error(rc));
    // Reset at once: a statement left mid-way keeps its read snapshot open.
    sqlite3_reset(st_);
    return {};
  }

 private:
  Error step_error(int rc) {
    Error e = sqlite_error(db_, rc);
    sqlite3_reset(st_);
    return e;
  }

  Status bind(std::span<const Value> args) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    const int want = sqlite3_bind_parameter_count(st_);
    if (static_cast<int>(args.size()) != want) {
      return fail(ErrorKind::Argument,
                  "statement takes " + std::to_string(want) + " parameters, " + std::to_string(args.size()) + " given");
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      const int at = i + 1;
      int rc = SQLITE_OK;
      switch (v.type()) {
        case Value::Type::Null: rc = sqlite3_bind_null(st_, at); break;
        case Value::Type::Int64: rc = sqlite3_bind_int64(st_, at, v.as_int64()); break;
        case Value::Type::Uint64:
          if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
            return fail(ErrorKind::Argument, "parameter " + std::to_string(at) + ": " + std::to_string(v.as_uint64()) +
                                                 " does not fit an SQLite integer");
          }
          rc = sqlite3_bind_int64(st_, at, static_cast<sqlite3_int64>(v.as_uint64()));
          break;
        case Value::Type::Double: rc = sqlite3_bind_double(st_, at, v.as_double()); break;
        case Value::Type::Text:
          rc = sqlite3_bind_text64(st_, at, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case Value::Type::Blob:
          // A null pointer would bind NULL; an empty blob stays an empty blob.
          rc = v.as_blob().bytes.empty()
                   ? sqlite3_bind_zeroblob(st_, at, 0)
                   : sqlite3_bind_blob64(st_, at, v.as_blob().bytes.data(), v.as_blob().bytes.size(), SQLITE_TRANSIENT);
          break;
        case Value::Type::DateTime: {
          auto text = FormatDateTime(v.as_datetime());
          if (!text) return fail(std::move(text.error()).Wrap("parameter " + std::to_string(at)));
          rc = sqlite3_bind_text64(st_, at, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc, "parameter " + std::to_string(at)));
    }
    return {};
  }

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

   private:
    sqlite3_stmt* st_;
  };

  sqlite3* db_;
  sqlite3_stmt* st_;
  std::shared_ptr<SqliteStatements> cache_;
  std::string sql_;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db), cache_(std::make_shared<SqliteStatements>()) {}
  ~SqliteConnection() override {
    cache_->Clear(true);
    sqlite3_close_v2(db_);
  }

  Dialect dialect() const override { return Dialect::SQLite; }

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    // A kept statement was checked to be a single one when it was first prepared.
    if (sqlite3_stmt* kept = cache_->Take(sql)) return std::make_unique<SqliteStatement>(db_, kept, cache_, sql);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    if (!st) return fail(ErrorKind::Argument, "empty statement");
    // Until it is known to be one statement, it is not kept.
    auto out = std::make_unique<SqliteStatement>(db_, st, nullptr, sql);
    const std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!only_blanks(rest)) {
      // Comments alone prepare to no statement; anything else is a second statement.
      sqlite3_stmt* second = nullptr;
      const int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &second, nullptr);
      sqlite3_finalize(second);
      if (rc2 != SQLITE_OK || second) {
        return fail(ErrorKind::Argument, "more than one statement in one prepare; use exec_script for scripts");
      }
    }
    out->Keep(cache_);
    return out;
  }

  Status ExecScript(std::string_view script) override { return exec_text(std::string(script)); }
  Status Begin() override { return exec_text("BEGIN IMMEDIATE"); }
  Status Commit() override { return exec_text("COMMIT"); }
  Status Rollback() override { return exec_text("ROLLBACK"); }
  Status Ping() override { return exec_text("SELECT 1"); }
  bool broken() const override { return false; }

  Status exec_text(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      Error e = sqlite_error(db_, rc);
      if (msg) e.text = msg;
      sqlite3_free(msg);
      return fail(std::move(e));
    }
    return {};
  }

 private:
  sqlite3* db_;
  std::shared_ptr<SqliteStatements> cache_;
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
  // The name goes to SQLite as a plain file name. This build of SQLite reads names that start
  // with "file:" as URIs even without SQLITE_OPEN_URI, so such a relative name is opened
  // through "./", which names the same file.
  const std::string& path = params.path;
  const std::string filename = path.starts_with("file:") ? "./" + path : path;
  // A store file made here is the owner's only, whatever the umask: it holds the accounts. SQLite
  // gives its journal and WAL files the database file's mode.
  if (!SqliteInMemory(params)) {
    const int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc, "cannot open \"" + path + "\"");
    e.kind = ErrorKind::Connection;
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  sqlite3_extended_result_codes(db, 1);
  const auto busy = params.busy_timeout ? *params.busy_timeout : options.busy_timeout;
  sqlite3_busy_timeout(db, static_cast<int>(busy.count()));
  // Foreign keys are off by default in SQLite and are set per connection; WAL lets readers
  // run beside the one writer.
  if (auto s = conn->exec_text("PRAGMA foreign_keys = ON"); !s) {
    return fail(std::move(s.error()).Wrap("cannot set up \"" + path + "\""));
  }
  if (auto s = conn->exec_text("PRAGMA journal_mode = WAL"); !s) {
    return fail(std::move(s.error()).Wrap("cannot set up \"" + path + "\""));
  }
  // A negative size is KiB rather than pages, whatever the page size.
  if (params.cache_kib > 0) {
    if (auto s = conn->exec_text("PRAGMA cache_size = -" + std::to_string(params.cache_kib)); !s)
      return fail(std::move(s.error()).Wrap("cannot set up \"" + path + "\""));
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace datastore::detail
