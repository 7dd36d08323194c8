/*
 * Registers the device group service from a single row: the generic record layer answers the calls
 * through the store's family operations, and no rights or hooks are set here, so that layer's
 * defaults apply.
 */
#include "api/devicegroups/devicegroups.h"

#include "api/record/record.h"
#include "datastore/device.h"

namespace api::devicegroups {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<Rurove::model::DeviceGroup>{
                       .service = "Rurove.api.devicegroups.DeviceGroups",
                       .store = record::FamilyOps<Rurove::model::DeviceGroup, &datastore::DeviceGroupFamily>(),
                       .not_found = "Device group not found",
                       .export_name = "list.deviceGroups",
                   });
}

}  // namespace api::devicegroups
