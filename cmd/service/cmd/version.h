#pragma once

namespace cmd {

// The action of `version`: the four lines of the version block on standard output.
void PrintVersion();

}  // namespace cmd
