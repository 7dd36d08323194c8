#include "pkg/config/settings.h"

#include "pkg/config/reader.h"

namespace config {

ServerSettings server_settings;
LogSettings log_settings;
VendorSettings vendor_settings;
SSLSettings ssl_settings;
PathSettings path_settings;

Result<void> Decode(const Reader& reader, ServerSettings& out) {
  const Field fields[] = {
      {"address", &out.Address},
      {"access_control_allow_origin", &out.CORS},
      {"developer_tools", &out.DeveloperTools},
      {"http.enable", &out.HTTP.Enable},
      {"http.port", &out.HTTP.Port},
      {"https.enable", &out.HTTPS.Enable},
      {"https.port", &out.HTTPS.Port},
      {"https.csr_file", &out.HTTPS.CsrFile},
      {"https.cert_file", &out.HTTPS.CertFile},
      {"https.key_file", &out.HTTPS.KeyFile},
      {"https.tls_min_version", &out.HTTPS.TLSMinVersion},
  };
  return reader.Decode("server", fields);
}

Result<void> Decode(const Reader& reader, LogSettings& out) {
  const Field fields[] = {
      {"mode", &out.Mode},
      {"level", &out.Level},
      {"console.level", &out.Console.Level},
      {"file.level", &out.File.Level},
      {"file.file_name", &out.File.FileName},
      {"file.rotate", &out.File.Rotate},
      {"file.max_size", &out.File.MaxSize},
      {"file.max_age", &out.File.MaxAge},
      {"file.max_backups", &out.File.MaxBackups},
      {"file.compress", &out.File.Compress},
  };
  return reader.Decode("log", fields);
}

Result<void> Decode(const Reader& reader, VendorSettings& out) {
  const Field fields[] = {
      {"vendor", &out.Vendor},
      {"vendorMainFolder", &out.VendorMainFolder},
      {"vendorInstallDir", &out.VendorInstallDir},
      {"productName", &out.ProductName},
      {"productDisplayName", &out.ProductDisplayName},
      {"productDescription", &out.ProductDescription},
      {"productLink", &out.ProductLink},
  };
  return reader.Decode("vendor", fields);
}

Result<void> Decode(const Reader& reader, SSLSettings& out) {
  const Field fields[] = {
      {"host", &out.Host}, {"authKey", &out.AuthKey}, {"profile", &out.Profile}, {"label", &out.Label}, {"ou", &out.OU},
  };
  return reader.Decode("ssl", fields);
}

Result<void> Decode(const Reader& reader, std::string_view section, PathSettings& out) {
  const Field fields[] = {
      {"config", &out.Config}, {"sslCert", &out.SSLCert}, {"sslKey", &out.SSLKey},
      {"log", &out.Log},       {"data", &out.Data},
  };
  return reader.Decode(section, fields);
}

}  // namespace config
