// 100,000 punches of one terminal imported from the biometric service simulator into an SQLite
// store and the ERP file: one GetLogs answer, one transaction, one append. Against it, rounds in
// turn, the reference: the same answer fetched and its punches written with plain inserts
// prepared once on sqlite3 (every column the import writes, and the ERP file's note of each), in
// one transaction.
//
// Then the import with its overlap against the import as it asked before (from the newest stored
// log): of the 100,000 punches into an empty store, and of the terminal's last day into a store
// that holds the others (BM_ImportLastDay/<overlap seconds>).
//
// The simulator listens on the service's fixed address, so run it where that port is free,
// for instance in a network namespace of its own:
//   tests/sandbox --net build/bench/bench_import
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rurivuruz/api/terminals/terminals.grpc.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/device.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/workcode.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/rurivuruz/conn.h"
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
    auto d = datastore::CreateOrUpdateDevice(store->db(), device, std::nullopt);
    check(d.has_value(), "device");
    device = *d;
    for (int n = kFirstPerson; n < kFirstPerson + kPersons; ++n) {
      rm::User u;
      u.set_code("P" + std::to_string(n));
      u.set_number(static_cast<std::uint32_t>(n));
      u.set_name_first(u.code());
      u.set_enabled(true);
      u.set_sync(rm::SYNC_SAP);
      auto p = datastore::CreateOrUpdateUser(store->db(), u, std::nullopt);
      check(p.has_value(), p ? "" : "person: " + p.error().text);
    }
    rm::Workcode w;
    w.set_code("7");
    w.set_number(3);
    check(datastore::WriteRecord(store->db(), datastore::WorkcodeFamily(), w).has_value(), "work code");
    fs::create_directories(dir.path() / "work");
    fs::current_path(dir.path() / "work");
  }
};

Site& site() {
  static Site s;
  return s;
}

// Each round starts from a store without logs.
void clear_logs() {
  check(site().store->db().Exec("DELETE FROM erp_log").has_value(), "clear notes");
  check(site().store->db().Exec("DELETE FROM log").has_value(), "clear logs");
  fs::remove("sap_log_temp.dat");
}

void count_logs(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kPunches);
  state.counters["logs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPunches), benchmark::Counter::kIsRate);
}

// The import as it asks: the overlap of range(0) seconds (0: from the newest stored log, as it
// asked before it had one; kLogOverlap: as it asks now).
std::chrono::seconds overlap_of(const benchmark::State& state) { return std::chrono::seconds(state.range(0)); }

void BM_ImportLogs(benchmark::State& state) {
  Site& s = site();
  for (auto _ : state) {
    state.PauseTiming();
    clear_logs();
    state.ResumeTiming();
    auto imported = rurivuruz::ImportLogs(s.store.get(), s.device, overlap_of(state));
    if (!imported) {
      state.SkipWithError(imported.error().text().c_str());
      return;
    }
  }
  // Every punch stored and written: 111 bytes a line.
  if (fs::file_size("sap_log_temp.dat") != 111u * kPunches) state.SkipWithError("the ERP file is not complete");
  count_logs(state);
}

std::string stored_time(std::int64_t seconds) {
  const std::time_t t = seconds;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
  return buf;
}

void BM_FetchAndInsert(benchmark::State& state) {
  Site& s = site();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2((s.dir.path() / "rurove.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
        "open the store file");
  sqlite3_busy_timeout(db, 5000);
  auto run = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
  run("PRAGMA foreign_keys=ON");
  for (auto _ : state) {
    state.PauseTiming();
    clear_logs();
    state.ResumeTiming();
    auto channel = rurivuruz::Connect();
    check(channel.has_value(), "connect");
    auto terminal = rurivuruz::SetDevice(s.device);
    check(terminal.has_value(), "set device");
    Rurivuruz::api::GetLogsRequest request;
    *request.mutable_terminal() = *terminal;
    Rurivuruz::api::GetLogsResponse reply;
    {
      grpc::ClientContext context;
      rurivuruz::SetDeadline(context, rurivuruz::kCallDeadline);
      check(Rurivuruz::api::Terminals::NewStub(*channel)->GetLogs(&context, request, &reply).ok(), "GetLogs");
    }
    const std::string now = stored_time(std::time(nullptr));
    run("BEGIN IMMEDIATE");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, "
                       "in_out, checked, operator, message, gps_valid, gps_indicator, satellites, latitude, "
                       "longitude, altitude, speed, course, mdcourse, details, created_at, updated_at, deleted_at) "
                       "VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, 0, 0, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
                       -1, &ins, nullptr);
    sqlite3_stmt* note = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO erp_log (name, log_id) VALUES ('sap_log_temp.dat', ?)", -1, &note,
                       nullptr);
    check(ins != nullptr && note != nullptr, sqlite3_errmsg(db));
    for (const auto& l : reply.data()) {
      const std::string ts = stored_time(l.ts().seconds());
      int c = 0;
      sqlite3_bind_int64(ins, ++c, l.entity());
      sqlite3_bind_text(ins, ++c, ts.c_str(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, ++c, rm::DEVICE);
      sqlite3_bind_text(ins, ++c, s.device.code().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, ++c, rm::ATTENDANCE);
      sqlite3_bind_int(ins, ++c, l.event());
      sqlite3_bind_int64(ins, ++c, l.event_time());
      sqlite3_bind_int64(ins, ++c, l.workcode());
      sqlite3_bind_int(ins, ++c, rm::INOUT_IN_OUT);
      sqlite3_bind_int(ins, ++c, l.gps_valid());
      sqlite3_bind_int(ins, ++c, l.gps_indicator());
      sqlite3_bind_int64(ins, ++c, l.satellites());
      sqlite3_bind_double(ins, ++c, l.latitude());
      sqlite3_bind_double(ins, ++c, l.longitude());
      sqlite3_bind_double(ins, ++c, l.altitude());
      sqlite3_bind_double(ins, ++c, l.speed());
      sqlite3_bind_double(ins, ++c, l.course());
      sqlite3_bind_double(ins, ++c, l.mdcourse());
      sqlite3_bind_text(ins, ++c, l.details().c_str(), static_cast<int>(l.details().size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, ++c, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, ++c, now.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(ins) == SQLITE_DONE, sqlite3_errmsg(db));
      sqlite3_reset(ins);
      sqlite3_bind_int64(note, 1, sqlite3_last_insert_rowid(db));
      check(sqlite3_step(note) == SQLITE_DONE, sqlite3_errmsg(db));
      sqlite3_reset(note);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(note);
    run("COMMIT");
  }
  sqlite3_close(db);
  count_logs(state);
}

// The daily run: the store holds the terminal's punches but for its last day (1,440 punches),
// which the import brings; with the overlap it asks for the day before as well and leaves out
// the 1,440 of it that are stored.
void BM_ImportLastDay(benchmark::State& state) {
  Site& s = site();
  constexpr long kLast = 1704067200L + 60L * (kPunches - 1);
  const std::string cutoff = stored_time(kLast - 86400);
  clear_logs();
  check(rurivuruz::ImportLogs(s.store.get(), s.device, std::chrono::seconds(0)).has_value(), "the first import");
  for (auto _ : state) {
    state.PauseTiming();
    check(s.store->db()
              .Exec("DELETE FROM erp_log WHERE log_id IN (SELECT id FROM log WHERE ts > ?)", {cutoff})
              .has_value(),
          "clear the last day's notes");
    check(s.store->db().Exec("DELETE FROM log WHERE ts > ?", {cutoff}).has_value(), "clear the last day");
    fs::remove("sap_log_temp.dat");
    state.ResumeTiming();
    auto imported = rurivuruz::ImportLogs(s.store.get(), s.device, overlap_of(state));
    if (!imported) {
      state.SkipWithError(imported.error().text().c_str());
      return;
    }
    if (imported->stored != 1440) state.SkipWithError("the last day was not imported whole");
  }
  state.SetItemsProcessed(state.iterations() * 1440);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  site();
  const std::int64_t overlap = rurivuruz::kLogOverlap.count();
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_ImportLogs", BM_ImportLogs)
        ->Arg(overlap)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ImportLogs", BM_ImportLogs)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FetchAndInsert", BM_FetchAndInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("BM_ImportLastDay", BM_ImportLastDay)
        ->Arg(overlap)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ImportLastDay", BM_ImportLastDay)
        ->Arg(0)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
