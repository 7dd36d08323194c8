/*
 * Plays the vendor SDK in memory or on another Storage, so that the driver can run without a
 * terminal. A call first goes through Enter, which records its name, may stop at a gate and may
 * yield an injected result that ends the call early. Otherwise the work runs under mu_, which
 * guards the storage, the contexts, the call list and the clock; calls on a connected device share
 * Act, which checks the context, finds the device by id and edits it through the storage. Arrays
 * for the caller are made only after mu_ is free, because giving one back enters the SDK again.
 */
#include "rurivuruz/pkg/terminals/suprema/bs2/sim/simulated_sdk.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"

namespace rurivuruz::terminals::suprema::bs2::sim {
namespace {

// The failures the simulation produces by itself; a test can make a call return other codes
// through Inject.
constexpr std::int32_t kCannotConnectSocket = -102;
constexpr std::int32_t kSocketIsNotConnected = -107;
constexpr std::int32_t kInvalidDeviceId = -202;
constexpr std::int32_t kInvalidParam = -200;
constexpr std::int32_t kDuplicateId = -705;
constexpr std::int32_t kInvalidUserId = -716;

// Event codes that Log writes into the device's own log, where GetFilteredLog later finds them.
constexpr std::uint16_t kUserEnrollSuccess = 0x2000;
constexpr std::uint16_t kUserUpdateSuccess = 0x2200;
constexpr std::uint16_t kDeviceTimeSet = 0x3200;
constexpr std::int32_t kNullPointer = -10000;
constexpr std::int32_t kUninitialized = -10001;

std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Works on a copy and saves it whole, even when the edit decided on a failure and changed nothing.
// This version ignores the Change, which tells what the edit may touch. False means no device at
// the address, and then the edit has not run.
bool Storage::Update(const Address& address, const std::function<void(Device&)>& edit, const Change&) {
  std::optional<Device> device = Load(address);
  if (!device) return false;
  edit(*device);
  Save(address, *device);
  return true;
}

// MemoryStorage

std::optional<Device> MemoryStorage::Load(const Address& address) {
  // Takes no lock of its own, like the other methods here: SimulatedSdk calls them with mu_ held.
  // The result is a copy, so a change to it counts only after Save.
  auto it = devices_.find(address);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// Searches device by device, since the map is keyed by address and not by id. Two devices with one
// id would make only the first one met reachable through it.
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
  // The wait tests a flag, so an arrival that came before this call is not missed.
  cv_.wait(lock, [this] { return arrived_; });
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// Runs on the thread of the held call. Announcing the arrival before waiting lets the test act
// while the call is stopped; if Release came earlier, the wait ends at once.
void Gate::ArriveAndWait() {
  std::unique_lock lock(mu_);
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return released_; });
}

// SimulatedSdk: controls

SimulatedSdk::SimulatedSdk(std::shared_ptr<Storage> storage) : storage_(std::move(storage)), now_(RealNow) {}

SimulatedSdk::~SimulatedSdk() = default;

// Replaces a device already at the address. Like the other controls, it skips Enter, so it needs
// no context and leaves no trace in Calls.
void SimulatedSdk::AddDevice(const Address& address, const Device& device) {
  std::lock_guard lock(mu_);
  storage_->Save(address, device);
}

std::optional<Device> SimulatedSdk::DeviceAt(const Address& address) {
  std::lock_guard lock(mu_);
  return storage_->Load(address);
}

// Does nothing when no device is at the address: the result of Update is dropped.
void SimulatedSdk::Edit(const Address& address, const std::function<void(Device&)>& edit) {
  std::lock_guard lock(mu_);
  storage_->Update(address, edit);
}

// Makes the n-th call of function from now on return result, n starting at 1. The key is the
// absolute call number: after two recorded calls, n = 1 is stored under 3, which Enter reaches on
// the third. With n = 0 the number has already passed and the result is not used.
void SimulatedSdk::Inject(std::string_view function, int n, std::int32_t result) {
  std::lock_guard lock(mu_);
  int made = 0;
  for (const std::string& call : calls_) made += call == function ? 1 : 0;
  injected_[std::string(function)][made + n] = result;
}

// Stops the next call of function until the returned gate is released. A second Hold before that
// call replaces the first gate, which then sees no arrival.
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
  // Injected results are keyed by call number, and the numbers start over with the emptied list,
  // so old ones would hit the wrong calls.
  injected_.clear();
}

// Device clocks are kept as offsets from this source, so changing it moves the time of every
// device along.
void SimulatedSdk::SetClock(std::function<std::int64_t()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// Contexts allocated and not yet released; a test can expect 0 once the driver has let go of
// everything.
int SimulatedSdk::LiveContexts() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(contexts_.size());
}

int SimulatedSdk::LiveArrays() const {
  std::lock_guard lock(live_mu_);
  return live_arrays_;
}

// SimulatedSdk: the frame of a call

std::optional<std::int32_t> SimulatedSdk::Enter(std::string_view function) {
  std::shared_ptr<Gate> gate;
  std::optional<std::int32_t> injected;
  {
    std::lock_guard lock(mu_);
    // Recorded before the count below, so that the current call is included in its own number.
    calls_.emplace_back(function);
    if (auto hold = holds_.find(function); hold != holds_.end()) {
      // The gate is taken out of the map, so it holds one call and later ones pass.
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
  // Waits with mu_ free. With the lock held, other calls and even Calls would block until the gate
  // opened. The injected result was chosen before the wait, so an Inject made while the call is
  // held does not affect it.
  if (gate) gate->ArriveAndWait();
  return injected;
}

// Needs mu_ held by the caller. The handle is only looked up, not dereferenced, so a released one
// gives kUninitialized, the same as one that Initialize has not seen.
std::int32_t SimulatedSdk::CheckContext(Context context) const {
  if (context == nullptr) return kNullPointer;
  auto it = contexts_.find(context);
  if (it == contexts_.end() || !it->second->initialized) return kUninitialized;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::OnDevice(std::string_view function, Context context, std::uint32_t device_id,
                                    const Change& change, const std::function<std::int32_t(Device&)>& act) {
  if (auto injected = Enter(function)) return *injected;
  return Act(context, device_id, change, act);
}

// The part of a device call after Enter, separate so that the calls handing out arrays can treat
// an injected result their own way. act runs with mu_ held, so it must not call Enter or HandOut.
std::int32_t SimulatedSdk::Act(Context context, std::uint32_t device_id, const Change& change,
                               const std::function<std::int32_t(Device&)>& act) {
  std::lock_guard lock(mu_);
  if (const std::int32_t r = CheckContext(context); r != kSdkSuccess) return r;
  const std::optional<Address> address = storage_->Locate(device_id);
  if (!address) return kInvalidDeviceId;
  // Stays the result if the device is gone from its address by the time Update loads it, as act
  // then does not run.
  std::int32_t result = kInvalidDeviceId;
  storage_->Update(
      *address, [&](Device& device) { result = device.connected ? act(device) : kSocketIsNotConnected; }, change);
  return result;
}

// Copies one configuration record out of the device; the member pointer picks which. On failure
// *record keeps what it held.
template <class Record>
std::int32_t SimulatedSdk::ReadRecord(std::string_view function, Context context, std::uint32_t device_id,
                                      Record Device::*field, Record* record) {
  return OnDevice(function, context, device_id, Change::Small(), [&](Device& device) {
    *record = device.*field;
    return kSdkSuccess;
  });
}

// The counterpart of ReadRecord: it replaces the whole record, so a caller changing one field has
// to read the record first and write it back complete.
template <class Record>
std::int32_t SimulatedSdk::WriteRecord(std::string_view function, Context context, std::uint32_t device_id,
                                       Record Device::*field, const Record& record) {
  return OnDevice(function, context, device_id, Change::Small(), [&](Device& device) {
    device.*field = record;
    return kSdkSuccess;
  });
}

// SimulatedSdk: the calls

std::string SimulatedSdk::Version() {
  // There is no result code to return here, so an injected one is used up without effect.
  Enter("Version");
  return "2.9.6-sim";
}

Context SimulatedSdk::AllocateContext() {
  // A failure shows as a null context. An injected kSdkSuccess is no failure and lets the call go
  // on.
  if (auto injected = Enter("AllocateContext"); injected && *injected != kSdkSuccess) return nullptr;
  std::lock_guard lock(mu_);
  auto state = std::make_unique<ContextState>();
  // The handle is the address of the state, read before the pointer moves into the map, which owns
  // the state until ReleaseContext.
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
  // CheckContext cannot serve here, as it refuses a context that is not yet initialized.
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return kUninitialized;
  it->second->initialized = true;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::ConnectDeviceViaIP(Context context, const char* ip, std::uint16_t port,
                                              std::uint32_t* device_id) {
  // Goes around OnDevice, which wants a device id and an open connection; this call has only an
  // address and makes the connection. The connected flag is kept on the stored device and not per
  // context, so releasing the context does not clear it.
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
  return OnDevice("GetDeviceInfo", context, device_id, Change::Small(), [&](Device& device) {
    info->type_d = device.type_d;
    return kSdkSuccess;
  });
}

// Needs a connected device like any call through Act, so a second disconnect returns
// kSocketIsNotConnected.
std::int32_t SimulatedSdk::DisconnectDevice(Context context, std::uint32_t device_id) {
  return OnDevice("DisconnectDevice", context, device_id, Change::Small(), [](Device& device) {
    device.connected = false;
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::IsConnected(Context context, std::uint32_t device_id, std::int32_t* connected) {
  // Does without Act, which would answer kSocketIsNotConnected for a disconnected device, where
  // this call has to succeed and report 0.
  if (auto injected = Enter("IsConnected")) return *injected;
  std::lock_guard lock(mu_);
  if (const std::int32_t r = CheckContext(context); r != kSdkSuccess) return r;
  const std::optional<Address> address = storage_->Locate(device_id);
  if (!address) return kInvalidDeviceId;
  *connected = storage_->Load(*address)->connected ? 1 : 0;
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::SetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t seconds) {
  return OnDevice("SetDeviceTime", context, device_id, Change::Small(), [&](Device& device) {
    // Stores the distance to the clock source, so the device clock keeps running. With the source
    // at 1000, setting 1600 stores 600, and when the source reaches 1010 the device reads 1610.
    device.clock_offset = static_cast<std::int64_t>(seconds) - now_();
    // Logged after the offset is set, so the event carries the new time.
    Log(device, kDeviceTimeSet, "");
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::GetDeviceTime(Context context, std::uint32_t device_id, std::uint32_t* seconds) {
  return OnDevice("GetDeviceTime", context, device_id, Change::Small(), [&](Device& device) {
    *seconds = ClockOf(device);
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

std::int32_t SimulatedSdk::GetAllAuthOperatorLevelEx(Context context, std::uint32_t device_id, Held* levels) {
  if (auto injected = Enter("GetAllAuthOperatorLevelEx")) {
    // A failing call may still hand out an array, which the caller gives back all the same.
    HandOut({}, 0, levels);
    return *injected;
  }
  // The records are encoded into a local buffer under mu_ and handed out once Act has let it go.
  // When Act fails, levels keeps what it held.
  Bytes bytes;
  std::uint32_t count = 0;
  const std::int32_t r = Act(context, device_id, Change::Small(), [&](Device& device) {
    bytes = EncodeOperators(device.operators);
    count = static_cast<std::uint32_t>(device.operators.size());
    return kSdkSuccess;
  });
  if (r == kSdkSuccess) HandOut(bytes, count, levels);
  return r;
}

std::int32_t SimulatedSdk::RemoveAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                                     std::span<const std::uint8_t> user_ids, std::uint32_t count) {
  return OnDevice("RemoveAuthOperatorLevelEx", context, device_id, Change::Small(), [&](Device& device) {
    const std::vector<std::string> ids = DecodeUserIds(user_ids, count);
    // Ids are compared as text, and an id that has no operator record is passed over.
    std::erase_if(device.operators, [&](const OperatorRecord& o) { return std::ranges::count(ids, o.user_id) > 0; });
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::SetAuthOperatorLevelEx(Context context, std::uint32_t device_id,
                                                  std::span<const std::uint8_t> levels, std::uint32_t count) {
  return OnDevice("SetAuthOperatorLevelEx", context, device_id, Change::Small(), [&](Device& device) {
    for (const OperatorRecord& level : DecodeOperators(levels, count)) {
      // Dropping the old record first keeps one level per user; if an id comes twice in one call,
      // the later record wins.
      std::erase_if(device.operators, [&](const OperatorRecord& o) { return o.user_id == level.user_id; });
      device.operators.push_back(level);
    }
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::MakePinCode(Context context, const char* pin, std::span<std::uint8_t, 32> hash) {
  if (auto injected = Enter("MakePinCode")) return *injected;
  std::lock_guard lock(mu_);
  if (const std::int32_t r = CheckContext(context); r != kSdkSuccess) return r;
  if (pin == nullptr) return kNullPointer;
  // Hashes the characters without the closing zero; the digest fills exactly the 32 bytes of hash.
  SHA256(reinterpret_cast<const unsigned char*>(pin), std::strlen(pin), hash.data());
  return kSdkSuccess;
}

std::int32_t SimulatedSdk::EnrolUser(Context context, std::uint32_t device_id, std::span<const UserBlob> users,
                                     std::uint32_t count, std::uint8_t overwrite) {
  // Handed down by reference and filled while the edit runs, so a storage sees the user ids only
  // after it has run the edit.
  Change change = Change::Small();
  return OnDevice("EnrolUser", context, device_id, change, [&](Device& device) {
    if (count != users.size()) return kInvalidParam;
    // Every blob is read before any is stored, as one enrolment.
    std::vector<User> decoded;
    for (const UserBlob& blob : users) {
      // Checked before decoding, which reads fields at fixed offsets. A wrong blob anywhere in the
      // call returns before the second loop, so no user of the call is stored.
      if (blob.user.size() != kUserSize) return kInvalidParam;
      const UserRecord record = DecodeUser(blob.user);
      auto id = ParseUnsigned(record.user_id);
      // The id arrives as text and must fit 32 bits: "4294967295" is accepted, "4294967296" gives
      // kInvalidUserId.
      if (!id || *id > UINT32_MAX) return kInvalidUserId;
      if (record.num_fingers > kFingerprints || record.num_cards > kCards) return kInvalidParam;
      // The arrays come at full length whatever the count: a user with one card still brings all
      // kCards slots. With a count of 0 the length is not checked, as no record is read.
      if ((record.num_fingers > 0 && blob.fingers.size() != kFingerprints * kFingerprintSize) ||
          (record.num_cards > 0 && blob.cards.size() != kCards * kCardSize)) {
        return kInvalidParam;
      }
      User& user = decoded.emplace_back();
      user.id = static_cast<std::uint32_t>(*id);
      user.name = record.name;
      user.pin = record.pin;
      user.fingerprints = DecodeFingerprints(blob.fingers, record.num_fingers);
      user.cards = DecodeCards(blob.cards, record.num_cards);
    }
    for (User& user : decoded) {
      auto it = std::ranges::find(device.users, user.id, &User::id);
      const bool existed = it != device.users.end();
      if (existed && overwrite == 0) return kDuplicateId;
      // Adds to the log and not to the users, so the iterator found above stays valid for the
      // assignment below.
      Log(device, existed ? kUserUpdateSuccess : kUserEnrollSuccess, std::to_string(user.id));
      change.users.push_back(user.id);
      if (existed) {
        *it = std::move(user);
      } else {
        device.users.push_back(std::move(user));
      }
    }
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::RemoveUser(Context context, std::uint32_t device_id, std::span<const std::uint8_t> user_ids,
                                      std::uint32_t count) {
  Change change = Change::Small();
  return OnDevice("RemoveUser", context, device_id, change, [&](Device& device) {
    for (const std::string& text : DecodeUserIds(user_ids, count)) {
      auto id = ParseUnsigned(text);
      if (!id) return kInvalidUserId;
      // Stored ids have 32 bits, so no user can match a larger one; it is skipped, while text that
      // is no number fails the call.
      if (*id > UINT32_MAX) continue;
      // Noted whether or not such a user exists, so the list can name ids that were not on the
      // device.
      change.users.push_back(static_cast<std::uint32_t>(*id));
      std::erase_if(device.users, [&](const User& user) { return user.id == *id; });
    }
    return kSdkSuccess;
  });
}

std::int32_t SimulatedSdk::RemoveAllUser(Context context, std::uint32_t device_id) {
  // Names no ids: any_user stands for all users at once.
  return OnDevice("RemoveAllUser", context, device_id, {.any_user = true, .users = {}, .any_event = false},
                  [](Device& device) {
                    device.users.clear();
                    return kSdkSuccess;
                  });
}

std::int32_t SimulatedSdk::GetFilteredLog(Context context, std::uint32_t device_id, const char*, std::uint16_t,
                                          std::uint32_t start, std::uint32_t end, std::uint8_t, Held* events) {
  // An injected failure still hands out an empty array, so tests can check that the caller gives
  // it back. The unnamed parameters, user id, event code and key, do not filter; only the time
  // range does.
  if (auto injected = Enter("GetFilteredLog")) {
    HandOut({}, 0, events);
    return *injected;
  }
  Bytes bytes;
  std::uint32_t count = 0;
  const std::int32_t r = Act(context, device_id, Change::Small(), [&](Device& device) {
    std::vector<EventRecord> found;
    for (const EventRecord& event : device.log) {
      // Both ends are included and an end of 0 means no upper limit: start 100 and end 200 take
      // events at 100 and 200 but not 201, while end 0 takes everything from 100 on.
      if (event.date_time >= start && (end == 0 || event.date_time <= end)) found.push_back(event);
    }
    bytes = EncodeEvents(found);
    count = static_cast<std::uint32_t>(found.size());
    return kSdkSuccess;
  });
  if (r == kSdkSuccess) HandOut(bytes, count, events);
  return r;
}

std::int32_t SimulatedSdk::ClearLog(Context context, std::uint32_t device_id) {
  // Event ids restart at 1 afterwards, because Log continues from the last event present.
  return OnDevice("ClearLog", context, device_id, {.any_user = false, .users = {}, .any_event = true},
                  [](Device& device) {
                    device.log.clear();
                    return kSdkSuccess;
                  });
}

// Outside mu_: the holder may give back what it held before.
void SimulatedSdk::HandOut(const Bytes& bytes, std::uint32_t count, Held* holder) {
  // At least one byte, so an empty answer is still a real array to give back, with a count of 0.
  auto* array = new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)];
  std::ranges::copy(bytes, array);
  {
    // The counter has its own lock and is raised before Reset, which may lower it by releasing the
    // holder's former array.
    std::lock_guard lock(live_mu_);
    ++live_arrays_;
  }
  // The holder keeps a pointer to this SDK and calls it on release, so it must be emptied or gone
  // before the SDK is destroyed.
  holder->Reset(this, &Sdk::ReleaseObject, array, count);
}

std::uint32_t SimulatedSdk::ClockOf(const Device& device) const {
  return static_cast<std::uint32_t>(now_() + device.clock_offset);
}

// Runs inside an edit, with mu_ held, and the event is saved together with the rest of the device.
// Ids go up by one from the last event, starting at 1 in an empty log.
void SimulatedSdk::Log(Device& device, std::uint16_t code, std::string user_id) const {
  EventRecord event;
  event.id = device.log.empty() ? 1 : device.log.back().id + 1;
  event.date_time = ClockOf(device);
  event.device_id = device.id;
  event.info = std::move(user_id);
  event.event = code;
  device.log.push_back(std::move(event));
}

void SimulatedSdk::ReleaseObject(void* object) {
  // Takes mu_, so an array must not be released while that lock is held. A null object is recorded
  // as a call but leaves the count alone.
  Enter("ReleaseObject");
  if (object == nullptr) return;
  // Matches the new[] in HandOut; the type has to be the same, as the void pointer no longer tells
  // it.
  delete[] static_cast<std::uint8_t*>(object);
  std::lock_guard lock(live_mu_);
  --live_arrays_;
}

}  // namespace rurivuruz::terminals::suprema::bs2::sim
