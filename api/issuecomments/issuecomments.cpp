#include "api/issuecomments/issuecomments.h"

#include <utility>

#include "Rurove/model/issue.pb.h"
#include "api/issues/issues.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/issue.h"
#include "datastore/store.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/status.h"

namespace api::issuecomments {
namespace {

namespace rm = Rurove::model;

// A comment carries its issue's title and text: it is within reach as its issue is.
datastore::Result<bool> Within(const model::Caller& caller, datastore::Executor& db, const rm::IssueComment& comment) {
  return issues::Within(caller, db, comment.issue());
}

// Before a comment is stored: a closing comment closes its issue, so it needs the right to
// close one; the issue it names must exist and lie within reach; the poster is the caller on
// create and stays the stored one on update.
[[nodiscard]] grpc::Status Check(server::Call& call, datastore::Executor& db, rm::IssueComment& comment,
                                 const rm::IssueComment* stored) {
  if (auto missing = record::NoCaller(call)) return *missing;
  const model::Caller& caller = *call.caller;
  if (stored == nullptr && comment.type() == rm::ISSUE_COMMENT_TYPE_CLOSE && !caller.Grants("issues", server::kUpdate))
    return server::PermissionDenied();
  if (grpc::Status s = issues::GetWithin(caller, db, comment.issue_id()); !s.ok()) return s;
  comment.set_poster_id(stored != nullptr ? stored->poster_id() : caller.user_id);
  return grpc::Status::OK;
}

// The comment's poster and the people of its issue, as the issue service shows them.
datastore::Status Narrow(const model::Caller& caller, datastore::Executor& db, rm::IssueComment& comment) {
  if (comment.has_poster()) {
    if (auto s = record::person::NarrowPerson(caller, db, comment.poster_id(), *comment.mutable_poster()); !s) return s;
  }
  if (!comment.has_issue()) return {};
  return issues::Narrow(caller, db, *comment.mutable_issue());
}

}  // namespace

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<rm::IssueComment>{
          .service = "Rurove.api.issuecomments.IssueComments",
          .store = record::FamilyOps<rm::IssueComment, &datastore::IssueCommentFamily>(
              {.write = &datastore::CreateOrUpdateIssueComment}),
          .not_found = "IssueComment not found",
          .export_name = "list.issueComments",
          .rights = {.key = "issues", .scoping = record::Scoping::Person},
          .hooks = {.scope = record::person::Scope, .within = Within, .before_write = Check, .narrow = Narrow},
          .outside_delete = record::OutsideDelete::Nothing,
      });
}

}  // namespace api::issuecomments
