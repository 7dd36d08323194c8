// The pool of connections and the opening of a database by driver name.
#include "datastore/pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "datastore/bound.h"
#include "datastore/driver.h"

namespace datastore {

namespace {

// The driver of a connection's "driver" name; null for a name no driver has.
const detail::Driver* driver_named(std::string_view name) {
  if (name == "sqlite3") return &detail::SqliteDriver();
  if (name == "mysql") return &detail::MysqlDriver();
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Connection>> connect(const ConnectParams& params) {
  const detail::Driver* driver = driver_named(params.driver);
  if (!driver) return fail(detail::UnknownDriver(params.driver));
  return driver->Connect(params, PoolOptions{}.busy_timeout);
}

Result<std::unique_ptr<Connection>> connect(std::string_view driver, std::string_view dsn) {
  auto params = ParseDsn(driver, dsn);
  if (!params) return fail(std::move(params.error()));
  return connect(*params);
}

// ---------------------------------------------------------------------------------------------
// Pool

namespace detail {

struct PoolHome final : ConnectionHome {
  const Driver* driver = nullptr;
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
  // Pool::Clustered once read: 1 a cluster's node, 0 not, -1 not read yet.
  std::atomic<int> clustered{-1};

  Result<std::unique_ptr<Connection>> dial() const { return driver->Connect(params, options.busy_timeout); }

  Result<std::unique_ptr<Connection>> take() {
    // A wait for another caller's connection ends at the caller's deadline.
    if (Waits::Over()) return fail(ErrorKind::Unanswered, std::string(kNoAnswer));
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
        Error late = MakeError(ErrorKind::Unanswered, "no connection of the " + std::to_string(open) +
                                                          " open came free: " + std::string(kNoAnswer));
        Faults::Note(late);
        return fail(std::move(late));
      }
    }
  }

  void give(std::unique_ptr<Connection> c, bool discard) override {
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

namespace {

// A statement prepared through the pool keeps its connection until it is destroyed.
class LeasedStatement final : public Statement {
 public:
  LeasedStatement(Lease lease, std::unique_ptr<Statement> inner) : lease_(std::move(lease)), inner_(std::move(inner)) {}
  // A statement on its own that lost a race was rolled back whole: it runs again, as a write does.
  Result<ExecResult> Exec(std::span<const Value> args) override {
    for (int attempt = 1;; ++attempt) {
      auto r = inner_->Exec(args);
      if (r || !Raced(r.error()) || attempt == kWriteAttempts || !PauseAfterRace(attempt)) return r;
    }
  }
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
  const detail::Driver* driver = driver_named(params.driver);
  if (!driver) return fail(detail::UnknownDriver(params.driver));
  auto home = std::make_shared<detail::PoolHome>();
  home->driver = driver;
  home->dialect = driver->dialect();
  if (driver->Private(params)) options.max_open = 1, options.max_idle = 1;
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
  return Transaction::Begin(std::move(*lease));
}

Status Pool::Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
                   std::string_view commit_text) {
  auto lease = Acquire();
  // Not begun: nothing of it is stored.
  if (!lease) return fail(NotStored(std::move(lease.error()).Wrap(begin_text)));
  // A connection left in a transaction is never handed on, whatever fn threw.
  struct Known {
    Lease& lease;
    ~Known() {
      if (lease->left_open()) lease.Discard();
    }
  } known{*lease};
  return (*lease)->Write(fn, begin_text, commit_text);
}

Status Pool::OnOneConnection(const std::function<Status(Executor&)>& fn) {
  auto lease = Acquire();
  if (!lease) return fail(std::move(lease.error()));
  return fn(**lease);
}

Status Pool::Ping() {
  auto lease = Acquire();
  if (!lease) return fail(std::move(lease.error()));
  return (*lease)->Ping();
}

Result<bool> Pool::Clustered() {
  if (!home_) return fail(ErrorKind::Closed, "database is closed");
  if (const int known = home_->clustered.load(std::memory_order_acquire); known >= 0) return known == 1;
  bool on = false;
  if (home_->dialect == Dialect::MySQL) {
    constexpr int kUnknownVariable = 1193;  // a server without Galera support in it
    auto row = QueryRow("SELECT @@wsrep_on AS wsrep");
    if (!row && row.error().code != kUnknownVariable)
      return WrapError(row, "cannot ask whether the store is a cluster's");
    if (row) {
      auto value = row->get<std::int64_t>("wsrep");
      if (!value) return WrapError(value, "cannot ask whether the store is a cluster's");
      on = value->value_or(0) != 0;
    }
  }
  home_->clustered.store(on ? 1 : 0, std::memory_order_release);
  return on;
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
    if (home_->driver->Private(home_->params)) return;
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
  out.writers_waiting = home_->driver->WritersWaiting(home_->params);
  return out;
}

}  // namespace datastore
