// A dispatcher's gRPC side for tests: the dispatcher served through the real TLS listener on a
// loopback port, and channels to it that trust the port's certificate.
//
//   server::GrpcTestPort port(dispatcher);
//   auto stub = Users::NewStub(port.Channel());
//
// TlsTestChannel is the client side alone, for a test's own TLS port.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

#include "pkg/server/grpc_host.h"

namespace server {

class Dispatcher;
class Listeners;
class Workers;

// A gRPC channel to the TLS port host:port that trusts cert_pem. In a build with the thread
// sanitizer the client's TLS runs in a relay process of its own (testdata/tls_relay.py, one per
// port, a TLS connection for each of the channel's): ThreadSanitizer cannot tell the client's
// OpenSSL from the server's in one process, so only the server's is left in the test's. The
// channel then speaks HTTP/2 in the clear to the relay, with the port's own authority.
std::shared_ptr<grpc::Channel> TlsTestChannel(const std::string& host, unsigned short port, const std::string& cert_pem,
                                              const grpc::ChannelArguments& arguments = {});

class GrpcTestPort {
 public:
  // Listens on 127.0.0.1 at once. The dispatcher (and the workers, when given) must outlive the port.
  explicit GrpcTestPort(const Dispatcher& dispatcher, Workers* workers = nullptr, const GrpcLimits& limits = {});
  ~GrpcTestPort();
  GrpcTestPort(const GrpcTestPort&) = delete;
  GrpcTestPort& operator=(const GrpcTestPort&) = delete;

  // A new channel (its own connection) to the port.
  std::shared_ptr<grpc::Channel> Channel() const;
  std::shared_ptr<grpc::Channel> Channel(const grpc::ChannelArguments& arguments) const;

  unsigned short port() const { return port_; }
  // The port's certificate, for a client of another kind to trust.
  const std::string& CertificatePem() const;

 private:
  // The host (and its own workers) go first: a call still running then answers to a stopped
  // listener rather than to one that is gone.
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<GrpcHost> host_;
  unsigned short port_ = 0;
};

}  // namespace server
