// The MariaDB / MySQL driver over MariaDB Connector/C, with server-side prepared statements.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "datastore/bound.h"
#include "datastore/driver.h"

namespace datastore::detail {

namespace {

// Session settings of every connection: UTC for NOW() and TIMESTAMP columns, and strict
// mode so that a value that does not fit a column is refused instead of being cut.
constexpr const char* kSessionSetup =
    "SET time_zone = '+00:00', "
    "sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
    "NO_ENGINE_SUBSTITUTION'";

ErrorKind kind_of(unsigned int code) {
  switch (code) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_DUP_KEY:
    case ER_DUP_UNIQUE: return ErrorKind::Unique;
    case ER_NO_REFERENCED_ROW:
    case ER_NO_REFERENCED_ROW_2:
    case ER_ROW_IS_REFERENCED:
    case ER_ROW_IS_REFERENCED_2: return ErrorKind::ForeignKey;
    case ER_BAD_NULL_ERROR:
    case ER_NO_DEFAULT_FOR_FIELD:
    case ER_CONSTRAINT_FAILED:
    case ER_DATA_TOO_LONG:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD: return ErrorKind::Constraint;
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK: return ErrorKind::Busy;
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_BAD_DB_ERROR: return ErrorKind::Connection;
    default: break;
  }
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    switch (code) {
      case CR_UNKNOWN_ERROR:
      case CR_COMMANDS_OUT_OF_SYNC:
      case CR_OUT_OF_MEMORY: return ErrorKind::Other;
      default: return ErrorKind::Connection;
    }
  }
  return ErrorKind::Other;
}

bool lost(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

// "Error 1062 (23000): Duplicate entry 'a' for key 'k'"
Error server_error(unsigned int code, const char* sqlstate, const char* message) {
  std::string text = "Error " + std::to_string(code);
  if (sqlstate && *sqlstate && std::strcmp(sqlstate, "00000") != 0) {
    text += " (";
    text += sqlstate;
    text += ")";
  }
  text += ": ";
  text += message ? message : "";
  return MakeError(kind_of(code), std::move(text), static_cast<int>(code));
}

Error conn_error(MYSQL* m) { return server_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
// An error that arrives while rows are read (a lock wait, the server gone) may be kept on the
// connection only, the statement's own code left at 0: the first that holds one tells.
Error stmt_error(MYSQL_STMT* s, MYSQL* m) {
  if (mysql_stmt_errno(s) != 0) return server_error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  if (mysql_errno(m) != 0) return conn_error(m);
  return MakeError(ErrorKind::Connection, "the server ended the statement without an error code");
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ---------------------------------------------------------------------------------------------
// Parameters

struct ParamStore {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

Status fill_params(std::span<const Value> args, ParamStore& ps) {
  const std::size_t n = args.size();
  ps.binds.assign(n, MYSQL_BIND{});
  ps.ints.assign(n, 0);
  ps.doubles.assign(n, 0);
  ps.times.assign(n, MYSQL_TIME{});
  ps.lengths.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    MYSQL_BIND& b = ps.binds[i];
    switch (v.type()) {
      case Value::Type::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Value::Type::Int64:
        ps.ints[i] = v.as_int64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ps.ints[i];
        break;
      case Value::Type::Uint64:
        ps.ints[i] = static_cast<std::int64_t>(v.as_uint64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ps.ints[i];
        b.is_unsigned = 1;
        break;
      case Value::Type::Double:
        ps.doubles[i] = v.as_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &ps.doubles[i];
        break;
      case Value::Type::Text:
      case Value::Type::Blob: {
        const std::string& s = v.type() == Value::Type::Text ? v.as_text() : v.as_blob().bytes;
        b.buffer_type = v.type() == Value::Type::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        ps.lengths[i] = s.size();
        b.length = &ps.lengths[i];
        break;
      }
      case Value::Type::DateTime: {
        using namespace std::chrono;
        const DateTime t = v.as_datetime();
        if (!DateTimeInRange(t)) {
          return fail(ErrorKind::Argument, "parameter " + std::to_string(i + 1) + ": timestamp " +
                                               std::to_string(t.time_since_epoch().count()) +
                                               " (seconds since 1970) is outside years 1 to 9999");
        }
        const sys_days day = floor<days>(t);
        const year_month_day ymd{day};
        const hh_mm_ss hms{t - day};
        MYSQL_TIME& mt = ps.times[i];
        mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
        mt.month = static_cast<unsigned>(ymd.month());
        mt.day = static_cast<unsigned>(ymd.day());
        mt.hour = static_cast<unsigned>(hms.hours().count());
        mt.minute = static_cast<unsigned>(hms.minutes().count());
        mt.second = static_cast<unsigned>(hms.seconds().count());
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
        break;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Result columns

enum class ColKind { Int, Double, Time, Text, Blob };

struct Column {
  ColKind kind = ColKind::Text;
  bool is_unsigned = false;
  std::int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  // A zero date ("0000-00-00 ..."), which stands for no instant: given as its text, so that a
  // read of it as a time fails for that cell alone and the row's reader can name the row.
  std::string zero_date;
};

ColKind column_kind(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return ColKind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return ColKind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return ColKind::Time;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR: return f.charsetnr == 63 ? ColKind::Blob : ColKind::Text;  // 63: the binary character set
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return ColKind::Blob;
    default: return ColKind::Text;  // DECIMAL, TIME, ENUM, SET, JSON: as their text
  }
}

// The fetched row in its bound buffers.
class MysqlCursor final : public detail::RowCursor {
 public:
  explicit MysqlCursor(const std::vector<Column>& cols) : cols_(cols) {}
  ValueRef column(std::size_t i) const override {
    const Column& c = cols_[i];
    if (c.is_null) return {};
    switch (c.kind) {
      case ColKind::Int:
        return c.is_unsigned ? ValueRef::Uint64(static_cast<std::uint64_t>(c.i)) : ValueRef::Int64(c.i);
      case ColKind::Double: return ValueRef::Double(c.d);
      case ColKind::Time: {
        if (!c.zero_date.empty()) return ValueRef::Text(c.zero_date);
        using namespace std::chrono;
        const year_month_day ymd{year{static_cast<int>(c.t.year)}, month{c.t.month}, day{c.t.day}};
        return ValueRef::Time(DateTime{sys_days{ymd}} + hours{c.t.hour} + minutes{c.t.minute} + seconds{c.t.second});
      }
      case ColKind::Text: return ValueRef::Text(std::string_view(c.buf.data(), c.length));
      case ColKind::Blob: return ValueRef::Bytes(std::string_view(c.buf.data(), c.length));
    }
    return {};
  }
  bool integer(std::size_t i, std::int64_t& out) const override {
    const Column& c = cols_[i];
    if (c.is_null || c.kind != ColKind::Int || (c.is_unsigned && c.i < 0)) return false;
    out = c.i;
    return true;
  }
  bool text(std::size_t i, std::string_view& out) const override {
    const Column& c = cols_[i];
    if (c.is_null || c.kind != ColKind::Text) return false;
    out = std::string_view(c.buf.data(), c.length);
    return true;
  }

 private:
  const std::vector<Column>& cols_;
};

// Cuts a connection whose wait for the server passes its bound (Waits): its socket is shut, so
// that the connector's read in progress ends at once as a lost connection, whatever the server
// does (one that is frozen answers no KILL either). A cut connection is never used again: what it
// had sent without its answer is the server's to finish or roll back, and a write whose commit was
// not sent is rolled back when the server sees the connection end.
class Watchdog {
 public:
  struct Watch {
    int socket = -1;
    std::chrono::steady_clock::time_point end;
    std::atomic<bool>* cut = nullptr;
    // A result being read: while its rows keep coming it is not cut, only once none came for
    // `span`.
    const std::atomic<std::uint64_t>* progress = nullptr;
    std::uint64_t seen = 0;
    std::chrono::steady_clock::duration span{};
  };

  static Watchdog& Get() {
    // Never destroyed: its thread serves until the process ends.
    static Watchdog* dog = new Watchdog;
    return *dog;
  }

  std::uint64_t Arm(Watch watch) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Serve(); }).detach();
    }
    const std::uint64_t ticket = ++last_;
    // Woken only for a bound before the one it sleeps until: a call's statements one after another
    // cost it no wake each.
    const bool earlier = watch.end < asleep_until_;
    watches_.emplace(ticket, watch);
    if (earlier) wake_.notify_one();
    return ticket;
  }

  void Disarm(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    watches_.erase(ticket);
  }

 private:
  std::chrono::steady_clock::time_point Earliest() const {
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto& [ticket, w] : watches_) first = std::min(first, w.end);
    return first;
  }

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A watch disarmed meanwhile leaves the time as it was: waking then only looks again.
      asleep_until_ = Earliest();
      if (asleep_until_ == std::chrono::steady_clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, asleep_until_);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = watches_.begin(); it != watches_.end();) {
        Watch& w = it->second;
        if (w.end > now) {
          ++it;
        } else if (w.progress != nullptr && w.progress->load(std::memory_order_relaxed) != w.seen) {
          w.seen = w.progress->load(std::memory_order_relaxed);
          w.end = now + w.span;
          ++it;
        } else {
          // Under the lock: the connection cannot be closed, nor its descriptor reused, before
          // its wait is disarmed.
          w.cut->store(true);
          ::shutdown(w.socket, SHUT_RDWR);
          it = watches_.erase(it);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, Watch> watches_;
  // What the watchdog sleeps until (max: until woken); it looks at the watches under the lock, so
  // an arm finds it asleep.
  std::chrono::steady_clock::time_point asleep_until_ = std::chrono::steady_clock::time_point::max();
};

class MysqlConnection;

// What a kept statement may still hold of its last run (rows not read) goes before it runs again.
void mysql_ready_again(MYSQL_STMT* st) { mysql_stmt_free_result(st); }
void mysql_finalize(MYSQL_STMT* st) { mysql_stmt_close(st); }

// The server keeps a prepared statement until it is closed, and prepares it again by itself
// when a table it reads has changed.
using MysqlStatements = StatementCache<MYSQL_STMT*, mysql_ready_again, mysql_finalize>;

class MysqlStatement final : public Statement {
 public:
  MysqlStatement(MysqlConnection* conn, MYSQL_STMT* st, std::shared_ptr<MysqlStatements> cache, std::string_view sql)
      : conn_(conn), st_(st), cache_(std::move(cache)), sql_(sql) {}
  // Goes back into the cache instead of being closed.
  ~MysqlStatement() override { cache_->Give(std::move(sql_), st_); }

  int ParamCount() const override { return static_cast<int>(mysql_stmt_param_count(st_)); }

  Result<ExecResult> Exec(std::span<const Value> args) override;
  Status Each(std::span<const Value> args, const RowVisitor& visit) override;

 private:
  Status run(std::span<const Value> args);
  Error fail_stmt();

  MysqlConnection* conn_;
  MYSQL_STMT* st_;
  std::shared_ptr<MysqlStatements> cache_;
  std::string sql_;
  // Kept from run to run: a statement run once per row of a batch allocates them once.
  ParamStore params_;
};

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(MYSQL* m) : m_(m), cache_(std::make_shared<MysqlStatements>()) {}
  ~MysqlConnection() override {
    cache_->Clear(true);
    mysql_close(m_);
  }

  Dialect dialect() const override { return Dialect::MySQL; }

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    // A kept statement needs no word with the server until it runs. A connection the server has
    // closed meanwhile shows at a real prepare, which the pool then retries on a fresh one.
    if (quiet()) {
      if (MYSQL_STMT* kept = cache_->Take(sql)) return std::make_unique<MysqlStatement>(this, kept, cache_, sql);
    }
    const Waiting waiting(*this);
    auto st = PrepareNew(sql);
    if (!st) return fail(std::move(st.error()));
    return std::make_unique<MysqlStatement>(this, *st, cache_, sql);
  }

  // A statement the server prepares now for this text.
  Result<MYSQL_STMT*> PrepareNew(std::string_view sql) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return fail(note(conn_error(m_)));
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Error e = note(stmt_error(st, m_));
      mysql_stmt_close(st);
      return fail(std::move(e));
    }
    return st;
  }

  Status ExecScript(std::string_view script) override {
    // Multi-statement text is switched on for this call only; everything else goes through
    // prepared statements, which take one statement each.
    const Waiting waiting(*this);
    if (mysql_set_server_option(m_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) return fail(note(conn_error(m_)));
    Status result = run_text(script);
    if (mysql_set_server_option(m_, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0 && result) {
      result = fail(note(conn_error(m_)));
    }
    return result;
  }

  Status Begin() override {
    const Waiting waiting(*this);
    return run_text("START TRANSACTION");
  }
  Status Commit() override {
    const Waiting waiting(*this);
    if (mysql_commit(m_) != 0) return fail(note(conn_error(m_)));
    return {};
  }
  Status Rollback() override {
    const Waiting waiting(*this);
    if (mysql_rollback(m_) != 0) return fail(note(conn_error(m_)));
    return {};
  }
  Status Ping() override {
    const Waiting waiting(*this);
    if (mysql_ping(m_) != 0) return fail(note(conn_error(m_)));
    return {};
  }
  bool broken() const override { return broken_ || cut_.load(); }

  // One wait for the server, within the bound of this thread's waits (Watchdog); `progress`
  // counts the rows of a result being read.
  class Waiting {
   public:
    explicit Waiting(MysqlConnection& conn, const std::atomic<std::uint64_t>* progress = nullptr) {
      const auto end = Waits::End();
      if (!end) return;
      ticket_ = Watchdog::Get().Arm({.socket = static_cast<int>(mysql_get_socket(conn.m_)),
                                     .end = *end,
                                     .cut = &conn.cut_,
                                     .progress = progress,
                                     .span = Waits::Span()});
    }
    ~Waiting() {
      if (ticket_ != 0) Watchdog::Get().Disarm(ticket_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    std::uint64_t ticket_ = 0;
  };

  // Runs text that may hold several statements, reading every result.
  Status run_text(std::string_view sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return fail(note(conn_error(m_)));
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(m_)) {
        mysql_free_result(res);
      } else if (mysql_field_count(m_) != 0) {
        return fail(note(conn_error(m_)));
      }
      const int next = mysql_next_result(m_);
      if (next == -1) return {};
      if (next > 0) return fail(note(conn_error(m_)));
    }
  }

  Error note(Error e) {
    if (cut_.load()) {
      // The connector saw the connection end; the wait's bound ended it.
      broken_ = true;
      Waits::Cut();
      return MakeError(ErrorKind::Connection, std::string(kNoAnswer), e.code);
    }
    if (lost(static_cast<unsigned>(e.code))) broken_ = true;
    return e;
  }

  MYSQL* handle() const { return m_; }

 private:
  // Nothing has come from the server since the last reply: not even the end of the connection.
  bool quiet() const {
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN | POLLRDHUP, 0};
    return !broken_ && poll(&p, 1, 0) == 0;
  }

  MYSQL* m_;
  bool broken_ = false;
  // Set by the watchdog once it cut a wait of this connection.
  std::atomic<bool> cut_ = false;
  std::shared_ptr<MysqlStatements> cache_;
};

Error MysqlStatement::fail_stmt() { return conn_->note(stmt_error(st_, conn_->handle())); }

Status MysqlStatement::run(std::span<const Value> args) {
  const unsigned long want = mysql_stmt_param_count(st_);
  if (args.size() != want) {
    return fail(ErrorKind::Argument,
                "statement takes " + std::to_string(want) + " parameters, " + std::to_string(args.size()) + " given");
  }
  if (auto s = fill_params(args, params_); !s) return s;
  if (want > 0 && mysql_stmt_bind_param(st_, params_.binds.data()) != 0) return fail(fail_stmt());
  if (mysql_stmt_execute(st_) == 0) return {};
  if (mysql_stmt_errno(st_) != CR_NEW_STMT_METADATA) return fail(fail_stmt());
  // A kept statement whose table has other columns now: the server prepared it again and ran it,
  // but the connector reads its rows only through a statement prepared anew. Only a statement
  // that returns rows meets this, and none of those here writes, so it runs once more.
  mysql_stmt_free_result(st_);  // the rows it could not read
  auto fresh = conn_->PrepareNew(sql_);
  if (!fresh) return fail(std::move(fresh.error()));
  mysql_stmt_close(st_);
  st_ = *fresh;
  if (want > 0 && mysql_stmt_bind_param(st_, params_.binds.data()) != 0) return fail(fail_stmt());
  if (mysql_stmt_execute(st_) != 0) return fail(fail_stmt());
  return {};
}

Result<ExecResult> MysqlStatement::Exec(std::span<const Value> args) {
  const MysqlConnection::Waiting waiting(*conn_);
  if (auto s = run(args); !s) return fail(std::move(s.error()));
  ExecResult r;
  r.affected_rows = mysql_stmt_affected_rows(st_);
  if (r.affected_rows == static_cast<my_ulonglong>(-1)) r.affected_rows = 0;
  r.last_insert_id = mysql_stmt_insert_id(st_);
  // A statement that returned rows anyway: read and drop them so the connection stays in step.
  if (mysql_stmt_field_count(st_) > 0) {
    mysql_stmt_store_result(st_);
    mysql_stmt_free_result(st_);
  }
  return r;
}

// Text and blob columns start with a small buffer; a longer value is fetched again whole into
// a buffer of its size, which later rows then share.
constexpr unsigned long kFirstBuffer = 256;

Status MysqlStatement::Each(std::span<const Value> args, const RowVisitor& visit) {
  // Bounded until the first row comes; then only while rows stop coming.
  std::atomic<std::uint64_t> rows = 0;
  const MysqlConnection::Waiting waiting(*conn_, &rows);
  if (auto s = run(args); !s) return s;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
  if (!meta) return {};
  // Rows are fetched unbuffered, straight off the connection; freeing the result reads what is
  // left of it, so the connection is in step again whichever way the read ends.
  struct MetaGuard {
    MYSQL_RES* m;
    MYSQL_STMT* s;
    ~MetaGuard() {
      mysql_free_result(m);
      mysql_stmt_free_result(s);
    }
  } guard{meta, st_};

  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto labels = std::make_shared<std::vector<std::string>>();
  std::vector<Column> cols(n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    labels->emplace_back(fields[i].name, fields[i].name_length);
    Column& c = cols[i];
    MYSQL_BIND& b = binds[i];
    c.kind = column_kind(fields[i]);
    b.is_null = &c.is_null;
    b.length = &c.length;
    b.error = &c.error;
    switch (c.kind) {
      case ColKind::Int:
        c.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned;
        break;
      case ColKind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case ColKind::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
        break;
      case ColKind::Text:
      case ColKind::Blob:
        c.buf.resize(std::clamp<unsigned long>(fields[i].length, 1, kFirstBuffer));
        b.buffer_type = c.kind == ColKind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
  }
  if (mysql_stmt_bind_result(st_, binds.data()) != 0) return fail(fail_stmt());

  const MysqlCursor cursor(cols);
  for (;;) {
    const int rc = mysql_stmt_fetch(st_);
    rows.fetch_add(1, std::memory_order_relaxed);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail(fail_stmt());
    // The row is read in the bound buffers; only what they could not take is fetched again.
    bool rebind = false;
    for (unsigned i = 0; i < n; ++i) {
      Column& c = cols[i];
      if (c.is_null) continue;
      c.zero_date.clear();
      if (c.kind == ColKind::Time && (c.t.year == 0 || c.t.month == 0 || c.t.day == 0)) {
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", c.t.year, c.t.month, c.t.day, c.t.hour,
                      c.t.minute, c.t.second);
        c.zero_date = text;
      }
      if ((c.kind == ColKind::Text || c.kind == ColKind::Blob) && c.length > c.buf.size()) {
        // Cut to the buffer: fetch the column again whole.
        c.buf.resize(c.length);
        MYSQL_BIND again{};
        again.buffer_type = binds[i].buffer_type;
        again.buffer = c.buf.data();
        again.buffer_length = c.buf.size();
        unsigned long len = 0;
        again.length = &len;
        if (mysql_stmt_fetch_column(st_, &again, i, 0) != 0) return fail(fail_stmt());
        binds[i].buffer = c.buf.data();
        binds[i].buffer_length = c.buf.size();
        rebind = true;
      }
    }
    if (rebind && mysql_stmt_bind_result(st_, binds.data()) != 0) return fail(fail_stmt());
    // The visitor reads the columns in those buffers, until the next fetch.
    Row row(labels, cursor);
    if (auto s = visit(row); !s) return s;
  }
  return {};
}

Result<std::unique_ptr<Connection>> connect_mysql(const ConnectParams& params) {
  library_init();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return fail(ErrorKind::Connection, "cannot allocate a MariaDB connection");
  auto conn = std::make_unique<MysqlConnection>(m);

  const bool unix_socket = !params.socket.empty();
  // "[::1]" as the connection texts write an IPv6 host; the connector wants the bare address.
  std::string host = params.host.empty() ? std::string("127.0.0.1") : params.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const unsigned port = params.port == 0 ? 3306u : static_cast<unsigned>(params.port);
  if (!unix_socket && params.port > 65535) {
    return fail(ErrorKind::Argument, "cannot connect to " + params.masked() + ": bad port");
  }
  const std::string* fields[] = {&host, &params.socket, &params.user, &params.password, &params.database};
  for (const std::string* field : fields) {
    // The connector takes C strings; a NUL would cut the value short silently.
    if (field->find('\0') != std::string::npos) {
      return fail(ErrorKind::Argument, "cannot connect to " + params.masked() + ": a field holds a NUL character");
    }
  }

  unsigned timeout = static_cast<unsigned>(params.connect_timeout.count());
  // A connection made for a call waits for the server's greeting no longer than the call's bound
  // (whole seconds, as the connector takes it).
  const auto end = Waits::End();
  if (end) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*end - std::chrono::steady_clock::now()).count();
    timeout = static_cast<unsigned>(std::clamp<long long>(left, 1, timeout == 0 ? 1 : timeout));
  }
  if (timeout == 0) timeout = 1;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (params.read_timeout.count() > 0) {
    unsigned read = static_cast<unsigned>(params.read_timeout.count());
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read);
  }
  if (params.write_timeout.count() > 0) {
    unsigned write = static_cast<unsigned>(params.write_timeout.count());
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write);
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);

  const bool login = !params.user.empty();
  if (!mysql_real_connect(m, unix_socket ? "localhost" : host.c_str(), login ? params.user.c_str() : nullptr,
                          login ? params.password.c_str() : nullptr,
                          params.database.empty() ? nullptr : params.database.c_str(), port,
                          unix_socket ? params.socket.c_str() : nullptr, CLIENT_MULTI_RESULTS)) {
    Error e = conn_error(m);
    e.kind = ErrorKind::Connection;
    if (end && std::chrono::steady_clock::now() >= *end) {
      Waits::Cut();
      e.text = std::string(kNoAnswer) + " (" + e.text + ")";
    }
    return fail(std::move(e).Wrap("cannot connect to " + params.masked()));
  }
  if (auto s =
          [&] {
            const MysqlConnection::Waiting waiting(*conn);
            return conn->run_text(kSessionSetup);
          }();
      !s) {
    return fail(std::move(s.error()).Wrap("cannot set up the session on " + params.masked()));
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

class Mysql final : public Driver {
 public:
  Dialect dialect() const override { return Dialect::MySQL; }
  // The server waits for its locks by its own settings.
  Result<std::unique_ptr<Connection>> Connect(const ConnectParams& params, std::chrono::milliseconds) const override {
    return connect_mysql(params);
  }
  bool Private(const ConnectParams&) const override { return false; }
  // Writers of a server take no turns in the process: the server's locks order them.
  int WritersWaiting(const ConnectParams&) const override { return 0; }
};

}  // namespace

const Driver& MysqlDriver() {
  static const Mysql driver;
  return driver;
}

}  // namespace datastore::detail
