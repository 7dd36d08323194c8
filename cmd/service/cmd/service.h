// The service wrapper: registering the program with the machine's service manager, starting and
// stopping it there, and the actions of the `service` commands.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/result/result.h"
#include "pkg/config/error.h"

namespace datastore {
struct ConnectParams;
}

namespace cmd {

struct Parsed;

// What the program registers with the service manager. The commands other than install need
// only the name, which identifies the registered service.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::string executable;                 // install: absolute path of the program to start
  std::vector<std::string> arguments;     // install: the program's arguments
  std::vector<std::string> dependencies;  // install: services started before this one
};

enum class ServiceFault {
  NotInstalled,  // no service of that name is registered
  NotRunning,    // a stop was asked of a service that does not run
  Failed,        // anything else: the manager refused, or could not be asked
};

struct ServiceError {
  ServiceFault fault;
  std::string text;
};

using ServiceResult = result::Kept<void, ServiceError>;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the service to start with the system; "service %s already exists" when one of
  // that name is registered. A registration that cannot be completed is undone.
  virtual ServiceResult Install(const ServiceConfig& config) = 0;
  // Deletes the registration; "service %s is not installed" when there is none.
  virtual ServiceResult Uninstall(const ServiceConfig& config) = 0;
  // Asks for a start and returns without waiting for the service to run.
  virtual ServiceResult Start(const ServiceConfig& config) = 0;
  // Asks for a stop, then waits until the service reports stopped or the manager's stop time-out
  // (plus 100 ms) has passed. The request's own failure is returned, the end of the wait is not.
  virtual ServiceResult Stop(const ServiceConfig& config) = 0;
};

// The service manager of this machine: systemd, with its system unit folder.
std::unique_ptr<ServiceManager> NewServiceManager();

// Started from a console: a terminal on standard input, and not started by systemd (which sets
// INVOCATION_ID for every process of a unit).
bool IsInteractive();

// Started by systemd as a unit's process: INVOCATION_ID set and no terminal on standard input.
bool UnderServiceManager();

// An information entry for the service's log. Under systemd standard error goes to the journal,
// recorded under the service's name (the unit's SyslogIdentifier); "<6>" marks it as information.
void ServiceLog(std::string_view message);

// Name, display name and description from [vendor]. Logs the whole vendor record at Info level.
ServiceConfig GetServiceConfig();

// Checks a configuration as the manager needs it: a name that can name a unit.
config::Result<void> CheckServiceConfig(const ServiceConfig& config);

// The configuration (GetServiceConfig() when none is given), checked; a refusal ends the process
// with the fatal line "getService New err : " and the reason.
ServiceConfig GetService(std::optional<ServiceConfig> config = std::nullopt);

// The arguments of the installed command line: "run", the positional arguments, then
// "--name=value" for each flag given on the command line, ordered by long name. The service
// manager starts the program in a folder of its own, so a relative --config path is made
// absolute against `cwd`.
std::vector<std::string> InstallArguments(const Parsed& parsed, const std::filesystem::path& cwd);

// What the service starts after: the network, and the database server when the store is a
// MariaDB on this machine (a unix socket, or a loopback address or "localhost"), which systemd
// then also brings up first where it is a unit there (Debian's mariadb.service).
std::vector<std::string> ServiceDependencies(const datastore::ConnectParams& store);

// The absolute path of the running program.
config::Result<std::string> ExecutablePath();

// The actions of the service commands over `manager`. Each gives the exit code, or ends the
// process with a fatal log line.
int InstallService(ServiceManager& manager, const Parsed& parsed);
int RemoveService(ServiceManager& manager, const Parsed& parsed);
int StartService(ServiceManager& manager, const Parsed& parsed);
int StopService(ServiceManager& manager, const Parsed& parsed);
int RestartService(ServiceManager& manager, const Parsed& parsed);

// The same over the machine's service manager, as the command tree calls them.
int InstallAction(const Parsed& parsed);
int RemoveAction(const Parsed& parsed);
int StartAction(const Parsed& parsed);
int StopAction(const Parsed& parsed);
int RestartAction(const Parsed& parsed);

}  // namespace cmd
