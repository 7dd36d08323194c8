#include "api/accountrights/accountrights.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/password.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "datastore/credential.h"
#include "datastore/family.h"
#include "datastore/permission.h"
#include "datastore/personhold.h"
#include "datastore/pin.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/config/logger.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/rurivuruz/login.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::accountrights {
namespace {

// Bits of `wanted` that `held` lacks, by name; an absent name holds nothing.
template <class Map>
bool Exceeds(const Map& wanted, const Map& held) {
  for (const auto& [name, bits] : wanted) {
    const auto it = held.find(name);
    const std::uint32_t have = it == held.end() ? 0 : it->second;
    if ((bits & ~have) != 0) return true;
  }
  return false;
}

// The bits on object 0 of every model family.
std::map<std::string, std::uint32_t, std::less<>> Families(const model::ModelPermissionMap& model) {
  std::map<std::string, std::uint32_t, std::less<>> out;
  for (const auto& [name, objects] : model) {
    const auto it = objects.find(0);
    out.emplace(name, it == objects.end() ? 0 : it->second);
  }
  return out;
}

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
  if (subject.error().Is(datastore::ErrorKind::NoRows)) return std::vector<std::uint32_t>();
  return std::unexpected(std::move(subject.error()));
}

std::span<const std::uint32_t> GroupsOf(const Rurove::model::User& person) {
  return {person.groups_id().data(), static_cast<std::size_t>(person.groups_id().size())};
}

datastore::Result<bool> OwnTerminalAdmin(datastore::Executor& db, std::uint32_t id) {
  auto own = datastore::GetUserAccount(db, id);
  if (!own) {
    if (own.error().Is(datastore::ErrorKind::NoRows)) return false;
    return std::unexpected(std::move(own.error()));
  }
  return own->admin_device() == Rurove::model::ADMINISTRATOR;
}

[[nodiscard]] grpc::Status Internal(const datastore::Error& e) { return server::Internal(e.text); }

}  // namespace

model::PermissionMap EffectiveRights(const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups) {
  return datastore::ProfilePermissionMap(account.profile_id(), groups);
}

bool Within(const Rights& inner, const Rights& outer) {
  if (Exceeds(inner.map.api, outer.map.api)) return false;
  if (Exceeds(Families(inner.map.model), Families(outer.map.model))) return false;
  if (inner.terminal_admin && !outer.terminal_admin) return false;
  if (!outer.reach) return true;
  if (!inner.reach) return false;
  return std::includes(outer.reach->begin(), outer.reach->end(), inner.reach->begin(), inner.reach->end());
}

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
    if (auto readable = datastore::ReadableGroups(r.map)) r.reach = std::move(*readable);
    return r;
  }();
  return !caller.reach && Within(every, caller);
}

bool Rises(const std::optional<Rights>& before, const std::optional<Rights>& after) {
  return after && (!before || !Within(*after, *before));
}

datastore::Result<Rights> RightsOf(datastore::Executor& db, model::PermissionMap map, bool terminal_admin) {
  Rights out{.map = std::move(map), .reach = std::nullopt, .terminal_admin = terminal_admin};
  const auto readable = datastore::ReadableGroups(out.map);
  if (!readable) return out;
  out.reach.emplace(*readable);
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

datastore::Result<Rights> LoginRights(datastore::Executor& db, const Rurove::model::UserAccount& account,
                                      std::span<const std::uint32_t> groups) {
  return RightsOf(db, EffectiveRights(account, groups), account.admin_device() == Rurove::model::ADMINISTRATOR);
}

datastore::Result<std::optional<Rights>> PersonRights(datastore::Executor& db, std::uint32_t person) {
  auto account = datastore::GetUserAccount(db, person);
  if (!account) {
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
    if (grpc::Status s = Decide(*held, logins[0], logins[1]); !s.ok()) return s;
  }
  const bool demoted = stored != nullptr && stored->profile_id() == kAdministratorProfile &&
                       (wanted == nullptr || wanted->profile_id() != kAdministratorProfile);
  if (!demoted) return grpc::Status::OK;
  auto count = Administrators(db);
  if (!count) return Internal(count.error());
  if (*count <= 1) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kLastAdministrator));
  return grpc::Status::OK;
}

grpc::Status CheckGroups(datastore::Executor& db, const model::Caller& caller, const Rurove::model::User& stored,
                         const Rurove::model::User& wanted) {
  const std::set<std::uint32_t> before(stored.groups_id().begin(), stored.groups_id().end());
  const std::set<std::uint32_t> after(wanted.groups_id().begin(), wanted.groups_id().end());
  // Its next map would hold the new groups and their children: a caller would widen its own
  // reach step by step.
  if (before != after && stored.id() == caller.user_id && datastore::ReadableGroups(caller.permissions))
    return server::PermissionDenied();
  auto account = datastore::GetUserAccount(db, stored.id());
  if (!account) {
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
  if (!*login) return false;
  return Reaches(db, **login, person);
}

rurivuruz::Judge EnrolmentJudge(datastore::Executor& db) {
  return [&db](const Rurove::model::User& person, bool pin, Rurivuruz::model::Credentials& sent) -> rurivuruz::Status {
    const std::string who = "user " + std::to_string(person.id()) + " \"" + person.code() + "\"";
    auto failed = [&](std::string_view cause) {
      return std::unexpected(
          rurivuruz::Error::Plain("cannot judge the credentials of " + who + ": " + std::string(cause)));
    };
    auto writers = datastore::GetCredentialWriters(db, person.id());
    if (!writers) return failed(writers.error().text);
    // Each writer is judged once.
    std::map<std::uint32_t, bool> covers;
    // Keeps of `entries` what acts, in order; the key of each is `key_of` of it.
    auto judge = [&](std::string_view kind, auto& entries, const auto& key_of) -> datastore::Status {
      int kept = 0;
      for (int i = 0; i < entries.size(); ++i) {
        auto key = key_of(entries.Get(i));
        if (!key) return std::unexpected(std::move(key.error()));
        const auto noted = writers->find(std::pair{std::string(kind), *key});
        bool acts = false;
        if (noted != writers->end()) {
          auto known = covers.find(noted->second);
          if (known == covers.end()) {
            auto covered = WriterCovers(db, noted->second, person.id());
            if (!covered) return std::unexpected(std::move(covered.error()));
            known = covers.emplace(noted->second, *covered).first;
          }
          acts = known->second;
        }
        if (acts) {
          if (kept != i) entries.SwapElements(kept, i);
          ++kept;
          continue;
        }
        config::log.Warn(
            "not sent to the terminal: a ", kind, " of ", who,
            noted == writers->end() ? ", for which no writer is noted" : ", whose writer does not cover the person");
      }
      entries.DeleteSubrange(kept, entries.size() - kept);
      return {};
    };
    auto keyed = [](const auto& credential) -> datastore::Result<std::string> {
      return rurivuruz::CredentialKey(credential);
    };
    datastore::Status judged =
        pin ? judge(datastore::kPinCredential, *sent.mutable_tags(),
                    [&](const Rurivuruz::model::Tag& t) { return datastore::PinKey(person.id(), t.number()); })
            : judge(datastore::kTagCredential, *sent.mutable_tags(), keyed);
    if (judged) judged = judge(datastore::kFingerprintCredential, *sent.mutable_fingerprints(), keyed);
    if (judged) judged = judge(datastore::kPasswordCredential, *sent.mutable_passwords(), keyed);
    if (!judged) return failed(judged.error().text);
    return {};
  };
}

datastore::Result<std::optional<Rights>> AccountRises(datastore::Executor& db, const Rurove::model::UserAccount* stored,
                                                      const Rurove::model::UserAccount& wanted) {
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
    if (!*login || !(*login)->reach || (*login)->reach->contains(group)) continue;
    const auto readable = datastore::ReadableGroups((*login)->map);
    if (!readable || !readable->contains(parent)) continue;
    Risen r{.person = *id, .after = std::move(**login)};
    r.after.reach->insert(group);
    risen.push_back(std::move(r));
  }
  return risen;
}

grpc::Status EndTokens(datastore::Executor& db, std::uint32_t person) {
  // A token of this very second came before the change, and tokens carry whole seconds: the
  // change then takes effect with the next second, and a login after it waits for that second
  // (api/oauth) rather than the change.
  if (auto set = datastore::EndTokensAt(db, person, datastore::UnixNow()); !set) return Internal(set.error());
  return grpc::Status::OK;
}

namespace {

// Whether what `writer` stored may log in with `after`: the operator's jobs hold every right,
// an account's login holds what it holds.
datastore::Result<bool> WriterHolds(datastore::Executor& db, std::uint32_t writer, const Rights& after) {
  if (writer == datastore::kOperatorWriter) return true;
  auto login = PersonRights(db, writer);
  if (!login) return std::unexpected(std::move(login.error()));
  return *login && Within(after, **login);
}

}  // namespace

namespace {

// Removes at the service each credential of the identification `stored` (the person's) for
// which `drop` holds, each kind from its last entry down so that the indexes of those still to
// look at hold, and forgets its writer.
[[nodiscard]] grpc::Status RemoveStored(
    datastore::Executor& db, std::uint32_t person, std::optional<std::chrono::system_clock::time_point> deadline,
    const Rurivuruz::model::Identification& stored,
    const std::function<datastore::Result<bool>(std::string_view kind, const std::string& key)>& drop,
    std::string_view failure) {
  auto failed = [&](std::string_view cause) { return server::Internal(std::string(failure) + std::string(cause)); };
  const std::string code = std::to_string(person);
  auto clear = [&](std::string_view kind, const auto& entries) -> grpc::Status {
    for (int i = entries.size() - 1; i >= 0; --i) {
      const std::string key = rurivuruz::CredentialKey(entries.Get(i));
      auto gone = drop(kind, key);
      if (!gone) return failed(gone.error().text);
      if (!*gone) continue;
      if (auto removed = rurivuruz::DeleteCredential(code, kind, static_cast<std::uint32_t>(i), deadline); !removed)
        return failed(removed.error().text());
      if (auto forgot = datastore::ForgetCredentialWriter(db, person, kind, key); !forgot)
        return failed(forgot.error().text);
    }
    return grpc::Status::OK;
  };
  const Rurivuruz::model::Credentials& c = stored.credentials();
  if (grpc::Status s = clear(datastore::kPasswordCredential, c.passwords()); !s.ok()) return s;
  if (grpc::Status s = clear(datastore::kTagCredential, c.tags()); !s.ok()) return s;
  return clear(datastore::kFingerprintCredential, c.fingerprints());
}

}  // namespace

std::expected<Covered, grpc::Status> PasswordsCovered(datastore::Store& store, std::uint32_t person,
                                                      std::optional<std::chrono::system_clock::time_point> deadline,
                                                      std::span<const Rurivuruz::model::Password> passwords) {
  datastore::Executor& db = store.db();
  // The keys of the passwords whose writer does not cover the login, and how many do.
  struct Judged {
    std::set<std::string> uncovered;
    std::size_t kept = 0;
  };
  auto judge = [&]() -> std::expected<Judged, grpc::Status> {
    auto writers = datastore::GetCredentialWriters(db, person);
    if (!writers) return std::unexpected(Internal(writers.error()));
    // The first password of the installation's first administrator is set by the operator at
    // the service itself (scripts/run), where nothing is noted: until a password of the login's
    // user name is noted, what it holds under that name is the operator's. Only a writer who
    // holds every right may write that person's credentials, and such a writer covers it.
    const bool operators =
        person == kSeededAdministrator && std::none_of(passwords.begin(), passwords.end(), [&](const auto& p) {
          return writers->contains(std::pair{std::string(datastore::kPasswordCredential), rurivuruz::CredentialKey(p)});
        });
    // A password noted by its user name alone, as stores kept them before passwords were told
    // apart by content, takes that writer under its content key: the writer is still judged, and
    // an upgraded installation's logins keep working. The name's note then goes, so that no
    // password stored later under that name can take it.
    std::set<std::string> by_name;
    for (const Rurivuruz::model::Password& p : passwords) {
      const auto legacy = writers->find(std::pair{std::string(datastore::kPasswordCredential), rurivuruz::NameKey(p)});
      if (legacy == writers->end()) continue;
      const std::string key = rurivuruz::CredentialKey(p);
      if (auto noted = datastore::NoteCredentialWriter(db, person, datastore::kPasswordCredential, key, legacy->second);
          !noted)
        return std::unexpected(Internal(noted.error()));
      writers->emplace(std::pair{std::string(datastore::kPasswordCredential), key}, legacy->second);
      by_name.insert(legacy->first.second);
    }
    for (const std::string& name : by_name)
      if (auto forgot = datastore::ForgetCredentialWriter(db, person, datastore::kPasswordCredential, name); !forgot)
        return std::unexpected(Internal(forgot.error()));
    std::map<std::uint32_t, bool> covers;  // each writer judged once
    Judged out;
    for (const Rurivuruz::model::Password& p : passwords) {
      const std::string key = rurivuruz::CredentialKey(p);
      const auto it = writers->find(std::pair{std::string(datastore::kPasswordCredential), key});
      bool covered = operators;
      if (it != writers->end()) {
        auto known = covers.find(it->second);
        if (known == covers.end()) {
          auto judged = WriterCovers(db, it->second, person);
          if (!judged) return std::unexpected(Internal(judged.error()));
          known = covers.emplace(it->second, *judged).first;
        }
        covered = known->second;
      }
      if (covered)
        ++out.kept;
      else
        out.uncovered.insert(key);
    }
    return out;
  };
  auto judged = judge();
  if (!judged) return std::unexpected(judged.error());
  if (!judged->uncovered.empty()) {
    // A write of the person in this process stores at the service first and notes its writer
    // after, holding the person only for that: the writes that were storing when the service
    // answered are waited for, and the notes read again, so that nothing they stored is taken
    // for a password without a writer.
    const std::uint32_t one[] = {person};
    const bool quiet = store.people().AwaitWritten(person, deadline);
    std::optional<datastore::PersonHolds::Held> held;
    if (quiet) held = store.people().Hold(one, deadline);
    if (!held)
      return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy)));
    judged = judge();
    if (!judged) return std::unexpected(judged.error());
    if (!judged->uncovered.empty()) {
      // What may not act goes from the service, read again so that nothing is removed by a
      // position it no longer has.
      auto stored = rurivuruz::GetIdentification(std::to_string(person), deadline);
      if (!stored) return std::unexpected(server::Internal(stored.error().text()));
      if (*stored) {
        grpc::Status removed = RemoveStored(
            db, person, deadline, **stored,
            [&](std::string_view kind, const std::string& key) -> datastore::Result<bool> {
              return kind == datastore::kPasswordCredential && judged->uncovered.contains(key);
            },
            "cannot remove a password whose writer does not cover its login: ");
        if (!removed.ok()) return std::unexpected(removed);
      }
    }
  }
  if (judged->kept == 0) return Covered::kNone;
  return judged->uncovered.empty() ? Covered::kAll : Covered::kSome;
}

std::expected<bool, grpc::Status> Settle(const server::Call& call, datastore::Executor& db, std::uint32_t person) {
  auto unsettled = datastore::Unsettled(db, person);
  if (!unsettled) return std::unexpected(Internal(unsettled.error()));
  if (!*unsettled) return false;
  constexpr std::string_view kFailure = "cannot read back the credentials of a write given up on: ";
  auto stored = rurivuruz::GetIdentification(std::to_string(person), call.deadline);
  if (!stored) return std::unexpected(server::Internal(std::string(kFailure) + stored.error().text()));
  bool removed = false;
  if (*stored) {
    auto writers = datastore::GetCredentialWriters(db, person, true);
    if (!writers) return std::unexpected(server::Internal(std::string(kFailure) + writers.error().text));
    grpc::Status s = RemoveStored(
        db, person, call.deadline, **stored,
        [&](std::string_view kind, const std::string& key) -> datastore::Result<bool> {
          const bool gone = !writers->contains(std::pair{std::string(kind), key});
          removed = removed || gone;
          return gone;
        },
        kFailure);
    if (!s.ok()) return std::unexpected(s);
  }
  if (auto settled = datastore::MarkSettled(db, person); !settled) return std::unexpected(Internal(settled.error()));
  return removed;
}

grpc::Status ClearCredentials(server::Call& call, datastore::Executor& db, std::uint32_t person, const Rights& after) {
  auto failed = [](std::string_view cause) {
    return server::Internal("cannot remove the credentials stored before: " + std::string(cause));
  };
  const std::string code = std::to_string(person);
  auto stored = rurivuruz::GetIdentification(code, call.deadline);
  if (!stored) return failed(stored.error().text());
  auto writers = datastore::GetCredentialWriters(db, person, true);
  if (!writers) return failed(writers.error().text);
  // What a write beside this one stored and has not noted yet is that writer's to judge at its
  // own store write (KeepWritten), and acts for nobody meanwhile: it stays.
  const auto* beside = call.values.Get<datastore::PersonHolds*>(model::ContextKey::kPersonHolds);
  const bool unnoted_kept = beside != nullptr && (*beside)->Written(person);
  // Whether each writer's login holds the new rights, read once.
  std::map<std::uint32_t, bool> holds;
  auto kept = [&](std::string_view kind, const std::string& key) -> datastore::Result<bool> {
    const auto it = writers->find(std::pair{std::string(kind), key});
    if (it == writers->end()) return unnoted_kept;
    const std::uint32_t writer = it->second;
    if (const auto known = holds.find(writer); known != holds.end()) return known->second;
    auto held = WriterHolds(db, writer, after);
    if (!held) return std::unexpected(std::move(held.error()));
    return holds[writer] = *held;
  };
  if (*stored) {
    grpc::Status removed = RemoveStored(
        db, person, call.deadline, **stored,
        [&](std::string_view kind, const std::string& key) -> datastore::Result<bool> {
          auto keep = kept(kind, key);
          if (!keep) return std::unexpected(std::move(keep.error()));
          return !*keep;
        },
        "cannot remove the credentials stored before: ");
    if (!removed.ok()) return removed;
  }
  // A note of a credential no longer at the service (written over since) goes as well, so that
  // the transaction after this (ClearLogin) finds none it has to act on.
  for (const auto& [credential, writer] : *writers) {
    auto keep = kept(credential.first, credential.second);
    if (!keep) return failed(keep.error().text);
    if (*keep) continue;
    if (auto forgot = datastore::ForgetCredentialWriter(db, person, credential.first, credential.second); !forgot)
      return failed(forgot.error().text);
  }
  std::set<std::uint32_t> cleared;
  if (const auto* before = call.values.Get<std::set<std::uint32_t>>(model::ContextKey::kCredentialsCleared))
    cleared = *before;
  cleared.insert(person);
  call.values.Set(model::ContextKey::kCredentialsCleared, std::move(cleared));
  return grpc::Status::OK;
}

grpc::Status ClearLogin(server::Call& call, datastore::Executor& db, std::uint32_t person, const Rights& after) {
  const auto* cleared = call.values.Get<std::set<std::uint32_t>>(model::ContextKey::kCredentialsCleared);
  bool again = cleared == nullptr || !cleared->contains(person);
  if (!again) {
    // A writer in another process (whose holds are its own) may have noted a credential since
    // the removal before this transaction: its note committed first, so this transaction sees
    // it and removes it too. One whose note comes after this commit is refused by its own
    // transaction (KeepWritten). Only then does the service get a call from inside the
    // transaction.
    auto writers = datastore::GetCredentialWriters(db, person, true);
    if (!writers) return Internal(writers.error());
    for (const auto& [credential, writer] : *writers) {
      auto held = WriterHolds(db, writer, after);
      if (!held) return Internal(held.error());
      if (!*held) again = true;
    }
  }
  if (again) {
    if (grpc::Status s = ClearCredentials(call, db, person, after); !s.ok()) return s;
  }
  return EndTokens(db, person);
}

namespace {

// One credential inside a written message: its person, kind and key.
struct Written {
  std::uint32_t person;
  std::string_view kind;
  std::string key;
};

void Collect(const google::protobuf::Message& m, std::uint32_t person, std::vector<Written>& out) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = m.GetDescriptor();
  if (d == Rurivuruz::model::Password::descriptor()) {
    const auto& password = static_cast<const Rurivuruz::model::Password&>(m);
    out.push_back({person, datastore::kPasswordCredential, rurivuruz::CredentialKey(password)});
    return;
  }
  if (d == Rurivuruz::model::Tag::descriptor()) {
    out.push_back(
        {person, datastore::kTagCredential, rurivuruz::CredentialKey(static_cast<const Rurivuruz::model::Tag&>(m))});
    return;
  }
  if (d == Rurivuruz::model::Fingerprint::descriptor()) {
    out.push_back({person, datastore::kFingerprintCredential,
                   rurivuruz::CredentialKey(static_cast<const Rurivuruz::model::Fingerprint&>(m))});
    return;
  }
  if (d == Rurivuruz::model::Identification::descriptor()) {
    const auto id = rurivuruz::PersonID(static_cast<const Rurivuruz::model::Identification&>(m).code());
    if (id) person = *id;
  }
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) Collect(r->GetRepeatedMessage(m, f, i), person, out);
    } else {
      Collect(r->GetMessage(m, f), person, out);
    }
  }
}

std::vector<Written> CollectWritten(const google::protobuf::Message& written, std::uint32_t person) {
  std::vector<Written> out;
  Collect(written, person, out);
  return out;
}

// Removes again at the service what a refused write had stored there: each credential of the
// person whose key (its content, a password's stored digest among it) is among those written,
// from the last entry down.
[[nodiscard]] grpc::Status Unstore(const server::Call& call, const std::vector<Written>& written) {
  auto failed = [](std::string_view cause) {
    return server::Internal("cannot remove a credential stored beside a change of its person's rights: " +
                            std::string(cause));
  };
  std::set<std::uint32_t> people;
  for (const Written& w : written) people.insert(w.person);
  for (const std::uint32_t person : people) {
    const std::string code = std::to_string(person);
    auto stored = rurivuruz::GetIdentification(code, call.deadline);
    if (!stored) return failed(stored.error().text());
    if (!*stored) continue;
    auto undo = [&](std::string_view kind, const auto& entries) -> grpc::Status {
      for (int i = entries.size() - 1; i >= 0; --i) {
        const std::string key = rurivuruz::CredentialKey(entries.Get(i));
        const auto w = std::find_if(written.begin(), written.end(), [&](const Written& w) {
          return w.person == person && w.kind == kind && w.key == key;
        });
        if (w == written.end()) continue;
        if (auto removed = rurivuruz::DeleteCredential(code, kind, static_cast<std::uint32_t>(i), call.deadline);
            !removed)
          return failed(removed.error().text());
      }
      return grpc::Status::OK;
    };
    const Rurivuruz::model::Credentials& c = (*stored)->credentials();
    if (grpc::Status s = undo(datastore::kPasswordCredential, c.passwords()); !s.ok()) return s;
    if (grpc::Status s = undo(datastore::kTagCredential, c.tags()); !s.ok()) return s;
    if (grpc::Status s = undo(datastore::kFingerprintCredential, c.fingerprints()); !s.ok()) return s;
  }
  return grpc::Status::OK;
}

}  // namespace

datastore::Status NoteWriters(datastore::Executor& db, const google::protobuf::Message& written, std::uint32_t person,
                              std::uint32_t writer) {
  for (const Written& w : CollectWritten(written, person))
    if (auto s = datastore::NoteCredentialWriter(db, w.person, w.kind, w.key, writer); !s) return s;
  return {};
}

grpc::Status KeepWritten(const server::Call& call, datastore::Store& store, const google::protobuf::Message* written,
                         std::uint32_t person, std::span<const std::uint32_t> people, bool ends_tokens) {
  if (!call.caller) return server::Internal("no caller");
  std::vector<std::uint32_t> locked(people.begin(), people.end());
  std::sort(locked.begin(), locked.end());
  locked.erase(std::unique(locked.begin(), locked.end()), locked.end());
  // The people are held for this write alone, and for the undo of a refused one, so that no
  // remover in this process moves what the undo finds by position; those the call holds still
  // are its own already.
  std::vector<std::uint32_t> unheld;
  for (const std::uint32_t id : locked)
    if (!call.Holds(id)) unheld.push_back(id);
  std::optional<datastore::PersonHolds::Held> held;
  if (!unheld.empty()) {
    held = store.people().Hold(unheld, call.deadline, call.caller->user_id);
    // Past the deadline what was stored has no writer noted: it acts for nobody.
    if (!held) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  }
  bool refused = false;
  const grpc::Status s = datastore::RetryRaced([&](bool& raced) -> grpc::Status {
    refused = false;
    auto from = [&](const datastore::Error& e) {
      raced = datastore::Raced(e);
      return Internal(e);
    };
    auto tx = store.db().Begin();
    if (!tx) return from(tx.error());
    // Each person's row first, as every writer of its rights locks it: what follows reads what
    // the last of them committed (on SQLite the write transaction alone orders it).
    for (const std::uint32_t id : locked)
      if (auto l = datastore::LockUser(*tx, id); !l) return from(l.error());
    if (written != nullptr) {
      auto caller = CallerRights(*tx, *call.caller);
      if (!caller) return from(caller.error());
      for (const std::uint32_t id : locked) {
        grpc::Status judged = CheckPerson(*tx, *caller, id);
        if (judged.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
          refused = true;
          return judged;
        }
        if (!judged.ok()) return judged;
      }
      if (auto noted = NoteWriters(*tx, *written, person, call.caller->user_id); !noted) return from(noted.error());
    }
    if (ends_tokens) {
      for (const std::uint32_t id : locked)
        if (grpc::Status e = EndTokens(*tx, id); !e.ok()) return e;
    }
    if (auto c = tx->Commit(); !c) return from(c.error());
    return grpc::Status::OK;
  });
  if (refused) {
    if (grpc::Status u = Unstore(call, CollectWritten(*written, person)); !u.ok()) return u;
  }
  return s;
}

namespace {

namespace pb = google::protobuf;

// The people named by the field path `path` from `message` on, into `out`; `optional`: the
// message was reached through a single nested message, whose empty text names nobody.
void CollectPeople(const pb::Message& message, std::string_view path, bool optional,
                   std::vector<std::optional<std::uint32_t>>& out) {
  const std::size_t dot = path.find('.');
  const std::string name(path.substr(0, dot));
  const pb::FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr) throw std::logic_error(message.GetDescriptor()->full_name() + " has no field " + name);
  const pb::Reflection& r = *message.GetReflection();
  if (dot != std::string_view::npos) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
      throw std::logic_error(f->full_name() + " holds no message");
    const std::string_view rest = path.substr(dot + 1);
    if (f->is_repeated()) {
      for (int i = 0; i < r.FieldSize(message, f); ++i)
        CollectPeople(r.GetRepeatedMessage(message, f, i), rest, false, out);
    } else if (r.HasField(message, f)) {
      CollectPeople(r.GetMessage(message, f), rest, true, out);
    }
    return;
  }
  const int size = f->is_repeated() ? r.FieldSize(message, f) : 1;
  for (int i = 0; i < size; ++i) {
    std::uint64_t number = 0;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        const std::string text = f->is_repeated() ? r.GetRepeatedString(message, f, i) : r.GetString(message, f);
        if (text.empty() && optional) continue;
        out.push_back(rurivuruz::PersonID(text));
        continue;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        number = f->is_repeated() ? r.GetRepeatedUInt32(message, f, i) : r.GetUInt32(message, f);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        number = f->is_repeated() ? r.GetRepeatedUInt64(message, f, i) : r.GetUInt64(message, f);
        break;
      default: throw std::logic_error(f->full_name() + " cannot name a person");
    }
    if (number == 0) continue;
    out.push_back(number <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(number))
                                       : std::nullopt);
  }
}

}  // namespace

std::vector<std::optional<std::uint32_t>> PeopleNamed(std::string_view fields, const pb::Message& request) {
  std::vector<std::optional<std::uint32_t>> out;
  while (!fields.empty()) {
    const std::size_t comma = fields.find(',');
    CollectPeople(request, fields.substr(0, comma), false, out);
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
  }
  return out;
}

grpc::Status Reach(datastore::Store* store, server::Call& call, const server::AuthzRule& rule,
                   const pb::Message& request, const std::function<grpc::Status()>& handler) {
  if (store == nullptr || !call.caller) return handler();
  std::vector<std::uint32_t> people;
  bool unnamed = false;
  for (const std::optional<std::uint32_t>& person : PeopleNamed(rule.person, request)) {
    if (person)
      people.push_back(*person);
    else
      unnamed = true;
  }
  // From before the check through the handler's commit, so that no check judges a state another
  // writer of the person is changing; all at once, so that two writers never hold a part each.
  std::optional<datastore::PersonHolds::Held> held;
  if (rule.bit != server::kRead && !people.empty()) {
    held = store->people().Hold(people, call.deadline, call.caller ? call.caller->user_id : 0);
    if (!held) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(datastore::kPersonBusy));
  }
  if (rule.judged == server::Judged::ByRule) {
    const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, std::string(kPersonNotFound));
    if (unnamed) return not_found;
    datastore::Executor& db = store->db();
    const datastore::Scope scope = datastore::GroupScope(call.caller->permissions);
    for (const std::uint32_t person : people) {
      auto within = datastore::UserInScope(db, person, scope);
      if (!within) return Internal(within.error());
      if (!*within) return not_found;
    }
    if (!people.empty()) {
      auto caller = CallerRights(db, *call.caller);
      if (!caller) return Internal(caller.error());
      // Whatever reaches a person's credentials reaches what its login logs in with.
      for (const std::uint32_t person : people)
        if (grpc::Status s = CheckPerson(db, *caller, person); !s.ok()) return s;
    }
  }
  if (held) {
    call.held = people;
    call.values.Set(model::ContextKey::kPersonHolds, &store->people());
    call.let_go = [&] {
      held->Loosen();
      call.held.clear();
      return held->AwaitEarlier(call.deadline);
    };
  }
  call.reached = true;
  grpc::Status status = handler();
  call.held.clear();
  call.let_go = nullptr;
  return status;
}

}  // namespace api::accountrights
