// The plugin a driver offers, and the registry in which drivers are found by name.
//
// Each driver keeps one plugin object for the life of the process and enters it here at
// start-up. A caller looks it up by name, calls Init (which starts the vendor's SDK, gives the
// driver's manager and enters that manager in the registry of its kind) and then works with the
// manager. Nothing in the running program does so: it reaches terminals through the biometric
// identity service.
//
//   if (auto plugin = plugins::Plugins().Find("bs2Terminal")) {
//     auto started = (*plugin)->Init();
//     ...
//   }
#pragma once

#include <any>
#include <memory>
#include <string_view>
#include <utility>

#include "Rurivuruz/model/plugin.pb.h"
#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/plugins/registry.h"

namespace rurivuruz::plugins {

// Texts of a plugin's state.
inline constexpr std::string_view kNotInitialized = "not initialized";
inline constexpr std::string_view kAllGood = "all good and fine";

// What a started driver gives: its manager, or nothing. A type of its own that converts from
// nothing, rather than a bare std::any in the Result: std::any takes any copyable value, the
// Result holding it too, and clang cannot then tell whether such a Result copies.
struct Started {
  Started() = default;
  template <class M>
  static Started Of(std::shared_ptr<M> manager) {
    Started started;
    started.manager = std::move(manager);
    return started;
  }

  std::any manager;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // A copy of the plugin's state.
  virtual Rurivuruz::model::Plugin Details() const = 0;
  // Stops the driver when it was started; its state reads "not initialized" again.
  virtual Status Exit() = 0;
  // Starts the driver once and gives its manager: a std::shared_ptr<devices::Manager> or a
  // std::shared_ptr<terminals::Manager>, or nothing for a driver that has none.
  virtual Result<Started> Init() = 0;
};

// The state a plugin starts with: its type and name, STATUS_NOT_INITIALIZED, "not initialized".
Rurivuruz::model::Plugin NotInitialized(Rurivuruz::model::PluginType type, std::string_view name);

// The process-wide plugin registry, by plugin name.
Registry<std::shared_ptr<Plugin>>& Plugins();

}  // namespace rurivuruz::plugins
