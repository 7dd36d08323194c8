#include "datastore/issue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "datastore/columns.h"
#include "datastore/entity.h"
#include "datastore/person.h"

namespace datastore {
namespace {

using Rurove::model::Issue;
using Rurove::model::IssueComment;
using Rurove::model::User;

constexpr std::string_view kScopeColumns[] = {"id", "pid"};
// The issue's poster's memberships and their groups (both LEFT joins: a poster without groups
// is still listed where no scope applies).
constexpr std::string_view kPosterMap =
    "LEFT JOIN identity_group_map ON issue.poster_id = identity_group_map.identity_id";

// A person as a nested User from its two rows under these words: "entity.id as 'poster.id'", ...
void add_person(std::vector<std::string>& out, std::string_view entity, std::string_view identity,
                std::string_view into) {
  for (std::string& item : NestedPersonFields(PersonSchema::Store(), entity, identity, into))
    out.push_back(std::move(item));
}

std::string qualified(std::string_view table, std::string_view column, bool as_nested) {
  if (as_nested) return NestedColumn(table, column, table);
  return std::string(table) + '.' + std::string(column);
}

bool is_zero(const Value* v) { return v != nullptr && *v == Value(std::uint32_t{0}); }

Status bind_issue(const google::protobuf::Message&, Params& params) {
  for (const char* name : {"receiver_id", "assigned_id"})
    if (is_zero(params.find(name))) params.set(name, Value());
  return {};
}

// The selected items live as long as the family that points at them; built in place, once.
struct IssueSchema {
  std::vector<std::string> text;
  std::vector<std::string_view> fields;
  Family family;

  IssueSchema() {
    for (auto c : ColumnNames("issue")) text.push_back(qualified("issue", c, false));
    add_person(text, "entity", "identity", "poster");
    add_person(text, "receiver_entity", "receiver_identity", "receiver");
    add_person(text, "assigned_entity", "assigned_identity", "assigned");
    fields.assign(text.begin(), text.end());

    // The people, then the poster's memberships and groups, for the caller's group scope of the
    // list; these add no selected item.
    static constexpr Join kJoinList[] = {
        {"INNER JOIN entity ON issue.poster_id = entity.id", "entity", "", false},
        {"INNER JOIN identity ON entity.id = identity.id", "identity", "entity", false},
        {"LEFT JOIN entity receiver_entity ON issue.receiver_id = receiver_entity.id", "receiver_entity", ""},
        {"LEFT JOIN identity receiver_identity ON receiver_entity.id = receiver_identity.id", "receiver_identity",
         "receiver_entity"},
        {"LEFT JOIN entity assigned_entity ON issue.assigned_id = assigned_entity.id", "assigned_entity", ""},
        {"LEFT JOIN identity assigned_identity ON assigned_entity.id = assigned_identity.id", "assigned_identity",
         "assigned_entity"},
        MembershipJoin(kPosterMap, ""),
        kMembershipGroupJoin,
    };
    static const std::string kPeople = JoinText(std::span(kJoinList).first(6));
    static const std::string kListJoins = JoinText(kJoinList);
    static constexpr std::string_view kSearch[] = {"issue.name", "issue.content"};
    static const KnownNames::Table kJoined[] = {
        AllColumns("entity"),
        AllColumns("identity"),
        AllColumns("entity", "receiver_entity"),
        AllColumns("identity", "receiver_identity"),
        AllColumns("entity", "assigned_entity"),
        AllColumns("identity", "assigned_identity"),
        AllColumns("identity_group_map"),
        {"identity_group", "", kScopeColumns},
    };

    // The poster, the receiver and the assignee, read through the joins.
    static constexpr std::string_view kNotStored[] = {"poster", "receiver", "assigned"};
    family = TableFamily({Issue::descriptor(), "issue", "issue", "issues", false, kJoined, fields, kNotStored});
    Family& f = family;
    f.joins = kListJoins;
    f.join_list = kJoinList;
    f.search = kSearch;
    f.get_sql = SelectWhere(fields, f.from, kPeople, "issue.id = ?");
    // The people may be missing (receiver, assigned) or have NULL names; an empty person
    // reads as an empty User.
    f.scan.nullable.insert(f.scan.nullable.end(), {"poster.*", "receiver.*", "assigned.*"});
    f.update_sets_message_id = false;
    f.scopable = true;
    f.bind = bind_issue;
  }
};

struct CommentSchema {
  std::vector<std::string> text;
  std::vector<std::string_view> fields;
  Family family;

  CommentSchema() {
    for (auto c : ColumnNames("issue_comment")) text.push_back(qualified("issue_comment", c, false));
    for (auto c : ColumnNames("issue")) text.push_back(qualified("issue", c, true));
    add_person(text, "entity", "identity", "poster");
    fields.assign(text.begin(), text.end());

    // Then the memberships and groups of the issue's poster: a comment lies within the caller's
    // group scope as its issue does.
    static constexpr Join kJoinList[] = {
        {"INNER JOIN issue ON issue_comment.issue_id = issue.id", "issue", "", false},
        {"INNER JOIN entity ON issue_comment.poster_id = entity.id", "entity", "", false},
        {"INNER JOIN identity ON entity.id = identity.id", "identity", "entity", false},
        MembershipJoin(kPosterMap, "issue"),
        kMembershipGroupJoin,
    };
    static const std::string kJoins = JoinText(std::span(kJoinList).first(3));
    static const std::string kListJoins = JoinText(kJoinList);
    static constexpr std::string_view kSearch[] = {"issue_comment.content"};
    static const KnownNames::Table kJoined[] = {
        AllColumns("issue"),
        AllColumns("entity"),
        AllColumns("identity"),
        AllColumns("identity_group_map"),
        {"identity_group", "", kScopeColumns},
    };

    // The issue and the poster, read through the joins.
    static constexpr std::string_view kNotStored[] = {"issue", "poster"};
    family = TableFamily({IssueComment::descriptor(), "issue_comment", "issue comment", "issue comments", false,
                          kJoined, fields, kNotStored});
    Family& f = family;
    f.joins = kListJoins;
    f.join_list = kJoinList;
    f.search = kSearch;
    f.get_sql = SelectWhere(fields, f.from, kJoins, "issue_comment.id = ?");
    f.scan.nullable.insert(f.scan.nullable.end(), {"issue.*", "poster.*"});
    f.update_sets_message_id = false;
    f.scopable = true;
  }
};

bool timestamp_valid(const google::protobuf::Timestamp& ts) {
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  return ts.seconds() >= -62135596800 && ts.seconds() <= 253402300799 && ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

void whole_seconds(google::protobuf::Timestamp* ts) {
  if (timestamp_valid(*ts)) ts->set_nanos(0);
}

}  // namespace

const Family& IssueFamily() {
  static const IssueSchema s;
  return s.family;
}

const Family& IssueCommentFamily() {
  static const CommentSchema s;
  return s.family;
}

// --- Issues ---

Result<Issue> CreateOrUpdateIssue(Executor& db, Issue issue, std::optional<std::uint32_t> id, const Issue* stored) {
  if (issue.has_deadline_at()) whole_seconds(issue.mutable_deadline_at());
  if (issue.has_closed_at()) whole_seconds(issue.mutable_closed_at());
  // The people are read-only: no part of the write (a bad time stamp in one cannot refuse it),
  // and back into the reply as they came.
  std::unique_ptr<User> poster(issue.release_poster()), receiver(issue.release_receiver()),
      assigned(issue.release_assigned());
  auto s = Write(db, IssueFamily(), issue, id, stored);
  issue.set_allocated_poster(poster.release());
  issue.set_allocated_receiver(receiver.release());
  issue.set_allocated_assigned(assigned.release());
  if (!s) return std::unexpected(std::move(s.error()));
  return issue;
}

Status CloseIssue(Executor& db, std::uint32_t id) {
  const DateTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Params params{{"closed_at", now}, {"is_closed", true}, {"id", id}};
  if (auto r = db.ExecNamed("UPDATE issue SET closed_at = :closed_at, is_closed = :is_closed where id = :id", params);
      !r)
    return WrapError(r, WithId("cannot update issue closed_at %d", id));
  return {};
}

// --- Issue comments ---

Result<IssueComment> CreateOrUpdateIssueComment(Executor& db, IssueComment comment, std::optional<std::uint32_t> id,
                                                const IssueComment* stored) {
  const Family& f = IssueCommentFamily();
  std::unique_ptr<Issue> issue(comment.release_issue());
  std::unique_ptr<User> poster(comment.release_poster());
  Status s;
  if (!id && comment.type() == Rurove::model::ISSUE_COMMENT_TYPE_CLOSE) {
    // A reader sees the closing comment and the closed issue together, or neither.
    s = db.Write(
        [&](Executor& tx) -> Status {
          // The issue first, as its own writes lock it: an update of it that read it open waits.
          if (auto locked = LockRecord(tx, IssueFamily(), comment.issue_id(), f.texts.create); !locked)
            return fail(std::move(locked.error()));
          if (auto w = Write(tx, f, comment, std::nullopt); !w) return w;
          return CloseIssue(tx, comment.issue_id());
        },
        "cannot start transaction", "cannot commit transaction");
  } else {
    s = Write(db, f, comment, id, stored);
  }
  comment.set_allocated_issue(issue.release());
  comment.set_allocated_poster(poster.release());
  if (!s) return std::unexpected(std::move(s.error()));
  return comment;
}

}  // namespace datastore
