/*
 * Drives fingerprint scanners through the SDK interface in three layers. Plugin starts and stops
 * the SDK and registers a Manager; the Manager enumerates scanners and builds a Scanner for each
 * handle; a Scanner runs captures on its handle. All of them share one SDK object and one clock.
 * Capture and GetTemplate both go through CaptureOnce, which marks the scanner busy, runs the SDK
 * steps in a fixed order and clears the mark on return. Cancel runs on another thread: it asks the
 * SDK to abort and then watches that mark until it drops.
 */
#include "rurivuruz/pkg/devices/scanners/suprema/suprema.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "rurivuruz/pkg/plugins/identifier.h"
#include "rurivuruz/pkg/plugins/log.h"

namespace rurivuruz::devices::scanners::suprema {
namespace {

// The error of a failed SDK call: "context: %d: %s", carrying the code.
plugins::Error Failed(std::string_view context, int result) {
  // The code travels inside the error as a ufs::Code, so a caller can get it back with
  // As<ufs::Code>() after more context has been wrapped around it. With "could not capture image"
  // and -221 the text reads "could not capture image: -221: UfsErrFakeFinger".
  return plugins::Error::Wrap(context, plugins::Error::Of(ufs::Code(result)));
}

// For functions that return a Result or Status directly. CaptureOnce uses Failed instead, because
// it has to place the error inside a Captured.
std::unexpected<plugins::Error> Fail(std::string_view context, int result) {
  return std::unexpected(Failed(context, result));
}

// The ID text of a scanner: the buffer up to its first zero byte, and never past its end.
std::string ReadScannerId(ufs::Sdk& sdk, ufs::Handle handle, int& result) {
  std::array<char, ufs::kScannerIdLength> buffer{};
  result = sdk.UFS_GetScannerID(handle, buffer.data());
  // The empty string is also what a scanner with an empty ID text gives on success, so callers
  // must judge by result and not by the text.
  if (result != ufs::kUfsOk) return {};
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

// Runs its action when the scope ends, on every path.
template <class F>
class OnReturn {
 public:
  explicit OnReturn(F action) : action_(std::move(action)) {}
  ~OnReturn() { action_(); }
  // A copy would run the action a second time, for instance clearing the busy mark twice.
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  F action_;
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  // One clock serves the whole process; RealClock has no state, so sharing it between scanners and
  // threads costs nothing.
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// The outcome of one capture, handed back by value so that a caller gets its own template even if
// another capture has since replaced last_template_. The fingerprint is set once extraction has
// worked, so it can be present while images holds an error from a later image step.
struct Scanner::Captured {
  plugins::Result<std::vector<rm::Image>> images;
  std::optional<rm::Fingerprint> fingerprint;
  std::optional<plugins::Error> template_error;
};

Scanner::Scanner(std::shared_ptr<ufs::Sdk> sdk, std::shared_ptr<Clock> clock, std::string id, ufs::Handle handle)
    : sdk_(std::move(sdk)), clock_(std::move(clock)), id_(std::move(id)), handle_(handle) {}

void Scanner::Debug(std::string_view operation) const { plugins::Log().debug("Suprema device {} {} ", operation, id_); }

plugins::Status Scanner::NotCarriedOut(std::string_view operation) const {
  Debug(operation);
  return std::unexpected(NotImplemented());
}

std::string Scanner::ID() {
  Debug("ID");
  return id_;
}

// Makes no SDK call and changes no state: the handle was already fetched when the Manager
// enumerated the scanner.
plugins::Status Scanner::Open() {
  Debug("open");
  return {};
}

// Only logs, so the handle stays as it was and the object can still capture afterwards.
plugins::Status Scanner::Close() {
  Debug("close");
  plugins::Log().debug("Device Closed");
  return {};
}

plugins::Result<rm::Status> Scanner::Status() {
  Debug("status");
  // Reads the atomic flag without mu_, so the answer does not wait for a capture that is just
  // starting. The flag covers captures made through this object; the SDK is not asked.
  return capturing_ ? rm::BUSY : rm::READY;
}

plugins::Result<rm::Description> Scanner::Description() {
  Debug("description");
  int result = 0;
  // The serial number is the raw ID text, read again from the scanner on each call, whereas ID()
  // gives the identifier derived from that text at enumeration.
  std::string serial = ReadScannerId(*sdk_, handle_, result);
  if (result != ufs::kUfsOk) return Fail("could not get device ID", result);
  int type = 0;
  result = sdk_->UFS_GetScannerType(handle_, &type);
  if (result != ufs::kUfsOk) return Fail("could not get device ID", result);

  rm::Description description;
  description.set_name("Suprema");
  description.set_serial_number(std::move(serial));
  description.set_modality(rm::AREA);
  description.set_technology(rm::Optical);
  rm::ID* id = description.mutable_id();
  id->set_vendor_name("Suprema");
  const auto& names = ufs::CodeNames();
  // The type is looked up in the table shared by all the SDK's numbers. Type 1004 gives "Suprema
  // SFR500", while 1008 has no entry and leaves the product name empty without failing the
  // description.
  if (auto it = names.find(type); it != names.end()) id->set_product_name(std::string(it->second));
  description.mutable_version()->set_hardware_version("0.0.0");
  description.mutable_version()->set_firmware_version("0.0.0");
  return description;
}

plugins::Result<rm::Capabilities> Scanner::Capabilities() {
  Debug("capabilities");
  rm::Capabilities capabilities;
  capabilities.set_can_capture(true);
  capabilities.set_piv_compliant(true);
  capabilities.add_resolutions(500);
  return capabilities;
}

// Drops the template from the result; it remains available through LastTemplate, even when a later
// image step failed.
plugins::Result<std::vector<rm::Image>> Scanner::Capture() { return CaptureOnce().images; }

// Runs in two phases. Under mu_ it claims the scanner and clears the previous template; without
// mu_ it configures the SDK, waits for the finger, extracts the template and then fetches the
// image. The template comes first, so a failure in the image steps still leaves a usable one.
Scanner::Captured Scanner::CaptureOnce() {
  Debug("capture");
  auto fail = [](plugins::Error error) { return Captured{std::unexpected(std::move(error)), {}, {}}; };

  // The test of capturing_ and its setting must happen under one lock, or two threads could both
  // see an idle scanner and both start.
  std::unique_lock lock(mu_);
  bool opened = false;
  if (handle_ == 0) {
    if (auto opening = Open(); !opening) {
      return fail(plugins::Error::Wrap("capture cannot open device", opening.error()));
    }
    opened = true;
  }
  // The lambda copies opened, so this guard has to be created after that flag has its final value.
  // It closes only what this call opened.
  OnReturn close([this, opened] {
    if (opened) (void)Close();
  });
  // This refusal stands before the idle guard is created. If the guard existed already, a refused
  // call would clear the mark of the capture that is still running.
  if (capturing_) return fail(plugins::Error("capture is already running"));
  capturing_ = true;
  // Declared after close, so the scanner reads idle before it is closed.
  OnReturn idle([this] { capturing_ = false; });

  int active = 0;
  if (int r = sdk_->UFS_IsCapturing(handle_, &active); r != ufs::kUfsOk) return fail(Failed("is capture active", r));
  // Here the SDK reports a capture although this object has none of its own running, so it is
  // refused with the same text.
  if (active == 1) return fail(plugins::Error("capture is already running"));
  // Cleared only after the refusals above, so a refused capture leaves the previous template and
  // its error in place.
  last_template_.reset();
  last_template_err_.reset();
  // Released before the SDK waits for a finger. Were it held, LastTemplate and a second Capture
  // would block for that whole time, and the second one could not be refused at once.
  lock.unlock();

  // The SDK takes parameter values through a pointer, so one int is filled and passed by address
  // for both settings.
  int value = 0;
  if (int r = sdk_->UFS_SetParameter(handle_, ufs::kUfsParamTimeout, &value); r != ufs::kUfsOk) {
    return fail(Failed("could not set device timeout", r));
  }
  value = ufs::kTemplateLength;
  if (int r = sdk_->UFS_SetParameter(handle_, ufs::kUfsParamTemplateSize, &value); r != ufs::kUfsOk) {
    return fail(Failed("could not set device max template size", r));
  }
  if (int r = sdk_->UFS_ClearCaptureImageBuffer(handle_); r != ufs::kUfsOk) {
    return fail(Failed("could not clear image buffer", r));
  }

  if (int r = sdk_->UFS_CaptureSingleImage(handle_); r != ufs::kUfsOk) {
    // The SDK gives the same code for an aborted and a failed capture. Asking whether it is still
    // capturing separates them: 0 means the capture was ended and is reported as cancelled,
    // anything else falls through to the plain failure with its code.
    if (r == ufs::kUfsErrCaptureFailed) {
      int still = 0;
      if (int q = sdk_->UFS_IsCapturing(handle_, &still); q != ufs::kUfsOk) {
        return fail(Failed("is capture active when capturing", q));
      }
      if (still == 0) return fail(plugins::Error("capture cancelled"));
    }
    return fail(Failed("could not capture image", r));
  }

  Captured out{std::vector<rm::Image>{}, {}, {}};
  std::array<unsigned char, ufs::kTemplateLength> buffer{};
  int template_size = 0, quality = 0;
  if (int r = sdk_->UFS_ExtractEx(handle_, ufs::kTemplateLength, buffer.data(), &template_size, &quality);
      r != ufs::kUfsOk) {
    // The bare SDK error is what LastTemplateError returns, such as "-302:
    // UfsErrExtractionFailed"; only the capture's own result gets the "could not extract template"
    // context.
    out.template_error = plugins::Error::Of(ufs::Code(r));
    std::lock_guard keep(mu_);
    last_template_err_ = out.template_error;
    out.images = std::unexpected(plugins::Error::Wrap("could not extract template", *out.template_error));
    return out;
  }
  // The whole buffer, whatever size the SDK reports: a shorter template stays zero-filled.
  out.fingerprint.emplace();
  out.fingerprint->set_template_(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  out.fingerprint->set_algorithm(rm::SUPREMA);
  {
    // Stored before the image is fetched, so the template outlives an image step that fails. The
    // lock covers just the assignment, not the SDK calls around it.
    std::lock_guard keep(mu_);
    last_template_ = out.fingerprint;
  }

  int width = 0, height = 0, resolution = 0;
  if (int r = sdk_->UFS_GetCaptureImageBufferInfo(handle_, &width, &height, &resolution); r != ufs::kUfsOk) {
    out.images = std::unexpected(Failed("could not get image info", r));
    return out;
  }
  // The size comes from the SDK: check it before a buffer of that size is handed over.
  const std::int64_t size = std::int64_t{width} * height;
  // Both sides are checked as well as the product, since -2 x -3 gives a harmless-looking 6. The
  // product is taken in 64 bits because 65536 x 65536 is 4294967296, which would wrap to 0 in 32
  // bits and pass the limit. Exactly 1000000 bytes is accepted.
  if (width <= 0 || height <= 0 || size > ufs::kUfsMaxImageBufferLength) {
    out.images = std::unexpected(plugins::Error("could not get image info: image size " + std::to_string(width) +
                                                " x " + std::to_string(height) + " outside 1 to " +
                                                std::to_string(ufs::kUfsMaxImageBufferLength) + " bytes"));
    return out;
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  if (int r = sdk_->UFS_GetCaptureImageBuffer(handle_, reinterpret_cast<unsigned char*>(data.data()));
      r != ufs::kUfsOk) {
    out.images = std::unexpected(Failed("could not get image buffer", r));
    return out;
  }

  rm::Image image;
  image.set_format(rm::FINGER_RAW);
  image.set_data(std::move(data));
  image.set_size(static_cast<std::uint32_t>(size));
  image.set_width(static_cast<std::uint32_t>(width));
  image.set_height(static_cast<std::uint32_t>(height));
  image.set_res(static_cast<std::uint32_t>(resolution));
  // Eight bits a pixel is what makes the byte size equal width times height; the buffer above was
  // sized on that basis.
  image.set_bpp(8);
  out.images->push_back(std::move(image));
  return out;
}

plugins::Result<rm::Fingerprint> Scanner::GetTemplate() {
  Debug("template");
  rm::Fingerprint record;
  // Filled in before the first capture, because a failure hands this record back inside its error.
  record.set_algorithm(rm::SUPREMA);
  record.set_finger(rm::UNKNOWN_Finger);
  record.set_duress(false);
  for (int pass = 0; pass < 2; ++pass) {
    // This capture's own template, not what another task's capture may have left since.
    Captured captured = CaptureOnce();
    if (!captured.images) {
      return std::unexpected(plugins::Error::Wrap("could not capture fingerprint", captured.images.error(), record));
    }
    if (captured.template_error) {
      return std::unexpected(plugins::Error::Wrap("could not caoture template", *captured.template_error, record));
    }
    // Appended only when the whole capture succeeded, image included. If the second pass fails,
    // the record in the error holds exactly the first 384 bytes; after two good passes it holds
    // 768.
    record.mutable_template_()->append(captured.fingerprint->template_());
  }
  return record;
}

plugins::Status Scanner::Cancel() {
  Debug("cancel");
  if (handle_ == 0 || !capturing_) return {};
  if (int r = sdk_->UFS_AbortCapturing(handle_); r != ufs::kUfsOk) return Fail("cannot cancel capture", r);
  // A capture that does not end would hold the caller for ever: give up after kCancelWait.
  const auto deadline = clock_->Now() + kCancelWait;
  while (capturing_) {
    // The deadline is tested before each sleep, so with 50 ms polls and a 10 s wait there are at
    // most 200 sleeps. If the capture ends during the last sleep, the loop condition sees it first
    // and Cancel succeeds.
    if (clock_->Now() >= deadline) return std::unexpected(plugins::Error("capture did not end after cancel"));
    clock_->Sleep(kCancelPoll);
  }
  return {};
}

// This and the operations below write their log line and answer NotImplemented without reaching
// the SDK.
plugins::Status Scanner::StartStream() { return NotCarriedOut("startStream"); }
plugins::Status Scanner::StreamImage() { return NotCarriedOut("streamImage"); }
plugins::Status Scanner::StopStream() { return NotCarriedOut("stopStream"); }
plugins::Status Scanner::Reset() { return NotCarriedOut("reset"); }
plugins::Status Scanner::LedConfig() { return NotCarriedOut("ledConfig"); }
plugins::Status Scanner::LedControl() { return NotCarriedOut("ledControl"); }

std::optional<rm::Fingerprint> Scanner::LastTemplate() const {
  std::lock_guard lock(mu_);
  return last_template_;
}

std::optional<plugins::Error> Scanner::LastTemplateError() const {
  std::lock_guard lock(mu_);
  return last_template_err_;
}

Manager::Manager(std::shared_ptr<ufs::Sdk> sdk, std::shared_ptr<Clock> clock)
    : sdk_(std::move(sdk)), clock_(std::move(clock)) {}

// Reports the list left by the last successful enumeration and asks the SDK nothing, so it is 0
// until Devices has run.
int Manager::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(devices_.size());
}

plugins::Result<DeviceList> Manager::Devices() {
  // Held through all the SDK calls, so enumerations run one after another and Count waits for one
  // in progress.
  std::lock_guard lock(mu_);
  int number = 0;
  if (int r = sdk_->UFS_GetScannerNumber(&number); r != ufs::kUfsOk) return Fail("could not query devices", r);
  // Results gather here first and devices_ is touched only after the loop, which is how a failure
  // halfway leaves the old list intact. A scanner count of zero yields an empty list and no error.
  DeviceList found;
  for (int index = 0; index < number; ++index) {
    ufs::Handle handle = 0;
    if (int r = sdk_->UFS_GetScannerHandle(index, &handle); r != ufs::kUfsOk) {
      return Fail("could not get device handle", r);
    }
    int r = 0;
    const std::string text = ReadScannerId(*sdk_, handle, r);
    if (r != ufs::kUfsOk) return Fail("could not get device ID", r);
    found.push_back(std::make_shared<Scanner>(sdk_, clock_, plugins::DerivedId(text), handle));
  }
  // Freshly built Scanner objects stand for what was found; the merge keeps the already known
  // object for an identifier seen before, along with its last template and busy mark.
  devices_ = Refresh(std::move(devices_), found).devices;
  return devices_;
}

Plugin::Plugin(std::shared_ptr<ufs::Sdk> sdk, std::shared_ptr<Clock> clock)
    : sdk_(std::move(sdk)), clock_(std::move(clock)), details_(plugins::NotInitialized(rm::PLUGIN_DEVICE, kName)) {}

Rurivuruz::model::Plugin Plugin::Details() const {
  std::lock_guard lock(mu_);
  return details_;
}

plugins::Result<plugins::Started> Plugin::Init() {
  // Held across the SDK start, so threads calling Init together wait for the first one and then
  // find the plugin initialised.
  std::lock_guard lock(mu_);
  if (!initialized_) {
    if (int r = sdk_->UFS_Init(); r != ufs::kUfsOk) {
      // Only the message changes on failure; the status stays not initialised and initialized_
      // stays false.
      details_.set_message("could not initialize sdk");
      return Fail("could not initialize sdk", r);
    }
    initialized_ = true;
    manager_ = std::make_shared<Manager>(sdk_, clock_);
    details_.set_status(rm::STATUS_OK);
    details_.set_version(std::string(kVersion));
    details_.set_message(std::string(plugins::kAllGood));
    devices::Managers().Add(kName, manager_);
  }
  // Converted to a pointer to the base class before it is stored, since std::any_cast matches the
  // exact type and callers ask for std::shared_ptr<devices::Manager>.
  return plugins::Started::Of(std::shared_ptr<devices::Manager>(manager_));
}

plugins::Status Plugin::Exit() {
  std::lock_guard lock(mu_);
  if (!initialized_) return {};
  // Scanners are enumerated and closed before the SDK is shut down, as the enumeration needs a
  // running SDK. Both failure returns come before details_ is changed, so a failed exit still
  // reports the plugin as running. The Manager takes its own lock inside this one.
  auto scanners = manager_->Devices();
  if (!scanners) return std::unexpected(plugins::Error::Wrap("cannot exit plugin", scanners.error()));
  for (const auto& scanner : *scanners) (void)scanner->Close();
  if (int r = sdk_->UFS_Uninit(); r != ufs::kUfsOk) return Fail("could not exit sdk", r);
  details_.set_status(rm::STATUS_NOT_INITIALIZED);
  details_.set_message(std::string(plugins::kNotInitialized));
  return {};
}

std::shared_ptr<plugins::Plugin> New() {
  static const std::shared_ptr<plugins::Plugin> plugin =
      std::make_shared<Plugin>(std::make_shared<ufs::UnavailableSdk>());
  return plugin;
}

}  // namespace rurivuruz::devices::scanners::suprema
