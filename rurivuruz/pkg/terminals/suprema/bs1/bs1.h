// The "bs1" terminal driver: a plugin that holds the place of a driver for the older Suprema
// terminals. It has no terminal manager and calls no SDK; its Init only records that the driver
// is not compatible with this platform. It also carries the names of that SDK's return codes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Rurivuruz/model/plugin.pb.h"
#include "rurivuruz/pkg/plugins/codes.h"
#include "rurivuruz/pkg/plugins/plugin.h"

namespace rurivuruz::terminals::suprema::bs1 {

// The plugin's name in the plugin registry.
inline constexpr std::string_view kPluginName = "bs1Terminal";
// The plugin's own name, and its key in the terminal-manager registry.
inline constexpr std::string_view kName = "bs1";

class Plugin final : public plugins::Plugin {
 public:
  Plugin();

  Rurivuruz::model::Plugin Details() const override;
  // Returns the state to "not initialized"; the plugin stays initialised, so a later Init
  // changes nothing.
  plugins::Status Exit() override;
  // Marks the plugin incompatible with this platform and enters the key "bs1" without a
  // manager in the terminal-manager registry; gives no manager. Never fails.
  plugins::Result<plugins::Started> Init() override;

 private:
  mutable std::mutex mu_;
  bool initialized_ = false;
  Rurivuruz::model::Plugin details_;
};

// The process's one plugin, made on the first call.
std::shared_ptr<plugins::Plugin> New();

// The SDK's return codes with their names.
const plugins::CodeNames& ReturnCodes();

// A return code of the "bs1" terminal SDK.
using ReturnCode = plugins::Code<&ReturnCodes>;

}  // namespace rurivuruz::terminals::suprema::bs1
