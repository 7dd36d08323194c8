// The gRPC client of bench/port.sh, in a process of its own: unary calls of one method over N
// TLS channels (one connection each, one call at a time on each), for a given time. Prints one
// line "rate=<calls/s> lat_us=<mean µs per call> cpu_us=<server CPU µs per call>
// cs=<server context switches per call> failed=<calls> p50_us=<median µs per call>"; the server
// figures need --pid.
//
//   port_load --target localhost:8443 --ca cert.pem --method /Rurove.api.status.Status/Ping
//             --type google.protobuf.Empty [--request 'text format'] [--channels 8] [--seconds 3]
//             [--pid 1234] [--token-key KEY --user 1]
//   port_load --once ...            one call; prints the reply in text format
//   port_load --body FILE ...       writes the request as one gRPC frame (for h2load) and ends
//   port_load --token-key KEY --user 1 --print-token
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/help.h"
#include "pkg/server/token.h"

namespace {

namespace pb = google::protobuf;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string target, ca, method, type = "google.protobuf.Empty", request, body, pid, token_key, user = "1";
  int channels = 1;
  double seconds = 3;
  bool once = false, print_token = false;
};

[[noreturn]] void die(const std::string& text) {
  std::cerr << "port_load: " << text << "\n";
  std::exit(2);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// utime + stime of the whole process, in µs, and each thread's context switches.
struct Usage {
  double cpu_us = 0;
  std::map<std::string, long> switches;  // by thread id
};

// The switches of the threads alive at the end since `before`: a thread that ended during the
// run takes its count with it (a grpc++ server's threads come and go), so this never goes below
// zero but can count short.
long switchesSince(const Usage& before, const Usage& after) {
  long n = 0;
  for (const auto& [tid, count] : after.switches) {
    auto was = before.switches.find(tid);
    n += count - (was == before.switches.end() ? 0 : was->second);
  }
  return n;
}

Usage usageOf(const std::string& pid) {
  Usage u;
  if (pid.empty()) return u;
  std::string stat = slurp("/proc/" + pid + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  u.cpu_us = static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        u.switches[task.path().filename().string()] += std::atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  return u;
}

std::shared_ptr<grpc::Channel> channelTo(const Options& o, int index) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = slurp(o.ca);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per channel
  args.SetMaxReceiveMessageSize(-1);                   // a long list's reply
  args.SetInt("bench.channel", index);
  return grpc::CreateCustomChannel(o.target, grpc::SslCredentials(ssl), args);
}

std::string requestBytes(const Options& o) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(o.type);
  if (d == nullptr) die("no message type " + o.type);
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  if (!pb::TextFormat::ParseFromString(o.request, m.get())) die("the request is not a " + o.type);
  return m->SerializeAsString();
}

class Caller {
 public:
  Caller(std::shared_ptr<grpc::Channel> channel, const Options& o, const std::string& token, std::string request)
      : stub_(std::move(channel)), o_(o), token_(token) {
    grpc::Slice slice(request);
    request_ = grpc::ByteBuffer(&slice, 1);
  }

  bool Call(grpc::ByteBuffer* reply = nullptr, grpc::Status* out = nullptr) {
    grpc::ClientContext context;
    if (!token_.empty()) context.AddMetadata("authorization", "Bearer " + token_);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::ByteBuffer response;
    grpc::Status status;
    auto call = stub_.PrepareUnaryCall(&context, o_.method, request_, &cq_);
    call->StartCall();
    call->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    cq_.Next(&tag, &ok);
    if (reply != nullptr) *reply = response;
    if (out != nullptr) *out = status;
    return ok && status.ok();
  }

  ~Caller() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  grpc::GenericStub stub_;
  const Options& o_;
  const std::string& token_;
  grpc::ByteBuffer request_;
  grpc::CompletionQueue cq_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(
      argc, argv,
      "--target HOST:PORT [--ca FILE] [--method M] [--type MESSAGE-TYPE] [--request TEXT] [--body B] [--pid PID] "
      "[--token-key FILE] [--user ID] [--channels N] [--seconds S] [--once] [--print-token]");
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--target")
      o.target = next();
    else if (a == "--ca")
      o.ca = next();
    else if (a == "--method")
      o.method = next();
    else if (a == "--type")
      o.type = next();
    else if (a == "--request")
      o.request = next();
    else if (a == "--body")
      o.body = next();
    else if (a == "--pid")
      o.pid = next();
    else if (a == "--token-key")
      o.token_key = next();
    else if (a == "--user")
      o.user = next();
    else if (a == "--channels")
      o.channels = std::atoi(next().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(next().c_str());
    else if (a == "--once")
      o.once = true;
    else if (a == "--print-token")
      o.print_token = true;
    else
      die("unknown argument " + a);
  }
  std::string token;
  if (!o.token_key.empty()) {
    auto t = server::IssueToken(o.user, o.token_key);
    if (!t) die(t.error());
    token = *t;
  }
  if (o.print_token) {
    std::cout << token << "\n";
    return 0;
  }
  const std::string request = requestBytes(o);
  if (!o.body.empty()) {
    std::ofstream out(o.body, std::ios::binary);
    const auto n = static_cast<std::uint32_t>(request.size());
    const char frame[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    out.write(frame, 5);
    out << request;
    return out ? 0 : 1;
  }
  if (o.target.empty() || o.ca.empty() || o.method.empty()) die("--target, --ca and --method are needed");

  if (o.once) {
    Caller caller(channelTo(o, 0), o, token, request);
    grpc::ByteBuffer reply;
    grpc::Status status;
    caller.Call(&reply, &status);
    if (!status.ok()) die("code " + std::to_string(status.error_code()) + ": " + status.error_message());
    std::vector<grpc::Slice> slices;
    (void)reply.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    std::cout << "reply bytes " << bytes.size() << "\n";
    return 0;
  }

  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < o.channels; ++i) {
    callers.push_back(std::make_unique<Caller>(channelTo(o, i), o, token, request));
    if (!callers.back()->Call()) die("the first call failed on channel " + std::to_string(i));
  }
  std::atomic<long> done{0}, failed{0}, latency_ns{0};
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::thread> threads;
  // Each channel's counted latencies, merged for the median once the threads are done.
  std::vector<std::vector<long>> latencies(callers.size());
  for (std::size_t i = 0; i < callers.size(); ++i) {
    threads.emplace_back([&, c = callers[i].get(), mine = &latencies[i]] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        const bool ok = c->Call();
        const long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        if (!counting.load(std::memory_order_relaxed)) continue;
        (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
        latency_ns.fetch_add(ns, std::memory_order_relaxed);
        mine->push_back(ns);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up, not counted
  const Usage before = usageOf(o.pid);
  const auto start = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  counting = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = usageOf(o.pid);
  const long n = done.load(), f = failed.load();
  stop = true;
  for (auto& t : threads) t.join();
  const double calls = static_cast<double>(std::max(1L, n + f));
  std::vector<long> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  long p50 = 0;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
    p50 = all[all.size() / 2];
  }
  std::printf("rate=%.0f lat_us=%.1f cpu_us=%.1f cs=%.2f failed=%ld p50_us=%.1f\n", static_cast<double>(n) / elapsed,
              static_cast<double>(latency_ns.load()) / calls / 1000.0, (after.cpu_us - before.cpu_us) / calls,
              static_cast<double>(switchesSince(before, after)) / calls, f, static_cast<double>(p50) / 1000.0);
  return 0;
}
