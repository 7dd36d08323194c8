#include "api/accesslevels/accesslevels.h"

#include "api/record/record.h"
#include "datastore/accesslevel.h"
#include "datastore/store.h"

namespace api::accesslevels {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  namespace rm = Rurove::model;
  // The schema drops a level's assignments with it, but the grants they record stay in the
  // outside access-control system; so a level still assigned is not deleted (FAILED_PRECONDITION).
  record::Register(dispatcher, std::move(store),
                   record::Row<rm::AccessLevel>{
                       .service = "Rurove.api.accesslevels.AccessLevels",
                       .store = record::FamilyOps<rm::AccessLevel, &datastore::AccessLevelFamily>(
                           {.remove = &datastore::DeleteUnassignedAccessLevel}),
                       .not_found = "AccessLevel not found",
                   });
}

}  // namespace api::accesslevels
