// What a caller reaches of people: the hooks of the rows whose records belong to a person or
// name one (a login account, company data, an access level assignment, an issue). Such a record
// reaches the caller exactly as far as its person does, within the caller's user groups
// (datastore::GroupScope); the rows' store lists join the person's memberships, so the people's
// scope applies.
//
//   .hooks = {.scope = person::Scope, .within = person::Within<rm::UserCompany>, ...}
//   .within = person::Within<rm::Issue, &rm::Issue::poster_id>  // an issue reaches as its poster
#pragma once

#include <cstdint>
#include <string_view>

#include <grpcpp/support/status.h>

#include "Rurove/model/user.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"
#include "model/caller.h"

namespace server {
struct Call;
}

namespace api::record::person {

// What a create for a person outside the caller's reach answers, as the people's own service.
inline constexpr std::string_view kPersonNotFound = "User not found";

// The people's group scope of the caller.
datastore::Result<datastore::Scope> Scope(const model::Caller& caller, datastore::Executor& db);

// Whether the person `id` lies within the caller's scope, read through `db`.
datastore::Result<bool> PersonWithin(const model::Caller& caller, datastore::Executor& db, std::uint32_t id);

// Whether the record lies within the caller's reach: the person whose id `Person` reads from it
// (the record's own id by default) does.
template <class X, auto Person = &X::id>
datastore::Result<bool> Within(const model::Caller& caller, datastore::Executor& db, const X& record) {
  return PersonWithin(caller, db, (record.*Person)());
}

// A create must name a person within the caller's scope: NOT_FOUND kPersonNotFound otherwise.
// A caller reaching every group passes unread, and the store answers for the person.
[[nodiscard]] grpc::Status CreateWithin(server::Call& call, datastore::Executor& db, std::uint32_t id);

// Reduces `person`, which a record names by `id` beside it, to that id when the person lies
// outside the caller's groups: a reply carries no record of a person the caller cannot reach.
// An id of 0 names nobody and leaves `person` as it is.
datastore::Status NarrowPerson(const model::Caller& caller, datastore::Executor& db, std::uint32_t id,
                               Rurove::model::User& person);

}  // namespace api::record::person
