// The status service through the dispatcher, as the REST gateway calls it in process.
#include "api/status/status.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "api/authz.h"
#include "pkg/server/client_address.h"
#include "pkg/version/version.h"

namespace api::status {
namespace {

// Built afresh at each call, with ports 8080, 8081 and 8082 in the order of the keys. The service
// gets one copy and the connection test compares replies with another; local_ip stays unset
// because that test clears it first.
Rurove::model::Connections endpoints() {
  Rurove::model::Connections c;
  int port = 8080;
  for (const char* key : {"http", "https", "grpc"}) {
    auto& e = (*c.mutable_endpoints())[key];
    e.set_enable(true);
    e.set_host("localhost");
    e.set_port(std::to_string(port++));
  }
  return c;
}

class StatusService : public ::testing::Test {
 protected:
  StatusService() : dispatcher_(options()) {
    // Register binds the handlers to the service's own address, so the dispatcher takes the object
    // into its keeping before they are registered.
    dispatcher_.Keep(std::make_unique<Status>(endpoints())).Register(dispatcher_);
  }

  static server::Dispatcher::Options options() {
    server::Dispatcher::Options o;
    o.token_key = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";
    o.rules.assign(AuthzTable().begin(), AuthzTable().end());
    return o;
  }

  server::CallReply call(std::string_view method, server::Metadata metadata = {}) {
    return dispatcher_.Invoke("/Rurove.api.status.Status/" + std::string(method), google::protobuf::Empty(),
                              std::move(metadata), "ipv4:127.0.0.1:5000", std::nullopt);
  }

  server::Dispatcher dispatcher_;
};

TEST_F(StatusService, PingAnswersAliveWhateverTokenIsSent) {
  for (const char* authorization : {"", "Bearer expired.or.bad", "Bearer"}) {
    server::Metadata md;
    // An empty entry sends no authorization header at all, rather than one with an empty value.
    if (*authorization != '\0') md.emplace("authorization", authorization);
    const server::CallReply reply = call("Ping", md);
    ASSERT_TRUE(reply.status.ok()) << authorization << ": " << reply.status.error_message();
    // The cast is unchecked: it relies on Status::Register pairing Ping with this reply type.
    const auto& generic = static_cast<const Rurove::model::Generic&>(*reply.message);
    EXPECT_EQ(generic.status(), "success");
    EXPECT_EQ(generic.message(), "alive");
  }
}

// The caller's address is its connection's (127.0.0.1 here), or the client a trusted proxy names
// in its forwarded-for header; a header on any other connection is never shown.
TEST_F(StatusService, ConnectionCarriesOnlyThisCallersAddress) {
  struct Case {
    std::vector<std::string> trusted;
    std::vector<std::string> forwarded;
    std::string localIp;
  };
  const Case cases[] = {
      {{}, {"203.0.113.7"}, "127.0.0.1"},  // the caller's own writing
      {{}, {}, "127.0.0.1"},               // never an earlier caller's
      {{"10.9.9.9"}, {"203.0.113.7"}, "127.0.0.1"},
      {{"127.0.0.1"}, {"203.0.113.7"}, "203.0.113.7"},
      // The last hop no trusted proxy wrote: what the client put first is its own writing.
      {{"127.0.0.1", "10.0.0.2"}, {"198.51.100.1, ", "203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {{"127.0.0.1"}, {"203.0.113.7, 127.0.0.1"}, "203.0.113.7"},  // as the REST gateway adds it
      {{"127.0.0.1"}, {}, "127.0.0.1"},
      {{"127.0.0.1"}, {"127.0.0.1"}, "127.0.0.1"},
  };
  // One service answers all the rows, so an address written into its shared record by one row
  // would show in a later one.
  for (const Case& c : cases) {
    server::SetTrustedProxies(c.trusted);
    server::Metadata md;
    for (const auto& v : c.forwarded) md.emplace("x-forwarded-for", v);
    md.emplace("user-agent", "test");
    const server::CallReply reply = call("Connection", md);
    ASSERT_TRUE(reply.status.ok());
    const auto& got = static_cast<const Rurove::model::Connections&>(*reply.message);
    // Without this count an empty reply would pass, since the loop below would check nothing.
    ASSERT_EQ(got.endpoints().size(), 3u);
    for (const auto& [key, endpoint] : got.endpoints()) {
      EXPECT_EQ(endpoint.local_ip(), c.localIp) << key;
      // With local_ip cleared the rest must equal a fresh record, as the address is the one field
      // the handler may change.
      Rurove::model::Endpoint withoutIp = endpoint;
      withoutIp.clear_local_ip();
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(withoutIp, endpoints().endpoints().at(key)))
          << key;
    }
  }
  // The list is set by a free function, not on the dispatcher, so it is emptied for the tests that
  // follow.
  server::SetTrustedProxies({});
}

TEST_F(StatusService, GetVersionReportsTheBuildWithItsDateAsText) {
  const server::CallReply reply = call("GetVersion");
  ASSERT_TRUE(reply.status.ok());
  const auto& got = static_cast<const Rurove::api::status::GetVersionResponse&>(*reply.message);
  const auto v = version::GetAppVersion();
  EXPECT_EQ(got.version(), v.version());
  EXPECT_EQ(got.version_number(), v.version_number());
  EXPECT_EQ(got.gitversion(), v.gitversion());
  EXPECT_EQ(got.gitcommit(), v.gitcommit());
  EXPECT_EQ(got.builddate(), version::BuildDateText(v.builddate()));
  // The expected text above comes from the same function as the reply, so two empty dates would
  // compare equal; this rules that out.
  EXPECT_FALSE(got.builddate().empty());
}

TEST_F(StatusService, TheRoutesAreTheSchemasHttpRules) {
  // The gateway mounts these; they are part of the service's contract.
  const auto& svc = server::ServiceOf("Rurove.api.status.Status");
  // Stops the test on a smaller count, where method(2) below would be out of range.
  ASSERT_EQ(svc.method_count(), 3);
  EXPECT_EQ(svc.method(0)->name(), "Connection");
  EXPECT_EQ(svc.method(1)->name(), "Ping");
  EXPECT_EQ(svc.method(2)->name(), "GetVersion");
  EXPECT_NE(svc.method(0)->options().DebugString().find("/v1/connection"), std::string::npos);
  EXPECT_NE(svc.method(1)->options().DebugString().find("/v1/ping"), std::string::npos);
  EXPECT_NE(svc.method(2)->options().DebugString().find("/v1/version"), std::string::npos);
}

}  // namespace
}  // namespace api::status
