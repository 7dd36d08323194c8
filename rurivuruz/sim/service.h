// The simulator's gRPC server: every service of the biometric identity service's contract,
// over TLS, backed by the store.
#pragma once

#include <string>

#include "rurivuruz/sim/store.h"

namespace sim {

struct ServerOptions {
  std::string listen = "127.0.0.1:46842";  // the address the system dials; port 0 picks a free one
  std::string cert_file;                   // PEM certificate (chain) of the simulator
  std::string key_file;                    // PEM private key
};

// Serves until SIGTERM or SIGINT, then shuts down and returns 0. Once listening it prints
// "rurivuruz-sim listening on <host>:<port>" on stdout, so a starter can wait for that line and
// learn the port. Throws Failure when it cannot start (no certificate, address in use, ...).
int Serve(Store& store, const ServerOptions& options);

// Splits host:port ("[::1]:46842" for IPv6) and refuses addresses that are not loopback: the
// simulator holds biometric data and checks no caller, so it never listens on a network.
void CheckListenAddress(const std::string& listen, std::string* host, int* port);

}  // namespace sim
