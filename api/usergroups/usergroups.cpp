#include "api/usergroups/usergroups.h"

#include <utility>

#include "api/record/record.h"
#include "datastore/usergroup.h"

namespace api::usergroups {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<Rurove::model::UserGroup>{
                       .service = "Rurove.api.usergroups.UserGroups",
                       .store = record::FamilyOps<Rurove::model::UserGroup, &datastore::UserGroupFamily>(),
                       .not_found = "User group not found",
                       .export_name = "list.userGroups",
                   });
}

}  // namespace api::usergroups
