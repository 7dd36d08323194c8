// The calls the scanner driver makes into the UFScanner SDK, as a seam of our own.
//
// The SDK is a Windows library that this platform does not have, so the driver is written
// against this class: a binding of the library implements it where the library exists, the
// program here carries UnavailableSdk, and tests script FakeUfsSdk (fake_sdk.h). Each call
// mirrors the library's function of the same name and answers its result code, 0 being success;
// outputs are written through the pointers given, buffers are the caller's and of the sizes the
// SDK documents (an ID buffer of kScannerIdLength bytes, a template buffer of the size passed,
// an image buffer of width x height bytes).
#pragma once

#include <cstdint>

#include "rurivuruz/pkg/plugins/codes.h"

namespace rurivuruz::devices::scanners::suprema::ufs {

// The SDK's scanner handle; 0 is none.
using Handle = std::uintptr_t;

inline constexpr std::int32_t kUfsOk = 0;
inline constexpr std::int32_t kUfsErrLoadScannerLibrary = -204;
inline constexpr std::int32_t kUfsErrCaptureFailed = -212;
inline constexpr std::int32_t kUfsParamTimeout = 201;
inline constexpr std::int32_t kUfsParamTemplateSize = 302;
inline constexpr std::int32_t kUfsMaxImageBufferLength = 1000000;
// The size of the buffer UFS_GetScannerID writes the scanner's ID text into.
inline constexpr int kScannerIdLength = 64;
// The size of a template, and of the buffer UFS_ExtractEx writes it into.
inline constexpr int kTemplateLength = 384;

class Sdk {
 public:
  virtual ~Sdk() = default;

  virtual int UFS_Init() = 0;
  virtual int UFS_Uninit() = 0;
  virtual int UFS_GetScannerNumber(int* number) = 0;
  virtual int UFS_GetScannerHandle(int index, Handle* handle) = 0;
  // Writes at most kScannerIdLength bytes into id.
  virtual int UFS_GetScannerID(Handle handle, char* id) = 0;
  virtual int UFS_GetScannerType(Handle handle, int* type) = 0;
  virtual int UFS_IsCapturing(Handle handle, int* capturing) = 0;
  virtual int UFS_SetParameter(Handle handle, int parameter, void* value) = 0;
  virtual int UFS_ClearCaptureImageBuffer(Handle handle) = 0;
  // Returns when one image is captured, or with kUfsErrCaptureFailed when the capture failed or
  // was aborted.
  virtual int UFS_CaptureSingleImage(Handle handle) = 0;
  virtual int UFS_ExtractEx(Handle handle, int size, unsigned char* template_data, int* template_size,
                            int* quality) = 0;
  virtual int UFS_GetCaptureImageBufferInfo(Handle handle, int* width, int* height, int* resolution) = 0;
  // Writes width x height bytes, as the last UFS_GetCaptureImageBufferInfo gave them.
  virtual int UFS_GetCaptureImageBuffer(Handle handle, unsigned char* image) = 0;
  // Makes a running UFS_CaptureSingleImage return.
  virtual int UFS_AbortCapturing(Handle handle) = 0;
};

// The SDK of a program built without the library: every call answers
// kUfsErrLoadScannerLibrary, so the driver's Init fails and nothing further is called.
class UnavailableSdk final : public Sdk {
 public:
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
};

// The SDK's numbers with their names: result codes, parameters, scanner types, template types
// and the image buffer limit.
const plugins::CodeNames& CodeNames();

// String: the number's name, or its decimal digits when it has none. Error: "%d: %s"
// ("-212: UfsErrCaptureFailed", "5: 5").
using Code = plugins::Code<&CodeNames>;

}  // namespace rurivuruz::devices::scanners::suprema::ufs
