// The device service through the real dispatcher, gateway and store, over REST and gRPC.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Rurove/api/devices/devices.pb.h"
#include "Rurove/model/file.pb.h"
#include "api/permissions.h"
#include "api/record/testing.h"
#include "api/testing/sheet.h"
#include "datastore/device.h"
#include "datastore/permission.h"
#include "datastore/usergroup.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace api::devices {
namespace {

namespace rm = Rurove::model;
namespace ra = Rurove::api::devices;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Ends in a slash so that a method name can be appended, as in kService + "GetDevices".
constexpr std::string_view kService = "/Rurove.api.devices.Devices/";
// Callers no fixed profile makes: one limited to the user group "north", one that reads every
// device and changes none.
constexpr std::uint32_t kNorthern = 900;
constexpr std::uint32_t kReader = 901;

// Seeds two user groups and two device groups that share the codes "north" and "south", which
// pairs them, and four terminals: n1 and n2 in north, s1 in south, and "none" in no group. The
// tests read the ids from `groups_` and `ids_` by code.
class DevicesApi : public record::testing::ServiceTest {
 protected:
  void SetUp() override {
    // Installed while `north_` is still 0. Capturing `this` makes each call read the member as it
    // is then, so the northern caller is granted the real group id once the seeding below has set
    // it.
    permissions_ = [this](std::uint32_t user,
                          std::int64_t issued) -> std::expected<model::PermissionMap, server::CallerError> {
      if (user == kNorthern || user == kReader) {
        model::PermissionMap m = datastore::ProfilePermissionMap(3);
        m.api["devices"] = user == kNorthern ? 15 : server::kRead;
        // The key is the group's id for the northern caller and 0 for the reader. The reader is
        // later expected to list all four devices, so key 0 has to act as every group.
        m.model["usergroups"][user == kNorthern ? north_ : 0] = server::kRead;
        return m;
      }
      // Other users, such as the administrator and the persons made in the tests, go through the
      // lookup in the store.
      return StorePermissions(Store())(user, issued);
    };
    ServiceTest::SetUp();
    // A fatal failure or a skip in the base set-up only returns from that function, so it is
    // tested here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const std::string code : {"north", "south"}) {
      rm::UserGroup u;
      u.set_code(code);
      u.set_name(code);
      auto made = datastore::WriteRecord(Db(), datastore::UserGroupFamily(), u);
      ASSERT_TRUE(made) << made.error().text;
      if (code == "north") north_ = made->id();
      rm::DeviceGroup g;
      g.set_code(code);
      g.set_name("terminals " + code);
      auto group = datastore::WriteRecord(Db(), datastore::DeviceGroupFamily(), g);
      ASSERT_TRUE(group) << group.error().text;
      groups_[code] = group->id();
    }
    for (const std::string code : {"n1", "n2", "s1", "none"}) {
      rm::Device d;
      d.set_code(code);
      d.set_name("terminal " + code);
      d.set_serial_number("SN-" + code);
      d.set_credential("secret-" + code);
      // "none" also begins with "n", so it is singled out before the first letter picks the group;
      // otherwise it would land in north beside n1 and n2.
      d.set_group_id(code == "none" ? 0 : groups_[code[0] == 'n' ? "north" : "south"]);
      auto made = datastore::CreateOrUpdateDevice(Db(), d, std::nullopt);
      ASSERT_TRUE(made) << made.error().text;
      ids_[code] = made->id();
    }
  }

  // Sorted, so that a test compares which devices came back and not their order. `reply` must hold
  // `data`, because operator[] on a const json does not add a missing key.
  std::vector<std::string> Codes(const json& reply) {
    std::vector<std::string> out;
    for (const auto& d : reply["data"]) out.push_back(d["code"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::uint32_t north_ = 0;
  std::map<std::string, std::uint32_t> groups_, ids_;
};

// A client's "OR" filter matching every device: it must not widen the scope.
constexpr std::string_view kEveryDevice =
    "filter=%5B%7B%22property%22%3A%22device.id%22%2C%22operator%22%3A%22%3E%22%2C%22value%22%3A%220%22%2C"
    "%22condition%22%3A%22OR%22%7D%5D";

TEST_P(DevicesApi, AGroupLimitedCallerReachesOnlyThePairedDeviceGroup) {
  const std::string northern = TokenOf(kNorthern);
  // The administrator would get four devices for this filter, so a reply of two shows that the
  // scope is joined to the client's conditions with AND, whatever condition the client names.
  auto got = Rest("GET", "/api/v1/devices?limit=100&" + std::string(kEveryDevice), {}, northern);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Codes(got.json), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(got.json["total"], 2);
  // The same filter over gRPC: device.id > 0 with the condition "OR". It matches all four rows,
  // yet the total must stay at 2.
  rm::Query q;
  q.set_limit(100);
  rm::Filter& f = *q.add_filters();
  f.set_property("device.id");
  f.set_operator_(">");
  f.set_value("0");
  f.set_condition("OR");
  ra::GetDevicesResponse list;
  ASSERT_TRUE(Grpc(std::string(kService) + "GetDevices", q, &list, northern).ok());
  EXPECT_EQ(list.total(), 2);

  // The administrator sees all.
  got = Rest("GET", "/api/v1/devices?limit=100");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Codes(got.json), (std::vector<std::string>{"n1", "n2", "none", "s1"}));

  // Outside the scope a device does not exist.
  for (const std::string code : {"s1", "none"}) {
    // s1 lies in the other group and "none" in no group; the caller must not be able to tell
    // either from a device that was never stored.
    SCOPED_TRACE(code);
    const std::string path = "/api/v1/devices/" + std::to_string(ids_[code]);
    // The PUT names the caller's own group, a target that CheckWrite would accept. A 404 therefore
    // shows that the stored device is judged by its present group, and that a caller cannot pull a
    // foreign device into its own group.
    for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""},
             {"PUT", R"({"code":"taken","group_id":)" + std::to_string(groups_["north"]) + "}"},
             {"DELETE", ""}}) {
      got = Rest(method, path, body, northern);
      EXPECT_EQ(got.status, 404) << method << " " << got.body;
      EXPECT_THAT(got.body, HasSubstr("Device not found")) << method;
    }
    ra::GetDeviceRequest r;
    r.set_id(ids_[code]);
    const grpc::Status s = Grpc(std::string(kService) + "GetDevice", r, nullptr, northern);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "Device not found");
    ra::DeleteDeviceRequest d;
    d.set_id(ids_[code]);
    EXPECT_EQ(Grpc(std::string(kService) + "DeleteDevice", d, nullptr, northern).error_code(),
              grpc::StatusCode::NOT_FOUND);
    // Read straight from the store, past the scope, to show that the refused deletes removed
    // nothing.
    EXPECT_TRUE(datastore::GetDevice(Db(), ids_[code])) << "still there";
  }

  // Nothing goes into a group outside, nor out of every group; into its own group it does.
  for (const std::uint32_t group : {groups_["south"], 0u}) {
    // Here the answer is 403 and not 404: n1 is within the caller's reach, and only the group
    // named in the record is not. Group 0 is refused as well, since a device without a group would
    // drop out of the caller's own scope.
    got = Rest("POST", "/api/v1/devices", R"({"code":"new","group_id":)" + std::to_string(group) + "}", northern);
    EXPECT_EQ(got.status, 403) << group << " " << got.body;
    got = Rest("PUT", "/api/v1/devices/" + std::to_string(ids_["n1"]),
               R"({"code":"n1","group_id":)" + std::to_string(group) + "}", northern);
    EXPECT_EQ(got.status, 403) << group << " " << got.body;
    ra::SetDeviceRequest set;
    set.mutable_data()->set_code("new");
    set.mutable_data()->set_group_id(group);
    EXPECT_EQ(Grpc(std::string(kService) + "SetDevice", set, nullptr, northern).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
  }
  // After the refused updates n1 must still be in north, so the refusal came before the write.
  EXPECT_EQ(datastore::GetDevice(Db(), ids_["n1"])->group_id(), groups_["north"]);
  got =
      Rest("POST", "/api/v1/devices", R"({"code":"n3","group_id":)" + std::to_string(groups_["north"]) + "}", northern);
  EXPECT_EQ(got.status, 200) << got.body;
  got = Rest("DELETE", "/api/v1/devices/" + std::to_string(ids_["n2"]), {}, northern);
  EXPECT_EQ(got.status, 200) << got.body;
  // GetDevice yields an error for a missing row, which tests as false.
  EXPECT_FALSE(datastore::GetDevice(Db(), ids_["n2"]));
}

TEST_P(DevicesApi, ProfilesWithoutDeviceRightsAreRefused) {
  for (const std::uint32_t profile : {2u, 3u}) {
    // The northern caller starts from profile 3 as well and gets in only because the fixture adds
    // the "devices" right to it. The profiles as they stand are refused on both transports.
    const std::string token = TokenOf(Person("p" + std::to_string(profile), profile));
    EXPECT_EQ(Rest("GET", "/api/v1/devices?limit=10", {}, token).status, 403) << profile;
    rm::Query q;
    EXPECT_EQ(Grpc(std::string(kService) + "GetDevices", q, nullptr, token).error_code(),
              grpc::StatusCode::PERMISSION_DENIED)
        << profile;
  }
}

using api::testing::Sheet;

// Protobuf's own JSON parser turns the reply's `export` object back into the message and so undoes
// the encoding that JSON gives its fields. EXPECT is used because ASSERT needs a function
// returning void; after a failed parse the caller gets whatever was filled in.
rm::File FileOf(const json& reply) {
  google::protobuf::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  rm::File file;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(reply["export"].dump(), &file, o).ok());
  return file;
}

// `credential` is the terminal's secret: never exported, shown only to who may change devices.
TEST_P(DevicesApi, TheCredentialIsNeverExportedAndShownOnlyToWhoMayChangeDevices) {
  const std::string path = "/api/v1/devices/" + std::to_string(ids_["s1"]);
  auto got = Rest("GET", path);
  ASSERT_EQ(got.status, 200) << got.body;
  // Rest without a token calls as the administrator, who may update devices, so Redact leaves the
  // field alone.
  EXPECT_EQ(got.json["data"]["credential"], "secret-s1");

  const std::string reader = TokenOf(kReader);
  got = Rest("GET", path, {}, reader);
  ASSERT_EQ(got.status, 200) << got.body;
  // The reader may read but not update, so the same device comes back with the field blank.
  EXPECT_EQ(got.json["data"]["credential"], "");
  got = Rest("GET", "/api/v1/devices?limit=100", {}, reader);
  ASSERT_EQ(got.status, 200) << got.body;
  // Shows that no group limits the reader, so the loop below covers all four credentials and
  // cannot pass on an empty list.
  ASSERT_EQ(got.json["data"].size(), 4u) << "every device";
  for (const auto& d : got.json["data"]) EXPECT_EQ(d["credential"], "") << d["code"];
  ra::GetDeviceRequest r;
  r.set_id(ids_["s1"]);
  ra::GetDeviceResponse one;
  ASSERT_TRUE(Grpc(std::string(kService) + "GetDevice", r, &one, reader).ok());
  EXPECT_EQ(one.data().credential(), "");
  // Only the credential is cleared; the other fields still reach the reader.
  EXPECT_EQ(one.data().serial_number(), "SN-s1");

  // Not even the administrator exports it.
  got = Rest("GET", "/api/v1/devices?limit=100&export=EXCEL");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["export"]["filename"], "list.devices.xlsx");
  EXPECT_EQ(got.json["total"], 4);
  const fixtures::TempDir dir;
  const auto rows = Sheet(FileOf(got.json).data(), dir.path());
  // One header row and four devices.
  ASSERT_EQ(rows.size(), 5u);
  const auto& header = rows[0];
  // The column keeps its place and heading in the sheet, and only its cells are blank. Finding it
  // by heading leaves the test independent of the column order.
  const auto column = std::find(header.begin(), header.end(), "Credential");
  ASSERT_NE(column, header.end()) << ::testing::PrintToString(header);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][column - header.begin()], "") << i;

  // Without a limit: the count, and a file of the header row alone.
  got = Rest("GET", "/api/v1/devices?export=EXCEL");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["total"], 4);
  EXPECT_EQ(Sheet(FileOf(got.json).data(), dir.path()).size(), 1u);
  // Without a limit and without an export the reply is the count alone; `data` may be absent or
  // empty.
  got = Rest("GET", "/api/v1/devices");
  EXPECT_EQ(got.json["total"], 4);
  EXPECT_TRUE(!got.json.contains("data") || got.json["data"].empty()) << got.body;
}

TEST_P(DevicesApi, AnUpdateKeepsTheSerialNumberCreationAndLastConnection) {
  // Gives n1 a last connection, which the PUT below leaves out. CheckWrite then has to copy it
  // from the stored row, or the device would read as offline afterwards.
  ASSERT_TRUE(datastore::UpdateDeviceLastConnection(Db(), ids_["n1"]));
  const rm::Device before = datastore::GetDevice(Db(), ids_["n1"]).value();
  ASSERT_TRUE(before.has_last_connection());
  ASSERT_TRUE(before.online());
  const std::string path = "/api/v1/devices/" + std::to_string(ids_["n1"]);
  auto got = Rest(
      "PUT", path,
      R"({"code":"n1","name":"renamed","serial_number":"other","group_id":)" + std::to_string(groups_["north"]) + "}");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["data"]["name"], "renamed");
  const rm::Device after = datastore::GetDevice(Db(), ids_["n1"]).value();
  // The request sent "other", but the stored serial number stands. CheckWrite has no part in this:
  // it deals only with the group and the last connection.
  EXPECT_EQ(after.serial_number(), "SN-n1");
  EXPECT_EQ(after.created_at().seconds(), before.created_at().seconds());
  EXPECT_EQ(after.last_connection().seconds(), before.last_connection().seconds());
  EXPECT_TRUE(after.online());

  // No group: stored without one, read without `group`.
  got = Rest("POST", "/api/v1/devices", R"({"code":"loose","group_id":0})");
  ASSERT_EQ(got.status, 200) << got.body;
  // The id is taken from the reply, as the store assigns it.
  const std::uint32_t loose = got.json["data"]["id"];
  got = Rest("GET", "/api/v1/devices/" + std::to_string(loose));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.json["data"]["group"].is_null()) << got.body;

  // A repeated code keeps the store's text.
  got = Rest("POST", "/api/v1/devices", R"({"code":"loose"})");
  // The duplicate is found by the store's write and not by a check before it, so it is answered as
  // a server error and not as a 400.
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_THAT(got.body, HasSubstr("cannot create device"));
}

// A TEST_P suite has no cases to run until it is instantiated.
DATASTORE_INSTANTIATE_STORE_TEST(DevicesApi);

}  // namespace
}  // namespace api::devices
