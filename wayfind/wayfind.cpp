/*
 * Decides which proxy, if any, a request goes through. GetURL takes the URL apart with curl's
 * parser, picks the environment variable for its scheme, drops the proxy when Bypassed accepts the
 * host, and has ProxyFromText read the rest. The answer is a proxy, nullopt for a direct
 * connection, or an Error. Since the bypass is settled first, an unreadable proxy text causes no
 * error for a bypassed host. The environment is passed in as a function, and the overload without
 * one reads the process's own.
 */
#include "wayfind/wayfind.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/pkg/text/text.h"

namespace wayfind {
namespace {

// The result is a view into the argument, whose text has to outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Error texts end up in logs; a proxy password must not.
std::string withoutPassword(std::string_view text) {
  std::size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// curl allocates the string, so it is copied and then released with curl_free. A part that is
// absent and one that cannot be read both give none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Doubles as the list of accepted proxy schemes: 0 makes readProxy refuse the text.
int defaultProxyPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

// One reading of a proxy text as a URL; the error is the reason it is none.
std::expected<ProxyURL, std::string> readProxy(const std::string& text) {
  Url u(curl_url());
  if (!u) return std::unexpected("out of memory");
  // The flag admits schemes curl has no transfer protocol for, such as socks5; which ones are
  // acceptable is decided by defaultProxyPort below.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  ProxyURL p;
  p.scheme = text::ToLower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  int fallback = defaultProxyPort(p.scheme);
  if (fallback == 0) return std::unexpected("unsupported proxy scheme " + text::Quote(p.scheme));
  p.host = part(u.get(), CURLUPART_HOST).value_or("");
  if (p.host.empty()) return std::unexpected("no host in the proxy address");
  // A proxy is an address, nothing more: this also keeps "http://" in front of a text that
  // already has a scheme from reading as a proxy named "http".
  auto path = part(u.get(), CURLUPART_PATH).value_or("");
  // "/" has to pass, because curl reports it as the path of a URL that has none.
  if ((path != "" && path != "/") || part(u.get(), CURLUPART_QUERY) || part(u.get(), CURLUPART_FRAGMENT)) {
    return std::unexpected("a proxy address has no path, query or fragment");
  }
  auto port = part(u.get(), CURLUPART_PORT);
  p.port = port ? std::atoi(port->c_str()) : fallback;
  if (p.port <= 0 || p.port > 65535) return std::unexpected("port out of range");
  p.url = p.scheme + "://";
  if (auto user = part(u.get(), CURLUPART_USER)) {
    p.url += *user;
    if (auto password = part(u.get(), CURLUPART_PASSWORD)) p.url += ":" + *password;
    p.url += "@";
  }
  p.url += p.host + ":" + std::to_string(p.port);
  return p;
}

// An IP address in network byte order (4 or 16 bytes), or none.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// Takes a bare address only: a name, a port or brackets give none, which is why callers strip
// brackets first. IPv4 fills the first 4 bytes and the others stay zero.
std::optional<Ip> parseIp(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.bytes == one) return true;
  // ::ffff:127.x.x.x
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.bytes.data(), mapped, 12) == 0 && ip.bytes[12] == 127;
}

bool inRange(const Ip& ip, const Ip& net, int bits) {
  if (ip.family != net.family) return false;
  int whole = bits / 8;
  if (std::memcmp(ip.bytes.data(), net.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // Also keeps the index below in bounds: with /128, whole is 16, one past the last byte.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[static_cast<std::size_t>(whole)] & mask) == (net.bytes[static_cast<std::size_t>(whole)] & mask);
}

// Host without brackets and without a final dot, lower case.
std::string canonicalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ToLower(host);
}

// Tests one no_proxy entry, which may be "*", an address range, an address, or a name, the last
// two with an optional port. Both entry and host have to arrive in lower case, as Bypassed
// provides them.
bool entryMatches(std::string entry, const std::string& host, const std::optional<Ip>& hostIp, int port) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseIp(entry.substr(0, slash));
    const std::string bits = entry.substr(slash + 1);
    // Names are not resolved, so a range matches only a host given as an address. The digit test
    // is needed because atoi would read "8x" as 8, and the empty test because all_of accepts an
    // empty text.
    if (!net || !hostIp || bits.empty() || !std::all_of(bits.begin(), bits.end(), ::isdigit)) return false;
    int n = std::atoi(bits.c_str());
    if (n > static_cast<int>(net->size() * 8)) return false;
    return inRange(*hostIp, *net, n);
  }
  // An optional ":port": after "]" for a bracketed IPv6 address, else only with a single colon
  // (a bare IPv6 address has several).
  int wantPort = 0;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      // In "[::1]:8080" the bracket closes at index 4, so the digits start at 6.
      wantPort = std::atoi(entry.c_str() + close + 2);
    }
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    wantPort = std::atoi(entry.c_str() + colon + 1);
    // "host:" and "host:abc" both read as port 0, and such an entry matches nothing.
    if (wantPort <= 0) return false;
    entry.resize(colon);
  }
  // 0 means the entry named no port and holds for every port.
  if (wantPort != 0 && wantPort != port) return false;
  // Addresses are compared as bytes, so "::1" also matches the host "0:0:0:0:0:0:0:1". An entry
  // that is an address is not tried as a name.
  if (auto ip = parseIp(entry)) {
    return hostIp && hostIp->family == ip->family &&
           std::memcmp(hostIp->bytes.data(), ip->bytes.data(), ip->size()) == 0;
  }
  entry = canonicalHost(entry);
  // "*.site.test" turns into ".site.test", the form that matches subdomains only.
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (entry.front() == '.') return host.size() > entry.size() && host.ends_with(entry);
  // "site.test" matches itself and "a.site.test"; the added dot keeps "mysite.test" out.
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

// The order of names is their priority. A variable holding only blanks counts as unset, so the
// next name gets its turn; the value found is returned untrimmed.
std::optional<std::string> firstSet(const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env(name); v && !trim(*v).empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

Answer ProxyFromText(std::string_view text) {
  text = trim(text);
  // Of a list separated by semicolons only the first entry is used: "p1:80; p2:80" gives p1. If
  // that entry is blank the answer is no proxy, not an error.
  if (auto semi = text.find(';'); semi != std::string_view::npos) text = trim(text.substr(0, semi));
  if (text.empty()) return std::nullopt;
  const std::string cut(text);
  auto first = readProxy(cut);
  if (first) return *first;
  // Lets a plain "p:8080" through as an http proxy.
  auto second = readProxy("http://" + cut);
  if (second) return *second;
  // With a scheme of its own the text was meant as a URL, and the first reason tells why it
  // is none; without one the reading with "http://" in front is the one that counts.
  const std::string& reason = cut.find("://") != std::string::npos ? first.error() : second.error();
  return std::unexpected(Error{"invalid proxy address " + text::Quote(withoutPassword(cut)) + ": " + reason});
}

bool Bypassed(std::string_view no_proxy, std::string_view rawHost, int port) {
  const std::string host = canonicalHost(rawHost);
  const auto hostIp = parseIp(host);
  // Comes before the list is read, so local hosts go direct even when no_proxy is empty.
  if (host == "localhost" || (hostIp && isLoopback(*hostIp))) return true;
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty entries, as between two commas or after a trailing one, are skipped.
    if (!entry.empty() && entryMatches(text::ToLower(entry), host, hostIp, port)) return true;
  }
  return false;
}

Answer GetURL(std::string_view request_url, const Environment& env) {
  Url u(curl_url());
  if (!u) return std::unexpected(Error{"out of memory"});
  const std::string text(request_url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(
        Error{"cannot read request URL " + text::Quote(withoutPassword(text)) + ": " + curl_url_strerror(rc)});
  }
  const std::string scheme = text::ToLower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = part(u.get(), CURLUPART_HOST).value_or("");
  const int port = std::atoi(part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());

  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = firstSet(env, {"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    // Only the lower-case name: HTTP_PROXY can be set by a request header under CGI.
    proxy = firstSet(env, {"http_proxy"});
  }
  // Reached for any scheme other than http and https as well, since no variable is consulted for
  // those.
  if (!proxy) return std::nullopt;
  if (Bypassed(firstSet(env, {"no_proxy", "NO_PROXY"}).value_or(""), host, port)) return std::nullopt;
  return ProxyFromText(*proxy);
}

Answer GetURL(std::string_view request_url) {
  return GetURL(request_url, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied because the text getenv points to may change with the environment.
    return std::string(v);
  });
}

}  // namespace wayfind
