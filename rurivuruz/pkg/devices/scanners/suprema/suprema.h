// The "suprema" plugin: Suprema fingerprint scanners over the UFScanner SDK (sdk.h).
//
// At start-up the plugin is only entered in the plugin registry. Its Init starts the SDK and
// enters the scanner manager in the scanner-manager registry under "suprema"; the manager
// enumerates the attached scanners, and a scanner describes itself, captures one image with its
// 384-byte template, captures two templates as one record, and aborts a running capture.
//
//   auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(plugin->Init()->manager);
//   for (auto& scanner : *manager->Devices()) ...
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Rurivuruz/model/plugin.pb.h"
#include "rurivuruz/pkg/devices/devices.h"
#include "rurivuruz/pkg/devices/scanners/suprema/sdk.h"
#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/plugins/plugin.h"

namespace rurivuruz::devices::scanners::suprema {

// The plugin's name in the plugin registry, its own name and its scanner-manager key.
inline constexpr std::string_view kName = "suprema";
inline constexpr std::string_view kVersion = "3.6.0.1323";
// How long Cancel waits for the aborted capture to end, and how often it looks.
inline constexpr std::chrono::milliseconds kCancelWait{10000};
inline constexpr std::chrono::milliseconds kCancelPoll{50};

// The time Cancel waits by; tests hand in one that does not really wait.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep.
std::shared_ptr<Clock> SteadyClock();

// One attached scanner, as an enumeration found it.
class Scanner final : public Device {
 public:
  // id: the derived identifier of the scanner's ID text; handle: the SDK's, from the enumeration.
  Scanner(std::shared_ptr<ufs::Sdk> sdk, std::shared_ptr<Clock> clock, std::string id, ufs::Handle handle);

  // Asks the SDK to abort a running capture and waits, at most kCancelWait, until it has ended.
  // With no capture running it succeeds without calling the SDK.
  plugins::Status Cancel() override;
  // 500 dpi, can capture, PIV compliant.
  plugins::Result<rm::Capabilities> Capabilities() override;
  // One image, 8 bits a pixel, and its template, kept as LastTemplate. One capture at a time: a
  // second one fails at once with "capture is already running".
  plugins::Result<std::vector<rm::Image>> Capture() override;
  plugins::Status Close() override;
  plugins::Result<rm::Description> Description() override;
  // Two captures' templates, first then second, in one 768-byte record. A failure's error
  // carries the record as filled so far (As<rm::Fingerprint>()).
  plugins::Result<rm::Fingerprint> GetTemplate() override;
  std::string ID() override;
  plugins::Status LedConfig() override;
  plugins::Status LedControl() override;
  plugins::Status Open() override;
  plugins::Status Reset() override;
  plugins::Status StartStream() override;
  // BUSY while a capture runs, else READY.
  plugins::Result<rm::Status> Status() override;
  plugins::Status StopStream() override;
  plugins::Status StreamImage() override;

  // The template of the last capture that got as far as extracting one, or none.
  std::optional<rm::Fingerprint> LastTemplate() const;
  // The extraction error of the last capture, or none.
  std::optional<plugins::Error> LastTemplateError() const;

 private:
  struct Captured;
  // Writes the operation's Debug line: "Suprema device <operation> <id> ".
  void Debug(std::string_view operation) const;
  // The answer of an operation the driver does not carry out, after its Debug line.
  plugins::Status NotCarriedOut(std::string_view operation) const;
  // A capture, with the template it extracted or the extraction's error.
  Captured CaptureOnce();

  const std::shared_ptr<ufs::Sdk> sdk_;
  const std::shared_ptr<Clock> clock_;
  const std::string id_;
  const ufs::Handle handle_;
  // Guards the start of a capture and the last template and its error.
  mutable std::mutex mu_;
  // Set from the start of a capture until it returns; read without the lock.
  std::atomic<bool> capturing_ = false;
  std::optional<rm::Fingerprint> last_template_;
  std::optional<plugins::Error> last_template_err_;
};

// The scanners the SDK finds.
class Manager final : public devices::Manager {
 public:
  Manager(std::shared_ptr<ufs::Sdk> sdk, std::shared_ptr<Clock> clock);

  int Count() override;
  // Enumerates and merges the result into the current list (devices::Refresh). A failure leaves
  // the list as it was.
  plugins::Result<DeviceList> Devices() override;

 private:
  const std::shared_ptr<ufs::Sdk> sdk_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  DeviceList devices_;
};

class Plugin final : public plugins::Plugin {
 public:
  explicit Plugin(std::shared_ptr<ufs::Sdk> sdk, std::shared_ptr<Clock> clock = SteadyClock());

  Rurivuruz::model::Plugin Details() const override;
  // Enumerates, closes every scanner and shuts the SDK down. The plugin stays initialised, so a
  // later Init gives the kept manager without starting the SDK again.
  plugins::Status Exit() override;
  // Starts the SDK once and gives the std::shared_ptr<devices::Manager>. A failed start leaves
  // the plugin not initialised, so the next Init tries again.
  plugins::Result<plugins::Started> Init() override;

 private:
  const std::shared_ptr<ufs::Sdk> sdk_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  bool initialized_ = false;
  std::shared_ptr<Manager> manager_;
  Rurivuruz::model::Plugin details_;
};

// The process's one plugin, made on the first call, over UnavailableSdk: this program carries
// no binding of the library.
std::shared_ptr<plugins::Plugin> New();

}  // namespace rurivuruz::devices::scanners::suprema
