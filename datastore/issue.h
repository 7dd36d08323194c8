// Issues (tickets) and the comments posted on them. An issue has a poster, and may have a
// receiver and an assigned person, all identity ids; reads join each into a `User` with the
// person's entity and identity fields (no groups).
//
// Comments are a trail: of the comment types only the closing one acts, and only when it is
// created, by closing its issue in the same transaction. Nothing else a comment says changes
// the issue (a reopening comment leaves it closed, lock comments leave `is_locked`, and no
// comment counts into `num_comments`).
#pragma once

#include <cstdint>
#include <optional>

#include "Rurove/model/issue.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Only issues whose poster exists are listed, and read (NoRows otherwise); each once however
// many groups the poster is in. The list joins the poster's memberships and groups, so the
// people's group scope ("identity_group.id", "identity_group.pid") applies to the poster.
// `receiver` and `assigned` are always present: the person, or an empty User when the id is 0
// or names nobody. "#search" looks at the issue's name and content. A delete is hard, and
// refused while the issue has comments.
const Family& IssueFamily();
// Only comments whose issue and poster exist are listed, and read (NoRows otherwise). Each
// carries its issue's own fields (without the issue's people) and its poster. "#search" looks
// at the content. The list joins the memberships and groups of the issue's poster, so the
// people's group scope applies to the issue's poster. Deletes are hard.
const Family& IssueCommentFamily();

// --- Issues ---

// Without id a new row, with id a whole-row update (NoRows inside "cannot update issue <id>:
// ..."). Stamps created_at and updated_at (an update keeps the stored created_at);
// `receiver_id` and `assigned_id` 0 are stored as NULL; `deadline_at` and `closed_at` are
// stored in whole seconds (in the message too), absent ones as NULL. A poster, receiver or
// assigned person that does not exist is refused by the database ("cannot create issue:
// ..."). An update leaves the message's id as given; the people are ignored.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::Issue> CreateOrUpdateIssue(Executor& db, Rurove::model::Issue issue,
                                                 std::optional<std::uint32_t> id,
                                                 const Rurove::model::Issue* stored = nullptr);
// Sets is_closed and closed_at (now) and nothing else. A missing id succeeds; closing a
// closed issue moves its closed_at.
Status CloseIssue(Executor& db, std::uint32_t id);

// --- Issue comments ---

// Without id a new row, with id an update of that row (NoRows inside "cannot update issue
// comment <id>: ..."). Stamps as the issue does; an issue or poster that does not exist is
// refused by the database ("cannot create issue comment: ..."). A new comment of type
// ISSUE_COMMENT_TYPE_CLOSE closes its issue in the same transaction: both are stored or
// neither, and a failed close fails the call. Updating a comment to that type does nothing to
// the issue. An update leaves the message's id as given.
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::IssueComment> CreateOrUpdateIssueComment(Executor& db, Rurove::model::IssueComment comment,
                                                               std::optional<std::uint32_t> id,
                                                               const Rurove::model::IssueComment* stored = nullptr);

}  // namespace datastore
