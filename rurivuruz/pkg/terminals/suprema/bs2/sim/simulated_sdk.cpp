#include "rurivuruz/pkg/terminals/suprema/bs2/sim/simulated_sdk.h"

#include <chrono>
#include <utility>

#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"

namespace rurivuruz::terminals::suprema::bs2::sim {
namespace {

constexpr std::int32_t kCannotConnectSocket = -102;
constexpr std::int32_t kSocketIsNotConnected = -107;
constexpr std::int32_t kInvalidDeviceId = -202;
constexpr std::int32_t kNotSupported = -600;
constexpr std::int32_t kNullPointer = -10000;
constexpr std::int32_t kUninitialized = -10001;

std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// MemoryStorage

std::optional<Device> MemoryStorage::Load(const Address& address) {
  auto it = devices_.find(address);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::optional<Address> MemoryStorage::Locate(std::uint32_t device_id) {
  for (const auto& [address, device] : devices_) {
    if (device.id == device_id) return address;
  }
  return std::nullopt;
}

void MemoryStorage::Save(const Address& address, const Device& device) { devices_[address] = device; }

// Gate

void Gate::AwaitArrival() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return arrived_; });
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void Gate::ArriveAndWait() {
  std::unique_lock lock(mu_);
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return released_; });
}

// SimulatedSdk: controls

SimulatedSdk::SimulatedSdk(std::shared_ptr<Storage> storage) : storage_(std::move(storage)), now_(RealNow) {}

SimulatedSdk::~SimulatedSdk() = default;

void SimulatedSdk::AddDevice(const Address& address, const Device& device) {
  std::lock_guard lock(mu_);
  storage_->Save(address, device);
}

std::optional<Device> SimulatedSdk::DeviceAt(const Address& address) {
  std::lock_guard lock(mu_);
  return storage_->Load(address);
}

void SimulatedSdk::Edit(const Address& address, const std::function<void(Device&)>& edit) {
  std::lock_guard lock(mu_);
  std::optional<Device> device = storage_->Load(address);
  if (!device) return;
  edit(*device);
  storage_->Save(address, *device);
}

void SimulatedSdk::Inject(std::string_view function, int n, std::int32_t result) {
  std::lock_guard lock(mu_);
  int made = 0;
  for (const std::string& call : calls_) made += call == function ? 1 : 0;
  injected_[std::string(function)][made + n] = result;
}

std::shared_ptr<Gate> SimulatedSdk::Hold(std::string_view function) {
  std::lock_guard lock(mu_);
  auto gate = std::make_shared<Gate>();
  holds_[std::string(function)] = gate;
  return gate;
}

std::vector<std::string> SimulatedSdk::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void SimulatedSdk::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  injected_.clear();
}

void SimulatedSdk::SetClock(std::function<std::int64_t()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

int SimulatedSdk::LiveContexts() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(contexts_.size());
}

int SimulatedSdk::LiveArrays() const {
  std::lock_guard lock(mu_);
  return live_arrays_;
}

// SimulatedSdk: the frame of a call

std::optional<std::int32_t> SimulatedSdk::Enter(std::string_view function) {
  std::shared_ptr<Gate> gate;
  std::optional<std::int32_t> injected;
  {
    std::lock_guard lock(mu_);
    calls_.emplace_back(function);
    if (auto hold = holds_.find(function); hold != holds_.end()) {
      gate = std::move(hold->second);
      holds_.erase(hold);
    }
    if (auto results = injected_.find(function); results != injected_.end()) {
      int made = 0;
      for (const std::string& call : calls_) made += call == function ? 1 : 0;
      if (auto it = results->second.find(made); it != results->second.end()) {
        injected = it->second;
        results->second.erase(it);
      }
    }
  }
  if (gate) gate->ArriveAndWait();
  return injected;
}

std::int32_t SimulatedSdk::CheckContext(Context context) const {
  if (context == nullptr) return kNullPointer;
  auto it = contexts_.find(context);
  if (it == contexts_.end() || !it->second->initialized) return kUninitialized;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::OnDevice(std::string_view function, Context context, std::uint32_t device_id,
                                    const std::function<std::int32_t(Device&)>& act) {
  if (auto injected = Enter(function)) return *injected;
  std::lock_guard lock(mu_);
  if (const std::int32_t r = CheckContext(context); r != kSdkSuccess) return r;
  const std::optional<Address> address = storage_->Locate(device_id);
  if (!address) return kInvalidDeviceId;
  std::optional<Device> device = storage_->Load(*address);
  if (!device) return kInvalidDeviceId;
  if (!device->connected) return kSocketIsNotConnected;
  const std::int32_t r = act(*device);
  storage_->Save(*address, *device);
  return r;
}

template <class Record>
std::int32_t SimulatedSdk::ReadRecord(std::string_view function, Context context, std::uint32_t device_id,
                                      Record Device::*field, Record* record) {
  return OnDevice(function, context, device_id, [&](Device& device) {
    *record = device.*field;
    return kSdkSuccess;
  });
}

template <class Record>
std::int32_t SimulatedSdk::WriteRecord(std::string_view function, Context context, std::uint32_t device_id,
                                       Record Device::*field, const Record& record) {
  return OnDevice(function, context, device_id, [&](Device& device) {
    device.*field = record;
    return kSdkSuccess;
  });
}

// SimulatedSdk: the calls

std::string SimulatedSdk::Version() {
  Enter("Version");
  return "2.9.6-sim";
}

Context SimulatedSdk::AllocateContext() {
  if (auto injected = Enter("AllocateContext"); injected && *injected != kSdkSuccess) return nullptr;
  std::lock_guard lock(mu_);
  auto state = std::make_unique<ContextState>();
  Context context = state.get();
  contexts_.emplace(context, std::move(state));
  return context;
}

void SimulatedSdk::ReleaseContext(Context context) {
  Enter("ReleaseContext");
  std::lock_guard lock(mu_);
  contexts_.erase(context);
}

std::int32_t SimulatedSdk::Initialize(Context context) {
  if (auto injected = Enter("Initialize")) return *injected;
  std::lock_guard lock(mu_);
  if (context == nullptr) return kNullPointer;
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return kUninitialized;
  it->second->initialized = true;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::ConnectDeviceViaIP(Context context, const char* ip, std::uint16_t port,
                                              std::uint32_t* device_id) {
  if (auto injected = Enter("ConnectDeviceViaIP")) return *injected;
  std::lock_guard lock(mu_);
  if (const std::int32_t r = CheckContext(context); r != kSdkSuccess) return r;
  if (ip == nullptr || device_id == nullptr) return kNullPointer;
  const Address address{ip, port};
  std::optional<Device> device = storage_->Load(address);
  if (!device || !device->reachable) return kCannotConnectSocket;
  device->connected = true;
  storage_->Save(address, *device);
  *device_id = device->id;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::GetDeviceInfo(Context context, std::uint32_t device_id, DeviceInfo* info) {
  return OnDevice("GetDeviceInfo", context, device_id, [&](Device& device) {
    info->type_d = device.type_d;
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::DisconnectDevice(Context context, std::uint32_t device_id) {
  return OnDevice("DisconnectDevice", context, device_id, [](Device& device) {
    device.connected = false;
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::IsConnected(Context context, std::uint32_t device_id, std::int32_t* connected) {
  if (auto injected = Enter("IsConnected")) return *injected;
  std::lock_guard lock(mu_);
  if (const std::int32_t r = CheckContext(context); r != kSdkSuccess) return r;
  const std::optional<Address> address = storage_->Locate(device_id);
  if (!address) return kInvalidDeviceId;
  *connected = storage_->Load(*address)->connected ? 1 : 0;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::SetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t seconds) {
  return OnDevice("SetDeviceTime", context, device_id, [&](Device& device) {
    device.clock_offset = static_cast<std::int64_t>(seconds) - now_();
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::GetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t* seconds) {
  return OnDevice("GetDeviceTime", context, device_id, [&](Device& device) {
    *seconds = static_cast<std::uint32_t>(now_() + device.clock_offset);
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::GetSystemConfig(Context context, std::uint32_t device_id, SystemConfig* config) {
  return ReadRecord("GetSystemConfig", context, device_id, &Device::system, config);
}

std::int32_t SimulatedSdk::SetSystemConfig(Context context, std::uint32_t device_id, const SystemConfig& config) {
  return WriteRecord("SetSystemConfig", context, device_id, &Device::system, config);
}

std::int32_t SimulatedSdk::GetDisplayConfig(Context context, std::uint32_t device_id, DisplayConfig* config) {
  return ReadRecord("GetDisplayConfig", context, device_id, &Device::display, config);
}

std::int32_t SimulatedSdk::SetDisplayConfig(Context context, std::uint32_t device_id, const DisplayConfig& config) {
  return WriteRecord("SetDisplayConfig", context, device_id, &Device::display, config);
}

std::int32_t SimulatedSdk::GetAuthConfig(Context context, std::uint32_t device_id, AuthConfig* config) {
  return ReadRecord("GetAuthConfig", context, device_id, &Device::auth, config);
}

std::int32_t SimulatedSdk::SetAuthConfig(Context context, std::uint32_t device_id, const AuthConfig& config) {
  return WriteRecord("SetAuthConfig", context, device_id, &Device::auth, config);
}

std::int32_t SimulatedSdk::GetTNAConfig(Context context, std::uint32_t device_id, TnaConfig* config) {
  return ReadRecord("GetTNAConfig", context, device_id, &Device::tna, config);
}

std::int32_t SimulatedSdk::SetTNAConfig(Context context, std::uint32_t device_id, const TnaConfig& config) {
  return WriteRecord("SetTNAConfig", context, device_id, &Device::tna, config);
}

// The user, operator and log records are decoded with their byte forms; until then these calls
// answer BS_SDK_ERROR_NOT_SUPPORTED.

std::int32_t SimulatedSdk::GetAllAuthOperatorLevelEx(Context context, std::uint32_t device_id, Held*) {
  return OnDevice("GetAllAuthOperatorLevelEx", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::RemoveAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                                     std::span<const std::uint8_t>, std::uint32_t) {
  return OnDevice("RemoveAuthOperatorLevelEx", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::SetAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                                  std::span<const std::uint8_t>, std::uint32_t) {
  return OnDevice("SetAuthOperatorLevelEx", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::MakePinCode(Context, const char*, std::span<std::uint8_t, 32>) {
  if (auto injected = Enter("MakePinCode")) return *injected;
  return kNotSupported;
}

std::int32_t SimulatedSdk::EnrolUser(Context context, std::uint32_t device_id, std::span<const UserBlob>, std::uint32_t,
                                     std::uint8_t) {
  return OnDevice("EnrolUser", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::RemoveUser(Context context, std::uint32_t device_id, std::span<const std::uint8_t>,
                                      std::uint32_t) {
  return OnDevice("RemoveUser", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::RemoveAllUser(Context context, std::uint32_t device_id) {
  return OnDevice("RemoveAllUser", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::GetFilteredLog(Context context, std::uint32_t device_id, const char*, std::uint16_t,
                                          std::uint32_t, std::uint32_t, std::uint8_t, Held*) {
  return OnDevice("GetFilteredLog", context, device_id, [](Device&) { return kNotSupported; });
}

std::int32_t SimulatedSdk::ClearLog(Context context, std::uint32_t device_id) {
  return OnDevice("ClearLog", context, device_id, [](Device&) { return kNotSupported; });
}

void SimulatedSdk::ReleaseObject(void* object) {
  Enter("ReleaseObject");
  std::lock_guard lock(mu_);
  if (object != nullptr) {
    delete[] static_cast<std::uint8_t*>(object);
    --live_arrays_;
  }
}

}  // namespace rurivuruz::terminals::suprema::bs2::sim
