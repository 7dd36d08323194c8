// The engines' working picture of one side of a pass: records by `code`.
//
// Built from a list in list order, a later record of a seen code replacing the earlier one (a
// line names both: at Error, and counted among the failures, for a source's list, where the
// earlier record is not copied); kept current by putting each record a write returned. InOrder
// holds every code's record once, in the order the code first came, so a pass over it is
// repeatable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Rurove/model/query.pb.h"
#include "pkg/config/logger.h"
#include "pkg/sync/error.h"

namespace syncer {

// What every list read of an engine asks for: only a limit.
inline constexpr std::uint32_t kListLimit = 500000;

inline Rurove::model::Query ListQuery() {
  Rurove::model::Query q;
  q.set_limit(kListLimit);
  return q;
}

template <class M>
class Index {
 public:
  // `total` is the count the list read reported: a sizing hint only. The records stay where
  // the list put them; the index only points at them. A source's list gives `duplicates`: each
  // record a later one of its code replaced is a failure, logged at Error and added there.
  Index(std::vector<M>&& records, std::int32_t total, std::vector<Error>* duplicates = nullptr)
      : read_(std::move(records)) {
    const std::size_t hint = std::max<std::size_t>(read_.size(), total > 0 ? static_cast<std::size_t>(total) : 0);
    map_.reserve(hint);
    order_.reserve(read_.size());
    for (M& r : read_) {
      const M* earlier = Point(&r);
      if (earlier == nullptr) continue;
      const std::string text = "two records of the code " + r.code() + " in one list: " + Key(*earlier) + " and " +
                               Key(r) + "; the later is used";
      if (duplicates == nullptr) {
        config::log.Warn(text);
        continue;
      }
      config::log.Error(text);
      duplicates->emplace_back(text);
    }
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;

  const M* Find(const std::string& code) const {
    auto it = map_.find(std::string_view(code));
    return it == map_.end() ? nullptr : order_[it->second];
  }

  void Put(M record) { Point(&written_.emplace_back(std::move(record))); }

  // A loop over it may Put into another index, not into this one.
  const std::vector<M*>& InOrder() const { return order_; }

  std::size_t size() const { return map_.size(); }

 private:
  // Makes `record` the one of its code; the key views the record's own code, which lives as
  // long as the index (the records a code no longer names are kept too). Gives the record it
  // replaced, if any.
  const M* Point(M* record) {
    auto [it, inserted] = map_.try_emplace(std::string_view(record->code()), order_.size());
    if (inserted) {
      order_.push_back(record);
      return nullptr;
    }
    return std::exchange(order_[it->second], record);
  }

  // What names a record beside its code: a person's number (the outside lists give people no
  // id), else the id.
  static std::string Key(const M& r) {
    if constexpr (requires { r.number(); })
      return "number " + std::to_string(r.number());
    else
      return "id " + std::to_string(r.id());
  }

  std::vector<M> read_;
  std::deque<M> written_;  // a deque: what it holds never moves
  std::unordered_map<std::string_view, std::size_t> map_;
  std::vector<M*> order_;  // by the position of each code's first record
};

}  // namespace syncer
