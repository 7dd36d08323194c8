// Fingerprint scanners as drivers offer them: the scanner manager and scanner interfaces, the
// registry of scanner managers, the merge of a fresh enumeration into the known scanners, and
// the fixed errors a scanner driver answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Rurivuruz/model/device.pb.h"
#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/image.pb.h"
#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/plugins/registry.h"

namespace rurivuruz::devices {

namespace rm = ::Rurivuruz::model;

// "not implemented": the answer of an operation a driver does not carry out.
const plugins::Error& NotImplemented();
// "not supported".
const plugins::Error& NotSupported();

// One attached scanner.
class Device {
 public:
  virtual ~Device() = default;

  // Aborts a capture in progress.
  virtual plugins::Status Cancel() = 0;
  virtual plugins::Result<rm::Capabilities> Capabilities() = 0;
  virtual plugins::Result<std::vector<rm::Image>> Capture() = 0;
  virtual plugins::Status Close() = 0;
  virtual plugins::Result<rm::Description> Description() = 0;
  virtual plugins::Result<rm::Fingerprint> GetTemplate() = 0;
  // The scanner's stable identifier.
  virtual std::string ID() = 0;
  virtual plugins::Status LedConfig() = 0;
  virtual plugins::Status LedControl() = 0;
  virtual plugins::Status Open() = 0;
  virtual plugins::Status Reset() = 0;
  virtual plugins::Status StartStream() = 0;
  virtual plugins::Result<rm::Status> Status() = 0;
  virtual plugins::Status StopStream() = 0;
  virtual plugins::Status StreamImage() = 0;
};

using DeviceList = std::vector<std::shared_ptr<Device>>;

// The scanners of one driver.
class Manager {
 public:
  virtual ~Manager() = default;

  // The number of scanners in the current list, without enumerating.
  virtual int Count() = 0;
  // Enumerates the attached scanners and gives the current list: handles of the manager's
  // scanners, not the list it keeps.
  virtual plugins::Result<DeviceList> Devices() = 0;
};

// The process-wide scanner-manager registry, by driver key.
plugins::Registry<std::shared_ptr<Manager>>& Managers();

struct Refreshed {
  DeviceList devices;                                    // the scanners still attached
  std::map<std::string, std::shared_ptr<Device>> found;  // the fresh enumeration by identifier
};

// Merges a fresh enumeration into the known scanners. A scanner found again stays the known
// object, with its state; a new one is the found object; one no longer found leaves the list.
// An empty enumeration closes every known scanner (their errors are ignored) and gives nothing.
Refreshed Refresh(DeviceList known, const DeviceList& found);

}  // namespace rurivuruz::devices
