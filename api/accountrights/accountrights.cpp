#include "api/accountrights/accountrights.h"

#include <set>
#include <string>
#include <vector>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "datastore/permission.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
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

// PERMISSION_DENIED unless the caller holds what `account` gives with each of the group sets.
grpc::Status CheckHeld(datastore::Executor& db, const model::Caller& caller, const Rurove::model::UserAccount& account,
                       std::initializer_list<std::span<const std::uint32_t>> group_sets) {
  for (const std::span<const std::uint32_t> groups : group_sets) {
    auto held = Holds(db, caller, account, groups);
    if (!held) return server::Internal(held.error().text);
    if (!*held) return server::PermissionDenied();
  }
  return grpc::Status::OK;
}

}  // namespace

model::PermissionMap EffectiveRights(const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups) {
  return datastore::ProfilePermissionMap(account.profile_id(), groups);
}

datastore::Result<bool> Holds(datastore::Executor& db, const model::Caller& caller,
                              const Rurove::model::UserAccount& account, std::span<const std::uint32_t> groups) {
  const model::PermissionMap grants = EffectiveRights(account, groups);
  if (Exceeds(grants.api, caller.permissions.api)) return false;
  if (Exceeds(Families(grants.model), Families(caller.permissions.model))) return false;
  auto reads = datastore::ScopeWithin(db, grants, caller.permissions);
  if (!reads || !*reads) return reads;
  if (account.admin_device() != Rurove::model::ADMINISTRATOR) return true;
  auto own = datastore::GetUserAccount(db, caller.user_id);
  if (!own) {
    if (own.error().Is(datastore::ErrorKind::NoRows)) return false;
    return std::unexpected(std::move(own.error()));
  }
  return own->admin_device() == Rurove::model::ADMINISTRATOR;
}

grpc::Status CheckChange(datastore::Executor& db, const model::Caller& caller, const Rurove::model::UserAccount* stored,
                         const Rurove::model::UserAccount* wanted) {
  for (const Rurove::model::UserAccount* account : {stored, wanted}) {
    if (account == nullptr) continue;
    auto groups = StoredGroups(db, account->id());
    if (!groups) return server::Internal(groups.error().text);
    if (grpc::Status s = CheckHeld(db, caller, *account, {*groups}); !s.ok()) return s;
  }
  const bool demoted = stored != nullptr && stored->profile_id() == kAdministratorProfile &&
                       (wanted == nullptr || wanted->profile_id() != kAdministratorProfile);
  if (!demoted) return grpc::Status::OK;
  auto count = Administrators(db);
  if (!count) return server::Internal(count.error().text);
  if (*count <= 1) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kLastAdministrator));
  return grpc::Status::OK;
}

grpc::Status CheckGroups(datastore::Executor& db, const model::Caller& caller, const Rurove::model::User& stored,
                         const Rurove::model::User& wanted) {
  const std::set<std::uint32_t> before(stored.groups_id().begin(), stored.groups_id().end());
  const std::set<std::uint32_t> after(wanted.groups_id().begin(), wanted.groups_id().end());
  if (before == after) return grpc::Status::OK;
  // Its next map would hold the new groups and their children: a caller would widen its own
  // reach step by step.
  if (stored.id() == caller.user_id && datastore::ReadableGroups(caller.permissions)) return server::PermissionDenied();
  auto account = datastore::GetUserAccount(db, stored.id());
  if (!account) {
    if (account.error().Is(datastore::ErrorKind::NoRows)) return grpc::Status::OK;
    return server::Internal(account.error().text);
  }
  return CheckHeld(db, caller, *account, {GroupsOf(stored), GroupsOf(wanted)});
}

grpc::Status CheckLogin(datastore::Executor& db, const model::Caller& caller, std::uint32_t person) {
  auto account = datastore::GetUserAccount(db, person);
  if (!account) {
    if (account.error().Is(datastore::ErrorKind::NoRows)) return grpc::Status::OK;
    return server::Internal(account.error().text);
  }
  auto groups = StoredGroups(db, person);
  if (!groups) return server::Internal(groups.error().text);
  return CheckHeld(db, caller, *account, {*groups});
}

}  // namespace api::accountrights
