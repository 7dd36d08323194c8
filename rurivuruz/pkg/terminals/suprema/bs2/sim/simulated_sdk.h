// A simulated BioStar 2 SDK with simulated devices behind it, for tests and the biometric
// simulator: the driver runs on it unchanged.
//
// Devices are found by address (ip and port) for a connect and by device id afterwards; each
// keeps its type, whether it is connected, its clock as it counts it, its four configurations,
// its users, operators and event log. It decodes what it is given as a device would: users
// with their fingerprints, cards and PIN hash, operators, T&A labels; an enrolment and a clock
// setting go into its log. The state sits behind Storage, so another holder (a data
// file) can keep it. The SDK checks what a real one would: a context made and started, a known
// and connected device.
//
// A test can make the n-th next call of a function answer a result of its choosing, read the
// calls made, and hold a call at its start until it lets it go:
//
//   SimulatedSdk sdk;
//   sdk.AddDevice({"10.0.0.5", 51211}, {.id = 541000001});
//   sdk.Inject("GetDeviceInfo", 1, -601);   // the next GetDeviceInfo answers BS_SDK_ERROR_TIMEOUT
//   auto gate = sdk.Hold("SetDeviceTime");  // the next SetDeviceTime waits for gate->Release()
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurivuruz/pkg/terminals/suprema/bs2/records.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/sdk.h"

namespace rurivuruz::terminals::suprema::bs2::sim {

struct Address {
  std::string ip;
  std::uint16_t port = 0;
  friend auto operator<=>(const Address&, const Address&) = default;
};

// A user as the device keeps it, decoded from what EnrolUser was given.
struct User {
  std::uint32_t id = 0;
  std::string name;
  PinHash pin{};
  std::vector<FingerprintRecord> fingerprints;
  std::vector<CardRecord> cards;
};

struct Device {
  std::uint32_t id = 0;
  std::uint16_t type_d = 0;
  // Whether a connect reaches it.
  bool reachable = true;
  bool connected = false;
  // The device clock counts the simulator's clock plus this many seconds.
  std::int64_t clock_offset = 0;
  SystemConfig system;
  DisplayConfig display;
  AuthConfig auth;
  TnaConfig tna;
  std::vector<User> users;
  std::vector<OperatorRecord> operators;
  std::vector<EventRecord> log;
};

// What an edit may change besides a device's small state (type, connection, clock,
// configurations, operators), so that a storage keeping users and events apart writes only
// those. The default is anything.
struct Change {
  // Whether any user may change; else only those listed, by id (enrolled, updated or removed).
  // The list is read after the edit has run, so the edit may fill it in.
  bool any_user = true;
  std::vector<std::uint32_t> users;
  // Whether the log may change other than by events appended to it.
  bool any_event = true;

  // Only the small state, and events appended.
  static Change Small() { return {.any_user = false, .users = {}, .any_event = false}; }
};

// Where the devices are kept.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<Device> Load(const Address& address) = 0;
  // The address of the device with that id.
  virtual std::optional<Address> Locate(std::uint32_t device_id) = 0;
  virtual void Save(const Address& address, const Device& device) = 0;
  // Runs edit on the device at address and keeps what it leaves, as one change; false when
  // there is no device there. change tells what edit may touch.
  virtual bool Update(const Address& address, const std::function<void(Device&)>& edit, const Change& change);
  bool Update(const Address& address, const std::function<void(Device&)>& edit) {
    return Update(address, edit, Change{});
  }
};

class MemoryStorage final : public Storage {
 public:
  std::optional<Device> Load(const Address& address) override;
  std::optional<Address> Locate(std::uint32_t device_id) override;
  void Save(const Address& address, const Device& device) override;

 private:
  std::map<Address, Device> devices_;
};

// A call held at its start.
class Gate {
 public:
  // Waits until the call has arrived.
  void AwaitArrival();
  // Lets the call go on.
  void Release();

 private:
  friend class SimulatedSdk;
  void ArriveAndWait();

  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

class SimulatedSdk final : public Sdk {
 public:
  explicit SimulatedSdk(std::shared_ptr<Storage> storage = std::make_shared<MemoryStorage>());
  ~SimulatedSdk() override;

  // Test controls.
  void AddDevice(const Address& address, const Device& device);
  std::optional<Device> DeviceAt(const Address& address);
  // Changes the device at that address in place.
  void Edit(const Address& address, const std::function<void(Device&)>& edit);
  // The n-th next call of function (1: the next one) answers result without acting; for
  // AllocateContext any result but 1 gives no context.
  void Inject(std::string_view function, int n, std::int32_t result);
  // The next call of function waits at its start, after it is logged, until the gate opens.
  std::shared_ptr<Gate> Hold(std::string_view function);
  // The functions called, in order, Version and the releases included.
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Seconds since the epoch as the simulator's clock reads them (the real clock by default).
  void SetClock(std::function<std::int64_t()> now);
  // Contexts made and not yet released.
  int LiveContexts() const;
  // Arrays handed out and not yet released.
  int LiveArrays() const;

  std::string Version() override;
  Context AllocateContext() override;
  void ReleaseContext(Context context) override;
  std::int32_t Initialize(Context context) override;
  std::int32_t ConnectDeviceViaIP(Context context, const char* ip, std::uint16_t port,
                                  std::uint32_t* device_id) override;
  std::int32_t GetDeviceInfo(Context context, std::uint32_t device_id, DeviceInfo* info) override;
  std::int32_t DisconnectDevice(Context context, std::uint32_t device_id) override;
  std::int32_t IsConnected(Context context, std::uint32_t device_id, std::int32_t* connected) override;
  std::int32_t SetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t seconds) override;
  std::int32_t GetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t* seconds) override;
  std::int32_t GetSystemConfig(Context context, std::uint32_t device_id, SystemConfig* config) override;
  std::int32_t SetSystemConfig(Context context, std::uint32_t device_id, const SystemConfig& config) override;
  std::int32_t GetDisplayConfig(Context context, std::uint32_t device_id, DisplayConfig* config) override;
  std::int32_t SetDisplayConfig(Context context, std::uint32_t device_id, const DisplayConfig& config) override;
  std::int32_t GetAuthConfig(Context context, std::uint32_t device_id, AuthConfig* config) override;
  std::int32_t SetAuthConfig(Context context, std::uint32_t device_id, const AuthConfig& config) override;
  std::int32_t GetTNAConfig(Context context, std::uint32_t device_id, TnaConfig* config) override;
  std::int32_t SetTNAConfig(Context context, std::uint32_t device_id, const TnaConfig& config) override;
  std::int32_t GetAllAuthOperatorLevelEx(Context context, std::uint32_t device_id, Held* levels) override;
  std::int32_t RemoveAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                         std::span<const std::uint8_t> user_ids, std::uint32_t count) override;
  std::int32_t SetAuthOperatorLevelEx(Context context, std::uint32_t device_id, std::span<const std::uint8_t> levels,
                                      std::uint32_t count) override;
  std::int32_t MakePinCode(Context context, const char* pin, std::span<std::uint8_t, 32> hash) override;
  std::int32_t EnrolUser(Context context, std::uint32_t device_id, std::span<const UserBlob> users, std::uint32_t count,
                         std::uint8_t overwrite) override;
  std::int32_t RemoveUser(Context context, std::uint32_t device_id, std::span<const std::uint8_t> user_ids,
                          std::uint32_t count) override;
  std::int32_t RemoveAllUser(Context context, std::uint32_t device_id) override;
  std::int32_t GetFilteredLog(Context context, std::uint32_t device_id, const char* uid, std::uint16_t event_code,
                              std::uint32_t start, std::uint32_t end, std::uint8_t tna_key, Held* events) override;
  std::int32_t ClearLog(Context context, std::uint32_t device_id) override;
  void ReleaseObject(void* object) override;

 private:
  struct ContextState {
    bool initialized = false;
  };

  // Logs the call, waits at a hold, and gives the injected result when there is one.
  std::optional<std::int32_t> Enter(std::string_view function);
  // The frame of a call on a device: Enter, then the context and device checks, then act on the
  // device (under the lock) and keep what it changed, which change bounds.
  std::int32_t OnDevice(std::string_view function, Context context, std::uint32_t device_id, const Change& change,
                        const std::function<std::int32_t(Device&)>& act);
  // A configuration read whole from the device, or written whole to it.
  template <class Record>
  std::int32_t ReadRecord(std::string_view function, Context context, std::uint32_t device_id, Record Device::*field,
                          Record* record);
  template <class Record>
  std::int32_t WriteRecord(std::string_view function, Context context, std::uint32_t device_id, Record Device::*field,
                           const Record& record);
  // An array handed out through holder, released by ReleaseObject.
  void HandOut(const Bytes& bytes, std::uint32_t count, Held* holder);
  // The device clock now.
  std::uint32_t ClockOf(const Device& device) const;
  // The checks and the act of OnDevice, without Enter.
  std::int32_t Act(Context context, std::uint32_t device_id, const Change& change,
                   const std::function<std::int32_t(Device&)>& act);
  // Appends an event stamped by the device clock.
  void Log(Device& device, std::uint16_t code, std::string user_id) const;
  // BS_SDK_SUCCESS, or why the context cannot serve.
  std::int32_t CheckContext(Context context) const;

  const std::shared_ptr<Storage> storage_;
  mutable std::mutex mu_;
  std::function<std::int64_t()> now_;
  std::vector<std::string> calls_;
  // Per function: the injected results by how many more calls until they apply.
  std::map<std::string, std::map<int, std::int32_t>, std::less<>> injected_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> holds_;
  std::map<void*, std::unique_ptr<ContextState>> contexts_;
  // Apart from mu_: a holder may give an array back while a call holds mu_.
  mutable std::mutex live_mu_;
  int live_arrays_ = 0;
};

}  // namespace rurivuruz::terminals::suprema::bs2::sim
