// What tells one stored log from another when a terminal hands the same punch over again:
// the person's number, the time stamp (whole seconds, as stored) and the event, counted: a key
// the store holds once matches one punch of the terminal's.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "datastore/executor.h"

namespace datastore {

struct LogKey {
  std::uint32_t entity = 0;
  DateTime ts{};
  std::int32_t event = 0;
  friend auto operator<=>(const LogKey&, const LogKey&) = default;
};

// The keys of the stored logs of the terminal with code `device` whose `ts` lies in
// [from, to], in no particular order. Failure: "cannot get log keys: ...".
Result<std::vector<LogKey>> GetLogKeysByDevice(Executor& db, std::string_view device, DateTime from, DateTime to);

// The stored keys of one terminal, counted: each stands for one punch. Take answers whether a
// fetched punch is one the store holds, and counts it off, so that of n punches with one key
// those beyond the stored count are new. Two punches a terminal stamps alike (the hour that the
// change back from summer time repeats gives two punches one count) are two events.
class StoredKeys {
 public:
  StoredKeys() = default;
  explicit StoredKeys(const std::vector<LogKey>& keys) {
    for (const LogKey& k : keys) ++held_[k];
  }
  bool Take(const LogKey& key) {
    auto it = held_.find(key);
    if (it == held_.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

 private:
  std::map<LogKey, std::size_t> held_;
};

}  // namespace datastore
