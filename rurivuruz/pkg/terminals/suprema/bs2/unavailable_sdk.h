// The SDK on a platform that has no binding of the vendor's library: it makes a context, and
// its start answers BS_SDK_ERROR_UNINITIALIZED, so the driver's Init fails with
// "could not inicialize. (error code : -10001)". Every other call answers the same.
#pragma once

#include "rurivuruz/pkg/terminals/suprema/bs2/sdk.h"

namespace rurivuruz::terminals::suprema::bs2 {

// The user operations turn each answer other than kSdkSuccess into an error carrying the code, so
// this one value is enough to stop them.
inline constexpr std::int32_t kSdkUninitialized = -10001;

// Holds no state that changes, so its calls need no lock. A pure virtual method added to Sdk needs
// an override here too, or the class can no longer be made.
class UnavailableSdk final : public Sdk {
 public:
  std::string Version() override { return ""; }
  // The context is the address of a member, so it is good only while this object lives. Session
  // declares sdk before context, and members are destroyed in reverse order, so the context goes
  // first.
  Context AllocateContext() override { return &context_; }
  // Nothing to free: the address lies inside this object, so it must not go to a deallocator.
  void ReleaseContext(Context) override {}
  // Comes after a context was made, so a caller that fails here still holds one to give back.
  std::int32_t Initialize(Context) override { return kSdkUninitialized; }

  // The out-parameter is left as the caller set it, here and in the getters below, so the result
  // has to be checked before it is read.
  std::int32_t ConnectDeviceViaIP(Context, const char*, std::uint16_t, std::uint32_t*) override {
    return kSdkUninitialized;
  }
  std::int32_t GetDeviceInfo(Context, std::uint32_t, DeviceInfo*) override { return kSdkUninitialized; }
  std::int32_t DisconnectDevice(Context, std::uint32_t) override { return kSdkUninitialized; }
  // The answer is an error and not a plain "not connected": the flag is not written.
  std::int32_t IsConnected(Context, std::uint32_t, std::int32_t*) override { return kSdkUninitialized; }
  std::int32_t SetDeviceTime(Context, std::uint32_t, std::uint32_t) override { return kSdkUninitialized; }
  std::int32_t GetDeviceTime(Context, std::uint32_t, std::uint32_t*) override { return kSdkUninitialized; }
  std::int32_t GetSystemConfig(Context, std::uint32_t, SystemConfig*) override { return kSdkUninitialized; }
  std::int32_t SetSystemConfig(Context, std::uint32_t, const SystemConfig&) override { return kSdkUninitialized; }
  std::int32_t GetDisplayConfig(Context, std::uint32_t, DisplayConfig*) override { return kSdkUninitialized; }
  std::int32_t SetDisplayConfig(Context, std::uint32_t, const DisplayConfig&) override { return kSdkUninitialized; }
  std::int32_t GetAuthConfig(Context, std::uint32_t, AuthConfig*) override { return kSdkUninitialized; }
  std::int32_t SetAuthConfig(Context, std::uint32_t, const AuthConfig&) override { return kSdkUninitialized; }
  std::int32_t GetTNAConfig(Context, std::uint32_t, TnaConfig*) override { return kSdkUninitialized; }
  std::int32_t SetTNAConfig(Context, std::uint32_t, const TnaConfig&) override { return kSdkUninitialized; }
  // The holder is not filled, so no SDK object comes into the caller's hands.
  std::int32_t GetAllAuthOperatorLevelEx(Context, std::uint32_t, Held*) override { return kSdkUninitialized; }
  std::int32_t RemoveAuthOperatorLevelEx(Context, std::uint32_t, std::span<const std::uint8_t>,
                                         std::uint32_t) override {
    return kSdkUninitialized;
  }
  std::int32_t SetAuthOperatorLevelEx(Context, std::uint32_t, std::span<const std::uint8_t>, std::uint32_t) override {
    return kSdkUninitialized;
  }
  // The hash buffer is not written, so it keeps what the caller put there.
  std::int32_t MakePinCode(Context, const char*, std::span<std::uint8_t, 32>) override { return kSdkUninitialized; }
  std::int32_t EnrolUser(Context, std::uint32_t, std::span<const UserBlob>, std::uint32_t, std::uint8_t) override {
    return kSdkUninitialized;
  }
  std::int32_t RemoveUser(Context, std::uint32_t, std::span<const std::uint8_t>, std::uint32_t) override {
    return kSdkUninitialized;
  }
  std::int32_t RemoveAllUser(Context, std::uint32_t) override { return kSdkUninitialized; }
  std::int32_t GetFilteredLog(Context, std::uint32_t, const char*, std::uint16_t, std::uint32_t, std::uint32_t,
                              std::uint8_t, Held*) override {
    return kSdkUninitialized;
  }
  std::int32_t ClearLog(Context, std::uint32_t) override { return kSdkUninitialized; }
  // No call of this class hands out an object, so there is none to free.
  void ReleaseObject(void*) override {}

 private:
  // The handle it gives out: any non-null address will do, nothing is behind it.
  char context_ = 0;
};

}  // namespace rurivuruz::terminals::suprema::bs2
