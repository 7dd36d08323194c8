/*
 * Seals database passwords for storage and opens them again, and keeps the one process-wide key
 * used for that. SetSecretKey builds a SecretKey from the setting or the key file and publishes it
 * behind a mutex. SealSecret, OpenSecret and SecretCheck take their own reference to it and do the
 * cryptography outside the lock. The file path goes through create_key_file and then
 * read_key_file, so a key made here passes the same checks as one found on disk. Failures come
 * back as error results, and key bytes and key text are wiped from several buffers after use.
 */
#include "datastore/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/pkg/text/text.h"

namespace datastore {
namespace {

// Must match the size of SecretKey's bytes_, because FromFile assigns an array of this size to it.
// AES-256 takes exactly this many key bytes.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds a sealed text to its use: it opens as a database password and as nothing else.
constexpr std::string_view kAad = "Rurove.model.Database.password";
// A fixed salt: the setting is the same on every server of an installation, and so must be
// the key.
constexpr std::string_view kSalt = "rurove database.secret_key";
// Part of what determines a derived key, like the salt: with another count the same setting gives
// another key, and texts sealed before no longer open.
constexpr int kIterations = 200000;
// What a key's check value is the HMAC of: a text of its own, so that it is no sealed text of
// any password.
constexpr std::string_view kCheckText = "rurove sealing key check";
constexpr std::string_view kCheckPrefix = "hmac-sha256:";

Error secret_error(std::string text) { return MakeError(ErrorKind::Conversion, std::move(text)); }

// Takes the number as an argument, so a caller can save errno before a cleanup call overwrites it.
std::string errno_text(int e) { return std::generic_category().message(e); }

std::string to_base64(const std::vector<unsigned char>& in) {
  return text::EncodeBase64(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

// Only the one canonical padded text of the bytes is accepted (no stray bits in the last digit).
std::optional<std::vector<unsigned char>> from_base64(std::string_view in) {
  // A prefix with nothing after it is thus reported as damaged, like malformed base64.
  if (in.empty()) return std::nullopt;
  auto bytes = text::DecodeBase64(in, {text::Alphabet::kStd, text::Padding::kPadded, /*strict=*/true});
  if (!bytes) return std::nullopt;
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// Frees the context on every way out of Seal and Open. Allocation may give null, so both test p
// before using it; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Reads the key text of an open key file: 64 hexadecimal digits, white space around them.
Result<std::array<unsigned char, kKeySize>> read_key_file(int fd, const std::string& name) {
  // The checks go through the open descriptor and not the path, so they apply to the very file
  // that is read below, even if the name is pointed elsewhere meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(secret_error("cannot read key file " + name + ": " + errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(secret_error("key file " + name + " is not a regular file"));
  // Any permission bit for group or others refuses the file: 0644 & 077 is 044, while 0600 & 077
  // is 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(secret_error("key file " + name + " may be read or written by others (mode " + mode +
                             "); allow its owner only (chmod 600)"));
  }
  // Room for the 64 digits and generous white space. The loop goes on after short reads and stops
  // at end of file or when the buffer is full, so a large file is not read whole.
  std::string text(256, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(secret_error("cannot read key file " + name + ": " + errno_text(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == text.size()) break;
  }
  text.resize(got);
  std::string_view t(text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::array<unsigned char, kKeySize> key{};
  // The length is settled before the loop, which reads t[0] to t[63] without further bounds
  // checks. Each pair of digits makes one byte: "a3" gives 10 << 4 | 3, which is 163.
  bool ok = t.size() == 2 * kKeySize;
  for (std::size_t i = 0; ok && i < kKeySize; ++i) {
    const int hi = text::HexValue(t[2 * i]), lo = text::HexValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0)
      ok = false;
    else
      key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // Has to wait until the digits are decoded, as t is only a view into this buffer. It runs for a
  // bad key too, before the error is returned.
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) return fail(secret_error("key file " + name + " does not hold a key (64 hexadecimal digits)"));
  return key;
}

// One write may take only part of the text, so the view is advanced by what was taken and the rest
// is tried again. An interrupted call is simply repeated.
Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Other, errno_text(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a new key to a private temp file beside `file` and links it into place, so that a
// reader never sees half a key and two processes starting at once end up with one key.
// Answers false when another process made the file first.
Result<bool> create_key_file(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::array<unsigned char, kKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail(secret_error("cannot make a key for " + name + ": no random bytes"));
  std::string text = text::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) + "\n";
  OPENSSL_cleanse(key.data(), key.size());

  // The temp file lies in the same folder because a hard link cannot cross file systems. mkstemp
  // replaces the X's in place, so tmp holds the real name afterwards.
  std::string tmp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return fail(secret_error("cannot create key file " + name + ": " + errno_text(errno)));
  }
  Status written = write_all(fd, text);
  OPENSSL_cleanse(text.data(), text.size());
  // The bytes are flushed before the file gets its final name, so a crash should not leave that
  // name on an empty or partial key. The error text is taken here, before close can change errno.
  if (written && fsync(fd) != 0) written = fail(ErrorKind::Other, errno_text(errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(secret_error("cannot write key file " + name + ": " + written.error().text));
  }
  // link fails with EEXIST when the name is taken, where rename would replace the other process's
  // key and make texts sealed under it unreadable. Its errno is saved because the unlink that
  // follows may change it.
  const int linked = ::link(tmp.c_str(), name.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return false;
    return fail(secret_error("cannot create key file " + name + ": " + errno_text(link_errno)));
  }
  // Flushes the folder so that the new name itself survives a crash. This is best effort: the key
  // file is already complete, so a failure here is not reported. A bare file name has an empty
  // parent, hence ".".
  if (const int dir =
          ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

struct ProcessKey {
  std::mutex mu;
  std::shared_ptr<const SecretKey> key;
};

// A function-local static is built on first use, so callers do not depend on the order in which
// globals are initialised.
ProcessKey& process_key() {
  static ProcessKey k;
  return k;
}

// Hands out a shared reference, so the lock is held only for the copy. A caller still sealing
// while the key is replaced or cleared keeps the old one alive until it is done.
std::shared_ptr<const SecretKey> current_key() {
  ProcessKey& k = process_key();
  std::lock_guard lock(k.mu);
  return k.key;
}

}  // namespace

// Looks at the prefix only; whether the rest is well formed and belongs to the key comes out in
// Open.
bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Deterministic, with no random part, and deliberately costly through its iterations, so it
// belongs at start-up and not in each seal or open.
Result<SecretKey> SecretKey::FromSetting(std::string_view setting) {
  if (setting.empty()) return fail(secret_error("the secret key setting is empty"));
  SecretKey k;
  if (PKCS5_PBKDF2_HMAC(setting.data(), static_cast<int>(setting.size()),
                        reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                        kIterations, EVP_sha256(), static_cast<int>(k.bytes_.size()), k.bytes_.data()) != 1)
    return fail(secret_error("cannot derive the secret key from its setting"));
  return k;
}

Result<SecretKey> SecretKey::FromFile(const std::filesystem::path& file) {
  const std::string name = file.string();
  if (name.empty()) return fail(secret_error("no key file is named"));
  std::error_code ec;
  if (!file.parent_path().empty()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(secret_error("cannot create the folder of key file " + name + ": " + ec.message()));
  }
  // Two rounds at most: when another process creates the file between our look and our link,
  // its key is the one to read.
  for (int round = 0; round < 2; ++round) {
    // With O_NOFOLLOW a symbolic link as the last part of the path fails with an errno other than
    // ENOENT, so it is refused below and no key is created in its place.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      auto key = read_key_file(fd, name);
      ::close(fd);
      if (!key) return fail(std::move(key.error()));
      SecretKey k;
      k.bytes_ = *key;
      OPENSSL_cleanse(key->data(), key->size());
      return k;
    }
    if (errno != ENOENT) return fail(secret_error("cannot open key file " + name + ": " + errno_text(errno)));
    // Both answers, true and false, lead to the next round: whoever made the file, the key is read
    // back from it.
    auto created = create_key_file(file);
    if (!created) return fail(std::move(created.error()));
  }
  return fail(secret_error("cannot open key file " + name + ": it keeps disappearing"));
}

Result<std::string> SecretKey::Seal(std::string_view plain) const {
  // Laid out as nonce, cipher text, tag. A 6-byte password takes 12 + 6 + 16 = 34 bytes, with the
  // tag starting at offset 18; base64 makes 48 characters of them.
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1)
    return fail(secret_error("cannot seal the secret: no random bytes"));
  CipherCtx ctx;
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the associated data with a
  // null output so that it counts towards the tag without being written. GCM adds no padding, so
  // the final step writes no bytes, and only after it can the tag be fetched.
  bool ok =
      ctx.p != nullptr && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, bytes_.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.p, out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.p, out.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return fail(secret_error("cannot seal the secret"));
  return std::string(kSealedPrefix) + to_base64(out);
}

Result<std::string> SecretKey::Open(std::string_view sealed) const {
  if (!IsSealed(sealed)) return fail(secret_error("the secret is not sealed"));
  auto raw = from_base64(sealed.substr(kSealedPrefix.size()));
  // The shortest valid input is 28 bytes, an empty secret. Without this test the unsigned
  // subtraction below would wrap round to a huge size.
  if (!raw || raw->size() < kNonceSize + kTagSize) return fail(secret_error("the sealed secret is damaged"));
  const std::size_t n = raw->size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  CipherCtx ctx;
  int len = 0;
  unsigned char* body = raw->data() + kNonceSize;
  bool ok =
      ctx.p != nullptr && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, bytes_.data(), raw->data()) == 1 &&
      EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len, body, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), body + n) == 1;
  // The tag is checked last; nothing of the text is answered unless it holds.
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  if (!ok) {
    // The decrypted bytes are already in the buffer when the tag fails, so they are wiped before
    // it is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(secret_error("the sealed secret does not open: another key sealed it, or it is damaged"));
  }
  return plain;
}

Result<std::string> SecretKey::Check() const {
  // Sized for the largest digest, then cut to the 32 bytes that SHA-256 gives, which encode to 43
  // base64 digits and one "=".
  std::vector<unsigned char> mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
           reinterpret_cast<const unsigned char*>(kCheckText.data()), kCheckText.size(), mac.data(), &len) == nullptr)
    return fail(secret_error("cannot make the check value of the secret key"));
  mac.resize(len);
  return std::string(kCheckPrefix) + to_base64(mac);
}

Status SetSecretKey(std::string_view setting, const std::filesystem::path& key_file) {
  // The key is made before the lock is taken, so slow derivation or file access does not hold up
  // readers, and a failure returns before the current key is touched.
  auto key = setting.empty() ? SecretKey::FromFile(key_file) : SecretKey::FromSetting(setting);
  if (!key) return fail(std::move(key.error()).Wrap("cannot set the secret key"));
  // SecretKey declares a copy constructor and no move constructor, so this copies the bytes; each
  // copy wipes its own when destroyed.
  auto shared = std::make_shared<const SecretKey>(std::move(*key));
  ProcessKey& k = process_key();
  std::lock_guard lock(k.mu);
  k.key = std::move(shared);
  return {};
}

void ClearSecretKey() {
  ProcessKey& k = process_key();
  std::lock_guard lock(k.mu);
  k.key.reset();
}

Result<std::string> SecretCheck() {
  auto key = current_key();
  if (!key) return fail(secret_error("no secret key is set (database.secret_key or the key file)"));
  return key->Check();
}

Result<std::string> SealSecret(std::string_view plain) {
  auto key = current_key();
  if (!key)
    return fail(
        secret_error("no secret key is set (database.secret_key or the key file), so the "
                     "password cannot be stored"));
  return key->Seal(plain);
}

Result<std::string> OpenSecret(std::string_view stored) {
  // Tested before the key is fetched, so clear rows can be read even when no key is set.
  if (!IsSealed(stored)) return std::string(stored);
  auto key = current_key();
  if (!key) return fail(secret_error("no secret key is set, so the sealed password cannot be read"));
  return key->Open(stored);
}

}  // namespace datastore
