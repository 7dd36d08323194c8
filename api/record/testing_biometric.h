// Tests of services that reach the biometric identity service: ServiceTest with a simulator of
// that service on its fixed address, a fresh one for each test. The test program runs in a
// network namespace of its own (NETNS in rurove_test), where MariaDB is reached by its socket.
//
//   class Things : public api::record::testing::BiometricServiceTest {};
//   TEST_P(Things, StoresAPassword) { ... Sim().Log() ... }
//   DATASTORE_INSTANTIATE_STORE_TEST(Things);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/record/testing.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::record::testing {

class BiometricServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  fixtures::Simulator& Sim() { return *sim_; }

  // Sets the person's password of that user name at the service, as the operator's import or
  // command line does, and notes the operator as the writer of what the service then holds under
  // the name (a password acts only with a writer noted).
  void OperatorPassword(std::uint32_t person, const std::string& username, const std::string& password);

  // Set before SetUp, the work factor of the simulator's password hashes.
  int sim_work_factor_ = fixtures::kTestWorkFactor;

 private:
  static inline fixtures::TempDir* dir_ = nullptr;
  static inline fixtures::Certificates* certs_ = nullptr;
  static inline int runs_ = 0;
  std::optional<fixtures::Simulator> sim_;
};

}  // namespace api::record::testing
