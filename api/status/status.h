// The status service: endpoints, liveness and version, for any caller, before it logs in.
#pragma once

#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "Rurove/api/status/status.pb.h"
#include "Rurove/model/connection.pb.h"
#include "Rurove/model/generic.pb.h"
#include "pkg/server/dispatcher.h"

namespace api::status {

class Status {
 public:
  // The endpoints record is the service's own and is never changed after this.
  explicit Status(Rurove::model::Connections connections) : connections_(std::move(connections)) {}

  void Register(server::Dispatcher& registry);

  // The endpoints, each with local_ip set to the caller's address (server::ClientAddress).
  [[nodiscard]] grpc::Status Connection(server::Call& call, const google::protobuf::Empty& request,
                                        Rurove::model::Connections& reply);
  // {"status": "success", "message": "alive"}
  [[nodiscard]] grpc::Status Ping(server::Call& call, const google::protobuf::Empty& request,
                                  Rurove::model::Generic& reply);
  // The version record of this build, its build date as text.
  [[nodiscard]] grpc::Status GetVersion(server::Call& call, const google::protobuf::Empty& request,
                                        Rurove::api::status::GetVersionResponse& reply);

  // No status call needs a token; one that is sent is ignored.
  [[nodiscard]] grpc::Status AuthFuncOverride(server::Call& call, std::string_view method);

 private:
  const Rurove::model::Connections connections_;
};

}  // namespace api::status
