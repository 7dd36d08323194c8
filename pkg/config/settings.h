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
  bool enable = false;
  std::string port;
};

// The file names are full paths after start-up's TLS step (tls.h), which also reads the files
// and builds the key pair and the pool.
struct HTTPSSettings {
  bool enable = false;
  std::string port;
  std::string csr_file;  // the file name, then its full path
  std::string csr_pem;   // the file's content
  std::string cert_file;
  std::string cert_pem;
  std::string key_file;
  std::string key_pem;
  std::string tls_min_version;
  std::shared_ptr<const TLSKeyPair> cert_pair;   // from cert_pem and key_pem
  std::shared_ptr<const TLSCertPool> cert_pool;  // every certificate of cert_pem
};

struct ServerSettings {
  std::string address;
  std::string cors;
  bool developer_tools = false;
  // The largest export file a REST reply carries, and the largest other REST reply.
  std::int64_t max_export_bytes = 256 << 20;
  std::int64_t max_reply_bytes = 4 << 20;
  // What one client may hold of the listeners (listener.h, connection_table.h): seconds for a
  // new connection's TLS handshake and first request; connections per client address (0: no
  // bound) and in all (0: three quarters of the open-file limit, never more); new connections
  // one address opens a second once the listeners are busy; TLS handshakes in progress per address and in all; the idle
  // bound of a kept-alive connection, the one it shortens to when the connections near their
  // total (from pressure_percent of it on), and that of a connection whose requests were all
  // refused for their token; reply bytes one HTTP/2 connection, and one client's connections
  // together, hold for a client that does not read them.
  std::int64_t first_request_seconds = 10;
  std::int64_t connections_per_address = 512;
  std::int64_t max_connections = 0;
  std::int64_t new_connections_per_second = 16;
  std::int64_t handshakes_per_address = 64;
  std::int64_t max_handshakes = 512;
  std::int64_t idle_seconds = 120;
  std::int64_t pressed_idle_seconds = 5;
  std::int64_t pressure_percent = 80;
  std::int64_t refused_idle_seconds = 10;
  std::int64_t max_unread_reply_bytes = 64 << 20;
  std::int64_t max_unread_reply_bytes_per_client = 64 << 20;
  // How long what the server keeps in the store for work in progress outlives its last renewal
  // (datastore/lease.h): the most a server that died holds anything up on the others.
  std::int64_t lease_seconds = 15;
  // The most credentials one write to the biometric service may carry: the service hashes about
  // a hundred passwords within a call's deadline.
  std::int64_t max_credentials_per_write = 100;
  // The proxies whose forwarded-for header names the client (client_address.h); none by default.
  std::vector<std::string> trusted_proxies;
  // The memory that replies' arenas keep from one reply to the next, warm for the next list.
  std::int64_t kept_reply_bytes = 64 << 20;
  // How many exports are written at once (0: any number), how many may wait for a turn (each
  // holds a worker), and how long one waits at most (never past its call's deadline).
  std::int64_t max_concurrent_exports = 2;
  std::int64_t max_waiting_exports = 8;
  std::int64_t export_wait_seconds = 60;
  // A form body (the token route's): its fields and its bytes.
  std::int64_t max_form_fields = 100;
  std::int64_t max_form_bytes = 64 << 10;
  // A list request: its filters, its sorters and the bytes of one filter value (0: no bound).
  std::int64_t max_query_filters = 200;
  std::int64_t max_query_sorters = 20;
  std::int64_t max_filter_value_bytes = 4096;
  // The deadline of a call that brings none, in seconds: its waits for others' work, for the
  // store and for outside services end there.
  std::int64_t call_deadline_seconds = 30;
  HTTPSettings http;
  HTTPSSettings https;
};

// The [log] section is the logger's own settings record.
using LogSettings = LoggerSettings;

struct VendorSettings {
  std::string vendor;
  std::string vendor_main_folder;
  std::string vendor_install_dir;
  std::string product_name;
  std::string product_display_name;
  std::string product_description;
  std::string product_link;
};

struct SSLSettings {
  std::string host;
  std::string auth_key;
  std::string profile;
  std::string label;
  std::string ou;
};

struct PathSettings {
  std::string executable;  // folder of the running program
  std::string config;
  std::string ssl_cert;
  std::string ssl_key;
  std::string log;
  std::string data;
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
// A secret setting as it is written: the value itself, "env:NAME" (the environment variable NAME)
// or "file:PATH" (the file's content without surrounding white space). `key` names the setting
// in the errors, which never show the secret: "<key>: environment variable NAME is not set",
// "<key>: cannot read PATH: <reason>".
Result<std::string> ReadSecret(std::string_view key, const std::string& value);

// A port setting written as text: 1 to 65535, else "<key> is not a port number: \"<text>\"".
Result<std::uint32_t> ReadPort(std::string_view key, const std::string& text);

// [path.<platform>]; leaves `executable` alone.
Result<void> Decode(const Reader& reader, std::string_view section, PathSettings& out);

}  // namespace config
