// The process-wide settings records, filled from the merged configuration at start-up and
// read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/error.h"
#include "pkg/config/logger.h"

namespace config {

class Reader;
struct TLSKeyPair;  // tls.h
class TLSCertPool;  // tls.h

struct HTTPSettings {
  bool Enable = false;
  std::string Port;
};

// The file names are full paths after start-up's TLS step (tls.h), which also reads the files
// and builds the key pair and the pool.
struct HTTPSSettings {
  bool Enable = false;
  std::string Port;
  std::string CsrFile;  // the file name, then its full path
  std::string CsrPem;   // the file's content
  std::string CertFile;
  std::string CertPem;
  std::string KeyFile;
  std::string KeyPem;
  std::string TLSMinVersion;
  std::shared_ptr<const TLSKeyPair> CertPair;   // from CertPem and KeyPem
  std::shared_ptr<const TLSCertPool> CertPool;  // every certificate of CertPem
};

struct ServerSettings {
  std::string Address;
  std::string CORS;
  bool DeveloperTools = false;
  HTTPSettings HTTP;
  HTTPSSettings HTTPS;
};

// The [log] section is the logger's own settings record.
using LogSettings = LoggerSettings;

struct VendorSettings {
  std::string Vendor;
  std::string VendorMainFolder;
  std::string VendorInstallDir;
  std::string ProductName;
  std::string ProductDisplayName;
  std::string ProductDescription;
  std::string ProductLink;
};

struct SSLSettings {
  std::string Host;
  std::string AuthKey;
  std::string Profile;
  std::string Label;
  std::string OU;
};

struct PathSettings {
  std::string Executable;  // folder of the running program
  std::string Config;
  std::string SSLCert;
  std::string SSLKey;
  std::string Log;
  std::string Data;
};

extern ServerSettings server_settings;
extern LogSettings log_settings;
extern VendorSettings vendor_settings;
extern SSLSettings ssl_settings;
extern PathSettings path_settings;

// Section decodes: the named section of `reader` into the record, keys matched without regard to
// case; a section no layer has leaves the record untouched. The error is the decoder's message.
Result<void> Decode(const Reader& reader, ServerSettings& out);  // [server]
Result<void> Decode(const Reader& reader, LogSettings& out);     // [log]
Result<void> Decode(const Reader& reader, VendorSettings& out);  // [vendor]
Result<void> Decode(const Reader& reader, SSLSettings& out);     // [ssl]
// [path.<platform>]; leaves Executable alone.
Result<void> Decode(const Reader& reader, std::string_view section, PathSettings& out);

}  // namespace config
