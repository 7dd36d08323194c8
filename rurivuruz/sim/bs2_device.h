// The simulator's terminals as the devices of a simulated BioStar 2 SDK, so that the terminals
// service reaches them through the real driver. A device keeps its clock in the terminal's clock
// offset, its log in the terminal's log (shared with the punches of the control subcommands),
// and the rest of its state (decoded users, operators, configurations) as JSON in the terminal
// row, all in the data file.
#pragma once

#include <nlohmann/json.hpp>

#include "rurivuruz/pkg/terminals/suprema/bs2/sim/simulated_sdk.h"
#include "rurivuruz/sim/store.h"

namespace sim {

namespace bs2sim = ::rurivuruz::terminals::suprema::bs2::sim;

class DeviceStorage final : public bs2sim::Storage {
 public:
  explicit DeviceStorage(Store& store) : store_(store) {}

  std::optional<bs2sim::Device> Load(const bs2sim::Address& address) override;
  std::optional<bs2sim::Address> Locate(std::uint32_t device_id) override;
  void Save(const bs2sim::Address& address, const bs2sim::Device& device) override;
  bool Update(const bs2sim::Address& address, const std::function<void(bs2sim::Device&)>& edit) override;

 private:
  Store& store_;
};

// The device of a terminal as its state holds it.
bs2sim::Device DeviceOf(const TerminalKey& key, const TerminalDevice& state);

// The device for the state dump: its users as it decoded them (fingerprint slots in base64,
// card numbers, whether a PIN is set, never the PIN's hash) and its operators.
nlohmann::json DumpDevice(const bs2sim::Device& device);

}  // namespace sim
