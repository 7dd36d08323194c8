// The MariaDB / MySQL driver over MariaDB Connector/C, with server-side prepared statements.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/bound.h"
#include "datastore/connection.h"
#include "datastore/driver.h"
#include "datastore/mysqlbind.h"
#include "datastore/mysqlwatchdog.h"

namespace datastore::detail {

namespace {

// Session settings of every connection: UTC for NOW() and TIMESTAMP columns, and strict
// mode so that a value that does not fit a column is refused instead of being cut.
constexpr const char* kSessionSetup =
    "SET time_zone = '+00:00', "
    "sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
    "NO_ENGINE_SUBSTITUTION'";

// On a Galera node, reads, transactions' starts, updates and deletes wait until the node has
// applied every write the cluster committed before them: a login on one node sees a failure
// counted or a password written through another one an instant before. A server without the
// setting (no Galera support in it) has nothing to wait for.
constexpr const char* kCausalReads = "SET SESSION wsrep_sync_wait = 3";
constexpr unsigned kUnknownVariable = 1193;  // ER_UNKNOWN_SYSTEM_VARIABLE

// When the connect on this thread must end (a call's bound), for ConnectWait.
thread_local std::optional<std::chrono::steady_clock::time_point> connect_until;

// The connector's wait for its socket while it connects: as its own, but never past
// connect_until, so that a connect ends by the call's bound to the millisecond rather than in the
// whole seconds its timeout takes. 0: the time ran out.
int ConnectWait(my_socket socket, my_bool is_read, int timeout_ms) {
  int ms = timeout_ms < 0 ? std::numeric_limits<int>::max() : timeout_ms;
  if (connect_until) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*connect_until - std::chrono::steady_clock::now()).count();
    ms = static_cast<int>(std::clamp<long long>(left, 0, ms));
  }
  pollfd p{static_cast<int>(socket), static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, ms == std::numeric_limits<int>::max() ? -1 : ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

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
    Status s = run_text("START TRANSACTION");
    in_transaction_ = static_cast<bool>(s);
    return s;
  }
  Status Commit() override {
    const Waiting waiting(*this);
    const Sending sending(*this);
    in_transaction_ = false;
    if (mysql_commit(m_) != 0) return fail(note(conn_error(m_)));
    return {};
  }
  Status Rollback() override {
    const Waiting waiting(*this);
    in_transaction_ = false;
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

  // A write that the server carries out once it reads it (a commit, a statement outside any
  // transaction): one whose answer does not come may have been stored.
  class Sending {
   public:
    explicit Sending(MysqlConnection& conn, bool sends = true) : conn_(conn), was_(conn.sending_) {
      conn_.sending_ = sends;
    }
    ~Sending() { conn_.sending_ = was_; }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    MysqlConnection& conn_;
    bool was_;
  };
  bool in_transaction() const { return in_transaction_; }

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

  // The error of a call on this connection, as it tells what became of the call's work.
  Error note(Error e) {
    const bool gone = cut_.load() || lost(static_cast<unsigned>(e.code));
    if (cut_.load()) {
      // The connector saw the connection end; the wait's bound ended it.
      Waits::Cut();
      e = MakeError(ErrorKind::Unanswered, std::string(kNoAnswer), e.code);
    }
    if (gone) {
      broken_ = true;
      if (sending_) {
        // The server may have read it, and then carries it out whatever became of this end.
        e = MakeError(ErrorKind::Unsure, e.text + ": " + std::string(kMayBeStored), e.code);
      } else if (Writing()) {
        // Never committed: the server rolls back the transaction of a connection that ended.
        e = NotStored(std::move(e));
      }
    } else if (Writing() && e.Is(ErrorKind::Full) && !sending_) {
      e = NotStored(std::move(e));
    }
    Faults::Note(e);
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
  bool in_transaction_ = false;
  bool sending_ = false;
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
  const MysqlConnection::Sending sending(*conn_, !conn_->in_transaction());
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
  // A connection made for a call waits for the server (its connect, greeting and login) no longer
  // than what is left of the call's bound (ConnectWait), nor than its own setting.
  const auto end = Waits::End();
  if (end) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*end - std::chrono::steady_clock::now()).count();
    timeout = static_cast<unsigned>(std::clamp<long long>(left, 1, timeout == 0 ? left : timeout));
    mysql_optionsv(m, MARIADB_OPT_IO_WAIT, ConnectWait);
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
  connect_until = end;
  const bool connected = mysql_real_connect(
      m, unix_socket ? "localhost" : host.c_str(), login ? params.user.c_str() : nullptr,
      login ? params.password.c_str() : nullptr, params.database.empty() ? nullptr : params.database.c_str(), port,
      unix_socket ? params.socket.c_str() : nullptr, CLIENT_MULTI_RESULTS);
  connect_until.reset();
  // Later waits are the watchdog's (Waiting).
  if (end) mysql_optionsv(m, MARIADB_OPT_IO_WAIT, static_cast<int (*)(my_socket, my_bool, int)>(nullptr));
  if (!connected) {
    Error e = conn_error(m);
    e.kind = ErrorKind::Connection;
    if (end && std::chrono::steady_clock::now() >= *end) {
      Waits::Cut();
      e.kind = ErrorKind::Unanswered;
      e.text = std::string(kNoAnswer) + " (" + e.text + ")";
    }
    e = std::move(e).Wrap("cannot connect to " + params.masked());
    Faults::Note(e);
    return fail(std::move(e));
  }
  if (auto s =
          [&] {
            const MysqlConnection::Waiting waiting(*conn);
            if (auto set = conn->run_text(kSessionSetup); !set) return set;
            auto causal = conn->run_text(kCausalReads);
            if (!causal && causal.error().code == static_cast<int>(kUnknownVariable)) return Status{};
            return causal;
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
