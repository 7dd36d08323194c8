// The serving side of the program: both listeners, and the run command that serves until
// Ctrl-C or SIGTERM.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace grpc {
class Server;
}

namespace server {

// Builds the gRPC server of the TLS listener: built and started, with no listening port (the
// TLS listener hands it its connections). Called once, only when HTTPS is enabled.
using GRPCFactory = std::function<std::unique_ptr<grpc::Server>()>;

// Plugs the gRPC server in; called at start-up before Run. Until it is set the TLS listener's
// gRPC server has no services, so every call answers UNIMPLEMENTED.
void SetGRPCServer(GRPCFactory factory);

// Opens the plain listener, then (when HTTPS is enabled) builds the gRPC server and opens the
// TLS listener, logging "listen: <url>" for each endpoint, and serves on the pool from then
// on. A listener that cannot open ends the process ("fail to start server: ..." or "fail to
// start https server: ...").
void Run();

// Stops serving: the pool's threads are joined and the gRPC server is shut down.
void Shutdown();

// The action of the run command, after the service configuration is checked: the service
// program starts (its lines go to the console logger when interactive, else to
// `service_log`), serves until SIGINT or SIGTERM (Ctrl-C, or the service manager's stop),
// stops; gives exit code 0.
int RunAction(bool interactive, std::function<void(std::string_view)> service_log);

}  // namespace server
