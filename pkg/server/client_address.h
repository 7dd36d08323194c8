// The client address a call's per-address bounds and answers use. A connection's own address is
// the client's, unless the connection comes from a proxy the installation trusts
// (`server.trusted_proxies`): then the client is the last hop of its forwarded-for header
// ("x-forwarded-for", each proxy adding the address it took the call from) that is no trusted
// proxy itself. A forwarded-for header on any other connection is the client's own writing and
// is never used.
//
//   server::SetTrustedProxies({"10.0.0.5"});
//   const std::string client = server::ClientAddress(call);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace server {

struct Call;

// The addresses whose forwarded-for header names the client; none by default.
void SetTrustedProxies(std::vector<std::string> addresses);

// Whether `address` (a connection's, "10.0.0.5" or "::1", brackets or not) is a trusted proxy.
bool IsTrustedProxy(std::string_view address);

// The host of a call's peer ("ipv4:10.0.0.1:5000" is "10.0.0.1", "ipv6:[::1]:5000" "[::1]").
std::string PeerHost(std::string_view peer);

// The client of a call from `peer` carrying the forwarded-for values `forwarded` (in arrival
// order): the peer's host, or, from a trusted proxy, the last hop no trusted proxy wrote; IPv6
// without its brackets.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwarded);
std::string ClientAddress(const Call& call);

}  // namespace server
