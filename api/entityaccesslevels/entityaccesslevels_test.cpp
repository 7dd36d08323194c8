// The entity access level service through the real dispatcher, gateway and store, over REST
// and gRPC, with a stand-in of the outside access-control system behind the push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rurove/api/entityaccesslevels/entityaccesslevels.pb.h"
#include "api/permissions.h"
#include "api/record/testing.h"
#include "datastore/accesslevel.h"
#include "datastore/configuration.h"
#include "datastore/permission.h"
#include "datastore/secret.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"
#include "pkg/sync/connector.h"
#include "pkg/sync/testing.h"
#include "tests/fixtures/tempdir.h"

namespace api::entityaccesslevels {
namespace {

namespace rm = Rurove::model;
namespace ra = Rurove::api::entityaccesslevels;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kService = "/Rurove.api.entityaccesslevels.EntityAccessLevels/";
// Limited to the user group "north": no fixed profile is such a caller.
constexpr std::uint32_t kNorthern = 900;

// Whole seconds since 1970, with nanos left at 0. Negative values reach back before 1970, which
// the tests of the year 1 need.
google::protobuf::Timestamp At(std::int64_t seconds) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  return t;
}

// What the outside system was sent, and whether it refuses.
struct Seen {
  // Holds accepted pushes only, in the order they came, because a refusal returns before anything
  // is added.
  std::vector<rm::EntityAccessLevel> pushed;
  // While empty, pushes are accepted; any other text is returned as the push's error.
  std::string refuse;
};

class StandIn : public syncer::Unimplemented {
 public:
  explicit StandIn(Seen& seen) : seen_(seen) {}
  std::string Type() const override { return std::string(syncer::kUnidirectional); }
  syncer::Result<rm::EntityAccessLevel> SetEntityAccessLevel(const rm::EntityAccessLevel& e) override {
    if (!seen_.refuse.empty()) return std::unexpected(syncer::Error(seen_.refuse));
    seen_.pushed.push_back(e);
    return e;
  }

 private:
  Seen& seen_;
};

// Seeds the user group "north", one person in it and one access level, from which Assignment
// builds a valid record. No push target exists until a test calls Target, so by default a write
// has nowhere to be mirrored to.
class EntityAccessLevelsApi : public record::testing::ServiceTest {
 protected:
  void SetUp() override {
    // Reads `north_` when it is called and not when it is set, so it can be installed before the
    // group has an id.
    permissions_ = [this](std::uint32_t user,
                          std::int64_t issued) -> std::expected<model::PermissionMap, server::CallerError> {
      if (user == kNorthern) {
        model::PermissionMap m = datastore::ProfilePermissionMap(3);
        // The service is registered under the "devices" right, so that is the one added to profile
        // 3 here; without it the caller would be refused before any scope mattered.
        m.api["devices"] = 15;
        m.model["usergroups"][north_] = server::kRead;
        return m;
      }
      return StorePermissions(Store())(user, issued);
    };
    ServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    rm::UserGroup g;
    g.set_code("north");
    // value() throws when the write failed, so a broken seed ends the set-up and does not leave an
    // id of 0 behind.
    north_ = datastore::WriteRecord(Db(), datastore::UserGroupFamily(), g).value().id();
    rm::User u;
    u.set_code("P-north");
    u.add_groups_id(north_);
    northerner_ = datastore::CreateOrUpdateUser(Db(), u, std::nullopt).value().id();
    rm::AccessLevel level;
    level.set_code("L-10");
    level_ = datastore::WriteRecord(Db(), datastore::AccessLevelFamily(), level).value().id();
  }
  void TearDown() override {
    // Target sets the key through a free function, so it is not tied to the fixture and would
    // carry over into the next test. It is cleared after the tests that set none as well.
    datastore::ClearSecretKey();
    ServiceTest::TearDown();
  }

  // A valid starting point: the start 1700000000 lies before the end 1800000000, and position 3 is
  // the value by which later tests tell an untouched row from a rewritten one. Each test changes
  // only what it is about.
  rm::EntityAccessLevel Assignment() const {
    rm::EntityAccessLevel e;
    e.set_entity_id(northerner_);
    e.set_access_level_id(level_);
    e.set_position(3);
    *e.mutable_date_start() = At(1700000000);
    *e.mutable_date_end() = At(1800000000);
    return e;
  }

  // Returns the status without asserting on it, so that refusals can be tested too. `out` is
  // filled whatever the status, so it means something only once the status is known to be OK.
  grpc::Status Create(const rm::EntityAccessLevel& e, rm::EntityAccessLevel* out = nullptr,
                      const std::string& token = Admin()) {
    ra::SetEntityAccessLevelRequest r;
    *r.mutable_data() = e;
    ra::GetEntityAccessLevelResponse reply;
    grpc::Status s = Grpc(std::string(kService) + "SetEntityAccessLevel", r, &reply, token);
    if (out) *out = reply.data();
    return s;
  }

  // The query has no limit, so only the total is used; Rows sets one to get the records
  // themselves.
  std::int32_t Stored() {
    return datastore::List<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), rm::Query())
        .value()
        .total;
  }
  // Sorted by id, so that a test can name a row by its index. It returns at most 100 rows, far
  // more than a test here stores.
  std::vector<rm::EntityAccessLevel> Rows() {
    rm::Query q;
    q.set_limit(100);
    auto page =
        datastore::List<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), q).value();
    std::vector<rm::EntityAccessLevel> rows(page.data.begin(), page.data.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
    return rows;
  }

  // An enabled synchronisation whose source is an SQL Server database: the push's target.
  void Target() {
    // The key file lies in the fixture's own temporary directory, so tests do not share one.
    ASSERT_TRUE(datastore::SetSecretKey("", database_dir_.path() / "secret.key"));
    rm::Database d;
    d.set_type(rm::MSSQL);
    d.set_code("acs");
    d.set_host("acs.invalid");
    d.set_port(1433);
    d.set_database("acs");
    d.set_username("sa");
    rm::Synchronization s;
    s.set_code("to the acs");
    s.set_source(datastore::CreateOrUpdateVezDB(Db(), d, std::nullopt).value().id());
    s.set_target(datastore::kLocalStoreID);
    s.set_enabled(true);
    auto made = datastore::CreateOrUpdateSync(Db(), s, std::nullopt);
    ASSERT_TRUE(made) << made.error().text;
  }

  fixtures::TempDir database_dir_;
  std::uint32_t north_ = 0, northerner_ = 0, level_ = 0;
};

TEST_P(EntityAccessLevelsApi, AssignmentsAreCheckedBeforeAnythingIsStored) {
  rm::User outsider;
  outsider.set_code("P-elsewhere");
  // In no group at all, so outside the northern caller's reach but not the administrator's.
  const std::uint32_t elsewhere = datastore::CreateOrUpdateUser(Db(), outsider, std::nullopt).value().id();
  // Each case changes a fresh Assignment and names the field that the error must begin with;
  // `northern` picks the limited caller in place of the administrator. The date bounds are tried
  // exactly, at -62135596800 and 253402300799, and one second beyond on either side. A start equal
  // to the end is accepted, since only a later start is refused.
  const struct {
    const char* name;
    std::function<void(rm::EntityAccessLevel&)> change;
    std::string field;  // empty: accepted
    bool northern = false;
  } cases[] = {
      {"as it stands", [](rm::EntityAccessLevel&) {}, ""},
      {"no person", [](rm::EntityAccessLevel& e) { e.set_entity_id(4242); }, "entity_id"},
      {"person 0", [](rm::EntityAccessLevel& e) { e.set_entity_id(0); }, "entity_id"},
      {"a person outside the caller's groups", [&](rm::EntityAccessLevel& e) { e.set_entity_id(elsewhere); },
       "entity_id", true},
      {"a person inside them", [](rm::EntityAccessLevel&) {}, "", true},
      {"no access level", [](rm::EntityAccessLevel& e) { e.set_access_level_id(4242); }, "access_level_id"},
      {"a start before the year 1", [](rm::EntityAccessLevel& e) { *e.mutable_date_start() = At(-62135596801); },
       "date_start"},
      {"an end after the year 9999", [](rm::EntityAccessLevel& e) { *e.mutable_date_end() = At(253402300800); },
       "date_end"},
      {"the first and last second",
       [](rm::EntityAccessLevel& e) {
         *e.mutable_date_start() = At(-62135596800);
         *e.mutable_date_end() = At(253402300799);
       },
       ""},
      {"a start after the end", [](rm::EntityAccessLevel& e) { *e.mutable_date_start() = At(1900000000); },
       "date_start"},
      {"a start equal to the end", [](rm::EntityAccessLevel& e) { *e.mutable_date_start() = e.date_end(); }, ""},
      {"no dates",
       [](rm::EntityAccessLevel& e) {
         e.clear_date_start();
         e.clear_date_end();
       },
       ""},
  };
  const std::string northern = TokenOf(kNorthern);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rm::EntityAccessLevel e = Assignment();
    c.change(e);
    // The first case is an accepted one, so one row is already there when the refusals begin and
    // the comparison below is not merely of empty tables.
    const std::int32_t before = Stored();
    const grpc::Status s = Create(e, nullptr, c.northern ? northern : Admin());
    if (c.field.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      // Every case assigns the one pair: its row, written again.
      ASSERT_EQ(Rows().size(), 1u);
      // The last case needs this most: the row still holds the dates of the case before, and
      // writing it without dates must remove them and not keep them.
      EXPECT_EQ(Rows()[0].has_date_start(), e.has_date_start());
      continue;
    }
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
    // Check writes the field name, a colon and the reason. Including the colon pins the whole
    // field name and not just a prefix of it.
    EXPECT_THAT(s.error_message(), StartsWith(c.field + ":"));
    EXPECT_EQ(Stored(), before);
    // The same for an update, which changes nothing.
    ra::UpdateEntityAccessLevelRequest u;
    // The update must name a stored row, because a missing id is answered NOT_FOUND before the
    // record is checked. The accepted first case has stored one, so the order of the cases
    // matters.
    u.set_id(1);
    *u.mutable_data() = e;
    const grpc::Status updated =
        Grpc(std::string(kService) + "UpdateEntityAccessLevel", u, nullptr, c.northern ? northern : Admin());
    EXPECT_EQ(updated.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << updated.error_message();
  }
  // Over REST a refusal is a 400 naming the field.
  auto got = Rest("POST", "/api/v1/entityaccesslevels",
                  R"({"entity_id":)" + std::to_string(northerner_) + R"(,"access_level_id":4242})");
  EXPECT_EQ(got.status, 400) << got.body;
  EXPECT_THAT(got.body, HasSubstr("access_level_id"));
  // An update of a missing id is NOT_FOUND first, however bad the record.
  got = Rest("PUT", "/api/v1/entityaccesslevels/4242", R"({"entity_id":4242})");
  EXPECT_EQ(got.status, 404) << got.body;
  EXPECT_THAT(got.body, HasSubstr("EntityAccessLevel not found"));
}

// A caller limited to some groups reaches the assignments of its groups' persons only: the list
// leaves the others out, a read or an update of one answers NOT_FOUND, a delete removes nothing.
TEST_P(EntityAccessLevelsApi, AssignmentsReachTheCallerAsFarAsTheirPersons) {
  rm::User outsider;
  outsider.set_code("P-elsewhere");
  const std::uint32_t elsewhere = datastore::CreateOrUpdateUser(Db(), outsider, std::nullopt).value().id();
  rm::EntityAccessLevel inside, outside;
  ASSERT_TRUE(Create(Assignment(), &inside).ok());
  rm::EntityAccessLevel far = Assignment();
  far.set_entity_id(elsewhere);
  // Created by the administrator, since the northern caller would be refused this person.
  ASSERT_TRUE(Create(far, &outside).ok());
  // The first argument of substr skips the leading slash, and the length, two less than the whole,
  // drops the trailing one. That leaves the service name
  // Rurove.api.entityaccesslevels.EntityAccessLevels.
  const record::testing::RecordService service{"entityaccesslevels",
                                               std::string(kService).substr(1, kService.size() - 2),
                                               "EntityAccessLevel", "EntityAccessLevels"};
  // The same steps on every transport: the refused writes change nothing, so each pass starts from
  // the same two rows.
  for (const record::testing::Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const auto listed = List(via, service, {{"limit", 10}}, kNorthern);
    ASSERT_EQ(listed.code, 0) << listed;
    ASSERT_EQ(listed.body["data"].size(), 1u) << listed;
    EXPECT_EQ(listed.body["data"][0]["id"], inside.id()) << listed;
    // The total has to be scoped too, or it would tell the caller that another assignment exists.
    EXPECT_EQ(listed.body["total"], 1) << listed;
    EXPECT_EQ(GetOne(via, service, inside.id(), kNorthern).code, 0);
    EXPECT_EQ(GetOne(via, service, outside.id(), kNorthern).code, static_cast<int>(grpc::StatusCode::NOT_FOUND));
    // The record names a person and a level that Check would accept from this caller. NOT_FOUND
    // therefore comes from the person of the stored row, and an update cannot carry a foreign
    // assignment over to the caller's own person.
    nlohmann::json moved = {{"entityId", northerner_}, {"accessLevelId", level_}, {"position", 9}};
    EXPECT_EQ(Update(via, service, outside.id(), moved, kNorthern).code, static_cast<int>(grpc::StatusCode::NOT_FOUND));
    EXPECT_EQ(Delete(via, service, outside.id(), kNorthern).code, static_cast<int>(grpc::StatusCode::NOT_FOUND));
    // The administrator still counts both, so the refused delete left the row in place.
    EXPECT_EQ(List(via, service, {{"limit", 10}}).body["total"], 2);
  }
  // Still the 3 from Assignment and not the 9 of the refused updates.
  EXPECT_EQ(datastore::Get<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), outside.id())
                .value()
                .position(),
            3u);
}

TEST_P(EntityAccessLevelsApi, AbsentDatesAreStoredNullAndReadAbsent) {
  auto got = Rest("POST", "/api/v1/entityaccesslevels",
                  R"({"entity_id":)" + std::to_string(northerner_) + R"(,"access_level_id":)" + std::to_string(level_) +
                      R"(,"position":2})");
  ASSERT_EQ(got.status, 200) << got.body;
  const std::uint32_t id = got.json["data"]["id"];
  // Asks the columns themselves, because a read through the service could not tell a NULL from a
  // placeholder date that is turned into an absent one on the way out.
  auto null_start = Db().QueryRow(
      "SELECT COUNT(*) AS n FROM access_level_entity WHERE date_start IS NULL AND "
      "date_end IS NULL AND id = ?",
      {datastore::Value(id)});
  ASSERT_TRUE(null_start) << null_start.error().text;
  EXPECT_EQ(null_start->required<std::int64_t>("n").value(), 1);
  got = Rest("GET", "/api/v1/entityaccesslevels/" + std::to_string(id));
  ASSERT_EQ(got.status, 200) << got.body;
  // Holds for a JSON null and for a missing key alike, as operator[] on a json that is not const
  // adds the key with a null value.
  EXPECT_TRUE(got.json["data"]["date_start"].is_null()) << got.body;
  EXPECT_TRUE(got.json["data"]["date_end"].is_null()) << got.body;
}

TEST_P(EntityAccessLevelsApi, AFailedPushIsReportedAndTheAssignmentStands) {
  // No push target: success, and nothing logged at Error.
  {
    // Lives only for this block, so each step looks at its own log lines.
    syncer::testing::LogCapture log;
    rm::EntityAccessLevel written;
    const grpc::Status s = Create(Assignment(), &written);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("access-control system"))) << log.Text();
  }

  Target();
  // An ASSERT inside Target only leaves Target, so the test has to stop itself here.
  ASSERT_FALSE(HasFatalFailure());
  // No connector for the target's driver. The create repeats the person's level: it is stored
  // over the assignment made above.
  {
    syncer::testing::LogCapture log;
    rm::EntityAccessLevel e = Assignment();
    e.set_position(5);
    const grpc::Status s = Create(e);
    // Write turns the failed push into an error of kind Other, which reaches the client as
    // INTERNAL although the row is stored. The text has to say so, since the status alone would
    // suggest that nothing happened.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(s.error_message(), StartsWith("the access level assignment "));
    EXPECT_THAT(s.error_message(), HasSubstr(" is stored but not written to the access-control system: "));
    EXPECT_THAT(s.error_message(), EndsWith("no connector for driver \"sqlserver\""));
    // One row, now at position 5 and no longer 3: the create went over the earlier assignment, and
    // the failed push did not roll it back.
    EXPECT_EQ(Stored(), 1);
    EXPECT_EQ(Rows().at(0).position(), 5u);
    // Write logs the very text that it answers with, so a client's message can be found in the
    // log.
    EXPECT_TRUE(log.Has(s.error_message())) << log.Text();
  }

  Seen seen;
  syncer::ScopedConnector connector("sqlserver",
                                    [&](const syncer::Connection&) -> syncer::Result<std::unique_ptr<syncer::Data>> {
                                      return std::make_unique<StandIn>(seen);
                                    });
  // The stand-in gets both codes and the dates.
  rm::EntityAccessLevel written;
  grpc::Status s = Create(Assignment(), &written);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(seen.pushed.size(), 1u);
  // Assignment sets only ids, so the person and the level must have been filled in with their
  // codes between the request and the push.
  EXPECT_EQ(seen.pushed[0].entity().code(), "P-north");
  EXPECT_EQ(seen.pushed[0].access_level().code(), "L-10");
  EXPECT_EQ(seen.pushed[0].date_start().seconds(), 1700000000);
  EXPECT_EQ(seen.pushed[0].date_end().seconds(), 1800000000);
  // The pushed record already carries the stored row's id, so the row is written before the push
  // goes out.
  EXPECT_EQ(seen.pushed[0].id(), written.id());

  // Refused: the text, and the row stored.
  seen.refuse = "idFamily does not exist";
  // An update takes the same path as a create: the row is written first, then pushed and refused,
  // and the answer is a 500 that names the assignment.
  auto got = Rest("PUT", "/api/v1/entityaccesslevels/" + std::to_string(written.id()),
                  R"({"entity_id":)" + std::to_string(northerner_) + R"(,"access_level_id":)" + std::to_string(level_) +
                      R"(,"position":9})");
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_THAT(got.body, HasSubstr("the access level assignment " + std::to_string(written.id()) +
                                  " is stored but not written to the access-control system: "));
  EXPECT_THAT(got.body, HasSubstr("idFamily does not exist"));
  // Position 9 from the refused update stands in the store.
  EXPECT_EQ(datastore::Get<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), written.id())
                ->position(),
            9u);

  // A delete pushes nothing.
  seen.refuse.clear();
  got = Rest("DELETE", "/api/v1/entityaccesslevels/" + std::to_string(written.id()));
  EXPECT_EQ(got.status, 200) << got.body;
  // Still the one push from the create. The refused update was not recorded, and `refuse` was
  // cleared before the delete, so a push from the delete would have shown up here.
  EXPECT_EQ(seen.pushed.size(), 1u);
  EXPECT_FALSE(
      datastore::Get<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), written.id()));
}

// The outside system keeps one assignment per person and level, and so does the store: a create
// that repeats a pair rewrites that row, so a client that retries a create whose push failed
// makes no second row. Another level of the person, or the level for another person, is an
// assignment of its own.
TEST_P(EntityAccessLevelsApi, ACreateThatRepeatsAPersonsLevelRewritesThatAssignment) {
  // A target is needed for the push to be tried at all; without one the first create would simply
  // succeed.
  Target();
  ASSERT_FALSE(HasFatalFailure());
  Seen seen;
  seen.refuse = "connection is not available: i/o timeout";
  syncer::ScopedConnector connector("sqlserver",
                                    [&](const syncer::Connection&) -> syncer::Result<std::unique_ptr<syncer::Data>> {
                                      return std::make_unique<StandIn>(seen);
                                    });
  EXPECT_EQ(Create(Assignment()).error_code(), grpc::StatusCode::INTERNAL);
  ASSERT_EQ(Rows().size(), 1u);
  // The id that the retries below must come back to.
  const std::uint32_t id = Rows()[0].id();

  seen.refuse.clear();
  // Spelled in camelCase where other bodies here use snake_case; protobuf's JSON form accepts both
  // for the same field.
  const std::string retry = R"({"entityId":)" + std::to_string(northerner_) + R"(,"accessLevelId":)" +
                            std::to_string(level_) + R"(,"position":7,"dateEnd":"2030-01-01T00:00:00Z"})";
  using record::testing::Via;
  // Each pass repeats the same pair, so the later ones go over a row that an earlier retry has
  // already rewritten, and the count must stay at 1.
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    rm::EntityAccessLevel again = Assignment();
    // The same position and end date as in the JSON body above, so that the checks after the
    // branch hold for either transport.
    again.set_position(7);
    *again.mutable_date_end() = At(1893456000);  // 2030-01-01
    rm::EntityAccessLevel written;
    if (via == Via::Grpc) {
      const grpc::Status s = Create(again, &written);
      ASSERT_TRUE(s.ok()) << s.error_message();
    } else {
      auto got = Rest("POST", "/api/v1/entityaccesslevels", retry);
      ASSERT_EQ(got.status, 200) << got.body;
      // Only the id is compared from the reply; the other values are read back from the store.
      written.set_id(got.json["data"]["id"]);
    }
    EXPECT_EQ(written.id(), id);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].position(), 7u);
    EXPECT_EQ(rows[0].date_end().seconds(), 1893456000);
    ASSERT_FALSE(seen.pushed.empty());
    // The last push is the one looked at, because pushes pile up over the passes. It has to carry
    // the kept id, which shows that the retry did reach the outside system.
    EXPECT_EQ(seen.pushed.back().id(), id);
  }

  rm::AccessLevel other;
  other.set_code("L-11");
  rm::EntityAccessLevel second_level = Assignment();
  // The same person with another level; the next record is the same level with another person.
  // Each differs from the first row in one half of the pair, so neither half alone may decide that
  // a create is a repeat.
  second_level.set_access_level_id(datastore::WriteRecord(Db(), datastore::AccessLevelFamily(), other).value().id());
  rm::EntityAccessLevel second_person = Assignment();
  second_person.set_entity_id(PersonWithoutAccount("P-other", north_));
  for (const rm::EntityAccessLevel& e : {second_level, second_person}) {
    rm::EntityAccessLevel written;
    ASSERT_TRUE(Create(e, &written).ok());
    EXPECT_NE(written.id(), id);
  }
  // The row that was rewritten and the two new ones.
  EXPECT_EQ(Rows().size(), 3u);
}

// Without this the TEST_P cases above would have no parameters to run with.
DATASTORE_INSTANTIATE_STORE_TEST(EntityAccessLevelsApi);

}  // namespace
}  // namespace api::entityaccesslevels
