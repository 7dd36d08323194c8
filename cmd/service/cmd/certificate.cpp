#include "cmd/service/cmd/certificate.h"

#include <string>

#include "certora/ensure.h"
#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/settings.h"

namespace cmd {

namespace {

// A file of the brand box; a missing one reads as empty and is reported by the routine.
std::string brandFile(std::string_view name) {
  auto file = config::GetConfigBox(config::Brand).Find(name);
  return file ? std::string(*file) : std::string();
}

}  // namespace

int CertificateEnsure(const Parsed& parsed) {
  const auto& https = config::server_settings.HTTPS;
  const auto& ssl = config::ssl_settings;

  certora::TrustFolderStore store;
  certora::EnsureOptions options;
  options.RootPem = brandFile("ssl/root.pem");
  options.IntermediatePem = brandFile("ssl/intermediate.pem");
  options.Files = {https.CsrFile, https.KeyFile, https.CertFile};
  options.Remote.Host = ssl.Host;
  options.Remote.AuthKey = ssl.AuthKey;
  options.Remote.Profile = ssl.Profile;
  options.Remote.Label = ssl.Label;
  options.OU = ssl.OU;
  options.Silent = parsed.silent;
  options.Store = &store;
  return certora::EnsureCommand(options);
}

}  // namespace cmd
