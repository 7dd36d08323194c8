// Fingerprint terminals as drivers offer them: the terminal manager and terminal interfaces,
// the registry of terminal managers, the connection text of a terminal and the fixed errors a
// terminal driver answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Rurivuruz/model/log.pb.h"
#include "Rurivuruz/model/network.pb.h"
#include "Rurivuruz/model/scanning.pb.h"
#include "Rurivuruz/model/schedule.pb.h"
#include "Rurivuruz/model/terminal.pb.h"
#include "Rurivuruz/model/terminalinformation.pb.h"
#include "Rurivuruz/model/terminalstatus.pb.h"
#include "Rurivuruz/model/user.pb.h"
#include "Rurivuruz/model/userinformation.pb.h"
#include "Rurivuruz/model/workcode.pb.h"
#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/plugins/registry.h"

namespace rurivuruz::terminals {

namespace rm = ::Rurivuruz::model;

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using UserIds = std::vector<std::uint32_t>;

// "not implemented": the answer of an operation a driver does not carry out.
const plugins::Error& NotImplemented();
// "not supported".
const plugins::Error& NotSupported();
// "not conected".
const plugins::Error& NotConnected();

// One terminal at one address. A time or duration may be none; each driver says what it does
// then.
class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual plugins::Status CancelEnroll() = 0;
  virtual plugins::Status Connect() = 0;
  virtual plugins::Status DeleteLogs() = 0;
  virtual plugins::Status DeleteSchedules() = 0;
  virtual plugins::Status DeleteUser(const UserIds& ids) = 0;
  virtual plugins::Status DeleteUsers() = 0;
  virtual plugins::Status DeleteWorkcodes() = 0;
  virtual plugins::Status Disable() = 0;
  virtual plugins::Status Disconnect() = 0;
  virtual plugins::Status Enable() = 0;
  virtual plugins::Result<rm::Scanning> Enroll() = 0;
  virtual plugins::Status FactoryDefault() = 0;
  // The logs since that time.
  virtual plugins::Result<std::vector<rm::Log>> GetLogs(std::optional<Time> since) = 0;
  virtual plugins::Result<rm::Network> GetNetwork() = 0;
  virtual plugins::Result<rm::Scanning> GetScannerState() = 0;
  virtual plugins::Result<std::vector<rm::Schedule>> GetSchedules() = 0;
  virtual plugins::Result<rm::TerminalInformation> GetSystemInformation() = 0;
  virtual plugins::Result<Time> GetTime() = 0;
  virtual plugins::Result<std::vector<rm::User>> GetUser(const UserIds& ids) = 0;
  virtual plugins::Result<rm::UserInformation> GetUserInformation() = 0;
  virtual plugins::Result<std::vector<rm::User>> GetUsers() = 0;
  virtual plugins::Result<std::vector<rm::Workcode>> GetWorkcodes() = 0;
  virtual plugins::Result<std::vector<rm::Log>> ImportLogs(std::optional<Time> since) = 0;
  virtual plugins::Result<bool> IsAlive() = 0;
  virtual plugins::Status OpenRelay(std::optional<Duration> duration) = 0;
  virtual plugins::Status ReSetUser(const std::vector<rm::User>& users) = 0;
  virtual plugins::Status ReSetUsers(const std::vector<rm::User>& users) = 0;
  virtual plugins::Status Restart() = 0;
  virtual plugins::Result<std::vector<std::string>> SearchDevices() = 0;
  virtual plugins::Status SetLog(const rm::Log& log) = 0;
  virtual plugins::Status SetNetwork(const rm::Network& network) = 0;
  virtual plugins::Status SetSchedules(const std::vector<rm::Schedule>& schedules) = 0;
  virtual plugins::Status SetSystemInformation(const rm::TerminalInformation& information) = 0;
  virtual plugins::Status SetTime(std::optional<Time> time, std::string_view text) = 0;
  virtual plugins::Status SetUsers(const std::vector<rm::User>& users) = 0;
  virtual plugins::Status SetWorkcodes(const std::vector<rm::Workcode>& workcodes) = 0;
  virtual plugins::Status ShutDown() = 0;
  virtual plugins::Status StartEnroll() = 0;
  virtual plugins::Result<rm::TerminalStatus> Status() = 0;
  virtual plugins::Status SyncUsers(const std::vector<rm::User>& users) = 0;
};

// Terminals by key: the derived identifier of their connection text.
using TerminalMap = std::map<std::string, std::shared_ptr<Terminal>>;

// The terminals of one driver.
class Manager {
 public:
  virtual ~Manager() = default;

  // The terminal at that address, made when the manager has none under its key.
  virtual plugins::Result<std::shared_ptr<Terminal>> Add(const rm::Terminal& terminal) = 0;
  // The number of terminals held.
  virtual int Count() = 0;
  // Forgets the terminal at that address.
  virtual plugins::Status Remove(const rm::Terminal& terminal) = 0;
  // The terminals held: handles of the manager's terminals, not the map it keeps.
  virtual plugins::Result<TerminalMap> Terminals() = 0;
};

// The process-wide terminal-manager registry, by driver key. An entry may hold no manager (a
// driver that cannot serve on this platform enters its key so), so a caller checks the handle.
plugins::Registry<std::shared_ptr<Manager>>& Managers();

// "<driver>;<ip>;<port>": the name of the terminal's driver (its number when the value has no
// name), its address and its port. Without a terminal: "terminal can't be null".
plugins::Result<std::string> ConnectionString(const rm::Terminal* terminal);

}  // namespace rurivuruz::terminals
