#include "api/usergroups/usergroups.h"

#include <utility>

#include "Rurove/model/usergroup.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/record/record.h"
#include "datastore/usergroup.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::usergroups {
namespace {

namespace rm = Rurove::model;

// A login's lists read each group it may read and that group's direct children: a group moved
// under another gives the logins that read the new parent its people. What those logins logged
// in with and was stored by a writer without their new reach is cleared, and their earlier
// tokens end.
[[nodiscard]] grpc::Status ClearRisenLogins(server::Call& call, datastore::Executor& db, rm::UserGroup& record,
                                            const rm::UserGroup* stored) {
  if (stored == nullptr || record.parent_id() == 0 || record.parent_id() == stored->parent_id())
    return grpc::Status::OK;
  auto risen = accountrights::RisenByMove(db, stored->id(), record.parent_id());
  if (!risen) return server::Internal(risen.error().text);
  for (const accountrights::Risen& login : *risen)
    if (grpc::Status s = accountrights::ClearLogin(call, db, login.person, login.after); !s.ok()) return s;
  return grpc::Status::OK;
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<rm::UserGroup>{
                       .service = "Rurove.api.usergroups.UserGroups",
                       .store = record::FamilyOps<rm::UserGroup, &datastore::UserGroupFamily>(),
                       .not_found = "User group not found",
                       .export_name = "list.userGroups",
                       // They decide every caller's scope, so their own bits guard them, which only the
                       // administrator holds.
                       .rights = {.key = "usergroups", .reach = record::Reach::UserGroup},
                       .hooks = {.before_write = ClearRisenLogins},
                   });
}

}  // namespace api::usergroups
