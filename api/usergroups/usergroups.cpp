#include "api/usergroups/usergroups.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Rurove/model/usergroup.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/rise_clearing.h"
#include "api/record/record.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"
#include "model/context.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::usergroups {
namespace {

namespace rm = Rurove::model;

constexpr std::string_view kMovedMeanwhile = "the logins this move gives more changed while it ran; try the move again";

// A login's lists read each group it may read and that group's direct children: a group moved
// or created under another gives the logins that read the new parent its people. What those
// logins logged in with and was stored by a writer without their new reach is cleared, and their
// earlier tokens end. Like an account write, the move holds those people from before its transaction
// (Hooks::people), removes what they lose at the biometric service there (Prepare), outside the
// store's write lock, and its transaction judges again (ClearRisenLogins).
bool GetsParent(const rm::UserGroup& record, const rm::UserGroup* stored) {
  return record.parent_id() != 0 && (stored == nullptr || record.parent_id() != stored->parent_id());
}

datastore::Result<std::vector<accountrights::Risen>> Risen(datastore::Executor& db, const rm::UserGroup& record,
                                                           const rm::UserGroup* stored) {
  if (!GetsParent(record, stored)) return std::vector<accountrights::Risen>();
  // A group being created has no id yet (0, which no login reaches).
  return accountrights::RisenByMove(db, stored != nullptr ? stored->id() : record.id(), record.parent_id());
}

datastore::Result<std::vector<std::uint32_t>> RisenPeople(server::Call&, datastore::Executor& db,
                                                          const rm::UserGroup& record, const rm::UserGroup* stored) {
  auto risen = Risen(db, record, stored);
  if (!risen) return std::unexpected(std::move(risen.error()));
  std::vector<std::uint32_t> people;
  for (const accountrights::Risen& login : *risen) people.push_back(login.person);
  return people;
}

[[nodiscard]] grpc::Status Prepare(server::Call& call, datastore::Executor& db, const rm::UserGroup& record,
                                   const rm::UserGroup* stored) {
  auto risen = Risen(db, record, stored);
  if (!risen) return server::Internal(risen.error().text);
  for (const accountrights::Risen& login : *risen)
    if (grpc::Status s = accountrights::ClearCredentials(call, db, login.person, login.after); !s.ok()) return s;
  return grpc::Status::OK;
}

// Inside the transaction: the people the move reaches now must be among those it holds, since
// no person can be held from inside the transaction (a holder of one may be waiting for the
// store); another move or account write changed them meanwhile, and the call is to be repeated.
[[nodiscard]] grpc::Status ClearRisenLogins(server::Call& call, datastore::Executor& db, rm::UserGroup& record,
                                            const rm::UserGroup* stored) {
  auto risen = Risen(db, record, stored);
  if (!risen) return server::Internal(risen.error().text);
  const auto* held = call.values.Get<std::vector<std::uint32_t>>(model::ContextKey::kPeopleHeld);
  for (const accountrights::Risen& login : *risen) {
    if (held == nullptr || std::find(held->begin(), held->end(), login.person) == held->end())
      return grpc::Status(grpc::StatusCode::ABORTED, std::string(kMovedMeanwhile));
    // Each person's row, as every writer of its rights locks it (on MariaDB).
    if (auto l = datastore::LockUser(db, login.person); !l) return server::Internal(l.error().text);
    if (grpc::Status s = accountrights::ClearLogin(call, db, login.person, login.after); !s.ok()) return s;
  }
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
                       .rights = {.key = "usergroups", .scoping = record::Scoping::UserGroup},
                       .hooks = {.before_write = ClearRisenLogins, .prepare = Prepare, .people = RisenPeople},
                   });
}

}  // namespace api::usergroups
