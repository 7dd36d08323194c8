// The BioStar 2 terminal driver: its plugin, entered as "bs2Terminal" in the plugin registry.
//
// Init starts the SDK (Sdk, sdk.h) and gives the driver's terminal manager, which it also enters
// under "bs2" in the terminal-manager registry. The terminals connect over the SDK; Connect,
// Disconnect, IsAlive, SetTime, GetTime, the user operations SetUsers, DeleteUser and
// DeleteUsers, and GetLogs, DeleteLogs and the work code operations work; every other operation
// answers "not implemented". On this platform the SDK is UnavailableSdk, so Init fails and says
// why.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "Rurivuruz/model/plugin.pb.h"
#include "rurivuruz/pkg/plugins/plugin.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/sdk.h"
#include "rurivuruz/pkg/terminals/terminals.h"

namespace rurivuruz::terminals::suprema::bs2 {

// The plugin's name in the plugin registry.
inline constexpr std::string_view kPluginName = "bs2Terminal";
// The plugin's own name, and its key in the terminal-manager registry.
inline constexpr std::string_view kName = "bs2";

using ManagerRegistry = plugins::Registry<std::shared_ptr<terminals::Manager>>;

class Plugin final : public plugins::Plugin {
 public:
  // Drives its terminals through sdk; the manager of a successful Init is entered in managers.
  explicit Plugin(std::shared_ptr<Sdk> sdk, ManagerRegistry& managers = terminals::Managers());

  Rurivuruz::model::Plugin Details() const override;
  // Returns the state to "not initialized"; the started SDK and the manager stay, and a later
  // Init gives the same manager without changing the state.
  plugins::Status Exit() override;
  // Starts the SDK once and gives the std::shared_ptr<terminals::Manager>. A failed start leaves
  // STATUS_ERROR with its text and no manager, and the next Init tries again.
  plugins::Result<plugins::Started> Init() override;

 private:
  mutable std::mutex mu_;
  const std::shared_ptr<Sdk> sdk_;
  ManagerRegistry& managers_;
  bool initialized_ = false;
  std::shared_ptr<terminals::Manager> manager_;
  Rurivuruz::model::Plugin details_;
};

// The process's one plugin, made on the first call, over the SDK this platform has.
std::shared_ptr<plugins::Plugin> New();

}  // namespace rurivuruz::terminals::suprema::bs2
