// Per-call request context: the values the token check stores for the handlers of one call.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>

namespace model {

// The keys have a type of their own, so a value stored under a key is found only through a key
// of this type with the same number, never through a plain integer.
enum class contextKey : int {
  contextKeyToken = 0,   // the raw bearer token, as text
  contextKeyClaims = 1,  // the token's standard claims
  contextKeyUserID = 2,  // the token's subject: the caller's user id as decimal text
};

inline constexpr contextKey contextKeyToken = contextKey::contextKeyToken;
inline constexpr contextKey contextKeyClaims = contextKey::contextKeyClaims;
inline constexpr contextKey contextKeyUserID = contextKey::contextKeyUserID;

// The context of one call. It belongs to the task serving the call; nothing shares it.
class Context {
 public:
  template <typename T>
  void Set(contextKey key, T value) {
    values_[key] = std::move(value);
  }

  // The value under key when it is there and of type T, else null.
  template <typename T>
  const T* Get(contextKey key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

  bool Has(contextKey key) const { return values_.contains(key); }

 private:
  std::map<contextKey, std::any> values_;
};

}  // namespace model
