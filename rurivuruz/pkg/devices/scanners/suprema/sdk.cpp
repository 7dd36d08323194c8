#include "rurivuruz/pkg/devices/scanners/suprema/sdk.h"

#include <iterator>
#include <string_view>
#include <utility>

namespace rurivuruz::devices::scanners::suprema::ufs {

// These bodies leave their pointer arguments untouched, so an output variable still holds what the
// caller put there. A caller has to test the result before it reads an output, as the driver does
// after each call.
int UnavailableSdk::UFS_Init() { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_Uninit() { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_GetScannerNumber(int*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_GetScannerHandle(int, Handle*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_GetScannerID(Handle, char*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_GetScannerType(Handle, int*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_IsCapturing(Handle, int*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_SetParameter(Handle, int, void*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_ClearCaptureImageBuffer(Handle) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_CaptureSingleImage(Handle) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_ExtractEx(Handle, int, unsigned char*, int*, int*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_GetCaptureImageBufferInfo(Handle, int*, int*, int*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_GetCaptureImageBuffer(Handle, unsigned char*) { return kUfsErrLoadScannerLibrary; }
int UnavailableSdk::UFS_AbortCapturing(Handle) { return kUfsErrLoadScannerLibrary; }

namespace {

// One number can carry just one name across all the groups, because the lookup sees the number and
// not its group. The signs help keep them apart: results are zero or negative, and everything else
// is positive. The names are views of string literals, which live as long as the program, so the
// map built from them owns no text. The test expects 57 entries with 57 different names, so a new
// row means changing both counts there.
constexpr std::pair<std::int32_t, std::string_view> kNames[] = {
    // results
    {0, "UfsOK"},
    {-1, "UfsError"},
    {-111, "UfsErrNotSupported"},
    {-112, "UfsErrInvalidParameters"},
    {-120, "UfsErrUnknownTemplateFormat"},
    {-121, "UfsErrInvalidEncription"},
    {-201, "UfsErrAlreadyInitialized"},
    {-202, "UfsErrNotInitialized"},
    {-203, "UfsErrDeviceNumberExceed"},
    {-204, "UfsErrLoadScannerLibrary"},
    {-211, "UfsErrCaptureRunning"},
    {-212, "UfsErrCaptureFailed"},
    {-221, "UfsErrFakeFinger"},
    {-231, "UfsErrFingerOnSensor"},
    {-301, "UfsErrNotGoodImage"},
    {-302, "UfsErrExtractionFailed"},
    // finger position results
    {-351, "UfsErrCoreNotDetected"},
    {-352, "UfsErrCoreToLeft"},
    {-353, "UfsErrCoreToLeftTop"},
    {-354, "UfsErrCoreToTop"},
    {-355, "UfsErrCoreToRightTop"},
    {-356, "UfsErrCoreToRight"},
    {-357, "UfsErrCoreToRightBottom"},
    {-358, "UfsErrCoreToBottom"},
    {-359, "UfsErrCoreToLeftBottom"},
    {-401, "UfsErrFingerTooRight"},
    {-402, "UfsErrFingerTooLeft"},
    {-403, "UfsErrFingerTooTop"},
    {-404, "UfsErrFingerTooBottom"},
    {-405, "UfsErrFingerTip"},
    // parameters
    {201, "UfsParamTimeout"},
    {202, "UfsParamBrightness"},
    {203, "UfsParamSensitivity"},
    {204, "UfsParamSerial"},
    {210, "UfsParamSdkVersion"},
    {211, "UfsParamSdkCopyright"},
    {220, "UfsParamScanningMode"},
    {301, "UfsParamDetectCore"},
    {302, "UfsParamTemplateSize"},
    {311, "UfsParamUseSif"},
    {312, "UfsParamDetectFake"},
    {321, "UfsParamCheckEnrollQuality"},
    {401, "UfsParamLanguage"},
    {402, "UfsParamFpqualityMode"},
    {403, "UfsParamLoglevel"},
    {404, "UfsParamLogfile"},
    // scanner types
    {1001, "Suprema SFR200"},
    {1002, "Suprema SFR300-S"},
    {1003, "Suprema SFR300v2, SFR400"},
    {1004, "Suprema SFR500"},
    {1005, "Suprema SFR600"},
    {1006, "Suprema SFR410"},
    {1007, "Suprema SFR550"},
    // template types
    {2001, "UfsTemplateTypeSuprema"},
    {2002, "UfsTemplateTypeISO19794_2"},
    {2003, "UfsTemplateTypeANSI378"},
    // limits
    {1000000, "UfsMaxImageBufferLength"},
};

}  // namespace

// The map is built on the first call, and the language makes that happen once even when several
// threads arrive together. Callers get a reference to this one object and may keep it.
const plugins::CodeNames& CodeNames() {
  static const plugins::CodeNames names(std::begin(kNames), std::end(kNames));
  return names;
}

}  // namespace rurivuruz::devices::scanners::suprema::ufs
