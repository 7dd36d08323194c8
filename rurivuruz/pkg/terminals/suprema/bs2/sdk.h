// The seam between the BioStar 2 terminal driver and the vendor's device SDK.
//
// The driver calls the SDK only through Sdk, whose methods are the SDK's calls one for one, with
// its result codes (1 is success, see result_code.h). The vendor library is a Windows DLL; a
// binding of it implements Sdk on that platform, UnavailableSdk stands in where it is missing,
// and the tests drive sim::SimulatedSdk.
//
// What the SDK hands out it also takes back: the context through ReleaseContext, the arrays of
// the reading calls through ReleaseObject. Held gives each back when it goes, on every path:
//
//   Held context(sdk, &Sdk::ReleaseContext, sdk->AllocateContext());
//   Held levels;
//   if (sdk->GetAllAuthOperatorLevelEx(context.get(), device, &levels) != kSdkSuccess) ...
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rurivuruz::terminals::suprema::bs2 {

// The SDK's context handle; opaque to the driver.
using Context = void*;

// Of the SDK's records, the fields the driver uses.
struct DeviceInfo {
  std::uint16_t type_d = 0;  // the device type
};

struct SystemConfig {
  std::int32_t timezone = 0;
  bool sync_time = false;
};

struct DisplayConfig {
  std::uint8_t date_format = 0;
  std::uint8_t time_format = 0;
};

struct AuthConfig {
  std::array<std::uint32_t, 11> auth_schedule{};
};

inline constexpr std::size_t kTnaLabels = 16;
inline constexpr std::size_t kTnaLabelSize = 48;
using TnaLabel = std::array<std::uint8_t, kTnaLabelSize>;

struct TnaConfig {
  std::uint8_t tna_mode = 0;
  bool tna_required = false;
  // Label i names work code i + 1; all zero is an empty slot.
  std::array<TnaLabel, kTnaLabels> tna_label{};
  // The fields the driver does not use, written back as they were read.
  std::vector<std::uint8_t> rest;
};

// One user for EnrolUser: its fixed part (header, setting, name, photo, PIN hash, access groups)
// and its card and fingerprint arrays, each empty when the user has none.
struct UserBlob {
  std::span<const std::uint8_t> user;
  std::span<const std::uint8_t> cards;
  std::span<const std::uint8_t> fingers;
};

class Sdk;

// An object the SDK handed out, given back to it when the holder goes. Move-only.
class Held {
 public:
  using Release = void (Sdk::*)(void*);

  Held() = default;
  Held(Sdk* sdk, Release release, void* object, std::uint32_t count = 0) noexcept
      : sdk_(sdk), release_(release), object_(object), count_(count) {}
  Held(Held&& other) noexcept { *this = std::move(other); }
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Reset(); }

  // Gives back what is held, then holds object (an SDK call filling its result does this).
  void Reset(Sdk* sdk = nullptr, Release release = nullptr, void* object = nullptr, std::uint32_t count = 0) noexcept;

  void* get() const noexcept { return object_; }
  // The number of records of an array.
  std::uint32_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  Sdk* sdk_ = nullptr;
  Release release_ = nullptr;
  void* object_ = nullptr;
  std::uint32_t count_ = 0;
};

class Sdk {
 public:
  virtual ~Sdk() = default;

  virtual std::string Version() = 0;
  // Null when no context can be made.
  virtual Context AllocateContext() = 0;
  virtual void ReleaseContext(Context context) = 0;
  virtual std::int32_t Initialize(Context context) = 0;

  virtual std::int32_t ConnectDeviceViaIP(Context context, const char* ip, std::uint16_t port,
                                          std::uint32_t* device_id) = 0;
  virtual std::int32_t GetDeviceInfo(Context context, std::uint32_t device_id, DeviceInfo* info) = 0;
  virtual std::int32_t DisconnectDevice(Context context, std::uint32_t device_id) = 0;
  // connected reads 1 when the device is connected.
  virtual std::int32_t IsConnected(Context context, std::uint32_t device_id, std::int32_t* connected) = 0;

  // The device clock: a count of seconds, exchanged as it stands.
  virtual std::int32_t SetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t seconds) = 0;
  virtual std::int32_t GetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t* seconds) = 0;

  virtual std::int32_t GetSystemConfig(Context context, std::uint32_t device_id, SystemConfig* config) = 0;
  virtual std::int32_t SetSystemConfig(Context context, std::uint32_t device_id, const SystemConfig& config) = 0;
  virtual std::int32_t GetDisplayConfig(Context context, std::uint32_t device_id, DisplayConfig* config) = 0;
  virtual std::int32_t SetDisplayConfig(Context context, std::uint32_t device_id, const DisplayConfig& config) = 0;
  virtual std::int32_t GetAuthConfig(Context context, std::uint32_t device_id, AuthConfig* config) = 0;
  virtual std::int32_t SetAuthConfig(Context context, std::uint32_t device_id, const AuthConfig& config) = 0;
  virtual std::int32_t GetTNAConfig(Context context, std::uint32_t device_id, TnaConfig* config) = 0;
  virtual std::int32_t SetTNAConfig(Context context, std::uint32_t device_id, const TnaConfig& config) = 0;

  // The operator level records, in an array released through ReleaseObject.
  virtual std::int32_t GetAllAuthOperatorLevelEx(Context context, std::uint32_t device_id, Held* levels) = 0;
  // user_ids: count user id records, one after another.
  virtual std::int32_t RemoveAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                                 std::span<const std::uint8_t> user_ids, std::uint32_t count) = 0;
  // levels: count operator level records, one after another.
  virtual std::int32_t SetAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                              std::span<const std::uint8_t> levels, std::uint32_t count) = 0;
  // hash: the 32 bytes of the PIN's hash.
  virtual std::int32_t MakePinCode(Context context, const char* pin, std::span<std::uint8_t, 32> hash) = 0;
  virtual std::int32_t EnrolUser(Context context, std::uint32_t device_id, std::span<const UserBlob> users,
                                 std::uint32_t count, std::uint8_t overwrite) = 0;
  virtual std::int32_t RemoveUser(Context context, std::uint32_t device_id, std::span<const std::uint8_t> user_ids,
                                  std::uint32_t count) = 0;
  virtual std::int32_t RemoveAllUser(Context context, std::uint32_t device_id) = 0;

  // The event records from start on, in an array released through ReleaseObject.
  virtual std::int32_t GetFilteredLog(Context context, std::uint32_t device_id, const char* uid,
                                      std::uint16_t event_code, std::uint32_t start, std::uint32_t end,
                                      std::uint8_t tna_key, Held* events) = 0;
  virtual std::int32_t ClearLog(Context context, std::uint32_t device_id) = 0;

  // Frees an array that a reading call handed out.
  virtual void ReleaseObject(void* object) = 0;
};

}  // namespace rurivuruz::terminals::suprema::bs2
