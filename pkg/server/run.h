// The serving side of the program: both listeners, and the run command that serves until
// Ctrl-C or SIGTERM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/server/listener.h"
#include "pkg/server/router.h"

namespace server {

class GrpcHost;
class Listeners;

// The bound on a stop. Armed at the stop signal, it gives the process `grace` to end on its own;
// then it abandons the calls still running (one Warn line names them), closes the store and ends
// the process with exit code 0. Destroyed before then, it does nothing: main keeps it until
// everything that serves calls is gone.
class StopBound {
 public:
  struct Options {
    std::chrono::milliseconds grace = std::chrono::seconds(8);
    std::function<std::vector<std::string>()> running;  // the calls in hand, each named
    std::function<void()> close_store;
  };
  explicit StopBound(Options options);
  ~StopBound();
  StopBound(const StopBound&) = delete;
  StopBound& operator=(const StopBound&) = delete;

  // Starts the count; a second call changes nothing.
  void Arm();

 private:
  void watch(std::chrono::steady_clock::time_point until);

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watchdog_;
};

// What the run command serves with. main builds every part and keeps it until RunAction has
// returned.
struct RunParts {
  Listeners& listeners;            // both listeners are opened on it
  GatewayFactory gateway;          // the REST gateway of both listener trees
  const GrpcHost* grpc = nullptr;  // the TLS listener's gRPC calls; needed when HTTPS is enabled
  StopBound* stop = nullptr;       // armed at the stop signal, when given
  ListenOptions listen;            // the time-outs and limits of both listeners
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
// arms the stop bound, stops accepting and cuts the open connections; gives exit code 0.
int RunAction(bool interactive, std::function<void(std::string_view)> service_log, RunParts& parts);

}  // namespace server
