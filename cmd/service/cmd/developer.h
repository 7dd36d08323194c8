// The developer command: switching the developer tools (the web box served at "/") on and off
// in the site configuration file, and opening the server's address in the browser.
#pragma once

#include <string>

#include "pkg/config/error.h"

namespace cmd {

struct Parsed;

// Writes server.developer_tools = enable into <config folder>/app.toml, keeping every other
// setting of that file (keys in lower case), and prints whether the tools are now on.
config::Result<void> ActivateTools(bool enable);

// The address of the developer tools: the TLS listener's, else the plain HTTP listener's.
// A TLS address of "127.0.0.1" or "localhost" is replaced by the machine's host name.
config::Result<std::string> ToolsURL();

// Opens ToolsURL() with the desktop's handler, without waiting for the browser.
config::Result<void> OpenTools(bool open);

// The action of `developer`: --enable, else --open, else its help.
int DeveloperAction(const Parsed& parsed);

}  // namespace cmd
