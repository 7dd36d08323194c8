/*
 * Wires logging into start-up: InstallLogger sets up a first logger, then registers hooks, of
 * which set_logger runs rebuild to replace that logger using the merged configuration, the
 * command-line flags and the log path.
 */
#include "pkg/config/loginstall.h"

#include <string>
#include <string_view>

#include "pkg/config/logger.h"
#include "pkg/config/loghooks.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"

namespace config {

namespace {

Result<void> rebuild() {
  std::expected<LoggerSettings, std::string> section;
  LoggerSettings decoded;
  if (auto ok = Decode(Merged(), decoded); !ok) {
    // A failed decode is handed to SetLogger rather than returned here; only SetLogger's own error
    // makes rebuild fail.
    section = std::unexpected(ok.error().text);
  } else {
    section = std::move(decoded);
  }
  const LogFlags flags{logger_flags.level, logger_flags.terminal_given && logger_flags.terminal};
  auto inForce = SetLogger(std::move(section), flags, path_settings.log);
  if (!inForce) return Fail(inForce.error());
  log_settings = std::move(*inForce);
  return {};
}

}  // namespace

void InstallLogger() {
  InitLogger();
  LogHooks hooks;
  hooks.set_logger = &rebuild;
  hooks.warn = [](std::string_view message) { log.Warn(message); };
  hooks.fatal = [](std::string_view message) { log.Fatal(message); };
  SetLogHooks(hooks);
}

}  // namespace config
