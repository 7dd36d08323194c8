// The six contact-field services through the real dispatcher, the REST gateway and a gRPC
// server over the store, on both dialects: the frame's edge cases on every service, the
// records as stored, and the caller's rights and reach.
#include "api/field/field.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Rurove/api/field/addresses.pb.h"
#include "Rurove/api/field/emails.pb.h"
#include "Rurove/api/field/events.pb.h"
#include "Rurove/api/field/idcards.pb.h"
#include "Rurove/api/field/labels.pb.h"
#include "Rurove/api/field/phones.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/token.h"

namespace api::field {
namespace {

using datastore::testing::Backend;
using nlohmann::json;
namespace pb = google::protobuf;

// Tokens are issued by bearer() and checked by both dispatchers with this one key, so options()
// and bearer() must keep using the same constant; with two different keys the authenticated
// requests would be refused.
constexpr char kKey[] = "field-test-key";
constexpr std::uint32_t kAdministrator = 1;  // the seeded administrator, profile 1

// Unwraps a datastore result for the setup steps. On failure it throws the store's own error text,
// which ends the test at that point instead of letting it run on with a half-built fixture.
template <class T>
T must(datastore::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

// One service as a client sees it.
struct Service {
  // The plural form goes into the gRPC service path and into the list messages, such as
  // GetFieldPhonesResponse, so it has to match the proto names letter for letter.
  std::string name;       // "FieldPhones"
  // The singular form goes into the names of the write methods and their requests, such as
  // SetFieldPhone and UpdateFieldPhoneRequest.
  std::string kind;       // "FieldPhone"
  std::string route;      // "/api/v1/fieldphones"
  std::string not_found;  // "FieldPhone not found"
  // It must be the JSON name of a number, because field_body() writes the value without quotes.
  // Labels use "description" since the label record, as read back below, has no fieldLabelId.
  std::string marker;     // a number field that tells the test's records apart
  bool owned;             // the record has an owner
};

// The references below pick their entries by position, so a new service belongs at the end, or the
// indexes have to be changed with it.
const Service kServices[] = {
    {"FieldLabels", "FieldLabel", "/api/v1/fieldlabels", "FieldLabel not found", "description", false},
    {"FieldAddresses", "FieldAddress", "/api/v1/fieldaddresses", "FieldAddress not found", "fieldLabelId", true},
    {"FieldEmails", "FieldEmail", "/api/v1/fieldemails", "FieldEmail not found", "fieldLabelId", true},
    {"FieldEvents", "FieldEvent", "/api/v1/fieldevents", "FieldEvent not found", "fieldLabelId", true},
    {"FieldIDCards", "FieldIDCard", "/api/v1/fieldidcards", "FieldIDCard not found", "fieldLabelId", true},
    {"FieldPhones", "FieldPhone", "/api/v1/fieldphones", "FieldPhone not found", "fieldLabelId", true},
};
const Service& kLabels = kServices[0];
const Service& kAddresses = kServices[1];
const Service& kEmails = kServices[2];
const Service& kEvents = kServices[3];
const Service& kPhones = kServices[5];

// Builds the path gRPC uses on the wire: for kPhones and "SetFieldPhone" it gives
// "/Rurove.api.field.FieldPhones/SetFieldPhone".
std::string method(const Service& s, const std::string& rpc) { return "/Rurove.api.field." + s.name + "/" + rpc; }

// The constructor is deliberately not explicit, so rest() can return the helper's answer as it is.
// Json() parses on every call and throws when the body is not JSON.
struct Answer : testing::Answer {
  Answer(testing::Answer a) : testing::Answer(std::move(a)) {}
  json Json() const { return json::parse(body); }
};

// A field is zero when every value but the id holds its default.
bool zero(const json& record) {
  for (const auto& [key, value] : record.items()) {
    if (key == "id") continue;
    // Enums are expected by name, so an unset one is recognised by its "UNKNOWN_" prefix, and an
    // unset timestamp by the Unix epoch. A null, a list or a nested object matches no branch and
    // counts as not zero.
    const bool is_zero = (value.is_number() && value == 0) || (value.is_boolean() && !value) ||
                         (value.is_string() && (value == "" || value.get<std::string>().starts_with("UNKNOWN_") ||
                                                value == "1970-01-01T00:00:00Z"));
    if (!is_zero) return false;
  }
  return true;
}

// Each test gets a database of its own, so ids start at 1 in every table the tests fill through
// the services. The tests depend on this: a create answers only "{}", and they predict the new id
// by counting their own creates.
class FieldServices : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // A skip here leaves the members below empty while TearDown still runs, which is why TearDown
    // must cope with a null store_.
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    database_.emplace(must(datastore::testing::TestDatabase::Reserve(GetParam())));
    store_ = std::make_shared<datastore::Store>();
    ASSERT_TRUE(store_->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store_->Update());  // with the seed: the administrator and the three profiles
    // The store has to exist by now, because options() hands store_ to StorePermissions. Both
    // dispatchers get equal options, so a token from bearer() works on either.
    dispatcher_ = std::make_unique<server::Dispatcher>(options());
    api::Register(*dispatcher_, {.store = store_});
    // The same services without a store; callers are still resolved from the real one.
    storeless_ = std::make_unique<server::Dispatcher>(options());
    api::Register(*storeless_, {});
    // The port is given the dispatcher by reference, so gRPC and REST calls reach the same
    // services and the same rows, and the dispatcher must outlive the port.
    grpc_ = std::make_unique<server::GrpcTestPort>(*dispatcher_);
    channel_ = grpc_->Channel();
  }

  // Takes things down in the reverse order of SetUp: the channel before its server, the server
  // before the dispatcher it refers to, and both dispatchers before the store is closed. The
  // database goes last, once nothing is connected to it.
  void TearDown() override {
    channel_.reset();
    grpc_.reset();
    storeless_.reset();
    dispatcher_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    database_.reset();
  }

  // Rights are looked up in the real store for both dispatchers, so what a caller may do follows
  // from the account rows person() writes, even on the dispatcher whose services have no store.
  server::Dispatcher::Options options() {
    server::Dispatcher::Options o;
    o.token_key = kKey;
    o.rules.assign(AuthzTable().begin(), AuthzTable().end());
    o.permissions = StorePermissions(store_);
    return o;
  }

  // The caller's user id travels as decimal text inside the token, so the id returned by person()
  // is all a test needs to act as that person.
  static std::string bearer(std::uint32_t caller) {
    return "Bearer " + server::IssueToken(std::to_string(caller), kKey).value();
  }

  // One request through a listener's REST tree; `caller` 0 sends no token.
  Answer rest(std::uint32_t caller, std::string verb, const std::string& target, std::string body = "",
              const server::Dispatcher* dispatcher = nullptr) {
    // A null dispatcher stands for the one with the store; tests pass storeless_ explicitly. The
    // path goes through the REST gateway, so the body is JSON and errors come back as HTTP
    // statuses with a JSON body.
    return testing::Rest(dispatcher ? dispatcher : dispatcher_.get(), caller == 0 ? "" : bearer(caller),
                         std::move(verb), target, std::move(body));
  }

  // One unary gRPC call of `full_method` on the server's channel, the reply parsed into `reply`.
  grpc::Status call(std::uint32_t caller, const std::string& full_method, const pb::Message& request,
                    pb::Message* reply = nullptr) {
    // The generic stub sends raw bytes to a method named at run time, so this one helper serves
    // all six services without a generated stub for each.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    if (caller != 0) context.AddMetadata("authorization", bearer(caller));
    const std::string bytes = request.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    // The stub reports completion through a callback on another thread. Waiting on the future
    // keeps the context, the buffers and the promise, which all live on this stack frame, alive
    // until the call has ended.
    std::promise<grpc::Status> done;
    auto finished = done.get_future();
    stub.UnaryCall(&context, full_method, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    grpc::Status status = finished.get();
    // On an error status the reply is left untouched, so callers check the status before reading
    // it.
    if (status.ok() && reply != nullptr) {
      // A received buffer may be split over several slices, so they are joined before parsing.
      std::vector<grpc::Slice> slices;
      EXPECT_TRUE(out.Dump(&slices).ok());
      std::string all;
      for (const grpc::Slice& s : slices) all.append(reinterpret_cast<const char*>(s.begin()), s.size());
      EXPECT_TRUE(reply->ParseFromString(all));
    }
    return status;
  }

  // The administrator's view of a service's records: total and the records by id.
  json all(const Service& s, const std::string& query = "") {
    // The limit is set well above the number of rows the tests create, so "data" holds every
    // record. The extra query is appended after it and therefore has to begin with "&".
    const Answer a = rest(kAdministrator, "GET", s.route + "?limit=1000" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json();
  }
  // Reads "total", which counts the matching rows whatever the size of the page.
  int count(const Service& s) { return all(s)["total"].get<int>(); }
  // Use this for records that must exist: anything but a 200 is recorded as a failure. Tests that
  // expect a 404 call rest() directly.
  json one(const Service& s, std::uint32_t id) {
    const Answer a = rest(kAdministrator, "GET", s.route + "/" + std::to_string(id));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json()["data"];
  }

  // Groups, people and accounts are written straight to the datastore through this pool, past the
  // dispatcher and its rights checks.
  datastore::Pool& db() { return store_->db(); }

  // A parent of 0 makes a top-level group; any other value must be the id of a group stored
  // earlier. The code doubles as the name.
  std::uint32_t group(const std::string& code, std::uint32_t parent = 0) {
    Rurove::model::UserGroup g;
    g.set_code(code);
    g.set_name(code);
    g.set_parent_id(parent);
    return must(datastore::WriteRecord(db(), datastore::UserGroupFamily(), g)).id();
  }

  // A person in `groups`, with an account of `profile` unless it is 0.
  std::uint32_t person(const std::string& code, std::vector<std::uint32_t> groups, std::uint32_t profile = 0) {
    Rurove::model::User u;
    u.set_code(code);
    u.set_name_first(code);
    u.set_enabled(true);
    for (std::uint32_t g : groups) u.add_groups_id(g);
    // The user is written before the account because the account takes the id the database gives
    // the user.
    const std::uint32_t id = must(datastore::CreateOrUpdateUser(db(), u, std::nullopt)).id();
    if (profile != 0) {
      // The account shares the user's id, and that same id is what bearer() puts in the token. A
      // person left without an account serves in these tests as an owner of fields, not as a
      // caller.
      Rurove::model::UserAccount a;
      a.set_id(id);
      a.set_profile_id(profile);
      a.set_policy_id(1);
      a.set_username("login-" + code);
      must(datastore::CreateOrUpdateUserAccount(db(), a, std::nullopt));
    }
    return id;
  }

  std::optional<datastore::testing::TestDatabase> database_;
  std::shared_ptr<datastore::Store> store_;
  std::unique_ptr<server::Dispatcher> dispatcher_, storeless_;
  std::unique_ptr<server::GrpcTestPort> grpc_;
  std::shared_ptr<grpc::Channel> channel_;
};

// For kPhones and 3 this gives {"fieldLabelId":3}; for kLabels, {"description":3}.
std::string field_body(const Service& s, int marker) {
  return R"({")" + s.marker + R"(":)" + std::to_string(marker) + "}";
}

// Runs one script against each service in turn. The steps build on one another: 31 records, then
// an empty one as id 32, then its deletion, so the counts further down hold only in this order.
TEST_P(FieldServices, EveryServiceFollowsTheFrame) {
  for (const Service& s : kServices) {
    SCOPED_TRACE(s.name);
    // The marker of each record equals the id it is expected to get, so a record read back shows
    // which row was reached. There are 31 because the cases below need rows 0x1F (16 + 15 = 31)
    // and 017 (8 + 7 = 15).
    for (int i = 1; i <= 31; ++i) {
      const Answer created = rest(kAdministrator, "POST", s.route, field_body(s, i));
      ASSERT_EQ(created.status, 200) << created.body;
      ASSERT_EQ(created.body, "{}");  // the new id is never returned
    }
    // Left open after "error: " on purpose: it is compared as a prefix, so the parser's own
    // wording behind it may vary.
    const std::string mismatch = R"({"code":3,"message":"type mismatch, parameter: id, error: )";
    // The table is rebuilt for each service because targets and messages depend on it. 4294967296
    // is 2^32, one more than a 32-bit unsigned id can hold. Deleting a missing id succeeds, while
    // reading or updating one answers 404. The refused creates must leave no row, which the count
    // after the loop confirms.
    struct Case {
      const char* what;
      std::uint32_t caller;
      std::string verb, target, body;
      int status;
      std::string want;  // the whole body, or with a leading "~" its beginning
    } cases[] = {
        {"id in hex", kAdministrator, "GET", s.route + "/0x1F", "", 200, "~{\"data\":{\"id\":31,"},
        {"id in octal", kAdministrator, "GET", s.route + "/017", "", 200, "~{\"data\":{\"id\":15,"},
        {"id out of range", kAdministrator, "GET", s.route + "/4294967296", "", 400, "~" + mismatch},
        {"id not a number", kAdministrator, "GET", s.route + "/abc", "", 400, "~" + mismatch},
        {"empty id", kAdministrator, "GET", s.route + "/", "", 400, "~" + mismatch},
        {"limit in hex", kAdministrator, "GET", s.route + "?limit=0x10", "", 400, "~{\"code\":3,"},
        {"limit twice", kAdministrator, "GET", s.route + "?limit=1&limit=2", "", 400,
         "~{\"code\":3,\"message\":\"too many values for field \\\"limit\\\""},
        {"parameter filters", kAdministrator, "GET", s.route + "?filters=", "", 400, "~{\"code\":3,"},
        {"missing id", kAdministrator, "GET", s.route + "/999", "", 404,
         R"({"code":5,"message":")" + s.not_found + R"(","details":[]})"},
        {"update of a missing id", kAdministrator, "PUT", s.route + "/999", "{}", 404,
         R"({"code":5,"message":")" + s.not_found + R"(","details":[]})"},
        {"delete of a missing id", kAdministrator, "DELETE", s.route + "/999", "", 200, "{}"},
        {"null body", kAdministrator, "POST", s.route, "null", 400, "~{\"code\":3,"},
        {"list body", kAdministrator, "POST", s.route, "[]", 400, "~{\"code\":3,"},
        {"no token", 0, "GET", s.route, "", 401, "~{\"code\":16,"},
        {"no token to create", 0, "POST", s.route, "{}", 401, "~{\"code\":16,"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Answer a = rest(c.caller, c.verb, c.target, c.body);
      EXPECT_EQ(a.status, c.status) << a.body;
      if (c.want.starts_with('~'))
        EXPECT_TRUE(a.body.starts_with(c.want.substr(1))) << a.body;
      else
        EXPECT_EQ(a.body, c.want);
    }
    // Marker and id agree at both rows, so ids were handed out in creation order, and the later
    // steps may address rows by number.
    EXPECT_EQ(one(s, 31)[s.marker], 31);
    EXPECT_EQ(one(s, 15)[s.marker], 15);
    EXPECT_EQ(count(s), 31) << "nothing refused was stored";

    // Unknown parameters are ignored; an export is not made, the page comes as usual.
    for (const std::string query : {"?color=red&limit=3", "?export=EXCEL&limit=3", "?export=1&columns=id&limit=3"}) {
      SCOPED_TRACE(query);
      const Answer a = rest(kAdministrator, "GET", s.route + query);
      ASSERT_EQ(a.status, 200) << a.body;
      const json got = a.Json();
      // Comparing the whole key set catches an extra member as well as a missing one. The total
      // stays 31 although the page holds three records.
      std::set<std::string> keys;
      for (const auto& [k, v] : got.items()) keys.insert(k);
      EXPECT_EQ(keys, (std::set<std::string>{"total", "data"}));
      EXPECT_EQ(got["total"], 31);
      EXPECT_EQ(got["data"].size(), 3u);
    }
    const json none =
        rest(kAdministrator, "GET",
             s.route + "?filter=" +
                 "%5B%7B%22property%22%3A%22id%22%2C%22value%22%3A%22999%22%2C%22operator%22%3A%22%3D%22%7D%5D")
            .Json();
    // An empty result still carries both members: the zero total and the empty list are written
    // out rather than omitted.
    EXPECT_EQ(none, json::parse(R"({"total":0,"data":[]})"));

    // An empty body stores a record of zero values.
    ASSERT_EQ(rest(kAdministrator, "POST", s.route, "").body, "{}");
    // Id 32 follows directly on the 31 creates, so this also relies on the refused creates not
    // having used up an id.
    const json empty = one(s, 32);
    EXPECT_EQ(empty["id"], 32);
    EXPECT_TRUE(zero(empty)) << empty.dump();

    // The path's id chooses the row, not the body's.
    ASSERT_EQ(rest(kAdministrator, "PUT", s.route + "/7", R"({"id":9,")" + s.marker + R"(":700})").body, "{}");
    EXPECT_EQ(one(s, 7)[s.marker], 700);
    EXPECT_EQ(one(s, 9)[s.marker], 9);

    // gRPC: create and update without a record store nothing.
    const pb::Descriptor* create =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("Rurove.api.field.Set" + s.kind + "Request");
    const pb::Descriptor* update =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("Rurove.api.field.Update" + s.kind + "Request");
    // The generated pool answers null for a type name it does not know, and the factory below
    // needs a real descriptor, so a wrong name must stop the test here.
    ASSERT_NE(create, nullptr);
    ASSERT_NE(update, nullptr);
    // The prototype is shared and belongs to the factory; New() makes a separate message that the
    // caller owns. Nothing is set on it, so the request carries no record.
    std::unique_ptr<pb::Message> bare(pb::MessageFactory::generated_factory()->GetPrototype(create)->New());
    EXPECT_EQ(call(kAdministrator, method(s, "Set" + s.kind), *bare).error_code(), grpc::StatusCode::INTERNAL);
    std::unique_ptr<pb::Message> bare_update(pb::MessageFactory::generated_factory()->GetPrototype(update)->New());
    // Row 7 exists, so the INTERNAL answer comes from the missing record and not from the lookup
    // of the id.
    bare_update->GetReflection()->SetUInt32(bare_update.get(), update->FindFieldByName("id"), 7);
    EXPECT_EQ(call(kAdministrator, method(s, "Update" + s.kind), *bare_update).error_code(),
              grpc::StatusCode::INTERNAL);
    // The same request with an id that does not exist answers NOT_FOUND instead, so the row is
    // looked up before the missing record is noticed.
    bare_update->GetReflection()->SetUInt32(bare_update.get(), update->FindFieldByName("id"), 999);
    const grpc::Status missing = call(kAdministrator, method(s, "Update" + s.kind), *bare_update);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(missing.error_message(), s.not_found);
    // 32 is the first 31 plus the record made from an empty body. Row 7 still holds 700, so the
    // update without a record did not clear it either.
    EXPECT_EQ(count(s), 32);
    EXPECT_EQ(one(s, 7)[s.marker], 700);

    // The list over gRPC, and the delete over REST.
    const pb::Descriptor* list_reply =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("Rurove.api.field.Get" + s.name + "Response");
    ASSERT_NE(list_reply, nullptr);
    std::unique_ptr<pb::Message> listed(pb::MessageFactory::generated_factory()->GetPrototype(list_reply)->New());
    Rurove::model::Query page;
    page.set_limit(5);
    ASSERT_TRUE(call(kAdministrator, method(s, "Get" + s.name), page, listed.get()).ok());
    // Reflection is used because the reply type differs by service. The accessors must fit the
    // field kinds: GetInt32 needs a singular int32 and FieldSize a repeated field, otherwise
    // protobuf aborts the process.
    EXPECT_EQ(listed->GetReflection()->GetInt32(*listed, list_reply->FindFieldByName("total")), 32);
    EXPECT_EQ(listed->GetReflection()->FieldSize(*listed, list_reply->FindFieldByName("data")), 5);
    EXPECT_EQ(rest(kAdministrator, "DELETE", s.route + "/32").body, "{}");
    EXPECT_EQ(rest(kAdministrator, "GET", s.route + "/32").status, 404);
    EXPECT_EQ(count(s), 31);

    // Without a store every method answers so, and nothing else happens.
    for (const auto& [verb, target, body] :
         std::initializer_list<std::tuple<std::string, std::string, std::string>>{{"GET", s.route, ""},
                                                                                  {"GET", s.route + "/1", ""},
                                                                                  {"POST", s.route, "{}"},
                                                                                  {"PUT", s.route + "/1", "{}"},
                                                                                  {"DELETE", s.route + "/1", ""}}) {
      SCOPED_TRACE(verb);
      const Answer a = rest(kAdministrator, verb, target, body, storeless_.get());
      // The answer is 500 and not 401 or 403 because the caller is still resolved from the real
      // store; the request passes the rights check and fails only for want of a store.
      EXPECT_EQ(a.status, 500);
      // Compared in full, so the wording is part of what clients may rely on.
      EXPECT_EQ(a.body, R"({"code":13,"message":"database has not been instanciated","details":[]})");
    }
    EXPECT_EQ(count(s), 31);
  }
}

// The administrator makes every request here. That caller has no group scope, so the owner check
// before a write returns early, and owners and labels are stored as given, even when no such row
// exists.
TEST_P(FieldServices, RecordsAreStoredAsSent) {
  const std::uint32_t ann = person("ann", {}), bob = person("bob", {});
  // Both conditions must hold. After e-mail 1 moves to bob below, this filter finds one record; if
  // either condition were enough, bob's would match on its object type and the count would stay 2.
  const std::string ann_filter = R"([{"property":"object_type","value":"1","operator":"="},)"
                                 R"({"property":"object_id","value":")" +
                                 std::to_string(ann) + R"(","operator":"="}])";
  // Lists one service over gRPC in ascending id order, so data(0) is the record created first. It
  // returns the base message type, and callers cast it to the response class of the service they
  // asked for.
  auto owned_by = [&](const Service& s, const std::string& filter) {
    Rurove::model::Query q;
    q.set_filter(filter);
    q.set_sort(R"([{"property":"id","direction":"asc"}])");
    q.set_limit(100);
    const pb::Descriptor* reply =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("Rurove.api.field.Get" + s.name + "Response");
    std::unique_ptr<pb::Message> got(pb::MessageFactory::generated_factory()->GetPrototype(reply)->New());
    const grpc::Status status = call(kAdministrator, method(s, "Get" + s.name), q, got.get());
    EXPECT_TRUE(status.ok()) << status.error_message();
    return got;
  };

  // Labels: one catalogue; the e-mail labels are those of type 2, the phone labels of type 1.
  for (const char* body : {R"({"type":"EMAIL","name":"work","regex":"^.+@.+$","description":7})",
                           R"({"type":"PHONE","name":"mobile"})", R"({"type":1,"name":"desk"})"})
    ASSERT_EQ(rest(kAdministrator, "POST", kLabels.route, body).body, "{}");
  // One phone label was sent as "PHONE" and the other as the number 1. Both match the filter on 1
  // and both read back by name, so the two spellings store the same value.
  const json phone_labels = rest(kAdministrator, "GET",
                                 kLabels.route +
                                     "?filter=%5B%7B%22property%22%3A%22type%22%2C%22value%22%3A%221%22%2C"
                                     "%22operator%22%3A%22%3D%22%7D%5D")
                                .Json();
  EXPECT_EQ(phone_labels["total"], 2);
  for (const json& l : phone_labels["data"]) EXPECT_EQ(l["type"], "PHONE");
  const std::uint32_t work = 1;  // the first label
  EXPECT_EQ(one(kLabels, work),
            json::parse(R"({"id":1,"type":"EMAIL","name":"work","regex":"^.+@.+$","description":7})"));

  // A created e-mail is found by listing its owner, under the id the database gave it.
  ASSERT_EQ(rest(kAdministrator, "POST", kEmails.route,
                 R"({"id":555,"objectType":"IDENTITY1","objectId":)" + std::to_string(ann) +
                     R"(,"fieldLabelId":1,"email":"Ann@Example.org","emailCannonical":"x","asDefault":true})")
                .body,
            "{}");
  ASSERT_EQ(rest(kAdministrator, "POST", kEmails.route,
                 R"({"objectType":1,"objectId":)" + std::to_string(ann) +
                     R"(,"fieldLabelId":1,"email":"ann@home.example","asDefault":true})")
                .body,
            "{}");
  auto emails = owned_by(kEmails, ann_filter);
  // This reference points into the message that emails owns, so emails has to stay in scope while
  // it is used.
  auto& ann_emails = static_cast<Rurove::api::field::GetFieldEmailsResponse&>(*emails);
  ASSERT_EQ(ann_emails.total(), 2);
  // The body asked for id 555, but the database assigned 1; the lookup of 555 further down
  // confirms that no row was stored under it.
  EXPECT_EQ(ann_emails.data(0).id(), 1u);
  EXPECT_EQ(ann_emails.data(0).email(), "Ann@Example.org");
  EXPECT_EQ(ann_emails.data(0).email_cannonical(), "x");  // never derived from the address
  // Two defaults of one owner are both kept.
  EXPECT_TRUE(ann_emails.data(0).as_default());
  EXPECT_TRUE(ann_emails.data(1).as_default());
  EXPECT_EQ(rest(kAdministrator, "GET", kEmails.route + "/555").status, 404);

  // An update that leaves a value out clears it, and may move the field to another owner and label.
  ASSERT_EQ(rest(kAdministrator, "PUT", kEmails.route + "/1",
                 R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(bob) + R"(,"fieldLabelId":2})")
                .body,
            "{}");
  // The whole record is compared, so the address, its second form and the default flag must all
  // have returned to their zero values. Label 2 is a phone label and is accepted on an e-mail.
  EXPECT_EQ(one(kEmails, 1), json::parse(R"({"id":1,"objectType":"IDENTITY1","objectId":)" + std::to_string(bob) +
                                         R"(,"fieldLabelId":2,"email":"","emailCannonical":"","asDefault":false})"));
  EXPECT_EQ(static_cast<Rurove::api::field::GetFieldEmailsResponse&>(*owned_by(kEmails, ann_filter)).total(), 1);

  // A phone naming an e-mail label, or a label that is not there.
  ASSERT_EQ(rest(kAdministrator, "POST", kPhones.route,
                 R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(ann) +
                     R"(,"fieldLabelId":1,"country":34,"phone":"600","extension":"12"})")
                .body,
            "{}");
  ASSERT_EQ(rest(kAdministrator, "POST", kPhones.route,
                 R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(ann) + R"(,"fieldLabelId":4242})")
                .body,
            "{}");
  EXPECT_EQ(one(kPhones, 1), json::parse(R"({"id":1,"objectType":"IDENTITY1","objectId":)" + std::to_string(ann) +
                                         R"(,"fieldLabelId":1,"country":34,"phone":"600","extension":"12",)"
                                         R"("asDefault":false})"));
  // The label id is not checked against the catalogue on a write: phone 1 names an e-mail label,
  // and this one a label that was never created.
  EXPECT_EQ(one(kPhones, 2)["fieldLabelId"], 4242);
  // Deleting a label leaves the e-mails that name it.
  ASSERT_EQ(rest(kAdministrator, "DELETE", kLabels.route + "/1").body, "{}");
  EXPECT_EQ(rest(kAdministrator, "GET", kLabels.route + "/1").status, 404);
  EXPECT_EQ(one(kEmails, 2)["fieldLabelId"], 1);

  // An event without a date reads back as the Unix epoch; one with a date keeps it.
  ASSERT_EQ(rest(kAdministrator, "POST", kEvents.route,
                 R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(ann) + "}")
                .body,
            "{}");
  EXPECT_EQ(one(kEvents, 1)["event"], "1970-01-01T00:00:00Z");
  ASSERT_EQ(rest(kAdministrator, "PUT", kEvents.route + "/1", R"({"event":"2021-03-04T05:06:07Z"})").body, "{}");
  EXPECT_EQ(one(kEvents, 1)["event"], "2021-03-04T05:06:07Z");
  // An update replaces the whole record, so leaving the date out resets it to the epoch instead of
  // keeping the one from 2021.
  ASSERT_EQ(rest(kAdministrator, "PUT", kEvents.route + "/1", R"({"objectId":7})").body, "{}");
  EXPECT_EQ(one(kEvents, 1)["event"], "1970-01-01T00:00:00Z");

  // An address of nobody.
  ASSERT_EQ(rest(kAdministrator, "POST", kAddresses.route,
                 R"({"objectType":"IDENTITY1","objectId":98765,"street":"Calle Mayor 1","city":"Soria"})")
                .body,
            "{}");
  // No user has this id. The write passes because the owner is looked up only for callers with a
  // group scope.
  EXPECT_EQ(one(kAddresses, 1)["objectId"], 98765);
  EXPECT_EQ(one(kAddresses, 1)["city"], "Soria");

  // Sorting and filtering on the field's own bare columns, the id among them.
  const json by_id =
      rest(kAdministrator, "GET",
           kPhones.route + "?limit=10&sort=%5B%7B%22property%22%3A%22id%22%2C%22direction%22%3A%22desc%22%7D%5D")
          .Json();
  ASSERT_EQ(by_id["data"].size(), 2u);
  EXPECT_EQ(by_id["data"][0]["id"], 2);
}

// Checks the reach rules on stored fields and on the owners that writes name. The sections share
// one set of rows, so the totals near the end depend on the writes made, and refused, before them.
TEST_P(FieldServices, PeoplesFieldsFollowTheCallersGroups) {
  // The numbers are group codes, not database ids. g41 takes g4's id as its parent, so it must
  // come after g4 in this list.
  const std::uint32_t g4 = group("g4"), g7 = group("g7"), g41 = group("g41", g4), g9 = group("g9");
  // Each person stands for one case: p4 and p7 directly in a supervised group, p41 in a child
  // group, p9 outside, p47 in two supervised groups at once, and p0 in no group.
  const std::uint32_t p4 = person("p4", {g4}), p7 = person("p7", {g7}), p41 = person("p41", {g41}),
                      p9 = person("p9", {g9}), p47 = person("p47", {g4, g7}), p0 = person("p0", {});
  // Profile 2 may use the services but reaches people through its groups; profile 3, given to
  // "third" below, has no right on "users". The callers own no fields themselves, so they do not
  // add to the counts.
  const std::uint32_t supervisor = person("sup", {g4, g7}, 2);
  const std::uint32_t lonely = person("lonely", {}, 2);
  const std::uint32_t third = person("third", {g4}, 3);

  // The administrator files one address and one phone per person, and one address of an owner
  // that is not an identity.
  std::map<std::uint32_t, std::uint32_t> address_of, phone_of;  // owner -> field id
  // Creates do not return ids, so they are predicted. Each turn of the loop adds one address and
  // one phone to tables that start empty, so one counter fits both: p4 gets 1, p7 gets 2, up to 6
  // for p0.
  std::uint32_t next = 1;
  for (std::uint32_t p : {p4, p7, p41, p9, p47, p0}) {
    const std::string owner = R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(p) + "}";
    ASSERT_EQ(rest(kAdministrator, "POST", kAddresses.route, owner).body, "{}");
    ASSERT_EQ(rest(kAdministrator, "POST", kPhones.route, owner).body, "{}");
    address_of[p] = phone_of[p] = next++;
  }
  ASSERT_EQ(
      rest(kAdministrator, "POST", kAddresses.route, R"({"objectType":0,"objectId":)" + std::to_string(p4) + "}").body,
      "{}");
  // The counter stands at 7 after six people. This address carries p4's number but another object
  // type, so a scope that compared the owner number alone would wrongly take it for one of p4's
  // fields.
  const std::uint32_t not_an_identity = next;
  ASSERT_EQ(rest(kAdministrator, "POST", kLabels.route, R"({"type":"ADDRESS","name":"home"})").body, "{}");

  // A multiset keeps repeats, so p47, who belongs to two of the supervisor's groups, would appear
  // twice if the scope matched a field once per membership.
  auto owners = [](const json& list) {
    std::multiset<std::uint32_t> out;
    for (const json& r : list["data"]) out.insert(r["objectId"].get<std::uint32_t>());
    return out;
  };
  auto ids = [](const json& list) {
    std::set<std::uint32_t> out;
    for (const json& r : list["data"]) out.insert(r["id"].get<std::uint32_t>());
    return out;
  };

  // The administrator sees everything.
  EXPECT_EQ(all(kAddresses)["total"], 7);

  // Profile 3 has no right on "users": refused everywhere, and nothing changes.
  for (const Service& s : kServices) {
    SCOPED_TRACE(s.name);
    for (const auto& [verb, target, body] : std::initializer_list<std::tuple<std::string, std::string, std::string>>{
             {"GET", s.route, ""},
             {"GET", s.route + "/1", ""},
             {"POST", s.route, R"({"objectType":1,"objectId":)" + std::to_string(p4) + "}"},
             {"PUT", s.route + "/1", "{}"},
             {"DELETE", s.route + "/1", ""}}) {
      SCOPED_TRACE(verb);
      const Answer a = rest(third, verb, target, body);
      // "third" is in g4 and so shares a group with p4; the refusal rests on the missing right and
      // not on reach, which would answer 404. Labels are refused too, because they ask for the
      // same "users" right.
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_TRUE(a.body.starts_with(R"({"code":7,)")) << a.body;
    }
    EXPECT_EQ(call(third, method(s, "Get" + s.name), Rurove::model::Query()).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
  }
  EXPECT_EQ(all(kAddresses)["total"], 7);
  EXPECT_EQ(all(kLabels)["total"], 1);

  // A supervisor of 4 and 7 lists the fields of people in 4, 7 and 41 (a child of 4), each once,
  // and nothing a client filter adds widens that.
  const std::multiset<std::uint32_t> reached = {p4, p7, p41, p47};
  const Answer listed = rest(supervisor, "GET", kAddresses.route + "?limit=100");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Four of the seven addresses remain: those of p9 and p0 are out of reach, and the one with the
  // other object type is left out although it carries p4's number.
  EXPECT_EQ(owners(listed.Json()), reached);
  EXPECT_EQ(listed.Json()["total"], 4);
  // Both conditions are joined with OR. Were they merged flat into the scope's own conditions,
  // p9's address would slip in; the scope has to apply on top of the client's filter as a whole.
  const std::string either = R"([{"property":"object_id","value":")" + std::to_string(p9) +
                             R"(","operator":"=","condition":"OR"},{"property":"object_id","value":")" +
                             std::to_string(p4) + R"(","operator":"=","condition":"OR"}])";
  Rurove::model::Query with_or;
  with_or.set_filter(either);
  with_or.set_limit(100);
  Rurove::api::field::GetFieldAddressesResponse via_grpc;
  ASSERT_TRUE(call(supervisor, method(kAddresses, "GetFieldAddresses"), with_or, &via_grpc).ok());
  // One match: p4's own address. p9 is out of reach, and the second address with p4's number is
  // not an identity's.
  ASSERT_EQ(via_grpc.total(), 1);
  EXPECT_EQ(via_grpc.data(0).object_id(), p4);
  Rurove::api::field::GetFieldPhonesResponse phones;
  ASSERT_TRUE(call(supervisor, method(kPhones, "GetFieldPhones"), Rurove::model::Query(), &phones).ok());
  EXPECT_EQ(phones.total(), 4);

  // One field outside: not there for get and update, a delete that deletes nothing.
  const std::string outside_phone = kPhones.route + "/" + std::to_string(phone_of[p9]);
  // The body is the same as for an id that does not exist, so the caller cannot tell the two
  // apart.
  EXPECT_EQ(rest(supervisor, "GET", outside_phone).body, R"({"code":5,"message":"FieldPhone not found","details":[]})");
  EXPECT_EQ(rest(supervisor, "GET", kAddresses.route + "/" + std::to_string(not_an_identity)).status, 404);
  // The new owner, p4, is within reach, so the refusal has to come from the owner already stored.
  // If only the new owner were checked, a supervisor could take over p9's phone by renaming its
  // owner.
  EXPECT_EQ(rest(supervisor, "PUT", outside_phone,
                 R"({"objectType":1,"objectId":)" + std::to_string(p4) + R"(,"phone":"taken"})")
                .body,
            R"({"code":5,"message":"FieldPhone not found","details":[]})");
  EXPECT_EQ(rest(supervisor, "DELETE", outside_phone).body, "{}");
  // The administrator reads the row whole to show that neither the refused update nor the delete,
  // which answered "{}", touched it.
  EXPECT_EQ(one(kPhones, phone_of[p9]), json::parse(R"({"id":)" + std::to_string(phone_of[p9]) +
                                                    R"(,"objectType":"IDENTITY1","objectId":)" + std::to_string(p9) +
                                                    R"(,"fieldLabelId":0,"country":0,"phone":"","extension":"",)"
                                                    R"("asDefault":false})"));
  Rurove::api::field::GetFieldPhoneRequest get;
  get.set_id(phone_of[p9]);
  const grpc::Status hidden = call(supervisor, method(kPhones, "GetFieldPhone"), get);
  EXPECT_EQ(hidden.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(hidden.error_message(), "FieldPhone not found");

  // Inside: read, changed and deleted as usual.
  const std::string inside_phone = kPhones.route + "/" + std::to_string(phone_of[p41]);
  EXPECT_EQ(rest(supervisor, "GET", inside_phone).status, 200);
  EXPECT_EQ(rest(supervisor, "PUT", inside_phone,
                 R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(p41) + R"(,"phone":"41"})")
                .body,
            "{}");
  EXPECT_EQ(one(kPhones, phone_of[p41])["phone"], "41");

  // A write naming an owner outside: "User not found", and nothing is stored.
  const std::string user_not_found = R"({"code":5,"message":"User not found","details":[]})";
  // Three owners get the same answer: a real person outside the groups, an id with no user, and
  // p4's number under another object type, which is refused before any user is looked up. The
  // middle one is wrapped in std::string because a braced list in a range-for needs elements of
  // one type.
  for (const std::string& owner : {R"("objectType":"IDENTITY1","objectId":)" + std::to_string(p9),
                                   std::string(R"("objectType":"IDENTITY1","objectId":4242)"),
                                   R"("objectType":0,"objectId":)" + std::to_string(p4)}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(rest(supervisor, "POST", kPhones.route, "{" + owner + R"(,"phone":"new"})").body, user_not_found);
    // The stored phone belongs to p41, who is within reach, so here it is the newly named owner
    // that causes the refusal.
    EXPECT_EQ(rest(supervisor, "PUT", inside_phone, "{" + owner + R"(,"phone":"moved"})").body, user_not_found);
  }
  Rurove::api::field::SetFieldEmailRequest outside_email;
  outside_email.mutable_data()->set_object_type(Rurove::model::IDENTITY1);
  outside_email.mutable_data()->set_object_id(p9);
  const grpc::Status refused = call(supervisor, method(kEmails, "SetFieldEmail"), outside_email);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(refused.error_message(), "User not found");
  // Still the six phones filed at the start: the three refused creates added none.
  EXPECT_EQ(count(kPhones), 6);
  EXPECT_EQ(count(kEmails), 0);
  EXPECT_EQ(one(kPhones, phone_of[p41])["objectId"], p41);
  EXPECT_EQ(one(kPhones, phone_of[p41])["phone"], "41");

  // An owner within reach is written, the child group's people included.
  EXPECT_EQ(rest(supervisor, "POST", kPhones.route,
                 R"({"objectType":"IDENTITY1","objectId":)" + std::to_string(p41) + R"(,"phone":"new"})")
                .body,
            "{}");
  EXPECT_EQ(count(kPhones), 7);
  // A delete out of reach also answers "{}", so the administrator's 404 on the next line is what
  // proves that the row is gone.
  EXPECT_EQ(rest(supervisor, "DELETE", inside_phone).body, "{}");
  EXPECT_EQ(rest(kAdministrator, "GET", inside_phone).status, 404);

  // Labels are everybody's.
  EXPECT_EQ(rest(supervisor, "GET", kLabels.route).Json()["total"], 1);

  // A supervisor of no group reaches nobody's fields, but every label.
  EXPECT_EQ(rest(lonely, "GET", kAddresses.route).Json(), json::parse(R"({"total":0,"data":[]})"));
  // A caller without groups has an empty scope, which means nobody, and an OR condition from the
  // client must not turn it into one that matches rows. OwnerScope returns early for the same
  // reason, before adding its object type condition.
  EXPECT_EQ(rest(lonely, "GET",
                 kAddresses.route + "?filter=" + "%5B%7B%22property%22%3A%22object_id%22%2C%22value%22%3A%22" +
                     std::to_string(p4) + "%22%2C%22operator%22%3A%22%3D%22%2C%22condition%22%3A%22OR%22%7D%5D")
                .Json()["total"],
            0);
  // The address exists, so the 404 comes from reach alone.
  EXPECT_EQ(rest(lonely, "GET", kAddresses.route + "/" + std::to_string(address_of[p4])).status, 404);
  EXPECT_EQ(rest(lonely, "POST", kAddresses.route, R"({"objectType":1,"objectId":)" + std::to_string(p4) + "}").body,
            user_not_found);
  // Labels carry no owner hooks, so a caller with the "users" right sees the whole catalogue even
  // without a group.
  EXPECT_EQ(ids(rest(lonely, "GET", kLabels.route + "?limit=100").Json()), (std::set<std::uint32_t>{1}));
  EXPECT_EQ(all(kAddresses)["total"], 7);
}

// Value-parameterised tests run only for the backends they are instantiated with, each receiving
// its backend through GetParam().
DATASTORE_INSTANTIATE_STORE_TEST(FieldServices);

}  // namespace
}  // namespace api::field
