/*
 * Shares two errors and the manager registry as function-local statics, and merges enumerations by
 * identifier.
 */
#include "rurivuruz/pkg/devices/devices.h"

#include <algorithm>
#include <set>

namespace rurivuruz::devices {

// Callers get a reference to one object because Error::Is does not match a separate error with
// equal text.
const plugins::Error& NotImplemented() {
  static const plugins::Error e("not implemented");
  return e;
}

const plugins::Error& NotSupported() {
  static const plugins::Error e("not supported");
  return e;
}

plugins::Registry<std::shared_ptr<Manager>>& Managers() {
  static plugins::Registry<std::shared_ptr<Manager>> registry;
  return registry;
}

Refreshed Refresh(DeviceList known, const DeviceList& found) {
  Refreshed out;
  if (found.empty()) {
    for (const auto& device : known) (void)device->Close();
    return out;
  }
  std::set<std::string> known_ids;
  for (const auto& device : known) known_ids.insert(device->ID());
  for (const auto& device : found) {
    std::string id = device->ID();
    // The set also takes in new identifiers, so a second find of one is not appended again.
    if (known_ids.insert(id).second) known.push_back(device);
    out.found.insert_or_assign(std::move(id), device);
  }
  // Walking known keeps its order: known C, A with found A, B, C gives C, A, B.
  for (auto& device : known) {
    if (out.found.contains(device->ID())) out.devices.push_back(std::move(device));
  }
  return out;
}

}  // namespace rurivuruz::devices
