// The start-up sequence that runs before every command's action.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/config/error.h"

namespace config {

struct Layers;

// Registers the boxes, merges the configuration and creates the folders, sets up the logger,
// fills the vendor, ssl and server records, loads the TLS material, checks that plain HTTP or
// HTTPS is enabled and opens the store. The first failure ends the sequence; its text is the
// failing step's context followed by the cause. `config_file` is the --config value (may be empty).
Result<void> NewContext(std::string_view config_file);

// The same sequence over given layers in place of the packed ones (for tests).
Result<void> NewContext(const Layers& layers);

// The token-signing key `server.token_key`. No built-in layer gives it; an installation must set
// its own, so an empty or missing key is refused (an empty key would let anyone make tokens), and so
// is one shorter than kMinTokenKeyBytes.
Result<std::string> RequireTokenKey();

// The shortest token-signing key RequireTokenKey accepts.
inline constexpr std::size_t kMinTokenKeyBytes = 32;

}  // namespace config
