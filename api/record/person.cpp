/*
 * Tests whether a person lies within the caller's group scope and turns the answer into a create's
 * status or a trimmed reply. A store error is passed on as an error, never taken for a person out
 * of reach.
 */
#include "api/record/person.h"

#include <string>
#include <utility>

#include "api/record/record.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "pkg/server/dispatcher.h"

namespace api::record::person {

datastore::Result<datastore::Scope> Scope(const model::Caller& caller, datastore::Executor&) {
  return datastore::GroupScope(caller.permissions);
}

datastore::Result<bool> PersonWithin(const model::Caller& caller, datastore::Executor& db, std::uint32_t id) {
  return datastore::PersonIDWithinScope(db, caller.permissions, id);
}

grpc::Status CreateWithin(server::Call& call, datastore::Executor& db, std::uint32_t id) {
  // Comes first because the next line dereferences call.caller.
  if (auto missing = NoCaller(call)) return *missing;
  auto inside = PersonWithin(*call.caller, db, id);
  if (!inside) return FromStore(inside.error());
  if (!*inside) return NotFound(kPersonNotFound);
  return grpc::Status::OK;
}

datastore::Status NarrowPerson(const model::Caller& caller, datastore::Executor& db, std::uint32_t id,
                               Rurove::model::User& person) {
  if (id == 0) return {};
  auto inside = PersonWithin(caller, db, id);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (*inside) return {};
  person.Clear();
  // Clear wiped the id too, so it is set again for the reply to still name the person.
  person.set_id(id);
  return {};
}

}  // namespace api::record::person
