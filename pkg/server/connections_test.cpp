/*
 * Checks the endpoints record field by field for several settings, and the address a listener
 * binds. The host-name source is passed in as a function, so a test can fix the name, make the
 * lookup fail, or prove that it is not asked. One test goes through the process-wide settings and
 * the real host name instead.
 */
#include "pkg/server/connections.h"

#include <gtest/gtest.h>

#include "pkg/config/settings.h"

namespace server {
namespace {

// The ports differ, 80 and 443, so that a test sees which of the two an endpoint took.
config::ServerSettings settings(std::string address, bool http, bool https) {
  config::ServerSettings s;
  s.address = std::move(address);
  s.http.enable = http;
  s.http.port = "80";
  s.https.enable = https;
  s.https.port = "443";
  return s;
}

config::Result<std::string> pc1() { return std::string("PC1"); }

struct Want {
  std::string key;
  bool enable;
  Rurove::model::ApplicationProtocol protocol;
  std::string host, port, authority, url;
};

// The count is checked first, so an endpoint beyond the wanted ones fails too. A missing key ends
// this helper at once, before at() is called on it, but not the test that called it.
void expectEndpoints(const Rurove::model::Connections& got, const std::vector<Want>& wants) {
  EXPECT_EQ(got.endpoints_size(), 3);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(got.endpoints().contains(w.key));
    const auto& e = got.endpoints().at(w.key);
    EXPECT_EQ(e.enable(), w.enable);
    EXPECT_EQ(e.application_protocol(), w.protocol);
    EXPECT_EQ(e.transport_protocol(), Rurove::model::TCP);
    EXPECT_EQ(e.internet_protocol(), Rurove::model::IPv4);
    EXPECT_EQ(e.host(), w.host);
    EXPECT_EQ(e.port(), w.port);
    EXPECT_EQ(e.authority(), w.authority);
    EXPECT_EQ(e.url(), w.url);
    // The builder leaves this field unset, which protobuf reads back as an empty string.
    EXPECT_EQ(e.local_ip(), "");
  }
}

TEST(ConnectionsTest, DefaultSettings) {
  // The lookup given here fails, so a result with a value shows that the host name was not asked
  // for with an address other than loopback.
  auto got = BuildConnections(settings("0.0.0.0", false, true),
                              [] { return config::Result<std::string>(config::Fail("unused")); });
  ASSERT_TRUE(got.has_value()) << got.error().text;
  expectEndpoints(*got,
                  {
                      {"http", false, Rurove::model::HTTP, "0.0.0.0", "80", "0.0.0.0:80", "http://0.0.0.0:80"},
                      {"https", true, Rurove::model::HTTPS, "0.0.0.0", "443", "0.0.0.0:443", "https://0.0.0.0:443"},
                      {"grpc", true, Rurove::model::GRPC, "0.0.0.0", "443", "0.0.0.0:443", "grpc://0.0.0.0:443"},
                  });
}

TEST(ConnectionsTest, ListeningHost) {
  struct Case {
    std::string address;
    std::string host;  // of "https" and "grpc"
  };
  // Only the two exact spellings are replaced by PC1. Other case, a leading space and another
  // address of the loopback network pass through unchanged.
  const Case cases[] = {
      {"localhost", "PC1"},       {"127.0.0.1", "PC1"},         {"LOCALHOST", "LOCALHOST"},
      {"127.0.0.2", "127.0.0.2"}, {" localhost", " localhost"}, {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = BuildConnections(settings(c.address, true, false), pc1);
    ASSERT_TRUE(got.has_value());
    expectEndpoints(
        *got,
        {
            {"http", true, Rurove::model::HTTP, c.address, "80", c.address + ":80", "http://" + c.address + ":80"},
            {"https", false, Rurove::model::HTTPS, c.host, "443", c.host + ":443", "https://" + c.host + ":443"},
            {"grpc", true, Rurove::model::GRPC, c.host, "443", c.host + ":443", "grpc://" + c.host + ":443"},
        });
  }
}

// Ports are copied as text and not parsed as numbers: "0080" keeps its zeros in the authority, and
// grpc takes the port set for https.
TEST(ConnectionsTest, PortsStayText) {
  auto s = settings("0.0.0.0", true, true);
  s.http.port = "0080";
  s.https.port = "8443";
  auto got = BuildConnections(s, pc1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoints().at("http").authority(), "0.0.0.0:0080");
  EXPECT_EQ(got->endpoints().at("grpc").url(), "grpc://0.0.0.0:8443");
}

// With a loopback address the lookup is needed, so its error comes back with the prefix in front
// of the cause.
TEST(ConnectionsTest, HostNameFailure) {
  auto failing = [] { return config::Result<std::string>(config::Fail("no name")); };
  auto got = BuildConnections(settings("localhost", false, true), failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "cannot get hostname: no name");
}

TEST(ConnectionsTest, EveryCallBuildsItsOwnRecord) {
  config::server_settings = settings("0.0.0.0", false, true);
  auto a = GetConnections();
  a.mutable_endpoints()->at("grpc").set_local_ip("10.0.0.9");
  auto b = GetConnections();
  EXPECT_EQ(b.endpoints().at("grpc").local_ip(), "");
  EXPECT_FALSE(Hostname().value_or("").empty());
}

// Unlike the record, binding gives no host name for loopback. An upper-case LOCALHOST is not
// matched and comes back as it is.
TEST(ConnectionsTest, BindHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"", "0.0.0.0"},
      {"0.0.0.0", "0.0.0.0"},     {"10.1.2.3", "10.1.2.3"},   {"LOCALHOST", "LOCALHOST"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(BindHost(address), want) << address;
}

}  // namespace
}  // namespace server
