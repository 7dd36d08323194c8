/*
 * Enters one scanner plugin and two terminal plugins in the shared registry, each under its own
 * package's name constant. The New() calls run even when Add then finds the name taken.
 */
#include "rurivuruz/pkg/drivers/drivers.h"

#include "rurivuruz/pkg/devices/scanners/suprema/suprema.h"
#include "rurivuruz/pkg/plugins/plugin.h"
#include "rurivuruz/pkg/terminals/suprema/bs1/bs1.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/bs2.h"

namespace rurivuruz::drivers {

void RegisterDrivers() {
  plugins::Plugins().Add(devices::scanners::suprema::kName, devices::scanners::suprema::New());
  plugins::Plugins().Add(terminals::suprema::bs1::kPluginName, terminals::suprema::bs1::New());
  plugins::Plugins().Add(terminals::suprema::bs2::kPluginName, terminals::suprema::bs2::New());
}

}  // namespace rurivuruz::drivers
