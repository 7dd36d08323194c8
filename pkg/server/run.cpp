#include "pkg/server/run.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/server/allocator.h"
#include "pkg/server/connections.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/listener.h"
#include "pkg/server/middleware/cors.h"
#include "pkg/server/router.h"

namespace server {

namespace {

void serveHTTP(RunParts& parts) {
  auto connections = GetConnections();
  const auto& http = connections.endpoints().at("http");
  const auto& grpc = connections.endpoints().at("grpc");
  const auto& settings = config::server_settings;
  Handler handler = ConfigHTTP(parts.gateway, http.enable(), settings.developer_tools, config::GetWebBox(config::Brand),
                               grpc.authority(), settings.https.enable);
  config::log.Infof("listen: %s", http.url());
  handler = middleware::AllowCORS(std::move(handler));
  auto bound = parts.listeners.ListenHTTP(BindHost(settings.address), http.port(), std::move(handler), parts.listen);
  if (!bound) config::log.Fatalf("fail to start server: %v", bound.error().text);
}

void serveGRPCandHTTPS(RunParts& parts) {
  auto connections = GetConnections();
  const auto& https = connections.endpoints().at("https");
  const auto& grpc = connections.endpoints().at("grpc");
  if (!https.enable()) return;
  const auto& settings = config::server_settings;
  Handler handler = ConfigHTTP(parts.gateway, https.enable(), settings.developer_tools,
                               config::GetWebBox(config::Brand), grpc.authority(), true);
  // gRPC connections are split off before the handler, so they never pass CORS.
  handler = middleware::AllowCORS(std::move(handler));
  config::log.Infof("listen: %s", https.url());
  config::log.Infof("listen: %s", grpc.url());
  if (!settings.https.cert_pair) config::log.Fatal("fail to start https server: no TLS key pair");
  auto bound = parts.listeners.ListenTLS(BindHost(settings.address), grpc.port(), *settings.https.cert_pair, parts.grpc,
                                         std::move(handler), parts.listen);
  if (!bound) config::log.Fatalf("fail to start https server: %v", bound.error().text);
}

// The self-pipe the stop signals write to: whichever thread takes the signal, the waiting
// one wakes.
int stop_pipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = write(stop_pipe[1], &byte, 1);
}

void waitForStopSignal() {
  if (pipe2(stop_pipe, O_CLOEXEC) != 0)
    config::log.Fatal("command line run : cannot wait for signals: ", std::strerror(errno));
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A client that goes away mid-answer is an error of that write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
}

// The service program: Start logs and starts `run` on a task of its own, which starts the
// listeners; Stop logs. Neither stops the listeners: serving ends with the action.
class ServiceProgram {
 public:
  ServiceProgram(bool interactive, std::function<void(std::string_view)> service_log, RunParts& parts)
      : interactive_(interactive), service_log_(std::move(service_log)), parts_(parts) {}

  void Start() {
    if (interactive_)
      config::log.Info("service started in terminal.");
    else
      service_log_("service started under service manager.");
    run_ = std::thread([this] { run(); });
  }

  void Stop() {
    if (interactive_)
      config::log.Info("service stopped in terminal.");
    else
      service_log_("service stopped");
    if (run_.joinable()) run_.join();
  }

 private:
  void run() {
    if (interactive_)
      config::log.Info("service run in terminal.");
    else
      service_log_("service run service manager.");
    Run(parts_);
  }

  bool interactive_;
  std::function<void(std::string_view)> service_log_;
  RunParts& parts_;
  std::thread run_;
};

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    config::log.Warn("cannot raise the open file limit from ", static_cast<unsigned long long>(was), ": ",
                     std::strerror(errno));
}

void Run(RunParts& parts) {
  // Each connection is a descriptor: the usual soft limit of 1,024 stalls a busy server.
  RaiseOpenFileLimit();
  KeepMemoryReturnable();
  // The gRPC host is there before the listeners: the TLS listener serves its calls.
  if (GetConnections().endpoints().at("https").enable() && parts.grpc == nullptr)
    config::log.Fatal("fail to start https server: the gRPC server did not start");
  serveHTTP(parts);
  serveGRPCandHTTPS(parts);
  parts.listeners.Start();
}

void Shutdown(RunParts& parts) { parts.listeners.Stop(); }

StopBound::StopBound(Options options) : options_(std::move(options)) {}

StopBound::~StopBound() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void StopBound::Arm() {
  std::lock_guard lock(mutex_);
  if (watchdog_.joinable() || done_) return;
  const auto until = std::chrono::steady_clock::now() + options_.grace;
  watchdog_ = std::thread([this, until] { watch(until); });
}

void StopBound::watch(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  if (wake_.wait_until(lock, until, [this] { return done_; })) return;
  // Held to the end: whatever still runs is left as it is, and the process ends here.
  std::vector<std::string> running = options_.running ? options_.running() : std::vector<std::string>{};
  std::string names;
  for (const std::string& call : running) names += (names.empty() ? "" : ", ") + call;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.grace).count();
  config::log.Warnf("stop: %d calls still running after %ds are abandoned: %s", running.size(), seconds,
                    names.empty() ? std::string("(none in the chain)") : names);
  // Idle connections close now; one an abandoned call holds ends with the process, its
  // transaction never committed.
  if (options_.close_store) options_.close_store();
  std::fflush(nullptr);
  std::_Exit(0);
}

int RunAction(bool interactive, std::function<void(std::string_view)> service_log, RunParts& parts) {
  waitForStopSignal();
  ServiceProgram program(interactive, std::move(service_log), parts);
  program.Start();
  char byte = 0;
  while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (parts.stop != nullptr) parts.stop->Arm();
  program.Stop();
  Shutdown(parts);
  return 0;
}

}  // namespace server
