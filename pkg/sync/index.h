// The engines' working picture of one side of a pass: records by `code`.
//
// Built from a list in list order, a later record of a seen code replacing the earlier one;
// kept current by putting each record a write returned. InOrder holds every code's record
// once, in the order the code first came, so a pass over it is repeatable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Rurove/model/query.pb.h"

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
  // `total` is the count the list read reported: a sizing hint only.
  Index(std::vector<M>&& records, std::int32_t total) {
    map_.reserve(std::max<std::size_t>(records.size(), total > 0 ? static_cast<std::size_t>(total) : 0));
    order_.reserve(records.size());
    for (M& r : records) Put(std::move(r));
  }

  M* Find(const std::string& code) {
    auto it = map_.find(code);
    return it == map_.end() ? nullptr : &it->second;
  }

  void Put(M record) {
    std::string code = record.code();
    auto [it, inserted] = map_.insert_or_assign(std::move(code), std::move(record));
    if (inserted) order_.push_back(&it->second);  // nodes stay where they are on rehash
  }

  // A loop over it may Put into another index, not into this one.
  const std::vector<M*>& InOrder() const { return order_; }

  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, M> map_;
  std::vector<M*> order_;
};

}  // namespace syncer
