// The access level service through the real dispatcher, gateway and store, over REST and gRPC.
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Rurove/api/accesslevels/accesslevels.pb.h"
#include "api/record/testing.h"
#include "datastore/accesslevel.h"
#include "datastore/store.h"

namespace api::accesslevels {
namespace {

namespace rm = Rurove::model;
namespace ra = Rurove::api::accesslevels;
using ::testing::HasSubstr;

constexpr std::string_view kService = "/Rurove.api.accesslevels.AccessLevels/";

class AccessLevelsApi : public record::testing::ServiceTest {};

TEST_P(AccessLevelsApi, TheSixMessageReplies) {
  auto got = Rest("POST", "/api/v1/accesslevels", R"({"id":77,"code":"10","name":"Gate"})");
  ASSERT_EQ(got.status, 200) << got.body;
  const std::uint32_t id = got.json["data"]["id"];
  EXPECT_NE(id, 77u) << "the store assigns the id";
  EXPECT_EQ(got.json["data"]["code"], "10");

  // The path id, not the body's.
  got = Rest("PUT", "/api/v1/accesslevels/" + std::to_string(id), R"({"id":999,"code":"10","name":"Main gate"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(datastore::Get<Rurove::model::AccessLevel>(Db(), datastore::AccessLevelFamily(), id)->name(), "Main gate");
  EXPECT_FALSE(datastore::Get<Rurove::model::AccessLevel>(Db(), datastore::AccessLevelFamily(), 999));

  // No insert by update.
  got = Rest("PUT", "/api/v1/accesslevels/4242", R"({"code":"11","name":"Door"})");
  EXPECT_EQ(got.status, 404) << got.body;
  EXPECT_THAT(got.body, HasSubstr("AccessLevel not found"));
  EXPECT_EQ(datastore::List<Rurove::model::AccessLevel>(Db(), datastore::AccessLevelFamily(), rm::Query())->total, 1);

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
  const std::uint32_t id = datastore::WriteRecord(Db(), datastore::AccessLevelFamily(), level).value().id();
  std::vector<std::uint32_t> assignments;
  for (const std::uint32_t person : {1u, PersonWithoutAccount("P-2")}) {  // the administrator and one more
    rm::EntityAccessLevel e;
    e.set_entity_id(person);
    e.set_access_level_id(id);
    assignments.push_back(datastore::CreateOrUpdateEntityAccessLevel(Db(), e, std::nullopt).value().id());
  }
  const std::string path = "/api/v1/accesslevels/" + std::to_string(id);
  auto got = Rest("DELETE", path);
  EXPECT_EQ(got.status, 400) << got.body;
  EXPECT_THAT(got.body, HasSubstr("cannot delete access level " + std::to_string(id) + ": 2 assignments name it"));
  ra::DeleteAccessLevelRequest del;
  del.set_id(id);
  const grpc::Status refused = Grpc(std::string(kService) + "DeleteAccessLevel", del, nullptr);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "cannot delete access level " + std::to_string(id) + ": 2 assignments name it");
  EXPECT_TRUE(datastore::Get<Rurove::model::AccessLevel>(Db(), datastore::AccessLevelFamily(), id));
  EXPECT_TRUE(
      datastore::Get<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), assignments[0]));

  for (const std::uint32_t a : assignments)
    ASSERT_TRUE(datastore::Delete(Db(), datastore::EntityAccessLevelFamily(), a));
  got = Rest("DELETE", path);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_FALSE(datastore::Get<Rurove::model::AccessLevel>(Db(), datastore::AccessLevelFamily(), id));
}

// The count and the delete are one: an assignment written while a delete of its level runs is
// either counted, and the level stays, or waits for the delete and then fails on its key; it is
// never dropped with the level. Here the assignment is written first and held uncommitted, so
// the delete has to wait for it; the interleaving can be held and seen on MariaDB (SQLite runs
// one writer at a time from the start of its transaction).
TEST_P(AccessLevelsApi, AnAssignmentWrittenWhileItsLevelIsDeletedIsNeverDroppedWithIt) {
  if (GetParam() != datastore::testing::Backend::MySQL) GTEST_SKIP() << "the held interleaving needs MariaDB";
  rm::AccessLevel level;
  level.set_code("10");
  const std::uint32_t id = datastore::WriteRecord(Db(), datastore::AccessLevelFamily(), level).value().id();
  auto writer = Store()->db().Begin();
  ASSERT_TRUE(writer) << writer.error().text;
  ASSERT_TRUE(writer->Exec("INSERT INTO access_level_entity (entity_id, access_level_id, position) VALUES (1, ?, 0)",
                           {datastore::Value(id)}));

  record::testing::RestAnswer deleted;
  std::thread remove([&] { deleted = Rest("DELETE", "/api/v1/accesslevels/" + std::to_string(id)); });
  // Until the delete runs its locking read, which the writer's lock holds (InnoDB's transaction
  // table does not always list a waiting transaction that has written nothing yet).
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    auto n = Db().QueryRow(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST"
        " WHERE ID <> CONNECTION_ID() AND INFO LIKE 'SELECT id FROM access_level WHERE id = ? FOR UPDATE'");
    ASSERT_TRUE(n) << n.error().text;
    waiting = n->required<std::int64_t>("n").value() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "the delete never waited for the writer";
  ASSERT_TRUE(writer->Commit());
  remove.join();

  EXPECT_EQ(deleted.status, 400) << deleted.body;
  EXPECT_THAT(deleted.body, HasSubstr("cannot delete access level " + std::to_string(id) + ": 1 assignments name it"));
  EXPECT_TRUE(datastore::Get<Rurove::model::AccessLevel>(Db(), datastore::AccessLevelFamily(), id));
  rm::Query all;
  all.set_limit(10);
  EXPECT_EQ(
      datastore::List<Rurove::model::EntityAccessLevel>(Db(), datastore::EntityAccessLevelFamily(), all).value().total,
      1);
}

DATASTORE_INSTANTIATE_STORE_TEST(AccessLevelsApi);

}  // namespace
}  // namespace api::accesslevels
