// The user service through the real dispatcher, gateway and gRPC host on a real store, on both
// dialects: the caller's group scope, memberships the caller cannot see, the PIN in `comments`,
// the caller's own record, the removal rules and the record template's cases.
#include "api/users/users.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "api/testing/sheet.h"
#include "api/users/users_testing.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "tests/fixtures/process.h"

namespace api::users {
namespace {

namespace rm = Rurove::model;
using datastore::testing::Backend;
using nlohmann::json;
using testing::Answer;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using testing::Ids;
using testing::Transport;
using ::testing::UnorderedElementsAreArray;

constexpr auto kOk = grpc::StatusCode::OK;
constexpr auto kDenied = grpc::StatusCode::PERMISSION_DENIED;
constexpr auto kNotFound = grpc::StatusCode::NOT_FOUND;
constexpr auto kUnauthenticated = grpc::StatusCode::UNAUTHENTICATED;
constexpr auto kInternal = grpc::StatusCode::INTERNAL;

// Each test gets its own store with a small tree of groups and people, which both transports of
// that test then share. G4 is the parent of C4, and C4 of GC4; G9 and G12 stand apart. The
// supervisor sup_ belongs to G4 and G9, so what it may reach differs from what exists. A person
// added in SetUp changes the lists and the count of eleven that the tests expect.
class UsersApi : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // A skip or a failed assertion leaves SetUp early, possibly before there is a store or a
    // harness, and TearDown still runs after it.
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto reserved = datastore::testing::TestDatabase::Reserve(GetParam());
    ASSERT_TRUE(reserved) << reserved.error().text;
    database_.emplace(std::move(*reserved));
    store_ = std::make_shared<datastore::Store>();
    ASSERT_TRUE(store_->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store_->Update());  // the seed: the administrator is person 1 with profile 1
    harness_ = std::make_unique<Harness>(store_);

    g4_ = Group("G4", 0);
    g9_ = Group("G9", 0);
    c4_ = Group("C4", g4_);
    gc4_ = Group("GC4", c4_);
    g12_ = Group("G12", 0);
    sup_ = Person("sup", {g4_, g9_}, 2);
    lone_ = Person("lone", {}, 2);
    p3_ = Person("p3", {g4_}, 3);
    noacct_ = Person("noacct", {g4_}, std::nullopt);
    gone_ = Person("gone", {g4_}, 2);
    // The account goes before its person, because MariaDB refuses to delete a person whose account
    // still exists. The id stays in gone_, and the harness can still issue a token for it, which
    // is how the tests act as a deleted caller.
    ASSERT_TRUE(datastore::Delete(db(), datastore::UserAccountFamily(), gone_));
    ASSERT_TRUE(datastore::DeleteUser(db(), gone_));
    in4_ = Person("in4", {g4_}, std::nullopt);
    in9_ = Person("in9", {g9_}, std::nullopt);
    inc4_ = Person("inc4", {c4_}, std::nullopt);
    ingc4_ = Person("ingc4", {gc4_}, std::nullopt);
    in12_ = Person("in12", {g12_}, std::nullopt);
    nogroup_ = Person("nogroup", {}, std::nullopt);
  }

  // The harness was built on the store, so it goes first; the store is then closed before the
  // database it was opened on is released. After a skipped SetUp store_ is null, hence the check.
  void TearDown() override {
    harness_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    database_.reset();
  }

  datastore::Pool& db() { return store_->db(); }

  // Parent 0 makes a top-level group. A failed write ends the test at value() instead of handing
  // an unusable id to later steps.
  std::uint32_t Group(const std::string& code, std::uint32_t parent) {
    rm::UserGroup g;
    g.set_code(code);
    g.set_name("Group " + code);
    g.set_parent_id(parent);
    return datastore::WriteRecord(db(), datastore::UserGroupFamily(), g).value().id();
  }

  // A person in `groups` with an account of `profile`, unless it is empty.
  std::uint32_t Person(const std::string& code, const std::vector<std::uint32_t>& groups,
                       std::optional<std::uint32_t> profile, rm::AdminDevice level = rm::USER) {
    rm::User u;
    u.set_code(code);
    u.set_name_first("Name " + code);
    u.set_enabled(true);
    for (const auto g : groups) u.add_groups_id(g);
    // Without an id as last argument this creates a record; with one it updates that record, as
    // the PIN test does.
    const std::uint32_t id = datastore::CreateOrUpdateUser(db(), u, std::nullopt).value().id();
    if (profile) {
      rm::UserAccount a;
      // The account takes the person's id, so one number finds both records and also names the
      // caller in a token.
      a.set_id(id);
      a.set_profile_id(*profile);
      a.set_policy_id(1);
      a.set_admin_device(level);
      a.set_username("login-" + code);
      datastore::CreateOrUpdateUserAccount(db(), a, std::nullopt).value();
    }
    return id;
  }

  // Reads the store directly, past the API, so the result has the groups and the PIN that a reply
  // may leave out. The tests use it to learn what a call really wrote.
  rm::User Stored(std::uint32_t id) { return datastore::GetUser(db(), id).value(); }

  // Turns a person from a reply back into a message that can be edited and sent again. The check
  // is an EXPECT because ASSERT macros need a function that returns void.
  static rm::User FromJson(const json& j) {
    rm::User u;
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = true;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(j.dump(), &u, o).ok()) << j.dump();
    return u;
  }

  static std::vector<std::uint32_t> Groups(const rm::User& u) { return {u.groups_id().begin(), u.groups_id().end()}; }

  std::optional<datastore::testing::TestDatabase> database_;
  std::shared_ptr<datastore::Store> store_;
  std::unique_ptr<Harness> harness_;
  std::uint32_t g4_ = 0, g9_ = 0, c4_ = 0, gc4_ = 0, g12_ = 0;
  std::uint32_t sup_ = 0, lone_ = 0, p3_ = 0, noacct_ = 0, gone_ = 0;
  std::uint32_t in4_ = 0, in9_ = 0, inc4_ = 0, ingc4_ = 0, in12_ = 0, nogroup_ = 0;
};

// Who lists whom, and what a single record outside the caller's groups answers.
TEST_P(UsersApi, TheListAndSingleRecordsStayWithinTheCallersGroups) {
  // The seeded administrator and the ten people of SetUp who still exist; gone_ was deleted and
  // must not appear.
  const std::vector<std::uint32_t> everyone = {1,    sup_,  lone_,  p3_,   noacct_, in4_,
                                               in9_, inc4_, ingc4_, in12_, nogroup_};
  struct Caller {
    const char* what;
    std::uint32_t id;
    grpc::StatusCode code;              // of every call below
    std::vector<std::uint32_t> listed;  // when the code is OK
    std::string message;                // when it is not
  };
  // The supervisor's scope is its own groups plus their direct children. G4 gives sup_, p3_,
  // noacct_ and in4_, G9 gives in9_, and the child C4 gives inc4_. The grandchild GC4 is already
  // out of reach, so ingc4_ is missing, as are the people of G12 or of no group. A supervisor
  // without groups gets an empty list, not the full one.
  const Caller callers[] = {
      {"the administrator", 1, kOk, everyone, ""},
      {"a supervisor of groups 4 and 9", sup_, kOk, {sup_, p3_, noacct_, in4_, in9_, inc4_}, ""},
      {"a supervisor without groups", lone_, kOk, {}, ""},
      {"profile 3", p3_, kDenied, {}, "permission denied"},
      {"a deleted user", gone_, kUnauthenticated, {}, "user not found"},
      {"a user without account", noacct_, kUnauthenticated, {}, "tokenInfo is not valid"},
  };
  rm::Query plain;
  plain.set_limit(100);
  // This filter matches any id above 0 and asks to be joined with OR. Were it joined that way to
  // the group scope, a supervisor would list everyone; the expected list is therefore the same for
  // both queries.
  rm::Query widening = plain;
  widening.set_filter(R"([{"property":"entity.id","operator":">","value":"0","condition":"OR"}])");
  // The state before any call, compared after each refused update and delete to show that nothing
  // was written.
  const rm::User outside = Stored(in12_);

  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    for (const Caller& c : callers) {
      SCOPED_TRACE(c.what);
      for (const rm::Query* q : {&plain, &widening}) {
        SCOPED_TRACE(q->filter());
        const Answer a = harness_->List(t, c.id, *q);
        ASSERT_EQ(a.code, c.code) << a.message;
        if (c.code != kOk) {
          EXPECT_THAT(a.message, HasSubstr(c.message));
          continue;
        }
        EXPECT_THAT(Ids(a.body), UnorderedElementsAreArray(c.listed));
        // The total counts the people in scope, not those in the store. The fallback of -1 makes a
        // missing total fail even where the expected number is 0.
        EXPECT_EQ(a.body.value("total", -1), static_cast<int>(c.listed.size()));
      }

      // The person of group 12 alone, outside both supervisors' groups.
      const bool reaches = c.id == 1;
      // A caller refused outright gets its own code here too, such as PERMISSION_DENIED for
      // profile 3. The two supervisors are let in but cannot see the person, so they get the same
      // NOT_FOUND and text as for an id that does not exist.
      const grpc::StatusCode single = c.code != kOk ? c.code : reaches ? kOk : kNotFound;
      Answer a = harness_->Get(t, c.id, in12_);
      EXPECT_EQ(a.code, single) << a.message;
      if (single == kNotFound) {
        EXPECT_EQ(a.message, "User not found");
      }
      if (c.id == 1) continue;  // the administrator's update and delete are the template's
      rm::User changed = outside;
      changed.set_name_first("Changed");
      a = harness_->Update(t, c.id, in12_, changed);
      EXPECT_EQ(a.code, single) << a.message;
      if (single == kNotFound) {
        EXPECT_EQ(a.message, "User not found");
      }
      a = harness_->Delete(t, c.id, in12_);
      EXPECT_EQ(a.code, single) << a.message;
      // One check covers both the update and the delete above. The person has to survive, since
      // the next callers and the second transport use it again.
      EXPECT_THAT(Stored(in12_), datastore::testing::EqualsProto(outside));
    }
  }
}

// A narrowed list shows only the visible memberships; saving a listed person back keeps the
// others, and no caller adds a group it cannot see.
TEST_P(UsersApi, MembershipsTheCallerCannotSeeAreKept) {
  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    // Both rounds run on the same store, so the transport's name in the codes keeps their people
    // apart. The lookup by code below depends on that.
    const std::string tag = testing::Name(t);
    const std::uint32_t both = Person("both-" + tag, {g4_, g12_}, std::nullopt);
    const std::uint32_t only4 = Person("only4-" + tag, {g4_}, std::nullopt);

    rm::Query q;
    q.set_limit(100);
    q.set_filter(R"([{"property":"entity.id","operator":"=","value":")" + std::to_string(both) + R"("}])");
    Answer a = harness_->List(t, sup_, q);
    ASSERT_EQ(a.code, kOk) << a.message;
    ASSERT_EQ(a.body["data"].size(), 1u);
    rm::User listed = FromJson(a.body["data"][0]);
    EXPECT_THAT(Groups(listed), ElementsAre(g4_));

    // The body names G4 only, yet G12 has to remain: what is stored is the groups sent plus those
    // the caller cannot see, here {G4} and {G12}.
    a = harness_->Update(t, sup_, both, listed);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_THAT(Groups(Stored(both)), UnorderedElementsAreArray({g4_, g12_}));

    // Starts from the stored record and adds a group outside the supervisor's scope. The whole
    // update is refused; it is not saved with the extra group dropped.
    rm::User widened = Stored(only4);
    widened.add_groups_id(g12_);
    a = harness_->Update(t, sup_, only4, widened);
    EXPECT_EQ(a.code, kDenied) << a.message;
    EXPECT_THAT(Groups(Stored(only4)), ElementsAre(g4_));

    rm::User created;
    created.set_code("new-" + tag);
    created.add_groups_id(g12_);
    a = harness_->Create(t, sup_, created);
    EXPECT_EQ(a.code, kDenied) << a.message;
    // Asks the store instead of the API, because a person of G12 would be invisible to the
    // supervisor even if the refused create had written one.
    EXPECT_EQ(datastore::GetUsers(db(),
                                  [&] {
                                    rm::Query by_code;
                                    by_code.set_filter(R"([{"property":"entity.code","operator":"=","value":"new-)" +
                                                       tag + R"("}])");
                                    return by_code;
                                  }())
                  .value()
                  .total,
              0);
    created.clear_groups_id();
    // C4 is not one of the supervisor's own groups but a child of G4, and that is enough to put a
    // person in it.
    created.add_groups_id(c4_);
    a = harness_->Create(t, sup_, created);
    EXPECT_EQ(a.code, kOk) << a.message;

    // An empty list removes only the memberships the caller can see: G4 goes and the hidden G12
    // stays.
    listed.clear_groups_id();
    a = harness_->Update(t, sup_, both, listed);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_THAT(Groups(Stored(both)), ElementsAre(g12_));
    // Now outside the supervisor's groups.
    EXPECT_EQ(harness_->Get(t, sup_, both).code, kNotFound);
    // The administrator sees and sets every group.
    rm::User everywhere = Stored(only4);
    everywhere.add_groups_id(g12_);
    a = harness_->Update(t, 1, only4, everywhere);
    EXPECT_EQ(a.code, kOk) << a.message;
    EXPECT_THAT(Groups(Stored(only4)), UnorderedElementsAreArray({g4_, g12_}));
  }
}

using api::testing::Sheet;

// `comments` is the terminal PIN: never exported, and shown only to who may change people.
TEST_P(UsersApi, ThePinIsNeverExportedAndShownOnlyToWhoMayChangePeople) {
  // The three with a PIN are the caller itself, the person read singly below and one outside G4.
  // The id passed to the write makes it an update of the existing record.
  for (const std::uint32_t id : {1u, in4_, in12_}) {
    rm::User u = Stored(id);
    u.set_comments("PIN-" + std::to_string(id));
    datastore::CreateOrUpdateUser(db(), u, id).value();
  }
  // Reads people everywhere, changes nobody: no fixed profile is such a caller.
  Harness reader(store_,
                 [](std::uint32_t id, std::int64_t) -> std::expected<model::PermissionMap, server::CallerError> {
                   // Profile 3 alone may not list people, as the first test shows; the two entries
                   // added here open reading for all eleven and grant no change. The id is
                   // ignored, so even caller 1 has only these rights through this harness. The
                   // difference from harness_ thus lies in the permissions, not in the person
                   // asking.
                   model::PermissionMap m = datastore::ProfilePermissionMap(3);
                   m.api["users"] = server::kRead;
                   m.model["usergroups"][0] = server::kRead;
                   (void)id;
                   return m;
                 });

  rm::Query q;
  q.set_limit(100);
  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    // Who may update sees it.
    Answer a = harness_->Get(t, 1, in4_);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(a.body["data"]["comments"], "PIN-" + std::to_string(in4_));
    a = harness_->MyUser(t, 1);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(a.body["data"]["user"]["comments"], "PIN-1");

    a = reader.List(t, 1, q);
    ASSERT_EQ(a.code, kOk) << a.message;
    ASSERT_EQ(a.body["data"].size(), 11u);
    // The field stays in the reply as an empty string instead of going missing.
    for (const auto& u : a.body["data"]) EXPECT_EQ(u["comments"], "") << u["id"];
    a = reader.Get(t, 1, in4_);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(a.body["data"]["comments"], "");
    a = reader.MyUser(t, 1);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(a.body["data"]["user"]["comments"], "");

    // Not even the administrator exports it.
    rm::Query exporting = q;
    // The limit of 100 is kept from the plain query, so the sheet has room for all eleven people.
    // An export answers with a file and leaves the list of rows empty.
    exporting.set_export_(rm::EXCEL);
    a = harness_->List(t, 1, exporting);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(a.body["export"]["filename"], "list.users.xlsx");
    EXPECT_EQ(a.body["data"], json::array());
    // JSON carries bytes as base64, so the export is parsed back through the File message to get
    // the workbook's raw content.
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = true;
    rm::File file;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(a.body["export"].dump(), &file, o).ok());
    const auto rows = Sheet(file.data(), database_->dir());
    ASSERT_EQ(rows.size(), 12u);  // the header and eleven people
    const auto& header = rows[0];
    // Columns are found by title, so their order may change. The asserts matter because both
    // iterators are turned into indexes below. The Comments column itself has to exist; only its
    // cells are blank.
    const auto column = std::find(header.begin(), header.end(), "Comments");
    ASSERT_NE(column, header.end()) << ::testing::PrintToString(header);
    const auto code = std::find(header.begin(), header.end(), "Code");
    ASSERT_NE(code, header.end());
    // The codes prove that the rows hold real people, in4 with its PIN among them. Without that, a
    // blank sheet would pass the check for empty comments.
    std::set<std::string> codes;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r][column - header.begin()], "") << r;
      codes.insert(rows[r][code - header.begin()]);
    }
    EXPECT_TRUE(codes.contains("in4"));
  }
}

// The caller's own record with every group, and its rights under every API name.
TEST_P(UsersApi, GetMyUserAnswersTheCallersRecordAndRights) {
  const std::vector<std::string> names = {
      "usergroups",   "users",           "issues",          "profiles", "policyaccounts", "policysecurities",
      "devicegroups", "devices",         "version",         "logs",     "syncs",          "duvivuvdatabases",
      "vez",          "reportspresents", "reportssummaries"};
  // The maps are compared whole, so a name missing from the reply or an extra one fails. Names
  // without rights are listed as unknown, not left out: of the fifteen, the supervisor has full
  // rights on four, reads issues and has nothing on the other ten.
  std::map<std::string, std::string> admin, supervisor;
  for (const auto& n : names) {
    admin[n] = "DELETE_UPDATE_CREATE_READ";
    supervisor[n] = "UNKNOWN_PermissionType";
  }
  for (const char* n : {"users", "logs", "reportspresents", "reportssummaries"})
    supervisor[n] = "DELETE_UPDATE_CREATE_READ";
  supervisor["issues"] = "READ";

  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    // The administrator's record has no groups although it sees everyone, so its reach does not
    // come from memberships.
    for (const auto& [id, rights, groups] : {std::tuple{1u, admin, std::vector<std::uint32_t>{}},
                                             std::tuple{sup_, supervisor, std::vector<std::uint32_t>{g4_, g9_}}}) {
      const Answer a = harness_->MyUser(t, id);
      ASSERT_EQ(a.code, kOk) << a.message;
      const rm::User user = FromJson(a.body["data"]["user"]);
      EXPECT_EQ(user.id(), id);
      EXPECT_THAT(Groups(user), UnorderedElementsAreArray(groups));
      EXPECT_EQ(a.body["data"]["permissions"].get<decltype(admin)>(), rights);
    }
    Answer a = harness_->MyUser(t, gone_);
    EXPECT_EQ(a.code, kUnauthenticated);
    EXPECT_EQ(a.message, "user not found");
    // A token acts for an account: a person without one has none.
    a = harness_->MyUser(t, noacct_);
    EXPECT_EQ(a.code, kUnauthenticated);
    EXPECT_EQ(a.message, "tokenInfo is not valid");
  }
}

// A person's account goes with the person: only who holds its rights removes it, and never
// the last administrator's.
TEST_P(UsersApi, RemovingAPersonRespectsItsAccountsRights) {
  const bool cascades = GetParam() == Backend::SQLite;
  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    const std::string tag = testing::Name(t);
    // The seeded administrator is the only profile-1 account.
    Answer a = harness_->Delete(t, 1, 1);
    EXPECT_EQ(a.code, grpc::StatusCode::FAILED_PRECONDITION) << a.message;
    EXPECT_TRUE(datastore::GetUser(db(), 1));

    // All four are in G4, so the supervisor can see them and a refusal is about the account, not
    // the scope. The first is barred by its profile 1, the second by its device level although its
    // profile is the supervisor's own. The third has neither, and the fourth has no account at
    // all.
    const std::uint32_t admin2 = Person("admin2-" + tag, {g4_}, 1);
    const std::uint32_t terminal = Person("terminal-" + tag, {g4_}, 2, rm::ADMINISTRATOR);
    const std::uint32_t plain = Person("plain-" + tag, {g4_}, 2);
    const std::uint32_t unaccounted = Person("unaccounted-" + tag, {g4_}, std::nullopt);
    for (const std::uint32_t id : {admin2, terminal}) {
      a = harness_->Delete(t, sup_, id);
      EXPECT_EQ(a.code, kDenied) << a.message;
      EXPECT_TRUE(datastore::GetUser(db(), id));
    }
    a = harness_->Delete(t, sup_, unaccounted);
    EXPECT_EQ(a.code, kOk) << a.message;
    EXPECT_FALSE(datastore::GetUser(db(), unaccounted));

    // The account's key cascades on SQLite only; MariaDB refuses to orphan it.
    for (const auto& [caller, id] : {std::pair{sup_, plain}, std::pair{1u, admin2}}) {
      a = harness_->Delete(t, caller, id);
      if (cascades) {
        EXPECT_EQ(a.code, kOk) << a.message;
        EXPECT_FALSE(datastore::GetUser(db(), id));
        EXPECT_FALSE(datastore::GetUserAccount(db(), id));
      } else {
        EXPECT_EQ(a.code, kInternal) << a.message;
        EXPECT_TRUE(datastore::GetUser(db(), id));
      }
    }
    // The next round starts again with one administrator.
    ASSERT_TRUE(datastore::Delete(db(), datastore::UserAccountFamily(), admin2));
  }
}

// The record template's own cases for people.
TEST_P(UsersApi, TheTemplatesCases) {
  for (const Transport t : testing::kTransports) {
    SCOPED_TRACE(testing::Name(t));
    const std::string tag = testing::Name(t);
    // Read anew in each round, since the round before has added a person. With a highest number of
    // 11, the person created below without a number gets 12.
    rm::Query highest;
    highest.set_limit(1);
    highest.set_sort(R"([{"property":"number","direction":"DESC"}])");
    const std::uint32_t top = datastore::GetUsers(db(), highest).value().data.at(0).number();

    rm::User u;
    // An id in the body of a create is not used; the store assigns its own.
    u.set_id(999);
    u.set_code("made-" + tag);
    Answer a = harness_->Create(t, 1, u);
    ASSERT_EQ(a.code, kOk) << a.message;
    const rm::User made = FromJson(a.body["data"]);
    EXPECT_NE(made.id(), 999u);
    EXPECT_EQ(made.number(), top + 1);
    EXPECT_TRUE(datastore::GetUser(db(), made.id()));

    // Number 0 keeps the stored number; the body's id is not the key.
    rm::User changed = made;
    // If the body's id were taken as the key, in4_ would be renamed instead; the last check of
    // this block looks for that.
    changed.set_id(in4_);
    changed.set_number(0);
    changed.set_name_first("Renamed");
    a = harness_->Update(t, 1, made.id(), changed);
    ASSERT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(FromJson(a.body["data"]).id(), made.id());
    EXPECT_EQ(Stored(made.id()).number(), made.number());
    EXPECT_EQ(Stored(made.id()).name_first(), "Renamed");
    EXPECT_EQ(Stored(in4_).name_first(), "Name in4");

    constexpr std::uint32_t kMissing = 4242;
    a = harness_->Get(t, 1, kMissing);
    EXPECT_EQ(a.code, kNotFound);
    EXPECT_EQ(a.message, "User not found");
    a = harness_->Update(t, 1, kMissing, changed);
    EXPECT_EQ(a.code, kNotFound);
    EXPECT_EQ(a.message, "User not found");
    // For the administrator, deleting an absent person succeeds with an empty reply, while reading
    // or updating one answers NOT_FOUND.
    a = harness_->Delete(t, 1, kMissing);
    EXPECT_EQ(a.code, kOk) << a.message;
    EXPECT_EQ(a.body, json::object());
  }
  // Only gRPC can leave the data out here. An existing id gives INTERNAL and a missing one
  // NOT_FOUND, so the record is looked up before the absent data matters.
  Answer a = harness_->UpdateWithoutData(1, in4_);
  EXPECT_EQ(a.code, kInternal);
  a = harness_->UpdateWithoutData(1, 4242);
  EXPECT_EQ(a.code, kNotFound);
}

// What a column cannot hold is refused alike on both dialects, naming the field, and nothing of
// the person is written: a code of 58 characters (the column holds 32), a first name of 51
// (it holds 50), a number past the column's range.
TEST_P(UsersApi, AValueItsColumnCannotHoldIsRefusedNamingTheField) {
  rm::Query all;
  all.set_limit(1000);
  const std::size_t people = datastore::GetUsers(db(), all).value().data.size();
  struct Case {
    std::string code, name;
    std::uint32_t number;
    std::string message;
  };
  // Length is counted in characters, not bytes: 49 letters and two of two bytes make 51 characters
  // in 53 bytes, and the message says 51. The number 3000000000 fits the message's unsigned 32-bit
  // field but exceeds 2147483647, the largest signed 32-bit value.
  const std::vector<Case> cases = {
      {std::string(58, 'c'), "Ana", 0, "cannot create entity: code: too long: 58 characters, at most 32"},
      {"ok-name", std::string(49, 'n') + "\u00f1\u00f1", 0,
       "cannot create entity: name_first: too long: 51 characters, at most 50"},
      {"ok-number", "Ana", 3000000000u, "cannot create entity: number: out of range: 3000000000, at most 2147483647"},
  };
  for (const Transport t : testing::kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(testing::Name(t)) + " " + c.message);
      rm::User u;
      u.set_code(c.code);
      u.set_name_first(c.name);
      u.set_number(c.number);
      const Answer a = harness_->Create(t, 1, u);
      EXPECT_EQ(a.code, grpc::StatusCode::INVALID_ARGUMENT) << a.message;
      EXPECT_EQ(a.message, c.message);
    }
    // A name of 50 characters, of them two of two bytes, fits.
    rm::User fits;
    fits.set_code(std::string("fits-") + testing::Name(t));
    fits.set_name_first(std::string(48, 'n') + "\u00f1\u00f1");
    EXPECT_EQ(harness_->Create(t, 1, fits).code, kOk);
  }
  // One fitting person per transport was added; the six refused creates left nothing behind.
  EXPECT_EQ(datastore::GetUsers(db(), all).value().data.size(), people + 2);
}

// Runs each test once per backend; a backend that is not available is skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, UsersApi, datastore::testing::AllBackends(), datastore::testing::BackendName);

}  // namespace
}  // namespace api::users
