#include "wayfind/wayfind.h"

#include <map>

#include <gtest/gtest.h>

namespace {

struct TextCase {
  const char* text;
  const char* url;    // the proxy libcurl gets; nullptr: no proxy or an error
  const char* error;  // nullptr: no error
};

TEST(ProxyFromText, ReadsTheSystemProxyTexts) {
  const TextCase cases[] = {
      // An address and port without a scheme is no URL; it is an http proxy.
      {"127.0.0.1:3128", "http://127.0.0.1:3128", nullptr},
      {"proxy.example:8080", "http://proxy.example:8080", nullptr},
      {"proxy.example", "http://proxy.example:80", nullptr},
      {"http://proxy.example:8080", "http://proxy.example:8080", nullptr},
      {"http://proxy.example:8080/", "http://proxy.example:8080", nullptr},
      {"HTTP://Proxy.Example:8080", "http://Proxy.Example:8080", nullptr},
      {"http://proxy.example:8080/path", nullptr,
       "invalid proxy address \"http://proxy.example:8080/path\": a proxy address has no path, query or fragment"},
      {"https://proxy.example", "https://proxy.example:443", nullptr},
      {"socks5h://10.1.2.3", "socks5h://10.1.2.3:1080", nullptr},
      {"http://[::1]:3128", "http://[::1]:3128", nullptr},
      {"[2001:db8::7]:3128", "http://[2001:db8::7]:3128", nullptr},
      {"http://user:pa%40ss@proxy.example:3128", "http://user:pa%40ss@proxy.example:3128", nullptr},
      // Several entries: only the first counts.
      {"10.0.0.1:8080;10.0.0.2:8080", "http://10.0.0.1:8080", nullptr},
      {"http://a.example:1; http://b.example:2", "http://a.example:1", nullptr},
      {"  http://p.example:3128  ", "http://p.example:3128", nullptr},
      // Nothing before the first ";" is no proxy.
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {";http://b.example:2", nullptr, nullptr},
      // Neither reading gives a proxy: the cut text and the second reading's reason.
      {"bad host:1", nullptr, "invalid proxy address \"bad host:1\": Bad hostname"},
      {"proxy.example:notaport", nullptr,
       "invalid proxy address \"proxy.example:notaport\": Port number was not a decimal number between 0 and 65535"},
      {"http://proxy.example:70000;x", nullptr,
       "invalid proxy address \"http://proxy.example:70000\": Port number was not a decimal number between 0 and "
       "65535"},
      {"ftp://files.example", nullptr,
       "invalid proxy address \"ftp://files.example\": unsupported proxy scheme \"ftp\""},
      {"proxy.example:0", nullptr, "invalid proxy address \"proxy.example:0\": port out of range"},
      {"http://", nullptr, "invalid proxy address \"http://\": No host part in the URL"},
      // A password never reaches the error text.
      {"http://user:secret@bad host:1", nullptr, "invalid proxy address \"http://***@bad host:1\": Bad hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = wayfind::ProxyFromText(c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    if (c.url) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->url, c.url);
    } else {
      EXPECT_FALSE(got->has_value()) << (*got)->url;
    }
  }
}

TEST(ProxyFromText, KeepsTheParts) {
  auto got = wayfind::ProxyFromText("10.9.8.7:3128");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->scheme, "http");
  EXPECT_EQ((*got)->host, "10.9.8.7");
  EXPECT_EQ((*got)->port, 3128);
}

struct BypassCase {
  const char* no_proxy;
  const char* host;
  int port;
  bool direct;
};

TEST(Bypassed, MatchesTheNoProxyList) {
  const BypassCase cases[] = {
      {"", "ca.example", 443, false},
      {"*", "ca.example", 443, true},
      {"ca.example", "ca.example", 443, true},
      {"example", "ca.example", 443, true},
      {"EXAMPLE", "Ca.Example.", 443, true},
      {"xample", "ca.example", 443, false},
      {".example", "ca.example", 443, true},
      {".example", "example", 443, false},
      {"*.example", "ca.example", 443, true},
      {"other.example, ca.example", "ca.example", 443, true},
      {"other.example,,ca.example", "ca.example", 443, true},
      {"ca.example:8888", "ca.example", 8888, true},
      {"ca.example:8888", "ca.example", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.0.0.0/8", "10.200.1.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/25", "192.168.1.127", 80, true},
      {"192.168.1.0/25", "192.168.1.128", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"2001:db8::/32", "[2001:db8::1]", 443, true},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 8443, false},
      // The machine itself is never reached through a proxy.
      {"", "localhost", 80, true},
      {"", "127.0.0.1", 8888, true},
      {"", "127.9.9.9", 8888, true},
      {"", "[::1]", 8888, true},
      {"", "localhost.example", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(wayfind::Bypassed(c.no_proxy, c.host, c.port), c.direct);
  }
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* request;
  const char* proxy;  // nullptr: direct
};

TEST(GetURL, TakesTheVariableOfTheRequestsScheme) {
  const EnvCase cases[] = {
      {"nothing set", {}, "https://ca.example/api", nullptr},
      {"https_proxy", {{"https_proxy", "p1:3128"}}, "https://ca.example/api", "http://p1:3128"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "p2:3128"}}, "https://ca.example/api", "http://p2:3128"},
      {"lower case first",
       {{"https_proxy", "p1:3128"}, {"HTTPS_PROXY", "p2:3128"}},
       "https://ca.example/",
       "http://p1:3128"},
      {"empty lower case is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "p2:3128"}},
       "https://ca.example/",
       "http://p2:3128"},
      {"https proxy is not for http", {{"https_proxy", "p1:3128"}}, "http://ca.example:8888/api", nullptr},
      {"http_proxy", {{"http_proxy", "http://p3:8080"}}, "http://ca.example:8888/api", "http://p3:8080"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "p4:8080"}}, "http://ca.example:8888/api", nullptr},
      {"http_proxy is not for https", {{"http_proxy", "p3:8080"}}, "https://ca.example/api", nullptr},
      {"no_proxy", {{"https_proxy", "p1:3128"}, {"no_proxy", "example"}}, "https://ca.example/api", nullptr},
      {"NO_PROXY", {{"https_proxy", "p1:3128"}, {"NO_PROXY", ".example"}}, "https://ca.example/api", nullptr},
      {"no_proxy port",
       {{"http_proxy", "p3:8080"}, {"no_proxy", "ca.example:8888"}},
       "http://ca.example:8888/",
       nullptr},
      {"no_proxy other port",
       {{"http_proxy", "p3:8080"}, {"no_proxy", "ca.example:80"}},
       "http://ca.example:8888/",
       "http://p3:8080"},
      {"no_proxy https default port",
       {{"https_proxy", "p1:3128"}, {"no_proxy", "ca.example:443"}},
       "https://ca.example/",
       nullptr},
      {"loopback", {{"http_proxy", "p3:8080"}}, "http://127.0.0.1:8888/api", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = wayfind::GetURL(c.request, env);
    ASSERT_TRUE(got) << got.error().text;
    if (c.proxy) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->url, c.proxy);
    } else {
      EXPECT_FALSE(got->has_value()) << (*got)->url;
    }
  }
}

TEST(GetURL, AnUnreadableProxyFailsTheRequest) {
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "https_proxy") return "bad host:1";
    return std::nullopt;
  };
  auto got = wayfind::GetURL("https://ca.example/api", env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "invalid proxy address \"bad host:1\": Bad hostname");
}

}  // namespace
