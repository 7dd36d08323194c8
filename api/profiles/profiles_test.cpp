// The profile service as clients reach it: REST through the gateway and gRPC over a channel, to
// the real dispatcher and a seeded store of each dialect.
#include "api/profiles/profiles.h"

#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/empty.pb.h>

#include "Rurove/api/menus/menus.pb.h"
#include "Rurove/api/profiles/profiles.pb.h"
#include "api/record/testing.h"
#include "datastore/permission.h"
#include "datastore/policy.h"
#include "datastore/useraccount.h"

namespace api::profiles {
namespace {

using nlohmann::json;

json profile(std::uint32_t id, const std::string& code, const std::string& name, const std::string& description) {
  return {{"id", id}, {"code", code}, {"name", name}, {"description", description}};
}

const json kSeed =
    json::array({profile(1, "ADMIN", "Administrator", "Global administrator"),
                 profile(2, "SUPER", "Supervisor", "Grouep supervisor"), profile(3, "USER", "User", "User access")});

class Profiles : public record::testing::ServiceTest {
 protected:
  // The caller's menus: what its rights show.
  std::string menusOf(std::uint32_t user) {
    Rurove::api::menus::GetMenusResponse reply;
    const grpc::Status s = Grpc("/Rurove.api.menus.Menus/GetMenus", google::protobuf::Empty(), &reply, TokenOf(user));
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply.SerializeAsString();
  }
};

TEST_P(Profiles, ListsTheSeed) {
  struct Case {
    const char* what;
    std::string target;
    int total;
    json data;
  } cases[] = {
      {"a page of ten", "/api/v1/profiles?limit=10", 3, kSeed},
      {"no limit: the total and no rows", "/api/v1/profiles", 3, json::array()},
      {"search on code and name", R"(/api/v1/profiles?limit=10&filter=[{"property":"%23search","value":"SUP"}])", 1,
       json::array({kSeed[1]})},
      {"an export is not made", "/api/v1/profiles?limit=10&export=EXCEL&columns=code", 3, kSeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = Rest("GET", c.target);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json, (json{{"total", c.total}, {"data", c.data}}));
  }

  // The same over gRPC.
  Rurove::model::Query query;
  query.set_limit(10);
  Rurove::api::profiles::GetProfilesResponse reply;
  ASSERT_TRUE(Grpc("/Rurove.api.profiles.Profiles/GetProfiles", query, &reply).ok());
  EXPECT_EQ(reply.total(), 3);
  ASSERT_EQ(reply.data_size(), 3);
  EXPECT_EQ(reply.data(2).code(), "USER");
}

TEST_P(Profiles, CreatesUnderANewIdAndRefusesATakenCode) {
  const auto created = Rest("POST", "/api/v1/profiles", R"({"id":7,"code":"AUDIT","name":"Auditor"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json, (json{{"data", profile(4, "AUDIT", "Auditor", "")}}));
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/4").json, (json{{"data", profile(4, "AUDIT", "Auditor", "")}}));
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/7").status, 404);

  const auto taken = Rest("POST", "/api/v1/profiles", R"({"code":"ADMIN","name":"Again"})");
  EXPECT_EQ(taken.status, 500);
  EXPECT_EQ(taken.json["code"], 13);
  EXPECT_TRUE(taken.json["message"].get<std::string>().starts_with("cannot create profile: ")) << taken.body;

  // An empty body is an empty record: the first takes the empty code, the second clashes.
  const auto empty = Rest("POST", "/api/v1/profiles", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // MariaDB spends an id on a refused insert, SQLite does not: the id is only new.
  const std::uint32_t id = empty.json["data"]["id"];
  EXPECT_GT(id, 4u);
  EXPECT_EQ(empty.json, (json{{"data", profile(id, "", "", "")}}));
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/" + std::to_string(id)).json, empty.json);
  const auto again = Rest("POST", "/api/v1/profiles", "");
  EXPECT_EQ(again.status, 500);
  EXPECT_TRUE(again.json["message"].get<std::string>().starts_with("cannot create profile: ")) << again.body;
  EXPECT_EQ(Rest("GET", "/api/v1/profiles").json["total"], 5);

  // Only a gRPC client can leave the record out; nothing is written.
  Rurove::api::profiles::SetProfileResponse reply;
  const grpc::Status none =
      Grpc("/Rurove.api.profiles.Profiles/SetProfile", Rurove::api::profiles::SetProfileRequest(), &reply);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(Rest("GET", "/api/v1/profiles").json["total"], 5);
}

TEST_P(Profiles, UpdateWritesEveryTextAndAnswersTheBody) {
  const std::uint32_t supervisor = Person("sup", 2);
  const std::string rights = menusOf(supervisor);

  const auto updated = Rest("PUT", "/api/v1/profiles/2", R"({"name":"Boss"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json, (json{{"data", profile(0, "", "Boss", "")}}));
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/2").json, (json{{"data", profile(2, "", "Boss", "")}}));
  // The rights follow the id, not the texts.
  EXPECT_EQ(menusOf(supervisor), rights);
  EXPECT_EQ(Rest("GET", "/api/v1/usercompanycategories?limit=1", "", TokenOf(supervisor)).status, 200);

  // The path's id is the row written, whatever the body's says.
  const auto other = Rest("PUT", "/api/v1/profiles/2", R"({"id":3,"code":"SUPER","name":"Supervisor"})");
  EXPECT_EQ(other.json, (json{{"data", profile(3, "SUPER", "Supervisor", "")}}));
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/3").json["data"], kSeed[2]);

  for (const std::string body : {R"({"name":"x"})", ""}) {
    SCOPED_TRACE(body);
    const auto missing = Rest("PUT", "/api/v1/profiles/99", body);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json, (json{{"code", 5}, {"message", "Profile not found"}, {"details", json::array()}}));
  }
  Rurove::api::profiles::UpdateProfileRequest no_data;
  no_data.set_id(99);
  EXPECT_EQ(Grpc("/Rurove.api.profiles.Profiles/UpdateProfile", no_data, nullptr).error_code(),
            grpc::StatusCode::NOT_FOUND);
  no_data.set_id(3);
  EXPECT_EQ(Grpc("/Rurove.api.profiles.Profiles/UpdateProfile", no_data, nullptr).error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_EQ(Rest("GET", "/api/v1/profiles").json["total"], 3);
}

TEST_P(Profiles, TheFixedRightsProfilesStay) {
  // Profile 2 is named by no account on a new store, profile 1 by the administrator's: both
  // refusals are the same, not the foreign key's.
  struct Case {
    std::uint32_t id;
    const char* holder;
  } cases[] = {{2, "supervisor"}, {1, "administrator"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = "/api/v1/profiles/" + std::to_string(c.id);
    const auto refused = Rest("DELETE", path);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json, (json{{"code", 9},
                                  {"message", "cannot delete profile " + std::to_string(c.id) +
                                                  ": it holds the fixed rights of the " + c.holder},
                                  {"details", json::array()}}));
    EXPECT_EQ(Rest("GET", path).json["data"], kSeed[c.id - 1]);
  }
  Rurove::api::profiles::DeleteProfileRequest one;
  one.set_id(1);
  EXPECT_EQ(Grpc("/Rurove.api.profiles.Profiles/DeleteProfile", one, nullptr).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(datastore::GetUserProfileByID(Db(), 1).value(), 1u);

  // The profiles refused are exactly those that the fixed rows name.
  for (const auto& row : datastore::GetPermissions()) EXPECT_TRUE(row.subjectid() == 1 || row.subjectid() == 2);
}

TEST_P(Profiles, OtherProfilesGoAndNewOnesHaveNoRights) {
  EXPECT_EQ(Rest("DELETE", "/api/v1/profiles/3").json, json::object());
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/3").status, 404);
  EXPECT_EQ(Rest("DELETE", "/api/v1/profiles/3").json, json::object());
  EXPECT_EQ(Rest("DELETE", "/api/v1/profiles/99").json, json::object());

  // The deleted one's code and name again: a new id, and no rights.
  const auto created = Rest("POST", "/api/v1/profiles", R"({"code":"USER","name":"User"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json["data"]["id"], 4);
  const std::uint32_t user = Person("four", 4);
  Rurove::api::menus::GetMenusResponse menus;
  ASSERT_TRUE(Grpc("/Rurove.api.menus.Menus/GetMenus", google::protobuf::Empty(), &menus, TokenOf(user)).ok());
  EXPECT_EQ(menus.menus_size(), 0);
  EXPECT_EQ(Rest("GET", "/api/v1/profiles?limit=10", "", TokenOf(user)).status, 403);

  // A profile that an account names is kept by the foreign key.
  const auto named = Rest("DELETE", "/api/v1/profiles/4");
  EXPECT_EQ(named.status, 500);
  EXPECT_TRUE(named.json["message"].get<std::string>().starts_with("cannot delete profile 4: ")) << named.body;
  EXPECT_EQ(Rest("GET", "/api/v1/profiles/4").status, 200);
}

DATASTORE_INSTANTIATE_STORE_TEST(Profiles);

}  // namespace
}  // namespace api::profiles
