#include "pkg/server/client_address.h"

#include <memory>
#include <mutex>

#include "pkg/server/dispatcher.h"

namespace server {
namespace {

// Set once at start-up, read by every call: a whole list is swapped in, never changed in place.
std::mutex trusted_mutex;
std::shared_ptr<const std::vector<std::string>> trusted_list = std::make_shared<const std::vector<std::string>>();

std::shared_ptr<const std::vector<std::string>> trusted() {
  std::lock_guard lock(trusted_mutex);
  return trusted_list;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address as written in a list or a header, without the brackets of IPv6 ("[::1]" is "::1").
std::string_view bare(std::string_view address) {
  address = trim(address);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    return address.substr(1, address.size() - 2);
  if (address.starts_with("%5B") || address.starts_with("%5b")) {
    address.remove_prefix(3);
    if (address.ends_with("%5D") || address.ends_with("%5d")) address.remove_suffix(3);
  }
  return address;
}

bool isTrusted(const std::vector<std::string>& list, std::string_view address) {
  const std::string_view a = bare(address);
  for (const std::string& t : list)
    if (bare(t) == a) return true;
  return false;
}

}  // namespace

void SetTrustedProxies(std::vector<std::string> addresses) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  std::lock_guard lock(trusted_mutex);
  trusted_list = std::move(list);
}

bool IsTrustedProxy(std::string_view address) {
  const auto list = trusted();
  return !list->empty() && isTrusted(*list, address);
}

std::string PeerHost(std::string_view peer) {
  if (peer.starts_with("ipv4:")) {
    peer.remove_prefix(5);
    return std::string(peer.substr(0, peer.rfind(':')));
  }
  if (peer.starts_with("ipv6:")) {
    peer.remove_prefix(5);
    // "[::1]:5000", or with the brackets escaped as some gRPC versions write them.
    for (const std::string_view close : {"]", "%5D", "%5d"})
      if (const auto end = peer.find(close); end != std::string_view::npos)
        return std::string(peer.substr(0, end + close.size()));
  }
  return std::string(peer);
}

std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwarded) {
  const std::string peer_host = PeerHost(peer);
  const std::string host(bare(peer_host));
  const auto list = trusted();
  if (list->empty() || !isTrusted(*list, host)) return host;
  // From the last hop back: each trusted proxy names the one it took the call from.
  for (auto value = forwarded.rbegin(); value != forwarded.rend(); ++value) {
    std::string_view hops = *value;
    while (!hops.empty()) {
      const auto comma = hops.rfind(',');
      const std::string_view hop = trim(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
      hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
      if (hop.empty()) continue;
      if (!isTrusted(*list, hop)) return std::string(bare(hop));
    }
  }
  return host;
}

std::string ClientAddress(const Call& call) { return ClientAddress(call.peer, call.Values("x-forwarded-for")); }

}  // namespace server
