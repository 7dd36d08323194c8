// Who may reach a person. A person's login carries its account's profile computed with its
// person's groups and its terminal-administrator level (Rights); whatever reaches a person (its
// record, its account, its groups, its credentials of every kind at the biometric service, and
// the reading of those credentials) is allowed only when the person has no account, or when its
// login, before and after, gives nothing the caller lacks; the installation's last administrator
// is never removed. Every service that reaches a person asks here, so the rule exists once: each
// method's authorisation rule names the request field of the person it reaches, and one stage
// (RunNamedStage) holds and judges that person; the account and person writes, whose checks go further,
// judge in their hooks.
//
// The decision (Within, Decide, Rises) is a pure function of rights; the readers (CallerRights,
// LoginRights, PersonRights) take the store or connection to read from, so that a write judges
// what its own transaction read.
//
//   auto before = PersonRights(db, id);           // nullopt inside: no account
//   if (!before) return server::Internal(before.error().text);
//   auto caller = CallerRights(db, *call.caller);
//   if (!caller) return server::Internal(caller.error().text);
//   if (grpc::Status s = Decide(*caller, *before, *before); !s.ok()) return s;
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "datastore/credential.h"
#include "datastore/executor.h"
#include "model/caller.h"

namespace Rurove::model {
class User;
class UserAccount;
}  // namespace Rurove::model

namespace api::accountrights {

// INTERNAL with the store's text, or the status of a failure of the database (StoreStatus): the
// answer of every check here whose read fails.
[[nodiscard]] grpc::Status Internal(const datastore::Error& e);

// The profile whose accounts administer the installation (the store seeds it first).
inline constexpr std::uint32_t kAdministratorProfile = 1;

// The person the store seeds first, with the account "admin" of the administrator profile.
inline constexpr std::uint32_t kSeededAdministrator = 1;

// The FAILED_PRECONDITION text of a change that would leave no account of that profile.
inline constexpr std::string_view kLastAdministrator =
    "the last account of the administrator profile cannot be removed";

// The rights a login of `account` carries while its person is in `groups`: the profile's map
// with those groups, as the call chain computes them at login.
model::PermissionMap EffectiveRights(const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups);

// What a login may do.
struct Rights {
  model::PermissionMap map;  // its API bits, and its bits on each model family as a whole (object 0)
  // Every user group its lists read: each readable group and its direct children, as
  // datastore::GroupScope reaches them; nullopt: every group.
  std::optional<std::set<std::uint32_t>> reach;
  bool terminal_admin = false;  // its account's admin_device is ADMINISTRATOR
};

// Whether `inner` gives nothing that `outer` lacks: each API bit, each bit on a model family as a
// whole, each group it reads, the terminal administrator level.
bool Within(const Rights& inner, const Rights& outer);

// The decision on a write that takes a person's login from `before` to `after` (nullopt: no
// account then): PERMISSION_DENIED "permission denied" unless each one present lies within the
// caller's rights; OK otherwise, also for a person without an account. A read of the person's
// credentials passes the same rights as both.
[[nodiscard]] grpc::Status Decide(const Rights& caller, const std::optional<Rights>& before,
                                  const std::optional<Rights>& after);

// Whether the login gains rights: it has an account after, and had none before or one that did
// not give all of it. A credential stored before such a change must not log in with it.
bool Rises(const std::optional<Rights>& before, const std::optional<Rights>& after);

// Whether `caller` holds every right that any login can carry: the administrator profile's,
// every group, the terminal administrator level. Such a caller reaches every person unread.
bool HoldsEveryLogin(const Rights& caller);

// The readers. The rights of `map` (computed as the chain does) at that terminal level, their
// reach read from the stored group tree (the children of each readable group).
datastore::Result<Rights> RightsOf(datastore::Executor& db, model::PermissionMap map, bool terminal_admin);
// The caller's: its map as the chain loaded it, its own account's terminal level.
datastore::Result<Rights> CallerRights(datastore::Executor& db, const model::Caller& caller);
// A login of `account` while its person is in `groups`.
datastore::Result<Rights> LoginRights(datastore::Executor& db, const Rurove::model::UserAccount& account,
                                      std::span<const std::uint32_t> groups);
// The login of the person `person` as stored: nullopt for a person without an account (or not
// stored at all).
datastore::Result<std::optional<Rights>> PersonRights(datastore::Executor& db, std::uint32_t person);

// Whether the caller holds every right that a login of `account` carries while its person is in
// `groups`: each API bit, each bit on a model family as a whole (object 0), every user group the
// login would read (Rights::reach), and the terminal administrator level when the
// account has it (the caller's own account has it too).
datastore::Result<bool> Holds(datastore::Executor& db, const model::Caller& caller,
                              const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups);

// The check of a change of an account from `stored` (null: none yet, a create) to `wanted`
// (null: the account goes), the person's groups as stored:
//   - PERMISSION_DENIED "permission denied" when `stored` or `wanted` gives a right that the
//     caller lacks (Decide);
//   - FAILED_PRECONDITION kLastAdministrator when `stored` is of the administrator profile,
//     `wanted` is not (or goes), and no other account of that profile exists;
//   - INTERNAL with the store's text when a read fails;
//   - OK otherwise, also when both are null.
[[nodiscard]] grpc::Status CheckChange(datastore::Executor& db, const model::Caller& caller,
                                       const Rurove::model::UserAccount* stored,
                                       const Rurove::model::UserAccount* wanted);

// The check of a write of the person `stored` as `wanted` (the same person; its record, its
// groups): PERMISSION_DENIED "permission denied" when the caller changes its own person's groups
// without reading every group, or when the person has an account whose login, with the groups
// before or after, gives a right that the caller lacks (Decide). INTERNAL with the store's text
// when a read fails.
[[nodiscard]] grpc::Status CheckGroups(datastore::Executor& db, const model::Caller& caller,
                                       const Rurove::model::User& stored, const Rurove::model::User& wanted);

// The check of a call that reaches the person `person` without changing its rights (its
// credentials written or read, the person removed): PERMISSION_DENIED "permission denied" when
// the person has an account whose login gives a right that the caller lacks (Decide); OK for a
// person without an account; INTERNAL with the store's text when a read fails.
[[nodiscard]] grpc::Status CheckPerson(datastore::Executor& db, const model::Caller& caller, std::uint32_t person);
// The same for a caller whose rights are read already (CallerRights), as for each of a list.
[[nodiscard]] grpc::Status CheckPerson(datastore::Executor& db, const Rights& caller, std::uint32_t person);

// The rights of the login of the account written from `stored` (null: a create) as `wanted`,
// its person's groups as stored, when they are more than before (Rises); nullopt otherwise.
datastore::Result<std::optional<Rights>> AccountRises(datastore::Executor& db, const Rurove::model::UserAccount* stored,
                                                      const Rurove::model::UserAccount& wanted);

// The rights of the login of the person written from `stored` as `wanted`, when the change of
// groups gives it more (Rises); nullopt otherwise, also for a person without an account.
datastore::Result<std::optional<Rights>> GroupsRise(datastore::Executor& db, const Rurove::model::User& stored,
                                                    const Rurove::model::User& wanted);

// A login that gains rights, and the rights it gains them to.
struct Risen {
  std::uint32_t person = 0;
  Rights after;
};
// The logins that gain rights when the user group `group` moves under `parent`, or is created
// there (`group` 0, not stored yet): each login that
// reads `parent` (and so its direct children, Rights::reach) without reaching `group` now, read
// from the tree as stored before the move; after it, it reaches `group` too.
datastore::Result<std::vector<Risen>> RisenByMove(datastore::Executor& db, std::uint32_t group, std::uint32_t parent);

// Whether what the account `writer` stored for the person `person` may act for the person's
// login as it is now: the check a write of that person by that writer would pass now
// (CheckPerson with the writer's login, its groups in today's tree). The operator's writer
// (datastore::kOperatorWriter) covers everyone; an account that has gone covers nobody; every
// writer covers a person without an account.
datastore::Result<bool> WriterCovers(datastore::Executor& db, std::uint32_t writer, std::uint32_t person);

// What a credential's note keeps of the login its writer covered (datastore::CredentialNote::
// covered): `login` as text, "none" for a person without an account.
std::string RightsStamp(const std::optional<Rights>& login);

// Whether a credential noted so acts for the person's login as it is `now` (PersonRights): while
// the login has gained no right since its writer covered it, whatever became of the writer since
// (deleted, demoted, moved out of reach); a rise judges it again (ClearLogin) and stamps what it
// keeps. A note without a stamp (kept from before), or one whose login has gained rights that no
// rise judged, acts while its writer covers the person now (WriterCovers). Every note acts for a
// person without an account.
datastore::Result<bool> CredentialActs(datastore::Executor& db, const datastore::CredentialNote& note,
                                       std::uint32_t person, const std::optional<Rights>& now);

}  // namespace api::accountrights
