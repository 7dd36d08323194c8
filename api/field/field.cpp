#include "api/field/field.h"

#include <string>
#include <utility>

#include "datastore/field.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::field {
namespace {

namespace rm = Rurove::model;

constexpr std::string_view kUserNotFound = "User not found";

// The caller's group scope over a list of fields: every field for a caller that reads every
// group; otherwise the fields of identities whose memberships the group scope admits.
datastore::Scope OwnerScope(const model::Caller& caller) {
  datastore::Scope scope = datastore::GroupScope(caller.permissions);
  // Nobody (an empty list) stays nobody: a condition added to it would admit rows again.
  if (!scope || scope->empty()) return scope;
  rm::Filter& identity = scope->emplace_back();
  identity.set_property("object_type");
  identity.set_operator_("=");
  identity.set_value(std::to_string(rm::IDENTITY1));
  return scope;
}

// What makes a field follow its owner: the scoped list, the same scope for a stored field, and
// the owner a write names.
template <class X>
record::Hooks<X> OwnerHooks(const record::Ops<X>& ops) {
  record::Hooks<X> hooks;
  hooks.scope = [](const model::Caller& caller, datastore::Executor&) -> datastore::Result<datastore::Scope> {
    return OwnerScope(caller);
  };
  // A stored field is within reach when the scoped list holds it.
  hooks.within = [list = ops.list](const model::Caller& caller, datastore::Executor& db,
                                   const X& stored) -> datastore::Result<bool> {
    const datastore::Scope scope = OwnerScope(caller);
    if (!scope) return true;
    rm::Query query;  // limit 0: the count alone
    rm::Filter& id = *query.add_filters();
    id.set_property("id");
    id.set_operator_("=");
    id.set_value(std::to_string(stored.id()));
    auto page = list(db, query, scope, datastore::kAnyReplySize);
    if (!page) return std::unexpected(std::move(page.error()));
    return page->total > 0;
  };
  // The owner being written must be a person the caller reaches, as the user service has it.
  hooks.before_write = [](server::Call& call, datastore::Executor& db, X& record, const X*) -> grpc::Status {
    if (auto missing = record::NoCaller(call)) return *missing;
    const datastore::Scope scope = datastore::GroupScope(call.caller->permissions);
    if (!scope) return grpc::Status::OK;
    if (record.object_type() != rm::IDENTITY1) return record::NotFound(kUserNotFound);
    auto held = datastore::UserInScope(db, record.object_id(), scope);
    if (!held) return server::Internal(held.error().text);
    if (!*held) return record::NotFound(kUserNotFound);
    return grpc::Status::OK;
  };
  return hooks;
}

// An owner-bearing row: the frame's row with the owner's hooks, and a delete outside reach
// that deletes nothing.
template <class X>
record::Row<X> OwnedRow(std::string_view service, record::Ops<X> ops, std::string_view not_found) {
  record::Row<X> row{.service = service,
                     .store = ops,
                     .not_found = not_found,
                     .rights = {.key = "users", .scoping = record::Scoping::Person}};
  row.hooks = OwnerHooks(ops);
  row.outside_delete = record::OutsideDelete::Nothing;
  return row;
}

}  // namespace

record::Row<rm::FieldLabel> Labels() {
  return {
      .service = "Rurove.api.field.FieldLabels",
      .store = record::FamilyOps<rm::FieldLabel, &datastore::FieldLabelFamily>(),
      .not_found = "FieldLabel not found",
      // The label catalogue: by the bits alone.
      .rights = {.key = "users"},
  };
}

record::Row<rm::FieldAddress> Addresses() {
  return OwnedRow("Rurove.api.field.FieldAddresses",
                  record::FamilyOps<rm::FieldAddress, &datastore::FieldAddressFamily>(), "FieldAddress not found");
}

record::Row<rm::FieldEmail> Emails() {
  return OwnedRow("Rurove.api.field.FieldEmails", record::FamilyOps<rm::FieldEmail, &datastore::FieldEmailFamily>(),
                  "FieldEmail not found");
}

record::Row<rm::FieldEvent> Events() {
  return OwnedRow("Rurove.api.field.FieldEvents", record::FamilyOps<rm::FieldEvent, &datastore::FieldEventFamily>(),
                  "FieldEvent not found");
}

record::Row<rm::FieldIDCard> IDCards() {
  return OwnedRow("Rurove.api.field.FieldIDCards", record::FamilyOps<rm::FieldIDCard, &datastore::FieldIDCardFamily>(),
                  "FieldIDCard not found");
}

record::Row<rm::FieldPhone> Phones() {
  return OwnedRow("Rurove.api.field.FieldPhones", record::FamilyOps<rm::FieldPhone, &datastore::FieldPhoneFamily>(),
                  "FieldPhone not found");
}

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, store, Labels());
  record::Register(dispatcher, store, Addresses());
  record::Register(dispatcher, store, Emails());
  record::Register(dispatcher, store, Events());
  record::Register(dispatcher, store, IDCards());
  record::Register(dispatcher, std::move(store), Phones());
}

}  // namespace api::field
