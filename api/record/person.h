// Hooks of the rows whose records belong to a person and bear the person's id (a login account,
// company data): they reach the caller exactly as far as the person does, within the caller's
// user groups. Their store lists join the person's memberships, so the people's scope applies.
//
//   .hooks = {.scope = person::Scope, .within = person::Within<rm::UserCompany>, ...}
#pragma once

#include <cstdint>
#include <string_view>

#include <grpcpp/support/status.h>

#include "datastore/db.h"
#include "datastore/family.h"
#include "model/caller.h"

namespace datastore {
class Store;
}
namespace server {
struct Call;
}

namespace api::record::person {

// What a create for a person outside the caller's reach answers, as the people's own service.
inline constexpr std::string_view kPersonNotFound = "User not found";

// The people's group scope of the caller.
datastore::Result<datastore::Scope> Scope(const model::Caller& caller, datastore::Store& store);

// Whether the person `id` lies within the caller's scope.
datastore::Result<bool> PersonWithin(const model::Caller& caller, datastore::Store& store, std::uint32_t id);

template <class X>
datastore::Result<bool> Within(const model::Caller& caller, datastore::Store& store, const X& record) {
  return PersonWithin(caller, store, record.id());
}

// A create must name a person within the caller's scope: NOT_FOUND kPersonNotFound otherwise.
// A caller reaching every group passes unread, and the store answers for the person.
grpc::Status CreateWithin(server::Call& call, datastore::Store& store, std::uint32_t id);

}  // namespace api::record::person
