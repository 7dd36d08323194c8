/*
 * Resolves the device that a message field names and judges it against the caller's device groups.
 * DeviceNamed walks the field's path by reflection and yields an id or a code; DeviceWithin turns
 * a code into an id, loads the device and checks its group. Both kinds of name thus end in the
 * same group check.
 */
#include "api/record/device.h"

#include <stdexcept>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "datastore/device.h"
#include "datastore/permission.h"
#include "pkg/server/status.h"

namespace api::record {

namespace pb = google::protobuf;

NamedDevice DeviceNamed(std::string_view field, const pb::Message& message) {
  const pb::Message* at = &message;
  // For "record.device_id" one turn steps into `record` and leaves "device_id" to be read below.
  for (std::size_t dot; (dot = field.find('.')) != std::string_view::npos; field = field.substr(dot + 1)) {
    const pb::FieldDescriptor* f = at->GetDescriptor()->FindFieldByName(std::string(field.substr(0, dot)));
    if (f == nullptr || f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
      throw std::logic_error(message.GetDescriptor()->full_name() + " has no device field " + std::string(field));
    // An absent message names no device; its default instance reads as empty.
    at = &at->GetReflection()->GetMessage(*at, f);
  }
  const pb::FieldDescriptor* f = at->GetDescriptor()->FindFieldByName(std::string(field));
  if (f != nullptr && !f->is_repeated() && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING)
    return {.code = at->GetReflection()->GetString(*at, f), .by_code = true};
  if (f == nullptr || f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_UINT32)
    throw std::logic_error(message.GetDescriptor()->full_name() + " has no device field " + std::string(field));
  return {.id = at->GetReflection()->GetUInt32(*at, f)};
}

grpc::Status DeviceWithin(datastore::Executor& db, const model::Caller& caller, const NamedDevice& named,
                          bool every_device, std::optional<Rurove::model::Device>& found) {
  // One status serves both an absent device and one out of reach, so the answer does not tell them
  // apart.
  const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, std::string(kDeviceNotFound));
  std::uint32_t id = named.id;
  if (named.by_code) {
    if (named.code.empty()) return grpc::Status::OK;
    auto stored = datastore::GetDeviceIDByCode(db, named.code);
    if (!stored) return server::Internal(stored.error().text);
    // An unknown code has no group to judge, so the caller's scope decides: a scope with a value
    // refuses it, and none lets it pass with `found` untouched.
    if (!*stored) {
      auto scope = datastore::DeviceScope(db, caller.permissions);
      if (!scope) return server::Internal(scope.error().text);
      return scope->has_value() ? not_found : grpc::Status::OK;
    }
    id = **stored;
  } else if (id == 0 && every_device) {
    // Without `every_device`, id 0 goes on to the lookup like any other id.
    return grpc::Status::OK;
  }
  auto device = datastore::GetDevice(db, id);
  if (!device)
    return device.error().Is(datastore::ErrorKind::NoRows) ? not_found : server::Internal(device.error().text);
  auto within = datastore::DeviceGroupWithinScope(db, caller.permissions, device->group_id());
  if (!within) return server::Internal(within.error().text);
  if (!*within) return not_found;
  // Filled only after the group check, so a refused call hands out no device.
  found = std::move(*device);
  return grpc::Status::OK;
}

}  // namespace api::record
