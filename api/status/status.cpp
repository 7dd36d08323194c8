#include "api/status/status.h"

#include <string>

#include "pkg/server/client_address.h"
#include "pkg/version/version.h"

namespace api::status {

using google::protobuf::Empty;

void Status::Register(server::Dispatcher& registry) {
  const auto& service = server::ServiceOf("Rurove.api.status.Status");
  registry.Unary<Empty, Rurove::model::Connections>(service.FindMethodByName("Connection"), &Status::Connection, this);
  registry.Unary<Empty, Rurove::model::Generic>(service.FindMethodByName("Ping"), &Status::Ping, this);
  registry.Unary<Empty, Rurove::api::status::GetVersionResponse>(service.FindMethodByName("GetVersion"),
                                                                 &Status::GetVersion, this);
  // None of them needs a caller or the store: they answer where the call arrives.
  for (const char* name : {"Connection", "Ping", "GetVersion"})
    registry.NeverBlocks("/Rurove.api.status.Status/" + std::string(name));
}

grpc::Status Status::Connection(server::Call& call, const Empty&, Rurove::model::Connections& reply) {
  // The shared record is only read; the caller's address goes into this call's copy.
  reply = connections_;
  // The caller's address: the connection's own, or the client a trusted proxy names; never a
  // forwarded-for header the caller wrote itself.
  const std::string localIp = server::ClientAddress(call);
  for (auto& [key, endpoint] : *reply.mutable_endpoints()) endpoint.set_local_ip(localIp);
  return grpc::Status::OK;
}

grpc::Status Status::Ping(server::Call&, const Empty&, Rurove::model::Generic& reply) {
  reply.set_status("success");
  reply.set_message("alive");
  return grpc::Status::OK;
}

grpc::Status Status::GetVersion(server::Call&, const Empty&, Rurove::api::status::GetVersionResponse& reply) {
  const Rurove::model::AppVersion v = version::GetAppVersion();
  reply.set_version(v.version());
  reply.set_version_number(v.version_number());
  reply.set_gitversion(v.gitversion());
  reply.set_gitcommit(v.gitcommit());
  reply.set_builddate(version::BuildDateText(v.builddate()));
  return grpc::Status::OK;
}

grpc::Status Status::AuthFuncOverride(server::Call&, std::string_view) { return grpc::Status::OK; }

}  // namespace api::status
