// The drivers this program carries. Each enters its plugin in the plugin registry; nothing more
// happens at start-up (no SDK is loaded or called, no manager is made).
#pragma once

namespace rurivuruz::drivers {

// Called by main before the command runs. The drivers are listed here rather than registering
// themselves from static initialisers, which a static library would drop unreferenced. A name
// already in the registry keeps its plugin, so a second call changes nothing.
void RegisterDrivers();

}  // namespace rurivuruz::drivers
