// Tests of record services: the whole service table over a fresh, seeded store of one dialect,
// reached as clients reach it: REST requests through a listener's handler tree (CORS, router,
// gateway) and gRPC calls over a real channel, both ending in the one dispatcher with the
// product's authorisation table and the store's permission map.
//
//   class Things : public api::record::testing::ServiceTest {};
//   TEST_P(Things, Lists) {
//     const auto got = Rest("GET", "/api/v1/things?limit=10");
//     EXPECT_EQ(got.status, 200);
//     EXPECT_EQ(got.json["total"], 3);
//   }
//   DATASTORE_INSTANTIATE_STORE_TEST(Things);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "Rurove/model/useraccount.pb.h"
#include "api/services.h"
#include "datastore/executor.h"
#include "datastore/testing.h"
#include "pkg/server/authz.h"

namespace datastore {
class Store;
}
namespace grpc {
class Channel;
}  // namespace grpc
namespace server {
class Dispatcher;
class GrpcTestPort;
}  // namespace server

namespace api::testing {
class RestClient;
}

namespace api::record::testing {

inline constexpr std::string_view kTokenKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";

// What a REST request answered: the HTTP status, the body, and the body as JSON (null when it
// is not JSON).
struct RestAnswer {
  int status = 0;
  std::string body;
  nlohmann::json json;
};

// What a call answered, in one form for both transports: the status code and text of a failure
// (REST: from the error body), the reply as REST JSON on success (gRPC: printed with every
// plain field).
struct Answer {
  int code = 0;
  std::string message;
  nlohmann::json body;
};
std::ostream& operator<<(std::ostream& os, const Answer& a);

enum class Via : std::uint8_t { Rest, Grpc };
inline constexpr Via kVias[] = {Via::Rest, Via::Grpc};
const char* Name(Via via);

// A record service as clients name it: its REST route under "/api/v1/", its full gRPC service
// name, and the record's message name in the singular and the plural (its methods' names).
struct RecordService {
  std::string route, service, kind, plural;
};

class ServiceTest : public ::testing::TestWithParam<datastore::testing::Backend> {
 protected:
  ServiceTest();
  ~ServiceTest() override;
  void SetUp() override;
  void TearDown() override;

  // A bearer token of the user; the seeded administrator is user 1.
  static std::string TokenOf(std::uint32_t user);
  static std::string Admin() { return TokenOf(1); }

  // A new person with a login account of `profile` under policy 1; answers the user id.
  std::uint32_t Person(const std::string& code, std::uint32_t profile);

  // A user group under `parent` (0: at the top); answers its id.
  std::uint32_t Group(const std::string& code, std::uint32_t parent = 0);
  // Makes the person a member of the group.
  void Member(std::uint32_t person, std::uint32_t group);
  // A new person without an account, in `group` unless it is 0; answers the user id.
  std::uint32_t PersonWithoutAccount(const std::string& code, std::uint32_t group = 0);
  // A new person of code `username` in `groups` with an account of `profile` under policy 1 at
  // that terminal level, whose login name is `username`; answers the user id.
  std::uint32_t Login(const std::string& username, std::uint32_t profile, const std::vector<std::uint32_t>& groups,
                      Rurove::model::AdminDevice level = Rurove::model::USER);

  // The first sheet of an exported workbook (its bytes in base64) as openpyxl reads it: rows of
  // cell values; null when it cannot be read.
  static nlohmann::json FirstSheet(const std::string& base64);
  // A URL query parameter's value, percent-encoded.
  static std::string QueryValue(std::string_view value);

  // A REST request with the token (none when empty) and, for a body, a JSON content type.
  RestAnswer Rest(std::string_view method, std::string_view target, std::string_view body = {},
                  const std::string& token = Admin());

  // A gRPC call of the full method name over the channel; `reply` is filled on success.
  grpc::Status Grpc(std::string_view method, const google::protobuf::Message& request, google::protobuf::Message* reply,
                    const std::string& token = Admin());

  // Rest and Grpc answering in the one form; Grpc builds the method's request from its JSON form.
  Answer RestJson(std::string_view method, std::string_view target, std::string_view body = {},
                  const std::string& token = Admin());
  Answer GrpcJson(std::string_view method, const nlohmann::json& request, const std::string& token = Admin());

  // The record service's five methods over either transport, as the user `user` (the seeded
  // administrator by default). The list's query goes on the URL (REST) field by field, or
  // whole (gRPC).
  Answer List(Via via, const RecordService& s, const nlohmann::json& query, std::uint32_t user = 1);
  Answer GetOne(Via via, const RecordService& s, std::uint32_t id, std::uint32_t user = 1);
  Answer Create(Via via, const RecordService& s, const nlohmann::json& data, std::uint32_t user = 1);
  Answer Update(Via via, const RecordService& s, std::uint32_t id, const nlohmann::json& data, std::uint32_t user = 1);
  Answer Delete(Via via, const RecordService& s, std::uint32_t id, std::uint32_t user = 1);

  // A second server on the same database, as another process would run one: a store of its own
  // (its own pool and person holds), a dispatcher and a gRPC port. The calls a thread makes go to
  // it while an OnSecond of that thread lives.
  void OpenSecond();
  class OnSecond {
   public:
    OnSecond() { on_second_ = true; }
    ~OnSecond() { on_second_ = false; }
    OnSecond(const OnSecond&) = delete;
    OnSecond& operator=(const OnSecond&) = delete;
  };

  // The calls a thread makes while one lives ask the server to give up after `timeout` (REST:
  // the Grpc-Timeout header; gRPC: the call's deadline).
  class GivingUpAfter {
   public:
    explicit GivingUpAfter(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    ~GivingUpAfter() { timeout_.reset(); }
    GivingUpAfter(const GivingUpAfter&) = delete;
    GivingUpAfter& operator=(const GivingUpAfter&) = delete;
  };

  datastore::Executor& Db();
  const std::shared_ptr<datastore::Store>& Store() const { return store_; }
  const server::Dispatcher& Calls() const { return *dispatcher_; }

  // Set before SetUp, it stands in for the store's permission map (a caller's rights that no
  // fixed profile grants).
  server::PermissionMapFn permissions_;
  // Set before SetUp, what the services get besides the store and the token key (a worker
  // with lowered limits, for instance).
  api::Services services_;

 private:
  std::optional<datastore::testing::TestDatabase> database_;
  std::shared_ptr<datastore::Store> store_;
  std::unique_ptr<server::Dispatcher> dispatcher_;
  std::unique_ptr<server::GrpcTestPort> grpc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<api::testing::RestClient> rest_;
  std::unique_ptr<server::Dispatcher> Serve(const std::shared_ptr<datastore::Store>& store);
  // Gives the stored person `id` an account.
  void Account(std::uint32_t id, std::uint32_t profile, const std::string& username, Rurove::model::AdminDevice level);
  struct Second;
  std::unique_ptr<Second> second_;
  static inline thread_local bool on_second_ = false;
  static inline thread_local std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace api::record::testing
