/*
 * Plays the scanner SDK from scripted state. Each SDK call takes mu_, then goes through Injected,
 * which logs it and may answer in its place before the handle is checked or an output is written.
 * A blocking capture waits on changed_, which gives up mu_ so that another thread can release or
 * abort it. The fake clock keeps time separately, under its own mutex.
 */
#include "rurivuruz/pkg/devices/scanners/suprema/fake_sdk.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rurivuruz::devices::scanners::suprema::ufs {
namespace {

constexpr int kUfsErrInvalidParameters = -112;

}  // namespace

// Handles are positions in this list, so existing ones now refer to the new scanners. The call
// log, pending injections and per-handle counts stay as they were.
void FakeUfsSdk::SetScanners(std::vector<Scanner> scanners) {
  std::lock_guard lock(mu_);
  scanners_ = std::move(scanners);
}

void FakeUfsSdk::Inject(const std::string& function, int result, int skip) {
  std::lock_guard lock(mu_);
  // A queued skip starts counting once the entries before it are used up: skip 1 with -1, then
  // skip 0 with -2, lets the first call through and answers -1 and -2 to the next two.
  injected_[function].push_back({skip, result});
}

std::vector<std::string> FakeUfsSdk::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeUfsSdk::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeUfsSdk::WaitUntilBlocked() {
  std::unique_lock lock(mu_);
  // The predicate makes this return at once if a capture is already waiting.
  changed_.wait(lock, [this] { return waiting_ > 0; });
}

// Ends the captures waiting now, on every scanner. One that starts later takes the raised count as
// its baseline and still blocks.
void FakeUfsSdk::Release() {
  std::lock_guard lock(mu_);
  ++releases_;
  changed_.notify_all();
}

// The caller must hold mu_. Logging comes first, so calls answered by an injection appear in the
// log too, and the lookup uses the bare function name even when call carries more detail.
std::optional<int> FakeUfsSdk::Injected(const std::string& function, std::string call) {
  calls_.push_back(call.empty() ? function : std::move(call));
  auto it = injected_.find(function);
  if (it == injected_.end() || it->second.empty()) return std::nullopt;
  Injection& next = it->second.front();
  if (next.skip > 0) {
    --next.skip;
    return std::nullopt;
  }
  // Copied out before pop_front destroys the entry that next refers to.
  const int result = next.result;
  it->second.pop_front();
  return result;
}

// With two scanners, handles 1 and 2 are valid, while 0 and 3 give null. The pointer leads into
// scanners_, so use it only while mu_ stays held.
FakeUfsSdk::Scanner* FakeUfsSdk::Find(Handle handle) {
  if (handle == 0 || handle > scanners_.size()) return nullptr;
  return &scanners_[handle - 1];
}

int FakeUfsSdk::UFS_Init() {
  std::lock_guard lock(mu_);
  return Injected("UFS_Init").value_or(kUfsOk);
}

int FakeUfsSdk::UFS_Uninit() {
  std::lock_guard lock(mu_);
  return Injected("UFS_Uninit").value_or(kUfsOk);
}

int FakeUfsSdk::UFS_GetScannerNumber(int* number) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_GetScannerNumber")) return *injected;
  *number = static_cast<int>(scanners_.size());
  return kUfsOk;
}

int FakeUfsSdk::UFS_GetScannerHandle(int index, Handle* handle) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_GetScannerHandle")) return *injected;
  if (index < 0 || static_cast<std::size_t>(index) >= scanners_.size()) return kUfsErrInvalidParameters;
  *handle = static_cast<Handle>(index) + 1;
  return kUfsOk;
}

int FakeUfsSdk::UFS_GetScannerID(Handle handle, char* id) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_GetScannerID")) return *injected;
  const Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  std::memcpy(id, scanner->id.data(), std::min<std::size_t>(scanner->id.size(), kScannerIdLength));
  // An ID that fills kScannerIdLength gets no terminator, since the zero would land past the bytes
  // the copy is limited to.
  if (scanner->id.size() < kScannerIdLength) id[scanner->id.size()] = '\0';
  return kUfsOk;
}

int FakeUfsSdk::UFS_GetScannerType(Handle handle, int* type) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_GetScannerType")) return *injected;
  const Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  *type = scanner->type;
  return kUfsOk;
}

int FakeUfsSdk::UFS_IsCapturing(Handle handle, int* capturing) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_IsCapturing")) return *injected;
  Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  // A scripted answer is used up only here, so an injected result or a bad handle leaves the queue
  // untouched.
  if (!scanner->capturing_answers.empty()) {
    *capturing = scanner->capturing_answers.front();
    scanner->capturing_answers.pop_front();
  } else {
    *capturing = in_capture_[handle] ? 1 : 0;
  }
  return kUfsOk;
}

int FakeUfsSdk::UFS_SetParameter(Handle handle, int parameter, void* value) {
  std::lock_guard lock(mu_);
  // Built before the injection check so that failed calls are logged with their value. For every
  // parameter, value must point to an int.
  const std::string call =
      "UFS_SetParameter " + std::to_string(parameter) + " " + std::to_string(*static_cast<const int*>(value));
  if (auto injected = Injected("UFS_SetParameter", call)) return *injected;
  return Find(handle) == nullptr ? kUfsErrInvalidParameters : kUfsOk;
}

int FakeUfsSdk::UFS_ClearCaptureImageBuffer(Handle handle) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_ClearCaptureImageBuffer")) return *injected;
  return Find(handle) == nullptr ? kUfsErrInvalidParameters : kUfsOk;
}

int FakeUfsSdk::UFS_CaptureSingleImage(Handle handle) {
  std::unique_lock lock(mu_);
  if (auto injected = Injected("UFS_CaptureSingleImage")) return *injected;
  const Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  if (!scanner->blocks) return kUfsOk;

  // Set before the notify, so a thread woken in WaitUntilBlocked finds the capture marked as
  // running.
  in_capture_[handle] = true;
  ++waiting_;
  changed_.notify_all();
  // The baselines are read before the wait gives up mu_, so a Release or abort that follows
  // WaitUntilBlocked at once is still noticed.
  const long releases = releases_, aborts = aborts_[handle];
  changed_.wait(lock, [&] { return releases_ != releases || aborts_[handle] != aborts; });
  --waiting_;
  in_capture_[handle] = false;
  // An abort wins if a release also came in before this thread woke. Only handle is used after the
  // wait, because SetScanners may have replaced the list scanner points into.
  return aborts_[handle] != aborts ? kUfsErrCaptureFailed : kUfsOk;
}

int FakeUfsSdk::UFS_ExtractEx(Handle handle, int size, unsigned char* template_data, int* template_size, int* quality) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_ExtractEx")) return *injected;
  Scanner* scanner = Find(handle);
  // A negative size must stop here: cast to size_t it would become huge and no longer limit the
  // copy.
  if (scanner == nullptr || size < 0 || scanner->templates.empty()) return kUfsErrInvalidParameters;
  // A copy, because pop_front may destroy the original. Templates a, b are given as a, b, b and so
  // on.
  const std::string written = scanner->templates.front();
  if (scanner->templates.size() > 1) scanner->templates.pop_front();
  // Only the copy is cut: a 10-byte template with size 4 writes 4 bytes and still reports 10.
  std::memcpy(template_data, written.data(), std::min<std::size_t>(written.size(), static_cast<std::size_t>(size)));
  *template_size = static_cast<int>(written.size());
  *quality = 80;
  return kUfsOk;
}

int FakeUfsSdk::UFS_GetCaptureImageBufferInfo(Handle handle, int* width, int* height, int* resolution) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_GetCaptureImageBufferInfo")) return *injected;
  const Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  *width = scanner->width;
  *height = scanner->height;
  *resolution = scanner->resolution;
  return kUfsOk;
}

int FakeUfsSdk::UFS_GetCaptureImageBuffer(Handle handle, unsigned char* image) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_GetCaptureImageBuffer")) return *injected;
  const Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  // The caller's buffer must hold width times height bytes. At 4 by 2, a 5-byte image is copied
  // whole and followed by 3 zeros.
  const std::size_t size = static_cast<std::size_t>(scanner->width) * static_cast<std::size_t>(scanner->height);
  const std::size_t given = std::min(size, scanner->image.size());
  std::memcpy(image, scanner->image.data(), given);
  std::memset(image + given, 0, size - given);
  return kUfsOk;
}

int FakeUfsSdk::UFS_AbortCapturing(Handle handle) {
  std::lock_guard lock(mu_);
  if (auto injected = Injected("UFS_AbortCapturing")) return *injected;
  const Scanner* scanner = Find(handle);
  if (scanner == nullptr) return kUfsErrInvalidParameters;
  if (!scanner->ignores_abort) {
    // Counted per handle, so captures on other scanners go on waiting. With none waiting, the
    // abort does not affect a later capture.
    ++aborts_[handle];
    changed_.notify_all();
  }
  return kUfsOk;
}

}  // namespace rurivuruz::devices::scanners::suprema::ufs

namespace rurivuruz::devices::scanners::suprema {

std::chrono::steady_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  // Time starts at the steady clock's epoch, so only differences between two readings mean
  // anything.
  return std::chrono::steady_clock::time_point(slept_);
}

void FakeClock::Sleep(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  // Returns at once, so a polling loop that sleeps between checks reaches its deadline without
  // real delay.
  slept_ += duration;
}

std::chrono::milliseconds FakeClock::Slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace rurivuruz::devices::scanners::suprema
