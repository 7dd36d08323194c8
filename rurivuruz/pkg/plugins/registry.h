// The table in which drivers and their managers are found by name.
//
// A registry is only ever added to: a key keeps the first entry entered under it, and a later
// one is dropped without an error; nothing removes an entry. It takes a lock of its own, so
// drivers may register and be looked up from any task.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rurivuruz::plugins {

template <class Entry>
class Registry {
 public:
  // Enters entry under key unless the key is taken; true when it was entered.
  bool Add(std::string_view key, Entry entry) {
    std::lock_guard lock(mu_);
    return entries_.try_emplace(std::string(key), std::move(entry)).second;
  }

  // The entry under key, or none when the key is not there.
  std::optional<Entry> Find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // The keys, in order.
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) keys.push_back(key);
    return keys;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace rurivuruz::plugins
