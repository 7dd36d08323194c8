// The access level service through the real dispatcher, gateway and store, over REST and gRPC.
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "Rurove/api/accesslevels/accesslevels.pb.h"
#include "api/record/testing.h"
#include "datastore/accesslevel.h"

namespace api::accesslevels {
namespace {

namespace rm = Rurove::model;
namespace ra = Rurove::api::accesslevels;
using ::testing::HasSubstr;

// Ends in a slash so that a bare method name appended to it gives the full gRPC method path.
constexpr std::string_view kService = "/Rurove.api.accesslevels.AccessLevels/";

class AccessLevelsApi : public record::testing::ServiceTest {};

// The steps share one store and depend on their order: the REST create leaves one level, the
// refused PUT must keep the total at 1, and the later gRPC create adds a second level, which the
// delete loop removes again.
TEST_P(AccessLevelsApi, TheSixMessageReplies) {
  auto got = Rest("POST", "/api/v1/accesslevels", R"({"id":77,"code":"10","name":"Gate"})");
  ASSERT_EQ(got.status, 200) << got.body;
  const std::uint32_t id = got.json["data"]["id"];
  EXPECT_NE(id, 77u) << "the store assigns the id";
  EXPECT_EQ(got.json["data"]["code"], "10");

  // The path id, not the body's.
  got = Rest("PUT", "/api/v1/accesslevels/" + std::to_string(id), R"({"id":999,"code":"10","name":"Main gate"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(datastore::GetAccessLevel(Db(), id)->name(), "Main gate");
  EXPECT_FALSE(datastore::GetAccessLevel(Db(), 999));

  // No insert by update.
  got = Rest("PUT", "/api/v1/accesslevels/4242", R"({"code":"11","name":"Door"})");
  EXPECT_EQ(got.status, 404) << got.body;
  EXPECT_THAT(got.body, HasSubstr("AccessLevel not found"));
  // The total shows that nothing was written; the 404 alone would also fit an update that had
  // inserted the row first.
  EXPECT_EQ(datastore::GetAccessLevels(Db(), rm::Query())->total, 1);

  // `export` is not looked at: the list answers data.
  got = Rest("GET", "/api/v1/accesslevels?limit=10&export=EXCEL");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["total"], 1);
  ASSERT_EQ(got.json["data"].size(), 1u);
  EXPECT_FALSE(got.json.contains("export"));

  ra::GetAccessLevelRequest get;
  get.set_id(id);
  ra::GetAccessLevelResponse one;
  ASSERT_TRUE(Grpc(std::string(kService) + "GetAccessLevel", get, &one).ok());
  EXPECT_EQ(one.data().name(), "Main gate");
  ra::SetAccessLevelRequest set;
  // No id is set in the data, so this write creates a level, where the REST update takes its id
  // from the path.
  set.mutable_data()->set_code("12");
  ra::GetAccessLevelResponse created;
  ASSERT_TRUE(Grpc(std::string(kService) + "SetAccessLevel", set, &created).ok());
  EXPECT_EQ(created.data().code(), "12");

  get.set_id(4242);
  const grpc::Status missing = Grpc(std::string(kService) + "GetAccessLevel", get, nullptr);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "AccessLevel not found");

  // Delete answers the empty message, for a missing id too.
  for (const std::uint32_t gone : {created.data().id(), created.data().id()}) {
    // The list holds the same id twice: the first pass removes the level, and the second finds
    // nothing and must still answer 200 with an empty object.
    got = Rest("DELETE", "/api/v1/accesslevels/" + std::to_string(gone));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json, nlohmann::json::object());
  }
  ra::DeleteAccessLevelRequest del;
  del.set_id(4242);
  google::protobuf::Empty empty;
  EXPECT_TRUE(Grpc(std::string(kService) + "DeleteAccessLevel", del, &empty).ok());
}

// The schema would drop the level's assignments, whose grants stay in the outside system.
TEST_P(AccessLevelsApi, ALevelThatAssignmentsNameIsNotDeleted) {
  rm::AccessLevel level;
  level.set_code("10");
  const std::uint32_t id = datastore::SetAccessLevel(Db(), level).value().id();
  std::vector<std::uint32_t> assignments;
  // The two rows name the same person and level and differ only in position; having two lets the
  // test pin the count in the refusal text.
  for (const std::uint32_t position : {1u, 2u}) {
    rm::EntityAccessLevel e;
    e.set_entity_id(1);  // the administrator
    e.set_access_level_id(id);
    e.set_position(position);
    assignments.push_back(datastore::SetEntityAccessLevel(Db(), e).value().id());
  }
  const std::string path = "/api/v1/accesslevels/" + std::to_string(id);
  auto got = Rest("DELETE", path);
  // One refusal has two faces: HTTP 400 here, FAILED_PRECONDITION with the same text over gRPC
  // below.
  EXPECT_EQ(got.status, 400) << got.body;
  EXPECT_THAT(got.body, HasSubstr("cannot delete access level " + std::to_string(id) + ": 2 assignments name it"));
  ra::DeleteAccessLevelRequest del;
  del.set_id(id);
  const grpc::Status refused = Grpc(std::string(kService) + "DeleteAccessLevel", del, nullptr);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "cannot delete access level " + std::to_string(id) + ": 2 assignments name it");
  // After two refused deletes the level and its first assignment must both still be stored, so a
  // refusal leaves no partial delete behind.
  EXPECT_TRUE(datastore::GetAccessLevel(Db(), id));
  EXPECT_TRUE(datastore::GetEntityAccessLevel(Db(), assignments[0]));

  // With the assignments gone the same request passes, which shows that they alone held the level
  // back.
  for (const std::uint32_t a : assignments) ASSERT_TRUE(datastore::DeleteEntityAccessLevel(Db(), a));
  got = Rest("DELETE", path);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_FALSE(datastore::GetAccessLevel(Db(), id));
}

// A TEST_P body runs only for an instantiation of its suite, so both tests above depend on this
// line.
DATASTORE_INSTANTIATE_STORE_TEST(AccessLevelsApi);

}  // namespace
}  // namespace api::accesslevels
