// A scripted UFScanner SDK for tests, and a clock that does not really wait.
//
//   auto sdk = std::make_shared<ufs::FakeUfsSdk>();
//   sdk->SetScanners({{.id = "SFR500-0001", .type = 1004}});
//   sdk->Inject("UFS_ExtractEx", -302);     // the next UFS_ExtractEx answers -302
//   sdk->Inject("UFS_SetParameter", -1, 1);  // the one after the next UFS_SetParameter answers -1
//   ... sdk->Calls() ...                  // {"UFS_GetScannerNumber", "UFS_GetScannerHandle", ...}
//
// Scanner i (from 0) has the handle i + 1. A call with another handle answers
// UfsErrInvalidParameters (-112).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rurivuruz/pkg/devices/scanners/suprema/sdk.h"
#include "rurivuruz/pkg/devices/scanners/suprema/suprema.h"

namespace rurivuruz::devices::scanners::suprema::ufs {

class FakeUfsSdk final : public Sdk {
 public:
  struct Scanner {
    // Written into the ID buffer as it stands, cut at kScannerIdLength bytes: a text of 64 bytes
    // or more leaves no zero byte in the buffer.
    std::string id;
    int type = 1004;
    int width = 4;
    int height = 2;
    int resolution = 500;
    // Written as width x height bytes, zero-filled behind a shorter image.
    std::string image = "imageraw";
    // What each extraction writes into the template buffer, cut at its size, in turn; the last
    // one stays for every later extraction. The reported template size is the text's length.
    std::deque<std::string> templates{std::string(kTemplateLength, 't')};
    // UFS_CaptureSingleImage waits until UFS_AbortCapturing (then answers -212) or Release
    // (then answers 0).
    bool blocks = false;
    // UFS_AbortCapturing answers 0 and leaves a waiting capture waiting.
    bool ignores_abort = false;
    // What UFS_IsCapturing answers, one a call, before it answers the truth again (1 while a
    // capture of this scanner runs in UFS_CaptureSingleImage, else 0).
    std::deque<int> capturing_answers;
  };

  void SetScanners(std::vector<Scanner> scanners);
  // A call of function (by its SDK name), the next one or the one after skip more calls, answers
  // result and does nothing else. Injections into one function are answered in turn.
  void Inject(const std::string& function, int result, int skip = 0);
  // The calls made so far, by name; UFS_SetParameter as "UFS_SetParameter <parameter> <value>".
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Waits until a capture waits in UFS_CaptureSingleImage.
  void WaitUntilBlocked();
  // Lets the waiting captures return 0.
  void Release();

  int UFS_Init() override;
  int UFS_Uninit() override;
  int UFS_GetScannerNumber(int* number) override;
  int UFS_GetScannerHandle(int index, Handle* handle) override;
  int UFS_GetScannerID(Handle handle, char* id) override;
  int UFS_GetScannerType(Handle handle, int* type) override;
  int UFS_IsCapturing(Handle handle, int* capturing) override;
  int UFS_SetParameter(Handle handle, int parameter, void* value) override;
  int UFS_ClearCaptureImageBuffer(Handle handle) override;
  int UFS_CaptureSingleImage(Handle handle) override;
  int UFS_ExtractEx(Handle handle, int size, unsigned char* template_data, int* template_size, int* quality) override;
  int UFS_GetCaptureImageBufferInfo(Handle handle, int* width, int* height, int* resolution) override;
  int UFS_GetCaptureImageBuffer(Handle handle, unsigned char* image) override;
  int UFS_AbortCapturing(Handle handle) override;

 private:
  // Logs the call (as call, or by the function's name); gives the injected result that answers
  // it, if any.
  std::optional<int> Injected(const std::string& function, std::string call = {});
  Scanner* Find(Handle handle);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Scanner> scanners_;
  struct Injection {
    int skip;
    int result;
  };
  std::map<std::string, std::deque<Injection>> injected_;
  std::vector<std::string> calls_;
  int waiting_ = 0;
  // A waiting capture ends when Release bumps releases_ or a heeded abort bumps its scanner's
  // count in aborts_.
  long releases_ = 0;
  std::map<Handle, long> aborts_;
  std::map<Handle, bool> in_capture_;
};

}  // namespace rurivuruz::devices::scanners::suprema::ufs

namespace rurivuruz::devices::scanners::suprema {

// Now moves only when Sleep is called, by the time asked for.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override;
  void Sleep(std::chrono::milliseconds duration) override;
  // The time slept in all.
  std::chrono::milliseconds Slept() const;

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds slept_{0};
};

}  // namespace rurivuruz::devices::scanners::suprema
