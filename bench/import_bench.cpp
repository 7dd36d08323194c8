// 100,000 punches of one terminal imported from the biometric service simulator into an SQLite
// store and the ERP file: one GetLogs answer, one transaction, one append.
//
// The simulator listens on the service's fixed address, so run it where that port is free,
// for instance in a network namespace of its own:
//   tests/sandbox --net build/bench/bench_import
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/device.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/workcode.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/rurivuruz/import.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rm = Rurove::model;

constexpr int kPunches = 100000;
constexpr int kPerCall = 1000;
constexpr int kPersons = 50;
constexpr int kFirstPerson = 101;  // above the seeded administrator
constexpr std::uint32_t kPort = 51211;
const std::string kIp = "10.0.0.5";

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The simulator with the punches, the store with the terminal, its persons and work code.
struct Site {
  fixtures::TempDir dir{"bench-import"};
  fixtures::Certificates certs = [this] {
    fs::create_directories(dir.path() / "certs");
    return fixtures::MakeCertificates(dir.path() / "certs");
  }();
  std::optional<fixtures::Simulator> sim;
  std::shared_ptr<datastore::Store> store;
  rm::Device device;

  Site() {
    sim.emplace(certs, dir.path() / "sim", "");
    auto added = sim->Control({"terminal", "add", kIp, std::to_string(kPort)});
    check(added.exit_code == 0, "terminal add: " + added.err);
    for (int first = 0; first < kPunches; first += kPerCall) {
      std::vector<std::string> args{
          "punch",      kIp, std::to_string(kPort), std::to_string(kFirstPerson + first / kPerCall % kPersons),
          "--workcode", "3"};
      for (int i = first; i < first + kPerCall; ++i) {
        // One punch a minute from 2024-01-01 on.
        const long t = 1704067200L + 60L * i;
        char buf[32];
        const std::time_t tt = t;
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
        args.push_back("--time");
        args.push_back(buf);
      }
      auto r = sim->Control(args);
      check(r.exit_code == 0, "punch: " + r.err);
    }
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs.ca_cert)));

    store = datastore::New();
    datastore::ConnectParams at;
    at.driver = "sqlite3";
    at.path = (dir.path() / "rurove.db").string();
    check(store->Open(at, {"sqlite3", at.path, "", at.path}).has_value(), "open store");
    check(store->Update().has_value(), "update store");
    device.set_code("T1");
    device.set_driver(rm::DRIVER_SUPREMA);
    device.set_connection(rm::CONNECTION_IP);
    device.set_ip(kIp);
    device.set_port(kPort);
    device.set_type(rm::ATTENDANCE);
    auto d = datastore::SetDevice(store->db(), device);
    check(d.has_value(), "device");
    device = *d;
    for (int n = kFirstPerson; n < kFirstPerson + kPersons; ++n) {
      rm::User u;
      u.set_code("P" + std::to_string(n));
      u.set_number(static_cast<std::uint32_t>(n));
      u.set_name_first(u.code());
      u.set_enabled(true);
      u.set_sync(rm::SYNC_SAP);
      auto p = datastore::SetUser(store->db(), u);
      check(p.has_value(), p ? "" : "person: " + p.error().text);
    }
    rm::Workcode w;
    w.set_code("7");
    w.set_number(3);
    check(datastore::SetWorkcode(store->db(), w).has_value(), "work code");
    fs::create_directories(dir.path() / "work");
    fs::current_path(dir.path() / "work");
  }
};

void BM_ImportLogs(benchmark::State& state) {
  static Site site;
  for (auto _ : state) {
    state.PauseTiming();
    check(site.store->db().Exec("DELETE FROM log").has_value(), "clear logs");
    fs::remove("sap_log_temp.dat");
    state.ResumeTiming();
    auto imported = rurivuruz::ImportLogs(site.store.get(), site.device);
    if (!imported) {
      state.SkipWithError(imported.error().text().c_str());
      return;
    }
  }
  // Every punch stored and written: 111 bytes a line.
  if (fs::file_size("sap_log_temp.dat") != 111u * kPunches) state.SkipWithError("the ERP file is not complete");
  state.SetItemsProcessed(state.iterations() * kPunches);
  state.counters["logs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPunches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportLogs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
