// Against the real signing service: Debian's `cfssl serve`, signing with a certificate
// authority made for this run under a profile that needs the auth key.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "certora/ensure.h"
#include "certora/testing.h"
#include "tests/fixtures/tempdir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;
using json = nlohmann::json;

// Runs the certificate routine end to end against a live signing server. SetUp finds the program
// and makes a fresh authority, start launches the server on it, and options builds settings that
// point to its port, so a test calls start before it asks for an address. Some tests go through
// Ensure and inspect the saved files; others pair NewCSR with Renew and look at the texts in
// memory. The refusal cases also check that a failed call leaves no certificate behind.
constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat fails, the
// zeroed struct yields 0 and the test goes on with a recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Cfssl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the program the test is skipped on a developer's machine but fails when CI is
    // "true", so a build cannot pass by skipping. Either way googletest does not run the test
    // body.
    program_ = certora::testing::FindCfssl();
    if (!program_) {
      const char* ci = std::getenv("CI");
      if (ci && std::strcmp(ci, "true") == 0) {
        FAIL() << "cfssl is not on PATH; CI needs it (Debian package golang-cfssl, see scripts/install-deps)";
      }
      GTEST_SKIP() << "cfssl is not on PATH (Debian package golang-cfssl): the signing service tests are skipped";
    }
    ca_ = certora::testing::MakeTestCA();
  }

  // Kept out of SetUp so that a test can pass its own options, such as TLS; a key is filled in
  // only when none was given.
  void start(certora::testing::CfsslServer::Options options = {}) {
    if (options.auth_key_hex.empty()) options.auth_key_hex = kKey;
    server_ = std::make_unique<certora::testing::CfsslServer>(*program_, ca_, dir_.path(), options);
  }

  certora::EnsureOptions options(const std::string& host) {
    certora::EnsureOptions o;
    o.root_pem = ca_.root_pem;
    o.intermediate_pem = ca_.intermediate_pem;
    o.files = {dir_ / "ssl/csr.pem", dir_ / "private/key.pem", dir_ / "ssl/cert.pem"};
    o.remote.host = host;
    o.remote.auth_key = kKey;
    o.remote.profile = "Rurove";
    o.remote.label = "Rurove";
    // Answers with no proxy for any address. An empty function would instead fall back to
    // wayfind::GetURL and the machine's settings.
    o.remote.proxy = [](std::string_view) -> wayfind::Answer { return std::nullopt; };
    o.ou = "Kelda";
    o.host_name = "gate-01.test";
    // Points into the fixture, like out below, so the options must not outlive the test.
    o.store = &store_;
    o.out = &out_;
    return o;
  }

  // Valid only after start, since server_ is null before it.
  std::string plainBase() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::optional<std::string> program_;
  TempDir dir_;
  certora::testing::TestCA ca_;
  // Writes into the temporary folder, and the empty command runs no system tool, so the machine's
  // trust store stays untouched. It uses dir_ and must be declared after it.
  certora::TrustFolderStore store_{{dir_ / "trust", "pelorin", {}}};
  std::unique_ptr<certora::testing::CfsslServer> server_;
  std::ostringstream out_;
};

TEST_F(Cfssl, EnsureGetsACertificateOfTheTestAuthorityForTheNewKey) {
  start();
  auto o = options(plainBase());  // plain http only because it says so
  auto done = certora::Ensure(o);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(out_.str(), "Certificates installed successfully\n");

  const std::string cert = ReadFile(o.files.cert);
  const std::string key = ReadFile(o.files.key);
  EXPECT_EQ(certora::testing::VerifyChain(cert, ca_.intermediate_pem, ca_.root_pem), "");
  EXPECT_TRUE(certora::testing::KeyFits(cert, key));

  auto info = certora::FromCertificate(cert)->CertInfo();
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->subject.common_name, "gate-01.test");
  EXPECT_EQ(info->subject.organizational_unit, "Kelda");
  EXPECT_EQ(info->issuer.common_name, "Certora Test Intermediate");
  EXPECT_EQ(info->sans, std::vector<std::string>{"gate-01.test"});

  EXPECT_EQ(modeOf(o.files.key), 0600u);
  EXPECT_EQ(modeOf((dir_.path() / "private").string()), 0700u);
  EXPECT_EQ(ReadFile(dir_ / "trust/pelorin-root.crt"), ca_.root_pem);
  EXPECT_EQ(ReadFile(dir_ / "trust/pelorin-intermediate.crt"), ca_.intermediate_pem);
}

TEST_F(Cfssl, TheKeyFromItsVariableOrItsFile) {
  start();
  // Line breaks on both sides check that white space is trimmed at either end.
  fixtures::WriteFile(dir_ / "ca.key", std::string("\n") + kKey + "\n");
  ::setenv("CERTORA_CFSSL_KEY", kKey, 1);
  for (const std::string& setting : {std::string("env:CERTORA_CFSSL_KEY"), "file:" + (dir_ / "ca.key").string()}) {
    SCOPED_TRACE(setting);
    auto m = certora::NewCSR("gate-02.test", {"gate-02.test"}, "Kelda");
    ASSERT_TRUE(m);
    auto remote = options(plainBase()).remote;
    remote.auth_key = setting;
    auto renewed = (*m)->Renew(remote);
    ASSERT_TRUE(renewed) << renewed.error().text;
    EXPECT_TRUE(certora::testing::KeyFits((*m)->Cert(), (*m)->Key()));
  }
  ::unsetenv("CERTORA_CFSSL_KEY");
}

TEST_F(Cfssl, AnotherKeyIsRefusedByTheService) {
  start();
  auto m = certora::NewCSR("gate-03.test", {"gate-03.test"}, "Kelda");
  ASSERT_TRUE(m);
  auto remote = options(plainBase()).remote;
  // Well-formed hexadecimal of the same length as kKey, so it decodes locally and the refusal has
  // to come from the service.
  remote.auth_key = "FFEEDDCCBBAA99887766554433221100";
  auto renewed = (*m)->Renew(remote);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().code, 7400) << renewed.error().text;
  // The error text is JSON whose message is itself the service's JSON reply, hence the two parses.
  const std::string body = json::parse(renewed.error().text).at("message");
  auto reply = json::parse(body);
  EXPECT_FALSE(reply.at("success").get<bool>()) << body;
  EXPECT_EQ(reply.at("errors").at(0).at("message"), "invalid token") << body;
  EXPECT_TRUE((*m)->Cert().empty());
}

TEST_F(Cfssl, AnAddressWithoutSchemeIsCalledOverVerifiedTls) {
  auto [tlsCert, tlsKey] = certora::testing::IssueLeaf(ca_, {"localhost"}, {"127.0.0.1"}, 1);
  certora::testing::CfsslServer::Options tls;
  // The server sends the leaf followed by the intermediate, so a client that has only the root can
  // build the chain.
  tls.tls = std::make_pair(tlsCert + ca_.intermediate_pem, tlsKey);
  start(tls);
  const std::string rootFile = dir_ / "root.pem";
  fixtures::WriteFile(rootFile, ca_.root_pem);

  auto o = options("127.0.0.1:" + std::to_string(server_->port()));
  o.remote.trust_file = rootFile;
  auto done = certora::Ensure(o);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(certora::testing::KeyFits(ReadFile(o.files.cert), ReadFile(o.files.key)));

  // The system's trust anchors do not know the test authority: the call fails, nothing saved.
  auto m = certora::NewCSR("gate-04.test", {"gate-04.test"}, "Kelda");
  ASSERT_TRUE(m);
  // localhost is in the certificate and trust_file is left empty, so the missing anchor is what
  // makes this call fail.
  auto remote = options("https://localhost:" + std::to_string(server_->port())).remote;
  auto renewed = (*m)->Renew(remote);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().code, 7400);
  EXPECT_NE(renewed.error().text.find("SSL certificate problem"), std::string::npos) << renewed.error().text;

  // Plain http to a TLS port is no answer either.
  remote = options(plainBase()).remote;
  // With the root supplied, a missing trust anchor cannot be the reason for this failure.
  remote.trust_file = rootFile;
  auto plain = (*m)->Renew(remote);
  ASSERT_FALSE(plain);
  EXPECT_TRUE((*m)->Cert().empty());
}

}  // namespace
