// The endpoints record: the three endpoints "http", "https" and "grpc" with their addresses, as
// the listeners use them and the status service shows them to clients.
#pragma once

#include <functional>
#include <string>

#include "Rurove/model/connection.pb.h"
#include "pkg/config/error.h"

namespace config {
struct ServerSettings;
}

namespace server {

// A freshly built record from the process-wide server settings; every caller owns its own.
// When the machine's host name is needed and cannot be read, the process ends with
// "cannot get hostname: " and the cause.
Rurove::model::Connections GetConnections();

// The same from given settings and host-name source (the host name is read only when
// server.address is exactly "127.0.0.1" or "localhost").
config::Result<Rurove::model::Connections> BuildConnections(
    const config::ServerSettings& settings, const std::function<config::Result<std::string>()>& hostname);

// The machine's host name as the operating system reports it.
config::Result<std::string> Hostname();

// The address a listener binds for server.address: loopback for "localhost" and "127.0.0.1"
// (the host name of the endpoints record is for clients only; a server limited to loopback
// must not open on the machine's public address), all IPv4 interfaces for an empty address,
// else the address itself.
std::string BindHost(const std::string& address);

}  // namespace server
