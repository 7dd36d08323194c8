// The account-lock sub-policy is what the login applies: changed through its service, it
// decides the next login. Against the simulator on the fixed address (own network namespace)
// and a real SQLite store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Rurove/api/oauth/oauth.pb.h"
#include "api/oauth/oauth.h"
#include "api/record/testing.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::policies {
namespace {

// Each test gets its own certificates and simulator, while the dispatcher and store come from the
// base fixture, so a policy written over REST and the login that follows meet in the same store.
class Lockout : public record::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip or a fatal failure in the base's SetUp only ends that function, so it has to be
    // checked here before anything more is built.
    if (IsSkipped() || HasFatalFailure()) return;
    certs_ = fixtures::MakeCertificates(dir_.path());
    // The pool is global state holding this test's own CA; TearDown resets it so that later tests
    // do not inherit it.
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_.ca_cert)));
    sim_ = std::make_unique<fixtures::Simulator>(certs_, dir_ / "sim", "");
    ASSERT_EQ(sim_->Control({"password", "set", "1", "admin"}, "s3cret\n").exit_code, 0);
  }
  void TearDown() override {
    sim_.reset();
    config::server_settings.https.cert_pool.reset();
    ServiceTest::TearDown();
  }

  // The empty last argument sends no token, as for a client that has not logged in yet.
  grpc::Status login(const std::string& password) {
    Rurove::api::oauth::LoginRequest request;
    request.set_grant_type("password");
    request.set_username("admin");
    request.set_password(password);
    Rurove::api::oauth::LoginResponse reply;
    return Grpc("/Rurove.api.oauth.Oauth/Login", request, &reply, "");
  }

  // Members are destroyed in reverse order, so the directory holding the certificates and the
  // simulator's files outlives the simulator.
  fixtures::TempDir dir_{"lockout"};
  fixtures::Certificates certs_;
  std::unique_ptr<fixtures::Simulator> sim_;
};

TEST_P(Lockout, OneWrongPasswordLocksOnceTheThresholdIsOne) {
  // With the seeded threshold of 5, a wrong password does not lock.
  EXPECT_EQ(login("guess").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_TRUE(login("s3cret").ok());

  const auto updated = Rest("PUT", "/api/v1/policyaccounts/1",
                            R"({"name":"Default","lockDuration":3600,"lockThreshold":1,"lockReset":3600})");
  ASSERT_EQ(updated.status, 200) << updated.body;

  const grpc::Status wrong = login("guess");
  EXPECT_EQ(wrong.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // The single guess has reached the threshold of 1, so even the right password is refused.
  const grpc::Status right = login("s3cret");
  EXPECT_EQ(right.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(right.error_message(), oauth::kRefused);
}

INSTANTIATE_TEST_SUITE_P(SQLite, Lockout, ::testing::Values(datastore::testing::Backend::SQLite),
                         datastore::testing::BackendName);

}  // namespace
}  // namespace api::policies
