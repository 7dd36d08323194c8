// "certificate ensure": installs the authority's root and intermediate certificates and, when
// the server's certificate file is missing, gets a new key and certificate for this machine.
//
// The command fills EnsureOptions from the settings and calls EnsureCommand:
//
//   certora::TrustFolderStore store;  // or one with its own folder and command
//   certora::EnsureOptions o;
//   o.RootPem = <"ssl/root.pem" of the brand box>;     // empty when the box has none
//   o.IntermediatePem = <"ssl/intermediate.pem" of the brand box>;
//   o.Files = {https.CsrFile, https.KeyFile, https.CertFile};      // full paths
//   o.Remote.Host = ssl.Host; o.Remote.AuthKey = ssl.AuthKey;
//   o.Remote.Profile = ssl.Profile; o.Remote.Label = ssl.Label; o.OU = ssl.OU;
//   o.Silent = --silent; o.Store = &store;
//   return certora::EnsureCommand(o);
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "certora/certora.h"

namespace certora {

struct EnsureOptions {
  std::string RootPem;          // the brand box's "ssl/root.pem"; empty when the box has none
  std::string IntermediatePem;  // its "ssl/intermediate.pem"
  Paths Files;                  // where the request, key and certificate are saved (full paths)
  certora::Remote Remote;       // the signing service: Host, AuthKey, Profile, Label (ssl.*)
  std::string OU;               // ssl.ou: the request's organisational unit
  std::string HostName;         // the certificate's name; empty: the machine's host name
  bool Silent = false;          // --silent
  MachineCertStore* Store = nullptr;
  std::ostream* Out = nullptr;                  // where the notices go; standard output when null
  std::chrono::milliseconds ResumeDelay{5000};  // the wait after a silent failure
};

// The whole sequence; the first failure ends it (nothing done before is undone).
Result<void> Ensure(const EnsureOptions& options);

// The command's run function: the exit status on success and on a silent failure (0, after
// logging the error at Error level, two notices and the wait); without Silent a failure is
// logged at Fatal level and the process ends with status 1.
int EnsureCommand(const EnsureOptions& options);

}  // namespace certora
