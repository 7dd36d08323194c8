/*
 * Defines the process-wide settings records and maps configuration keys to their members. Each
 * Decode overload lists key and member pairs and leaves lookup and conversion to Reader::Decode,
 * so members without an entry keep their value. ReadSecret and ReadPort do not touch the reader:
 * they interpret text that a caller took from a setting.
 */
#include "pkg/config/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "pkg/config/reader.h"

namespace config {

// These start with the defaults of their types. Nothing here locks them, so they have to be filled
// before other threads read them.
ServerSettings server_settings;
LogSettings log_settings;
VendorSettings vendor_settings;
SSLSettings ssl_settings;
PathSettings path_settings;

// The dotted keys reach into subtables: "http.enable" is `enable` under [server.http]. A new
// setting needs an entry here as well as a member, or its value in the file is ignored without an
// error. The member's type must be one that Target holds.
Result<void> Decode(const Reader& reader, ServerSettings& out) {
  const Field fields[] = {
      {"address", &out.address},
      {"access_control_allow_origin", &out.cors},
      {"developer_tools", &out.developer_tools},
      {"max_export_bytes", &out.max_export_bytes},
      {"max_reply_bytes", &out.max_reply_bytes},
      {"first_request_seconds", &out.first_request_seconds},
      {"connections_per_address", &out.connections_per_address},
      {"max_connections", &out.max_connections},
      {"new_connections_per_second", &out.new_connections_per_second},
      {"handshakes_per_address", &out.handshakes_per_address},
      {"max_handshakes", &out.max_handshakes},
      {"idle_seconds", &out.idle_seconds},
      {"pressed_idle_seconds", &out.pressed_idle_seconds},
      {"pressure_percent", &out.pressure_percent},
      {"refused_idle_seconds", &out.refused_idle_seconds},
      {"max_unread_reply_bytes", &out.max_unread_reply_bytes},
      {"max_unread_reply_bytes_per_client", &out.max_unread_reply_bytes_per_client},
      {"lease_seconds", &out.lease_seconds},
      {"max_credentials_per_write", &out.max_credentials_per_write},
      {"trusted_proxies", &out.trusted_proxies},
      {"kept_reply_bytes", &out.kept_reply_bytes},
      {"max_concurrent_exports", &out.max_concurrent_exports},
      {"max_waiting_exports", &out.max_waiting_exports},
      {"export_wait_seconds", &out.export_wait_seconds},
      {"max_form_fields", &out.max_form_fields},
      {"max_form_bytes", &out.max_form_bytes},
      {"max_query_filters", &out.max_query_filters},
      {"max_query_sorters", &out.max_query_sorters},
      {"max_filter_value_bytes", &out.max_filter_value_bytes},
      {"call_deadline_seconds", &out.call_deadline_seconds},
      {"http.enable", &out.http.enable},
      {"http.port", &out.http.port},
      {"https.enable", &out.https.enable},
      {"https.port", &out.https.port},
      {"https.csr_file", &out.https.csr_file},
      {"https.cert_file", &out.https.cert_file},
      {"https.key_file", &out.https.key_file},
      {"https.tls_min_version", &out.https.tls_min_version},
  };
  return reader.Decode("server", fields);
}

Result<void> Decode(const Reader& reader, LogSettings& out) {
  const Field fields[] = {
      {"mode", &out.mode},
      {"level", &out.level},
      {"console.level", &out.console.level},
      {"file.level", &out.file.level},
      {"file.file_name", &out.file.file_name},
      {"file.rotate", &out.file.rotate},
      {"file.max_size", &out.file.max_size},
      {"file.max_age", &out.file.max_age},
      {"file.max_backups", &out.file.max_backups},
      {"file.compress", &out.file.compress},
  };
  return reader.Decode("log", fields);
}

// The mixed-case spellings are for the reader of this table only; the lookup lowers them, so
// "vendorMainFolder" finds vendormainfolder.
Result<void> Decode(const Reader& reader, VendorSettings& out) {
  const Field fields[] = {
      {"vendor", &out.vendor},
      {"vendorMainFolder", &out.vendor_main_folder},
      {"vendorInstallDir", &out.vendor_install_dir},
      {"productName", &out.product_name},
      {"productDisplayName", &out.product_display_name},
      {"productDescription", &out.product_description},
      {"productLink", &out.product_link},
  };
  return reader.Decode("vendor", fields);
}

Result<void> Decode(const Reader& reader, SSLSettings& out) {
  const Field fields[] = {
      {"host", &out.host}, {"authKey", &out.auth_key}, {"profile", &out.profile}, {"label", &out.label},
      {"ou", &out.ou},
  };
  return reader.Decode("ssl", fields);
}

// The prefixes are matched exactly, lower case included, so "ENV:X" is returned as a literal
// value. A literal that itself begins with "env:" or "file:" can't be written directly.
Result<std::string> ReadSecret(std::string_view key, const std::string& value) {
  if (value.starts_with("env:")) {
    const std::string name = value.substr(4);
    // getenv gives null only for a variable that isn't set; one set to empty text is returned as
    // an empty secret without an error.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return Fail(std::string(key) + ": environment variable " + name + " is not set");
    return std::string(v);
  }
  if (value.starts_with("file:")) {
    const std::string path = value.substr(5);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf()))
      return Fail(std::string(key) + ": cannot read " + path + ": " + std::generic_category().message(errno));
    std::string text = content.str();
    const auto first = text.find_first_not_of(" \t\r\n");
    // Content of white space alone gives an empty result and no error. Without this return, substr
    // would throw, since its start would be npos.
    if (first == std::string::npos) return std::string();
    // For " abc\n" the first kept character is at 1 and the last at 3, so the length is 3 - 1 + 1
    // = 3. White space inside the secret stays.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  }
  return value;
}

// The whole text must be digits: "80 " leaves a rest, and from_chars refuses a sign or empty text.
// "70000" parses but fails the range test, which is why the value is read into 32 bits and not 16.
Result<std::uint32_t> ReadPort(std::string_view key, const std::string& text) {
  std::uint32_t port = 0;
  const char* end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(text.data(), end, port);
      ec != std::errc() || p != end || port == 0 || port > 65535)
    return Fail(std::string(key) + " is not a port number: \"" + text + "\"");
  return port;
}

// The section is an argument because its name depends on the platform. `executable` has no entry,
// so a configuration file can't set it through this decode.
Result<void> Decode(const Reader& reader, std::string_view section, PathSettings& out) {
  const Field fields[] = {
      {"config", &out.config}, {"sslCert", &out.ssl_cert}, {"sslKey", &out.ssl_key},
      {"log", &out.log},       {"data", &out.data},
  };
  return reader.Decode(section, fields);
}

}  // namespace config
