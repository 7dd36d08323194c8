// The drivers below the pool: what the pool asks of a driver (Driver, one for SQLite and one for
// MariaDB), and the statement cache both keep per connection.
//
// A driver is a stateless object that lives as long as the process; it makes connections and
// answers for the database its parameters name. Its calls are safe from any thread. What a driver
// holds per file or server (SQLite's write turns) is its own, behind these calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "datastore/connection.h"
#include "datastore/connectparams.h"

namespace datastore::detail {

// The statements a connection has prepared and that are not in use, by their SQL text: most
// calls run the same few statements, and preparing them (some are long joins) costs more than
// running them. `Ready` makes a statement ready to run again before it is kept, `Finalize`
// frees one. The least recently used ones go beyond kKept; the cache outlives its connection
// only to tell late statements to finalise.
template <class Handle, void (*Ready)(Handle), void (*Finalize)(Handle)>
class StatementCache {
 public:
  static constexpr std::size_t kKept = 32;

  ~StatementCache() { Clear(); }

  // A kept statement for this text, or null.
  Handle Take(std::string_view sql) {
    std::lock_guard lock(mu_);
    const auto it = by_text_.find(sql);
    if (it == by_text_.end()) return nullptr;
    Handle st = it->second->second;
    order_.erase(it->second);
    by_text_.erase(it);
    return st;
  }

  // Keeps a statement its user is done with; finalises it when the connection is gone, when
  // the same text is kept already, or the oldest one when the cache is full.
  void Give(std::string sql, Handle st) {
    Ready(st);
    Handle drop = st;
    {
      std::lock_guard lock(mu_);
      if (open_ && !by_text_.contains(sql)) {
        drop = nullptr;
        if (order_.size() >= kKept) {
          drop = order_.back().second;
          by_text_.erase(order_.back().first);
          order_.pop_back();
        }
        order_.emplace_front(std::move(sql), st);
        by_text_.emplace(order_.front().first, order_.begin());
      }
    }
    if (drop) Finalize(drop);
  }

  // Finalises every kept statement; with close set, later ones are finalised as they come back.
  void Clear(bool close = false) {
    std::lock_guard lock(mu_);
    if (close) open_ = false;
    for (auto& [sql, st] : order_) Finalize(st);
    order_.clear();
    by_text_.clear();
  }

 private:
  using Entry = std::pair<std::string, Handle>;
  std::mutex mu_;
  bool open_ = true;
  // Most recently given first.
  std::list<Entry> order_;
  // The keys point into order_.
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> by_text_;
};

// One kind of database, as the pool knows it.
class Driver {
 public:
  virtual Dialect dialect() const = 0;
  // Opens one connection to `params`, set up as connection.h says; `busy_timeout` is how long it
  // waits for a lock where the parameters name no time of their own.
  virtual Result<std::unique_ptr<Connection>> Connect(const ConnectParams& params,
                                                      std::chrono::milliseconds busy_timeout) const = 0;
  // True when each connection to `params` has a database of its own (SQLite's private in-memory
  // one): a pool of it holds one connection.
  virtual bool Private(const ConnectParams& params) const = 0;
  // How many writers of this process wait for their turn to write to the database of `params`
  // (PoolStats::writers_waiting); 0 where writers do not take turns in the process.
  virtual int WritersWaiting(const ConnectParams& params) const = 0;

 protected:
  ~Driver() = default;
};

// The two drivers (sqlite.cpp, mysql.cpp).
const Driver& SqliteDriver();
const Driver& MysqlDriver();

}  // namespace datastore::detail
