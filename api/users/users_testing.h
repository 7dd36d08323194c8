// The user service as its tests reach it: the real dispatcher with the product's services and
// authorisation rows, over REST through a listener's tree and the gateway, and over gRPC
// through an in-process channel of the real gRPC host. Both answer in the same form, the
// reply's REST JSON, so one table of cases runs on both.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Rurove/api/users/users.grpc.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "pkg/server/authz.h"

namespace datastore {
class Store;
}
namespace server {
class Dispatcher;
class GrpcTestPort;
}  // namespace server

namespace api::testing {
class RestClient;
}

namespace api::users::testing {

enum class Transport { Rest, Grpc };
inline constexpr Transport kTransports[] = {Transport::Rest, Transport::Grpc};
const char* Name(Transport t);

struct Answer {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;  // the status text on failure
  int http = 0;         // REST only
  nlohmann::json body;  // the reply as REST JSON on success
};

class Harness {
 public:
  // `permissions` stands in for the store's permission map when given.
  explicit Harness(std::shared_ptr<datastore::Store> store, server::PermissionMapFn permissions = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Each as the user `caller` (0: no token). The list takes the query's page, filter, export and
  // columns on the URL.
  Answer List(Transport t, std::uint32_t caller, const Rurove::model::Query& query);
  Answer Get(Transport t, std::uint32_t caller, std::uint32_t id);
  Answer Create(Transport t, std::uint32_t caller, const Rurove::model::User& user);
  Answer Update(Transport t, std::uint32_t caller, std::uint32_t id, const Rurove::model::User& user);
  Answer Delete(Transport t, std::uint32_t caller, std::uint32_t id);
  Answer MyUser(Transport t, std::uint32_t caller);

  // gRPC only: an update or create without `data`.
  Answer UpdateWithoutData(std::uint32_t caller, std::uint32_t id);

  server::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  Answer rest(std::uint32_t caller, std::string method, const std::string& target, std::string body);
  std::unique_ptr<grpc::ClientContext> context(std::uint32_t caller) const;
  Answer grpcAnswer(const grpc::Status& status, const google::protobuf::Message& reply) const;

  std::unique_ptr<server::Dispatcher> dispatcher_;
  std::unique_ptr<server::GrpcTestPort> server_;
  std::unique_ptr<Rurove::api::users::Users::Stub> stub_;
  std::unique_ptr<api::testing::RestClient> rest_;
};

// The ids of a list reply's `data`, in reply order.
std::vector<std::uint32_t> Ids(const nlohmann::json& list_reply);

}  // namespace api::users::testing
