#include "pkg/server/grpc_testing.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/config/tls.h"
#include "pkg/server/http.h"
#include "pkg/server/listener.h"
#include "tests/fixtures/process.h"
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

#if defined(__SANITIZE_THREAD__)
// The relays of the test program, one per TLS port, kept until it ends. They are started on a
// thread of their own that lives as long as the program: a child gets SIGTERM when the thread
// that started it ends (PR_SET_PDEATHSIG), and a test may make its channels on short threads.
class Relays {
 public:
  static Relays& Get() {
    static Relays* relays = new Relays;  // never destroyed: its children end with the program
    return *relays;
  }

  // The loopback port of the relay to host:port, started on the first call.
  unsigned short PortFor(const std::string& host, unsigned short port, const std::string& cert_pem) {
    const std::string target = host + ":" + std::to_string(port);
    // A later port may take a number that an earlier one had, with another certificate.
    const std::string key = target + "\n" + cert_pem;
    std::unique_lock lock(mu_);
    if (auto it = ports_.find(key); it != ports_.end()) return it->second;
    unsigned short relay = 0;
    std::string failure;
    bool finished = false;
    jobs_.push_back([&] {  // run on the relays' thread, under mu_
      try {
        relay = start(host, port, cert_pem);
      } catch (const std::exception& e) {
        failure = "the TLS relay to " + target + " did not start: " + e.what();
      }
      finished = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished; });
    if (relay == 0) throw std::runtime_error(failure);
    ports_[key] = relay;
    return relay;
  }

 private:
  Relays() {
    std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        job();
        cv_.notify_all();
      }
    }).detach();
  }

  unsigned short start(const std::string& host, unsigned short port, const std::string& cert_pem) {
    fixtures::TempDir dir("tls_relay");  // read by the relay before it says it listens
    fixtures::WriteFile(dir / "cert.pem", cert_pem);
    fixtures::Process process = fixtures::Process::Start(
        "/usr/bin/python3", {TLS_RELAY_PY, host, std::to_string(port), (dir / "cert.pem").string()});
    const auto line = process.ReadLine();
    if (!line || !line->starts_with("listening ")) throw std::runtime_error(line.value_or("no output"));
    children_.push_back(std::move(process));
    return static_cast<unsigned short>(std::stoi(line->substr(10)));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::string, unsigned short> ports_;  // by target and certificate
  std::vector<fixtures::Process> children_;
};
#endif

}  // namespace

std::shared_ptr<grpc::Channel> TlsTestChannel(const std::string& host, unsigned short port, const std::string& cert_pem,
                                              const grpc::ChannelArguments& arguments) {
  grpc::ChannelArguments args = arguments;
#if defined(__SANITIZE_THREAD__)
  const unsigned short relay = Relays::Get().PortFor(host, port, cert_pem);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, host + ":" + std::to_string(port));
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(relay), grpc::InsecureChannelCredentials(), args);
#else
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = cert_pem;
  return grpc::CreateCustomChannel(host + ":" + std::to_string(port), grpc::SslCredentials(options), args);
#endif
}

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
  grpc::ChannelArguments args = arguments;
  // Each channel its own connection, as separate clients would have.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return TlsTestChannel("127.0.0.1", port_, CertificatePem(), args);
}

}  // namespace server
