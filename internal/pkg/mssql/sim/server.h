// One connection of the stand-in, from the pre-login exchange to the client's goodbye.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/pkg/mssql/sim/catalogue.h"

namespace mssql::sim {

struct Settings {
  std::string user;
  std::string password;
  SSL_CTX* tls = nullptr;              // null: encryption is refused
  bool silent = false;                 // take connections and never answer
  std::chrono::milliseconds delay{0};  // how long statements containing delay_match wait
  std::string delay_match;
  const Catalogue* catalogue = nullptr;
};

// JSON lines of what arrived: pre-login, login (with its password: this is a test stand-in),
// statements with their parameters' types and values. No file: nothing is written.
class Recorder {
 public:
  explicit Recorder(const std::string& path);
  void Write(const std::string& json_line);

 private:
  std::mutex mu_;
  std::ofstream out_;
  bool on_ = false;
};

// Serves one accepted connection until the client leaves; closes fd.
void Serve(int fd, const Settings& settings, Recorder& recorder);

// A TLS 1.2 context with the certificate chain and key; nullptr with *error set on failure.
SSL_CTX* MakeTlsContext(const std::string& cert_file, const std::string& key_file, std::string* error);

}  // namespace mssql::sim
