#include "api/accesslevels/accesslevels.h"

#include <string>

#include "api/record/record.h"
#include "datastore/accesslevel.h"
#include "datastore/store.h"

namespace api::accesslevels {
namespace {

namespace rm = Rurove::model;

// The schema drops a level's assignments with it, but the grants they record stay in the
// outside access-control system; so a level still assigned is not deleted.
grpc::Status refuseAssigned(server::Call&, datastore::Store& store, const rm::AccessLevel& stored) {
  rm::Query query;  // no limit: the count alone
  rm::Filter& f = *query.add_filters();
  f.set_property("access_level_id");
  f.set_operator_("=");
  f.set_value(std::to_string(stored.id()));
  auto assigned = datastore::GetEntityAccessLevels(store.db(), query);
  if (!assigned) return record::detail::FromStore(assigned.error());
  if (assigned->total == 0) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      "cannot delete access level " + std::to_string(stored.id()) + ": " +
                          std::to_string(assigned->total) + " assignments name it");
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<rm::AccessLevel>{
                       .service = "Rurove.api.accesslevels.AccessLevels",
                       .store = record::StoreOf<&datastore::GetAccessLevels, &datastore::GetAccessLevel,
                                                &datastore::CreateOrUpdateAccessLevel, &datastore::DeleteAccessLevel>(),
                       .not_found = "AccessLevel not found",
                       .hooks = {.before_delete = refuseAssigned},
                   });
}

}  // namespace api::accesslevels
