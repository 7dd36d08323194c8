// Per-call request context: the values the token check stores for the handlers of one call.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>

namespace model {

// The keys have a type of their own, so a value stored under a key is found only through a key
// of this type with the same number, never through a plain integer.
enum class ContextKey : int {
  kToken = 0,   // the raw bearer token, as text
  kClaims = 1,  // the token's standard claims
  kUserId = 2,  // the token's subject: the caller's user id as decimal text
  // The people (std::set<std::uint32_t>) whose earlier credentials a write of this call removed
  // at the biometric service before its transaction, so that the transaction does not call it
  // again.
  kCredentialsCleared = 3,
  // The people (std::vector<std::uint32_t>) a write of this call holds besides its own record's
  // person (api::record::Hooks::people).
  kPeopleHeld = 4,
  // The device (Rurove::model::Device) the named stage judged for this call (the rule's device
  // field); absent when the request names every device.
  kDevice = 5,
  // The store's holds of people (datastore::PersonHolds*) that a write of this call holds its
  // people in: whoever judges their credentials asks it which are being written beside it.
  kPersonHolds = 6,
  // The holder (std::string) of the server's lease on the store (datastore/lease.h), that what the
  // call keeps in the store for work in progress names.
  kLeaseHolder = 7,
};

inline constexpr ContextKey kContextKeyToken = ContextKey::kToken;
inline constexpr ContextKey kContextKeyClaims = ContextKey::kClaims;
inline constexpr ContextKey kContextKeyUserId = ContextKey::kUserId;

// The context of one call. It belongs to the task serving the call; nothing shares it.
class Context {
 public:
  template <typename T>
  void Set(ContextKey key, T value) {
    values_[key] = std::move(value);
  }

  // The value under key when it is there and of type T, else null.
  template <typename T>
  const T* Get(ContextKey key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

  bool Has(ContextKey key) const { return values_.contains(key); }

 private:
  std::map<ContextKey, std::any> values_;
};

}  // namespace model
