// The same unary calls over REST through the gateway and over gRPC with a C++ client, against
// one TLS listener in this process: the status service's Ping, and a list of 50 records of a
// test service. 32 clients at once, each with a connection of its own; prints both rates and
// REST's share of gRPC's.
// The clients share the server's process, which costs gRPC more than REST: bench/port.sh
// measures the port from a client process of its own.
//
//   bench_gateway [seconds per run, default 3] [clients, default 32]
#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Rurove/api/status/status.grpc.pb.h"
#include "api/testing/gateway.h"
#include "bench/help.h"
#include "pkg/config/boxes.h"
#include "pkg/config/logger.h"
#include "pkg/config/tls.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/listener.h"
#include "pkg/server/listener_testing.h"
#include "pkg/server/middleware/cors.h"
#include "pkg/server/router.h"
#include "pkg/server/runtime/gateway.h"
#include "pkg/server/runtime/gateway_test.grpc.pb.h"
#include "tests/fixtures/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one call of load() measured. The rate covers successful calls only, so failing calls lower
// it and show up in failures.
struct Run {
  double rate = 0;  // calls per second
  long failures = 0;
};

// Every client repeats its call until the time is up; the calls of the first half second
// (connections, warm-up) are not counted.
Run load(int clients, double seconds, const std::function<std::function<bool()>(int)>& make_client) {
  std::atomic<long> done{0}, failed{0};
  // Both flags only gate the loops and carry no other data, so relaxed loads are enough; the joins
  // below make the final counts visible.
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // The client is built on the thread that uses it, so no curl handle or stub is shared
      // between threads.
      auto call = make_client(i);
      while (!stop.load(std::memory_order_relaxed)) {
        const bool ok = call();
        // Checked after the call, so one that began in the warm-up and ended after it still
        // counts.
        if (!counting.load(std::memory_order_relaxed)) continue;
        if (ok)
          done.fetch_add(1, std::memory_order_relaxed);
        else
          failed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  counting = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Read before stop is set, so calls that end while the threads wind down stay out of the rate.
  // With 48000 calls in 3.0 s the rate is 16000.
  const long n = done.load();
  // The measured time is the divisor, because a sleep may last longer than asked.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // The threads hold references to this function's locals, so they must end before it returns;
  // failed is final only after this.
  for (auto& t : threads) t.join();
  return {static_cast<double>(n) / elapsed, failed.load()};
}

// The write callback of curl. It may run several times for one body, hence the append, and
// returning anything but the full byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One REST client: a curl handle that keeps its connection.
std::function<bool()> restClient(const std::string& url, const std::string& ca, long http_version) {
  // Shared ownership because std::function needs a copyable callable; the last copy to go cleans
  // up the handle.
  auto handle = std::shared_ptr<CURL>(curl_easy_init(), curl_easy_cleanup);
  // On the heap because curl keeps its address from CURLOPT_WRITEDATA across calls; the returned
  // lambda keeps it alive along with the handle.
  auto body = std::make_shared<std::string>();
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, http_version);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body.get());
  // Keeps curl from using signals, which do not mix with many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  return [handle, body] {
    // Since collect appends, an earlier reply left here would satisfy the check for a non-empty
    // body.
    body->clear();
    if (curl_easy_perform(handle.get()) != CURLE_OK) return false;
    // curl_easy_perform also succeeds on HTTP error replies, so the status needs its own check.
    long code = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
    return code == 200 && !body->empty();
  };
}

// The channel connects lazily, on its first call, so the TLS handshake falls in the warm-up of
// load().
std::shared_ptr<grpc::Channel> channel(const std::string& target, const std::string& ca_pem, int i) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ca_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own per client
  // Gives each client different channel arguments, so that no two channels look alike to gRPC.
  args.SetInt("bench.client", i);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
}

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "[seconds (3)] [clients (32)]");
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
  config::log.SetLevel(config::LogLevel::Error);
  // Run before any client thread exists, since global initialisation is not thread-safe in every
  // curl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Must outlive the runs: the REST clients read the certificate from its path.
  fixtures::TempDir dir("bench_gateway");
  const server::KeyPairFiles keys = server::MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  if (!pair) {
    std::fprintf(stderr, "key pair: %s\n", pair.error().text.c_str());
    return 1;
  }

  std::shared_ptr<server::Dispatcher> dispatcher = api::testing::GatewayTestDispatcher();
  // The factory captures a plain pointer, so the shared pointer above has to stay in scope as long
  // as the tree is served.
  const server::GatewayFactory gateway = [d = dispatcher.get(),
                                          mounts = api::testing::GatewayTestMounts()](const server::GatewayOptions& o) {
    return runtime::NewGateway(d, o, mounts);
  };
  const config::Box web_box("benchweb", {});
  server::Handler tree = middleware::AllowCORS(server::ConfigHTTP(gateway, true, false, web_box, "localhost:0", true));
  server::Listeners listeners;
  const server::GrpcHost grpc(*dispatcher);
  // Port 0 lets the system pick a free port, and the returned value is the one to dial. gRPC and
  // REST share this listener, so both pay for the same TLS setup.
  auto port = listeners.ListenTLS("127.0.0.1", "0", *pair, &grpc, tree);
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().text.c_str());
    return 1;
  }
  listeners.Start();
  // The name rather than the address, because TLS clients check the certificate against the host
  // they dialled.
  const std::string target = "localhost:" + std::to_string(*port);
  const std::string base = "https://" + target + "/api";

  // One call in both forms: the path for REST, and a factory that load() runs once per client for
  // gRPC.
  struct Scenario {
    std::string name;
    std::string path;
    std::function<std::function<bool()>(int)> grpc;
  };
  const std::vector<Scenario> scenarios = {
      {"status Ping", "/v1/ping",
       [&](int i) -> std::function<bool()> {
         auto stub = std::shared_ptr<Rurove::api::status::Status::Stub>(
             Rurove::api::status::Status::NewStub(channel(target, keys.cert_pem, i)));
         // A ClientContext serves a single call, so each call makes a new one while the stub and
         // its connection are reused.
         return [stub] {
           grpc::ClientContext ctx;
           google::protobuf::Empty req;
           Rurove::model::Generic reply;
           return stub->Ping(&ctx, req, &reply).ok() && reply.message() == "alive";
         };
       }},
      {"list of 50 records", "/v1/things?limit=50",
       [&](int i) -> std::function<bool()> {
         auto stub = std::shared_ptr<gatewaytest::Things::Stub>(
             gatewaytest::Things::NewStub(channel(target, keys.cert_pem, i)));
         return [stub] {
           grpc::ClientContext ctx;
           gatewaytest::ListThingsRequest req;
           req.set_limit(50);
           gatewaytest::ListThingsResponse reply;
           // The count must match the limit set here and in the REST path; a shorter list counts
           // as a failure.
           return stub->ListThings(&ctx, req, &reply).ok() && reply.data_size() == 50;
         };
       }},
  };

  std::printf("%d clients, %.1f s per run, one TLS listener, %u cores\n", clients, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-20s %14s %14s %14s %10s %10s\n", "call", "gRPC calls/s", "REST h2 /s", "REST 1.1 /s", "h2/gRPC",
              "1.1/gRPC");
  // The three runs follow one another, so the transports never compete for the cores. If gRPC
  // reaches 16000 calls/s and HTTP/2 reaches 12000, the h2/gRPC column shows 0.75.
  for (const auto& s : scenarios) {
    const Run g = load(clients, seconds, s.grpc);
    // CURL_HTTP_VERSION_2TLS asks for HTTP/2 during the TLS handshake and falls back to 1.1 if the
    // server does not agree to it.
    const Run h2 = load(clients, seconds,
                        [&](int) { return restClient(base + s.path, keys.cert.string(), CURL_HTTP_VERSION_2TLS); });
    const Run h1 = load(clients, seconds,
                        [&](int) { return restClient(base + s.path, keys.cert.string(), CURL_HTTP_VERSION_1_1); });
    std::printf("%-20s %14.0f %14.0f %14.0f %10.2f %10.2f\n", s.name.c_str(), g.rate, h2.rate, h1.rate,
                h2.rate / g.rate, h1.rate / g.rate);
    if (g.failures + h2.failures + h1.failures > 0)
      std::printf("  failures: gRPC %ld, REST h2 %ld, REST 1.1 %ld\n", g.failures, h2.failures, h1.failures);
  }
  // Comes after the last load() has joined its clients, and before the gRPC host and dispatcher
  // that the listener uses go out of scope.
  listeners.Stop();
  curl_global_cleanup();
  return 0;
}
