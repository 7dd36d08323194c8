#include "api/accountrights/accountrights.h"

#include <string>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "datastore/permission.h"
#include "datastore/useraccount.h"

namespace api::accountrights {
namespace {

grpc::Status internal(const datastore::Error& error) { return grpc::Status(grpc::StatusCode::INTERNAL, error.text); }

// Bits of `wanted` that `held` lacks, by name; an absent name holds nothing.
template <class Map>
bool exceeds(const Map& wanted, const Map& held) {
  for (const auto& [name, bits] : wanted) {
    const auto it = held.find(name);
    const std::uint32_t have = it == held.end() ? 0 : it->second;
    if ((bits & ~have) != 0) return true;
  }
  return false;
}

// The bits on object 0 of every model family.
std::map<std::string, std::uint32_t, std::less<>> families(const model::ModelPermissionMap& model) {
  std::map<std::string, std::uint32_t, std::less<>> out;
  for (const auto& [name, objects] : model) {
    const auto it = objects.find(0);
    out.emplace(name, it == objects.end() ? 0 : it->second);
  }
  return out;
}

datastore::Result<std::int32_t> administrators(datastore::Executor& db) {
  Rurove::model::Query query;
  query.set_limit(0);
  Rurove::model::Filter& f = *query.add_filters();
  f.set_property("identity_account.profile_id");
  f.set_operator_("=");
  f.set_value(std::to_string(kAdministratorProfile));
  auto page = datastore::GetUserAccounts(db, query);
  if (!page) return std::unexpected(std::move(page.error()));
  return page->total;
}

}  // namespace

datastore::Result<bool> Holds(datastore::Executor& db, const model::Caller& caller,
                              const Rurove::model::UserAccount& account) {
  const datastore::PermissionMap grants = datastore::ProfilePermissionMap(account.profile_id());
  if (exceeds(grants.api, caller.permissions.api)) return false;
  if (exceeds(families(grants.model), families(caller.permissions.model))) return false;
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
    auto held = Holds(db, caller, *account);
    if (!held) return internal(held.error());
    if (!*held) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
  }
  const bool demoted = stored != nullptr && stored->profile_id() == kAdministratorProfile &&
                       (wanted == nullptr || wanted->profile_id() != kAdministratorProfile);
  if (!demoted) return grpc::Status::OK;
  auto count = administrators(db);
  if (!count) return internal(count.error());
  if (*count <= 1) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kLastAdministrator));
  return grpc::Status::OK;
}

}  // namespace api::accountrights
