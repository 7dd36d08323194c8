// The device a call or a record names, and whether it lies within the caller's device groups:
// the one judgement of the named stage (the device a request writes for) and of the record frame
// (the device a stored record is on), so that a record is judged by both alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "Rurove/model/device.pb.h"
#include "model/caller.h"

namespace datastore {
class Executor;
}

namespace api::record {

// The device a field names (a path through single messages): by its id (a number field, 0 for
// none) or by its code (a text field, empty for none).
struct NamedDevice {
  std::uint32_t id = 0;
  std::string code = {};
  bool by_code = false;
};
// Throws std::logic_error for a path that ends in neither a single number nor a text of the
// message's.
NamedDevice DeviceNamed(std::string_view field, const google::protobuf::Message& message);

// The NOT_FOUND text of a device not stored or outside the caller's device groups.
inline constexpr std::string_view kDeviceNotFound = "Device not found";

// Whether `named` lies within the caller's device groups: OK, with the device in `found` when
// one is stored under it; NOT_FOUND kDeviceNotFound for a device outside them or not stored. A
// code no device has is within reach only of a caller that every device group is open to. An
// empty code names none and is OK, as is id 0 with `every_device` (the handler walks the devices
// within reach). A failure of the store answers INTERNAL with its text.
[[nodiscard]] grpc::Status DeviceWithin(datastore::Executor& db, const model::Caller& caller, const NamedDevice& named,
                                        bool every_device, std::optional<Rurove::model::Device>& found);

}  // namespace api::record
