/*
 * Builds the protobuf record a driver's plugin starts with, and keeps the plugin registry in a
 * function-local static, which C++ makes once, on the first call, even with threads.
 */
#include "rurivuruz/pkg/plugins/plugin.h"

#include <string>

namespace rurivuruz::plugins {

Rurivuruz::model::Plugin NotInitialized(Rurivuruz::model::PluginType type, std::string_view name) {
  Rurivuruz::model::Plugin details;
  details.set_type(type);
  details.set_status(Rurivuruz::model::STATUS_NOT_INITIALIZED);
  details.set_name(std::string(name));
  details.set_message(std::string(kNotInitialized));
  return details;
}

Registry<std::shared_ptr<Plugin>>& Plugins() {
  static Registry<std::shared_ptr<Plugin>> registry;
  return registry;
}

}  // namespace rurivuruz::plugins
