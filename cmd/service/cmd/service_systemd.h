// The service manager on systemd: a unit file per service in the unit folder, driven through
// systemctl. Both are settings, so that tests run against a temporary folder and a stand-in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/service/cmd/service.h"

namespace cmd {

struct SystemdSettings {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::chrono::milliseconds poll{50};    // how often stop looks whether the service has stopped
  std::chrono::milliseconds extra{100};  // added to the stop time-out
  // How long stop waits, before `extra`. Unset: the unit's own stop time-out as systemd reports
  // it (TimeoutStopUSec), or 20 seconds when it reports none.
  std::optional<std::chrono::milliseconds> stop_timeout;
};

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(SystemdSettings settings = {});

  ServiceResult Install(const ServiceConfig& config) override;
  ServiceResult Uninstall(const ServiceConfig& config) override;
  ServiceResult Start(const ServiceConfig& config) override;
  ServiceResult Stop(const ServiceConfig& config) override;

 private:
  SystemdSettings settings_;
};

// The unit file of a service.
std::string UnitText(const ServiceConfig& config);

// One argument of a unit's command line, by the unit file's rules: in double quotes, with
// backslash escapes, and "%" and "$" doubled so that neither specifiers nor variables expand.
std::string SystemdQuote(std::string_view argument);

// A systemd time span ("90s", "1min 30s", "500ms"); nothing for "infinity" or anything unreadable.
std::optional<std::chrono::milliseconds> ParseTimespan(std::string_view text);

}  // namespace cmd
