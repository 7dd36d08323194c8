// A lock of one store that every node of a MariaDB Galera cluster sees: a row of its own in the
// table `store_lock`, written in a transaction the cluster certifies, so that of two nodes taking
// it at once one commit fails and that one waits. The row counts while its holder renews it (its
// expiry, on the database's clock), so a holder that dies frees it within the bound. The server's
// named lock of the same name is taken first on the holder's own node: it lets the takers of one
// node wait for each other as before, and a row left by a dead holder of this node (its named
// lock gone with its connection) is taken over at once. On a single MariaDB server the same holds,
// with one node.
//
//   auto lock = datastore::ClusterLock::Take(conn, "rurove.shop.sync-log", std::chrono::seconds(120), {});
//   ... one run at a time; the lock goes with `lock`, which `conn` must outlive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "datastore/connection.h"

namespace datastore {

// MariaDB's clock in Unix milliseconds, as an SQL expression.
inline constexpr std::string_view kMysqlNowMs = "CAST(UNIX_TIMESTAMP(NOW(3)) * 1000 AS SIGNED)";

// Writes the row of `name` in store_lock (made by the schema's update) in the transaction `tx`,
// so that of two transactions that read and write one record through different nodes of a
// cluster, each having touched it, one fails Galera's certification (1213) and runs again: its
// locking read held on its own node only. A name that is no lock's: "login.<account>", say.
Status TouchTurn(Executor& tx, std::string_view name);

class ClusterLock {
 public:
  // How long a holder's row counts after each renewal; renewed every third of it.
  static constexpr std::chrono::milliseconds kBound{15000};

  // Takes the lock `name` (at most 64 characters) on `conn`, a MariaDB connection of the store's
  // database that the lock keeps for itself until it goes. Waits for another holder at most
  // `wait`, calling `waiting` (when given) once when it starts to; then fails Busy. Creates the
  // table on the first use of a store.
  static Result<std::unique_ptr<ClusterLock>> Take(Connection& conn, std::string name, std::chrono::milliseconds wait,
                                                   const std::function<void()>& waiting,
                                                   std::chrono::milliseconds bound = kBound);

  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;
  // Lets the lock go (Release).
  ~ClusterLock();

  // Stops renewing and removes the row, then lets the node's named lock go. A lock that cannot
  // be let go runs out within its bound. Idempotent.
  void Release();

  // Whether a renewal found the row taken over (this holder had not renewed it within the bound).
  bool lost();

  const std::string& holder() const { return holder_; }

 private:
  ClusterLock(Connection& conn, std::string name, std::string holder, std::chrono::milliseconds bound)
      : conn_(conn), name_(std::move(name)), holder_(std::move(holder)), bound_(bound) {}
  Status Renew();
  void Renewing();

  Connection& conn_;
  const std::string name_;
  const std::string holder_;
  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  bool lost_ = false;
  bool released_ = false;
  std::thread renewer_;
};

}  // namespace datastore
