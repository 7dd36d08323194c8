#include "api/useraccounts/useraccounts.h"

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "Rurove/model/useraccount.pb.h"
#include "api/accountrights/accountrights.h"
#include "api/accountrights/end_tokens.h"
#include "api/accountrights/rise_clearing.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/accountlock.h"
#include "datastore/store.h"
#include "datastore/useraccount.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::useraccounts {
namespace {

namespace rm = Rurove::model;

// The write clears the lock fields of an account that is locked now.
datastore::Result<bool> LiftsALock(datastore::Executor& db, const rm::UserAccount& record) {
  if (record.lock_tries() != 0 || record.has_lock_at()) return false;
  auto lock = datastore::GetAccountLock(db, record.id());
  if (!lock) return std::unexpected(lock.error());
  return lock->LockedNow();
}

// The person lies within the caller's reach, the lock-out stays the login's unless the write
// lifts it (a create starts with none; a write that gives no count and no time unlocks a locked
// account; any other write, and any write of an account that is not locked, keeps the count and
// time stored, so that failures counted while it was read are not lost), and the account gives
// nothing the caller lacks. Answers the login's rights when the write gives it more than it had (a
// create does): what the login logged in with is then cleared (accountrights::ClearLogin).
std::expected<std::optional<accountrights::Rights>, grpc::Status> Judge(server::Call& call, datastore::Executor& db,
                                                                        rm::UserAccount& record,
                                                                        const rm::UserAccount* stored) {
  if (auto missing = record::NoCaller(call)) return std::unexpected(*missing);
  if (stored == nullptr) {
    if (grpc::Status s = record::person::CreateWithin(call, db, record.id()); !s.ok()) return std::unexpected(s);
    record.set_lock_tries(0);
    record.clear_lock_at();
  } else if (auto unlocks = LiftsALock(db, record); !unlocks) {
    return std::unexpected(server::Internal(unlocks.error().text));
  } else if (!*unlocks) {
    record.set_lock_tries(stored->lock_tries());
    if (stored->has_lock_at())
      *record.mutable_lock_at() = stored->lock_at();
    else
      record.clear_lock_at();
  }
  // A create over an account that is there already fails in the store; until then it is judged
  // as a write over that account, so that it clears nothing of a login the caller cannot reach.
  std::optional<rm::UserAccount> existing;
  if (stored == nullptr) {
    auto there = datastore::GetUserAccount(db, record.id());
    if (there) {
      existing = std::move(*there);
      stored = &*existing;
    } else if (!there.error().Is(datastore::ErrorKind::NoRows)) {
      return std::unexpected(server::Internal(there.error().text));
    }
  }
  if (grpc::Status s = accountrights::CheckChange(db, *call.caller, stored, &record); !s.ok())
    return std::unexpected(s);
  // A password stored while the login gave less never logs in with more.
  auto rises = accountrights::AccountRises(db, stored, record);
  if (!rises) return std::unexpected(server::Internal(rises.error().text));
  return *rises;
}

// Before the write's transaction: a write that will be allowed and will give the login more
// removes the passwords at the biometric service there, outside the store's write lock.
[[nodiscard]] grpc::Status ClearBefore(server::Call& call, datastore::Executor& db, const rm::UserAccount& given,
                                       const rm::UserAccount* stored) {
  rm::UserAccount record = given;
  auto rises = Judge(call, db, record, stored);
  if (!rises) return rises.error();
  return *rises ? accountrights::ClearCredentials(call, db, record.id(), **rises) : grpc::Status::OK;
}

[[nodiscard]] grpc::Status CheckWrite(server::Call& call, datastore::Executor& db, rm::UserAccount& record,
                                      const rm::UserAccount* stored) {
  auto rises = Judge(call, db, record, stored);
  if (!rises) return rises.error();
  return *rises ? accountrights::ClearLogin(call, db, record.id(), **rises) : grpc::Status::OK;
}

// The tokens of the login end with it, and a new account of the person does not revive them.
[[nodiscard]] grpc::Status CheckDelete(server::Call& call, datastore::Executor& db, const rm::UserAccount& stored) {
  if (auto missing = record::NoCaller(call)) return *missing;
  if (grpc::Status s = accountrights::CheckChange(db, *call.caller, &stored, nullptr); !s.ok()) return s;
  return accountrights::EndTokens(db, stored.id());
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<rm::UserAccount>{
          .service = "Rurove.api.useraccounts.UserAccounts",
          // Locked with its person, whose groups its rights are read with; keyed by it.
          .store = record::FamilyOps<rm::UserAccount, &datastore::UserAccountFamily>(
              {.get = &datastore::GetUserAccount,
               .write = &datastore::CreateOrUpdateUserAccount,
               .lock = &datastore::LockUserAccount,
               .keyed = true,
               .person = true}),
          .not_found = "UserAccount not found",
          .export_name = "list.userAccounts",
          // A caller whose person is gone gets the chain's own "user not found", as on the
          // people's list: the list's text of its own ("useraccount not found") is never reached.
          .rights = {.key = "users", .scoping = record::Scoping::Person, .person = "id", .created_person = "data.id"},
          .hooks =
              {
                  .scope = record::person::Scope,
                  .within = record::person::Within<rm::UserAccount>,
                  .before_write = CheckWrite,
                  .prepare = ClearBefore,
                  .before_delete = CheckDelete,
              },
      });
}

}  // namespace api::useraccounts
