// Who may reach another person's login. A login carries its account's profile computed with its
// person's groups; whatever changes what a login may do (an account itself, its person's groups,
// the password it logs in with) is allowed only when that login, before and after, gives nothing
// the caller lacks, and never removes the installation's last administrator. Every service that
// reaches an account, a login password or a person's groups asks here, so the rule exists once.
//
//   // A person's removal takes its account with it:
//   if (grpc::Status s = accountrights::CheckChange(db, caller, &stored_account, nullptr); !s.ok()) return s;
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <grpcpp/support/status.h>

#include "datastore/db.h"
#include "model/caller.h"

namespace Rurove::model {
class User;
class UserAccount;
}  // namespace Rurove::model

namespace api::accountrights {

// The profile whose accounts administer the installation (the store seeds it first).
inline constexpr std::uint32_t kAdministratorProfile = 1;

// The FAILED_PRECONDITION text of a change that would leave no account of that profile.
inline constexpr std::string_view kLastAdministrator =
    "the last account of the administrator profile cannot be removed";

// The rights a login of `account` carries while its person is in `groups`: the profile's map
// with those groups, as the call chain computes them at login.
model::PermissionMap EffectiveRights(const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups);

// Whether the caller holds every right that a login of `account` carries while its person is in
// `groups`: each API bit, each bit on a model family as a whole (object 0), every user group the
// login would read (datastore::ScopeWithin), and the terminal administrator level when the
// account has it (the caller's own account has it too).
datastore::Result<bool> Holds(datastore::Executor& db, const model::Caller& caller,
                              const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups);

// The check of a change of an account from `stored` (null: none yet, a create) to `wanted`
// (null: the account goes), the person's groups as stored:
//   - PERMISSION_DENIED "permission denied" when `stored` or `wanted` gives a right that the
//     caller lacks (Holds);
//   - FAILED_PRECONDITION kLastAdministrator when `stored` is of the administrator profile,
//     `wanted` is not (or goes), and no other account of that profile exists;
//   - INTERNAL with the store's text when a read fails;
//   - OK otherwise, also when both are null.
grpc::Status CheckChange(datastore::Executor& db, const model::Caller& caller, const Rurove::model::UserAccount* stored,
                         const Rurove::model::UserAccount* wanted);

// The check of a change of a person's groups from those of `stored` to those of `wanted` (the
// same person): PERMISSION_DENIED "permission denied" when the caller changes its own person's
// groups without reading every group, or when the person has an account whose login, with the
// groups before or after, gives a right that the caller lacks (Holds). OK when the groups stay
// the same set; INTERNAL with the store's text when a read fails.
grpc::Status CheckGroups(datastore::Executor& db, const model::Caller& caller, const Rurove::model::User& stored,
                         const Rurove::model::User& wanted);

// The check of a write of what the person `person` logs in with (its passwords):
// PERMISSION_DENIED "permission denied" when the person has an account whose login gives a
// right that the caller lacks (Holds); OK for a person without an account; INTERNAL with the
// store's text when a read fails.
grpc::Status CheckLogin(datastore::Executor& db, const model::Caller& caller, std::uint32_t person);

}  // namespace api::accountrights
