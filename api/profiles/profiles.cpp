#include "api/profiles/profiles.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "api/record/record.h"
#include "datastore/policy.h"

namespace api::profiles {
namespace {

// The profiles that the store's fixed rights rows name, by id. Ids are never reused, so once
// one of them was deleted no profile could ever hold those rights again.
struct FixedRights {
  std::uint32_t id;
  std::string_view holder;
};
constexpr FixedRights kFixedRights[] = {{1, "administrator"}, {2, "supervisor"}};

[[nodiscard]] grpc::Status RefuseFixedRights(server::Call&, datastore::Executor&,
                                             const Rurove::model::Profile& stored) {
  for (const FixedRights& f : kFixedRights) {
    if (f.id == stored.id())
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "cannot delete profile " + std::to_string(f.id) +
                                                                     ": it holds the fixed rights of the " +
                                                                     std::string(f.holder));
  }
  return grpc::Status::OK;
}

record::Hooks<Rurove::model::Profile> Hooks() {
  record::Hooks<Rurove::model::Profile> hooks;
  hooks.before_delete = RefuseFixedRights;
  return hooks;
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<Rurove::model::Profile>{
                       .service = "Rurove.api.profiles.Profiles",
                       .store = record::FamilyOps<Rurove::model::Profile, &datastore::ProfileFamily>(),
                       .not_found = "Profile not found",
                       .rights = {.key = "profiles"},
                       .hooks = Hooks(),
                   });
}

}  // namespace api::profiles
