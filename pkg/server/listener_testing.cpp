#include "pkg/server/listener_testing.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "pkg/config/tls.h"
#include "pkg/server/listener.h"

namespace server {

unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

KeyPairFiles MakeKeyPair(const std::filesystem::path& dir) {
  auto pair = config::EnsureLocalhostPair(dir.string(), dir.string(), [](std::string_view) {});
  if (!pair) throw std::runtime_error(pair.error().text);
  KeyPairFiles files{dir / config::kLocalhostCertFile, dir / config::kLocalhostKeyFile, pair->cert_pem, pair->key_pem};
  return files;
}

namespace {

class EchoReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit EchoReactor(grpc::GenericCallbackServerContext* ctx) : ctx_(ctx) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    const std::string& method = ctx_->method();
    if (method == "/test.Echo/Say") {
      reply_ = request_;
    } else if (method == "/test.Echo/Fail") {
      return Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "thing not found"));
    } else if (method == "/test.Echo/Peer") {
      std::string peer = SplicedPeer(ctx_->peer());
      grpc::Slice slice(peer);
      reply_ = grpc::ByteBuffer(&slice, 1);
    } else {
      return Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_, reply_;
};

class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new EchoReactor(ctx);
  }
};

}  // namespace

EchoServer::EchoServer() : service(std::make_unique<EchoService>()) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service.get());
  server = builder.BuildAndStart();
  if (!server) throw std::runtime_error("the gRPC server did not start");
}

EchoServer::~EchoServer() {
  if (server) server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace server
