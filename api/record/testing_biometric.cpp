/*
 * Extends ServiceTest with a separate identification server, `sim_`. The certificates are made
 * once for the suite and their CA goes into the process-wide server settings; each test then gets
 * a `sim_` of its own, started after the base's server and dropped after it. OperatorPassword sets
 * a password there and records the operator as its writer in the store.
 */
#include "api/record/testing_biometric.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "datastore/credential.h"
#include "datastore/testing.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/rurivuruz/credentials.h"

namespace api::record::testing {

void BiometricServiceTest::SetUpTestSuite() {
  // The namespace has a loopback of its own: MariaDB is reached by its socket.
  if (auto by_socket = datastore::testing::MysqlServerBySocket()) setenv("STORE_TEST_MYSQL", by_socket->c_str(), 1);
  dir_ = new fixtures::TempDir("biometric");
  certs_ = new fixtures::Certificates(fixtures::MakeCertificates(dir_->path()));
  config::server_settings.https.cert_pool =
      std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_->ca_cert)));
}

// The settings outlive the suite, so the pool is dropped to keep this CA out of later suites.
void BiometricServiceTest::TearDownTestSuite() {
  config::server_settings.https.cert_pool.reset();
  delete certs_;
  certs_ = nullptr;
  delete dir_;
  dir_ = nullptr;
}

void BiometricServiceTest::SetUp() {
  ServiceTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked before going on.
  if (IsSkipped() || HasFatalFailure()) return;
  // The identifications are keyed by person ids, which every fresh store hands out again.
  sim_.emplace(*certs_, dir_->path() / ("sim-" + std::to_string(++runs_)), "", sim_work_factor_);
}

void BiometricServiceTest::TearDown() {
  ServiceTest::TearDown();
  sim_.reset();
}

void BiometricServiceTest::OperatorPassword(std::uint32_t person, const std::string& username,
                                            const std::string& password) {
  ASSERT_EQ(Sim().Control({"password", "set", std::to_string(person), username}, password + "\n").exit_code, 0);
  Rurivuruz::api::GetIdentificationRequest get;
  get.set_code(std::to_string(person));
  Rurivuruz::api::GetIdentificationResponse stored;
  grpc::ClientContext context;
  ASSERT_TRUE(
      Rurivuruz::api::Identifications::NewStub(Sim().Channel())->GetIdentification(&context, get, &stored).ok());
  // The credential key is computed from the stored entry, which is why the identification was read
  // back first.
  for (const auto& p : stored.data().credentials().passwords()) {
    if (p.username() == username) {
      ASSERT_TRUE(datastore::NoteCredentialWriter(Db(), person, datastore::kPasswordCredential,
                                                  rurivuruz::CredentialKey(p), datastore::kOperatorWriter));
    }
  }
}

}  // namespace api::record::testing
