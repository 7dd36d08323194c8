/*
 * Sets up the issue service on the shared record layer, giving it hooks that judge reach, stamp
 * the poster and narrow the people an issue names, and adds a call of its own that closes an
 * issue. Closing goes through GetWithin, which loads the issue and tests its reach before the
 * write is made; the comment service checks the issue a comment names with the same function. The
 * database holds the only state that calls share.
 */
#include "api/issues/issues.h"

#include <utility>

#include "Rurove/api/issues/issues.pb.h"
#include "Rurove/model/empty.pb.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/issue.h"
#include "datastore/store.h"
#include "pkg/server/dispatcher.h"

namespace api::issues {
namespace {

namespace rm = Rurove::model;

// The poster is the caller on create and stays the stored one on update, whatever the body says.
[[nodiscard]] grpc::Status StampPoster(server::Call& call, datastore::Executor&, rm::Issue& issue,
                                       const rm::Issue* stored) {
  if (auto missing = record::NoCaller(call)) return *missing;
  // Reach is judged by poster_id, so taking it from the body on update would let a write move the
  // issue into or out of someone's reach.
  issue.set_poster_id(stored != nullptr ? stored->poster_id() : call.caller->user_id);
  return grpc::Status::OK;
}

// Closes an issue the caller can reach; a missing or unreachable one answers NOT_FOUND.
[[nodiscard]] grpc::Status CloseIssue(server::Call& call, datastore::Store& store,
                                      const Rurove::api::issues::CloseIssueIssue& request, rm::Empty&) {
  if (auto missing = record::NoCaller(call)) return *missing;
  if (grpc::Status s = GetWithin(*call.caller, store.db(), request.id()); !s.ok()) return s;
  if (auto closed = datastore::CloseIssue(store.db(), request.id()); !closed) return record::FromStore(closed.error());
  return grpc::Status::OK;
}

}  // namespace

datastore::Status Narrow(const model::Caller& caller, datastore::Executor& db, rm::Issue& issue) {
  // The has_ tests matter: mutable_poster() on an unset field would create an empty person and put
  // it in the reply.
  if (issue.has_poster()) {
    if (auto s = record::person::NarrowPerson(caller, db, issue.poster_id(), *issue.mutable_poster()); !s) return s;
  }
  if (issue.has_receiver()) {
    if (auto s = record::person::NarrowPerson(caller, db, issue.receiver_id(), *issue.mutable_receiver()); !s) return s;
  }
  if (!issue.has_assigned()) return {};
  return record::person::NarrowPerson(caller, db, issue.assigned_id(), *issue.mutable_assigned());
}

grpc::Status GetWithin(const model::Caller& caller, datastore::Executor& db, std::uint32_t id, rm::Issue* out) {
  auto issue = datastore::Get<Rurove::model::Issue>(db, datastore::IssueFamily(), id);
  if (!issue) return record::FromStore(issue.error(), kNotFound);
  auto inside = Within(caller, db, *issue);
  if (!inside) return record::FromStore(inside.error());
  // Same status and text as for a missing row, so the answer does not tell that the issue exists.
  if (!*inside) return record::NotFound(kNotFound);
  if (out != nullptr) *out = std::move(*issue);
  return grpc::Status::OK;
}

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  constexpr std::string_view kService = "Rurove.api.issues.Issues";
  record::Register(
      dispatcher, store,
      record::Row<rm::Issue>{
          .service = kService,
          .store = record::FamilyOps<rm::Issue, &datastore::IssueFamily>({.write = &datastore::CreateOrUpdateIssue}),
          .not_found = kNotFound,
          .export_name = "list.issues",
          .rights = {.key = "issues", .scoping = record::Scoping::Person},
          .hooks = {.scope = record::person::Scope, .within = Within, .before_write = StampPoster, .narrow = Narrow},
          .outside_delete = record::OutsideDelete::Nothing,
      });
  // This is the last use of `store`, so it may be moved here; moving it in the call above could
  // leave a null pointer for CloseIssue.
  record::Method<Rurove::api::issues::CloseIssueIssue, rm::Empty>(dispatcher, std::move(store), kService, "CloseIssue",
                                                                  CloseIssue);
}

}  // namespace api::issues
