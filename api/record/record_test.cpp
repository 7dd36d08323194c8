// The record service frame through its first five services: whole REST requests through a
// listener's tree and gRPC calls through the real gRPC server, both into the real dispatcher and
// a real store on both dialects.
#include "api/record/record.h"
#include "api/record/testing.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/authz.h"
#include "api/services.h"
#include "datastore/device.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/workcode.h"
#include "internal/pkg/text/text.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"

namespace api::record {
namespace {

using datastore::testing::Backend;
using json = nlohmann::json;
using testing::Answer;
using testing::Via;

// Drives five record services over REST and gRPC and checks the status, message and body of the
// answers. The kServices table holds what differs between the services, and Call turns one of its
// rows and a Verb into a request for either transport. Tests write through the same calls they
// check, so counts are compared with a total taken earlier in the test instead of a fixed number.
// Later tests call the dispatcher in process to inspect the reply message itself, and the last two
// run without a store.
const std::string kKey(testing::kTokenKey);
constexpr std::uint32_t kAdmin = 1;  // the seeded administrator

// One row of the table below. The route is the path segment after /api/v1/, while service, kind
// and plural are joined by rpc() into gRPC method names. not_found is compared with the whole
// message, so it must match the service's text letter for letter.
struct Svc {
  std::string route, service, kind, plural, not_found;
  std::string export_name;  // empty: the list does not export
  // True when the reply to an update carries the id sent in the body, false when it carries the id
  // of the path. The row written is the path's in both cases.
  bool update_echoes_body_id;

  // A valid record, unique by n.
  json Record(int n) const {
    json r{{"code", "C" + std::to_string(n)}, {"name", "N" + std::to_string(n)}};
    // Work codes also need a number of their own, because number 0 is already held by the seeded
    // row. Record(1) gives code C1, name N1 and number 1001.
    if (route == "workcodes") r["number"] = 1000 + n;
    return r;
  }
};

// The order matters: later tests take kServices[3] as the work codes and kServices[4] as the
// device groups, and assert the route so that a reordered table fails there at once.
const Svc kServices[] = {
    {"usercompanycategories", "Rurove.api.usercompanycategories.UserCompanyCategories", "UserCompanyCategory",
     "UserCompanyCategories", "UserCompanyCategory not found", "list.companyCategories", true},
    {"usercompanycontracts", "Rurove.api.usercompanycontracts.UserCompanyContracts", "UserCompanyContract",
     "UserCompanyContracts", "UserCompanyContract not found", "list.companyContracts", true},
    {"usercompanyplaces", "Rurove.api.usercompanyplaces.UserCompanyPlaces", "UserCompanyPlace", "UserCompanyPlaces",
     "UserCompanyPlace not found", "list.companyPlaces", true},
    {"workcodes", "Rurove.api.workcodes.Workcodes", "Workcode", "Workcodes", "Workcode not found", "", true},
    {"devicegroups", "Rurove.api.devicegroups.DeviceGroups", "DeviceGroup", "DeviceGroups", "Device group not found",
     "list.deviceGroups", false},
};

enum class Verb { List, Get, Create, Update, Delete };

// Builds the full gRPC method name. List and Get share the prefix Get and differ in plural or
// singular, and Create is called Set: the work codes give
// /Rurove.api.workcodes.Workcodes/GetWorkcodes for List and .../SetWorkcode for Create.
std::string rpc(const Svc& s, Verb v) {
  switch (v) {
    case Verb::List: return "/" + s.service + "/Get" + s.plural;
    case Verb::Get: return "/" + s.service + "/Get" + s.kind;
    case Verb::Create: return "/" + s.service + "/Set" + s.kind;
    case Verb::Update: return "/" + s.service + "/Update" + s.kind;
    case Verb::Delete: return "/" + s.service + "/Delete" + s.kind;
  }
  return {};
}

// Issues a token for the user id written in decimal, with kKey. The dispatcher built by hand in
// the test without a store is given the same key, which is why it accepts this token.
std::string bearer(std::uint32_t user) { return "Bearer " + server::IssueToken(std::to_string(user), kKey).value(); }

class RecordServices : public testing::ServiceTest {
 protected:
  // A REST request as the user, answered in the base's one form.
  Answer RestCall(const std::string& method, const std::string& target, const std::string& body = "",
                  std::uint32_t user = kAdmin) {
    return RestJson(method, target, body, TokenOf(user));
  }

  // One method of a service over either transport. `data` absent: no body (REST), no `data`
  // field (gRPC).
  Answer Call(Via via, const Svc& s, Verb verb, std::uint32_t id = 0, std::optional<json> data = std::nullopt,
              std::uint32_t user = kAdmin) {
    if (via == Via::Rest) {
      // The id goes into the path for Get, Update and Delete. List and Create use the bare
      // collection path, so an id passed with them has no effect.
      const std::string base = "/api/v1/" + s.route, one = base + "/" + std::to_string(id);
      const std::string body = data ? data->dump() : "";
      switch (verb) {
        // The limit must be given, since a list asked without one answers its total and no rows.
        case Verb::List: return RestCall("GET", base + "?limit=1000", "", user);
        case Verb::Get: return RestCall("GET", one, "", user);
        case Verb::Create: return RestCall("POST", base, body, user);
        case Verb::Update: return RestCall("PUT", one, body, user);
        case Verb::Delete: return RestCall("DELETE", one, "", user);
      }
    }
    json request = json::object();
    if (verb == Verb::List) request["limit"] = 1000;
    // Fields are set just for the verbs that use them. This lets a caller pass the same id and
    // record with whichever verb it loops over, as the rights test does, without sending a request
    // that has stray fields.
    if (verb == Verb::Get || verb == Verb::Update || verb == Verb::Delete) request["id"] = id;
    if (data && (verb == Verb::Create || verb == Verb::Update)) request["data"] = *data;
    return GrpcJson(rpc(s, verb), request, TokenOf(user));
  }

  // Counts a service's rows as the administrator, whatever transport is under test. The total
  // covers the whole list and not the page. A reply without a total gives -1, which cannot be
  // mistaken for an empty list.
  int Total(const Svc& s) {
    const Answer a = Call(Via::Rest, s, Verb::List);
    EXPECT_EQ(a.code, 0) << a;
    return a.body.value("total", -1);
  }
};

TEST_P(RecordServices, TheFiveMethodsAnswerAlikeOverRestAndGrpc) {
  for (const Via via : {Via::Rest, Via::Grpc}) {
    for (const Svc& s : kServices) {
      SCOPED_TRACE(s.route + (via == Via::Rest ? " over REST" : " over gRPC"));
      // Keeps the two passes' records apart: REST works with C1 and C3, gRPC with C101 and C103,
      // so neither pass can collide with a code or number of the other.
      const int base = via == Via::Rest ? 0 : 100;
      const int before = Total(s);

      // Create: the body's id is not the key.
      json record = s.Record(base + 1);
      record["id"] = 777;
      const Answer created = Call(via, s, Verb::Create, 0, record);
      // A fatal check, because the next line reads the id out of the reply's data, which a failed
      // call need not have.
      ASSERT_EQ(created.code, 0) << created;
      const std::uint32_t id = created.body["data"]["id"];
      EXPECT_NE(id, 777u);
      EXPECT_EQ(created.body["data"]["code"], record["code"]);

      const Answer got = Call(via, s, Verb::Get, id);
      ASSERT_EQ(got.code, 0) << got;
      EXPECT_EQ(got.body["data"]["id"], id);
      EXPECT_EQ(got.body["data"]["name"], record["name"]);

      // Missing ids: get and update answer the service's text, delete succeeds.
      for (const Verb verb : {Verb::Get, Verb::Update}) {
        // The record is sent with the update alone; Call ignores it for Get. Its code is otherwise
        // unused, so an update that wrongly inserted a row would not be stopped as a duplicate and
        // would show in the total below.
        const Answer missing = Call(via, s, verb, 999999, s.Record(base + 2));
        EXPECT_EQ(missing.code, grpc::StatusCode::NOT_FOUND) << missing;
        EXPECT_EQ(missing.message, s.not_found);
      }
      const Answer gone = Call(via, s, Verb::Delete, 999999);
      EXPECT_EQ(gone.code, 0) << gone;
      EXPECT_EQ(gone.body, json::object());
      EXPECT_EQ(Total(s), before + 1) << "an update of a missing id inserts nothing";

      // Update: the path names the row, whatever id the body carries.
      json changed = s.Record(base + 3);
      // Id 9 must belong to no row here. After the update, reading the path's id shows the new
      // code and reading 9 answers NOT_FOUND, which proves that the body's id neither selected nor
      // created a row.
      changed["id"] = 9;
      const Answer updated = Call(via, s, Verb::Update, id, changed);
      ASSERT_EQ(updated.code, 0) << updated;
      EXPECT_EQ(updated.body["data"]["id"], s.update_echoes_body_id ? 9u : id);
      EXPECT_EQ(Call(via, s, Verb::Get, id).body["data"]["code"], changed["code"]);
      EXPECT_EQ(Call(via, s, Verb::Get, 9).code, grpc::StatusCode::NOT_FOUND);

      // A second record with a code already held fails in the store, never NOT_FOUND.
      const Answer twice = Call(via, s, Verb::Create, 0, changed);
      EXPECT_EQ(twice.code, grpc::StatusCode::INTERNAL) << twice;
      EXPECT_TRUE(twice.message.starts_with("cannot create")) << twice;
      EXPECT_EQ(Total(s), before + 1);

      const Answer deleted = Call(via, s, Verb::Delete, id);
      EXPECT_EQ(deleted.code, 0) << deleted;
      EXPECT_EQ(deleted.body, json::object());
      EXPECT_EQ(Call(via, s, Verb::Get, id).code, grpc::StatusCode::NOT_FOUND);
      // The one row created is gone again, so the pass over the other transport starts from the
      // same count.
      EXPECT_EQ(Total(s), before);
    }
  }
}

TEST_P(RecordServices, RestDecodingOfIdsBodiesAndQueries) {
  for (const Svc& s : kServices) {
    SCOPED_TRACE(s.route);
    const std::string base = "/api/v1/" + s.route;
    // Rows up to id 31 at least.
    for (int n = 0; n < 32; ++n) ASSERT_EQ(Call(Via::Rest, s, Verb::Create, 0, s.Record(n)).code, 0);

    // A path id, the expected status code (0 is OK, 3 is INVALID_ARGUMENT) and the id of the row
    // that should come back. The last is read just when the code is 0.
    struct IdCase {
      std::string id;
      int code;
      std::uint32_t want;
    } ids[] = {
        {"010", 0, 8}, {"0x1F", 0, 31}, {"1_0", 0, 10}, {"-1", 3, 0}, {"4294967296", 3, 0}, {"", 3, 0}, {"+1", 3, 0},
    };
    // Ids are read with their base prefix: 010 is octal 8, 0x1F is 31, and 1_0 is 10 with the
    // underscore as a digit separator. A sign is refused even when it is a plus, and 4294967296 is
    // 2^32, one more than 32 bits hold. The 32 rows created above make sure that the accepted ids
    // exist.
    for (const IdCase& c : ids) {
      const Answer a = RestCall("GET", base + "/" + c.id);
      EXPECT_EQ(a.code, c.code) << c.id << ": " << a;
      if (c.code == 0)
        EXPECT_EQ(a.body["data"]["id"], c.want) << c.id;
      else
        EXPECT_TRUE(a.message.starts_with("type mismatch, parameter: id, error: ")) << c.id << ": " << a;
    }

    // Bodies: one JSON object; what follows it is not read.
    EXPECT_EQ(RestCall("POST", base, "null").code, grpc::StatusCode::INVALID_ARGUMENT);
    // Like null, an array is valid JSON but not an object, so both are refused as arguments before
    // a record is made of them.
    EXPECT_EQ(RestCall("POST", base, "[1]").code, grpc::StatusCode::INVALID_ARGUMENT);
    // Number 500 lies outside the 0 to 31 already created, so the insert cannot fail as a
    // duplicate and the answer depends on the decoding alone.
    json trailing = s.Record(500);
    const Answer t = RestCall("POST", base, trailing.dump() + " and more");
    ASSERT_EQ(t.code, 0) << t;
    EXPECT_EQ(t.body["data"]["code"], "C500");
    // A broken body is reported before a bad id.
    const Answer both = RestCall("PUT", base + "/x", "{");
    // Both the id x and the body { are bad. The id's error would start with "type mismatch", so
    // its absence shows which of the two is decoded first.
    EXPECT_EQ(both.code, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_FALSE(both.message.starts_with("type mismatch")) << both;

    // An empty body is a record with every field at its default: the work code's number 0 is
    // the seed's, and the second empty code of the others is a duplicate.
    const Answer empty = RestCall("POST", base, "");
    if (s.route == "workcodes") {
      EXPECT_EQ(empty.code, grpc::StatusCode::INTERNAL) << empty;
    } else {
      ASSERT_EQ(empty.code, 0) << empty;
      EXPECT_EQ(empty.body["data"]["code"], "");
      // A body of blanks counts as empty too: it is refused as a duplicate of the empty code just
      // stored, with INTERNAL, and not as malformed JSON with INVALID_ARGUMENT.
      EXPECT_EQ(RestCall("POST", base, "  ").code, grpc::StatusCode::INTERNAL);
    }

    // Query values.
    struct QueryCase {
      std::string query, message;  // a message ending in "*" is a prefix
    } queries[] = {
        {"limit=5&limit=6", "too many values for field \"limit\": 5, 6"},
        {"limit=-1", "parsing field \"limit\"*"},
        {"limit=0x10", "parsing field \"limit\"*"},
        {"export=XLS", "parsing field \"export\": \"XLS\" is not a valid value"},
        {"sorters=x", "parsing list \"sorters\": unsupported message type: \"Rurove.model.Sort\""},
        {"filters.property=x", "invalid path: \"filters\" is not a message"},
        {"limit=%zz", "invalid URL escape \"%zz\""},
    };
    for (const QueryCase& c : queries) {
      const Answer a = RestCall("GET", base + "?" + c.query);
      EXPECT_EQ(a.code, grpc::StatusCode::INVALID_ARGUMENT) << c.query << ": " << a;
      // The star is a marker of this table and is cut off before comparing. It is used where the
      // rest of the message is left open; the other messages are compared whole.
      if (c.message.ends_with('*'))
        EXPECT_TRUE(a.message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.query << ": " << a;
      else
        EXPECT_EQ(a.message, c.message) << c.query;
    }
    // Five rows show that the limit was read as 5 and ended at the semicolon, that the unknown
    // name foo did not fail the request, and that Limit with a capital did not replace limit. At
    // least 32 rows exist, so the page is full even from start 2.
    const Answer paged = RestCall("GET", base + "?limit=5;start=2&foo=1&Limit=9");
    ASSERT_EQ(paged.code, 0) << paged;
    EXPECT_EQ(paged.body["data"].size(), 5u);
    EXPECT_EQ(RestCall("GET", base).body["data"].size(), 0u) << "no limit: the total and no rows";
  }
}

TEST_P(RecordServices, ExportingListsAnswerTheirPageAsAWorkbook) {
  for (const Svc& s : kServices) {
    SCOPED_TRACE(s.route);
    // Three rows are the fewest that guarantee a full page for limit=2 with start=1, which the row
    // count of the sheet relies on.
    for (int n = 0; n < 3; ++n) ASSERT_EQ(Call(Via::Rest, s, Verb::Create, 0, s.Record(n)).code, 0);
    const std::string base = "/api/v1/" + s.route;
    const int total = Total(s);

    if (s.export_name.empty()) {
      // A plain list does not look at export or columns.
      const Answer a = RestCall("GET", base + "?limit=2&export=EXCEL&columns=name");
      ASSERT_EQ(a.code, 0) << a;
      EXPECT_EQ(a.body["data"].size(), 2u);
      EXPECT_FALSE(a.body.contains("export"));
      continue;
    }

    const Answer a = RestCall("GET", base + "?limit=2&start=1&export=EXCEL");
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(a.body["total"], total);
    // An export moves the rows into the workbook and leaves data as an empty array, while total
    // still counts the whole list and not the page.
    EXPECT_EQ(a.body["data"], json::array());
    const json& file = a.body["export"];
    EXPECT_EQ(file["filename"], s.export_name + ".xlsx");
    const auto bytes = text::DecodeBase64(file["data"].get<std::string>(), text::kStd);
    ASSERT_TRUE(bytes) << bytes.error();
    // The length counts the decoded bytes, not the base64 text. It is compared as a string because
    // protobuf's JSON form writes 64-bit integers as strings.
    EXPECT_EQ(file["length"], std::to_string(bytes->size()));
    const json sheet = FirstSheet(file["data"].get<std::string>());
    ASSERT_EQ(sheet.size(), 3u) << sheet.dump() << ": the header and the page of two";
    EXPECT_EQ(sheet[0][0], "Id");
    EXPECT_EQ(sheet[0][1], "Code");

    // The same by number, with chosen columns in the record's order, and an empty page.
    const Answer chosen = RestCall("GET", base + "?limit=1&export=1&columns=name&columns=id");
    ASSERT_EQ(chosen.code, 0) << chosen;
    const json few = FirstSheet(chosen.body["export"]["data"].get<std::string>());
    ASSERT_EQ(few.size(), 2u) << few.dump();
    EXPECT_EQ(few[0], json::array({"Id", "Name"}));
    const Answer none = RestCall("GET", base + "?limit=0&export=EXCEL");
    ASSERT_EQ(none.code, 0) << none;
    // Limit 0 empties the page but not the total, so the workbook keeps its header row and the
    // caller still learns how many records there are.
    EXPECT_EQ(none.body["total"], total);
    const json header = FirstSheet(none.body["export"]["data"].get<std::string>());
    EXPECT_EQ(header.size(), 1u) << header.dump();

    // A PDF is not written: the caller gets the same workbook, as from the logs and the reports.
    const Answer pdf = RestCall("GET", base + "?limit=2&start=1&export=PDF");
    ASSERT_EQ(pdf.code, 0) << pdf;
    EXPECT_EQ(pdf.body["total"], total);
    EXPECT_EQ(pdf.body["data"], json::array());
    EXPECT_EQ(pdf.body["export"]["filename"], s.export_name + ".xlsx");
    // Compared cell by cell with the sheet of the EXCEL request above, which works because both
    // ask for the same limit and start and nothing is written in between.
    EXPECT_EQ(FirstSheet(pdf.body["export"]["data"].get<std::string>()), sheet);
  }
}

TEST_P(RecordServices, RightsAreTheCallersBitsAlone) {
  const std::uint32_t nobody = Person("P3", 3);      // a profile without rights
  const std::uint32_t supervisor = Person("P2", 2);  // in no group
  // This person is deleted before the calls below, yet a token can still be made for the id. It
  // stands for a caller whose token outlives the account.
  const std::uint32_t gone = Person("GONE", 2);
  ASSERT_TRUE(datastore::Delete(Db(), datastore::UserAccountFamily(), gone));
  ASSERT_TRUE(datastore::DeleteUser(Db(), gone));
  for (const Svc& s : kServices) {
    SCOPED_TRACE(s.route);
    ASSERT_EQ(Call(Via::Rest, s, Verb::Create, 0, s.Record(1)).code, 0);
    const int total = Total(s);
    for (const Via via : {Via::Rest, Via::Grpc}) {
      for (const Verb verb : {Verb::List, Verb::Get, Verb::Create, Verb::Update, Verb::Delete}) {
        // The denial must come ahead of anything the request says, so it is expected whether or
        // not row 1 exists. Record 2 differs from the stored record 1, so a create that slipped
        // through would not be stopped as a duplicate and would raise the total.
        const Answer a = Call(via, s, verb, 1, s.Record(2), nobody);
        EXPECT_EQ(a.code, grpc::StatusCode::PERMISSION_DENIED) << rpc(s, verb) << ": " << a;
      }
    }
    EXPECT_EQ(Total(s), total) << "nothing was written";

    // The catalogues are everybody's reference data: a caller in no group lists them whole.
    if (s.route.starts_with("usercompany")) {
      // Compared with the administrator's total, so a list narrowed to the caller's own group
      // would be noticed.
      const Answer all = Call(Via::Rest, s, Verb::List, 0, std::nullopt, supervisor);
      ASSERT_EQ(all.code, 0) << all;
      EXPECT_EQ(all.body["total"], total);
      const Answer deleted = Call(Via::Rest, s, Verb::List, 0, std::nullopt, gone);
      EXPECT_EQ(deleted.code, grpc::StatusCode::UNAUTHENTICATED) << deleted;
      // The deleted caller is refused with the service's own not-found text in lower case, for
      // example "usercompanyplace not found".
      std::string lower = s.not_found;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char may hold.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(deleted.message, lower);
    }
  }
}

TEST_P(RecordServices, GrpcWritesWithoutDataStoreNothing) {
  for (const Svc& s : kServices) {
    SCOPED_TRACE(s.route);
    const Answer created = Call(Via::Rest, s, Verb::Create, 0, s.Record(1));
    ASSERT_EQ(created.code, 0) << created;
    const std::uint32_t id = created.body["data"]["id"];
    const int total = Total(s);

    // An absent data field is an error over gRPC, unlike an empty REST body, which is taken as a
    // record of defaults.
    EXPECT_EQ(Call(Via::Grpc, s, Verb::Create).code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(Total(s), total);
    // With both faults present, an unknown id and no data, the unknown id is the one reported. The
    // next update has a known id and therefore fails on the missing data.
    const Answer missing = Call(Via::Grpc, s, Verb::Update, 999999);
    EXPECT_EQ(missing.code, grpc::StatusCode::NOT_FOUND) << missing;
    EXPECT_EQ(missing.message, s.not_found);
    EXPECT_EQ(Call(Via::Grpc, s, Verb::Update, id).code, grpc::StatusCode::INTERNAL);
    // Read back to show that the failed update did not overwrite the row with empty fields.
    EXPECT_EQ(Call(Via::Rest, s, Verb::Get, id).body["data"]["code"], "C1");
  }
}

TEST_P(RecordServices, DeviceGroupsKeepTheirDevicesAndShowOneParent) {
  const Svc& groups = kServices[4];
  ASSERT_EQ(groups.route, "devicegroups");
  // Creates a group under the given parent, 0 for none, and returns its id. It uses EXPECT because
  // GoogleTest's ASSERT macros return without a value and cannot stand in a lambda that returns
  // one.
  auto make = [&](int n, std::uint32_t parent) {
    json g = groups.Record(n);
    g["parentId"] = parent;
    const Answer a = Call(Via::Rest, groups, Verb::Create, 0, g);
    EXPECT_EQ(a.code, 0) << a;
    return a.body["data"].value("id", 0u);
  };
  // Built from the top down, since each group needs the id of the one before it. The declarators
  // are evaluated from left to right, which makes this one statement enough.
  const std::uint32_t top = make(1, 0), middle = make(2, top), leaf = make(3, middle);

  const Answer read = Call(Via::Rest, groups, Verb::Get, leaf);
  ASSERT_EQ(read.code, 0) << read;
  // Reading the leaf brings its direct parent as a nested record. That parent names its own parent
  // by parentId alone, so top appears as an id and is not nested a second level down.
  const json& parent = read.body["data"]["parent"];
  EXPECT_EQ(parent["id"], middle);
  EXPECT_EQ(parent["code"], "C2");
  EXPECT_EQ(parent["parentId"], top);
  EXPECT_TRUE(!parent.contains("parent") || parent["parent"].is_null()) << parent.dump();

  // A device in the group holds it; once the device is gone the group goes too.
  Rurove::model::Device device;
  device.set_code("D1");
  device.set_group_id(middle);
  auto stored = datastore::CreateOrUpdateDevice(Db(), device, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().text;
  const Answer refused = Call(Via::Rest, groups, Verb::Delete, middle);
  EXPECT_EQ(refused.code, grpc::StatusCode::INTERNAL) << refused;
  // Just the start of the message is fixed; what follows the colon is left open, as the test runs
  // on both dialects.
  EXPECT_TRUE(refused.message.starts_with("cannot delete device group " + std::to_string(middle) + ": ")) << refused;
  EXPECT_EQ(Call(Via::Rest, groups, Verb::Get, middle).code, 0);
  ASSERT_TRUE(datastore::DeleteDevice(Db(), stored->id()));
  EXPECT_EQ(Call(Via::Rest, groups, Verb::Delete, middle).code, 0);
  // Deleting a group leaves its children alone: the leaf still carries the deleted group's id in
  // parentId, and the nested parent is null because there is no longer a row to show.
  const Answer orphan = Call(Via::Rest, groups, Verb::Get, leaf);
  EXPECT_EQ(orphan.body["data"]["parentId"], middle);
  EXPECT_TRUE(orphan.body["data"]["parent"].is_null()) << orphan;
}

// The RecordServices tests further down run as well, since GoogleTest applies an instantiation to
// the whole suite wherever its tests stand.
DATASTORE_INSTANTIATE_STORE_TEST(RecordServices);

// A list's records are read where the reply carries them: on the reply's own arena, which goes
// with the reply, not copied into it from a page of their own.
TEST_P(RecordServices, AListsRecordsAreBuiltOnTheReplysArena) {
  const Svc& workcodes = kServices[3];
  ASSERT_EQ(workcodes.route, "workcodes");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Call(Via::Grpc, workcodes, Verb::Create, 0, workcodes.Record(i)).code, 0);
  for (const std::string method :
       {"/Rurove.api.users.Users/GetUsers", "/Rurove.api.workcodes.Workcodes/GetWorkcodes"}) {
    SCOPED_TRACE(method);
    const server::Method* m = Calls().Find(method);
    ASSERT_NE(m, nullptr);
    server::Metadata md;
    md.emplace("authorization", "Bearer " + Admin());
    Rurove::model::Query everything;
    everything.set_limit(100);
    // Invoked in process because a client over gRPC would receive a parsed copy, whose memory says
    // nothing about where the server built the reply.
    const auto reply = Calls().Invoke(*m, everything, std::move(md), "ipv4:127.0.0.1:5000", std::nullopt);
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    google::protobuf::Arena* arena = reply.message->GetArena();
    // Must be checked first: a message on the heap has a null arena, so without this a reply and
    // records that are all on the heap would compare equal below and pass.
    ASSERT_NE(arena, nullptr);
    // The field is looked up by name and read by reflection, so the same loop serves both reply
    // types.
    const auto* data = reply.message->GetDescriptor()->FindFieldByName("data");
    const google::protobuf::Reflection* r = reply.message->GetReflection();
    // An empty list would skip the loop and prove nothing. The work codes were created above, and
    // the users include at least the seeded administrator.
    ASSERT_GT(r->FieldSize(*reply.message, data), 0);
    for (int i = 0; i < r->FieldSize(*reply.message, data); ++i)
      EXPECT_EQ(r->GetRepeatedMessage(*reply.message, data, i).GetArena(), arena) << i;
  }
}

// A gRPC list whose records no hook changes is sent as the store's bytes: every list answers the
// same message over gRPC as the chain builds in process, to the administrator (the bytes) and to
// a caller whose PIN is blanked (the messages).
TEST_P(RecordServices, AGrpcListAnswersTheMessageThatTheChainBuilds) {
  const Svc& workcodes = kServices[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Call(Via::Grpc, workcodes, Verb::Create, 0, workcodes.Record(i)).code, 0);
  const std::uint32_t reader = Person("reader", 2);
  int lists = 0;
  for (const server::Method* m : Calls().Methods()) {
    const auto* out = m->descriptor->output_type();
    const auto* data = out->FindFieldByName("data");
    // Picks the lists by shape and not by name: a method counts when it takes the common Query and
    // its reply has a repeated field called data. A new service of that shape is covered without a
    // change here.
    if (m->descriptor->input_type() != Rurove::model::Query::descriptor() || data == nullptr || !data->is_repeated())
      continue;
    ++lists;
    for (const std::uint32_t user : {kAdmin, reader}) {
      SCOPED_TRACE(m->name + " as user " + std::to_string(user));
      Rurove::model::Query everything;
      everything.set_limit(1000);
      server::Metadata md;
      md.emplace("authorization", bearer(user));
      // The reference answer, built by the dispatcher in process. The same query then goes through
      // the gRPC server with a token for the same user, so the two can differ just in how the
      // reply was sent.
      const auto built = Calls().Invoke(*m, everything, std::move(md), "ipv4:127.0.0.1:5000", std::nullopt);
      std::unique_ptr<google::protobuf::Message> sent(m->reply_prototype->New());
      const grpc::Status status = Grpc(m->name, everything, sent.get(), TokenOf(user));
      // Refusals must agree as well: a list that the reader may not see has to fail with the same
      // code and text both ways. There is no message to compare then, so the loop moves on.
      ASSERT_EQ(status.error_code(), built.status.error_code()) << status.error_message();
      EXPECT_EQ(status.error_message(), built.status.error_message());
      if (!status.ok()) continue;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sent, *built.message))
          << sent->DebugString() << "\nagainst\n"
          << built.message->DebugString();
      EXPECT_EQ(sent->ByteSizeLong(), built.message->ByteSizeLong());
    }
  }
  // Guards the filter above. If it stopped matching, the loop would compare nothing and the test
  // would still pass.
  EXPECT_GT(lists, 20);
}

// Without a store every method answers so, a delete included, and touches nothing else.
TEST(RecordFrame, WithoutAStoreEveryMethodSaysSo) {
  server::Dispatcher::Options o;
  o.token_key = kKey;
  o.rules.assign(AuthzTable().begin(), AuthzTable().end());
  // Grants all four low bits (15 is binary 1111) without reading a database, so calls get past the
  // rights check and the error seen is the missing store's.
  o.permissions = [](std::uint32_t id, std::int64_t) -> std::expected<model::PermissionMap, server::CallerError> {
    model::PermissionMap map;
    for (const char* key : {"users", "devices", "devicegroups"}) map.api[key] = 15;
    (void)id;
    return map;
  };
  server::Dispatcher dispatcher(std::move(o));
  api::Register(dispatcher, {.token_key = kKey});
  for (const Svc& s : kServices) {
    for (const Verb verb : {Verb::List, Verb::Get, Verb::Create, Verb::Update, Verb::Delete}) {
      const server::Method* m = dispatcher.Find(rpc(s, verb));
      ASSERT_NE(m, nullptr) << rpc(s, verb);
      server::Metadata md;
      md.emplace("authorization", bearer(7));
      // An empty request is enough for each verb, because the missing store is reported before a
      // zero id or absent data is looked at.
      const auto reply = dispatcher.Invoke(*m, *m->NewRequest(), std::move(md), "ipv4:127.0.0.1:5000", std::nullopt);
      EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL) << rpc(s, verb);
      EXPECT_EQ(reply.status.error_message(), "database has not been instanciated") << rpc(s, verb);
    }
  }
}

// A row that does not fit its schema is refused when it is registered, not when it is called.
TEST(RecordFrame, ARowThatDoesNotFitItsSchemaIsRefused) {
  server::Dispatcher dispatcher({});
  // The work codes' list has no export in its reply, so a row that names an export file for it
  // cannot be served.
  const Row<Rurove::model::Workcode> wrong_export{
      .service = "Rurove.api.workcodes.Workcodes",
      .store = FamilyOps<Rurove::model::Workcode, &datastore::WorkcodeFamily>(),
      .not_found = "Workcode not found",
      .export_name = "list.workcodes"};
  EXPECT_THROW(Register(dispatcher, nullptr, wrong_export), std::logic_error);
  // The record type is the device group while the service's messages carry work codes. Both types
  // compile, so the mismatch can be found just by comparing the row with the schema at
  // registration.
  const Row<Rurove::model::DeviceGroup> wrong_record{
      .service = "Rurove.api.workcodes.Workcodes",
      .store = FamilyOps<Rurove::model::DeviceGroup, &datastore::DeviceGroupFamily>(),
      .not_found = "x"};
  EXPECT_THROW(Register(dispatcher, nullptr, wrong_record), std::logic_error);
  // Not const like the two rows above, because the hook is assigned afterwards. The row is valid
  // without it; the scope hook alone makes registration throw, although it would return an empty
  // scope.
  Row<Rurove::model::Workcode> unscopable{.service = "Rurove.api.workcodes.Workcodes",
                                          .store = FamilyOps<Rurove::model::Workcode, &datastore::WorkcodeFamily>(),
                                          .not_found = "Workcode not found"};
  unscopable.hooks.scope = [](const model::Caller&, datastore::Executor&) -> datastore::Result<datastore::Scope> {
    return datastore::Scope{};
  };
  EXPECT_THROW(Register(dispatcher, nullptr, unscopable), std::logic_error);
}

}  // namespace
}  // namespace api::record
