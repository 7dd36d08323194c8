// The rights a login account carries, and the check that keeps a caller from touching an
// account that carries more than it holds itself, or from removing the installation's last
// administrator. Whatever changes an account (its own service, the removal of its person)
// asks here, so the rule exists once.
//
//   // A person's removal takes its account with it:
//   if (grpc::Status s = accountrights::CheckChange(db, caller, &stored_account, nullptr); !s.ok()) return s;
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "datastore/db.h"
#include "model/caller.h"

namespace Rurove::model {
class UserAccount;
}

namespace api::accountrights {

// The profile whose accounts administer the installation (the store seeds it first).
inline constexpr std::uint32_t kAdministratorProfile = 1;

// The FAILED_PRECONDITION text of a change that would leave no account of that profile.
inline constexpr std::string_view kLastAdministrator =
    "the last account of the administrator profile cannot be removed";

// Whether the caller holds every right that `account` gives: each API bit and each bit on a
// model family as a whole (object 0) that the account's profile grants, and the terminal
// administrator level when the account has it (the caller's own account has it too).
datastore::Result<bool> Holds(datastore::Executor& db, const model::Caller& caller,
                              const Rurove::model::UserAccount& account);

// The check of a change of an account from `stored` (null: none yet, a create) to `wanted`
// (null: the account goes):
//   - PERMISSION_DENIED "permission denied" when `stored` or `wanted` gives a right that the
//     caller lacks (Holds);
//   - FAILED_PRECONDITION kLastAdministrator when `stored` is of the administrator profile,
//     `wanted` is not (or goes), and no other account of that profile exists;
//   - INTERNAL with the store's text when a read fails;
//   - OK otherwise, also when both are null.
grpc::Status CheckChange(datastore::Executor& db, const model::Caller& caller, const Rurove::model::UserAccount* stored,
                         const Rurove::model::UserAccount* wanted);

}  // namespace api::accountrights
