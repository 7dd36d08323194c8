#include "api/record/testing_biometric.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "datastore/testing.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"

namespace api::record::testing {

void BiometricServiceTest::SetUpTestSuite() {
  // The namespace has a loopback of its own: MariaDB is reached by its socket.
  if (auto by_socket = datastore::testing::MysqlServerBySocket()) setenv("STORE_TEST_MYSQL", by_socket->c_str(), 1);
  dir_ = new fixtures::TempDir("biometric");
  certs_ = new fixtures::Certificates(fixtures::MakeCertificates(dir_->path()));
  config::server_settings.https.cert_pool =
      std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_->ca_cert)));
}

void BiometricServiceTest::TearDownTestSuite() {
  config::server_settings.https.cert_pool.reset();
  delete certs_;
  certs_ = nullptr;
  delete dir_;
  dir_ = nullptr;
}

void BiometricServiceTest::SetUp() {
  ServiceTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  // The identifications are keyed by person ids, which every fresh store hands out again.
  sim_.emplace(*certs_, dir_->path() / ("sim-" + std::to_string(++runs_)), "", sim_work_factor_);
}

void BiometricServiceTest::TearDown() {
  ServiceTest::TearDown();
  sim_.reset();
}

}  // namespace api::record::testing
