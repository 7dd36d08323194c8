// The simulator's terminals as the devices of a simulated BioStar 2 SDK, so that the terminals
// service reaches them through the real driver. A device keeps its clock in the terminal's clock
// offset, its log in the terminal's log (shared with the punches of the control subcommands),
// its users one row each and the rest of its state (operators, configurations) as JSON in the
// terminal row, all in the data file.
#pragma once

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "rurivuruz/pkg/terminals/suprema/bs2/sim/simulated_sdk.h"
#include "rurivuruz/sim/store.h"

namespace sim {

namespace bs2sim = ::rurivuruz::terminals::suprema::bs2::sim;

// Keeps the devices it read decoded while the file has not changed since (by this process or
// another), so that a call on a device with a thousand users reads none of them again, and
// writes only what the call changed: a push of n people costs n rows, not n whole devices.
class DeviceStorage final : public bs2sim::Storage {
 public:
  explicit DeviceStorage(Store& store) : store_(store) {}

  std::optional<bs2sim::Device> Load(const bs2sim::Address& address) override;
  std::optional<bs2sim::Address> Locate(std::uint32_t device_id) override;
  void Save(const bs2sim::Address& address, const bs2sim::Device& device) override;
  using Storage::Update;
  bool Update(const bs2sim::Address& address, const std::function<void(bs2sim::Device&)>& edit,
              const bs2sim::Change& change) override;

 private:
  // Forgets what it holds when the file is no longer at generation_.
  void Sync(const Generation& generation);
  void Forget();

  Store& store_;
  std::mutex mu_;
  Generation generation_;
  struct Held {
    bs2sim::Device device;
    // The time of the last stored log: the file gives the log back in time order, so an event
    // appended before it is not where the file would put it.
    std::pair<int64_t, int32_t> last_log;
  };
  Held& Hold(const bs2sim::Address& address, const TerminalDevice& state);

  std::map<bs2sim::Address, Held> devices_;
  // Device id to address, for every terminal; none until asked for.
  std::optional<std::map<std::uint32_t, bs2sim::Address>> located_;
};

// The device of a terminal as its state holds it.
bs2sim::Device DeviceOf(const TerminalKey& key, const TerminalDevice& state);

// The device for the state dump: its users as it decoded them (fingerprint slots in base64,
// card numbers, whether a PIN is set, never the PIN's hash) and its operators.
nlohmann::json DumpDevice(const bs2sim::Device& device);

}  // namespace sim
