// The simulator on its default address, the fixed one the system dials.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Rurivuruz/api/status/status.grpc.pb.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

// Starts the simulator on its default address and pings it through both loopback spellings, then
// starts a second one with the same certificate and another data folder. The two differ in their
// data, so the address is the one thing they contend for.
TEST(SimulatorDefaultPort, ServesOn127001Port46842) {
  fixtures::TempDir dir("rurivuruz-sim-port");
  auto certs = fixtures::MakeCertificates(dir.path());
  fixtures::Simulator sim(certs, dir / "data", "");
  EXPECT_EQ(sim.address(), "127.0.0.1:46842");
  for (const std::string target : {"127.0.0.1:46842", "localhost:46842"}) {
    auto stub = Rurivuruz::api::Status::NewStub(fixtures::TlsChannel(target, certs.ca_cert));
    grpc::ClientContext ctx;
    google::protobuf::Empty req, resp;
    grpc::Status s = stub->Ping(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << target << ": " << s.error_message();
  }
  // A second one on the taken address does not start beside the first.
  const auto second = fixtures::Run(fixtures::SimulatorBinary(),
                                    {"--data", (dir / "second").string(), "--cert", certs.rurivuruz_cert.string(),
                                     "--key", certs.rurivuruz_key.string()},
                                    {.limit = std::chrono::seconds(60)});
  // Failing to start has to end the process with 1; a second simulator that served beside the
  // first would run into the 60 second limit.
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:46842 (address in use"), std::string::npos) << second.err;
  // Starters wait for the listening line on stdout, so a failed start must leave stdout empty.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(sim.Stop(), 0) << sim.Log();
}

}  // namespace
