// The issue and issue comment services through the real dispatcher, gateway and store, over REST
// and gRPC: a comment reaches as far as its issue, so both are tested over one seeded store.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/issue.pb.h"
#include "api/permissions.h"
#include "api/record/testing.h"
#include "datastore/issue.h"
#include "datastore/permission.h"

namespace api::issues {
namespace {

namespace rm = Rurove::model;
using json = nlohmann::json;
using record::testing::Answer;
using record::testing::kVias;
using record::testing::RecordService;
using record::testing::Via;

// The tests also tell the two services apart by the addresses of these constants (`service ==
// &kIssues`), so loops must pass pointers to them and not to copies.
const RecordService kIssues{"issues", "Rurove.api.issues.Issues", "Issue", "Issues"};
const RecordService kComments{"issuecomments", "Rurove.api.issuecomments.IssueComments", "IssueComment",
                              "IssueComments"};
// These are gRPC status codes. Answers that came over REST are compared with the same numbers, so
// one expectation serves both transports.
constexpr int kPermissionDenied = 7, kNotFound = 5, kInternal = 13;

// Issues posted by people of the groups 4, 7, 41 (a child of 4) and 9 (outside), one comment on
// each. The supervisors' profile reads issues only; the stand-in permission source grants the
// supervisor of 4 and 7, and the one in no group, every bit on "issues", and `writer_` (in 4)
// CREATE and READ.
class IssuesApi : public record::testing::ServiceTest {
 protected:
  void SetUp() override {
    // Assigned before the base SetUp runs, when the user ids are still 0 and no row is seeded.
    // That works because the lambda captures `this` and reads the ids and Store() at each call, by
    // which time they are filled in.
    permissions_ = [this](std::uint32_t user,
                          std::int64_t issued) -> std::expected<model::PermissionMap, server::CallerError> {
      auto map = StorePermissions(Store())(user, issued);
      // Only a map that loaded is changed; an error from the store's own source passes through as
      // it is. `nobody_` is not named here and keeps what the store grants, which is what the
      // denied case relies on.
      if (map && (user == supervisor_ || user == lone_)) map->api["issues"] = 15;
      if (map && user == writer_) map->api["issues"] = server::kCreate | server::kRead;
      return map;
    };
    ServiceTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function only, so it has to be
    // tested here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // 41 is created with 4 as its parent, and the supervisor is made a member of 4 and 7 only.
    // Reaching "in41" therefore proves that reach extends to child groups.
    const std::uint32_t g4 = Group("4"), g7 = Group("7"), g41 = Group("41", g4), g9 = Group("9");
    supervisor_ = Person("sup", 2);
    Member(supervisor_, g4);
    Member(supervisor_, g7);
    lone_ = Person("lone", 2);
    writer_ = Person("writer", 2);
    Member(writer_, g4);
    nobody_ = Person("p3", 3);
    for (const auto& [name, group] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"in4", g4}, {"in7", g7}, {"in41", g41}, {"in9", g9}}) {
      // Rows are written through the datastore and not the service, so no hook replaces the
      // poster, and a person without an account can be one.
      const std::uint32_t poster = PersonWithoutAccount(name, group);
      rm::Issue i;
      i.set_poster_id(poster);
      i.set_name("posted " + name);
      i.set_content("text of " + name);
      auto made = datastore::CreateOrUpdateIssue(Db(), i, std::nullopt);
      ASSERT_TRUE(made) << made.error().text;
      issue_[name] = made->id();
      rm::IssueComment c;
      c.set_issue_id(made->id());
      c.set_poster_id(poster);
      c.set_content("note on " + name);
      auto note = datastore::CreateOrUpdateIssueComment(Db(), c, std::nullopt);
      ASSERT_TRUE(note) << note.error().text;
      comment_[name] = note->id();
    }
  }

  // The titles of the listed issues, or the issue titles of the listed comments, sorted.
  static std::vector<std::string> Titles(const Answer& a) {
    std::vector<std::string> out;
    // A comment row carries its issue, and the title is then taken from there; an issue row has
    // the title as its own name. Both services can thus be held to the same expected list, and
    // sorting makes the order of the reply irrelevant.
    for (const auto& row : a.body["data"]) out.push_back(row.contains("issue") ? row["issue"]["name"] : row["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // A helper that returns a value cannot use ASSERT, so a missing row records a failure and yields
  // an empty issue. An empty issue reads as not closed, so a later EXPECT_FALSE on it passes and
  // the recorded failure is the one to look at.
  rm::Issue Stored(std::uint32_t id) {
    auto got = datastore::Get<Rurove::model::Issue>(Db(), datastore::IssueFamily(), id);
    EXPECT_TRUE(got) << got.error().text;
    return got ? *got : rm::Issue();
  }

  std::size_t Count(const std::string& table) {
    auto rows = Db().Query("SELECT count(*) AS n FROM " + table, {});
    EXPECT_TRUE(rows) << rows.error().text;
    return rows ? static_cast<std::size_t>(*(*rows)[0].required<std::int64_t>("n")) : 0;
  }

  // `body` goes out over REST alone; the gRPC branch drops it. The default user 1 is the
  // administrator.
  Answer Close(Via via, std::uint32_t id, std::uint32_t user = 1, const std::string& body = "") {
    if (via == Via::Grpc) return GrpcJson("/Rurove.api.issues.Issues/CloseIssue", {{"id", id}}, TokenOf(user));
    return RestJson("POST", "/api/v1/issues/" + std::to_string(id) + "/close", body, TokenOf(user));
  }

  std::map<std::string, std::uint32_t> issue_, comment_;  // by the poster's name
  std::uint32_t supervisor_ = 0, lone_ = 0, writer_ = 0, nobody_ = 0;
};

// Runs each caller against both services over both transports on one set of seeded rows. The
// refused writes must leave those rows untouched, or the later rounds would fail as well.
TEST_P(IssuesApi, IssuesAndCommentsReachAsFarAsTheirPoster) {
  // Listed in the order Titles() sorts them: "in4" is a prefix of "in41" and comes first, and
  // "in41" precedes "in7" because '4' is less than '7'.
  const std::vector<std::string> all = {"posted in4", "posted in41", "posted in7", "posted in9"};
  const std::vector<std::string> within = {"posted in4", "posted in41", "posted in7"};
  struct Case {
    const char* name;
    std::uint32_t user;
    // The status code expected from the list call; 0 means the list is answered and `listed`
    // applies.
    int denied;
    std::vector<std::string> listed;
    bool reaches_in9;
  };
  const Case cases[] = {
      {"the administrator", 1, 0, all, true},
      {"a supervisor of 4 and 7", supervisor_, 0, within, false},
      {"a supervisor in no group", lone_, 0, {}, false},
      {"profile 3", nobody_, kPermissionDenied, {}, false},
  };
  for (const Via via : kVias) {
    for (const RecordService* service : {&kIssues, &kComments}) {
      const auto& ids = service == &kIssues ? issue_ : comment_;
      const std::string not_found = service == &kIssues ? "Issue not found" : "IssueComment not found";
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(record::testing::Name(via)) + " " + service->plural + ": " + c.name);
        const Answer list = List(via, *service, {{"limit", "100"}}, c.user);
        if (c.denied != 0) {
          EXPECT_EQ(list.code, c.denied) << list;
          continue;
        }
        ASSERT_EQ(list.code, 0) << list;
        EXPECT_EQ(Titles(list), c.listed);
        // The total counts the rows within reach and not the whole table: the supervisor gets 3 of
        // the 4 seeded rows, and the one in no group gets 0.
        EXPECT_EQ(list.body["total"], c.listed.size());
        // The administrator reaches "in9", so the update below would go through and change a row
        // that the later cases expect unchanged.
        if (c.reaches_in9) continue;
        // Outside: get and update answer NOT_FOUND, delete answers nothing and deletes nothing.
        const std::uint32_t id = ids.at("in9");
        const Answer got = GetOne(via, *service, id, c.user);
        EXPECT_EQ(got.code, kNotFound) << got;
        EXPECT_EQ(got.message, not_found);
        const json body = service == &kIssues ? json{{"name", "taken"}, {"posterId", 1}}
                                              : json{{"issueId", issue_.at("in9")}, {"content", "taken"}};
        const Answer update = Update(via, *service, id, body, c.user);
        EXPECT_EQ(update.code, kNotFound) << update;
        // For a comment the body names an issue out of reach too, yet the text is the comment's
        // own. The stored row is thus judged before the write hook looks at the issue id, which
        // would have answered "Issue not found".
        EXPECT_EQ(update.message, not_found);
        EXPECT_EQ(Delete(via, *service, id, c.user).body, json::object());
        if (service == &kIssues) {
          const Answer close = Close(via, id, c.user);
          EXPECT_EQ(close.code, kNotFound) << close;
          EXPECT_EQ(close.message, "Issue not found");
          EXPECT_EQ(Stored(id).name(), "posted in9");
          EXPECT_FALSE(Stored(id).is_closed());
        } else {
          // Reading past the service shows that neither the update nor the delete above touched
          // the row, although the delete answered like a successful one.
          auto kept = datastore::Get<Rurove::model::IssueComment>(Db(), datastore::IssueCommentFamily(), id);
          ASSERT_TRUE(kept) << kept.error().text;
          EXPECT_EQ(kept->content(), "note on in9");
          // A comment on, or moved to, an issue out of reach is refused and nothing is stored.
          const std::size_t before = Count("issue_comment");
          const Answer on = Create(via, kComments, {{"issueId", issue_.at("in9")}, {"content", "x"}}, c.user);
          EXPECT_EQ(on.code, kNotFound) << on;
          EXPECT_EQ(on.message, "Issue not found");
          // Only the supervisor reaches the comment on "in4". For the caller in no group the
          // update would already stop at the comment itself and never test the issue it is moved
          // to.
          if (c.user == supervisor_) {
            const Answer moved = Update(via, kComments, comment_.at("in4"),
                                        {{"issueId", issue_.at("in9")}, {"content", "moved"}}, c.user);
            EXPECT_EQ(moved.code, kNotFound) << moved;
            EXPECT_EQ(moved.message, "Issue not found");
            EXPECT_EQ(
                datastore::Get<Rurove::model::IssueComment>(Db(), datastore::IssueCommentFamily(), comment_.at("in4"))
                    ->issue_id(),
                issue_.at("in4"));
          }
          EXPECT_EQ(Count("issue_comment"), before);
        }
      }
    }
  }
}

TEST_P(IssuesApi, ThePosterIsTheCallerAndStays) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    // Both the id and the posterId of the body must be ignored: the store assigns the id, and the
    // poster is the calling supervisor.
    const Answer made = Create(via, kIssues, {{"id", 9}, {"posterId", 77}, {"name", "mine"}}, supervisor_);
    ASSERT_EQ(made.code, 0) << made;
    const std::uint32_t id = made.body["data"]["id"];
    EXPECT_NE(id, 9u);
    EXPECT_EQ(made.body["data"]["posterId"], supervisor_);
    EXPECT_EQ(Stored(id).poster_id(), supervisor_);

    // An update keeps the creation time and the poster, with or without a posterId, and
    // answers the body's id.
    for (const json& body : {json{{"id", 0}, {"posterId", 77}, {"name", "renamed"}}, json{{"name", "again"}}}) {
      const Answer updated = Update(via, kIssues, id, body);
      ASSERT_EQ(updated.code, 0) << updated;
      // Both bodies lead to 0, the first by saying so and the second by leaving the field at its
      // default. The row that gets written is still the one named in the call, as the Stored()
      // checks show.
      EXPECT_EQ(updated.body["data"]["id"], 0);
      EXPECT_EQ(updated.body["data"]["posterId"], supervisor_);
      EXPECT_EQ(updated.body["data"]["createdAt"], made.body["data"]["createdAt"]);
      EXPECT_EQ(Stored(id).poster_id(), supervisor_);
      EXPECT_EQ(Stored(id).name(), body["name"].get<std::string>());
    }

    // Comments: the poster stamped in whole seconds, kept on update.
    const Answer note =
        Create(via, kComments,
               {{"issueId", id}, {"posterId", 77}, {"content", "first"}, {"createdAt", "2000-01-01T00:00:00.5Z"}},
               supervisor_);
    ASSERT_EQ(note.code, 0) << note;
    EXPECT_EQ(note.body["data"]["posterId"], supervisor_);
    const std::string created = note.body["data"]["createdAt"];
    // The createdAt sent must leave no trace: the stamp equals updatedAt, differs from the sent
    // time as it would print in milliseconds, and has no fraction.
    EXPECT_EQ(created, note.body["data"]["updatedAt"].get<std::string>());
    EXPECT_NE(created, "2000-01-01T00:00:00.500Z");
    EXPECT_EQ(created.find('.'), std::string::npos) << created;
    const Answer edited = Update(via, kComments, note.body["data"]["id"], {{"issueId", id}, {"content", "edited"}});
    ASSERT_EQ(edited.code, 0) << edited;
    EXPECT_EQ(edited.body["data"]["posterId"], supervisor_);
    EXPECT_EQ(edited.body["data"]["createdAt"], created);

    // An issue with comments is not deleted; without them it is.
    const Answer refused = Delete(via, kIssues, id);
    EXPECT_EQ(refused.code, kInternal) << refused;
    // Only the prefix is compared; the reason after the colon is left open.
    EXPECT_TRUE(refused.message.starts_with("cannot delete issue " + std::to_string(id) + ": ")) << refused.message;
    // The order counts: the comment must go first, since the same delete of the issue was refused
    // while the comment existed.
    EXPECT_EQ(Delete(via, kComments, note.body["data"]["id"]).body, json::object());
    EXPECT_EQ(Delete(via, kIssues, id).body, json::object());
    EXPECT_FALSE(datastore::Get<Rurove::model::Issue>(Db(), datastore::IssueFamily(), id));
  }
}

TEST_P(IssuesApi, ClosingAnIssueAndClosingComments) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::uint32_t id = issue_.at("in4");
    // Reopens every issue, because the round over the previous transport left them closed and the
    // check after the close would then pass without one.
    ASSERT_TRUE(Db().Exec("UPDATE issue SET is_closed = 0, closed_at = NULL", {}));
    // A body sent to the close route is not read.
    const Answer closed = Close(via, id, supervisor_, R"({"id": 999, "isClosed": false})");
    ASSERT_EQ(closed.code, 0) << closed;
    EXPECT_EQ(closed.body, json::object());
    EXPECT_TRUE(Stored(id).is_closed());
    // Closing again moves closedAt.
    ASSERT_TRUE(Db().Exec("UPDATE issue SET closed_at = '2000-01-01 00:00:00'", {}));
    ASSERT_EQ(Close(via, id).code, 0);
    // 946684800 is 2000-01-01 00:00:00 UTC in Unix seconds, the time just written to the row, so a
    // greater value means that closing set it anew.
    EXPECT_GT(Stored(id).closed_at().seconds(), 946684800);
    // Two ids without an issue: 0, and one 1000 past the last seeded issue; were that issue 4, the
    // id would be 1004. The second stays clear of the rows the tests add.
    for (const std::uint32_t missing : {0u, issue_.at("in9") + 1000}) {
      const Answer gone = Close(via, missing);
      EXPECT_EQ(gone.code, kNotFound) << gone;
      EXPECT_EQ(gone.message, "Issue not found");
      EXPECT_EQ(GetOne(via, kIssues, missing).message, "Issue not found");
    }

    // A closing comment closes its issue, a second one renews closedAt, a reopening one and an
    // update to CLOSE change nothing.
    const std::uint32_t other = issue_.at("in7");
    ASSERT_TRUE(Db().Exec("UPDATE issue SET is_closed = 0, closed_at = NULL", {}));
    const Answer close =
        Create(via, kComments, {{"issueId", other}, {"type", "ISSUE_COMMENT_TYPE_CLOSE"}}, supervisor_);
    ASSERT_EQ(close.code, 0) << close;
    EXPECT_TRUE(Stored(other).is_closed());
    ASSERT_TRUE(Db().Exec("UPDATE issue SET closed_at = '2000-01-01 00:00:00'", {}));
    ASSERT_EQ(Create(via, kComments, {{"issueId", other}, {"type", "ISSUE_COMMENT_TYPE_CLOSE"}}).code, 0);
    EXPECT_GT(Stored(other).closed_at().seconds(), 946684800);
    ASSERT_TRUE(Db().Exec("UPDATE issue SET closed_at = '2000-01-01 00:00:00'", {}));
    ASSERT_EQ(Create(via, kComments, {{"issueId", other}, {"type", "ISSUE_COMMENT_TYPE_REOPEN"}}).code, 0);
    EXPECT_TRUE(Stored(other).is_closed());
    // The issue is opened again so that an update which did close it would show in the last check;
    // on a closed issue the check could prove nothing.
    ASSERT_TRUE(Db().Exec("UPDATE issue SET is_closed = 0, closed_at = NULL", {}));
    const Answer to_close = Update(via, kComments, comment_.at("in7"),
                                   {{"issueId", other}, {"type", "ISSUE_COMMENT_TYPE_CLOSE"}, {"content", "x"}});
    ASSERT_EQ(to_close.code, 0) << to_close;
    EXPECT_FALSE(Stored(other).is_closed());

    // A closing comment needs the right to close; an issue id of no issue is refused.
    const std::size_t before = Count("issue_comment");
    // `writer_` may create but lacks the update right that closing asks for. The plain comment by
    // the same user on the same issue succeeds next, so it is the type that causes the refusal.
    const Answer denied = Create(via, kComments, {{"issueId", id}, {"type", "ISSUE_COMMENT_TYPE_CLOSE"}}, writer_);
    EXPECT_EQ(denied.code, kPermissionDenied) << denied;
    ASSERT_EQ(Create(via, kComments, {{"issueId", id}, {"content", "plain"}}, writer_).code, 0);
    const Answer nowhere = Create(via, kComments, {{"issueId", 0}, {"content", "x"}});
    EXPECT_EQ(nowhere.code, kNotFound) << nowhere;
    EXPECT_EQ(nowhere.message, "Issue not found");
    // Of the three attempts only the plain comment is stored; the denied one and the one on issue
    // 0 add no row.
    EXPECT_EQ(Count("issue_comment"), before + 1);

    // Kinds travel by name: UNLOCK is 16.
    const Answer unlock = Create(via, kComments, {{"issueId", id}, {"type", 16}});
    ASSERT_EQ(unlock.code, 0) << unlock;
    EXPECT_EQ(unlock.body["data"]["type"], "ISSUE_COMMENT_TYPE_UNLOCK");
  }
}

// Makes the closing half of a closing comment fail and checks that the comment half leaves nothing
// behind, so the two take effect together or not at all.
TEST_P(IssuesApi, AFailingCloseLeavesNoComment) {
  // SQLite and MySQL raise an error from a trigger in different syntax. Both use the same text, so
  // the message check below holds for either. The trigger blocks each update of an issue row, and
  // it is created once, before the loop, since a second creation under the same name would fail.
  const char* trigger = GetParam() == datastore::testing::Backend::SQLite
                            ? "CREATE TRIGGER issue_frozen BEFORE UPDATE ON issue "
                              "BEGIN SELECT RAISE(ABORT, 'issue is frozen'); END"
                            : "CREATE TRIGGER issue_frozen BEFORE UPDATE ON issue FOR EACH ROW "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'issue is frozen'";
  ASSERT_TRUE(Db().ExecScript(trigger));
  const std::uint32_t id = issue_.at("in4");
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::size_t before = Count("issue_comment");
    const Answer a = Create(via, kComments, {{"issueId", id}, {"type", "ISSUE_COMMENT_TYPE_CLOSE"}});
    EXPECT_EQ(a.code, kInternal) << a;
    EXPECT_TRUE(a.message.starts_with("cannot update issue closed_at " + std::to_string(id) + ": ")) << a.message;
    // The database's own reason must reach the caller after the prefix, which shows that the
    // trigger and no earlier check stopped the call.
    EXPECT_NE(a.message.find("issue is frozen"), std::string::npos) << a.message;
    EXPECT_EQ(Count("issue_comment"), before);
    EXPECT_FALSE(Stored(id).is_closed());
  }
}

TEST_P(IssuesApi, ListsFilterSearchAndExport) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    // A filter travels as JSON text in a single parameter, with the issue id as a string inside
    // it. Each seeded issue has one comment, so exactly one row may match.
    const json on_in7 = json::array(
        {{{"property", "issue_comment.issue_id"}, {"operator", "="}, {"value", std::to_string(issue_.at("in7"))}}});
    const Answer of = List(via, kComments, {{"limit", "100"}, {"filter", on_in7.dump()}});
    ASSERT_EQ(of.code, 0) << of;
    EXPECT_EQ(Titles(of), std::vector<std::string>{"posted in7"});
    // "in41" picks a single seeded row, whereas "in4" would also be found within "in41".
    const json search = json::array({{{"property", "#search"}, {"value", "in41"}}});
    const Answer found = List(via, kComments, {{"limit", "100"}, {"filter", search.dump()}});
    ASSERT_EQ(found.code, 0) << found;
    EXPECT_EQ(Titles(found), std::vector<std::string>{"posted in41"});

    struct Case {
      const RecordService* service;
      std::string filename;
      std::string first_header;
    };
    for (const Case& c :
         {Case{&kIssues, "list.issues.xlsx", "Id"}, Case{&kComments, "list.issueComments.xlsx", "Id"}}) {
      SCOPED_TRACE(c.filename);
      const Answer none = List(
          via, *c.service,
          {{"limit", "100"}, {"export", "EXCEL"}, {"filter", R"([{"property":"#search","value":"nothing like it"}])"}});
      ASSERT_EQ(none.code, 0) << none;
      EXPECT_EQ(none.body["total"], 0);
      EXPECT_TRUE(none.body["data"].empty());
      EXPECT_EQ(none.body["export"]["filename"], c.filename);
      const json sheet = FirstSheet(none.body["export"]["data"]);
      // A search without hits still yields a workbook, whose one row is the header.
      ASSERT_EQ(sheet.size(), 1u) << sheet.dump();
      EXPECT_EQ(sheet[0][0], c.first_header);
      const Answer pdf = List(via, *c.service, {{"limit", "100"}, {"export", "PDF"}});
      ASSERT_EQ(pdf.code, 0) << pdf;
      // Nothing is filtered out here, so the empty `data` shows that an export carries its rows in
      // the file alone.
      EXPECT_TRUE(pdf.body["data"].empty());
      // A PDF export is expected to answer with the same .xlsx name and a readable sheet, just as
      // EXCEL does.
      EXPECT_EQ(pdf.body["export"]["filename"], c.filename);
      EXPECT_EQ(FirstSheet(pdf.body["export"]["data"])[0][0], c.first_header);
    }
  }
}

// TEST_P bodies run only once instantiated. The parameter is the store backend, which GetParam()
// reads above to choose the trigger's syntax.
DATASTORE_INSTANTIATE_STORE_TEST(IssuesApi);

}  // namespace
}  // namespace api::issues
