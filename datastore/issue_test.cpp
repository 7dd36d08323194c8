/*
 * Runs the issue and comment reads, writes, deletes and searches against a database and compares
 * what comes back with hand-built messages. The fixture inserts three people by plain SQL before a
 * test. A test then builds messages with `Ticket` and `Note`, stores them through `add`, and looks
 * at the result through `read`, `issues`, `comments` or a bare `count`. Reads by id and lists use
 * different statements of the same family, so several tests check both. People must exist before
 * issues and issues before comments, because the database refuses rows that point at nothing.
 */
#include "datastore/issue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Issue;
using Rurove::model::IssueComment;
using Rurove::model::Query;
using Rurove::model::User;
using testing::Backend;
using testing::EqualsProto;
using ::testing::StartsWith;

constexpr std::int64_t kMonday = 1717398000;  // 2024-06-03 07:00:00 UTC
// Held as a std::string so that the expected error texts below can be put together with +.
const std::string kNoRows(kNoRowsText);

// Builds a message and stores nothing. The poster id is not checked here, so the refusal test can
// start from a good ticket and spoil one field. Category and priority differ from the values a
// bare issue reads back with, so a column lost on the way would show.
Issue Ticket(std::uint32_t poster, std::string name, std::string content = "") {
  Issue i;
  i.set_poster_id(poster);
  i.set_name(std::move(name));
  i.set_content(std::move(content));
  i.set_category(Rurove::model::ISSUE_CATEGORY_CARD);
  i.set_priority(Rurove::model::ISSUE_PRIORITY_HIGH);
  return i;
}

// The parameter order is issue, then poster. Both are plain integers, so swapping them compiles
// and merely points the comment at other rows.
IssueComment Note(std::uint32_t issue, std::uint32_t poster, Rurove::model::IssueCommentType type,
                  std::string content = "") {
  IssueComment c;
  c.set_issue_id(issue);
  c.set_poster_id(poster);
  c.set_type(type);
  c.set_content(std::move(content));
  return c;
}

// The ascending sort gives lists a fixed order, so ids can be compared with the order of
// insertion. The property carries its table name because the joined tables have an id column too.
// The limit of 100 is far above the handful of rows a test creates, so no page is cut short.
Query by(std::string property) {
  Query q;
  q.set_limit(100);
  auto* s = q.add_sorters();
  s->set_property(std::move(property));
  s->set_direction("asc");
  return q;
}

// "#search" is not a column: the family maps it to its own search columns, the name and content of
// an issue or the content of a comment. The same call therefore serves both lists, and only the
// sort property tells them apart.
Query searching(std::string property, std::string text) {
  Query q = by(std::move(property));
  auto* f = q.add_filters();
  f->set_property("#search");
  f->set_value(std::move(text));
  return q;
}

class IssueStore : public testing::StoreTest {
 protected:
  // The codes, numbers and names given here are repeated in the `shown` calls of the tests, so a
  // change to one needs the same change in the other.
  void SetUpStore() override {
    ana_ = person("E-1", 101, "Ana", "Ruiz");
    bo_ = person("E-2", 102, "Bo", "Lind");
    cy_ = person("E-3", 103, "Cy", "Moss");
  }

  // A person (entity and identity rows), its id.
  std::uint32_t person(const std::string& code, std::uint32_t number, const std::string& first,
                       const std::string& last) {
    // A fixed time instead of the clock, so that `shown` can expect exact stamps.
    const DateTime now{std::chrono::seconds{kMonday}};
    auto e = pool_.Exec(
        "INSERT INTO entity (type, sync, code, number, created_at, updated_at) "
        "VALUES (1, 0, ?, ?, ?, ?)",
        {code, number, now, now});
    EXPECT_TRUE(e) << e.error().text;
    // EXPECT_TRUE records a failure but carries on, so the result must not be dereferenced after
    // one. The 0 returned names nobody.
    if (!e) return 0;
    const auto id = static_cast<std::uint32_t>(e->last_insert_id);
    // The identity row takes the id of the entity row. The families join the poster's two rows on
    // that equality with INNER JOINs, so an entity without its identity would hide the issues it
    // posts.
    auto i = pool_.Exec(
        "INSERT INTO identity (id, name_first, name_last, gender, enabled, type) "
        "VALUES (?, ?, ?, 0, 1, 1)",
        {id, first, last});
    EXPECT_TRUE(i) << i.error().text;
    return id;
  }
  // The person as reads show it.
  User shown(std::uint32_t id, const std::string& code, std::uint32_t number, const std::string& first,
             const std::string& last) {
    // Mirrors the literals in `person`: enabled 1, type 1 and both stamps at kMonday. Gender is
    // stored as 0, the field's default, and so is not set here.
    User u;
    u.set_id(id);
    u.set_code(code);
    u.set_number(number);
    u.mutable_created_at()->set_seconds(kMonday);
    u.mutable_updated_at()->set_seconds(kMonday);
    u.set_name_first(first);
    u.set_name_last(last);
    u.set_enabled(true);
    u.set_type(Rurove::model::NORMAL);
    return u;
  }
  // The code doubles as the name, and the tree columns stay 0 because the tests match groups by id
  // and not by their place in the tree.
  std::uint32_t group(const std::string& code) {
    auto r = pool_.Exec("INSERT INTO identity_group (lvl, lft, rgt, code, name) VALUES (0, 0, 0, ?, ?)", {code, code});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }
  // Each call adds one map row. Two calls for one person make the list's join yield two rows for
  // each issue that person posted.
  void join(std::uint32_t person, std::uint32_t group) {
    auto r =
        pool_.Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)", {person, group});
    EXPECT_TRUE(r) << r.error().text;
  }
  // Returns the reply of the write, not a fresh read, so a test can compare the two. After a
  // failure it returns an empty issue, whose id is 0.
  Issue add(Issue i) {
    auto r = CreateOrUpdateIssue(pool_, std::move(i), std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Issue{};
  }
  // Chosen over the issue overload by the argument's type. With a comment of the closing type this
  // also closes the issue it names.
  IssueComment add(IssueComment c) {
    auto r = CreateOrUpdateIssueComment(pool_, std::move(c), std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : IssueComment{};
  }
  // Goes through the family's statement for a single row, which joins the people but not the
  // memberships and groups that the list joins.
  Issue read(std::uint32_t id) {
    auto r = Get<Rurove::model::Issue>(pool_, IssueFamily(), id);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Issue{};
  }
  // Without a scope the list is not narrowed by group. With one, its filters apply on top of those
  // in the query.
  Page<Issue> issues(const Query& q, const Scope& scope = std::nullopt) {
    auto r = List<Rurove::model::Issue>(pool_, IssueFamily(), q, scope);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Page<Issue>{};
  }
  Page<IssueComment> comments(const Query& q) {
    auto r = List<Rurove::model::IssueComment>(pool_, IssueCommentFamily(), q);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Page<IssueComment>{};
  }
  // A table name cannot be bound as a parameter, so it is joined into the statement text: pass
  // literals only. A failure gives -1, which no real count can equal, so a comparison with 0
  // cannot pass by accident.
  std::int64_t count(const std::string& table) {
    auto row = pool_.QueryRow("SELECT count(*) AS n FROM " + table);
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return -1;
    auto n = row->required<std::int64_t>("n");
    return n ? *n : -1;
  }

  // Ids are given out by the database, so they are 0 until SetUpStore has run and tests should not
  // assume their values.
  std::uint32_t ana_ = 0, bo_ = 0, cy_ = 0;
};

// Keeps the page's order and any duplicates, so one comparison checks which rows came, how often
// and in what order.
template <class M>
std::vector<std::uint32_t> ids_of(const Page<M>& page) {
  std::vector<std::uint32_t> out;
  for (const M& m : page.data) out.push_back(m.id());
  return out;
}

// Takes the four combinations of the two optional people through write and read. For "a receiver",
// assigned_id 0 is bound as NULL, its LEFT JOIN finds no row, and the read gives an empty User
// beside the full receiver.
TEST_P(IssueStore, ReceiverAndAssignedAreThePersonOrAnEmptyUser) {
  const User ana = shown(ana_, "E-1", 101, "Ana", "Ruiz");
  const User bo = shown(bo_, "E-2", 102, "Bo", "Lind");
  const User cy = shown(cy_, "E-3", 103, "Cy", "Moss");
  struct Case {
    const char* name;
    std::uint32_t receiver, assigned;
    User want_receiver, want_assigned;
  };
  const Case cases[] = {
      {"neither", 0, 0, User{}, User{}},
      {"a receiver", bo_, 0, bo, User{}},
      {"an assigned person", 0, cy_, User{}, cy},
      {"both", bo_, cy_, bo, cy},
  };
  std::vector<std::uint32_t> ids;
  for (const Case& c : cases) {
    Issue i = Ticket(ana_, c.name);
    i.set_receiver_id(c.receiver);
    i.set_assigned_id(c.assigned);
    ids.push_back(add(i).id());
  }
  Page<Issue> page = issues(by("issue.id"));
  // Must stop the test on a mismatch, since the loop below indexes page.data by case number.
  ASSERT_EQ(ids_of(page), ids);
  EXPECT_EQ(page.total, 4);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // The same expectations hold for the row from the list and for the row read by id.
    for (const Issue& got : {page.data[n], read(ids[n])}) {
      EXPECT_EQ(got.receiver_id(), c.receiver);
      EXPECT_EQ(got.assigned_id(), c.assigned);
      EXPECT_THAT(got.poster(), EqualsProto(ana));
      // Presence needs its own check: the getter of an unset message field returns an empty
      // default, which looks just like the empty User wanted here.
      ASSERT_TRUE(got.has_receiver() && got.has_assigned()) << "always present";
      EXPECT_THAT(got.receiver(), EqualsProto(c.want_receiver));
      EXPECT_THAT(got.assigned(), EqualsProto(c.want_assigned));
    }
  }
  // Stored as NULL, not as 0.
  auto nulls = pool_.QueryRow("SELECT count(*) AS n FROM issue WHERE receiver_id IS NULL AND assigned_id IS NULL");
  ASSERT_TRUE(nulls);
  // Of the four cases just "neither" leaves both columns NULL. The two with a single person have
  // one NULL, and "both" has none.
  EXPECT_EQ(*nulls->required<std::int64_t>("n"), 1);
}

TEST_P(IssueStore, AnIssueWhosePosterIsInTwoGroupsIsListedOnce) {
  const std::uint32_t a = group("A"), b = group("B"), c = group("C");
  join(ana_, a);
  join(ana_, b);
  join(bo_, c);
  const Issue mine = add(Ticket(ana_, "Badge lost"));
  const Issue theirs = add(Ticket(bo_, "Wrong shift"));

  Page<Issue> all = issues(by("issue.id"));
  EXPECT_EQ(ids_of(all), (std::vector{mine.id(), theirs.id()}));
  // The joins give three rows here, two for Ana's issue through groups A and B and one for Bo's,
  // yet the total has to count issues.
  EXPECT_EQ(all.total, 2);

  // Builds one term of a group scope. The terms are joined by OR because a joined row holds a
  // single group id, so asking for A and B at once would match nothing.
  auto in = [](std::uint32_t g) {
    Filter f;
    f.set_property("identity_group_map.identity_group_id");
    f.set_operator_("=");
    f.set_value(std::to_string(g));
    f.set_condition("OR");
    return f;
  };
  // Ana's issue matches through both groups and must still come back once, with a total of 1.
  Page<Issue> scoped = issues(by("issue.id"), std::vector{in(a), in(b)});
  EXPECT_EQ(ids_of(scoped), std::vector{mine.id()});
  EXPECT_EQ(scoped.total, 1);
  scoped = issues(by("issue.id"), std::vector{in(c)});
  EXPECT_EQ(ids_of(scoped), std::vector{theirs.id()});
}

TEST_P(IssueStore, AWriteStampsAndStoresTheIssueAsSent) {
  Issue sent = Ticket(ana_, "Badge lost", "since Friday");
  // No comment exists yet, so reading 4 back shows that the number is stored as sent and not
  // counted.
  sent.set_num_comments(4);
  sent.set_is_locked(true);
  sent.mutable_deadline_at()->set_seconds(kMonday + 86400);
  // Three quarters of a second, which the write drops by setting the nanos to 0. It does not round
  // up to the next second.
  sent.mutable_deadline_at()->set_nanos(750000000);
  *sent.mutable_poster() = shown(bo_, "not", 1, "read", "only");  // ignored by the write
  const Issue created = add(sent);
  ASSERT_NE(created.id(), 0u);
  EXPECT_EQ(created.deadline_at().nanos(), 0) << "whole seconds, in the reply too";
  EXPECT_EQ(created.poster().code(), "not") << "the people go back as they came";
  EXPECT_THAT(created.updated_at(), EqualsProto(created.created_at()));
  EXPECT_EQ(created.created_at().nanos(), 0);

  // What a read should give: the reply with the real poster in place of the made-up one, and an
  // empty receiver and assigned person, which the reply lacks.
  Issue want = created;
  *want.mutable_poster() = shown(ana_, "E-1", 101, "Ana", "Ruiz");
  // Calling the mutable accessor is enough to mark the field as present, even though nothing is
  // set in it.
  want.mutable_receiver();
  want.mutable_assigned();
  EXPECT_THAT(read(created.id()), EqualsProto(want));

  // A bare issue: the zero values are ordinary values.
  Issue bare;
  bare.set_poster_id(ana_);
  bare.set_name("Plain");
  const Issue plain = add(bare);
  const Issue got = read(plain.id());
  EXPECT_EQ(got.category(), Rurove::model::ISSUE_CATEGORY_COMMENT);
  EXPECT_EQ(got.priority(), Rurove::model::ISSUE_PRIORITY_UNDEFINED);
  // An absent time is stored as NULL and comes back absent, not as the epoch.
  EXPECT_FALSE(got.has_deadline_at());
  EXPECT_FALSE(got.has_closed_at());
  EXPECT_EQ(got.content(), "");

  // An update replaces every column but the creation time, whatever comments exist.
  add(Note(created.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_COMMENT, "seen"));
  // Moves the creation time back to 2020. Without this, the insert and the update could fall
  // within the same second, and a kept stamp would look the same as a fresh one.
  ASSERT_TRUE(pool_.Exec("UPDATE issue SET created_at = ? WHERE id = ?",
                         {DateTime{std::chrono::seconds{1600000000}}, created.id()}));
  // Has no content, lock or deadline, unlike the stored row. As the update writes the whole row,
  // leaving a field out clears it: the lock goes from true to false and the deadline to NULL.
  Issue changed = Ticket(ana_, "Badge found");
  changed.set_num_comments(0);
  changed.set_is_closed(true);
  changed.set_receiver_id(cy_);
  auto u = CreateOrUpdateIssue(pool_, changed, created.id());
  ASSERT_TRUE(u) << u.error().text;
  // The row is addressed by the id argument, so the message's own id may stay 0.
  EXPECT_EQ(u->id(), 0u) << "an update leaves the message's id as given";
  EXPECT_EQ(u->created_at().seconds(), 1600000000);
  const Issue stored = read(created.id());
  EXPECT_EQ(stored.name(), "Badge found");
  EXPECT_EQ(stored.num_comments(), 0u);
  EXPECT_TRUE(stored.is_closed());
  EXPECT_FALSE(stored.is_locked());
  EXPECT_FALSE(stored.has_deadline_at());
  EXPECT_FALSE(stored.has_closed_at()) << "closed_at is the message's, absent here";
  EXPECT_EQ(stored.receiver().code(), "E-3");
  EXPECT_EQ(stored.created_at().seconds(), 1600000000);

  auto missing = CreateOrUpdateIssue(pool_, changed, 999);
  ASSERT_FALSE(missing);
  // The text has two layers, the failed update and the read inside it that found no row. The error
  // kind survives the wrapping, so callers can test for NoRows without parsing text.
  EXPECT_EQ(missing.error().text, "cannot update issue 999: cannot get issue row: " + kNoRows);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
}

TEST_P(IssueStore, PeopleAndIssuesThatDoNotExistAreRefused) {
  const Issue open = add(Ticket(ana_, "Open"));
  struct Case {
    const char* name;
    Issue issue;
  };
  // Takes a pointer to a generated setter, so that each case differs from a valid ticket in
  // exactly one field.
  auto with = [&](void (Issue::*set)(std::uint32_t), std::uint32_t v) {
    Issue i = Ticket(ana_, "x");
    (i.*set)(v);
    return i;
  };
  // Poster 0 is refused although receiver 0 and assigned 0 are accepted: `bind_issue` turns 0 into
  // NULL for those two columns and leaves poster_id alone, so 0 reaches the foreign key as an id
  // that nobody has.
  const Case issues_cases[] = {
      {"poster 0", with(&Issue::set_poster_id, 0)},
      {"no such poster", with(&Issue::set_poster_id, 999)},
      {"no such receiver", with(&Issue::set_receiver_id, 999)},
      {"no such assigned person", with(&Issue::set_assigned_id, 999)},
  };
  for (const Case& c : issues_cases) {
    SCOPED_TRACE(c.name);
    auto r = CreateOrUpdateIssue(pool_, c.issue, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith("cannot create issue: "));
    EXPECT_TRUE(r.error().Is(ErrorKind::ForeignKey)) << KindName(r.error().kind);
  }
  // The one row is `open`, so none of the four refused issues left anything behind.
  EXPECT_EQ(count("issue"), 1);

  using Rurove::model::ISSUE_COMMENT_TYPE_CLOSE;
  using Rurove::model::ISSUE_COMMENT_TYPE_COMMENT;
  // The first two take the plain write and the last two the transaction that also closes the
  // issue. Both paths must report the same prefix and the same error kind.
  const IssueComment comment_cases[] = {
      Note(999, ana_, ISSUE_COMMENT_TYPE_COMMENT), Note(open.id(), 0, ISSUE_COMMENT_TYPE_COMMENT),
      Note(999, ana_, ISSUE_COMMENT_TYPE_CLOSE), Note(open.id(), 999, ISSUE_COMMENT_TYPE_CLOSE)};
  for (const IssueComment& c : comment_cases) {
    SCOPED_TRACE(c.ShortDebugString());
    auto r = CreateOrUpdateIssueComment(pool_, c, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith("cannot create issue comment: "));
    EXPECT_TRUE(r.error().Is(ErrorKind::ForeignKey)) << KindName(r.error().kind);
  }
  EXPECT_EQ(count("issue_comment"), 0);
  // The last case names this issue with a poster that does not exist. The insert fails before
  // `CloseIssue` is reached.
  EXPECT_FALSE(read(open.id()).is_closed()) << "a refused closing comment closes nothing";

  auto gone = Get<Rurove::model::Issue>(pool_, IssueFamily(), 999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "cannot get issue row: " + kNoRows);
  auto no_comment = Get<Rurove::model::IssueComment>(pool_, IssueCommentFamily(), 999);
  ASSERT_FALSE(no_comment);
  EXPECT_EQ(no_comment.error().text, "cannot get issue comment row: " + kNoRows);
}

TEST_P(IssueStore, AnIssueWithCommentsCannotBeDeleted) {
  const Issue i = add(Ticket(ana_, "Badge lost"));
  const IssueComment c = add(Note(i.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_COMMENT, "seen"));
  auto refused = Delete(pool_, IssueFamily(), i.id());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, StartsWith("cannot delete issue " + std::to_string(i.id()) + ": "));
  EXPECT_TRUE(refused.error().Is(ErrorKind::ForeignKey)) << KindName(refused.error().kind);

  // The comment has to go first, as it is the reference that blocked the delete of the issue.
  ASSERT_TRUE(Delete(pool_, IssueCommentFamily(), c.id()));
  ASSERT_TRUE(Delete(pool_, IssueCommentFamily(), c.id())) << "a missing id succeeds";
  ASSERT_TRUE(Delete(pool_, IssueFamily(), i.id()));
  ASSERT_TRUE(Delete(pool_, IssueFamily(), i.id())) << "a missing id succeeds";
  EXPECT_EQ(count("issue"), 0);
}

TEST_P(IssueStore, ClosingSetsTheFlagAndTheTimeAndNothingElse) {
  Issue sent = Ticket(ana_, "Badge lost");
  sent.set_is_locked(true);
  const Issue i = add(sent);
  // Puts an old time into updated_at, so that a fresh stamp by `CloseIssue` could not be mistaken
  // for the stored one.
  ASSERT_TRUE(
      pool_.Exec("UPDATE issue SET updated_at = ? WHERE id = ?", {DateTime{std::chrono::seconds{1600000000}}, i.id()}));
  // Floored to seconds as `CloseIssue` does. Unfloored, a start at 10.7 s would be later than a
  // stored 10 s and the check below would fail.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(CloseIssue(pool_, i.id()));
  const Issue closed = read(i.id());
  EXPECT_TRUE(closed.is_closed());
  ASSERT_TRUE(closed.has_closed_at());
  // A lower bound and not an equality, because the clock may pass into the next second between the
  // two readings.
  EXPECT_GE(closed.closed_at().seconds(), before.time_since_epoch().count());
  EXPECT_EQ(closed.updated_at().seconds(), 1600000000);
  EXPECT_TRUE(closed.is_locked());
  EXPECT_TRUE(CloseIssue(pool_, 999)) << "a missing id succeeds";
}

// The closing needs two things at once: a call without an id and a comment of the closing type.
// The first part of the test varies the type, the second gives an id.
TEST_P(IssueStore, OnlyANewClosingCommentActsOnItsIssue) {
  using Rurove::model::ISSUE_COMMENT_TYPE_ASSIGNED;
  using Rurove::model::ISSUE_COMMENT_TYPE_CLOSE;
  using Rurove::model::ISSUE_COMMENT_TYPE_COMMENT;
  using Rurove::model::ISSUE_COMMENT_TYPE_DEADLINE_REMOVED;
  using Rurove::model::ISSUE_COMMENT_TYPE_LOCK;
  using Rurove::model::ISSUE_COMMENT_TYPE_REOPEN;
  using Rurove::model::IssueCommentType;
  const Issue first = add(Ticket(ana_, "First"));
  const Issue second = add(Ticket(ana_, "Second"));

  // A closing comment closes the issue.
  const IssueComment closing = add(Note(first.id(), bo_, ISSUE_COMMENT_TYPE_CLOSE, "done"));
  ASSERT_NE(closing.id(), 0u);
  Issue got = read(first.id());
  EXPECT_TRUE(got.is_closed());
  EXPECT_TRUE(got.has_closed_at());
  // No other type changes it: a reopening comment leaves it closed, a lock comment unlocked.
  for (IssueCommentType t : {ISSUE_COMMENT_TYPE_REOPEN, ISSUE_COMMENT_TYPE_LOCK, ISSUE_COMMENT_TYPE_ASSIGNED,
                             ISSUE_COMMENT_TYPE_DEADLINE_REMOVED}) {
    add(Note(first.id(), bo_, t));
  }
  got = read(first.id());
  EXPECT_TRUE(got.is_closed());
  EXPECT_FALSE(got.is_locked());
  // Five comments are stored on this issue by now, and none was counted.
  EXPECT_EQ(got.num_comments(), 0u);

  // Changing a comment into a closing one leaves its issue as it was.
  const IssueComment plain = add(Note(second.id(), bo_, ISSUE_COMMENT_TYPE_COMMENT, "hm"));
  // Passing an id takes the plain write, so the type changes to closing without `CloseIssue` being
  // called.
  auto u = CreateOrUpdateIssueComment(pool_, Note(second.id(), bo_, ISSUE_COMMENT_TYPE_CLOSE, "done"), plain.id());
  ASSERT_TRUE(u) << u.error().text;
  got = read(second.id());
  EXPECT_FALSE(got.is_closed());
  EXPECT_FALSE(got.has_closed_at());
  auto stored = Get<Rurove::model::IssueComment>(pool_, IssueCommentFamily(), plain.id());
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->type(), ISSUE_COMMENT_TYPE_CLOSE);
  EXPECT_EQ(stored->content(), "done");
}

TEST_P(IssueStore, AClosingCommentAndTheClosingAreOneTransaction) {
  const Issue i = add(Ticket(ana_, "Frozen"));
  // The issue table now refuses every update, so the closing fails after the comment's insert.
  const char* trigger = GetParam() == Backend::SQLite
                            ? "CREATE TRIGGER issue_frozen BEFORE UPDATE ON issue "
                              "BEGIN SELECT RAISE(ABORT, 'issue is frozen'); END"
                            : "CREATE TRIGGER issue_frozen BEFORE UPDATE ON issue FOR EACH ROW "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'issue is frozen'";
  // Created after the issue was inserted. It fires on updates of the issue table alone, so the
  // comment's insert goes through and the failure comes at the second step of the pair.
  ASSERT_TRUE(pool_.ExecScript(trigger));

  auto r = CreateOrUpdateIssueComment(pool_, Note(i.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_CLOSE, "done"),
                                      std::nullopt);
  ASSERT_FALSE(r) << "a failed closing fails the call";
  // The prefix is the one `CloseIssue` adds, which shows that the call got past the insert before
  // it failed.
  EXPECT_THAT(r.error().text, StartsWith("cannot update issue closed_at " + std::to_string(i.id()) + ": "));
  EXPECT_EQ(count("issue_comment"), 0) << "the comment went back with the closing";
  EXPECT_FALSE(read(i.id()).is_closed());

  // Comments that do not close are stored as ever.
  add(Note(i.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_COMMENT, "still here"));
  // An ordinary comment does not update the issue row, so the trigger is not fired.
  EXPECT_EQ(count("issue_comment"), 1);

  // Inside a caller's transaction the pair goes back alone, to its savepoint.
  ASSERT_TRUE(pool_.ExecScript("DROP TRIGGER issue_frozen"));
  // Stored before the transaction begins, so it does not depend on how that ends.
  const Issue other = add(Ticket(ana_, "Other"));
  auto tx = pool_.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  // Fails inside the caller's transaction, which must remain usable: the next call on it has to
  // succeed and the commit has to hold.
  auto refused = CreateOrUpdateIssueComment(*tx, Note(999, bo_, Rurove::model::ISSUE_COMMENT_TYPE_CLOSE), std::nullopt);
  EXPECT_FALSE(refused);
  auto closing =
      CreateOrUpdateIssueComment(*tx, Note(other.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_CLOSE), std::nullopt);
  ASSERT_TRUE(closing) << closing.error().text;
  // The checks that follow go through the pool and not through `tx`, so the work must be committed
  // first.
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(read(other.id()).is_closed());
  // These are "still here" from above and the closing comment on `other`. The refused one left no
  // row.
  EXPECT_EQ(count("issue_comment"), 2);
}

TEST_P(IssueStore, SearchesLookAtTheirOwnTexts) {
  const Issue badge = add(Ticket(ana_, "Badge lost", "since Friday"));
  const Issue shift = add(Ticket(bo_, "Wrong shift", "badge works"));
  const IssueComment c1 = add(Note(badge.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_COMMENT, "found it"));
  const IssueComment c2 = add(Note(shift.id(), ana_, Rurove::model::ISSUE_COMMENT_TYPE_COMMENT, "Friday?"));

  struct Case {
    const char* text;
    std::vector<std::uint32_t> issues, comments;
  };
  // "adge" leaves out the first letter, so it finds both "Badge lost" and "badge works" whether or
  // not the search minds case. "Friday" is in the content of one issue and in the comment on the
  // other, so a search that strayed into joined texts would return extra rows.
  const Case cases[] = {
      {"adge", {badge.id(), shift.id()}, {}},  // the name of one, the content of the other
      {"Friday", {badge.id()}, {c2.id()}},
      {"found", {}, {c1.id()}},
      {"Ruiz", {}, {}},             // the poster is not searched
      {"shift", {shift.id()}, {}},  // nor the comment's issue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Page<Issue> i = issues(searching("issue.id", c.text));
    EXPECT_EQ(ids_of(i), c.issues);
    // The total must be narrowed by the search just as the rows are, not count the whole table.
    EXPECT_EQ(i.total, static_cast<std::int32_t>(c.issues.size()));
    Page<IssueComment> n = comments(searching("issue_comment.id", c.text));
    EXPECT_EQ(ids_of(n), c.comments);
    EXPECT_EQ(n.total, static_cast<std::int32_t>(c.comments.size()));
  }
}

TEST_P(IssueStore, ACommentCarriesItsIssueWithoutPeopleAndItsPoster) {
  Issue sent = Ticket(ana_, "Badge lost", "since Friday");
  // Gives the issue a person to leave out: nested in a comment it keeps the receiver_id but
  // carries no receiver User.
  sent.set_receiver_id(cy_);
  const Issue i = add(sent);
  const IssueComment c = add(Note(i.id(), bo_, Rurove::model::ISSUE_COMMENT_TYPE_LABEL, R"({"label":"x"})"));

  Issue want_issue = i;
  want_issue.clear_poster();
  want_issue.clear_receiver();
  want_issue.clear_assigned();
  // The reply holds the comment's own fields. The issue and the poster are added by the joins on
  // reading, so they are filled in here by hand. The poster is Bo, who wrote the comment, not Ana,
  // who posted the issue.
  IssueComment want = c;
  *want.mutable_issue() = want_issue;
  *want.mutable_poster() = shown(bo_, "E-2", 102, "Bo", "Lind");

  Query q = by("issue_comment.id");
  Filter* f = q.add_filters();
  f->set_property("issue_comment.issue_id");
  f->set_operator_("=");
  f->set_value(std::to_string(i.id()));
  Page<IssueComment> page = comments(q);
  ASSERT_EQ(page.data.size(), 1u);
  EXPECT_EQ(page.total, 1);
  EXPECT_THAT(page.data[0], EqualsProto(want));
  // Reading by id must give the same message as the list, though the two use different joins.
  auto one = Get<Rurove::model::IssueComment>(pool_, IssueCommentFamily(), c.id());
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_THAT(*one, EqualsProto(want));
}

// A TEST_P body does not run until its suite is instantiated, and the name given here must be that
// of the fixture.
DATASTORE_INSTANTIATE_STORE_TEST(IssueStore);

}  // namespace
}  // namespace datastore
