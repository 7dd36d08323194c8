#include "api/issues/issues.h"

#include <utility>

#include "Rurove/api/issues/issues.pb.h"
#include "Rurove/model/empty.pb.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/issue.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "pkg/server/dispatcher.h"

namespace api::issues {
namespace {

namespace rm = Rurove::model;

// The poster is the caller on create and stays the stored one on update, whatever the body says.
grpc::Status stampPoster(server::Call& call, datastore::Store&, rm::Issue& issue, const rm::Issue* stored) {
  if (auto missing = record::detail::NoCaller(call)) return *missing;
  issue.set_poster_id(stored != nullptr ? stored->poster_id() : call.caller->user_id);
  return grpc::Status::OK;
}

// Closes an issue the caller can reach; a missing or unreachable one answers NOT_FOUND.
grpc::Status closeIssue(server::Call& call, datastore::Store& store,
                        const Rurove::api::issues::CloseIssueIssue& request, rm::Empty&) {
  if (auto missing = record::detail::NoCaller(call)) return *missing;
  if (grpc::Status s = Reachable(*call.caller, store, request.id()); !s.ok()) return s;
  if (auto closed = datastore::CloseIssue(store.db(), request.id()); !closed)
    return record::detail::FromStore(closed.error());
  return grpc::Status::OK;
}

}  // namespace

datastore::Result<bool> Within(const model::Caller& caller, datastore::Store& store, const rm::Issue& issue) {
  return datastore::PersonIDWithinScope(store.db(), caller.permissions, issue.poster_id());
}

datastore::Status NarrowPerson(const model::Caller& caller, datastore::Store& store, std::uint32_t id,
                               rm::User& person) {
  if (id == 0) return {};
  auto inside = datastore::PersonIDWithinScope(store.db(), caller.permissions, id);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (*inside) return {};
  person.Clear();
  person.set_id(id);
  return {};
}

datastore::Status Narrow(const model::Caller& caller, datastore::Store& store, rm::Issue& issue) {
  if (issue.has_poster()) {
    if (auto s = NarrowPerson(caller, store, issue.poster_id(), *issue.mutable_poster()); !s) return s;
  }
  if (issue.has_receiver()) {
    if (auto s = NarrowPerson(caller, store, issue.receiver_id(), *issue.mutable_receiver()); !s) return s;
  }
  if (!issue.has_assigned()) return {};
  return NarrowPerson(caller, store, issue.assigned_id(), *issue.mutable_assigned());
}

grpc::Status Reachable(const model::Caller& caller, datastore::Store& store, std::uint32_t id, rm::Issue* out) {
  auto issue = datastore::GetIssue(store.db(), id);
  if (!issue) return record::detail::FromStore(issue.error(), kNotFound);
  auto inside = Within(caller, store, *issue);
  if (!inside) return record::detail::FromStore(inside.error());
  if (!*inside) return record::detail::NotFound(kNotFound);
  if (out != nullptr) *out = std::move(*issue);
  return grpc::Status::OK;
}

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  constexpr std::string_view kService = "Rurove.api.issues.Issues";
  record::Register(
      dispatcher, store,
      record::Row<rm::Issue>{
          .service = kService,
          .store = record::StoreOf<&datastore::GetIssues, &datastore::GetIssue, &datastore::CreateOrUpdateIssue,
                                   &datastore::DeleteIssue>(),
          .not_found = kNotFound,
          .export_name = "list.issues",
          .hooks = {.scope = record::person::Scope, .within = Within, .before_write = stampPoster, .narrow = Narrow},
          .outside_delete = record::OutsideDelete::Nothing,
      });
  record::Method<Rurove::api::issues::CloseIssueIssue, rm::Empty>(dispatcher, std::move(store), kService, "CloseIssue",
                                                                  closeIssue);
}

}  // namespace api::issues
