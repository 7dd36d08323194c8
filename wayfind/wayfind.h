// Which HTTP proxy an outgoing request goes through.
//
// On Linux the answer comes from the standard proxy variables of the environment: https_proxy
// (then HTTPS_PROXY) for https requests, http_proxy for plain http requests, and the bypass
// list no_proxy (then NO_PROXY). Automatic detection and proxy configuration scripts exist only
// on Windows (WinHTTP); here they are not consulted.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace wayfind {

struct Error {
  std::string text;
};

// A proxy as libcurl takes it: `url` is "scheme://[user:password@]host:port" with the port
// always written out (libcurl's own default for a proxy without one is 1080, not the scheme's).
struct ProxyURL {
  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // IPv6 addresses in brackets
  int port = 0;
  std::string url;
};

// No proxy (a direct connection), a proxy, or an error that must fail the request.
using Answer = result::Kept<std::optional<ProxyURL>, Error>;

// Reads an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy of one request, given its full URL, from the process environment.
Answer GetURL(std::string_view request_url);
// The same from the given environment.
Answer GetURL(std::string_view request_url, const Environment& env);

// Reads a proxy text: it is cut at its first ";", then read as a URL, else as "http://"
// followed by it; an empty text is no proxy. A text that reads neither way fails with
// "invalid proxy address %q: %v" (the cut text, the second reading's reason).
Answer ProxyFromText(std::string_view text);

// Whether a no_proxy list sends a request to host:port directly. Entries are separated by
// commas: "*" (everything), a name ("example.com" covers it and its sub-domains,
// ".example.com" only the sub-domains), an IP address, a CIDR range, each optionally with
// ":port". The machine itself (localhost, loopback addresses) is always reached directly.
bool Bypassed(std::string_view no_proxy, std::string_view host, int port);

}  // namespace wayfind
