#include "datastore/clusterlock.h"

#include <algorithm>
#include <random>
#include <utility>

#include "datastore/executor.h"

namespace datastore {
namespace {

constexpr int kNoSuchTable = 1146;  // ER_NO_SUCH_TABLE

// Made before any numbered step of the schema may run (the schema's own update takes the lock),
// so outside them, by whichever taker finds it missing first.
constexpr std::string_view kTable =
    "CREATE TABLE IF NOT EXISTS store_lock ("
    "name VARCHAR(64) NOT NULL PRIMARY KEY, "
    "holder CHAR(32) NOT NULL, "
    "node VARCHAR(255) NOT NULL, "
    "expires BIGINT NOT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The node of the connection: its host and port, and on a Galera node its member id, which a
// node gets anew at each start.
constexpr std::string_view kNode =
    "SELECT CONCAT(@@hostname, ':', @@port, ':', COALESCE((SELECT VARIABLE_VALUE FROM "
    "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_GCOMM_UUID'), '')) AS node";

std::string random_holder() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(kHex[device() & 15]);
  return out;
}

// A pause of 100 to 400 ms, different for each taker, so that takers that clashed do not clash
// again.
void pause_a_little() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 400)(gen)));
}

// GET_LOCK's answer for up to `seconds`: 1 taken, 0 not within the time, NULL refused.
Result<std::optional<std::int64_t>> named_lock(Connection& conn, const std::string& name, std::int64_t seconds) {
  auto row = conn.QueryRow("SELECT GET_LOCK(?, ?) AS got", {Value(name), Value(seconds)});
  if (!row) return std::unexpected(std::move(row.error()));
  auto got = row->get<std::int64_t>("got");
  if (!got) return std::unexpected(std::move(got.error()));
  return *got;
}

enum class Try { Taken, Held, Again };

// One try at the row, in a transaction of its own: Taken once committed, Held while a live holder
// of another node has it, Again after a clash with another taker.
Result<Try> take_row(Connection& conn, const std::string& name, const std::string& holder, const std::string& node,
                     std::chrono::milliseconds bound) {
  const std::string expires = std::string(kMysqlNowMs) + " + ?";
  const Value ms(static_cast<std::int64_t>(bound.count()));
  if (auto s = conn.Begin(); !s) return std::unexpected(std::move(s.error()));
  auto rollback = [&conn](Error e) -> Result<Try> {
    (void)conn.Rollback();
    if (Raced(e)) return Try::Again;
    return std::unexpected(std::move(e));
  };
  auto row = conn.QueryRow(
      "SELECT node, expires > " + std::string(kMysqlNowMs) + " AS live FROM store_lock WHERE name = ? FOR UPDATE",
      {Value(name)});
  if (!row && !row.error().Is(ErrorKind::NoRows)) return rollback(std::move(row.error()));
  if (!row) {
    auto put = conn.Exec("INSERT INTO store_lock (name, holder, node, expires) VALUES (?, ?, ?, " + expires + ")",
                         {Value(name), Value(holder), Value(node), ms});
    if (!put) {
      if (put.error().Is(ErrorKind::Unique)) {
        (void)conn.Rollback();
        return Try::Again;
      }
      return rollback(std::move(put.error()));
    }
  } else {
    auto at = row->required<std::string>("node");
    auto live = row->required<std::int64_t>("live");
    if (!at) return rollback(std::move(at.error()));
    if (!live) return rollback(std::move(live.error()));
    // A row of this node whose holder lives would come with the named lock this taker holds.
    if (*live != 0 && *at != node) {
      (void)conn.Rollback();
      return Try::Held;
    }
    auto put = conn.Exec("UPDATE store_lock SET holder = ?, node = ?, expires = " + expires + " WHERE name = ?",
                         {Value(holder), Value(node), ms, Value(name)});
    if (!put) return rollback(std::move(put.error()));
  }
  // Galera certifies the write here: of two nodes that wrote the row at once, one fails.
  if (auto s = conn.Commit(); !s) return rollback(std::move(s.error()));
  return Try::Taken;
}

std::unexpected<Error> busy(std::chrono::milliseconds wait) {
  return fail(ErrorKind::Busy, "another holder has had it for " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                   " s");
}

}  // namespace

Result<std::unique_ptr<ClusterLock>> ClusterLock::Take(Connection& conn, std::string name,
                                                       std::chrono::milliseconds wait,
                                                       const std::function<void()>& waiting,
                                                       std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + wait;
  bool said = false;
  auto say_waiting = [&] {
    if (!said && waiting) waiting();
    said = true;
  };
  auto left_seconds = [&] {
    return std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::seconds>(end - std::chrono::steady_clock::now()).count());
  };

  // This node's takers, in turn.
  auto got = named_lock(conn, name, 0);
  while (got && *got && **got == 0) {
    say_waiting();
    const std::int64_t left = left_seconds();
    if (left == 0) return busy(wait);
    got = named_lock(conn, name, std::min<std::int64_t>(left, 3600));
  }
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return fail(ErrorKind::Other, "the server refused its named lock");
  std::unique_ptr<ClusterLock> lock(new ClusterLock(conn, name, random_holder(), bound));
  // From here on the lock's end lets the named lock go, whatever happens.

  auto node = conn.QueryRow(kNode);
  if (!node) return std::unexpected(std::move(node.error()));
  auto at = node->required<std::string>("node");
  if (!at) return std::unexpected(std::move(at.error()));

  // The cluster's takers, in turn.
  for (bool made = false;;) {
    auto taken = take_row(conn, name, lock->holder_, *at, bound);
    if (!taken && taken.error().code == kNoSuchTable && !made) {
      made = true;
      if (auto s = conn.ExecScript(kTable); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == Try::Taken) break;
    if (*taken == Try::Held) say_waiting();
    if (std::chrono::steady_clock::now() >= end) return busy(wait);
    pause_a_little();
  }
  lock->renewer_ = std::thread([l = lock.get()] { l->Renewing(); });
  return lock;
}

Status TouchTurn(Executor& tx, std::string_view name) {
  auto touched = tx.Exec(
      "INSERT INTO store_lock (name, holder, node, expires) VALUES (?, '', '', 0) "
      "ON DUPLICATE KEY UPDATE expires = expires + 1",
      {Value(std::string(name))});
  if (!touched) return std::unexpected(std::move(touched.error()));
  return {};
}

ClusterLock::~ClusterLock() { Release(); }

Status ClusterLock::Renew() {
  auto renewed =
      conn_.Exec("UPDATE store_lock SET expires = " + std::string(kMysqlNowMs) + " + ? WHERE name = ? AND holder = ?",
                 {Value(static_cast<std::int64_t>(bound_.count())), Value(name_), Value(holder_)});
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  if (renewed->affected_rows == 0) {
    std::lock_guard lock(mutex_);
    lost_ = true;
  }
  return {};
}

void ClusterLock::Renewing() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, bound_ / 3, [&] { return ended_; })) {
    lock.unlock();
    // A renewal that clashed or failed is tried again at the next round, within the bound.
    (void)Renew();
    lock.lock();
  }
}

bool ClusterLock::lost() {
  std::lock_guard lock(mutex_);
  return lost_;
}

void ClusterLock::Release() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  if (released_) return;
  released_ = true;
  (void)conn_.Exec("DELETE FROM store_lock WHERE name = ? AND holder = ?", {Value(name_), Value(holder_)});
  (void)conn_.QueryRow("SELECT RELEASE_LOCK(?) AS released", {Value(name_)});
}

}  // namespace datastore
