// The registration list: every API service of the process, registered on the dispatcher in the
// order of the service table of the gRPC server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Rurove/model/connection.pb.h"
#include "pkg/server/dispatcher.h"

namespace datastore {
class Store;
}
namespace grpc {
class Server;
}

namespace api {

// What the services need from the host.
struct Services {
  // Builds the endpoints record; the status service takes its own, made once at registration.
  std::function<Rurove::model::Connections()> connections = {};
  // Signs the tokens that the login issues (server.token_key).
  std::string token_key = {};
  // The store the services read and write; null answers "database has not been instanciated".
  std::shared_ptr<datastore::Store> store = {};
};

// Creates the service objects, keeps them in the dispatcher and registers their methods.
void Register(server::Dispatcher& dispatcher, const Services& services);

// What the TLS listener calls once (server::SetGRPCServer): the process's dispatcher with every
// service registered, served by a started gRPC server without a port. The dispatcher lives until
// the process ends. Without `permissions` every call that needs a caller's rights is refused.
std::function<std::unique_ptr<grpc::Server>()> GrpcServerFactory(std::string token_key,
                                                                 server::PermissionMapFn permissions);

}  // namespace api
