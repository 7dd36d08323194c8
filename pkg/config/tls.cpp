/*
 * Reads, makes and checks certificates and keys, and hands them to OpenSSL. PEM text is split into
 * blocks, the blocks become reference-counted X509 and EVP_PKEY objects, and pemOf turns those
 * back into text. At start-up LoadCertificates reads the configured files, puts the localhost pair
 * in place of what it cannot read, and builds a key pair and a trust pool from the same
 * certificate text. OpenSSL queues its errors per thread, so failures are either read through
 * sslReason, which empties the queue, or cleared where they are expected, to keep old entries out
 * of later messages.
 */
#include "pkg/config/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "pkg/config/config.h"
#include "pkg/config/logger.h"
#include "pkg/config/loghooks.h"
#include "pkg/config/settings.h"

namespace config {
namespace {

// The localhost pair lasts this long and is made anew when less than the margin is left.
constexpr long kLocalhostDays = 825;
constexpr long kRenewMarginDays = 30;

// The free function is a template argument, so the deleter holds no state and needs no value when
// a pointer is made.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes over the caller's reference, which the caller must not free afterwards. A null pointer is
// allowed: the result tests false, and X509_free ignores null.
std::shared_ptr<X509> own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The reason of the newest OpenSSL error, and the queue emptied.
std::string sslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code == 0) {
    text = "unknown error";
  } else if (const char* reason = ERR_reason_error_string(code)) {
    text = reason;
  } else {
    // No reason text is registered for this code, so its numeric form is written instead, cut to
    // the buffer and null-terminated.
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// Call it once per failure and before any other OpenSSL call, since reading the reason empties the
// queue.
std::unexpected<Error> sslFail(std::string_view what) { return Fail(std::string(what) + ": " + sslReason()); }

struct PemBlock {
  std::string name;
  bool has_headers = false;
  std::string der;
};

// The PEM blocks of a text, in order; text around them is skipped, and reading stops at a
// block that cannot be decoded.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // An empty view may hold a null pointer, which BIO_new_mem_buf refuses with a queued error.
  if (text.empty()) return blocks;
  // The BIO reads the caller's text in place, without copying it, so it must not outlive this
  // call.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // On success OpenSSL allocates all three buffers and they are freed below once copied; on
    // failure there is nothing to free, so the loop can simply break.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    PemBlock block;
    block.name = name;
    // Only the base64 is undone here. A key encrypted the traditional way still passes, with its
    // body as ciphertext, and these headers are what tells X509KeyPair so.
    block.has_headers = header != nullptr && header[0] != '\0';
    block.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return blocks;
}

// Matches "RSA PRIVATE KEY" and also "ENCRYPTED PRIVATE KEY", so that X509KeyPair can refuse the
// latter as encrypted rather than report that no key was found.
bool isKeyBlock(std::string_view name) { return name == "PRIVATE KEY" || name.ends_with(" PRIVATE KEY"); }

X509* parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it consumed, so a p short of the end means trailing bytes. That
  // case queues no OpenSSL error of its own, unlike a failed parse.
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);  // bytes after the certificate
    return nullptr;
  }
  return x;
}

Result<std::string> pemOf(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return sslFail("cannot write a certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text has to be copied before bio is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(n));
}

// The null cipher leaves the key unencrypted, and the output is PKCS #8 whichever form the key was
// read from.
Result<std::string> pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return sslFail("cannot write a private key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The whole file, or "open <path>: <reason>" as the start-up messages print file errors.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Writes the file whole or not at all: a private temporary file with the final mode beside
// it, then renamed over the name.
Result<void> saveFile(const std::string& path, std::string_view data, mode_t mode) {
  // mkstemp replaces the six X's in place. Keeping the file in the target's folder keeps rename
  // within one file system, where it swaps the name in a single step.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail("cannot save " + path + ": " + std::strerror(errno));
  // The error number is passed by value, so it is taken before close and unlink can change errno.
  // Use this only while fd is still open.
  auto failed = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail("cannot save " + path + ": " + std::strerror(err));
  };
  // mkstemp creates the file for its owner alone, so a key is not exposed while being written.
  // fchmod then sets the exact mode, whatever the umask is.
  if (::fchmod(fd, mode) != 0) return failed(errno);
  // A write may take only part of the data, so the loop goes on from the bytes already done; a
  // signal before any byte was written just repeats the call.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return failed(errno);
  // Some file systems report a write error only at close. The descriptor must not be closed a
  // second time, so this branch cleans up by itself instead of calling failed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail("cannot save " + path + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail("cannot save " + path + ": " + std::strerror(err));
  }
  return {};
}

// X509_add_ext stores a copy, appended at the end for -1, so ext still frees its own object.
Result<void> addExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return sslFail("cannot add a certificate extension");
  return {};
}

// Works in memory only; saving is up to EnsureLocalhostPair. The order counts: the public key goes
// in before the extensions and the signature comes last.
Result<LocalhostPair> makeLocalhostPair() {
  std::shared_ptr<EVP_PKEY> key = own(EVP_EC_gen("P-256"));
  if (!key) return sslFail("cannot make a P-256 key");
  std::shared_ptr<X509> cert = own(X509_new());
  if (!cert) return sslFail("cannot make a certificate");
  X509* x = cert.get();

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslFail("cannot make a serial number");
  // The first byte ends up between 0x40 and 0x7f; 0x80, for example, becomes 0x40. With the top
  // bit clear and the next one set, the number encodes in exactly 16 bytes, with no sign byte
  // added and no leading zero dropped.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x40;  // and of full length
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || X509_set_version(x, X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||  // an hour back, for clocks behind
      X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(kLocalhostDays), 0, nullptr) == nullptr)
    return sslFail("cannot make a certificate");

  // This pointer belongs to the certificate and must not be freed. Using the same name as issuer
  // is what makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key.get()) != 1)
    return sslFail("cannot make a certificate");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // x is given as both issuer and subject. The "hash" key identifier below is computed from the
  // subject's public key, so X509_set_pubkey must already have run.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth,clientAuth"}, {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto ok = addExtension(x, &ctx, nid, value); !ok) return std::unexpected(ok.error());
  }
  // The signature covers everything set above, so a field changed after this point would
  // invalidate it. X509_sign returns the signature's size, hence the test against zero.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return sslFail("cannot sign the certificate");

  auto cert_pem = pemOf(x);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = pemOf(key.get());
  if (!key_pem) return std::unexpected(key_pem.error());
  return LocalhostPair{std::move(*cert_pem), std::move(*key_pem)};
}

// A saved localhost pair that is still good: it reads as a key pair and lasts beyond the margin.
bool usable(const LocalhostPair& pair) {
  // This also proves that key and certificate belong together, so an old certificate left beside a
  // newer key is replaced instead of served.
  auto parsed = X509KeyPair(pair.cert_pem, pair.key_pem);
  if (!parsed) return false;
  // 30 days are 2,592,000 seconds. A pair made for 825 days is thus reused for about 795 days and
  // replaced at the first start after that.
  std::time_t limit = std::time(nullptr) + kRenewMarginDays * 24 * 3600;
  // X509_cmp_time gives 1 for a later time, -1 for an earlier or equal one and 0 on error, so an
  // unreadable end date also counts as unusable.
  return X509_cmp_time(X509_get0_notAfter(parsed->Leaf()), &limit) > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key pair and pool

Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // Blocks of other kinds are skipped. A private key among them is only remembered, to give a more
  // helpful message when no certificate turns up.
  const std::vector<PemBlock> certBlocks = pemBlocks(cert_pem);
  TLSKeyPair pair;
  bool keyInCertInput = false;
  for (const PemBlock& block : certBlocks) {
    if (block.name == "CERTIFICATE") {
      X509* x = parseCertificate(block.der);
      if (x == nullptr) {
        std::string reason = sslReason();
        if (pair.chain.empty()) return Fail("cannot parse the certificate: " + reason);
        // The position counts certificates, not blocks: after two good ones, the failing block is
        // reported as certificate 3.
        return Fail("cannot parse certificate " + std::to_string(pair.chain.size() + 1) + " of the chain: " + reason);
      }
      pair.chain.push_back(own(x));
    } else if (isKeyBlock(block.name)) {
      keyInCertInput = true;
    }
  }
  if (pair.chain.empty()) {
    if (certBlocks.empty()) return Fail("no PEM data in the certificate input");
    if (keyInCertInput)
      return Fail(
          "no CERTIFICATE block in the certificate input, but a private key: "
          "the certificate and key inputs may have been switched");
    return Fail("no CERTIFICATE block in the certificate input");
  }

  const std::vector<PemBlock> keyBlocks = pemBlocks(key_pem);
  // Points into keyBlocks, which is const and lives to the end of the function, so the pointer
  // stays valid.
  const PemBlock* keyBlock = nullptr;
  bool certInKeyInput = false;
  for (const PemBlock& block : keyBlocks) {
    if (isKeyBlock(block.name)) {
      keyBlock = &block;
      break;
    }
    if (block.name == "CERTIFICATE") certInKeyInput = true;
  }
  if (keyBlock == nullptr) {
    if (keyBlocks.empty()) return Fail("no PEM data in the key input");
    if (certInKeyInput)
      return Fail(
          "no private key block in the key input, but a certificate: "
          "the certificate and key inputs may have been switched");
    return Fail("no private key block in the key input");
  }
  // Traditional PEM encryption shows in the headers and PKCS #8 encryption in the block name. A
  // key block with any header at all is treated as encrypted.
  if (keyBlock->has_headers || keyBlock->name == "ENCRYPTED PRIVATE KEY")
    return Fail("cannot parse the private key: the key is encrypted");
  // PKCS #1 RSA, PKCS #8 and SEC 1 EC are all told apart by their structure.
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  EVP_PKEY* rawKey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size()));
  if (rawKey == nullptr) return sslFail("cannot parse the private key");
  pair.key = own(rawKey);

  // Anything but 1 is refused, which covers both different keys and different key types. The queue
  // is cleared because the message does not use its reason.
  if (EVP_PKEY_eq(X509_get0_pubkey(pair.Leaf()), pair.key.get()) != 1) {
    ERR_clear_error();
    return Fail("the private key does not match the certificate's public key");
  }

  // The text is written anew from the parsed objects, so comments and foreign blocks in the input
  // do not reach chain_pem or key_pem.
  for (const auto& x : pair.chain) {
    auto pem = pemOf(x.get());
    if (!pem) return std::unexpected(pem.error());
    pair.chain_pem += *pem;
  }
  auto keyText = pemOf(pair.key.get());
  if (!keyText) return std::unexpected(keyText.error());
  pair.key_pem = std::move(*keyText);
  return pair;
}

void TLSCertPool::Add(std::shared_ptr<X509> certificate) {
  // Keeps null out of certificates_, which NewStore relies on when it passes each entry to
  // OpenSSL.
  if (!certificate) return;
  if (auto pem = pemOf(certificate.get())) pem_ += *pem;
  certificates_.push_back(std::move(certificate));
}

// The store takes its own reference to each certificate, so it may outlive the pool.
X509_STORE* TLSCertPool::NewStore() const {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  for (const auto& x : certificates_) {
    // The same certificate twice is not an error for the pool.
    if (X509_STORE_add_cert(store.get(), x.get()) != 1) ERR_clear_error();
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store.release();
}

Result<void> TLSCertPool::Verify(X509* leaf, const std::vector<X509*>& sent, std::string_view host) const {
  if (leaf == nullptr) return Fail("certificate verify failed: no certificate");
  // Declared so that the context goes first: it points into the other two.
  StorePtr store(NewStore());
  using StackPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })>;
  // sk_X509_free drops only the array; the certificates in sent remain the caller's. They can help
  // to build a chain, but trust comes from the pool's store alone.
  StackPtr untrusted(sk_X509_new_null());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || !untrusted) return sslFail("certificate verify failed");
  for (X509* x : sent) sk_X509_push(untrusted.get(), x);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
    return sslFail("certificate verify failed");
  // Asks whether the leaf may act as a TLS server. The localhost certificate qualifies because its
  // extended key usage lists serverAuth.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (!host.empty()) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    const std::string name(host);
    // An address is matched against the IP names, anything else against the DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
        return sslFail("certificate verify failed");
    }
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The verdict is kept in the context, not in the error queue, so it is read from there and the
    // queue is just emptied.
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(err));
  }
  return {};
}

// A damaged block is dropped without failing the rest, so the pool can come back empty; callers
// have to check Empty().
TLSCertPool CertPoolFromPem(std::string_view pem) {
  TLSCertPool pool;
  for (const PemBlock& block : pemBlocks(pem)) {
    if (block.name != "CERTIFICATE" || block.has_headers) continue;
    if (X509* x = parseCertificate(block.der)) {
      pool.Add(own(x));
    } else {
      ERR_clear_error();
    }
  }
  return pool;
}

Result<void> UseKeyPair(SSL_CTX* ctx, const TLSKeyPair& pair) {
  if (pair.Leaf() == nullptr || !pair.key) return Fail("cannot use the key pair: it is empty");
  // Must come first: the chain calls below act on the context's current certificate, which this
  // call sets.
  if (SSL_CTX_use_certificate(ctx, pair.Leaf()) != 1) return sslFail("cannot use the certificate");
  if (SSL_CTX_clear_chain_certs(ctx) != 1) return sslFail("cannot use the certificate chain");
  // Starts at 1 because the leaf is already set; a chain of three adds entries 1 and 2. add1 takes
  // its own reference, so pair keeps its certificates.
  for (std::size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1) return sslFail("cannot use the certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) return sslFail("cannot use the private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return sslFail("cannot use the private key");
  return {};
}

Result<void> TrustPool(SSL_CTX* ctx, const TLSCertPool& pool) {
  X509_STORE* store = pool.NewStore();
  if (store == nullptr) return sslFail("cannot trust the certificate pool");
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
  // The context has verify parameters of its own besides the store's, so the partial-chain rule is
  // set on both.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The localhost pair and start-up

Result<LocalhostPair> EnsureLocalhostPair(std::string_view cert_folder, std::string_view key_folder,
                                          const std::function<void(std::string_view)>& warn) {
  const std::string certPath = std::string(cert_folder) + "/" + std::string(kLocalhostCertFile);
  const std::string keyPath = std::string(key_folder) + "/" + std::string(kLocalhostKeyFile);
  auto cert = readFile(certPath);
  auto key = readFile(keyPath);
  // Both files are needed: if either cannot be read, a whole new pair is made and the surviving
  // file is overwritten.
  if (cert && key) {
    LocalhostPair saved{std::move(*cert), std::move(*key)};
    if (usable(saved)) return saved;
  }

  auto made = makeLocalhostPair();
  if (!made) return Wrap("cannot make the localhost certificate", made.error());
  // The key first: a certificate never stands beside a key that is not its own, and a key
  // without its certificate is made anew at the next start.
  auto savedKey = saveFile(keyPath, made->key_pem, 0600);
  // The certificate is not written when the key could not be saved. The empty success result
  // stands in for it, so the message below picks the key's error.
  auto savedCert = savedKey ? saveFile(certPath, made->cert_pem, 0644) : Result<void>{};
  if (!savedKey || !savedCert) {
    if (warn) warn("localhost certificate kept for this run only: " + (!savedKey ? savedKey : savedCert).error().text);
  } else {
    log.Info("created the localhost certificate ", certPath, " and its key ", keyPath);
  }
  return made;
}

Result<void> LoadCertificates(HTTPSSettings& https, const PathSettings& paths) {
  // Keeps the first fallback pair for the second file. If the pair could not be saved, another
  // call to EnsureLocalhostPair would make a different one, and certificate and key would not
  // match.
  std::optional<LocalhostPair> localhost;
  auto fallback = [&]() -> Result<const LocalhostPair*> {
    if (!localhost) {
      auto pair = EnsureLocalhostPair(paths.ssl_cert, paths.ssl_key, [](std::string_view m) { Warn(m); });
      if (!pair) return std::unexpected(pair.error());
      localhost = std::move(*pair);
    }
    return &*localhost;
  };

  // The request is optional: only one that is there and cannot be read is worth a warning.
  https.csr_file = paths.ssl_cert + "/" + https.csr_file;
  if (auto csr = readFile(https.csr_file)) {
    https.csr_pem = std::move(*csr);
  } else {
    if (!Absent(https.csr_file)) Warn("no csr: " + csr.error().text);
    https.csr_pem.clear();
  }

  // Neither file of the pair there is the installation that has none yet: it serves the
  // localhost pair without a word. One of the two missing, or unreadable, is warned of.
  https.cert_file = paths.ssl_cert + "/" + https.cert_file;
  https.key_file = paths.ssl_key + "/" + https.key_file;
  const bool none = Absent(https.cert_file) && Absent(https.key_file);
  // The member pointer picks which half of the localhost pair replaces this file, so one lambda
  // serves both certificate and key. The warning comes before the fallback, which may itself fail.
  const auto read = [&](const std::string& file, std::string LocalhostPair::*part, std::string& pem) -> Result<void> {
    auto text = readFile(file);
    if (text) {
      pem = std::move(*text);
      return {};
    }
    if (!none) Warn("fallback to localhost certificate: " + text.error().text);
    auto pair = fallback();
    if (!pair) return std::unexpected(pair.error());
    pem = (*pair)->*part;
    return {};
  };
  if (auto ok = read(https.cert_file, &LocalhostPair::cert_pem, https.cert_pem); !ok) return ok;
  if (auto ok = read(https.key_file, &LocalhostPair::key_pem, https.key_pem); !ok) return ok;

  // Also catches a pair put together from two sources: an installed certificate with the localhost
  // key does not match, and start-up ends with this error.
  auto pair = X509KeyPair(https.cert_pem, https.key_pem);
  if (!pair) return Wrap("could not load TLS keys", pair.error());
  https.cert_pair = std::make_shared<const TLSKeyPair>(std::move(*pair));

  // Built from the text just loaded, so the process's own clients accept the certificate its port
  // presents, even a self-signed one.
  auto pool = CertPoolFromPem(https.cert_pem);
  // Possible although the key pair loaded: X509KeyPair accepts certificate blocks with PEM
  // headers, while CertPoolFromPem skips them.
  if (pool.Empty()) return Fail("could not load TLS keys to pool");
  https.cert_pool = std::make_shared<const TLSCertPool>(std::move(pool));
  return {};
}

// Both records must be filled first: the file names come from one and the folders from the other.
Result<void> SetCertificates() { return LoadCertificates(server_settings.https, path_settings); }

}  // namespace config
