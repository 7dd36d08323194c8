// Test helpers of the certificate routine: a certificate authority made per run, a stub HTTP
// server on loopback, and Debian's `cfssl serve` as the real signing service.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/process.h"

namespace certora::testing {

// A root and an intermediate authority (EC P-256), PEM.
struct TestCA {
  std::string root_pem, root_key;
  std::string intermediate_pem, intermediate_key;
};
TestCA MakeTestCA();

// A leaf certificate signed by the intermediate, for the DNS and IP names given, valid from
// now for `days` (may be negative: ended that many days ago). Returns {certificate, key}.
std::pair<std::string, std::string> IssueLeaf(const TestCA& ca, const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ips, int days);

// A certificate for a PEM certificate request (its subject, key and names), signed by the
// intermediate: what a signing service would answer.
std::string SignCSR(const TestCA& ca, const std::string& csr_pem);

// Whether cert_pem chains to root_pem through intermediate_pem (OpenSSL's verification; the empty
// text when it does, else the reason).
std::string VerifyChain(const std::string& cert_pem, const std::string& intermediate_pem, const std::string& root_pem);
// Whether the certificate's public key is the private key's.
bool KeyFits(const std::string& cert_pem, const std::string& key_pem);

// One request as the stub server read it.
struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const;
};

// A loopback HTTP/1.1 server that answers each request with the raw bytes the handler gives
// (so a test can send broken replies), then closes the connection.
class StubServer {
 public:
  using Handler = std::function<std::string(const Request&)>;
  explicit StubServer(Handler handler);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;

  // A complete reply with a Content-Length.
  static std::string Reply(int status, const std::string& body, const std::string& content_type = "application/json");

 private:
  void Serve();

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound, then released).
int UnusedPort();

// The bytes of a padded standard base64 text, or "<not base64>".
std::string Unbase64(const std::string& text);

// The cfssl program on PATH, or nullopt.
std::optional<std::string> FindCfssl();

// `cfssl serve` on loopback, signing with the intermediate of ca under one auth-key profile.
class CfsslServer {
 public:
  struct Options {
    std::string profile = "Rurove";
    std::string auth_key_hex;                                // the profile's key
    std::optional<std::pair<std::string, std::string>> tls;  // {certificate, key} to serve TLS
  };
  CfsslServer(const std::string& program, const TestCA& ca, const std::filesystem::path& dir, const Options& options);
  CfsslServer(const CfsslServer&) = delete;
  CfsslServer& operator=(const CfsslServer&) = delete;

  int port() const { return port_; }

 private:
  fixtures::Process process_;  // stopped by its process id when the server goes
  int port_ = 0;
};

}  // namespace certora::testing
