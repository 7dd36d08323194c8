/*
 * Binds the device store functions to the generic record service and adds the rules particular to
 * terminals. The scope hook narrows a listing to the devices a caller reaches, and the within hook
 * decides the same for one device. Before a write, the check guards the group a device is filed
 * into and completes the record from the stored row. Redaction takes the credential out of what
 * leaves: by the caller's rights in replies, for everybody in exports.
 */
#include "api/devices/devices.h"

#include <string>

#include "api/record/record.h"
#include "datastore/device.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::devices {
namespace {

namespace rm = Rurove::model;

// `credential` is the terminal's secret: only who may change devices sees it.
void Redact(const model::Caller& caller, rm::Device& device) {
  if (!caller.Grants("devices", server::kUpdate)) device.clear_credential();
}

// A caller limited to some device groups files devices only into them; an update without
// `last_connection` keeps the stored one, so the device does not read offline until its next
// log import.
[[nodiscard]] grpc::Status CheckWrite(server::Call& call, datastore::Executor& db, rm::Device& record,
                                      const rm::Device* stored) {
  // `call.caller` is dereferenced below, so a call without one has to end here.
  if (auto missing = record::NoCaller(call)) return *missing;
  auto groups = datastore::ReadableDeviceGroups(db, call.caller->permissions);
  if (!groups) return record::FromStore(groups.error());
  // An empty optional means no restriction and skips the test. Under a restriction, a record
  // without a group carries group_id 0 and is refused unless the set holds 0.
  if (*groups && !(*groups)->contains(record.group_id())) return server::PermissionDenied();
  // `stored` may be null, so it is tested before it is read. A time that the request does carry is
  // left as sent.
  if (stored != nullptr && !record.has_last_connection() && stored->has_last_connection())
    *record.mutable_last_connection() = stored->last_connection();
  return grpc::Status::OK;
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<rm::Device>{
          .service = "Rurove.api.devices.Devices",
          .store = record::StoreOf(record::Functions{.list = &datastore::GetDevices,
                                                     .get = &datastore::GetDevice,
                                                     .write = &datastore::CreateOrUpdateDevice,
                                                     .remove = &datastore::DeleteDevice,
                                                     .lock = &datastore::LockDevice,
                                                     .each = &datastore::EachDevice,
                                                     .list_wire = &datastore::GetDevicesWire}),
          .not_found = "Device not found",
          .export_name = "list.devices",
          .rights = {.key = "devices", .scoping = record::Scoping::Device},
          .hooks = {
              .scope = [](const model::Caller& caller, datastore::Executor& db) -> datastore::Result<datastore::Scope> {
                // Must agree with `within` below, or a device missing from the list could still be
                // reached by its id.
                return datastore::DeviceScope(db, caller.permissions);
              },
              .within =
                  [](const model::Caller& caller, datastore::Executor& db, const rm::Device& device) {
                    return datastore::DeviceGroupWithinScope(db, caller.permissions, device.group_id());
                  },
              .before_write = CheckWrite,
              .redact = Redact,
              .leaves_as_is = [](const model::Caller& caller) { return caller.Grants("devices", server::kUpdate); },
              .redact_export = [](rm::Device& device) { device.clear_credential(); },
          },
      });
}

}  // namespace api::devices
