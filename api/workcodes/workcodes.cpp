/*
 * Hands the record module one row, holding the service's full name, the work code family's store
 * operations and the not-found text, so the service needs no handler code here.
 */
#include "api/workcodes/workcodes.h"

#include "api/record/record.h"
#include "datastore/workcode.h"

namespace api::workcodes {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<Rurove::model::Workcode>{
                       .service = "Rurove.api.workcodes.Workcodes",
                       .store = record::FamilyOps<Rurove::model::Workcode, &datastore::WorkcodeFamily>(),
                       .not_found = "Workcode not found",
                   });
}

}  // namespace api::workcodes
