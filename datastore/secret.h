// Secrets kept in stored records: the passwords of outside database connections.
//
// A secret is stored sealed with AES-256-GCM: "aes256gcm:" and the base64 of a fresh 12-byte
// nonce, the cipher text and the 16-byte tag. Only the store's internal readers open it; a
// sealed text says nothing about the password but its length.
//
// The key comes from the setting database.secret_key when it is not empty (the same setting
// gives the same key, so servers sharing one database share it), or else from a key file
// created at first start with 32 random bytes, readable by its owner only (mode 0600):
//
//   if (auto s = datastore::SetSecretKey(settings.secret_key, data_folder / "secret.key"); !s) ...
//
// Until a key is set, sealing fails, so no password is ever stored in clear.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "datastore/error.h"

namespace datastore {

inline constexpr std::string_view kSealedPrefix = "aes256gcm:";

// True when `stored` has the sealed form (a clear text may also start so by chance; the
// store seals every password it writes, so it never has to guess).
bool IsSealed(std::string_view stored);

class SecretKey {
 public:
  // The key derived from a setting's text (PBKDF2-HMAC-SHA256). An empty text is refused.
  static Result<SecretKey> FromSetting(std::string_view setting);
  // The key kept in `file`, which is created with a new random key when missing. A file that
  // others may read or write, or that does not hold a key, is refused.
  static Result<SecretKey> FromFile(const std::filesystem::path& file);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  Result<std::string> Seal(std::string_view plain) const;
  // Fails (kind Conversion) on a text that is not sealed, is damaged, or was sealed under
  // another key.
  Result<std::string> Open(std::string_view sealed) const;
  // A text that is the same for the same key and tells nothing of it ("hmac-sha256:" and the
  // base64 of an HMAC of a fixed text under the key): kept with a store, it tells a server whose
  // key differs from the one the store's passwords were sealed under.
  Result<std::string> Check() const;

 private:
  SecretKey() = default;
  std::array<unsigned char, 32> bytes_{};
};

// Sets the process-wide key: from `setting` when it is not empty, else from `key_file`.
// Called once at start-up, before the store serves; a failure leaves the earlier key (or
// none) in place.
Status SetSecretKey(std::string_view setting, const std::filesystem::path& key_file);
// Drops the process-wide key (tests).
void ClearSecretKey();

// The Check of the process-wide key; fails when none is set.
Result<std::string> SecretCheck();
// Seals with the process-wide key; fails when none is set.
Result<std::string> SealSecret(std::string_view plain);
// Opens a sealed text with the process-wide key. A text that is not sealed is answered as it
// is: rows written before passwords were sealed read as they were stored.
Result<std::string> OpenSecret(std::string_view stored);

}  // namespace datastore
