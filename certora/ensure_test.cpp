#include "certora/ensure.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "certora/testing.h"
#include "pkg/config/logger.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
using certora::testing::Request;
using certora::testing::StubServer;
using certora::testing::Unbase64;
using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WriteFile;
using json = nlohmann::json;

std::string csrOf(const Request& r) {
  return json::parse(Unbase64(json::parse(r.body).at("request"))).at("certificate_request");
}

std::string subjectOfCsr(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  char buf[512] = {};
  if (req) X509_NAME_oneline(X509_REQ_get_subject_name(req), buf, sizeof buf);
  X509_REQ_free(req);
  return buf;
}

// One machine: a trust folder, the three PEM paths, and a signing service (a stub).
class EnsureTest : public ::testing::Test {
 protected:
  EnsureTest()
      : ca_(certora::testing::MakeTestCA()),
        store_({dir_ / "trust", "pelorin", {}}),
        server_([this](const Request& r) { return answer_(r); }) {
    options_.root_pem = ca_.root_pem;
    options_.intermediate_pem = ca_.intermediate_pem;
    options_.files = {dir_ / "ssl/csr.pem", dir_ / "private/key.pem", dir_ / "ssl/cert.pem"};
    options_.remote.host = server_.base();
    options_.remote.auth_key = "00112233445566778899AABBCCDDEEFF";
    options_.remote.profile = "Rurove";
    options_.remote.label = "Rurove";
    options_.remote.proxy = [](std::string_view) -> wayfind::Answer { return std::nullopt; };
    options_.ou = "Kelda";
    options_.host_name = "gate-01.test";
    options_.store = &store_;
    options_.out = &out_;
    options_.resume_delay = std::chrono::milliseconds(0);
  }

  void signWithTestCA() {
    answer_ = [this](const Request& r) {
      json reply = {{"success", true}, {"result", {{"certificate", certora::testing::SignCSR(ca_, csrOf(r))}}}};
      return StubServer::Reply(200, reply.dump());
    };
  }

  TempDir dir_;
  certora::testing::TestCA ca_;
  certora::TrustFolderStore store_;
  std::function<std::string(const Request&)> answer_ = [](const Request&) {
    return StubServer::Reply(500, "not expected");
  };
  StubServer server_;
  certora::EnsureOptions options_;
  std::ostringstream out_;
};

TEST_F(EnsureTest, WithTheCertificatePresentOnlyTheAuthorityIsInstalled) {
  fs::create_directories(dir_.path() / "ssl");
  WriteFile(options_.files.cert, "existing certificate");
  auto done = certora::Ensure(options_);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(ReadFile(dir_ / "trust/pelorin-root.crt"), ca_.root_pem);
  EXPECT_EQ(ReadFile(dir_ / "trust/pelorin-intermediate.crt"), ca_.intermediate_pem);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(ReadFile(options_.files.cert), "existing certificate");
  EXPECT_FALSE(fs::exists(options_.files.key));
  EXPECT_EQ(out_.str(), "Certificates installed successfully\n");
}

TEST_F(EnsureTest, MissingCertificateIsMadeSignedAndSaved) {
  signWithTestCA();
  auto done = certora::Ensure(options_);
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(subjectOfCsr(csrOf(server_.requests()[0])), "/OU=Kelda/CN=gate-01.test");

  const std::string cert = ReadFile(options_.files.cert);
  const std::string key = ReadFile(options_.files.key);
  EXPECT_EQ(ReadFile(options_.files.csr), csrOf(server_.requests()[0]));
  EXPECT_TRUE(certora::testing::KeyFits(cert, key));
  EXPECT_EQ(certora::testing::VerifyChain(cert, ca_.intermediate_pem, ca_.root_pem), "");
  EXPECT_EQ(out_.str(), "Certificates installed successfully\n");
}

TEST_F(EnsureTest, OnlyTheCertificateMissingReplacesRequestAndKey) {
  fs::create_directories(dir_.path() / "ssl");
  fs::create_directories(dir_.path() / "private");
  WriteFile(options_.files.csr, "old request");
  WriteFile(options_.files.key, "old key");
  signWithTestCA();
  ASSERT_TRUE(certora::Ensure(options_));
  EXPECT_NE(ReadFile(options_.files.csr), "old request");
  EXPECT_TRUE(certora::testing::KeyFits(ReadFile(options_.files.cert), ReadFile(options_.files.key)));

  // Run again: the certificate is there now, so nothing is asked or rewritten.
  const std::string key = ReadFile(options_.files.key);
  ASSERT_TRUE(certora::Ensure(options_));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(ReadFile(options_.files.key), key);
}

TEST_F(EnsureTest, TheMachinesHostNameByDefault) {
  options_.host_name.clear();
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  signWithTestCA();
  ASSERT_TRUE(certora::Ensure(options_));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(subjectOfCsr(csrOf(server_.requests()[0])), std::string("/OU=Kelda/CN=") + host);
}

TEST_F(EnsureTest, FirstFailureEndsTheSequence) {
  struct Case {
    const char* name;
    std::function<void(certora::EnsureOptions&)> change;
    std::string text;
    bool rootInstalled;
    int api_code = 0;  // the signing call's code, reachable beneath the wrapping
  };
  const Case cases[] = {
      {"brand box without a root", [](auto& o) { o.root_pem.clear(); },
       "could not install root certificate: no certificate found to install", false},
      {"brand box without an intermediate", [](auto& o) { o.intermediate_pem.clear(); },
       "could not install intermediate certificate: no certificate found to install", true},
      {"signing service refuses", [](auto&) {}, R"(could not generate CERT: {"code":7400,"message":"not expected"})",
       true, 7400},
      {"no key configured", [](auto& o) { o.remote.auth_key.clear(); },
       R"(could not generate CERT: {"code":7100,"message":"the signing key is empty: ssl.authKey must give one"})",
       true, 7100},
      {"no store", [](auto& o) { o.store = nullptr; }, "no machine certificate store given", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "trust");
    certora::EnsureOptions o = options_;
    c.change(o);
    out_.str("");
    auto done = certora::Ensure(o);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.text);
    ASSERT_TRUE(done.error().cause || c.text.starts_with("no machine"));
    if (c.api_code) {
      const certora::Error* api = done.error().Find(c.api_code);
      ASSERT_NE(api, nullptr);
      EXPECT_EQ("could not generate CERT: " + api->text, c.text);
    }
    EXPECT_EQ(fs::exists(dir_ / "trust/pelorin-root.crt"), c.rootInstalled);
    // Nothing is saved and nothing is reported as success.
    EXPECT_FALSE(fs::exists(options_.files.key));
    EXPECT_FALSE(fs::exists(options_.files.cert));
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(EnsureTest, SavingFailureIsReported) {
  signWithTestCA();
  WriteFile(dir_ / "private", "a file where the key folder should be");
  auto done = certora::Ensure(options_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "could not persist certificates: could not create key: unable to create directory " +
                                   (dir_ / "private").string() + " to hold key.pem: mkdir " +
                                   (dir_ / "private").string() + ": Not a directory");
  EXPECT_FALSE(fs::exists(options_.files.cert));
}

TEST_F(EnsureTest, SilentFailureLogsNotifiesAndEndsWell) {
  options_.root_pem.clear();
  options_.silent = true;
  ::testing::internal::CaptureStdout();
  config::InitLogger();  // console output, which the capture sees
  const int status = certora::EnsureCommand(options_);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out_.str(), "There has been some errors, please check the log\nWill Resume in 5 seconds\n");
  EXPECT_NE(console.find("could not install root certificate: no certificate found to install"), std::string::npos)
      << console;
}

TEST_F(EnsureTest, SuccessEndsWell) {
  fs::create_directories(dir_.path() / "ssl");
  WriteFile(options_.files.cert, "existing certificate");
  EXPECT_EQ(certora::EnsureCommand(options_), 0);
  EXPECT_EQ(out_.str(), "Certificates installed successfully\n");
}

TEST_F(EnsureTest, FailureWithoutSilentEndsTheProcessWithStatusOne) {
  // A forked child shares this fixture's folder, which the parent removes; a re-run child would
  // make one of its own and end (by the fatal line's _Exit) without removing it.
  GTEST_FLAG_SET(death_test_style, "fast");
  options_.root_pem.clear();
  EXPECT_EXIT(certora::EnsureCommand(options_), ::testing::ExitedWithCode(1), "");
}

}  // namespace
