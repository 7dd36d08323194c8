// The connection layer against the simulator on the fixed address (the test runs in a network
// namespace of its own).
#include "pkg/rurivuruz/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <google/protobuf/empty.pb.h>

#include "Rurivuruz/api/status/status.grpc.pb.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

using fixtures::ReadFile;
using fixtures::WriteFile;

void trust(const std::string& pem) {
  config::server_settings.https.cert_pool = std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(pem));
}

rurivuruz::Status ping(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  rurivuruz::SetDeadline(context, rurivuruz::kPingDeadline);
  google::protobuf::Empty request, reply;
  grpc::Status s = Rurivuruz::api::Status::NewStub(channel)->Ping(&context, request, &reply);
  if (!s.ok()) return std::unexpected(rurivuruz::Error::FromStatus(s));
  return {};
}

class Conn : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = fixtures::MakeCertificates(dir_.path());
    trust(ReadFile(certs_.ca_cert));
  }
  void TearDown() override { config::server_settings.https.cert_pool.reset(); }

  fixtures::TempDir dir_{"rurivuruz-conn"};
  fixtures::Certificates certs_;
};

// Every certificate of the pool is an anchor: the authority, or the service's own certificate
// alone; a pool without the service's chain, or an empty one, refuses it.
TEST_F(Conn, PoolCertificatesAreTheOnlyAnchors) {
  fixtures::Simulator sim(certs_, dir_ / "sim", "");
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
  } cases[] = {
      {"authority", ReadFile(certs_.ca_cert), true},
      {"service leaf only", ReadFile(certs_.rurivuruz_cert), true},
      {"another leaf of the same authority", ReadFile(certs_.server_cert), false},
      {"empty pool", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust(c.pem);
    auto channel = rurivuruz::Connect();
    if (!channel) {
      EXPECT_FALSE(c.ok) << channel.error().text();
      continue;
    }
    auto pinged = ping(*channel);
    EXPECT_EQ(pinged.has_value(), c.ok) << (pinged ? "" : pinged.error().text());
  }
}

// A chain that the service sends as leaf and intermediate is trusted on the intermediate
// alone; the intermediate's own authority is not needed.
TEST_F(Conn, IntermediateAloneIsAnAnchor) {
  const auto d = dir_.path();
  auto openssl = [](const std::vector<std::string>& args) {
    const auto run = fixtures::Run("openssl", args);
    ASSERT_EQ(run.exit_code, 0) << "openssl " << args[0] << ": " << run.err;
  };
  auto path = [&d](const char* name) { return (d / name).string(); };
  for (const char* key : {"root.key", "mid.key", "leaf.key"})
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(key)});
  openssl(
      {"req", "-x509", "-new", "-key", path("root.key"), "-subj", "/CN=root", "-days", "2", "-out", path("root.pem")});
  WriteFile(d / "mid.ext", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n");
  openssl({"req", "-new", "-key", path("mid.key"), "-subj", "/CN=mid", "-out", path("mid.csr")});
  openssl({"x509", "-req", "-in", path("mid.csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
           "-CAcreateserial", "-days", "2", "-extfile", path("mid.ext"), "-out", path("mid.pem")});
  WriteFile(d / "leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-new", "-key", path("leaf.key"), "-subj", "/CN=sim", "-out", path("leaf.csr")});
  openssl({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("mid.pem"), "-CAkey", path("mid.key"),
           "-CAcreateserial", "-days", "2", "-extfile", path("leaf.ext"), "-out", path("leaf.pem")});

  fixtures::Certificates chained = certs_;
  chained.rurivuruz_cert = d / "chain.pem";
  chained.rurivuruz_key = d / "leaf.key";
  WriteFile(chained.rurivuruz_cert, ReadFile(d / "leaf.pem") + ReadFile(d / "mid.pem"));
  fixtures::Simulator sim(chained, d / "sim", "");

  trust(ReadFile(d / "mid.pem"));
  auto channel = rurivuruz::Connect();
  ASSERT_TRUE(channel) << channel.error().text();
  auto pinged = ping(*channel);
  EXPECT_TRUE(pinged) << pinged.error().text();
}

// Two forwarded calls share one connection; a stopped service fails the probe and marks the
// proxy down, and the next call after the restart dials anew and works.
TEST_F(Conn, SharedConnectionAcrossRestart) {
  auto shared = rurivuruz::New("", "");
  EXPECT_EQ(rurivuruz::New("10.0.0.1", "1"), shared);
  auto sim = std::make_unique<fixtures::Simulator>(certs_, dir_ / "sim", "");

  auto first = shared->GetConnection();
  ASSERT_TRUE(first) << first.error().text();
  auto second = shared->GetConnection();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(fixtures::ConnectionsToService(), 1);

  sim->Stop();
  auto down = shared->GetConnection();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().has_status());
  EXPECT_EQ(down.error().status().error_code(), grpc::StatusCode::UNAVAILABLE) << down.error().text();

  sim = std::make_unique<fixtures::Simulator>(certs_, dir_ / "sim", "");
  auto again = shared->GetConnection();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(*again, *first);
}

// The hold handed in is taken for every channel, and goes with the channel's last copy; a
// refused hold is the call's answer, before any dial.
TEST_F(Conn, OutsideHoldGoesWithTheChannel) {
  fixtures::Simulator sim(certs_, dir_ / "sim", "");
  int held = 0;
  bool refuse = false;
  rurivuruz::SetOutsideHold([&]() -> std::expected<std::shared_ptr<void>, grpc::Status> {
    if (refuse) return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no slot"));
    ++held;
    return std::shared_ptr<void>(nullptr, [&held](void*) { --held; });
  });
  auto shared = rurivuruz::New("", "");
  struct Way {
    const char* name;
    std::function<rurivuruz::Result<std::shared_ptr<grpc::Channel>>()> get;
  } ways[] = {{"own connection", [] { return rurivuruz::Connect(); }},
              {"shared connection", [&] { return shared->GetConnection(); }}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    refuse = false;
    auto channel = way.get();
    ASSERT_TRUE(channel) << channel.error().text();
    std::shared_ptr<grpc::Channel> copy = *channel;
    EXPECT_EQ(held, 1);
    channel->reset();
    EXPECT_EQ(held, 1);
    copy.reset();
    EXPECT_EQ(held, 0);

    refuse = true;
    auto refused = way.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "rpc error: code = Unavailable desc = no slot");
  }
  rurivuruz::SetOutsideHold({});
}

// A service that takes the connection and never answers holds a call only until its deadline,
// and the caller's own earlier deadline wins over the probe's.
TEST_F(Conn, HungServiceEndsAtTheDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(46842);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel accepts; nobody ever speaks TLS

  auto channel = rurivuruz::Connect();
  ASSERT_TRUE(channel);
  grpc::ClientContext context;
  rurivuruz::SetDeadline(context, rurivuruz::kCallDeadline,
                         std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  google::protobuf::Empty request, reply;
  grpc::Status s = Rurivuruz::api::Status::NewStub(*channel)->Ping(&context, request, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
  ::close(fd);
}

TEST(ConnError, TextForms) {
  EXPECT_EQ(rurivuruz::Error::FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no user")).text(),
            "rpc error: code = NotFound desc = no user");
  const auto wrapped = rurivuruz::Error::FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).Wrap("ctx");
  EXPECT_FALSE(wrapped.has_status());
  EXPECT_EQ(wrapped.text(), "ctx: rpc error: code = Unavailable desc = down");
}

}  // namespace
