#include "api/record/testing.h"

#include <future>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>

#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/token.h"

namespace api::record::testing {

ServiceTest::ServiceTest() = default;
ServiceTest::~ServiceTest() = default;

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

  server::Dispatcher::Options options;
  options.token_key = std::string(kTokenKey);
  options.rules.assign(AuthzTable().begin(), AuthzTable().end());
  options.permissions = permissions_ ? permissions_ : StorePermissions(store_);
  dispatcher_ = std::make_unique<server::Dispatcher>(std::move(options));
  Register(*dispatcher_, {.token_key = std::string(kTokenKey), .store = store_});

  grpc_ = server::BuildGrpcServer(*dispatcher_);
  channel_ = grpc_->InProcessChannel(grpc::ChannelArguments());
  rest_ = std::make_unique<api::testing::RestClient>(dispatcher_.get());
}

void ServiceTest::TearDown() {
  rest_.reset();
  channel_.reset();
  if (grpc_) grpc_->Shutdown();
  grpc_.reset();
  dispatcher_.reset();
  if (store_) (void)store_->Close();
  store_.reset();
  database_.reset();
}

std::string ServiceTest::TokenOf(std::uint32_t user) {
  return server::IssueToken(std::to_string(user), std::string(kTokenKey)).value();
}

std::uint32_t ServiceTest::Person(const std::string& code, std::uint32_t profile) {
  Rurove::model::User u;
  u.set_code(code);
  auto user = datastore::SetUser(Db(), u);
  EXPECT_TRUE(user) << user.error().text;
  if (!user) return 0;
  Rurove::model::UserAccount a;
  a.set_id(user->id());
  a.set_profile_id(profile);
  a.set_policy_id(1);
  a.set_username("login" + code);
  auto account = datastore::SetUserAccount(Db(), a);
  EXPECT_TRUE(account) << account.error().text;
  return user->id();
}

RestAnswer ServiceTest::Rest(std::string_view method, std::string_view target, std::string_view body,
                             const std::string& token) {
  const api::testing::Answer answer =
      rest_->Send(token.empty() ? "" : "Bearer " + token, std::string(method), std::string(target), std::string(body));
  RestAnswer a{answer.status, answer.body, {}};
  a.json = nlohmann::json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

grpc::Status ServiceTest::Grpc(std::string_view method, const google::protobuf::Message& request,
                               google::protobuf::Message* reply, const std::string& token) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  if (!token.empty()) context.AddMetadata("authorization", "Bearer " + token);
  std::string bytes;
  request.SerializeToString(&bytes);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer in(&slice, 1), out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, std::string(method), grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  if (status.ok() && reply != nullptr) {
    grpc::Slice whole;
    if (!out.DumpToSingleSlice(&whole).ok() || !reply->ParseFromArray(whole.begin(), static_cast<int>(whole.size())))
      return grpc::Status(grpc::StatusCode::DATA_LOSS, "the reply does not parse");
  }
  return status;
}

datastore::Executor& ServiceTest::Db() { return store_->db(); }

}  // namespace api::record::testing
