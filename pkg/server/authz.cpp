/*
 * Holds one rule per method in a hash map and decides from it whether a call may go on. The
 * constructor fills the map through Add, and registrations may add more. Check looks up the rule,
 * turns the user id in the call's context into a number, loads that user's permission map and
 * tests the rule's bit. The map has no lock, so rules must all be added before calls are checked
 * on other threads.
 */
#include "pkg/server/authz.h"

#include <charconv>
#include <stdexcept>

#include "pkg/server/status.h"
#include "pkg/server/token.h"

namespace server {
namespace {

[[nodiscard]] grpc::Status RefusedUnauthenticated(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

}  // namespace

Authorizer::Authorizer(std::span<const AuthzRule> rules, PermissionMapFn permissions)
    : permissions_(std::move(permissions)) {
  for (const AuthzRule& rule : rules) Add(rule);
}

void Authorizer::Add(const AuthzRule& rule) {
  if (rule.need == Need::Permission && (rule.key.empty() || rule.bit == 0))
    throw std::logic_error("authorisation rule without key or bit: " + std::string(rule.method));
  // Key and bit come together or not at all: a key with bit 0 throws, and so does bit 2 without a
  // key.
  if (rule.second_key.empty() != (rule.second_bit == 0))
    throw std::logic_error("authorisation rule with half a second right: " + std::string(rule.method));
  const auto [it, added] = rules_.emplace(std::string(rule.method), rule);
  if (!added) throw std::logic_error("two authorisation rules for " + std::string(rule.method));
  // The name a registration hands in need not outlive it; the map's own key does.
  it->second.method = it->first;
}

const AuthzRule* Authorizer::Find(std::string_view method) const {
  const auto it = rules_.find(std::string(method));
  return it == rules_.end() ? nullptr : &it->second;
}

grpc::Status Authorizer::Check(std::string_view method, const model::Context& context,
                               std::optional<model::Caller>& caller) const {
  const AuthzRule* rule = Find(method);
  // A method nobody gave a rule is closed to everybody.
  if (rule == nullptr) return PermissionDenied();
  if (rule->need == Need::Nothing) return grpc::Status::OK;

  // The caller named by the token: its id is the decimal user id text, read here and nowhere else.
  const std::string* subject = context.Get<std::string>(model::kContextKeyUserId);
  if (subject == nullptr) return RefusedUnauthenticated("Request unauthenticated with Bearer");
  std::uint32_t user_id = 0;
  const char* end = subject->data() + subject->size();
  const auto parsed = std::from_chars(subject->data(), end, user_id);
  // The whole text must be a number that fits 32 bits: "42x" stops before the end, "4294967296" is
  // out of range and "-1" does not parse.
  if (subject->empty() || parsed.ec != std::errc() || parsed.ptr != end)
    return RefusedUnauthenticated("user not found");

  // Chain::logged lets this text through to a caller not yet resolved, unlike the lookup failure's
  // text below.
  if (!permissions_) return Internal(std::string(kNoPermissionMap));
  const auto* claims = context.Get<StandardClaims>(model::kContextKeyClaims);
  auto map = permissions_(user_id, claims == nullptr ? 0 : claims->iat);
  if (!map) {
    if (map.error().kind == CallerError::Kind::Revoked) return RefusedUnauthenticated(std::string(kTokenNotValid));
    if (map.error().kind == CallerError::Kind::NotFound)
      return RefusedUnauthenticated(rule->unknown_caller.empty() ? "user not found"
                                                                 : std::string(rule->unknown_caller));
    return Internal(std::move(map.error().text));
  }

  model::Caller resolved{user_id, std::move(*map)};
  if (rule->need == Need::Permission && !resolved.Grants(rule->key, rule->bit)) return PermissionDenied();
  // Set last, so a refused call leaves `caller` untouched.
  caller = std::move(resolved);
  return grpc::Status::OK;
}

}  // namespace server
