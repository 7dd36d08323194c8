/*
 * Works out what a login may do and decides whether a caller may act on another person's login.
 * Readers turn an account and a list of groups into a Rights value: the profile's permission map,
 * the groups it reads and the terminal level. Within compares two such values, and Decide and
 * Rises build on it without touching the store. The Check functions answer a grpc::Status, while
 * the other readers hand their errors up in a Result. Store reads go through the executor passed
 * in, so a check made inside a transaction needs that transaction's executor. RightsStamp keeps a
 * Rights value as text, which CredentialActs later compares with the login of that moment.
 */
#include "api/accountrights/accountrights.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/storestatus.h"
#include "datastore/credential.h"
#include "datastore/family.h"
#include "datastore/permission.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/server/status.h"

namespace api::accountrights {
namespace {

// Bits of `wanted` that `held` lacks, by name; an absent name holds nothing.
template <class Map>
bool Exceeds(const Map& wanted, const Map& held) {
  // Names that only `held` has are not visited, so extra rights there do not matter, and an empty
  // `wanted` exceeds nothing.
  for (const auto& [name, bits] : wanted) {
    const auto it = held.find(name);
    const std::uint32_t have = it == held.end() ? 0 : it->second;
    // With bits 6 and have 2, 6 & ~2 is 4, so the name exceeds; with have 7 the result is 0 and
    // the loop goes on.
    if ((bits & ~have) != 0) return true;
  }
  return false;
}

// The bits on object 0 of every model family.
std::map<std::string, std::uint32_t, std::less<>> Families(const model::ModelPermissionMap& model) {
  std::map<std::string, std::uint32_t, std::less<>> out;
  for (const auto& [name, objects] : model) {
    const auto it = objects.find(0);
    // A family without an entry for object 0 is kept with 0 bits, which exceed nothing. Bits on
    // other objects are left out and take no part in the comparison.
    out.emplace(name, it == objects.end() ? 0 : it->second);
  }
  return out;
}

// Counts the accounts of kAdministratorProfile through the account family's list filter. The
// answer is the page's total; the rows of the page are not looked at.
datastore::Result<std::int32_t> Administrators(datastore::Executor& db) {
  Rurove::model::Query query;
  query.set_limit(0);
  Rurove::model::Filter& f = *query.add_filters();
  f.set_property("identity_account.profile_id");
  f.set_operator_("=");
  f.set_value(std::to_string(kAdministratorProfile));
  auto page = datastore::List<Rurove::model::UserAccount>(db, datastore::UserAccountFamily(), query);
  if (!page) return std::unexpected(std::move(page.error()));
  return page->total;
}

// The stored groups of the person `id`; none for a person not (yet) stored.
datastore::Result<std::vector<std::uint32_t>> StoredGroups(datastore::Executor& db, std::uint32_t id) {
  auto subject = datastore::GetPermissionSubject(db, id);
  if (subject) return std::move(subject->groups);
  // Only NoRows becomes an empty list. Any other error goes up, so that a failed read is not
  // judged as a login without groups.
  if (subject.error().Is(datastore::ErrorKind::NoRows)) return std::vector<std::uint32_t>();
  return std::unexpected(std::move(subject.error()));
}

// A view into the message's repeated field, not a copy: `person` must outlive the span, and its
// groups must not change while the span is in use.
std::span<const std::uint32_t> GroupsOf(const Rurove::model::User& person) {
  return {person.groups_id().data(), static_cast<std::size_t>(person.groups_id().size())};
}

// A person without an account has no terminal level, so a caller with a full map but no account of
// its own still fails against a terminal administrator's login.
datastore::Result<bool> OwnTerminalAdmin(datastore::Executor& db, std::uint32_t id) {
  auto own = datastore::GetUserAccount(db, id);
  if (!own) {
    if (own.error().Is(datastore::ErrorKind::NoRows)) return false;
    return std::unexpected(std::move(own.error()));
  }
  return own->admin_device() == Rurove::model::ADMINISTRATOR;
}

}  // namespace

grpc::Status Internal(const datastore::Error& e) { return api::StoreStatus(e); }

// Only the profile id is taken from the account. The terminal level is not part of this map and
// travels beside it in Rights.
model::PermissionMap EffectiveRights(const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups) {
  return datastore::ProfilePermissionMap(account.profile_id(), groups);
}

bool Within(const Rights& inner, const Rights& outer) {
  if (Exceeds(inner.map.api, outer.map.api)) return false;
  if (Exceeds(Families(inner.map.model), Families(outer.map.model))) return false;
  if (inner.terminal_admin && !outer.terminal_admin) return false;
  // A missing reach means every group, so it is tested before the sets are: an unlimited `outer`
  // holds any reach, while an unlimited `inner` fits no limited `outer`, whatever groups that one
  // lists.
  if (!outer.reach) return true;
  if (!inner.reach) return false;
  // std::includes needs both ranges sorted, which std::set gives. An outer {4, 5} includes {4} and
  // the empty set, but not {4, 5, 9}.
  return std::includes(outer.reach->begin(), outer.reach->end(), inner.reach->begin(), inner.reach->end());
}

// The login before the write counts as much as the one after: without it a caller could strip or
// remove an account stronger than its own. An absent side is skipped, so two absent sides pass.
grpc::Status Decide(const Rights& caller, const std::optional<Rights>& before, const std::optional<Rights>& after) {
  for (const std::optional<Rights>* login : {&before, &after}) {
    if (*login && !Within(**login, caller)) return server::PermissionDenied();
  }
  return grpc::Status::OK;
}

bool HoldsEveryLogin(const Rights& caller) {
  // Only the fixed rows grant anything, and those of the administrator profile the most.
  static const Rights every = [] {
    Rights r{
        .map = datastore::ProfilePermissionMap(kAdministratorProfile), .reach = std::nullopt, .terminal_admin = true};
    // ReadableGroups gives no value for a map that reads every group, and `reach` then stays
    // nullopt.
    if (auto readable = datastore::ReadableGroups(r.map)) r.reach = std::move(*readable);
    return r;
  }();
  // A caller limited to a set of groups fails here, whatever the set holds, before any map is
  // compared.
  return !caller.reach && Within(every, caller);
}

// A change that takes one right and gives another still rises, because `after` is then not within
// `before`. Losing the account is no rise.
bool Rises(const std::optional<Rights>& before, const std::optional<Rights>& after) {
  return after && (!before || !Within(*after, *before));
}

datastore::Result<Rights> RightsOf(datastore::Executor& db, model::PermissionMap map, bool terminal_admin) {
  Rights out{.map = std::move(map), .reach = std::nullopt, .terminal_admin = terminal_admin};
  // Reads out.map because `map` has been moved from. Without a value the login reads every group,
  // and no query is needed.
  const auto readable = datastore::ReadableGroups(out.map);
  if (!readable) return out;
  out.reach.emplace(*readable);
  // The loop runs over `readable`, not over the growing out.reach, so children are added but not
  // expanded in turn. In a tree G1 > G1C > G1CC, a map that reads G1 reaches G1 and G1C, not G1CC.
  for (const std::uint32_t group : *readable) {
    auto children = db.Query("SELECT id FROM identity_group WHERE pid = ?", {datastore::Value(group)});
    if (!children) return datastore::WrapError(children, "cannot get user group row");
    for (const datastore::Row& row : *children) {
      auto child = row.required<std::uint32_t>("id");
      if (!child) return datastore::WrapError(child, "cannot get user group row");
      out.reach->insert(*child);
    }
  }
  return out;
}

datastore::Result<Rights> CallerRights(datastore::Executor& db, const model::Caller& caller) {
  auto admin = OwnTerminalAdmin(db, caller.user_id);
  if (!admin) return std::unexpected(std::move(admin.error()));
  return RightsOf(db, caller.permissions, *admin);
}

// Takes the account and the groups as given, so it can also judge a login that is not written yet:
// CheckGroups and GroupsRise call it twice on one account, with the groups before and after.
datastore::Result<Rights> LoginRights(datastore::Executor& db, const Rurove::model::UserAccount& account,
                                      std::span<const std::uint32_t> groups) {
  return RightsOf(db, EffectiveRights(account, groups), account.admin_device() == Rurove::model::ADMINISTRATOR);
}

datastore::Result<std::optional<Rights>> PersonRights(datastore::Executor& db, std::uint32_t person) {
  auto account = datastore::GetUserAccount(db, person);
  if (!account) {
    // A success that holds an empty optional, not an error: callers test the Result first and the
    // optional inside it second.
    if (account.error().Is(datastore::ErrorKind::NoRows)) return std::optional<Rights>();
    return std::unexpected(std::move(account.error()));
  }
  auto groups = StoredGroups(db, person);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto rights = LoginRights(db, *account, *groups);
  if (!rights) return std::unexpected(std::move(rights.error()));
  return std::optional<Rights>(std::move(*rights));
}

datastore::Result<bool> Holds(datastore::Executor& db, const model::Caller& caller,
                              const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups) {
  auto login = LoginRights(db, account, groups);
  if (!login) return std::unexpected(std::move(login.error()));
  auto held = CallerRights(db, caller);
  if (!held) return std::unexpected(std::move(held.error()));
  return Within(*login, *held);
}

grpc::Status CheckChange(datastore::Executor& db, const model::Caller& caller, const Rurove::model::UserAccount* stored,
                         const Rurove::model::UserAccount* wanted) {
  // Slot 0 is the stored account and slot 1 the wanted one; a null account leaves its slot empty,
  // which Decide skips.
  std::optional<Rights> logins[2];
  for (int i = 0; i < 2; ++i) {
    const Rurove::model::UserAccount* account = i == 0 ? stored : wanted;
    if (account == nullptr) continue;
    auto groups = StoredGroups(db, account->id());
    if (!groups) return Internal(groups.error());
    auto login = LoginRights(db, *account, *groups);
    if (!login) return Internal(login.error());
    logins[i] = std::move(*login);
  }
  if (logins[0] || logins[1]) {
    auto held = CallerRights(db, caller);
    if (!held) return Internal(held.error());
    // Rights are judged before administrators are counted, so a caller who lacks them gets
    // PERMISSION_DENIED even when the account is also the last administrator's.
    if (grpc::Status s = Decide(*held, logins[0], logins[1]); !s.ok()) return s;
  }
  const bool demoted = stored != nullptr && stored->profile_id() == kAdministratorProfile &&
                       (wanted == nullptr || wanted->profile_id() != kAdministratorProfile);
  if (!demoted) return grpc::Status::OK;
  auto count = Administrators(db);
  if (!count) return Internal(count.error());
  // The count still includes the stored account, so this check must run before the write: 1 means
  // that no other administrator exists, and 2 means that one remains.
  if (*count <= 1) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kLastAdministrator));
  return grpc::Status::OK;
}

grpc::Status CheckGroups(datastore::Executor& db, const model::Caller& caller, const Rurove::model::User& stored,
                         const Rurove::model::User& wanted) {
  // Sets make order and repeats irrelevant: groups 4, 5, 4 rewritten as 5, 4 are no change.
  const std::set<std::uint32_t> before(stored.groups_id().begin(), stored.groups_id().end());
  const std::set<std::uint32_t> after(wanted.groups_id().begin(), wanted.groups_id().end());
  // Its next map would hold the new groups and their children: a caller would widen its own
  // reach step by step.
  if (before != after && stored.id() == caller.user_id && datastore::ReadableGroups(caller.permissions))
    return server::PermissionDenied();
  auto account = datastore::GetUserAccount(db, stored.id());
  if (!account) {
    // Without an account there is no login to judge. The test of the caller's own groups has
    // already run, so it also binds a caller who has no account.
    if (account.error().Is(datastore::ErrorKind::NoRows)) return grpc::Status::OK;
    return Internal(account.error());
  }
  auto was = LoginRights(db, *account, GroupsOf(stored));
  if (!was) return Internal(was.error());
  auto will = LoginRights(db, *account, GroupsOf(wanted));
  if (!will) return Internal(will.error());
  auto held = CallerRights(db, caller);
  if (!held) return Internal(held.error());
  return Decide(*held, *was, *will);
}

grpc::Status CheckPerson(datastore::Executor& db, const model::Caller& caller, std::uint32_t person) {
  auto held = CallerRights(db, caller);
  if (!held) return Internal(held.error());
  return CheckPerson(db, *held, person);
}

namespace {

// Whether a write of the person by a holder of `caller` passes: the person's login, if any, gives
// nothing the caller lacks.
datastore::Result<bool> Reaches(datastore::Executor& db, const Rights& caller, std::uint32_t person) {
  if (HoldsEveryLogin(caller)) return true;
  auto login = PersonRights(db, person);
  if (!login) return std::unexpected(std::move(login.error()));
  // The call does not change the login, so the same value stands for before and after. A person
  // without an account passes, since both sides are then absent.
  return Decide(caller, *login, *login).ok();
}

}  // namespace

grpc::Status CheckPerson(datastore::Executor& db, const Rights& caller, std::uint32_t person) {
  auto reaches = Reaches(db, caller, person);
  if (!reaches) return Internal(reaches.error());
  return *reaches ? grpc::Status::OK : server::PermissionDenied();
}

datastore::Result<bool> WriterCovers(datastore::Executor& db, std::uint32_t writer, std::uint32_t person) {
  if (writer == datastore::kOperatorWriter) return true;
  auto login = PersonRights(db, writer);
  if (!login) return std::unexpected(std::move(login.error()));
  // Decided before the person is read, so a writer without an account gets false whoever the
  // person is.
  if (!*login) return false;
  return Reaches(db, **login, person);
}

datastore::Result<std::optional<Rights>> AccountRises(datastore::Executor& db, const Rurove::model::UserAccount* stored,
                                                      const Rurove::model::UserAccount& wanted) {
  // Both logins below are computed with this one list, so only a change of the account itself can
  // count as a rise.
  auto groups = StoredGroups(db, stored != nullptr ? stored->id() : wanted.id());
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::optional<Rights> before;
  if (stored != nullptr) {
    auto was = LoginRights(db, *stored, *groups);
    if (!was) return std::unexpected(std::move(was.error()));
    before = std::move(*was);
  }
  auto after = LoginRights(db, wanted, *groups);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!Rises(before, *after)) return std::nullopt;
  return std::move(*after);
}

// The counterpart of AccountRises: the account stays the same and the groups differ. For a login
// limited to its groups, going from {4} to {4, 9} adds 9 to its reach, which is a rise.
datastore::Result<std::optional<Rights>> GroupsRise(datastore::Executor& db, const Rurove::model::User& stored,
                                                    const Rurove::model::User& wanted) {
  auto account = datastore::GetUserAccount(db, stored.id());
  if (!account) {
    if (account.error().Is(datastore::ErrorKind::NoRows)) return std::nullopt;
    return std::unexpected(std::move(account.error()));
  }
  auto was = LoginRights(db, *account, GroupsOf(stored));
  if (!was) return std::unexpected(std::move(was.error()));
  auto will = LoginRights(db, *account, GroupsOf(wanted));
  if (!will) return std::unexpected(std::move(will.error()));
  if (!Rises(*was, *will)) return std::nullopt;
  return std::move(*will);
}

datastore::Result<std::vector<Risen>> RisenByMove(datastore::Executor& db, std::uint32_t group, std::uint32_t parent) {
  auto accounts = db.Query("SELECT id FROM identity_account ORDER BY id");
  if (!accounts) return datastore::WrapError(accounts, datastore::kUserAccountRowText);
  std::vector<Risen> risen;
  for (const datastore::Row& row : *accounts) {
    auto id = row.required<std::uint32_t>("id");
    if (!id) return datastore::WrapError(id, datastore::kUserAccountRowText);
    auto login = PersonRights(db, *id);
    if (!login) return std::unexpected(std::move(login.error()));
    // Passes over logins that cannot gain: no account, every group read already, or `group` within
    // reach today.
    if (!*login || !(*login)->reach || (*login)->reach->contains(group)) continue;
    const auto readable = datastore::ReadableGroups((*login)->map);
    // Asks for the groups the map itself reads, not for `reach`: a parent reached only as a child
    // does not open its own children. With G1 > G1C, a login of G1 gains a group moved under G1,
    // but not one moved under G1C.
    if (!readable || !readable->contains(parent)) continue;
    Risen r{.person = *id, .after = std::move(**login)};
    // Added by hand because the stored tree still shows the old place. The children of `group`
    // stay out, since reach goes only one level below a readable group. For a create, the 0 itself
    // joins the set.
    r.after.reach->insert(group);
    risen.push_back(std::move(r));
  }
  return risen;
}

namespace {

// Not valid JSON, so it cannot be mistaken for the stamp of a login; ParseStamp has to test for it
// before parsing.
constexpr std::string_view kNoLogin = "none";

// The stamp read back; nullopt for one that does not parse (it then covers nothing).
std::optional<std::optional<Rights>> ParseStamp(std::string_view stamp) {
  if (stamp == kNoLogin) return std::optional<Rights>();
  // The last argument turns exceptions off: bad text gives a discarded value, which is not an
  // object and so ends in nullopt.
  const nlohmann::json j = nlohmann::json::parse(stamp, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // at() and get() throw on a missing key or a wrong type, so a damaged stamp is dropped whole and
  // never becomes a half-filled Rights.
  try {
    Rights r;
    for (const auto& [name, bits] : j.at("api").items()) r.map.api.emplace(name, bits.get<std::uint32_t>());
    // The bits go back under object 0, where Families looks for them when Within compares the
    // stamp.
    for (const auto& [name, bits] : j.at("families").items()) r.map.model[name][0] = bits.get<std::uint32_t>();
    r.terminal_admin = j.at("terminal").get<bool>();
    // Only a written null means every group. A missing key throws instead, so an incomplete stamp
    // cannot widen the reach.
    if (const auto& reach = j.at("reach"); !reach.is_null()) r.reach = reach.get<std::set<std::uint32_t>>();
    return std::optional<Rights>(std::move(r));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string RightsStamp(const std::optional<Rights>& login) {
  if (!login) return std::string(kNoLogin);
  // Both objects exist from the start, so ParseStamp finds the keys even for a login without
  // rights. Empty maps, groups 4 and 5 and no terminal level give
  // {"api":{},"families":{},"reach":[4,5],"terminal":false}.
  nlohmann::json j = {{"api", nlohmann::json::object()}, {"families", nlohmann::json::object()}};
  for (const auto& [name, bits] : login->map.api) j["api"][name] = bits;
  for (const auto& [name, bits] : Families(login->map.model)) j["families"][name] = bits;
  j["terminal"] = login->terminal_admin;
  j["reach"] = login->reach ? nlohmann::json(*login->reach) : nlohmann::json(nullptr);
  return j.dump();
}

datastore::Result<bool> CredentialActs(datastore::Executor& db, const datastore::CredentialNote& note,
                                       std::uint32_t person, const std::optional<Rights>& now) {
  if (!now) return true;
  if (note.covered) {
    // The stamp must parse, must describe a login and must still cover the present one. A stamp of
    // "none" fails the second test once the person has an account, and the writer then decides, as
    // for an unreadable stamp.
    if (const auto covered = ParseStamp(*note.covered); covered && *covered && Within(*now, **covered)) return true;
  }
  return WriterCovers(db, note.writer, person);
}

}  // namespace api::accountrights
