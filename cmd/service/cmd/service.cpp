/*
 * Carries out the service commands on a ServiceManager and builds the configuration they hand to
 * it. Each of the actions at the end creates the machine's manager and passes it to the matching
 * function above, which takes the manager by reference and so does not depend on systemd. Install
 * fills in the executable, arguments and dependencies before the configuration is checked; the
 * other commands work from the checked vendor settings. A failure is reported through a fatal log
 * line that ends the process, so the code after such a line relies on success.
 */
#include "cmd/service/cmd/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cmd/service/cmd/root.h"
#include "cmd/service/cmd/service_systemd.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as absent. Child processes inherit it, which is why the
// callers look at the terminal as well.
bool startedBySystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

// Plain ASCII ranges keep the answer independent of the locale. '/' is not among them, so a name
// cannot lead out of the unit folder.
bool unitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager() { return std::make_unique<SystemdManager>(); }

// Not the opposite of UnderServiceManager: with both a terminal and INVOCATION_ID, or with
// neither, both functions give false.
bool IsInteractive() { return isatty(STDIN_FILENO) == 1 && !startedBySystemd(); }

bool UnderServiceManager() { return startedBySystemd() && isatty(STDIN_FILENO) != 1; }

void ServiceLog(std::string_view message) {
  // The priority mark has to open the line, and the entry is built whole so that it goes out in
  // one write.
  std::string line = "<6>";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

ServiceConfig GetServiceConfig() {
  const config::VendorSettings& v = config::vendor_settings;
  config::log.Info("{" + v.vendor + " " + v.vendor_main_folder + " " + v.vendor_install_dir + " " + v.product_name +
                   " " + v.product_display_name + " " + v.product_description + " " + v.product_link + "}");
  ServiceConfig config;
  config.name = v.product_name;
  config.display_name = v.product_display_name;
  config.description = v.product_description;
  return config;
}

config::Result<void> CheckServiceConfig(const ServiceConfig& config) {
  // Has to come first: front() below needs a name with at least one character.
  if (config.name.empty()) return config::Fail("service name is empty");
  // The name becomes a unit name and a file name in the unit folder.
  bool valid = config.name.size() <= 200 && config.name.front() != '.';
  for (char c : config.name) valid = valid && unitNameChar(c);
  if (!valid)
    return config::Fail("service name \"" + config.name +
                        "\" is not a unit name (letters, digits, ':', '_', '.' and '-', not starting with '.')");
  return {};
}

ServiceConfig GetService(std::optional<ServiceConfig> config) {
  if (!config) config = GetServiceConfig();
  if (auto ok = CheckServiceConfig(*config); !ok) config::log.Fatal("getService New err : " + ok.error().text);
  return std::move(*config);
}

// With the argument site.toml, --config app.toml, --level Debug and the folder /srv/x, the result
// is: run, site.toml, --config=/srv/x/app.toml, --level=Debug.
std::vector<std::string> InstallArguments(const Parsed& parsed, const fs::path& cwd) {
  std::vector<std::string> args{"run"};
  args.insert(args.end(), parsed.args.begin(), parsed.args.end());
  // Ordered by long name: config, level, terminal.
  if (!parsed.config.empty()) {
    fs::path file(parsed.config);
    // Works on the text alone, so the file need not exist and links are not followed: /srv/x with
    // ../a.toml gives /srv/a.toml.
    if (file.is_relative()) file = (cwd / file).lexically_normal();
    args.push_back("--config=" + file.string());
  }
  // Tests level_given rather than the text, so an empty level given on purpose is kept as
  // "--level=".
  if (parsed.level_given) args.push_back("--level=" + parsed.level);
  if (parsed.terminal_given) args.push_back(std::string("--terminal=") + (parsed.terminal ? "true" : "false"));
  return args;
}

std::vector<std::string> ServiceDependencies(const datastore::ConnectParams& store) {
  std::vector<std::string> units{"network-online.target"};
  if (store.driver != "mysql") return units;
  std::string host = store.host;
  // inet_pton does not accept the brackets of an IPv6 address, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  const bool loopback = (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  // Host names other than "localhost" are not looked up, so a name that resolves to this machine
  // does not count as local.
  const bool local = !store.socket.empty() || host.empty() || host == "localhost" || loopback;
  if (local) units.push_back("mariadb.service");
  return units;
}

config::Result<std::string> ExecutablePath() {
  std::error_code ec;
  // The kernel keeps this link, so the result depends neither on how the program was called nor on
  // PATH.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return config::Fail("can't find Executable: " + ec.message());
  return self.string();
}

int InstallService(ServiceManager& manager, const Parsed& parsed) {
  ServiceConfig config = GetServiceConfig();
  auto executable = ExecutablePath();
  if (!executable) config::log.Fatal(executable.error().text);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) config::log.Fatal("cannot get working directory: " + ec.message());
  config.executable = *executable;
  config.arguments = InstallArguments(parsed, cwd);
  // The listeners need the network up, and a start before a local database would fail on the
  // store: the service manager brings both up first.
  auto store = datastore::Instance();
  // Without a store, default connection parameters decide the dependencies, so the install goes
  // on.
  config.dependencies = ServiceDependencies(store ? store->connect_params() : datastore::ConnectParams{});
  // Passing the filled configuration in keeps GetService from starting afresh from the vendor
  // settings, which would lose the executable, arguments and dependencies.
  config = GetService(std::move(config));
  if (auto ok = manager.Install(config); !ok) config::log.Fatal(ok.error().text);
  config::log.Infof("service '%s' successfully installed", config.name);
  return 0;
}

int RemoveService(ServiceManager& manager, const Parsed&) {
  ServiceConfig config = GetService();
  (void)manager.Stop(config);  // a service that does not run is removed all the same
  if (auto ok = manager.Uninstall(config); !ok) config::log.Fatal(ok.error().text);
  config::log.Info("service successfully removed");
  return 0;
}

int StartService(ServiceManager& manager, const Parsed&) {
  ServiceConfig config = GetService();
  if (auto ok = manager.Start(config); !ok) config::log.Fatalf("start service error : %s", ok.error().text);
  config::log.Info("start signal sent to service");
  return 0;
}

int StopService(ServiceManager& manager, const Parsed&) {
  ServiceConfig config = GetService();
  // The service's own process does not stop itself.
  if (UnderServiceManager()) return 0;
  // A service that is not there or not running is where a stop leaves it; a refused request is
  // a failure and is reported as one.
  if (auto ok = manager.Stop(config); !ok && ok.error().fault == ServiceFault::Failed)
    config::log.Fatalf("stop service error : %s", ok.error().text);
  config::log.Info("stop signal sent to service");
  return 0;
}

int RestartService(ServiceManager& manager, const Parsed&) {
  ServiceConfig config = GetService();
  config::log.Info("stopping service...");
  // Unlike in StopService, NotInstalled and NotRunning are fatal here too, so the start below
  // follows only a stop that the manager accepted.
  if (auto ok = manager.Stop(config); !ok) config::log.Fatalf("stop service error : %s", ok.error().text);
  config::log.Info("service stopped");
  config::log.Info("starting service...");
  if (auto ok = manager.Start(config); !ok) config::log.Fatalf("start service error : %s", ok.error().text);
  config::log.Info("service started");
  return 0;
}

// The temporary manager lives until the end of the full expression, so the reference stays valid
// for the whole call.
int InstallAction(const Parsed& parsed) { return InstallService(*NewServiceManager(), parsed); }
int RemoveAction(const Parsed& parsed) { return RemoveService(*NewServiceManager(), parsed); }
int StartAction(const Parsed& parsed) { return StartService(*NewServiceManager(), parsed); }
int StopAction(const Parsed& parsed) { return StopService(*NewServiceManager(), parsed); }
int RestartAction(const Parsed& parsed) { return RestartService(*NewServiceManager(), parsed); }

}  // namespace cmd
