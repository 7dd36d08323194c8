#include "pkg/server/token.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/text/text.h"

namespace server {
namespace {

// A token segment: "=" padding is added up to a multiple of four (a segment that carries its
// padding decodes as well), then the URL-safe alphabet is decoded. The error names the position
// of the first character that does not fit.
std::expected<std::string, std::string> decodeSegment(std::string_view segment) {
  std::string s(segment);
  if (const std::size_t r = s.size() % 4; r != 0) s.append(4 - r, '=');
  return text::DecodeBase64(s, {text::Alphabet::kUrl, text::Padding::kPadded});
}

// JSON text of a string, escaped as the common JSON encoders of web stacks do (HTML-sensitive
// characters and the line ends of script included), so a claim can never break out of its member.
void appendJsonString(std::string& out, std::string_view text) {
  text::AppendJsonQuoted(out, text, {text::JsonEscapes::Short::kLineBreaks, true, false});
}

std::string claimsJson(const StandardClaims& c) {
  std::string out = "{";
  auto sep = [&] {
    if (out.size() > 1) out += ',';
  };
  auto text = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
    sep();
    out += '"';
    out += name;
    out += "\":";
    appendJsonString(out, v);
  };
  auto number = [&](const char* name, std::int64_t v) {
    if (v == 0) return;
    sep();
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(v);
  };
  text("aud", c.aud);
  number("exp", c.exp);
  text("jti", c.jti);
  number("iat", c.iat);
  text("iss", c.iss);
  number("nbf", c.nbf);
  text("sub", c.sub);
  out += '}';
  return out;
}

// HMAC-SHA256, prepared once: the MAC is looked up in OpenSSL once for the process, and each
// thread keeps the keyed context of the last key it used (the server has one), so that a check
// copies a ready context instead of fetching the digest and hashing the key again.
EVP_MAC* hmacMethod() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct KeyedMac {
  std::string key;
  EVP_MAC_CTX* ctx = nullptr;
  KeyedMac() = default;
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { EVP_MAC_CTX_free(ctx); }
};

const EVP_MAC_CTX* keyedMac(std::string_view key) {
  thread_local KeyedMac cached;
  if (cached.ctx != nullptr && cached.key == key) return cached.ctx;
  EVP_MAC* mac = hmacMethod();
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key is a key all the same: OpenSSL reads a null pointer as "keep the last one".
  static const unsigned char kEmpty = 0;
  const auto* bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (ctx == nullptr || EVP_MAC_init(ctx, bytes, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  EVP_MAC_CTX_free(cached.ctx);
  cached.ctx = ctx;
  cached.key.assign(key);
  return ctx;
}

std::expected<std::string, std::string> hmacSha256(std::string_view key, std::string_view data) {
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected("signing key too long");
  const EVP_MAC_CTX* keyed = keyedMac(key);
  EVP_MAC_CTX* ctx = keyed == nullptr ? nullptr : EVP_MAC_CTX_dup(keyed);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  const bool ok = ctx != nullptr &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx, mac, &len, sizeof mac) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::unexpected("cannot compute the token signature");
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The reader's message without the library's "[json.exception...]" tag.
std::string jsonMessage(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::expected<nlohmann::json, std::string> parseObject(const std::string& text, std::string_view what) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(jsonMessage(e));
  }
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::unexpected(std::string(what) + " is not a JSON object");
  return j;
}

std::expected<StandardClaims, std::string> readClaims(const nlohmann::json& j) {
  StandardClaims c;
  for (const auto& [name, value] : j.items()) {
    std::string* text = name == "aud"   ? &c.aud
                        : name == "jti" ? &c.jti
                        : name == "iss" ? &c.iss
                        : name == "sub" ? &c.sub
                                        : nullptr;
    std::int64_t* time = name == "exp" ? &c.exp : name == "iat" ? &c.iat : name == "nbf" ? &c.nbf : nullptr;
    if (value.is_null() || (text == nullptr && time == nullptr)) continue;  // members outside the set
    if (text != nullptr) {
      if (!value.is_string()) return std::unexpected("cannot read claim \"" + name + "\": not a text");
      *text = value.get<std::string>();
      continue;
    }
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected("cannot read claim \"" + name + "\": integer out of range");
      *time = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
      *time = value.get<std::int64_t>();
    } else {
      return std::unexpected("cannot read claim \"" + name + "\": not an integer");
    }
  }
  return c;
}

bool knownAlgorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 14> known = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                             "RS512", "ES256", "ES384", "ES512", "PS256",
                                                             "PS384", "PS512", "EdDSA", "none"};
  return std::find(known.begin(), known.end(), alg) != known.end();
}

// A whole number of seconds as hours, minutes and seconds: 1s, 1m5s, 10h0m0s.
std::string durationText(std::int64_t from, std::int64_t to) {
  // The difference is kept in nanoseconds elsewhere in the world of this format; beyond that
  // range it is written as the largest such duration.
  constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
  const __int128 diff = static_cast<__int128>(to) - from;
  if (diff > maxSeconds) return "2562047h47m16.854775807s";
  const auto s = static_cast<std::int64_t>(diff);
  const std::int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[nodiscard]] grpc::Status unauthenticated(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

}  // namespace

result::Kept<std::string, std::string> SignToken(const StandardClaims& claims, std::string_view key) {
  std::string signing = text::EncodeBase64(R"({"alg":"HS256","typ":"JWT"})", text::kRawUrl);
  signing += '.';
  signing += text::EncodeBase64(claimsJson(claims), text::kRawUrl);
  auto mac = hmacSha256(key, signing);
  if (!mac) return std::unexpected(mac.error());
  signing += '.';
  signing += text::EncodeBase64(*mac, text::kRawUrl);
  return signing;
}

result::Kept<std::string, std::string> IssueTokenAt(std::string_view user_id, std::string_view key, std::int64_t now) {
  StandardClaims claims;
  claims.iss = std::string(kTokenIssuer);
  claims.sub = std::string(user_id);
  claims.iat = now;
  claims.exp = now + kTokenLifetimeSeconds;
  return SignToken(claims, key);
}

result::Kept<std::string, std::string> IssueToken(std::string_view user_id, std::string_view key) {
  StandardClaims claims;
  claims.iss = std::string(kTokenIssuer);
  claims.sub = std::string(user_id);
  claims.iat = systemNow();
  claims.exp = systemNow() + kTokenLifetimeSeconds;
  return SignToken(claims, key);
}

result::Kept<VerifiedToken, std::string> VerifyToken(std::string_view token, std::string_view key, std::int64_t now) {
  // a. Three segments.
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::unexpected("token contains an invalid number of segments");
  const std::string_view headerSeg = token.substr(0, dot1);
  const std::string_view claimsSeg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signatureSeg = token.substr(dot2 + 1);

  // b. Header.
  auto headerBytes = decodeSegment(headerSeg);
  if (!headerBytes) {
    if (text::HasPrefixFold(token, "bearer ")) return std::unexpected("tokenstring should not contain 'bearer '");
    return std::unexpected(headerBytes.error());
  }
  auto header = parseObject(*headerBytes, "token header");
  if (!header) return std::unexpected(header.error());

  // c. Claims.
  auto claimsBytes = decodeSegment(claimsSeg);
  if (!claimsBytes) return std::unexpected(claimsBytes.error());
  auto claimsJsonValue = parseObject(*claimsBytes, "token claims");
  if (!claimsJsonValue) return std::unexpected(claimsJsonValue.error());
  auto claims = readClaims(*claimsJsonValue);
  if (!claims) return std::unexpected(claims.error());

  // d. The algorithm must be named and known.
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::unexpected("signing method (alg) is unspecified.");
  const std::string algName = alg->get<std::string>();
  if (!knownAlgorithm(algName)) return std::unexpected("signing method (alg) is unavailable.");

  // e. The key is handed out for HS256 only, so no other algorithm is ever checked with it.
  if (algName != "HS256") return std::unexpected("unexpected signing method: " + algName);

  // f. Claims, each only when present; the last failing one gives the reason. A token must
  // expire and must be one of ours.
  std::string reason;
  if (claims->exp == 0) {
    reason = "token has no expiry time";
  } else if (now > claims->exp) {
    reason = "token is expired by " + durationText(claims->exp, now);
  }
  // Tokens are issued and checked on the store's clock, as each server measured its difference
  // from it: two measures may differ by a few milliseconds, so a token issued at the start of a
  // second and used at once must not be refused by a measure still in the second before.
  constexpr std::int64_t kIssuedAtLeeway = 1;
  if (claims->iat != 0 && now + kIssuedAtLeeway < claims->iat) reason = "Token used before issued";
  if (claims->nbf != 0 && now < claims->nbf) reason = "token is not valid yet";
  if (claims->iss != kTokenIssuer) reason = "token issuer is not valid";

  // g. The signature, compared in constant time; its failure takes the place of any from f.
  auto signature = decodeSegment(signatureSeg);
  if (!signature) return std::unexpected(signature.error());
  auto expected = hmacSha256(key, token.substr(0, dot2));
  if (!expected) return std::unexpected(expected.error());
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0)
    return std::unexpected("signature is invalid");
  if (!reason.empty()) return std::unexpected(reason);

  return VerifiedToken{true, std::move(*claims)};
}

TokenCheck::TokenCheck(std::string scheme, std::string key, Clock clock)
    : scheme_(std::move(scheme)), key_(std::move(key)), clock_(clock ? std::move(clock) : Clock(&systemNow)) {}

grpc::Status TokenCheck::Check(std::optional<std::string_view> authorization, model::Context& context) const {
  const std::string unauthenticatedText = "Request unauthenticated with " + scheme_;
  if (!authorization || authorization->empty()) return unauthenticated(unauthenticatedText);
  const auto space = authorization->find(' ');
  if (space == std::string_view::npos) return unauthenticated("Bad authorization string");
  if (!text::EqualFold(authorization->substr(0, space), scheme_)) return unauthenticated(unauthenticatedText);
  const std::string_view token = authorization->substr(space + 1);

  auto verified = VerifyToken(token, key_, clock_());
  if (!verified) return unauthenticated("invalid auth token: " + verified.error());
  if (!verified->valid) return unauthenticated("tokenInfo is not valid");

  std::string subject = verified->claims.sub;
  context.Set(model::kContextKeyToken, std::string(token));
  context.Set(model::kContextKeyClaims, std::move(verified->claims));
  context.Set(model::kContextKeyUserId, std::move(subject));
  return grpc::Status::OK;
}

}  // namespace server
