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
  const auto& https = config::server_settings.https;
  const auto& ssl = config::ssl_settings;

  certora::TrustFolderStore store;
  certora::EnsureOptions options;
  options.root_pem = brandFile("ssl/root.pem");
  options.intermediate_pem = brandFile("ssl/intermediate.pem");
  options.files = {https.csr_file, https.key_file, https.cert_file};
  options.remote.host = ssl.host;
  options.remote.auth_key = ssl.auth_key;
  options.remote.profile = ssl.profile;
  options.remote.label = ssl.label;
  options.ou = ssl.ou;
  options.silent = parsed.silent;
  options.store = &store;
  return certora::EnsureCommand(options);
}

}  // namespace cmd
