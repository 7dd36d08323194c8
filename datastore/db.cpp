#include "datastore/db.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "datastore/bound.h"
#include "datastore/driver.h"
#include "internal/pkg/text/text.h"

namespace datastore {

// ---------------------------------------------------------------------------------------------
// Names and masking

std::string_view DriverName(Dialect d) { return d == Dialect::SQLite ? "sqlite3" : "mysql"; }

std::string MaskDsn(std::string_view dsn) {
  // "user:password@addr/db?params" and "scheme://user:password@host/...": the user part ends
  // at the last '@' before the last '/', the rule by which such texts are parsed, so a
  // password holding '@' or '/' is still covered.
  std::size_t start = 0;
  if (auto s = dsn.find("://"); s != std::string_view::npos) start = s + 3;
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos || slash < start) slash = dsn.size();
  const std::size_t at = dsn.substr(0, slash).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(dsn);
  const std::size_t colon = dsn.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, start + colon + 1));
  out += "*****";
  out += dsn.substr(at);
  return out;
}

std::string ConnectParams::masked() const {
  if (driver == "sqlite3") return path;
  std::string out;
  if (!user.empty()) {
    out += user;
    if (!password.empty()) out += ":*****";
    out += "@";
  }
  if (!socket.empty()) {
    out += "unix(" + socket + ")";
  } else {
    const std::string h = host.empty() ? std::string("127.0.0.1") : host;
    const bool v6 = h.find(':') != std::string::npos && !h.starts_with('[');
    out += "tcp(" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port == 0 ? 3306u : port) + ")";
  }
  out += "/" + database;
  return out;
}

namespace {
Error unknown_driver(std::string_view driver) {
  return MakeError(ErrorKind::Argument,
                   "unknown database driver \"" + std::string(driver) + "\" (want \"sqlite3\" or \"mysql\")");
}
}  // namespace

Status SetOption(ConnectParams& params, std::string_view name, std::string_view value) {
  if (params.driver == "sqlite3") return detail::SetSqliteOption(params, name, value);
  if (params.driver == "mysql") return detail::SetMysqlOption(params, name, value);
  return fail(unknown_driver(params.driver));
}

Result<ConnectParams> ParseDsn(std::string_view driver, std::string_view dsn) {
  if (driver == "sqlite3") return detail::ParseSqliteDsn(dsn);
  if (driver == "mysql") return detail::ParseMysqlDsn(dsn);
  return fail(unknown_driver(driver));
}

// ---------------------------------------------------------------------------------------------
// Rows and value conversion

Row::Row(std::shared_ptr<const std::vector<std::string>> labels, std::vector<Value> values)
    : labels_(std::move(labels)), values_(std::move(values)) {}

Row::Row(std::shared_ptr<const std::vector<std::string>> labels, const detail::RowCursor& cursor)
    : labels_(std::move(labels)), cursor_(&cursor) {}

Row::Row(const Row& other) : labels_(other.labels_), values_(other.cursor_ ? other.copied() : other.values_) {}

Row::Row(Row&& other) noexcept
    : labels_(other.labels_), values_(other.cursor_ ? other.copied() : std::move(other.values_)) {}

Row& Row::operator=(const Row& other) {
  if (this != &other) {
    values_ = other.cursor_ ? other.copied() : other.values_;
    labels_ = other.labels_;
    cursor_ = nullptr;
  }
  return *this;
}

Row& Row::operator=(Row&& other) noexcept {
  if (this != &other) {
    values_ = other.cursor_ ? other.copied() : std::move(other.values_);
    labels_ = other.labels_;
    cursor_ = nullptr;
  }
  return *this;
}

std::vector<Value> Row::copied() const {
  std::vector<Value> out;
  const std::size_t n = size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(cursor_->column(i).ToValue());
  return out;
}

void Row::own() const {
  values_ = copied();
  cursor_ = nullptr;
}

const std::vector<std::string>& Row::labels() const {
  static const std::vector<std::string> none;
  return labels_ ? *labels_ : none;
}

namespace {

template <class T>
constexpr std::string_view target_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, double>)
    return "double";
  else if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, Blob>)
    return "blob";
  else
    return "datetime";
}

template <class T>
Error cannot(ValueRef v, std::string_view what) {
  std::string t(what);
  t += ": cannot read ";
  t += v.ToValue().DebugString();
  t += " (";
  t += TypeName(v.type());
  t += ") as ";
  t += target_name<T>();
  return MakeError(ErrorKind::Conversion, std::move(t));
}

// A whole number from any numeric or numeric-text value, without loss.
template <class I>
std::optional<I> to_integer(ValueRef v) {
  switch (v.type()) {
    case Value::Type::Int64: {
      const std::int64_t x = v.as_int64();
      if constexpr (std::is_signed_v<I>) {
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return std::nullopt;
      } else {
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max()) return std::nullopt;
      }
      return static_cast<I>(x);
    }
    case Value::Type::Uint64: {
      const std::uint64_t x = v.as_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
      return static_cast<I>(x);
    }
    case Value::Type::Double: {
      const double d = v.as_double();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // Bounds as doubles: max() of 64-bit types rounds up to 2^63 / 2^64, which is excluded.
      const double lo = static_cast<double>(std::numeric_limits<I>::min());
      const double hi = static_cast<double>(std::numeric_limits<I>::max());
      if (d < lo || d >= hi + (sizeof(I) < 8 ? 1.0 : 0.0)) return std::nullopt;
      return static_cast<I>(d);
    }
    case Value::Type::Text: {
      const std::string_view s = v.as_text();
      I out{};
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace

template <class T>
Result<std::optional<T>> ConvertValue(ValueRef v, std::string_view what) {
  using R = std::optional<T>;
  if (v.is_null()) return R{};
  if constexpr (std::is_same_v<T, bool>) {
    if (v.type() == Value::Type::Text) {
      const std::string_view s = v.as_text();
      if (s == "1" || text::EqualFold(s, "true")) return R{true};
      if (s == "0" || text::EqualFold(s, "false")) return R{false};
      return fail(cannot<T>(v, what));
    }
    auto i = to_integer<std::int64_t>(v);
    if (!i || (*i != 0 && *i != 1)) return fail(cannot<T>(v, what));
    return R{*i == 1};
  } else if constexpr (std::is_integral_v<T>) {
    auto i = to_integer<T>(v);
    if (!i) return fail(cannot<T>(v, what));
    return R{*i};
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.type()) {
      case Value::Type::Double: return R{v.as_double()};
      case Value::Type::Int64: return R{static_cast<double>(v.as_int64())};
      case Value::Type::Uint64: return R{static_cast<double>(v.as_uint64())};
      case Value::Type::Text: {
        const std::string s(v.as_text());  // strtod reads up to a terminating zero
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) return fail(cannot<T>(v, what));
        return R{d};
      }
      default: return fail(cannot<T>(v, what));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    switch (v.type()) {
      case Value::Type::Text: return R{std::string(v.as_text())};
      case Value::Type::Blob: return R{std::string(v.as_blob())};
      case Value::Type::Int64: return R{std::to_string(v.as_int64())};
      case Value::Type::Uint64: return R{std::to_string(v.as_uint64())};
      case Value::Type::DateTime: {
        auto f = FormatDateTime(v.as_datetime());
        if (!f) return fail(std::move(f.error()).Wrap(what));
        return R{std::move(*f)};
      }
      default: return fail(cannot<T>(v, what));
    }
  } else if constexpr (std::is_same_v<T, Blob>) {
    switch (v.type()) {
      case Value::Type::Blob: return R{Blob{std::string(v.as_blob())}};
      case Value::Type::Text: return R{Blob{std::string(v.as_text())}};
      default: return fail(cannot<T>(v, what));
    }
  } else {
    static_assert(std::is_same_v<T, DateTime>);
    switch (v.type()) {
      case Value::Type::DateTime: return R{v.as_datetime()};
      case Value::Type::Text: {
        auto t = ParseDateTime(v.as_text());
        if (!t) return fail(std::move(t.error()).Wrap(what));
        return R{*t};
      }
      case Value::Type::Int64: {
        const DateTime t{std::chrono::seconds{v.as_int64()}};
        if (!DateTimeInRange(t)) return fail(cannot<T>(v, what));
        return R{t};
      }
      default: return fail(cannot<T>(v, what));
    }
  }
}

template <class T>
Result<std::optional<T>> ConvertValue(const Value& v, std::string_view what) {
  return ConvertValue<T>(ValueRef::Of(v), what);
}

std::size_t Row::index(std::string_view label) const {
  if (!labels_) return size();
  const auto& ls = *labels_;
  const std::size_t n = std::min(ls.size(), size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ls[i] == label) return i;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (text::EqualFold(ls[i], label)) return i;
  }
  return size();
}

const Value* Row::find(std::string_view label) const {
  const std::size_t i = index(label);
  if (i == size()) return nullptr;
  return &values()[i];
}

template <class T>
Result<std::optional<T>> Row::get(std::string_view label) const {
  const std::size_t i = index(label);
  if (i == size()) return fail(ErrorKind::Conversion, "no column \"" + std::string(label) + "\" in the result");
  return ConvertValue<T>(ref(i), "column \"" + std::string(label) + "\"");
}

template <class T>
Result<T> Row::required(std::string_view label) const {
  auto r = get<T>(label);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail(ErrorKind::Conversion, "column \"" + std::string(label) + "\" is NULL");
  return std::move(**r);
}

#define DATASTORE_ROW_TYPE(T)                                                        \
  template Result<std::optional<T>> ConvertValue<T>(const Value&, std::string_view); \
  template Result<std::optional<T>> ConvertValue<T>(ValueRef, std::string_view);     \
  template Result<std::optional<T>> Row::get<T>(std::string_view) const;             \
  template Result<T> Row::required<T>(std::string_view) const;
DATASTORE_ROW_TYPE(bool)
DATASTORE_ROW_TYPE(std::int64_t)
DATASTORE_ROW_TYPE(std::uint64_t)
DATASTORE_ROW_TYPE(std::int32_t)
DATASTORE_ROW_TYPE(std::uint32_t)
DATASTORE_ROW_TYPE(double)
DATASTORE_ROW_TYPE(std::string)
DATASTORE_ROW_TYPE(Blob)
DATASTORE_ROW_TYPE(DateTime)
#undef DATASTORE_ROW_TYPE

// ---------------------------------------------------------------------------------------------
// Statements and executor helpers

Result<Rows> Statement::Query(std::span<const Value> args) {
  Rows rows;
  if (auto s = Each(args,
                    [&](Row& r) -> Status {
                      rows.push_back(std::move(r));
                      return {};
                    });
      !s)
    return fail(std::move(s.error()));
  return rows;
}

Result<ExecResult> Executor::Exec(std::string_view sql) { return Exec(sql, std::span<const Value>{}); }

Result<ExecResult> Executor::Exec(std::string_view sql, std::span<const Value> args) {
  auto st = Prepare(sql);
  if (!st) return fail(std::move(st.error()));
  return (*st)->Exec(args);
}

Result<ExecResult> Executor::Exec(std::string_view sql, std::initializer_list<Value> args) {
  return Exec(sql, std::span<const Value>(args.begin(), args.size()));
}

Result<Rows> Executor::Query(std::string_view sql) { return Query(sql, std::span<const Value>{}); }

Result<Rows> Executor::Query(std::string_view sql, std::span<const Value> args) {
  auto st = Prepare(sql);
  if (!st) return fail(std::move(st.error()));
  return (*st)->Query(args);
}

Result<Rows> Executor::Query(std::string_view sql, std::initializer_list<Value> args) {
  return Query(sql, std::span<const Value>(args.begin(), args.size()));
}

namespace {
Result<Row> first_row(Result<Rows> rows) {
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return fail(ErrorKind::NoRows, std::string(kNoRowsText));
  return std::move(rows->front());
}
}  // namespace

Result<Row> Executor::QueryRow(std::string_view sql) { return first_row(Query(sql)); }
Result<Row> Executor::QueryRow(std::string_view sql, std::span<const Value> args) {
  return first_row(Query(sql, args));
}
Result<Row> Executor::QueryRow(std::string_view sql, std::initializer_list<Value> args) {
  return first_row(Query(sql, args));
}

Status Executor::Each(std::string_view sql, std::span<const Value> args, const RowVisitor& visit) {
  auto st = Prepare(sql);
  if (!st) return fail(std::move(st.error()));
  return (*st)->Each(args, visit);
}

LexOptions Executor::lex_options() const { return LexOptions{.backslash_escapes = dialect() == Dialect::MySQL}; }

namespace {
Result<std::vector<Value>> named_args(const Executor& ex, std::string_view sql, const Params& params,
                                      std::string& positional) {
  auto named = RewriteNamed(sql, ex.lex_options());
  if (!named) return fail(std::move(named.error()));
  auto args = BindNamed(*named, params);
  if (!args) return fail(std::move(args.error()));
  positional = std::move(named->sql);
  return args;
}
}  // namespace

Result<ExecResult> Executor::ExecNamed(std::string_view sql, const Params& params) {
  std::string positional;
  auto args = named_args(*this, sql, params, positional);
  if (!args) return fail(std::move(args.error()));
  return Exec(positional, std::span<const Value>(*args));
}

Result<Rows> Executor::QueryNamed(std::string_view sql, const Params& params) {
  std::string positional;
  auto args = named_args(*this, sql, params, positional);
  if (!args) return fail(std::move(args.error()));
  return Query(positional, std::span<const Value>(*args));
}

Result<Row> Executor::QueryRowNamed(std::string_view sql, const Params& params) {
  return first_row(QueryNamed(sql, params));
}

Status Executor::EachNamed(std::string_view sql, const Params& params, const RowVisitor& visit) {
  std::string positional;
  auto args = named_args(*this, sql, params, positional);
  if (!args) return fail(std::move(args.error()));
  return Each(positional, std::span<const Value>(*args), visit);
}

// ---------------------------------------------------------------------------------------------
// Connections

Result<std::unique_ptr<Connection>> connect(const ConnectParams& params) {
  PoolOptions defaults;
  if (params.driver == "sqlite3") return detail::ConnectSqlite(params, defaults);
  if (params.driver == "mysql") return detail::ConnectMysql(params, defaults);
  return fail(unknown_driver(params.driver));
}

Result<std::unique_ptr<Connection>> connect(std::string_view driver, std::string_view dsn) {
  auto params = ParseDsn(driver, dsn);
  if (!params) return fail(std::move(params.error()));
  return connect(*params);
}

// ---------------------------------------------------------------------------------------------
// Pool

namespace detail {

struct PoolHome {
  ConnectParams params;
  Dialect dialect = Dialect::SQLite;
  PoolOptions options;

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::chrono::seconds kCheckAfterIdle{30};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Idle> idle;
  int open = 0;
  int in_use = 0;
  std::uint64_t waits = 0;
  bool closed = false;

  Result<std::unique_ptr<Connection>> dial() const {
    return dialect == Dialect::SQLite ? ConnectSqlite(params, options) : ConnectMysql(params, options);
  }

  Result<std::unique_ptr<Connection>> take() {
    // A wait for another caller's connection ends at the caller's deadline.
    if (Waits::Over()) return fail(ErrorKind::Connection, std::string(kNoAnswer));
    const auto end = Waits::End();
    std::unique_lock lock(mu);
    bool counted = false;
    for (;;) {
      if (closed) return fail(ErrorKind::Closed, "database is closed");
      if (!idle.empty()) {
        Idle entry = std::move(idle.back());
        idle.pop_back();
        ++in_use;
        if (std::chrono::steady_clock::now() - entry.since < kCheckAfterIdle) return std::move(entry.conn);
        // A connection that sat unused for a while may have been closed by the server
        // (wait_timeout); check it rather than fail the caller's statement.
        lock.unlock();
        const bool ok = static_cast<bool>(entry.conn->Ping());
        if (ok) return std::move(entry.conn);
        entry.conn.reset();
        lock.lock();
        --in_use;
        --open;
        continue;
      }
      if (options.max_open <= 0 || open < options.max_open) {
        ++open;
        ++in_use;
        lock.unlock();
        auto c = dial();
        if (!c) {
          lock.lock();
          --open;
          --in_use;
          cv.notify_one();
        }
        return c;
      }
      if (!counted) {
        ++waits;
        counted = true;
      }
      if (!end) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, *end) == std::cv_status::timeout && idle.empty() &&
                 !(options.max_open <= 0 || open < options.max_open)) {
        Waits::Cut();
        return fail(ErrorKind::Connection,
                    "no connection of the " + std::to_string(open) + " open came free: " + std::string(kNoAnswer));
      }
    }
  }

  void give(std::unique_ptr<Connection> c, bool discard) {
    std::unique_ptr<Connection> drop;
    {
      std::lock_guard lock(mu);
      --in_use;
      if (discard || closed || c->broken() || static_cast<int>(idle.size()) >= options.max_idle ||
          (options.max_open > 0 && open > options.max_open)) {
        --open;
        drop = std::move(c);
      } else {
        idle.push_back(Idle{std::move(c), std::chrono::steady_clock::now()});
      }
    }
    cv.notify_one();
    // drop closes outside the lock.
  }
};

}  // namespace detail

Lease::Lease(std::shared_ptr<detail::PoolHome> home, std::unique_ptr<Connection> conn)
    : home_(std::move(home)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& o) noexcept : home_(std::move(o.home_)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    home_ = std::move(o.home_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (conn_ && home_) home_->give(std::move(conn_), false);
  conn_.reset();
  home_.reset();
}

void Lease::Discard() {
  if (conn_ && home_) home_->give(std::move(conn_), true);
  conn_.reset();
  home_.reset();
}

namespace {

// A statement prepared through the pool keeps its connection until it is destroyed.
class LeasedStatement final : public Statement {
 public:
  LeasedStatement(Lease lease, std::unique_ptr<Statement> inner) : lease_(std::move(lease)), inner_(std::move(inner)) {}
  Result<ExecResult> Exec(std::span<const Value> args) override { return inner_->Exec(args); }
  Result<Rows> Query(std::span<const Value> args) override { return inner_->Query(args); }
  Status Each(std::span<const Value> args, const RowVisitor& visit) override { return inner_->Each(args, visit); }
  int ParamCount() const override { return inner_->ParamCount(); }

 private:
  Lease lease_;  // destroyed after inner_
  std::unique_ptr<Statement> inner_;
};

Error closed_pool() { return MakeError(ErrorKind::Closed, "database is not open"); }

}  // namespace

Result<Pool> open(const ConnectParams& params, PoolOptions options) {
  auto home = std::make_shared<detail::PoolHome>();
  if (params.driver == "sqlite3") {
    home->dialect = Dialect::SQLite;
    if (detail::SqliteInMemory(params)) options.max_open = 1, options.max_idle = 1;
  } else if (params.driver == "mysql") {
    home->dialect = Dialect::MySQL;
  } else {
    return fail(unknown_driver(params.driver));
  }
  if (options.max_idle < 0) options.max_idle = 0;
  home->params = params;
  home->options = options;
  // One connection now, so that a wrong address or login fails here rather than at the first
  // query.
  auto first = home->take();
  if (!first) return fail(std::move(first.error()));
  home->give(std::move(*first), false);
  Pool p;
  p.home_ = std::move(home);
  return p;
}

Result<Pool> open(std::string_view driver, std::string_view dsn, PoolOptions options) {
  auto params = ParseDsn(driver, dsn);
  if (!params) return fail(std::move(params.error()));
  return open(*params, options);
}

Dialect Pool::dialect() const { return home_ ? home_->dialect : Dialect::SQLite; }

const std::string& Pool::driver() const {
  static const std::string none;
  return home_ ? home_->params.driver : none;
}

Result<Lease> Pool::Acquire() {
  if (!home_) return fail(closed_pool());
  auto c = home_->take();
  if (!c) return fail(std::move(c.error()));
  return Lease(home_, std::move(*c));
}

Result<std::unique_ptr<Statement>> Pool::Prepare(std::string_view sql) {
  // A connection the server has dropped shows at prepare time, before anything ran; then the
  // statement is tried once more on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire();
    if (!lease) return fail(std::move(lease.error()));
    auto st = (*lease)->Prepare(sql);
    if (st) return std::unique_ptr<Statement>(new LeasedStatement(std::move(*lease), std::move(*st)));
    if (!(*lease)->broken() || attempt > 0) return fail(std::move(st.error()));
    lease->Discard();
  }
}

Status Pool::ExecScript(std::string_view script) {
  auto lease = Acquire();
  if (!lease) return fail(std::move(lease.error()));
  return (*lease)->ExecScript(script);
}

Result<Transaction> Pool::Begin() {
  auto lease = Acquire();
  if (!lease) return fail(std::move(lease.error()));
  if (auto s = (*lease)->Begin(); !s) return fail(std::move(s.error()));
  return Transaction(std::move(*lease), home_->dialect);
}

bool Raced(const Error& error) {
  constexpr int kDeadlock = 1213, kLockWaitTimeout = 1205;  // ER_LOCK_DEADLOCK, ER_LOCK_WAIT_TIMEOUT
  return error.Is(ErrorKind::Busy) && (error.code == kDeadlock || error.code == kLockWaitTimeout);
}

namespace {
thread_local int writing = 0;  // the write functions this thread is running
}  // namespace

bool Writing() { return writing > 0; }

Status WriteWork::Run(Executor& tx) {
  // A write that throws fails as its own, and the exception goes back to its writer.
  ++writing;
  Status s;
  try {
    s = fn(tx);
  } catch (...) {
    thrown = std::current_exception();
    s = fail(ErrorKind::Other, "the write ended in an exception");
  }
  --writing;
  return s;
}

Status WriteWork::Answer() {
  if (thrown) std::rethrow_exception(thrown);
  return std::move(result);
}

// Every result is set once the transaction has ended: a write's own failure, or the commit's for
// one that had succeeded (nothing of it stayed).
void Connection::RunTransaction(WriteWork& first, const std::function<WriteWork*()>& next) {
  if (auto s = Begin(); !s) {
    first.result = WrapError(s, first.begin_text);
    return;
  }
  Transaction tx(*this, dialect());
  std::vector<std::pair<WriteWork*, Status>> ran;
  ran.emplace_back(&first, first.Run(tx));
  bool whole = static_cast<bool>(ran.back().second);
  while (whole) {
    WriteWork* w = next();
    if (!w) break;
    whole = tx.Nest(*w);
    ran.emplace_back(w, std::move(w->result));
  }
  if (Status done = whole ? tx.Commit() : tx.Rollback(); !done || !whole) {
    // A failure of the transaction itself (a commit, a savepoint that cannot be ended) takes
    // every write in it. Named by its first cause: a write that failed so that the database
    // ended the transaction (a full disk) leaves a rollback that can only fail after it.
    Error cause =
        whole ? done.error() : MakeError(ErrorKind::Other, "a savepoint of a write beside it could not be ended");
    if (!whole && !ran.back().second) {
      const Error& first_cause = ran.back().second.error();
      cause = MakeError(ErrorKind::Other, "a write beside it failed: " + first_cause.text, first_cause.code);
    }
    for (auto& [w, s] : ran)
      if (s) s = std::unexpected<Error>(Error(cause).Wrap(w->commit_text));
  }
  for (auto& [w, s] : ran) w->result = std::move(s);
  if (tx.lost_) left_open_ = true;
}

Status Connection::Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                         std::string_view commit_text) {
  return RetryRaced([&](bool& raced) -> Status {
    WriteWork mine(fn, begin_text, commit_text);
    RunTransaction(mine, [] { return static_cast<WriteWork*>(nullptr); });
    Status s = mine.Answer();
    raced = !s && Raced(s.error());
    return s;
  });
}

Status Pool::Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                   std::string_view commit_text) {
  auto lease = Acquire();
  if (!lease) return WrapError(lease, begin_text);
  // A connection left in a transaction is never handed on, whatever fn threw.
  struct Known {
    Lease& lease;
    ~Known() {
      if (lease->left_open()) lease.Discard();
    }
  } known{*lease};
  return (*lease)->Write(fn, begin_text, commit_text);
}

Status Pool::Ping() {
  auto lease = Acquire();
  if (!lease) return fail(std::move(lease.error()));
  return (*lease)->Ping();
}

void Pool::close() {
  if (!home_) return;
  std::vector<detail::PoolHome::Idle> drop;
  {
    std::lock_guard lock(home_->mu);
    home_->closed = true;
    home_->open -= static_cast<int>(home_->idle.size());
    drop.swap(home_->idle);
  }
  home_->cv.notify_all();
}

void Pool::SetMaxOpen(int n) {
  if (!home_) return;
  {
    std::lock_guard lock(home_->mu);
    if (home_->dialect == Dialect::SQLite && detail::SqliteInMemory(home_->params)) return;
    home_->options.max_open = n;
  }
  home_->cv.notify_all();
}

void Pool::SetMaxIdle(int n) {
  if (!home_) return;
  std::vector<detail::PoolHome::Idle> drop;
  std::lock_guard lock(home_->mu);
  home_->options.max_idle = n < 0 ? 0 : n;
  while (static_cast<int>(home_->idle.size()) > home_->options.max_idle) {
    drop.push_back(std::move(home_->idle.back()));
    home_->idle.pop_back();
    --home_->open;
  }
}

PoolStats Pool::stats() const {
  if (!home_) return {};
  PoolStats out;
  {
    std::lock_guard lock(home_->mu);
    out = PoolStats{home_->open, static_cast<int>(home_->idle.size()), home_->in_use, home_->waits};
  }
  if (home_->dialect == Dialect::SQLite) out.writers_waiting = detail::SqliteWritersWaiting(home_->params);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Transaction

namespace {
Error finished() { return MakeError(ErrorKind::Closed, "transaction has already been committed or rolled back"); }
}  // namespace

Transaction::Transaction(Lease lease, Dialect dialect) : lease_(std::move(lease)), dialect_(dialect) {
  conn_ = &*lease_;
}

Transaction::Transaction(Connection& borrowed, Dialect dialect) : conn_(&borrowed), dialect_(dialect) {}

Transaction::Transaction(Transaction&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(std::exchange(o.conn_, nullptr)),
      lost_(o.lost_),
      spoiled_(o.spoiled_),
      depth_(o.depth_),
      dialect_(o.dialect_) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    (void)Rollback();
    lease_ = std::move(o.lease_);
    conn_ = std::exchange(o.conn_, nullptr);
    lost_ = o.lost_;
    spoiled_ = o.spoiled_;
    depth_ = o.depth_;
    dialect_ = o.dialect_;
  }
  return *this;
}

Transaction::~Transaction() { (void)Rollback(); }

Result<std::unique_ptr<Statement>> Transaction::Prepare(std::string_view sql) {
  if (!conn_) return fail(finished());
  return conn_->Prepare(sql);
}

Status Transaction::ExecScript(std::string_view script) {
  if (!conn_) return fail(finished());
  return conn_->ExecScript(script);
}

// A connection whose transaction did not end as asked is never handed on.
void Transaction::ended(bool out_of_it) {
  conn_ = nullptr;
  if (!out_of_it) lost_ = true;
  if (!lease_) return;
  if (out_of_it)
    lease_.release();
  else
    lease_.Discard();
}

bool Transaction::Nest(WriteWork& work) {
  const std::string name = "write_" + std::to_string(depth_ + 1);
  if (auto s = ExecScript("SAVEPOINT " + name); !s) {
    work.result = WrapError(s, work.begin_text);
    spoiled_ = true;
    return false;
  }
  ++depth_;
  Status s = work.Run(*this);
  --depth_;
  Status end = s ? ExecScript("RELEASE SAVEPOINT " + name)
                 : ExecScript("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
  if (!end) {
    spoiled_ = true;
    if (s) s = WrapError(end, work.commit_text);
  }
  work.result = std::move(s);
  return static_cast<bool>(end);
}

Status Transaction::Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                          std::string_view commit_text) {
  if (!conn_) return fail(finished());
  WriteWork work(fn, begin_text, commit_text);
  (void)Nest(work);
  return work.Answer();
}

Status Transaction::Commit() {
  if (!conn_) return fail(finished());
  if (spoiled_) {
    (void)Rollback();
    return fail(ErrorKind::Other, "the transaction holds part of a write that failed, and was rolled back");
  }
  auto s = conn_->Commit();
  if (!s) {
    // A failed COMMIT can leave the transaction open.
    ended(static_cast<bool>(conn_->Rollback()));
    return s;
  }
  ended(true);
  return {};
}

Status Transaction::Rollback() {
  if (!conn_) return fail(finished());
  auto s = conn_->Rollback();
  ended(static_cast<bool>(s));
  return s;
}

}  // namespace datastore
