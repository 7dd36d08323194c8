// Where start-up meets the process-wide logger. The logger lives beside this package and is wired
// in by installing these hooks; until then start-up uses a plain console stand-in with the same
// visible effect as the logger's first set-up (coloured text on standard output).
#pragma once

#include <string>
#include <string_view>

#include "pkg/config/error.h"

namespace config {

// The two command-line inputs of the logger set-up, noted by the command tree before start-up.
struct LoggerFlags {
  bool terminal_given = false;  // --terminal was on the command line
  bool terminal = false;        // its value
  std::string level;            // --level when given; empty leaves the configured level
};

extern LoggerFlags logger_flags;

struct LogHooks {
  // Step 3 of start-up: rebuilds the logger from [log] (log_settings, path_settings.log) and
  // logger_flags. Unset: start-up goes on with the first set-up.
  Result<void> (*set_logger)() = nullptr;
  // A Warn entry on the process-wide logger.
  void (*warn)(std::string_view message) = nullptr;
  // A Fatal entry; the process ends with exit status 1 after it.
  void (*fatal)(std::string_view message) = nullptr;
};

// Installs the logger's hooks (the lead wires the logger here).
void SetLogHooks(const LogHooks& hooks);
const LogHooks& GetLogHooks();

void Warn(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

}  // namespace config
