#include "api/useraccounts/useraccounts.h"

#include <utility>

#include "Rurove/model/useraccount.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/store.h"
#include "datastore/useraccount.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::useraccounts {
namespace {

namespace rm = Rurove::model;

// The person lies within the caller's reach, the lock-out stays the login's (a create starts
// with none; saving an old read does not lift a running one), and the account gives nothing
// the caller lacks. A create, or a change that gives the login more, first clears what the
// login logged in with (accountrights::ClearLogin).
grpc::Status CheckWrite(server::Call& call, datastore::Executor& db, rm::UserAccount& record,
                        const rm::UserAccount* stored) {
  if (auto missing = record::NoCaller(call)) return *missing;
  if (stored == nullptr) {
    if (grpc::Status s = record::person::CreateWithin(call, db, record.id()); !s.ok()) return s;
    record.set_lock_tries(0);
    record.clear_lock_at();
  } else {
    record.set_lock_tries(stored->lock_tries());
    if (stored->has_lock_at())
      *record.mutable_lock_at() = stored->lock_at();
    else
      record.clear_lock_at();
  }
  if (grpc::Status s = accountrights::CheckChange(db, *call.caller, stored, &record); !s.ok()) return s;
  // A password stored while the login gave less never logs in with more.
  auto rises = accountrights::AccountRises(db, stored, record);
  if (!rises) return server::Internal(rises.error().text);
  if (!*rises) return grpc::Status::OK;
  // An update writes the stored account, whatever id the body names.
  return accountrights::ClearLogin(db, stored != nullptr ? stored->id() : record.id(), call.deadline);
}

// The tokens of the login end with it, and a new account of the person does not revive them.
grpc::Status CheckDelete(server::Call& call, datastore::Executor& db, const rm::UserAccount& stored) {
  if (auto missing = record::NoCaller(call)) return *missing;
  if (grpc::Status s = accountrights::CheckChange(db, *call.caller, &stored, nullptr); !s.ok()) return s;
  return accountrights::EndTokens(db, stored.id());
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<rm::UserAccount>{
                       .service = "Rurove.api.useraccounts.UserAccounts",
                       // Locked with its person, whose groups its rights are read with; keyed by it.
                       .store = record::FamilyOps<rm::UserAccount, &datastore::UserAccountFamily>(
                           {.get = &datastore::GetUserAccount,
                            .write = &datastore::CreateOrUpdateUserAccount,
                            .lock = &datastore::LockUserAccount,
                            .keyed = true}),
                       .not_found = "UserAccount not found",
                       .export_name = "list.userAccounts",
                       .hooks =
                           {
                               .scope = record::person::Scope,
                               .within = record::person::Within<rm::UserAccount>,
                               .before_write = CheckWrite,
                               .before_delete = CheckDelete,
                           },
                   });
}

}  // namespace api::useraccounts
