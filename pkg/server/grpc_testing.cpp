#include "pkg/server/grpc_testing.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <stdexcept>

#include "pkg/config/tls.h"
#include "pkg/server/http.h"
#include "pkg/server/listener.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

// One key pair for the whole test program: making one takes a while.
const config::LocalhostPair& testPair() {
  static const config::LocalhostPair pair = [] {
    fixtures::TempDir dir("grpc_test_port");
    auto made = config::EnsureLocalhostPair(dir.path().string(), dir.path().string(), [](std::string_view) {});
    if (!made) throw std::runtime_error("no key pair for the test port: " + made.error().text);
    return *made;
  }();
  return pair;
}

}  // namespace

GrpcTestPort::GrpcTestPort(const Dispatcher& dispatcher, Workers* workers, const GrpcLimits& limits)
    : listeners_(std::make_unique<Listeners>(2)), host_(std::make_unique<GrpcHost>(dispatcher, workers, limits)) {
  auto pair = config::X509KeyPair(testPair().cert_pem, testPair().key_pem);
  if (!pair) throw std::runtime_error(pair.error().text);
  auto port = listeners_->ListenTLS("127.0.0.1", "0", *pair, host_.get(),
                                    [](Request, Reply reply) { reply(TextResponse(404, "404 page not found")); });
  if (!port) throw std::runtime_error(port.error().text);
  port_ = *port;
  listeners_->Start();
}

GrpcTestPort::~GrpcTestPort() { listeners_->Stop(); }

const std::string& GrpcTestPort::CertificatePem() const { return testPair().cert_pem; }

std::shared_ptr<grpc::Channel> GrpcTestPort::Channel() const { return Channel(grpc::ChannelArguments()); }

std::shared_ptr<grpc::Channel> GrpcTestPort::Channel(const grpc::ChannelArguments& arguments) const {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = CertificatePem();
  grpc::ChannelArguments args = arguments;
  // Each channel its own connection, as separate clients would have.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(options), args);
}

}  // namespace server
