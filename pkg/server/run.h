// The serving side of the program: both listeners, and the run command that serves until
// Ctrl-C or SIGTERM.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/server/router.h"

namespace server {

class GrpcHost;
class Listeners;

// What the run command serves with. main builds every part and keeps it until RunAction has
// returned.
struct RunParts {
  Listeners& listeners;            // both listeners are opened on it
  GatewayFactory gateway;          // the REST gateway of both listener trees
  const GrpcHost* grpc = nullptr;  // the TLS listener's gRPC calls; needed when HTTPS is enabled
};

// Raises the soft limit of open descriptors to the hard limit (a Warn line when it cannot).
// Run does it first.
void RaiseOpenFileLimit();

// Opens the plain listener, then (when HTTPS is enabled) the TLS listener, logging
// "listen: <url>" for each endpoint, and serves on the pool from then on. A listener that
// cannot open ends the process ("fail to start server: ..." or "fail to start https
// server: ...").
void Run(RunParts& parts);

// Stops serving: the pool's threads are joined.
void Shutdown(RunParts& parts);

// The action of the run command, after the service configuration is checked: the service
// program starts (its lines go to the console logger when interactive, else to
// `service_log`), serves until SIGINT or SIGTERM (Ctrl-C, or the service manager's stop),
// stops; gives exit code 0.
int RunAction(bool interactive, std::function<void(std::string_view)> service_log, RunParts& parts);

}  // namespace server
