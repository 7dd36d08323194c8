// "certificate ensure": installs the authority's root and intermediate certificates and, when
// the server's certificate file is missing, gets a new key and certificate for this machine.
//
// The command fills EnsureOptions from the settings and calls EnsureCommand:
//
//   certora::TrustFolderStore store;  // or one with its own folder and command
//   certora::EnsureOptions o;
//   o.root_pem = <"ssl/root.pem" of the brand box>;     // empty when the box has none
//   o.intermediate_pem = <"ssl/intermediate.pem" of the brand box>;
//   o.files = {https.csr_file, https.key_file, https.cert_file};      // full paths
//   o.remote.host = ssl.host; o.remote.auth_key = ssl.auth_key;
//   o.remote.profile = ssl.profile; o.remote.label = ssl.label; o.ou = ssl.ou;
//   o.silent = --silent; o.store = &store;
//   return certora::EnsureCommand(o);
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "certora/certora.h"

namespace certora {

struct EnsureOptions {
  std::string root_pem;          // the brand box's "ssl/root.pem"; empty when the box has none
  std::string intermediate_pem;  // its "ssl/intermediate.pem"
  Paths files;                   // where the request, key and certificate are saved (full paths)
  certora::Remote remote;        // the signing service: host, auth_key, profile, label (ssl.*)
  std::string ou;                // ssl.ou: the request's organisational unit
  std::string host_name;         // the certificate's name; empty: the machine's host name
  bool silent = false;           // --silent
  MachineCertStore* store = nullptr;
  std::ostream* out = nullptr;                   // where the notices go; standard output when null
  std::chrono::milliseconds resume_delay{5000};  // the wait after a silent failure
};

// The whole sequence; the first failure ends it (nothing done before is undone).
Result<void> Ensure(const EnsureOptions& options);

// The command's run function: the exit status on success and on a silent failure (0, after
// logging the error at Error level, two notices and the wait); without `silent` a failure is
// logged at Fatal level and the process ends with status 1.
int EnsureCommand(const EnsureOptions& options);

}  // namespace certora
