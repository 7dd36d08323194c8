// What a list past the reply's limit costs in memory: GET /api/v1/logs?limit=1000000000 over
// 300,000 logs through the whole in-process REST path (listener tree, gateway, dispatcher, the
// log service, the store) on one SQLite file, as the administrator. It prints the process's
// resident size when idle (the store open, the services registered, one small list served), its
// peak during the call (VmHWM, reset just before it), its size after the call, and the ratios
// of the peak and of the size after to the idle size.
//
//   build/bench/bench_list_memory [logs]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "bench/help.h"
#include "bench/people_fill.h"
#include "datastore/device.h"
#include "datastore/log.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/server/allocator.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"
#include "tests/fixtures/tempdir.h"

namespace {

constexpr char kKey[] = "bench-list-memory-key";

void die(const std::string& what) {
  std::fprintf(stderr, "bench_list_memory: %s\n", what.c_str());
  std::exit(1);
}

// A line of /proc/self/status in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current size ("5" to clear_refs).
void reset_peak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || write(fd, "5", 1) != 1) die("cannot reset the peak resident size");
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "[logs (300000)]");
  const int logs = argc > 1 ? std::atoi(argv[1]) : 300000;
  config::log.SetLevel(config::LogLevel::Error);
  fixtures::TempDir dir("bench_list_memory");
  const std::string file = (dir / "store.db").string();
  auto store = std::make_shared<datastore::Store>();
  datastore::ConnectParams params;
  params.driver = "sqlite3";
  params.path = file;
  if (auto s = store->Open(params, {"sqlite3", file, "", file}); !s) die(s.error().text);
  if (auto s = store->Update(); !s) die(s.error().text);
  // A log is listed only with its person and its terminal: people 2 to 1000 (1 is the
  // administrator's) and terminal T1.
  bench::FillPeople(file, 999, 10, 2);
  Rurove::model::Device gate;
  gate.set_code("T1");
  if (auto d = datastore::CreateOrUpdateDevice(store->db(), gate, std::nullopt); !d) die(d.error().text);

  // Punches of 1,000 people at one terminal, in batches.
  const auto start = std::chrono::sys_seconds(std::chrono::days(19000)).time_since_epoch().count();
  for (int done = 0; done < logs;) {
    std::vector<Rurove::model::Log> batch;
    for (int i = 0; i < 5000 && done < logs; ++i, ++done) {
      Rurove::model::Log l;
      l.set_entity(1 + done % 1000);
      l.mutable_ts()->set_seconds(start + done * 60);
      l.set_device("T1");
      l.set_message("punch " + std::to_string(done));
      batch.push_back(std::move(l));
    }
    if (auto s = datastore::SetLogs(store->db(), std::move(batch)); !s) die(s.error().text);
  }

  server::Dispatcher::Options o;
  o.token_key = kKey;
  o.rules.assign(api::AuthzTable().begin(), api::AuthzTable().end());
  o.permissions = api::StorePermissions(store);
  server::Dispatcher dispatcher(std::move(o));
  api::Register(dispatcher, {.token_key = kKey, .store = store});
  api::testing::RestClient rest(&dispatcher);
  const std::string admin = "Bearer " + server::IssueToken("1", kKey).value();

  const auto small = rest.Send(admin, "GET", "/api/v1/logs?limit=10");
  if (small.status != 200) die("the small list answered " + std::to_string(small.status) + ": " + small.body);
  server::GiveBackMemory();
  const long idle = status_kib("VmRSS:");

  reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  const auto big = rest.Send(admin, "GET", "/api/v1/logs?limit=1000000000");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = status_kib("VmHWM:");
  const long after = status_kib("VmRSS:");

  std::printf("logs %d: HTTP %d in %.2f s: %s\n", logs, big.status, seconds, big.body.substr(0, 120).c_str());
  std::printf("idle RSS %.1f MiB, peak %.1f MiB (%.2fx idle), after %.1f MiB (%.2fx idle)\n", idle / 1024.0,
              peak / 1024.0, static_cast<double>(peak) / idle, after / 1024.0, static_cast<double>(after) / idle);
  (void)store->Close();
  return 0;
}
