/*
 * Turns the server settings into the record of the http, https and grpc endpoints, and into the
 * address a listener binds. Both go by isLoopbackName, in opposite ways: the record may put the
 * machine's host name in place of loopback, BindHost stays on 127.0.0.1. BuildConnections hands a
 * failed host-name lookup back as an error, while GetConnections ends the process with it.
 */
#include "pkg/server/connections.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "pkg/config/logger.h"
#include "pkg/config/settings.h"

namespace server {

namespace {

bool isLoopbackName(const std::string& address) { return address == "127.0.0.1" || address == "localhost"; }

Rurove::model::Endpoint endpoint(const std::string& key, bool enable, Rurove::model::ApplicationProtocol protocol,
                                 const std::string& host, const std::string& port) {
  Rurove::model::Endpoint e;
  e.set_enable(enable);
  e.set_application_protocol(protocol);
  e.set_transport_protocol(Rurove::model::TCP);
  e.set_internet_protocol(Rurove::model::IPv4);
  e.set_host(host);
  e.set_port(port);
  e.set_authority(host + ":" + port);
  e.set_url(key + "://" + host + ":" + port);
  return e;
}

}  // namespace

config::Result<std::string> Hostname() {
  // The extra byte and the terminator set below keep the text bounded, since gethostname may leave
  // a name it had to cut without one.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return config::Fail(std::strerror(errno));
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

config::Result<Rurove::model::Connections> BuildConnections(
    const config::ServerSettings& settings, const std::function<config::Result<std::string>()>& hostname) {
  std::string host = settings.address;
  if (isLoopbackName(settings.address)) {
    auto name = hostname();
    if (!name) return config::Wrap("cannot get hostname", name.error());
    host = *name;
  }
  Rurove::model::Connections out;
  auto& endpoints = *out.mutable_endpoints();
  // Keeps the configured address even for loopback: with "localhost" on a machine named PC1, http
  // shows localhost and the other two show PC1.
  endpoints["http"] = endpoint("http", settings.http.enable, Rurove::model::HTTP, settings.address, settings.http.port);
  endpoints["https"] = endpoint("https", settings.https.enable, Rurove::model::HTTPS, host, settings.https.port);
  // Shares the https port, and is marked enabled even when https is off.
  endpoints["grpc"] = endpoint("grpc", true, Rurove::model::GRPC, host, settings.https.port);
  return out;
}

Rurove::model::Connections GetConnections() {
  auto record = BuildConnections(config::server_settings, Hostname);
  if (!record) config::log.Fatal(record.error().text);
  return std::move(*record);
}

std::string BindHost(const std::string& address) {
  if (isLoopbackName(address)) return "127.0.0.1";
  if (address.empty()) return "0.0.0.0";
  return address;
}

}  // namespace server
