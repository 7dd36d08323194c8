// Who may reach a person. A person's login carries its account's profile computed with its
// person's groups and its terminal-administrator level (Rights); whatever reaches a person (its
// record, its account, its groups, its credentials of every kind at the biometric service, and
// the reading of those credentials) is allowed only when the person has no account, or when its
// login, before and after, gives nothing the caller lacks; the installation's last administrator
// is never removed. Every service that reaches a person asks here, so the rule exists once: each
// method's authorisation rule names the request field of the person it reaches, and one stage
// (Reach) holds and judges that person; the account and person writes, whose checks go further,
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

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "datastore/db.h"
#include "model/caller.h"
#include "pkg/rurivuruz/terminal.h"

namespace Rurove::model {
class User;
class UserAccount;
}  // namespace Rurove::model
namespace Rurivuruz::model {
class Password;
}
namespace server {
struct Call;
struct AuthzRule;
}  // namespace server
namespace datastore {
class Store;
}
namespace google::protobuf {
class Message;
}

namespace api::accountrights {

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

// Every token the person's login issued until now stops acting for its account
// (datastore::EndTokensAt): after what it logs in with changed, before its account goes, or
// when it gains rights. Tokens carry whole seconds: when the login issued one within this very
// second, the change takes effect with the next, and a login after it waits for that second
// (the login, not the change, waits). OK for a person without an account; INTERNAL with the
// store's text.
[[nodiscard]] grpc::Status EndTokens(datastore::Executor& db, std::uint32_t person);

// Before the transaction of a write that makes the person's account, or gives its login the
// rights `after` (AccountRises, GroupsRise), holding the person: a credential logs in only with
// rights its writer held, so each credential of the person at the biometric service whose writer
// (datastore::GetCredentialWriters) has no login that holds `after`, or that has no writer noted,
// is removed there (what the operator's jobs stored, datastore::kOperatorWriter, stays), within
// the call's deadline, and the call notes it; whoever holds the new rights then sets the
// password. What the caller and others who hold the rights stored stays, and so does what has
// no writer noted while a write beside this one stores at the service (the call's
// model::ContextKey::kPersonHolds, datastore::PersonHolds::Written): that write judges its own
// at its store write, and until then it acts for nobody. The note of a PIN
// (datastore/pin.h) whose writer has no such login goes too: the PIN stops acting at the
// terminals (EnrolmentJudge). INTERNAL with the failure's text, and the write is not to be made.
[[nodiscard]] grpc::Status ClearCredentials(server::Call& call, datastore::Executor& db, std::uint32_t person,
                                            const Rights& after);

// Inside the transaction of such a write: the credentials removed as ClearCredentials does,
// unless this call did so before the transaction (the state it judged then was changed by none
// who holds the person) and no credential has been noted since by a writer without the new
// rights (one in another process: KeepWritten), and its earlier tokens end (EndTokens).
// INTERNAL with the failure's text when either fails, and the write is not to be made.
[[nodiscard]] grpc::Status ClearLogin(server::Call& call, datastore::Executor& db, std::uint32_t person,
                                      const Rights& after);

// Whether what the account `writer` stored for the person `person` may act for the person's
// login as it is now: the check a write of that person by that writer would pass now
// (CheckPerson with the writer's login, its groups in today's tree). The operator's writer
// (datastore::kOperatorWriter) covers everyone; an account that has gone covers nobody; every
// writer covers a person without an account.
datastore::Result<bool> WriterCovers(datastore::Executor& db, std::uint32_t writer, std::uint32_t person);

// How many of a login's passwords may act.
enum class Covered {
  kAll,   // every one given
  kSome,  // some; the others are removed
  kNone,  // none; they are removed
};

// The judgement of a login of the person `person` whose password the service has just accepted:
// `passwords` are those the service holds under the login's user name (rurivuruz::CheckLogin).
// Each may act only when a writer of it is noted (by its content) who covers the login now
// (WriterCovers). Those that may not are removed at the service, read again for it, within
// `deadline`, once the writes of the person in this process that were storing at the service
// when it answered have ended (datastore::PersonHolds::AwaitWritten), holding the person, and
// the writers are read again. With kSome the password accepted may have been one of those
// removed, and is to be checked again. The passwords of kSeededAdministrator count as the
// operator's while none of the login's user name is noted (the first one is set at the service
// by its operator). INTERNAL with the failure's text.
std::expected<Covered, grpc::Status> PasswordsCovered(datastore::Store& store, std::uint32_t person,
                                                      std::optional<std::chrono::system_clock::time_point> deadline,
                                                      std::span<const Rurivuruz::model::Password> passwords);

// Before a write of the person's credentials, holding the person: when a forward of an earlier
// write was given up on (datastore::Unsettled), the person's credentials are read back from the
// service and each that has no writer noted is removed, and the person is settled. Answers
// whether anything was removed (the positions of what stays may have changed). INTERNAL with
// the failure's text, and the write is not to be made.
std::expected<bool, grpc::Status> Settle(const server::Call& call, datastore::Executor& db, std::uint32_t person);

// Notes the caller as the writer of every credential (password, tag, fingerprint) inside
// `written` (as the biometric service answered what it stored: a password's key needs its
// digest) at any depth, each of the person whose identification holds it or else of `person`;
// what has a writer already keeps it (datastore::NoteCredentialWriter).
datastore::Status NoteWriters(datastore::Executor& db, const google::protobuf::Message& written, std::uint32_t person,
                              std::uint32_t writer);

// What of a person's credentials an enrolment sends to a terminal (rurivuruz::Judge), read from
// `db`: each card, fingerprint, password and the PIN of its comments only while its noted writer
// covers the person as the store holds it then (WriterCovers). What has no note or whose writer
// does not cover the person is left out and logged at Warn with the person and the kind, never
// the credential itself.
rurivuruz::Judge EnrolmentJudge(datastore::Executor& db);

// The people that the request fields `fields` name (server::AuthzRule::person), in request
// order; nullopt for a text that is no person's id. An empty text inside a single nested message
// and a number 0 name nobody and are left out. Throws std::logic_error for a path that is not
// the request's.
std::vector<std::optional<std::uint32_t>> PeopleNamed(std::string_view fields,
                                                      const google::protobuf::Message& request);

// The reach stage (server::Dispatcher::Reach) over `store`, for a method whose rule names the
// person it reaches. A write holds every person the request names, all at once
// (datastore::PersonHolds; DEADLINE_EXCEEDED datastore::kPersonBusy past the call's deadline),
// from before the check through `handler`, which finds them in server::Call::held; a handler
// that stores at an outside service lets them go before its call (server::Call::let_go) and
// holds them again for its store write (KeepWritten). A method
// judged by the rule (server::Judged::ByRule) then needs each person to exist within the
// caller's groups (NOT_FOUND kPersonNotFound otherwise) and its login to give nothing the caller
// lacks (CheckPerson); one judged by its hooks is theirs to judge. Without a store or a caller
// the handler answers alone.
[[nodiscard]] grpc::Status Reach(datastore::Store* store, server::Call& call, const server::AuthzRule& rule,
                                 const google::protobuf::Message& request,
                                 const std::function<grpc::Status()>& handler);

// The NOT_FOUND text of a person outside the caller's groups, or of none.
inline constexpr std::string_view kPersonNotFound = "User not found";

// After the biometric service stored a write of the caller to the people `people`: `written`
// (null for a removal) holds what it stored, each credential of the person whose identification
// holds it or else of `person`. Holding the people that the call does not hold still
// (datastore::PersonHolds; DEADLINE_EXCEEDED datastore::kPersonBusy past the call's deadline,
// and what was stored acts for nobody), one write transaction locks each person
// (datastore::LockUser), judges the caller against each person's login again (CheckPerson),
// notes the caller as the writer of what it stored (NoteWriters) and, for `ends_tokens`, ends the
// people's earlier tokens (EndTokens). The forward ran unheld: a rise or demotion of a person
// since the reach stage judged it meets this judgement, and what was stored is removed again at
// the service with PERMISSION_DENIED "permission denied".
//
// The person hold orders writers inside one process only. A rise in another process on the same
// store meets this write in the store's own order: when the rise commits first, this transaction
// sees the new rights, what was stored is removed again at the service and the answer is
// PERMISSION_DENIED "permission denied"; when this one commits first, the rise's transaction
// sees the note and removes the credential (ClearLogin).
[[nodiscard]] grpc::Status KeepWritten(const server::Call& call, datastore::Store& store,
                                       const google::protobuf::Message* written, std::uint32_t person,
                                       std::span<const std::uint32_t> people, bool ends_tokens);

}  // namespace api::accountrights
