// Why a server's certificate is refused. The driver reports a refused certificate only as a
// connection that failed, so after such a failure the session makes the same start once more by
// itself: a pre-login asking for encryption, then the TLS handshake inside pre-login packets,
// against the same trust anchors and host name. It stops before any login is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mssql {

// The certificate check's failure ("unable to get local issuer certificate", "hostname
// mismatch", ...), or empty when the server cannot be reached, offers no encryption or its
// certificate passes.
std::string CertificateFault(const std::string& host, std::uint32_t port, const std::string& roots_pem,
                             std::chrono::seconds timeout);

}  // namespace mssql
