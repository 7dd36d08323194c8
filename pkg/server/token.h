// Bearer tokens: HS256 JSON Web Tokens issued at login and checked before every protected call.
//
// The signing key is the setting server.token_key, used as its bytes (36 characters, hyphens
// included). Nothing records issued tokens: a token is good until its exp, for any process that
// holds the same key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/pkg/result/result.h"
#include "model/context.h"

namespace server {

// The token lifetime.
inline constexpr std::int64_t kTokenLifetimeSeconds = 36000;
// The issuer every token of ours carries; the check refuses any other.
inline constexpr std::string_view kTokenIssuer = "grpc_auth";
// The authorization scheme and token type.
inline constexpr std::string_view kBearerScheme = "Bearer";

// The standard claim set. Times are whole Unix seconds; 0 and "" mean absent.
struct StandardClaims {
  std::string aud;
  std::int64_t exp = 0;
  std::string jti;
  std::int64_t iat = 0;
  std::string iss;
  std::int64_t nbf = 0;
  std::string sub;

  friend bool operator==(const StandardClaims&, const StandardClaims&) = default;
};

// The compact token for the claims: header {"alg":"HS256","typ":"JWT"}, the claims in the order
// aud, exp, jti, iat, iss, nbf, sub (empty ones left out), the HMAC-SHA256 signature.
result::Kept<std::string, std::string> SignToken(const StandardClaims& claims, std::string_view key);

// A login token for the user id text, issued at `now`: iss "grpc_auth", sub, iat now, exp now + 10h.
result::Kept<std::string, std::string> IssueTokenAt(std::string_view user_id, std::string_view key, std::int64_t now);
// The same at the current time.
result::Kept<std::string, std::string> IssueToken(std::string_view user_id, std::string_view key);

// A token that passed verification.
struct VerifiedToken {
  bool valid = false;
  StandardClaims claims;
};

// Verifies a compact token with the key at `now` (no leeway). The error is the reason text,
// e.g. "signature is invalid" or "token is expired by 1s". Only HS256 is ever accepted; a token
// without exp, or whose issuer is not kTokenIssuer, is refused.
result::Kept<VerifiedToken, std::string> VerifyToken(std::string_view token, std::string_view key, std::int64_t now);

// The token check of every protected call. It keeps nothing between calls.
class TokenCheck {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  TokenCheck(std::string scheme, std::string key, Clock clock = {});

  // `authorization` is the first "authorization" metadata value, when there is one. On success
  // the context gains kContextKeyToken (the token text), kContextKeyClaims (StandardClaims) and
  // kContextKeyUserId (the sub text); every failure is UNAUTHENTICATED.
  [[nodiscard]] grpc::Status Check(std::optional<std::string_view> authorization, model::Context& context) const;

 private:
  std::string scheme_;
  std::string key_;
  Clock clock_;
};

}  // namespace server
