/*
 * Turns password texts into salted PBKDF2 strings and checks a text against such a string by
 * deriving the hash again with the salt and count that the string carries. Hashing and checking
 * share one derivation step, which also holds the caller until the configured pace has passed. The
 * default count and the pace are process-wide atomics, so a change reaches other threads without a
 * lock. A stored string is taken apart strictly, and a damaged one counts as a mismatch, not as an
 * error.
 */
#include "rurivuruz/sim/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "internal/pkg/text/text.h"
#include "rurivuruz/sim/failure.h"

namespace sim {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A stored count beyond this is damage, not a setting: refusing it keeps one check bounded.
constexpr int kMaxIterations = 10'000'000;

std::atomic<int> iterations_now{kPbkdf2Iterations};
std::atomic<std::chrono::milliseconds::rep> pace_now{0};

// Used by the setter, by hashing and by checking alike, so no hash is made with a count that a
// later check would refuse.
bool Usable(int iterations) { return iterations >= 1 && iterations <= kMaxIterations; }

void CheckIterations(int iterations) {
  if (!Usable(iterations)) throw Failure(Code::kInternal, "bad PBKDF2 iteration count");
}

std::string Base64(const unsigned char* p, size_t n) {
  return text::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Decodes exactly `want` bytes of padded standard base64; false for anything else.
bool Unbase64(std::string_view text, size_t want, std::vector<unsigned char>& out) {
  auto bytes = text::DecodeBase64(text, text::kStd);
  if (!bytes || bytes->size() != want) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

std::vector<unsigned char> Derive(std::string_view password, const unsigned char* salt, size_t salt_len,
                                  int iterations) {
  // The deadline is taken before the work, so the sleep fills up what the work left: with a pace
  // of 60 ms and 10 ms of work it lasts about 50 ms. With a pace of 0 the deadline has passed by
  // then.
  const auto until = std::chrono::steady_clock::now() + HashPace();
  std::vector<unsigned char> out(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(salt_len),
                        iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    throw Failure(Code::kInternal, "PBKDF2 failed");
  }
  std::this_thread::sleep_until(until);
  return out;
}

}  // namespace

int Pbkdf2Iterations() { return iterations_now.load(); }

void SetPbkdf2Iterations(int iterations) {
  CheckIterations(iterations);
  iterations_now = iterations;
}

std::chrono::milliseconds HashPace() { return std::chrono::milliseconds(pace_now.load()); }

void SetHashPace(std::chrono::milliseconds pace) {
  if (pace.count() < 0) throw Failure(Code::kInvalidArgument, "a negative hash pace");
  pace_now = pace.count();
}

std::string HashPassword(std::string_view password, int iterations) {
  // Stands before the count check, so an empty password gives an empty form even with a bad count.
  if (password.empty()) return {};
  CheckIterations(iterations);
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw Failure(Code::kInternal, "no random bytes for a salt");
  auto hash = Derive(password, salt, sizeof salt, iterations);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64(salt, sizeof salt) + "$" +
         Base64(hash.data(), hash.size());
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  if (password.empty() || stored.empty()) return false;
  std::string_view parts[4];
  // Cuts at the first three dollar signs; a fourth one would stay inside the last part.
  for (int i = 0; i < 3; ++i) {
    size_t at = stored.find('$');
    if (at == std::string_view::npos) return false;
    parts[i] = stored.substr(0, at);
    stored.remove_prefix(at + 1);
  }
  parts[3] = stored;
  if (parts[0] != kScheme) return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // from_chars stops at the first character that is no digit: "1e3" reads as 1 with end before the
  // "e", so the comparison with the end of the text is what refuses it.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || !Usable(iterations)) {
    return false;
  }
  std::vector<unsigned char> salt, want;
  if (!Unbase64(parts[2], kSaltBytes, salt) || !Unbase64(parts[3], kHashBytes, want)) return false;
  auto got = Derive(password, salt.data(), salt.size(), iterations);
  // Both buffers hold kHashBytes here, as Unbase64 refused other lengths. CRYPTO_memcmp takes the
  // same time wherever the bytes differ.
  return CRYPTO_memcmp(got.data(), want.data(), kHashBytes) == 0;
}

std::string StoredDigest(std::string_view stored) {
  if (stored.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(stored.data(), stored.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw Failure(Code::kInternal, "SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace sim
