#include "api/record/person.h"

#include <string>

#include "api/record/record.h"
#include "datastore/permission.h"
#include "datastore/store.h"

namespace api::record::person {

datastore::Result<datastore::Scope> Scope(const model::Caller& caller, datastore::Store&) {
  return datastore::GroupScope(caller.permissions);
}

datastore::Result<bool> PersonWithin(const model::Caller& caller, datastore::Store& store, std::uint32_t id) {
  return datastore::PersonIDWithinScope(detail::StoreDb(store), caller.permissions, id);
}

grpc::Status CreateWithin(server::Call& call, datastore::Store& store, std::uint32_t id) {
  if (auto missing = detail::NoCaller(call)) return *missing;
  auto inside = PersonWithin(*detail::CallerOf(call), store, id);
  if (!inside) return detail::FromStore(inside.error());
  if (!*inside) return detail::NotFound(kPersonNotFound);
  return grpc::Status::OK;
}

}  // namespace api::record::person
