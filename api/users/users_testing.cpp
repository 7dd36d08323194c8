/*
 * Lets a test make the same user call over REST or gRPC and compare the outcome in one form. A
 * harness builds one dispatcher with the user service on the given store and puts both a REST
 * client and a gRPC port in front of it. Each call issues a token for the caller's id, sends the
 * request over the chosen transport and folds the reply into an Answer with a gRPC code, a message
 * and a JSON body. Caller 0 sends no token.
 */
#include "api/users/users_testing.h"

#include <google/protobuf/util/json_util.h>

#include <cctype>
#include <stdexcept>

#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "internal/pkg/text/text.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/token.h"

namespace api::users::testing {
namespace {

// Tokens are issued with the same key the dispatcher and the services receive; with different keys
// the callers would not be recognised.
constexpr char kKey[] = "users-test-token-key";

// Zeros and empty strings are printed as well, so a test can compare a blank field with "" and a
// REST body states number 0 explicitly.
std::string json(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out, options).ok()) throw std::runtime_error("no JSON");
  return out;
}

// Escapes whatever is not an unreserved URL character, so a JSON filter survives in a query
// string: a quote, 0x22, becomes %22. The bytes are taken as unsigned because isalnum and the
// shift need a non-negative value.
std::string percent(std::string_view value) {
  std::string out;
  for (const unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += text::HexDigit(c >> 4, text::HexCase::kUpper);
      out += text::HexDigit(c, text::HexCase::kUpper);
    }
  }
  return out;
}

// Adds only the fields that are set, the first after "?" and the others after "&": a limit of 100
// with an Excel export gives "?limit=100&export=EXCEL". An empty query adds nothing to the path.
std::string url(const Rurove::model::Query& q) {
  std::string out;
  const auto add = [&out](std::string_view key, const std::string& value) {
    out += (out.empty() ? "?" : "&") + std::string(key) + "=" + percent(value);
  };
  if (q.limit() != 0) add("limit", std::to_string(q.limit()));
  if (q.start() != 0) add("start", std::to_string(q.start()));
  if (q.page() != 0) add("page", std::to_string(q.page()));
  if (!q.filter().empty()) add("filter", q.filter());
  if (q.export_() != Rurove::model::NO_EXPORT) add("export", Rurove::model::Export_Name(q.export_()));
  for (const auto& c : q.columns()) add("columns", c);
  return out;
}

}  // namespace

const char* Name(Transport t) { return t == Transport::Rest ? "REST" : "gRPC"; }

Harness::Harness(std::shared_ptr<datastore::Store> store, server::PermissionMapFn permissions) {
  server::Dispatcher::Options o;
  o.token_key = kKey;
  o.rules.assign(AuthzTable().begin(), AuthzTable().end());
  // Copies the store pointer, which has to happen before Register takes it by move below. A given
  // function replaces the rights read from the store.
  o.permissions = permissions ? std::move(permissions) : StorePermissions(store);
  dispatcher_ = std::make_unique<server::Dispatcher>(std::move(o));
  Register(*dispatcher_, {.token_key = kKey, .store = std::move(store)});
  server_ = std::make_unique<server::GrpcTestPort>(*dispatcher_);
  stub_ = Rurove::api::users::Users::NewStub(server_->Channel());
  rest_ = std::make_unique<api::testing::RestClient>(dispatcher_.get());
}

// The stub uses the port's channel and the port refers to the dispatcher, so they are released in
// that order while the dispatcher still exists.
Harness::~Harness() {
  stub_.reset();
  server_.reset();
}

Answer Harness::rest(std::uint32_t caller, std::string method, const std::string& target, std::string body) {
  // A token is issued for any id without asking the store, so a test can call as a deleted person
  // or one without an account.
  const std::string authorization =
      caller == 0 ? "" : "Bearer " + server::IssueToken(std::to_string(caller), kKey).value();
  const api::testing::Answer a = rest_->Send(authorization, std::move(method), target, std::move(body));
  Answer out;
  out.http = a.status;
  // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
  // here.
  nlohmann::json reply = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status == 200) {
    out.code = grpc::StatusCode::OK;
    out.body = std::move(reply);
  } else {
    // An error reply carries the gRPC code in its body. Without one, 2 stands for UNKNOWN, and a
    // missing message is replaced by the raw body.
    out.code = static_cast<grpc::StatusCode>(reply.value("code", 2));
    out.message = reply.value("message", a.body);
  }
  return out;
}

// Builds a new context per call, as gRPC does not allow one to be reused. The deadline turns a
// hanging call into an error after 60 seconds.
std::unique_ptr<grpc::ClientContext> Harness::context(std::uint32_t caller) const {
  auto c = std::make_unique<grpc::ClientContext>();
  if (caller != 0)
    c->AddMetadata("authorization", "Bearer " + server::IssueToken(std::to_string(caller), kKey).value());
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return c;
}

// Renders the reply as JSON so that tests read both transports alike. On failure the body stays
// null.
Answer Harness::grpcAnswer(const grpc::Status& status, const google::protobuf::Message& reply) const {
  Answer out;
  out.code = status.error_code();
  if (status.ok()) {
    out.body = nlohmann::json::parse(json(reply));
  } else {
    out.message = status.error_message();
  }
  return out;
}

Answer Harness::List(Transport t, std::uint32_t caller, const Rurove::model::Query& query) {
  if (t == Transport::Rest) return rest(caller, "GET", "/api/v1/users" + url(query), "");
  Rurove::api::users::GetUsersResponse reply;
  // The reply is passed by reference and read only inside grpcAnswer, after the call has filled
  // it. The temporary context lives until the end of the statement, which covers the blocking
  // call.
  return grpcAnswer(stub_->GetUsers(context(caller).get(), query, &reply), reply);
}

Answer Harness::Get(Transport t, std::uint32_t caller, std::uint32_t id) {
  if (t == Transport::Rest) return rest(caller, "GET", "/api/v1/users/" + std::to_string(id), "");
  Rurove::api::users::GetUserRequest request;
  request.set_id(id);
  Rurove::api::users::GetUserResponse reply;
  return grpcAnswer(stub_->GetUser(context(caller).get(), request, &reply), reply);
}

Answer Harness::Create(Transport t, std::uint32_t caller, const Rurove::model::User& user) {
  // REST takes the person itself as the body, while gRPC wraps it in the request's data field.
  if (t == Transport::Rest) return rest(caller, "POST", "/api/v1/users", json(user));
  Rurove::api::users::SetUserRequest request;
  *request.mutable_data() = user;
  Rurove::api::users::SetUserResponse reply;
  return grpcAnswer(stub_->SetUser(context(caller).get(), request, &reply), reply);
}

// The id travels apart from the person, in the path or in its own field, so a test can send a body
// whose id differs.
Answer Harness::Update(Transport t, std::uint32_t caller, std::uint32_t id, const Rurove::model::User& user) {
  if (t == Transport::Rest) return rest(caller, "PUT", "/api/v1/users/" + std::to_string(id), json(user));
  Rurove::api::users::UpdateUserRequest request;
  request.set_id(id);
  *request.mutable_data() = user;
  Rurove::api::users::UpdateUserResponse reply;
  return grpcAnswer(stub_->UpdateUser(context(caller).get(), request, &reply), reply);
}

Answer Harness::UpdateWithoutData(std::uint32_t caller, std::uint32_t id) {
  Rurove::api::users::UpdateUserRequest request;
  request.set_id(id);
  Rurove::api::users::UpdateUserResponse reply;
  return grpcAnswer(stub_->UpdateUser(context(caller).get(), request, &reply), reply);
}

Answer Harness::Delete(Transport t, std::uint32_t caller, std::uint32_t id) {
  if (t == Transport::Rest) return rest(caller, "DELETE", "/api/v1/users/" + std::to_string(id), "");
  Rurove::api::users::DeleteUserRequest request;
  request.set_id(id);
  Rurove::model::Empty reply;
  return grpcAnswer(stub_->DeleteUser(context(caller).get(), request, &reply), reply);
}

// No id is sent; the token alone decides whose record comes back.
Answer Harness::MyUser(Transport t, std::uint32_t caller) {
  if (t == Transport::Rest) return rest(caller, "GET", "/api/v1/user", "");
  Rurove::model::Empty request;
  Rurove::api::users::GetMyUserResponse reply;
  return grpcAnswer(stub_->GetMyUser(context(caller).get(), request, &reply), reply);
}

// A reply without data gives an empty list, and a person without an id counts as 0.
std::vector<std::uint32_t> Ids(const nlohmann::json& list_reply) {
  std::vector<std::uint32_t> out;
  for (const auto& u : list_reply.value("data", nlohmann::json::array())) out.push_back(u.value("id", 0u));
  return out;
}

}  // namespace api::users::testing
