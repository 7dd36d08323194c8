// Installs the process-wide logger into start-up: its first set-up, the rebuild from [log] and
// the command-line flags, and the Warn and Fatal lines of start-up.
#pragma once

namespace config {

void InstallLogger();

}  // namespace config
