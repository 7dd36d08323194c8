// The user group service through the real dispatcher, gateway and store, over REST and gRPC,
// on both dialects: only the administrator's rights reach it, one level of parent, full
// replacement on update, and the export.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "api/record/testing.h"
#include "datastore/usergroup.h"

namespace api::usergroups {
namespace {

using json = nlohmann::json;
using record::testing::Answer;

constexpr std::uint32_t kAdmin = 1;
constexpr int kOk = 0;

using record::testing::kVias;
using record::testing::Via;

// REST writes an absent message as null, gRPC's JSON leaves it out.
bool absent(const json& j, const char* key) { return !j.contains(key) || j[key].is_null(); }

const record::testing::RecordService kS{"usergroups", "Rurove.api.usergroups.UserGroups", "UserGroup", "UserGroups"};

class UserGroupsApi : public record::testing::ServiceTest {
 protected:
  // The listed groups by id.
  std::map<std::uint32_t, json> Listed(Via via) {
    const Answer a = List(via, kS, {{"limit", 1000}});
    EXPECT_EQ(a.code, kOk) << a;
    std::map<std::uint32_t, json> out;
    for (const json& g : a.body["data"]) out[g["id"].get<std::uint32_t>()] = g;
    return out;
  }
};

// A supervisor holds rights on its own groups but not the "usergroups" bits: every method is
// refused, its own groups included, so it cannot re-parent a group into its scope.
TEST_P(UserGroupsApi, ASupervisorIsRefusedOnEveryMethod) {
  const std::uint32_t own = Group("OWN"), other = Group("OTHER");
  const std::uint32_t sup = Person("sup", 2);
  Member(sup, own);
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    for (const Answer& a :
         {List(via, kS, {{"limit", 1000}}, sup), GetOne(via, kS, own, sup), Create(via, kS, {{"code", "NEW"}}, sup),
          Update(via, kS, other, {{"code", "OTHER"}, {"parentId", own}}, sup), Delete(via, kS, own, sup)}) {
      EXPECT_EQ(a.code, grpc::StatusCode::PERMISSION_DENIED) << a;
    }
  }
  EXPECT_EQ(datastore::Get<Rurove::model::UserGroup>(Db(), datastore::UserGroupFamily(), other)->parent_id(), 0u);
  EXPECT_TRUE(datastore::Get<Rurove::model::UserGroup>(Db(), datastore::UserGroupFamily(), own));
}

// One level of parent, none for a parent that is gone, full replacement on update, and the
// path's id in the reply.
TEST_P(UserGroupsApi, ParentsOneLevelDeepAndFullReplacement) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string tag = record::testing::Name(via);
    const Answer top =
        Create(via, kS, {{"code", "TOP" + tag}, {"name", "Top"}, {"parent", {{"id", 5}, {"code", "x"}}}});
    ASSERT_EQ(top.code, kOk) << top;
    const std::uint32_t a = top.body["data"]["id"];
    EXPECT_EQ(top.body["data"]["parent"]["code"], "x") << "the reply echoes what was sent";
    const Answer mid = Create(via, kS, {{"code", "MID" + tag}, {"name", "Mid"}, {"parentId", a}});
    ASSERT_EQ(mid.code, kOk) << mid;
    const std::uint32_t b = mid.body["data"]["id"];
    const Answer low = Create(via, kS, {{"code", "LOW" + tag}, {"name", "Low"}, {"parentId", b}});
    ASSERT_EQ(low.code, kOk) << low;
    const std::uint32_t c = low.body["data"]["id"];

    auto listed = Listed(via);
    EXPECT_TRUE(absent(listed[a], "parent")) << listed[a];
    EXPECT_EQ(listed[c]["parent"]["id"], b);
    EXPECT_EQ(listed[c]["parent"]["parentId"], a);
    EXPECT_TRUE(absent(listed[c]["parent"], "parent")) << "one level only";
    EXPECT_TRUE(absent(listed[c], "deletedAt"));
    EXPECT_EQ(GetOne(via, kS, c).body["data"]["parent"]["code"], "MID" + tag);

    // The parent goes: the child keeps its parent_id and shows no parent.
    ASSERT_EQ(Delete(via, kS, b).code, kOk);
    listed = Listed(via);
    EXPECT_EQ(listed[c]["parentId"], b);
    EXPECT_TRUE(absent(listed[c], "parent")) << listed[c];

    // An update replaces the whole row; the reply carries the path's id.
    const Answer replaced = Update(via, kS, c, {{"id", 7777}, {"name", "Only name"}});
    ASSERT_EQ(replaced.code, kOk) << replaced;
    EXPECT_EQ(replaced.body["data"]["id"], c);
    const auto stored = datastore::Get<Rurove::model::UserGroup>(Db(), datastore::UserGroupFamily(), c);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(stored->code(), "");
    EXPECT_EQ(stored->parent_id(), 0u);
    EXPECT_EQ(stored->name(), "Only name");
    EXPECT_FALSE(datastore::Get<Rurove::model::UserGroup>(Db(), datastore::UserGroupFamily(), 7777));

    const Answer dup = Create(via, kS, {{"code", "TOP" + tag}});
    EXPECT_EQ(dup.code, grpc::StatusCode::INTERNAL) << dup;
    const Answer missing = Update(via, kS, 999999, {{"code", "Z"}});
    EXPECT_EQ(missing.code, grpc::StatusCode::NOT_FOUND) << missing;
    EXPECT_EQ(missing.message, "User group not found");
    EXPECT_EQ(Delete(via, kS, 999999).code, kOk);
    ASSERT_EQ(Delete(via, kS, c).code, kOk);  // its empty code would clash with the next round's
  }
}

TEST_P(UserGroupsApi, TheExportIsAWorkbook) {
  Group("E1");
  Group("E2");
  const Answer a = RestJson("GET", "/api/v1/usergroups?limit=1000&export=EXCEL");
  ASSERT_EQ(a.code, kOk) << a;
  EXPECT_EQ(a.body["data"], json::array());
  EXPECT_EQ(a.body["export"]["filename"], "list.userGroups.xlsx");
  const json sheet = FirstSheet(a.body["export"]["data"].get<std::string>());
  ASSERT_TRUE(sheet.is_array()) << sheet;
  EXPECT_EQ(sheet.size(), 1 + a.body["total"].get<std::size_t>()) << sheet.dump();
}

DATASTORE_INSTANTIATE_STORE_TEST(UserGroupsApi);

}  // namespace
}  // namespace api::usergroups
