// Test helpers of the listener tests: free ports, a TLS key pair for localhost and a small gRPC
// service. Throwaway folders and child programs are the shared ones of tests/fixtures.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace server {

// A port that was free a moment ago on 127.0.0.1.
unsigned short FreePort();

// A self-signed certificate for localhost and 127.0.0.1 with its key, as files in `dir`.
struct KeyPairFiles {
  std::filesystem::path cert, key;
  std::string cert_pem, key_pem;
};
KeyPairFiles MakeKeyPair(const std::filesystem::path& dir);

// A port-less gRPC server with one generic service:
//   /test.Echo/Say   answers the request bytes;
//   /test.Echo/Fail  answers NOT_FOUND "thing not found";
//   /test.Echo/Peer  answers the caller's address as the listener saw it;
//   anything else    UNIMPLEMENTED.
struct EchoServer {
  EchoServer();
  ~EchoServer();
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;
};

}  // namespace server
