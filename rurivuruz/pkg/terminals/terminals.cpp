/*
 * Supplies what terminal drivers share: fixed error values, the one registry of managers and the
 * text a terminal's key is derived from.
 */
#include "rurivuruz/pkg/terminals/terminals.h"

namespace rurivuruz::terminals {

const plugins::Error& NotImplemented() {
  // Made at the first call, so other static initialisers may use it too.
  static const plugins::Error e("not implemented");
  return e;
}

const plugins::Error& NotSupported() {
  static const plugins::Error e("not supported");
  return e;
}

const plugins::Error& NotConnected() {
  static const plugins::Error e("not conected");
  return e;
}

plugins::Registry<std::shared_ptr<Manager>>& Managers() {
  static plugins::Registry<std::shared_ptr<Manager>> registry;
  return registry;
}

plugins::Result<std::string> ConnectionString(const rm::Terminal* terminal) {
  if (terminal == nullptr) return std::unexpected(plugins::Error("terminal can't be null"));
  std::string driver;
  // A number without a name, such as 7, becomes "7".
  if (rm::Driver_IsValid(terminal->driver())) driver = rm::Driver_Name(terminal->driver());
  if (driver.empty()) driver = std::to_string(terminal->driver());
  return driver + ";" + terminal->ip() + ";" + std::to_string(terminal->port());
}

}  // namespace rurivuruz::terminals
