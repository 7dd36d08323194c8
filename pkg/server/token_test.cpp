/*
 * Checks token signing, verification and the authorization check built on them. craft assembles
 * tokens from raw header and claims text and signs them through OpenSSL directly, so expected
 * values don't come from SignToken, and malformed or foreign tokens can be made as well. b64,
 * unb64 and split convert and take apart the segments. Apart from one token issued at the real
 * time, the tests pass in fixed seconds around kT, so their results don't depend on when they run.
 */
#include "pkg/server/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <chrono>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

using ::testing::StartsWith;

constexpr std::string_view kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";
// As long as kKey, so a refusal under it comes from the key's content and not from its length.
constexpr std::string_view kOtherKey = "9A1E3C55-7B2D-4F60-8C1B-2D3E4F5A6B7C";
// The claims written out as literals below count from this value: 1700000060 is kT + 60 and
// 1700036000 is kT + 36000. Changing it means changing them too.
constexpr std::int64_t kT = 1700000000;

// base64url without padding, written independently of the code under test.
std::string b64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four bytes give 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it; the padding goes next.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Takes valid base64url with or without padding. On other input EVP_DecodeBlock answers -1, and
// the resize to that size throws.
std::string unb64(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // EVP_DecodeBlock counts padding as zero bytes, so the true length comes from the unpadded text:
  // 6 characters are padded to 8 and decode to 6 bytes, of which 6 * 3 / 4 = 4 are real.
  out.resize(text.size() * 3 / 4);
  return out;
}

// A token of any header and claims, signed under the given digest with the key.
std::string craft(std::string_view header, std::string_view claims, std::string_view key,
                  const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded segments and the dot between them, not the JSON itself.
  std::string signing = b64(header) + "." + b64(claims);
  // Large enough for whichever digest is passed; len then tells how much was written, 32 bytes for
  // SHA-256 and 64 for SHA-512.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + b64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Key order and the lack of spaces match what IssueTokenAt writes for user "42", since one test
// compares whole tokens byte for byte.
std::string claimsAt(std::int64_t iat, std::int64_t exp) {
  return R"({"exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(iat) + R"(,"iss":"grpc_auth","sub":"42"})";
}

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Keeps empty segments: "a.b." gives three parts, the last one empty, and a text without a dot
// gives one.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

TEST(Token, IssuedTokenHasTheFixedHeaderAndFourClaimsInOrder) {
  const auto token = IssueTokenAt("42", kKey, kT);
  ASSERT_TRUE(token.has_value()) << token.error();
  const auto parts = split(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(unb64(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  // aud, jti and nbf are unset and so don't appear at all.
  EXPECT_EQ(unb64(parts[1]), R"({"exp":1700036000,"iat":1700000000,"iss":"grpc_auth","sub":"42"})");
  // HMAC has no random part, so the same header, claims and key must give the identical token.
  EXPECT_EQ(*token, craft(kHS256, claimsAt(kT, kT + 36000), kKey)) << "the signature is HMAC-SHA256 of the key bytes";
  // A 32-byte signature would end in one "=" if it were padded.
  EXPECT_EQ(parts[2].find('='), std::string::npos);

  // IssueToken reads the clock itself, so the exact times are unknown here; only the distance
  // between exp and iat can be compared.
  const auto fresh = IssueToken("7", kKey);
  ASSERT_TRUE(fresh.has_value());
  // The issuing clock, not time(): that one may still show the last second just after a tick.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto verified = VerifyToken(*fresh, kKey, now);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->claims.exp - verified->claims.iat, 36000);
}

TEST(Token, EachKeySignsAsItsOwnOnEveryThread) {
  // The prepared key follows the key each call names, on every thread, the empty key included.
  const std::string claims = claimsAt(kT, kT + 60);
  auto run = [&] {
    // The second round returns to the first key after the others have been used, so a stale
    // prepared key would show as a wrong signature result.
    for (int round = 0; round < 2; ++round) {
      for (std::string_view key : {kKey, kOtherKey, std::string_view()}) {
        const std::string token = craft(kHS256, claims, key);
        EXPECT_TRUE(VerifyToken(token, key, kT)) << "key of " << key.size() << " bytes";
        // Pairs each key with a different one: kKey is checked against kOtherKey, and both
        // kOtherKey and the empty key against kKey.
        const auto other = VerifyToken(token, key == kKey ? kOtherKey : kKey, kT);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error(), "signature is invalid");
      }
    }
  };
  // The runs don't overlap: this thread has been through all three keys before the second one
  // starts.
  run();
  std::thread second(run);
  second.join();
}

TEST(Token, ClaimTextsAreEscapedAndEmptyClaimsLeftOut) {
  StandardClaims c;
  // The \n here is a real newline, while the expected text below is a raw string, where each
  // backslash is a character of the JSON.
  c.aud = "a\"b<c>&\n";
  c.exp = 5;
  const auto token = SignToken(c, kKey);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(unb64(split(*token)[1]), R"({"aud":"a\"b\u003cc\u003e\u0026\n","exp":5})");
}

TEST(Token, ExpiryIsExactToTheSecondAndReportedAsADuration) {
  struct Case {
    std::int64_t now;
    std::optional<std::string> reason;  // none: valid
  };
  // A token is still good in the second exp itself and fails from exp + 1. In the reason, 65
  // seconds read 1m5s, and zero units after the first are kept, as in 3h0m7s.
  const std::int64_t exp = kT + 36000;
  const Case cases[] = {
      {kT, std::nullopt},
      {exp, std::nullopt},
      {exp + 1, "token is expired by 1s"},
      {exp + 65, "token is expired by 1m5s"},
      {exp + 36000, "token is expired by 10h0m0s"},
      {exp + 3 * 3600 + 7, "token is expired by 3h0m7s"},
  };
  const std::string token = craft(kHS256, claimsAt(kT, exp), kKey);
  for (const Case& c : cases) {
    const auto got = VerifyToken(token, kKey, c.now);
    if (!c.reason) {
      // The streamed text is evaluated only on failure, so error() isn't called on a result that
      // holds a value.
      EXPECT_TRUE(got.has_value()) << c.now << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.now;
      EXPECT_EQ(got.error(), *c.reason);
    }
  }
}

// The whole check: the authorization value and the status text it ends with.
TEST(TokenCheck, EveryFailureHasItsTextInTheOrderOfTheChecks) {
  const std::string valid = craft(kHS256, claimsAt(kT, kT + 36000), kKey);
  // Its exp lies 36000 seconds before the check's clock, hence the 10h0m0s expected below.
  const std::string expired = craft(kHS256, claimsAt(kT - 72000, kT - 36000), kKey);
  // craft can't make this one because b64 strips the padding before signing. The 27-byte header
  // needs none, but the 64 bytes of claims encode to 86 characters and gain "==".
  const std::string padded = [&] {
    // Segments that carry their "=" padding decode as well; the signature covers them as sent.
    std::string h = b64(kHS256), c = b64(claimsAt(kT, kT + 36000));
    while (h.size() % 4) h += '=';
    while (c.size() % 4) c += '=';
    const std::string signing = h + "." + c;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    return signing + "." + b64(std::string_view(reinterpret_cast<const char*>(mac), len));
  }();

  // An absent authorization stands for no metadata, which differs from an empty value. prefixOnly
  // is for reasons whose ending isn't spelled out here.
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::string text;  // "" for success
    bool prefixOnly = false;
  };
  // Leads the failures found once a token follows the scheme; a missing or malformed authorization
  // value is reported without it.
  const std::string bad = "invalid auth token: ";
  // Several rows carry more than one fault to pin which is reported. An expired token under
  // another key fails on its signature, and a claim of the wrong type is named although exp 1 is
  // long past. HS384 and HS512 tokens are correctly signed with their own digests and still
  // refused for the algorithm. With exp, iat and nbf all failing, nbf gives the reason. An iat of
  // kT + 1 passes, kT + 2 doesn't.
  const Case cases[] = {
      {"no metadata", std::nullopt, "Request unauthenticated with Bearer"},
      {"empty", "", "Request unauthenticated with Bearer"},
      {"other scheme", "Basic dXNlcjpwYXNz", "Request unauthenticated with Bearer"},
      {"scheme only", "Bearer", "Bad authorization string"},
      {"no space", "Bearer" + valid, "Bad authorization string"},
      {"scheme and space", "Bearer ", bad + "token contains an invalid number of segments"},
      {"lower-case scheme", "bearer " + valid, ""},
      {"mixed-case scheme", "BeArEr " + valid, ""},
      {"padded segments", "Bearer " + padded, ""},
      {"two segments", "Bearer a.b", bad + "token contains an invalid number of segments"},
      {"four segments", "Bearer " + valid + ".x", bad + "token contains an invalid number of segments"},
      {"trailing text", "Bearer " + valid + " more", bad + "illegal base64 data at input byte", true},
      {"second space", "Bearer  " + valid, bad + "illegal base64 data at input byte 0"},
      {"scheme twice", "Bearer Bearer " + valid, bad + "tokenstring should not contain 'bearer '"},
      {"header not base64", "Bearer *.e30.x", bad + "illegal base64 data at input byte 0"},
      {"header not json", "Bearer " + craft("nope", claimsAt(kT, kT + 60), kKey), bad, true},
      {"claims not json", "Bearer " + craft(kHS256, "{", kKey), bad, true},
      {"time claim not an integer", "Bearer " + craft(kHS256, R"({"exp":1.5,"iss":"grpc_auth"})", kKey),
       bad + "cannot read claim \"exp\": not an integer"},
      {"text claim not a text", "Bearer " + craft(kHS256, R"({"exp":1,"sub":42})", kKey),
       bad + "cannot read claim \"sub\": not a text"},
      {"no alg", "Bearer " + craft(R"({"typ":"JWT"})", claimsAt(kT, kT + 60), kKey),
       bad + "signing method (alg) is unspecified."},
      {"alg not a text", "Bearer " + craft(R"({"alg":256})", claimsAt(kT, kT + 60), kKey),
       bad + "signing method (alg) is unspecified."},
      {"unknown alg", "Bearer " + craft(R"({"alg":"XX999"})", claimsAt(kT, kT + 60), kKey),
       bad + "signing method (alg) is unavailable."},
      {"HS384", "Bearer " + craft(R"({"alg":"HS384","typ":"JWT"})", claimsAt(kT, kT + 60), kKey, EVP_sha384()),
       bad + "unexpected signing method: HS384"},
      {"HS512", "Bearer " + craft(R"({"alg":"HS512","typ":"JWT"})", claimsAt(kT, kT + 60), kKey, EVP_sha512()),
       bad + "unexpected signing method: HS512"},
      {"none", "Bearer " + b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(claimsAt(kT, kT + 60)) + ".",
       bad + "unexpected signing method: none"},
      {"expired", "Bearer " + expired, bad + "token is expired by 10h0m0s"},
      {"other key wins over expiry", "Bearer " + craft(kHS256, claimsAt(kT - 72000, kT - 36000), kOtherKey),
       bad + "signature is invalid"},
      {"other key", "Bearer " + craft(kHS256, claimsAt(kT, kT + 60), kOtherKey), bad + "signature is invalid"},
      {"signature not base64", "Bearer " + b64(kHS256) + "." + b64(claimsAt(kT, kT + 60)) + ".a$",
       bad + "illegal base64 data at input byte 1"},
      {"used before issued", "Bearer " + craft(kHS256, claimsAt(kT + 10, kT + 60), kKey),
       bad + "Token used before issued"},
      {"issued two seconds ahead", "Bearer " + craft(kHS256, claimsAt(kT + 2, kT + 60), kKey),
       bad + "Token used before issued"},
      // Another measure of the store's clock may still be in the second before.
      {"issued in the next second", "Bearer " + craft(kHS256, claimsAt(kT + 1, kT + 60), kKey), ""},
      {"not valid yet",
       "Bearer " + craft(kHS256, R"({"exp":1700000060,"iss":"grpc_auth","nbf":1700000010,"sub":"42"})", kKey),
       bad + "token is not valid yet"},
      {"the last failing time claim gives the reason",
       "Bearer " + craft(kHS256, R"({"exp":1699999999,"iat":1700000005,"iss":"grpc_auth","nbf":1700000010})", kKey),
       bad + "token is not valid yet"},
      {"no expiry", "Bearer " + craft(kHS256, R"({"iat":1700000000,"iss":"grpc_auth","sub":"42"})", kKey),
       bad + "token has no expiry time"},
      {"other issuer", "Bearer " + craft(kHS256, R"({"exp":1700000060,"iss":"someone","sub":"42"})", kKey),
       bad + "token issuer is not valid"},
      {"no issuer", "Bearer " + craft(kHS256, R"({"exp":1700000060,"sub":"42"})", kKey),
       bad + "token issuer is not valid"},
  };

  // One check serves all rows, with its clock fixed at kT so that the times in the table hold.
  const TokenCheck check(std::string(kBearerScheme), std::string(kKey), [] { return kT; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so a user id left by a passing row can't reach the check for its absence
    // below.
    model::Context context;
    std::optional<std::string_view> value;
    // Only a view of the row's own string, which lives in cases until the loop is over.
    if (c.authorization) value = *c.authorization;
    const grpc::Status got = check.Check(value, context);
    if (c.text.empty()) {
      EXPECT_TRUE(got.ok()) << got.error_message();
      continue;
    }
    EXPECT_EQ(got.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    if (c.prefixOnly) {
      EXPECT_THAT(got.error_message(), StartsWith(c.text));
      // The prefix alone isn't enough: some reason must follow it.
      EXPECT_GT(got.error_message().size(), c.text.size());
    } else {
      EXPECT_EQ(got.error_message(), c.text);
    }
    // A refused call must not leave an identity behind for later code to read.
    EXPECT_FALSE(context.Has(model::kContextKeyUserId));
  }
}

TEST(TokenCheck, APassingTokenLeavesItsThreeValuesInTheContext) {
  const std::string token = craft(kHS256, claimsAt(kT, kT + 60), kKey);
  const TokenCheck check(std::string(kBearerScheme), std::string(kKey), [] { return kT; });
  model::Context context;
  // The authorization text is a temporary that ends with this statement, so the values read below
  // have to be the context's own.
  ASSERT_TRUE(check.Check("Bearer " + token, context).ok());

  const auto* raw = context.Get<std::string>(model::kContextKeyToken);
  const auto* claims = context.Get<StandardClaims>(model::kContextKeyClaims);
  const auto* user = context.Get<std::string>(model::kContextKeyUserId);
  // ASSERT rather than EXPECT, since the pointers are dereferenced below and the test must stop on
  // a null one.
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(claims, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(*raw, token);
  EXPECT_EQ(*user, "42");
  // The extra parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(*claims, (StandardClaims{
                         .aud = "", .exp = kT + 60, .jti = "", .iat = kT, .iss = "grpc_auth", .nbf = 0, .sub = "42"}));
}

}  // namespace
}  // namespace server
