// The certificate routine: a new key and certificate request, the authenticated signing call
// to the installation's certificate authority (a CFSSL remote API), saving the PEM files, and
// adding the authority's certificates to the machine's trust store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certora/error.h"
#include "wayfind/wayfind.h"

namespace certora {

// Which of the authority's certificates, and so which machine store it goes to.
enum class CaKind : int {
  kRoot = 1,          // store "root"
  kIntermediate = 2,  // store "ca"
};

// Which PEM files Persist writes (a bit set).
using PemFiles = unsigned;
inline constexpr PemFiles kPemCsr = 1;
inline constexpr PemFiles kPemKey = 2;
inline constexpr PemFiles kPemCert = 4;
inline constexpr PemFiles kPemAll = 7;

struct Paths {
  std::string csr;
  std::string key;
  std::string cert;
};

// Which signing service to call and what to ask of it.
struct Remote {
  // One or more base addresses separated by ",", tried in order. "https://name[:port][/path]"
  // or "http://..." (plain http only when written so); without a scheme https is meant, a
  // bare name on port 8888, "name:port" on that port.
  std::string host;
  // The key of the signing call in hexadecimal: the key itself, "env:NAME" (the environment
  // variable NAME) or "file:PATH" (the file's content, white space trimmed).
  std::string auth_key;
  std::string profile;
  std::string label;

  // Beyond the setting: the trust anchors (PEM file) for the service's TLS certificate in
  // place of the system's (empty: the system's), the proxy function (wayfind::GetURL when
  // empty), and time limits.
  std::string trust_file;
  std::function<wayfind::Answer(std::string_view url)> proxy;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds timeout{120};
};

struct Name {
  std::string common_name, serial_number, country, organization, organizational_unit, locality, province,
      street_address,
      postal_code;  // several values of one kind are joined with ","
};

struct CertificateInfo {
  Name subject;
  Name issuer;
  std::string serial_number;      // decimal
  std::vector<std::string> sans;  // DNS names, IP addresses, e-mail addresses, URIs
  std::chrono::system_clock::time_point not_before, not_after;
  std::string signature_algorithm;  // OpenSSL's long name, e.g. "ecdsa-with-SHA256"
  std::string authority_key_id;     // hexadecimal, upper case, ":" between bytes
  std::string subject_key_id;
  std::string raw_pem;
};

// The machine's certificate stores. Writing them usually needs administrative rights.
class MachineCertStore {
 public:
  virtual ~MachineCertStore() = default;
  // Adds one certificate (PEM) to the store named "root" or "ca". A failure of the system's
  // tool reads "could not install certificate: Output: <its output>: <reason>".
  virtual Result<void> Add(std::string_view store, std::string_view certificate_pem) = 0;
};

// The Linux trust store: each certificate is written as "<Name>-<store>.crt" into a folder
// that the system's tool turns into trust anchors, then that tool runs.
class TrustFolderStore : public MachineCertStore {
 public:
  struct Options {
    std::string folder = "/usr/local/share/ca-certificates";
    std::string name = "rurove";
    // Program and arguments, run without a shell; empty runs nothing.
    std::vector<std::string> command = {"update-ca-certificates"};
  };
  TrustFolderStore();
  explicit TrustFolderStore(Options options);
  Result<void> Add(std::string_view store, std::string_view certificate_pem) override;

 private:
  Options options_;
};

// The certificate routine over one set of PEM texts.
class CertManager {
 public:
  virtual ~CertManager() = default;
  virtual Result<CertificateInfo> CertInfo() const = 0;
  // True when the certificate's end of validity minus margin lies before now.
  virtual Result<bool> ExpiresIn(std::chrono::seconds margin) const = 0;
  // Adds the certificate to the machine store of kind.
  virtual Result<void> Install(CaKind kind, MachineCertStore& store) = 0;
  // Saves the selected files (kPemCsr, kPemKey, kPemCert) to the paths of SetPaths.
  virtual Result<void> Persist(PemFiles which) = 0;
  // Has the signing service sign the request; the certificate is kept on success.
  virtual Result<void> Renew(const Remote& remote) = 0;
  // Keeps the paths, every "\" turned into "/".
  virtual void SetPaths(const Paths& paths) = 0;

  virtual const std::string& Csr() const = 0;
  virtual const std::string& Key() const = 0;
  virtual const std::string& Cert() const = 0;
};

// A new P-256 key and a PKCS#10 request for it: subject OU=ou (left out when empty), CN=
// common_name; each host a subject alternative name of its kind (IP, e-mail, URI, else DNS).
Result<std::unique_ptr<CertManager>> NewCSR(const std::string& common_name, const std::vector<std::string>& hosts,
                                            const std::string& ou);

// A routine that holds only a certificate (for Install, CertInfo, ExpiresIn).
std::unique_ptr<CertManager> FromCertificate(std::string certificate_pem);

}  // namespace certora
