#include "datastore/store.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "Rurove/model/database.pb.h"
#include "Rurove/model/dbversion.pb.h"
#include "datastore/families.h"
#include "datastore/seed.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

// The process-wide store. Once closed it is gone for good: a later New does not bring
// another one back.
struct Home {
  std::mutex mu;
  std::shared_ptr<Store> store;
  bool closed = false;
};

Home& home() {
  static Home h;
  return h;
}

std::unexpected<Error> wrapped(Error e, std::string_view context) {
  return std::unexpected<Error>(std::move(e).Wrap(context));
}

}  // namespace

std::shared_ptr<Store> New() {
  Home& h = home();
  std::lock_guard lock(h.mu);
  if (!h.store && !h.closed) h.store = std::make_shared<Store>();
  return h.store;
}

std::shared_ptr<Store> Instance() {
  Home& h = home();
  std::lock_guard lock(h.mu);
  return h.store;
}

Store::~Store() {
  EndLease();
  pool_.close();
}

Status Store::TakeLease(std::chrono::milliseconds bound) {
  std::lock_guard lock(lease_mutex_);
  if (lease_) return fail(ErrorKind::Argument, "cannot take the server's lease: it is taken");
  auto taken = ServerLease::Take(pool_, bound, &clock_);
  if (!taken) return std::unexpected(taken.error());
  lease_ = std::move(*taken);
  return {};
}

Result<std::string> Store::holder() {
  std::lock_guard lock(lease_mutex_);
  if (!lease_) {
    auto taken = ServerLease::Take(pool_, kLeaseBound, &clock_);
    if (!taken) return std::unexpected(taken.error());
    lease_ = std::move(*taken);
  }
  return lease_->holder();
}

std::chrono::milliseconds Store::lease_bound() {
  std::lock_guard lock(lease_mutex_);
  return lease_ ? lease_->bound() : kLeaseBound;
}

void Store::EndLease() {
  std::unique_ptr<ServerLease> lease;
  {
    std::lock_guard lock(lease_mutex_);
    lease = std::move(lease_);
  }
  lease.reset();
}

void Store::SetLog(LogFn log) { log_ = std::move(log); }

void Store::SetAppVersion(std::function<std::uint32_t()> app_version) { app_version_ = std::move(app_version); }

void Store::Log(LogLevel level, std::string_view text) const {
  if (log_) log_(level, text);
}

void Store::Fixtures(SeedFn seed) { fixtures_ = std::move(seed); }

Status Store::InitData() { return Seed(pool_); }

Status Store::Open(const ConnectParams& params, const FormatedDSN& texts) {
  if (pool_) return fail(ErrorKind::Argument, "cannot open database: the store is already open");
  // A family that cannot be built is a fault of this build: no store opens with it.
  if (auto s = BuildFamilies(); !s) return fail(std::move(s.error()));

  // Written from the fields with the password left out, not cut out of the texts: nothing in
  // them has to be read, and texts that do not match the fields cannot slip a password in.
  Log(LogLevel::Debug, "store: ensure database with driver " + params.driver + ", with dsn " + params.masked());
  if (auto s = update::Ensure(params); !s) {
    return wrapped(std::move(s.error()), "cannot ensure database");
  }

  Log(LogLevel::Debug, "store: opening database");
  // Every connection the pool may open stays open once made: a busy server would otherwise
  // close and reopen connections (and SQLite read its schema again) on most calls.
  PoolOptions options;
  options.max_idle = options.max_open;
  auto pool = open(params, options);
  if (!pool) return wrapped(std::move(pool.error()), "cannot open database");
  Log(LogLevel::Debug, "store: database connected");

  Log(LogLevel::Debug, "store: checking if database is availabe");
  if (auto s = pool->Ping(); !s) {
    pool->close();
    return wrapped(std::move(s.error()), "connection is not available");
  }
  Log(LogLevel::Debug, "store: database is OK!");

  formated_dsn_ = texts;
  params_ = params;
  pool_ = std::move(*pool);
  fixtures_ = [this] { return InitData(); };
  return {};
}

Status Store::Update() {
  Log(LogLevel::Debug, "store: checking database version for posible update");
  if (!pool_) return fail(ErrorKind::Closed, "cannot get version row: the database is not open");

  // The highest applied step, not the newest row: the steps of a new store all land within
  // the same second.
  Rurove::model::DatabaseVersion version;
  auto row = pool_.QueryRow("SELECT id, db, app FROM version ORDER BY db DESC, id DESC LIMIT 1");
  if (row) {
    auto id = row->required<std::uint32_t>("id");
    auto db = row->required<std::uint32_t>("db");
    auto app = row->required<std::uint32_t>("app");
    if (!id) return wrapped(std::move(id.error()), "cannot get version row");
    if (!db) return wrapped(std::move(db.error()), "cannot get version row");
    if (!app) return wrapped(std::move(app.error()), "cannot get version row");
    version.set_id(*id);
    version.set_db(*db);
    version.set_app(*app);
  } else if (!row.error().Is(ErrorKind::NoRows)) {
    return wrapped(std::move(row.error()), "cannot get version row");
  }

  update::Hooks hooks;
  hooks.app_version = app_version_;
  hooks.warn = [this](std::string_view text) { Log(LogLevel::Warn, text); };
  hooks.debug = [this](std::string_view text) { Log(LogLevel::Debug, text); };
  // Whether the store still needs its seed is for the seed to tell (InitData: none of its
  // records is there), not the version read above: the steps commit before the seed runs, so a
  // start whose seed failed leaves a store at the last step without its administrator, and the
  // next start must seed it. A database of a newer build is left to that build (the updater runs
  // no hook for it). The seed runs inside the update's exclusion, so that two processes' first
  // starts do not both write it.
  bool seed_failed = false;
  if (fixtures_) {
    hooks.then = [this, &seed_failed]() -> Status {
      auto s = fixtures_();
      seed_failed = !s;
      return s;
    };
  }
  if (auto s = update::Update(version.db(), pool_, hooks); !s) {
    return wrapped(std::move(s.error()), seed_failed ? "cannot init fixtures" : "cannot update");
  }
  return {};
}

Status Store::Close() {
  EndLease();
  // Closing the pool cannot fail: connections in use close when they come back.
  pool_.close();
  pool_ = Pool();
  std::shared_ptr<Store> last;
  {
    Home& h = home();
    std::lock_guard lock(h.mu);
    if (h.store.get() == this) {
      last = std::move(h.store);
      h.closed = true;
    }
  }
  // `last` may hold the final reference to this store; nothing of it is touched below.
  return {};
}

Status Store::Drop() {
  // Close may release the process-wide reference to this store: only locals from here on.
  // What the pool was opened on, not the texts: those only name the database.
  const ConnectParams params = params_;
  if (auto s = Close(); !s) return wrapped(std::move(s.error()), "could not delete database");

  if (params.driver == "sqlite3") {
    std::error_code ec;
    if (!std::filesystem::remove(params.path, ec)) {
      return fail(ErrorKind::Other, "could not delete database: " + (ec ? ec.message() : std::string("no such file")));
    }
    // A journal left next to the file would be read into the next database of that name.
    std::filesystem::remove(params.path + "-wal", ec);
    std::filesystem::remove(params.path + "-shm", ec);
    return {};
  }

  if (!update::ValidSchemaName(params.database)) {
    return fail(ErrorKind::Argument, "cannot drop database: the database name \"" + params.database +
                                         "\" may hold only letters, digits, '_' and '$'");
  }
  auto conn = connect(params);
  if (!conn) {
    if (conn.error().Is(ErrorKind::Argument)) {
      return wrapped(std::move(conn.error()), "cannot open database without table");
    }
    return wrapped(std::move(conn.error()), "connection is not available");
  }
  if (auto s = (*conn)->Ping(); !s) {
    return wrapped(std::move(s.error()), "connection is not available");
  }
  if (auto s = (*conn)->ExecScript("DROP DATABASE `" + params.database + "`"); !s) {
    return wrapped(std::move(s.error()), "cannot drop database");
  }
  return {};
}

DriverDSN Store::FormatDSN(const Rurove::model::Database& record) {
  const int type = record.type();
  std::string host = record.host();
  std::string database = record.database();
  std::string params = record.params();
  DriverDSN out;

  switch (type) {
    case Rurove::model::SQLITE3: out.driver = "sqlite3"; break;
    case Rurove::model::MYSQL:
      out.driver = "mysql";
      params = "multiStatements=true;parseTime=true;" + params;
      break;
    case Rurove::model::MSSQL: {
      out.driver = "sqlserver";
      params = "database=" + database + ";encrypt=disable;" + params;
      database.clear();
      // "host/instance[/...]": the instance goes where the database would stand.
      if (auto slash = host.find('/'); slash != std::string::npos) {
        std::string rest = host.substr(slash + 1);
        database = rest.substr(0, rest.find('/'));
        host.resize(slash);
      }
      break;
    }
    case Rurove::model::ORACLE: out.driver = "goracle"; break;
    default: break;
  }

  std::string& text = out.dsn;
  if (type == Rurove::model::MSSQL) text += "sqlserver://";
  if (type != Rurove::model::SQLITE3 && !record.username().empty()) {
    text += record.username();
    if (!record.password().empty()) {
      text += type == Rurove::model::ORACLE ? "/" : ":";
      text += record.password();
    }
    text += "@";
  }
  if (type != Rurove::model::SQLITE3) {
    if (type == Rurove::model::MYSQL) text += "tcp";
    if (!host.empty()) {
      if (type == Rurove::model::MYSQL) text += "(";
      text += host;
      if (record.port() != 0) text += ":" + std::to_string(record.port());
      if (type == Rurove::model::MYSQL) text += ")";
    }
  }
  if (!database.empty()) {
    if (type != Rurove::model::SQLITE3) text += "/";
    text += database;
  }
  if (!params.empty()) {
    // Every piece, empty ones included: a trailing ";" gives a trailing "&".
    std::size_t start = 0;
    bool first = true;
    while (true) {
      auto semi = params.find(';', start);
      text += first ? "?" : "&";
      first = false;
      text += params.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return out;
}

}  // namespace datastore
