#include "pkg/server/listener_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pkg/config/tls.h"
#include "pkg/server/listener.h"

namespace server {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rurove-server-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

namespace {

pid_t spawn(const std::vector<std::string>& argv, int& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  out = fds[0];
  return pid;
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Outcome RunProgram(const std::vector<std::string>& argv) {
  Child child(argv);
  Outcome o;
  o.out = child.ReadAll();
  o.exit_code = child.Wait();
  return o;
}

Child::Child(const std::vector<std::string>& argv) { pid_ = spawn(argv, out_); }

Child::~Child() {
  if (pid_ > 0 && status_ < 0) Stop(SIGKILL);
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Child::WaitFor(const std::string& text, std::string* seen) {
  while (auto line = ReadLine()) {
    if (seen) *seen += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Child::ReadAll() {
  std::string all = std::exchange(buffer_, {});
  char buf[4096];
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;  // the bound is for a hung child only
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

int Child::Stop(int signal) {
  if (status_ < 0 && pid_ > 0) kill(pid_, signal);
  return Wait();
}

int Child::Wait() {
  if (status_ < 0 && pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(status);
  }
  return status_;
}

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
