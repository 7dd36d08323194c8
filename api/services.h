// The registration list: every API service of the process, registered on the dispatcher in the
// order of the service table of the gRPC server, and where the REST gateway puts them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Rurove/model/connection.pb.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/runtime/gateway.h"
#include "pkg/server/runtime/mux.h"

namespace datastore {
class Store;
}
namespace api::terminals {
class Pushes;
}

namespace api {

// What the services need from the host.
struct Services {
  // Builds the endpoints record; the status service takes its own, made once at registration.
  std::function<Rurove::model::Connections()> connections = {};
  // Signs the tokens that the login issues (server.token_key).
  std::string token_key = {};
  // The store the services read and write; without one they answer "database has not been
  // instanciated".
  std::shared_ptr<datastore::Store> store = {};
  // The worker of the terminal service's background pushes, which the run command stops at its
  // shutdown; without one the service makes its own with the default limits.
  std::shared_ptr<terminals::Pushes> terminal_pushes = {};
  // The most credentials one write to the biometric service carries
  // (server.max_credentials_per_write; 0: no bound).
  std::size_t max_credentials_per_write = 100;
};

// Creates the service objects, keeps them in the dispatcher and registers their methods.
void Register(server::Dispatcher& dispatcher, const Services& services);

// The login service on the form mux, the status service on the JSON mux, and without a gRPC
// server the routes of the management API and of the biometric services it offers again.
inline constexpr std::size_t kDefaultMaxExportBytes = 256 << 20;

// `max_export_bytes`: the largest reply of a call that asks for an export file (its request's
// `export` set); `max_reply_bytes`: that of every other reply.
runtime::Mounts GatewayMounts(std::size_t max_export_bytes = kDefaultMaxExportBytes,
                              std::size_t max_reply_bytes = runtime::kMaxMessageBytes);

}  // namespace api
