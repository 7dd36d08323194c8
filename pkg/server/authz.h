// Authorisation: what each API method needs of its caller, and the check that the dispatcher runs
// after the token check.
//
// The rules are handed in as data, one per method (the product's are in api/authz.cpp). A rule
// names the API key of the caller's permission map and the bit the method needs; some methods
// need nothing, a few need only a valid token of an existing user.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <grpcpp/support/status.h>

#include "model/caller.h"
#include "model/context.h"

namespace server {

// The bits of a permission (the model's PermissionType).
inline constexpr std::uint32_t kCreate = 1;
inline constexpr std::uint32_t kRead = 2;
inline constexpr std::uint32_t kUpdate = 4;
inline constexpr std::uint32_t kDelete = 8;

enum class Need : std::uint8_t {
  Nothing,     // no caller at all (login, status)
  Token,       // an existing caller, whatever its rights
  Permission,  // an existing caller whose map grants `bit` under `key`
};

// Who judges a call that reaches a person (AuthzRule::person).
enum class Judged : std::uint8_t {
  // The named stage (Dispatcher::SetNamedStage) alone: the person must lie within the caller's groups
  // and its login must give nothing the caller lacks.
  ByRule,
  // The service's own hooks, whose checks go further (an account's or a person's change of
  // rights); the stage only holds the person for a write.
  ByHooks,
};

struct AuthzRule {
  std::string_view method;  // full method name, "/shop.Things/GetThing"
  Need need = Need::Permission;
  std::string_view key;   // API key of the permission map (Need::Permission)
  std::uint32_t bit = 0;  // kRead, kCreate, kUpdate or kDelete (Need::Permission)
  // The UNAUTHENTICATED text for a caller that no longer exists; empty: "user not found".
  std::string_view unknown_caller = {};
  // The request fields that name the person the method reaches, as dotted paths through nested
  // and repeated messages ("user_id", "data.code"), several separated by ","; empty: it reaches
  // no person. A string field names the person by its id's decimal text, a number field by the
  // id itself (0 names nobody).
  std::string_view person = {};
  Judged judged = Judged::ByRule;
  // The request field that names the device the method reaches (a number field, "device_id");
  // empty: none. The named stage judges it before anything else: a device not stored, or outside
  // the caller's device groups, is NOT_FOUND. With `every_device` a 0 names every device within
  // the caller's scope (the handler walks them) instead of a device that is not stored.
  std::string_view device = {};
  bool every_device = false;
  // A right the method needs beside its own, judged after the device and before the person;
  // empty: none.
  std::string_view second_key = {};
  std::uint32_t second_bit = 0;
};

constexpr AuthzRule NeedsNothing(std::string_view method) { return {method, Need::Nothing, {}, 0}; }
constexpr AuthzRule NeedsToken(std::string_view method) { return {method, Need::Token, {}, 0}; }
constexpr AuthzRule NeedsPermission(std::string_view method, std::string_view key, std::uint32_t bit,
                                    std::string_view unknown_caller = {}, std::string_view person = {},
                                    Judged judged = Judged::ByRule) {
  return {method, Need::Permission, key, bit, unknown_caller, person, judged};
}
// A method that names the person in the request field `person`, judged by the rule.
constexpr AuthzRule NamesPerson(std::string_view method, std::string_view key, std::uint32_t bit,
                                std::string_view person) {
  return NeedsPermission(method, key, bit, {}, person);
}
// What a method that names a device declares beside its own right, as AuthzRule's fields of the
// same names: the request field of the device, whether 0 there names every device within scope,
// the person it then names, and the right it needs beside its own.
struct DeviceRule {
  std::string_view device;
  bool every_device = false;
  std::string_view person = {};
  std::string_view second_key = {};
  std::uint32_t second_bit = 0;
};
// A method that names the device in the request field `named.device` (AuthzRule::device), then
// needs `second_key`'s `second_bit` when one is given, then names the person in `person`.
constexpr AuthzRule NamesDevice(std::string_view method, std::string_view key, std::uint32_t bit,
                                const DeviceRule& named) {
  AuthzRule rule = NeedsPermission(method, key, bit, {}, named.person);
  rule.device = named.device;
  rule.every_device = named.every_device;
  rule.second_key = named.second_key;
  rule.second_bit = named.second_bit;
  return rule;
}

// The API part of a caller's permission map: API name -> permission bits.
using ApiPermissions = model::ApiPermissionMap;

struct CallerError {
  enum class Kind : std::uint8_t {
    NotFound,  // the user does not exist (any more)
    Revoked,   // the token is not good for the user's account: it has none, or a newer one
    Failed,    // the lookup itself failed
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// The UNAUTHENTICATED text of a token that is not good for its user's account (Revoked).
inline constexpr std::string_view kTokenNotValid = "tokenInfo is not valid";

// Loads the caller by user id (its account's profile and its group ids) and computes its whole
// permission map, API and model halves, judging the token by its issue time (`issued_at`, Unix
// seconds, 0 when it carries none) against the account. The store provides it.
using PermissionMapFn =
    std::function<std::expected<model::PermissionMap, CallerError>(std::uint32_t user_id, std::int64_t issued_at)>;

class Authorizer {
 public:
  // The rules' texts are viewed, not copied: they must outlive the authorizer (a table of
  // constant data does).
  Authorizer(std::span<const AuthzRule> rules, PermissionMapFn permissions);

  // Adds the rule of a method registered with it (its name is copied); throws std::logic_error
  // as the constructor does.
  void Add(const AuthzRule& rule);

  // The rule of a method, or null.
  const AuthzRule* Find(std::string_view method) const;

  // Runs after authentication. A method without a rule is refused; a caller that no longer
  // exists is UNAUTHENTICATED "user not found" (or the rule's own text), a token not good for
  // its account UNAUTHENTICATED kTokenNotValid; a missing bit is PERMISSION_DENIED "permission
  // denied". On success `caller` holds the caller, its id read from the token's subject once
  // and its map loaded once, for every method that needs a caller at all.
  [[nodiscard]] grpc::Status Check(std::string_view method, const model::Context& context,
                                   std::optional<model::Caller>& caller) const;

 private:
  std::unordered_map<std::string, AuthzRule> rules_;
  PermissionMapFn permissions_;
};

}  // namespace server
