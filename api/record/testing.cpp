/*
 * Runs a whole server for a test and sends it calls over REST or gRPC. SetUp reserves a database,
 * opens and seeds a store on it, and puts a dispatcher with both clients in front; OpenSecond adds
 * another store and dispatcher on the same database. The person, account and group helpers write
 * to the first store directly, past the dispatcher and its rules. List, GetOne, Create, Update and
 * Delete choose a transport and go through RestJson or GrpcJson to Rest or Grpc, where the
 * thread's server choice and timeout are applied.
 */
#include "api/record/testing.h"

#include <future>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "Rurove/model/usergroup.pb.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "api/testing/sheet.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "internal/pkg/text/text.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/token.h"
#include "tests/fixtures/tempdir.h"

namespace api::record::testing {

struct ServiceTest::Second {
  std::shared_ptr<datastore::Store> store;
  std::unique_ptr<server::Dispatcher> dispatcher;
  std::unique_ptr<server::GrpcTestPort> grpc;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::testing::RestClient> rest;
};

// Defined here, where Second and the types the header only forward-declares are complete, which
// the unique_ptr members need in order to be destroyed.
ServiceTest::ServiceTest() = default;
ServiceTest::~ServiceTest() = default;

// A failed ASSERT returns at once, so the members after it stay null; TearDown copes with that.
void ServiceTest::SetUp() {
  DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
  auto database = datastore::testing::TestDatabase::Reserve(GetParam());
  ASSERT_TRUE(database) << database.error().text;
  database_.emplace(std::move(*database));
  store_ = std::make_shared<datastore::Store>();
  auto opened = store_->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()});
  ASSERT_TRUE(opened) << opened.error().text;
  auto updated = store_->Update();  // the schema and the seed of a new store
  ASSERT_TRUE(updated) << updated.error().text;
  dispatcher_ = Serve(store_);
  grpc_ = std::make_unique<server::GrpcTestPort>(*dispatcher_);
  channel_ = grpc_->Channel();
  rest_ = std::make_unique<api::testing::RestClient>(dispatcher_.get());
}

std::unique_ptr<server::Dispatcher> ServiceTest::Serve(const std::shared_ptr<datastore::Store>& store) {
  server::Dispatcher::Options options;
  // Both servers get the key that TokenOf signs with, so one token fits either.
  options.token_key = std::string(kTokenKey);
  options.rules.assign(AuthzTable().begin(), AuthzTable().end());
  options.permissions = permissions_ ? permissions_ : StorePermissions(store);
  auto dispatcher = std::make_unique<server::Dispatcher>(std::move(options));
  // A copy, so that each server sets its own store while `services_` keeps what the test gave.
  api::Services services = services_;
  services.token_key = std::string(kTokenKey);
  services.store = store;
  Register(*dispatcher, services);
  return dispatcher;
}

// There is no Update call here, since SetUp has already brought the schema and seed to this
// database. `second_` is set in the last step, so when Open fails it stays null and calls keep
// going to the first server.
void ServiceTest::OpenSecond() {
  auto second = std::make_unique<Second>();
  second->store = std::make_shared<datastore::Store>();
  auto opened =
      second->store->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()});
  ASSERT_TRUE(opened) << opened.error().text;
  second->dispatcher = Serve(second->store);
  second->grpc = std::make_unique<server::GrpcTestPort>(*second->dispatcher);
  second->channel = second->grpc->Channel();
  second->rest = std::make_unique<api::testing::RestClient>(second->dispatcher.get());
  second_ = std::move(second);
}

// Works from the outside in: the REST client and the gRPC port were built on the dispatcher, so
// they go before it, and both stores are closed before the database they share is released. After
// a skipped SetUp `store_` is null, hence the check.
void ServiceTest::TearDown() {
  if (second_) {
    second_->rest.reset();
    second_->channel.reset();
    second_->grpc.reset();
    second_->dispatcher.reset();
    (void)second_->store->Close();
    second_.reset();
  }
  rest_.reset();
  channel_.reset();
  grpc_.reset();
  dispatcher_.reset();
  if (store_) (void)store_->Close();
  store_.reset();
  database_.reset();
}

std::string ServiceTest::TokenOf(std::uint32_t user) {
  return server::IssueToken(std::to_string(user), std::string(kTokenKey)).value();
}

// Unlike in Login, the login name is not the code itself: code "7" gives the username "login7". A
// person that cannot be stored fails the test but does not stop it, and the answer is 0.
std::uint32_t ServiceTest::Person(const std::string& code, std::uint32_t profile) {
  Rurove::model::User u;
  u.set_code(code);
  auto user = datastore::CreateOrUpdateUser(Db(), u, std::nullopt);
  EXPECT_TRUE(user) << user.error().text;
  if (!user) return 0;
  Account(user->id(), profile, "login" + code, Rurove::model::USER);
  return user->id();
}

void ServiceTest::Account(std::uint32_t id, std::uint32_t profile, const std::string& username,
                          Rurove::model::AdminDevice level) {
  Rurove::model::UserAccount a;
  a.set_id(id);
  a.set_profile_id(profile);
  a.set_policy_id(1);
  a.set_admin_device(level);
  a.set_username(username);
  auto account = datastore::CreateOrUpdateUserAccount(Db(), a, std::nullopt);
  EXPECT_TRUE(account) << account.error().text;
}

std::uint32_t ServiceTest::Login(const std::string& username, std::uint32_t profile,
                                 const std::vector<std::uint32_t>& groups, Rurove::model::AdminDevice level) {
  const std::uint32_t id = PersonWithoutAccount(username);
  for (const std::uint32_t g : groups) Member(id, g);
  Account(id, profile, username, level);
  return id;
}

std::uint32_t ServiceTest::Group(const std::string& code, std::uint32_t parent) {
  Rurove::model::UserGroup g;
  g.set_code(code);
  g.set_name(code);
  g.set_parent_id(parent);
  auto got = datastore::WriteRecord(Db(), datastore::UserGroupFamily(), g);
  EXPECT_TRUE(got) << got.error().text;
  return got ? got->id() : 0;
}

void ServiceTest::Member(std::uint32_t person, std::uint32_t group) {
  auto r = Db().Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)",
                     {datastore::Value(person), datastore::Value(group)});
  EXPECT_TRUE(r) << r.error().text;
}

std::uint32_t ServiceTest::PersonWithoutAccount(const std::string& code, std::uint32_t group) {
  Rurove::model::User u;
  u.set_code(code);
  auto user = datastore::CreateOrUpdateUser(Db(), u, std::nullopt);
  EXPECT_TRUE(user) << user.error().text;
  if (!user) return 0;
  if (group != 0) Member(user->id(), group);
  return user->id();
}

// The temporary directory lives until the return value has been built, giving SheetValues a place
// to work in. Text that is not base64 fails the test and gives null.
nlohmann::json ServiceTest::FirstSheet(const std::string& base64) {
  const auto bytes = text::DecodeBase64(base64, text::kStd);
  EXPECT_TRUE(bytes) << bytes.error();
  if (!bytes) return nullptr;
  const fixtures::TempDir dir("record-sheet");
  return api::testing::SheetValues(*bytes, dir.path());
}

// Works byte by byte, so a UTF-8 character outside ASCII becomes several escapes. For example, "a
// b+1" gives "a%20b%2B1"; left bare, a plus or an ampersand could be read as part of the query's
// syntax.
std::string ServiceTest::QueryValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += plain ? std::string(1, c) : "%" + text::HexEncode(std::string_view(&c, 1), text::HexCase::kUpper);
  }
  return out;
}

RestAnswer ServiceTest::Rest(std::string_view method, std::string_view target, std::string_view body,
                             const std::string& token) {
  // The second server is used only if this thread holds an OnSecond and OpenSecond has succeeded;
  // otherwise the call goes to the first.
  const api::testing::Answer answer = (on_second_ && second_ ? *second_->rest : *rest_)
                                          .Send(token.empty() ? "" : "Bearer " + token, std::string(method),
                                                std::string(target), std::string(body), timeout_);
  RestAnswer a{answer.status, answer.body, {}};
  // Parsing without exceptions yields a discarded value for an empty or non-JSON body, which is
  // then turned into a plain null that tests can compare.
  a.json = nlohmann::json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

grpc::Status ServiceTest::Grpc(std::string_view method, const google::protobuf::Message& request,
                               google::protobuf::Message* reply, const std::string& token) {
  grpc::GenericStub stub(on_second_ && second_ ? second_->channel : channel_);
  grpc::ClientContext context;
  if (!token.empty()) context.AddMetadata("authorization", "Bearer " + token);
  if (timeout_) context.set_deadline(std::chrono::system_clock::now() + *timeout_);
  std::string bytes;
  request.SerializeToString(&bytes);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer in(&slice, 1), out;
  std::promise<grpc::Status> done;
  // The call is asynchronous, but waiting on the promise keeps `context`, `in` and `out`, which it
  // uses by pointer, alive until it has finished.
  stub.UnaryCall(&context, std::string(method), grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  // `reply` is left alone when the call fails; an OK answer whose bytes do not fit the message is
  // reported as DATA_LOSS.
  if (status.ok() && reply != nullptr) {
    grpc::Slice whole;
    if (!out.DumpToSingleSlice(&whole).ok() || !reply->ParseFromArray(whole.begin(), static_cast<int>(whole.size())))
      return grpc::Status(grpc::StatusCode::DATA_LOSS, "the reply does not parse");
  }
  return status;
}

// Only status 200 counts as success and leaves the code at 0. An error body without a code gives
// -1, which cannot be mistaken for OK, and a body that is not a JSON object becomes the message as
// it stands.
Answer ServiceTest::RestJson(std::string_view method, std::string_view target, std::string_view body,
                             const std::string& token) {
  const RestAnswer r = Rest(method, target, body, token);
  Answer a;
  if (r.status == 200) {
    a.body = r.json;
  } else {
    a.code = r.json.is_object() ? r.json.value("code", -1) : -1;
    a.message = r.json.is_object() ? r.json.value("message", "") : r.body;
  }
  return a;
}

Answer ServiceTest::GrpcJson(std::string_view method, const nlohmann::json& request, const std::string& token) {
  namespace pb = google::protobuf;
  // The method must start with a slash. "/a.B/GetC" loses it, is split at the last slash and
  // looked up as "a.B.GetC", the dotted form the descriptor pool uses.
  const std::string name(method.substr(1));
  const std::size_t slash = name.rfind('/');
  const pb::MethodDescriptor* m =
      pb::DescriptorPool::generated_pool()->FindMethodByName(name.substr(0, slash) + "." + name.substr(slash + 1));
  if (m == nullptr) return {grpc::StatusCode::UNIMPLEMENTED, "no method " + name, nullptr};
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  std::unique_ptr<pb::Message> in(factory->GetPrototype(m->input_type())->New());
  std::unique_ptr<pb::Message> out(factory->GetPrototype(m->output_type())->New());
  if (auto s = pb::util::JsonStringToMessage(request.dump(), in.get()); !s.ok())
    return {grpc::StatusCode::INVALID_ARGUMENT, std::string(s.message()), nullptr};
  const grpc::Status status = Grpc(method, *in, out.get(), token);
  Answer a{status.error_code(), status.error_message(), nullptr};
  if (status.ok()) {
    pb::util::JsonPrintOptions options;
    // Without this, fields at their default, such as a total of 0, would be missing from the JSON.
    options.always_print_primitive_fields = true;
    std::string text;
    (void)pb::util::MessageToJsonString(*out, &text, options);
    a.body = nlohmann::json::parse(text, nullptr, false);
  }
  return a;
}

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "code " << a.code << " \"" << a.message << "\" " << a.body.dump();
}

const char* Name(Via via) { return via == Via::Rest ? "REST" : "gRPC"; }

Answer ServiceTest::List(Via via, const RecordService& s, const nlohmann::json& query, std::uint32_t user) {
  const std::string token = TokenOf(user);
  if (via == Via::Grpc) return GrpcJson("/" + s.service + "/Get" + s.plural, query, token);
  std::string target = "/api/v1/" + s.route;
  // The first field follows '?', the later ones '&'. {"limit": 10, "name": "a b"} gives
  // "?limit=10&name=a%20b": strings go in without quotes, other values as their JSON text.
  char separator = '?';
  for (const auto& [key, value] : query.items()) {
    target += separator + key + "=" + QueryValue(value.is_string() ? value.get<std::string>() : value.dump());
    separator = '&';
  }
  return RestJson("GET", target, "", token);
}

Answer ServiceTest::GetOne(Via via, const RecordService& s, std::uint32_t id, std::uint32_t user) {
  const std::string token = TokenOf(user);
  if (via == Via::Grpc) return GrpcJson("/" + s.service + "/Get" + s.kind, {{"id", id}}, token);
  return RestJson("GET", "/api/v1/" + s.route + "/" + std::to_string(id), "", token);
}

// gRPC wraps the record in `data` and calls the method "Set" plus the kind, while REST posts the
// record as the whole body.
Answer ServiceTest::Create(Via via, const RecordService& s, const nlohmann::json& data, std::uint32_t user) {
  const std::string token = TokenOf(user);
  if (via == Via::Grpc) return GrpcJson("/" + s.service + "/Set" + s.kind, {{"data", data}}, token);
  return RestJson("POST", "/api/v1/" + s.route, data.dump(), token);
}

Answer ServiceTest::Update(Via via, const RecordService& s, std::uint32_t id, const nlohmann::json& data,
                           std::uint32_t user) {
  const std::string token = TokenOf(user);
  if (via == Via::Grpc) return GrpcJson("/" + s.service + "/Update" + s.kind, {{"id", id}, {"data", data}}, token);
  return RestJson("PUT", "/api/v1/" + s.route + "/" + std::to_string(id), data.dump(), token);
}

Answer ServiceTest::Delete(Via via, const RecordService& s, std::uint32_t id, std::uint32_t user) {
  const std::string token = TokenOf(user);
  if (via == Via::Grpc) return GrpcJson("/" + s.service + "/Delete" + s.kind, {{"id", id}}, token);
  return RestJson("DELETE", "/api/v1/" + s.route + "/" + std::to_string(id), "", token);
}

// This stays the first server's store even while an OnSecond lives, and it can be used only
// between SetUp and TearDown.
datastore::Executor& ServiceTest::Db() { return store_->db(); }

}  // namespace api::record::testing
