// The TLS material of the process: the key pair the TLS port presents and the pool of
// certificates the system's own TLS clients trust.
//
// Both are loaded once at start-up (SetCertificates) and shared read-only afterwards:
//
//   const auto& https = config::server_settings.https;
//   config::UseKeyPair(ctx, *https.cert_pair);     // a listener's SSL_CTX
//   config::TrustPool(ctx, *https.cert_pool);      // a client's SSL_CTX, peer verified
//   grpc::SslCredentialsOptions o; o.pem_root_certs = https.cert_pool->Pem();
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/error.h"

namespace config {

struct HTTPSSettings;
struct PathSettings;

// A certificate chain, leaf first, and the leaf's private key.
struct TLSKeyPair {
  std::vector<std::shared_ptr<X509>> chain;  // every CERTIFICATE block, in file order
  std::shared_ptr<EVP_PKEY> key;
  std::string chain_pem;  // the chain again as PEM, leaf first
  std::string key_pem;    // the key as an unencrypted PKCS #8 PEM block

  X509* Leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// Certificates trusted as they are: each one is a trust anchor, whether it is a root, an
// intermediate or a leaf, so a chain is accepted as soon as it reaches any certificate of the
// pool (OpenSSL's partial-chain rule).
class TLSCertPool {
 public:
  void Add(std::shared_ptr<X509> certificate);

  const std::vector<std::shared_ptr<X509>>& Certificates() const { return certificates_; }
  bool Empty() const { return certificates_.empty(); }

  // Every certificate as PEM, in the order added (the roots of a gRPC channel).
  const std::string& Pem() const { return pem_; }

  // A new certificate store with every certificate and the partial-chain rule; the caller
  // owns it (SSL_CTX_set_cert_store takes it over). nullptr when out of memory.
  X509_STORE* NewStore() const;

  // Checks a peer's chain (leaf, then the certificates it sent) for use by a TLS server,
  // and, when `host` is not empty, that the leaf names `host` (a DNS name or an IP address).
  Result<void> Verify(X509* leaf, const std::vector<X509*>& sent, std::string_view host) const;

 private:
  std::vector<std::shared_ptr<X509>> certificates_;
  std::string pem_;
};

// The key pair in `cert_pem` and `key_pem`: every CERTIFICATE block of `cert_pem` joins the chain
// in order and the first is the leaf; the first "PRIVATE KEY" or "... PRIVATE KEY" block of
// `key_pem` is the key (PKCS #1 RSA, PKCS #8 or SEC 1 EC); the key must be the leaf's.
Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// The pool of every CERTIFICATE block of `pem` that has no PEM headers and parses.
TLSCertPool CertPoolFromPem(std::string_view pem);

// Sets the chain and key of `pair` on a TLS context.
Result<void> UseKeyPair(SSL_CTX* ctx, const TLSKeyPair& pair);
// Makes a TLS context verify its peer against the pool.
Result<void> TrustPool(SSL_CTX* ctx, const TLSCertPool& pool);

// The localhost pair used while no certificate is installed. It is made at the first start
// that needs it: a self-signed ECDSA P-256 certificate for the DNS name "localhost" and the
// address 127.0.0.1, and its key (file mode 0600), written beside the configured files under
// these names, and read back at every later start until it nears its end.
inline constexpr std::string_view kLocalhostCertFile = "localhost-cert.pem";
inline constexpr std::string_view kLocalhostKeyFile = "localhost-key.pem";

struct LocalhostPair {
  std::string cert_pem;
  std::string key_pem;
};

// Reads the pair from the two folders, or makes and saves a new one when it is missing,
// unusable or near its end. A pair that cannot be saved is still returned (it then lasts for
// this process only), and `warn` is told why.
Result<LocalhostPair> EnsureLocalhostPair(std::string_view cert_folder, std::string_view key_folder,
                                          const std::function<void(std::string_view)>& warn);

// Turns the three file names of `https` into full paths under the certificate and key
// folders, reads the files, falls back to the localhost pair for an unreadable certificate
// or key file, and builds cert_pair and cert_pool. Warn lines go to start-up's Warn.
Result<void> LoadCertificates(HTTPSSettings& https, const PathSettings& paths);

// LoadCertificates on the process-wide records (start-up step 7).
Result<void> SetCertificates();

}  // namespace config
