// Test helpers of the listener tests: throwaway folders, child programs with their output,
// free ports, a TLS key pair for localhost and a small gRPC service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace server {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& text);

struct Outcome {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;     // standard output and standard error together
};

// Runs a program to its end; standard input is empty.
Outcome RunProgram(const std::vector<std::string>& argv);

// A started program whose standard output and error come through one pipe; it gets SIGTERM
// when the test process dies.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  pid_t pid() const { return pid_; }
  // The next line, or nullopt when the output has ended (the bound is for a hung child only).
  std::optional<std::string> ReadLine(std::chrono::seconds bound = std::chrono::seconds(60));
  // Reads lines until one contains `text`; false when the output ends first.
  bool WaitFor(const std::string& text, std::string* seen = nullptr);
  // Everything until the output ends.
  std::string ReadAll();
  // Sends the signal and gives the exit status (as in Outcome).
  int Stop(int signal);
  int Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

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
