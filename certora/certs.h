// The one implementation of CertManager, and the pieces of the signing call that tests reach
// directly. Not for use outside certora.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "certora/certora.h"

namespace certora {

class Certs final : public CertManager {
 public:
  Certs() = default;
  Certs(std::string csr, std::string key, std::string cert = {});
  ~Certs() override;  // wipes the key text

  Result<CertificateInfo> CertInfo() const override;
  Result<bool> ExpiresIn(std::chrono::seconds margin) const override;
  Result<void> Install(CaKind kind, MachineCertStore& store) override;
  Result<void> Persist(PemFiles which) override;
  Result<void> Renew(const Remote& remote) override;
  void SetPaths(const Paths& paths) override;

  const std::string& Csr() const override { return csr_; }
  const std::string& Key() const override { return key_; }
  const std::string& Cert() const override { return cert_; }

 private:
  std::string csr_, key_, cert_;
  Paths paths_;
};

namespace detail {

// One base address of the signing service, read.
struct Endpoint {
  bool tls = false;
  std::string host;  // IPv6 in brackets
  int port = 0;
  std::string url;  // the signing URL: base address followed by "/api/v1/cfssl/authsign"
};

// Reads the host setting into its addresses; nothing is sent before all of them read.
Result<std::vector<Endpoint>> ReadEndpoints(const std::string& host);

// The key of the signing call from the auth_key setting (its env: and file: forms), decoded.
Result<std::vector<std::uint8_t>> ReadAuthKey(const std::string& auth_key);

// HMAC-SHA256 of data under key; fails for an empty key.
Result<std::vector<std::uint8_t>> Token(const std::vector<std::uint8_t>& key, std::string_view data);

// The sign request: the exact bytes that the token covers.
std::string SignRequest(const std::string& csr, const std::string& profile, const std::string& label);

// The error of a failed signing call: {"code":<code>,"message":<message>}.
Error ApiError(int code, std::string_view message);

}  // namespace detail
}  // namespace certora
