// The two drivers behind db.h; only db.cpp calls these, and the statement cache is the
// drivers' own.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "datastore/db.h"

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

Result<std::unique_ptr<Connection>> ConnectSqlite(const ConnectParams& params, const PoolOptions& options);
Result<std::unique_ptr<Connection>> ConnectMysql(const ConnectParams& params, const PoolOptions& options);
// True when the SQLite parameters name a private in-memory database (one per connection).
bool SqliteInMemory(const ConnectParams& params);
// How many writers of this process wait for their turn to write to the SQLite file.
int SqliteWritersWaiting(const ConnectParams& params);

// The connection texts of each driver, read into fields (the driver is set too).
Result<ConnectParams> ParseSqliteDsn(std::string_view dsn);
Result<ConnectParams> ParseMysqlDsn(std::string_view dsn);

// The options of each driver (see SetOption).
Status SetSqliteOption(ConnectParams& params, std::string_view name, std::string_view value);
Status SetMysqlOption(ConnectParams& params, std::string_view name, std::string_view value);

}  // namespace datastore::detail
