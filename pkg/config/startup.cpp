/*
 * Runs the start-up steps in a fixed order and gives the process its first means of reporting
 * trouble. Both NewContext overloads register the boxes and load the configuration from their own
 * source, then share afterConfig, which decodes the merged values into the process-wide records
 * before the steps that read them. A failing step returns its error wrapped in that step's
 * context, and the steps after it do not run. Warn and Fatal use the installed hooks, or a plain
 * console line while the hook is null.
 */
#include "pkg/config/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pkg/config/boxes.h"
#include "pkg/config/config.h"
#include "pkg/config/database.h"
#include "pkg/config/loghooks.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"

namespace config {

LoggerFlags logger_flags;

namespace {

LogHooks hooks;
// A steady clock, so setting the system time while the process runs cannot make the printed
// seconds jump or go back.
const auto started = std::chrono::steady_clock::now();

// The console stand-in: level tag (in its colour on a terminal), seconds since start, the message.
void consoleLine(std::string_view tag, int colour, std::string_view message) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::string line = ::isatty(::fileno(stdout)) == 1
                         ? "\x1b[" + std::to_string(colour) + "m" + std::string(tag) + "\x1b[0m["
                         : std::string(tag) + "[";
  std::string secs = std::to_string(seconds);
  // Pads to four digits: 7 prints as 0007, while 12345 stays whole. The size test also keeps the
  // unsigned subtraction from wrapping.
  if (secs.size() < 4) line += std::string(4 - secs.size(), '0');
  line += secs + "] ";
  line += message;
  if (message.size() < 44) line += std::string(44 - message.size(), ' ');
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A missing hook counts as success, so start-up goes on without one.
Result<void> SetLogger() {
  if (hooks.set_logger == nullptr) return {};
  return hooks.set_logger();
}

}  // namespace

void SetLogHooks(const LogHooks& installed) { hooks = installed; }
const LogHooks& GetLogHooks() { return hooks; }

void Warn(std::string_view message) {
  if (hooks.warn != nullptr) {
    hooks.warn(message);
    return;
  }
  consoleLine("WARN", 33, message);
}

void Fatal(std::string_view message) {
  if (hooks.fatal != nullptr)
    hooks.fatal(message);
  else
    consoleLine("FATA", 31, message);
  // Reached even when the fatal hook returns, so callers can rely on Fatal not coming back.
  std::exit(1);
}

namespace {

// Steps 3 to 9, after the boxes and the configuration.
Result<void> afterConfig() {
  if (auto ok = SetLogger(); !ok) return Wrap("setLogger error", ok.error());
  if (auto ok = Decode(Merged(), vendor_settings); !ok) return Wrap("cannot unmarshal vendor", ok.error());
  if (auto ok = Decode(Merged(), ssl_settings); !ok) return Wrap("cannot unmarshal ssl", ok.error());
  // Must come before SetCertificates, which reads and rewrites server_settings.https, and before
  // the check of the two enable flags.
  if (auto ok = Decode(Merged(), server_settings); !ok) return Wrap("cannot unmarshal server", ok.error());
  if (auto ok = SetCertificates(); !ok) return Wrap("cannot set certificates server", ok.error());
  if (!server_settings.http.enable && !server_settings.https.enable) return Fail("must have http or https enabled");
  if (auto ok = SetDatabase(); !ok) return Wrap("setDatabase error", ok.error());
  return {};
}

}  // namespace

Result<void> NewContext(std::string_view config_file) {
  if (auto ok = LoadBoxes(); !ok) return Wrap("loadBoxes error", ok.error());
  if (auto ok = LoadConfig(config_file); !ok) return Wrap("loadConfig error", ok.error());
  return afterConfig();
}

Result<void> NewContext(const Layers& layers) {
  if (auto ok = LoadBoxes(); !ok) return Wrap("loadBoxes error", ok.error());
  if (auto ok = LoadLayers(layers, Merged(), path_settings); !ok) return Wrap("loadConfig error", ok.error());
  return afterConfig();
}

Result<std::string> RequireTokenKey() {
  std::string key;
  auto found = Merged().Get("server.token_key", &key);
  if (!found) return Wrap("cannot read server.token_key", found.error());
  // A missing setting, an empty one and a short one give three different errors. The last reports
  // only the length, so the key itself stays out of the message.
  if (key.empty())
    return Fail(
        "server.token_key is not set: each installation must set its own token-signing key "
        "(36 characters, an upper-case GUID) in the [server] section of its app.toml");
  // HS256 wants a key at least as long as its hash (256 bits); a shorter one is guessable.
  if (key.size() < kMinTokenKeyBytes)
    return Fail("server.token_key is too short: an HS256 signing key needs at least " +
                std::to_string(kMinTokenKeyBytes) + " bytes, this one has " + std::to_string(key.size()));
  return key;
}

}  // namespace config
