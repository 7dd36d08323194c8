// 1,000,000 attendance logs stored in batches of 1,000: through SetLogs (one transaction and
// one prepared INSERT per batch, the values taken from the Log messages) against the same
// inserts prepared and stepped directly on sqlite3, also one transaction per batch. Each side
// fills a fresh store file of its own, so both insert into tables that grow alike, and the
// batches of the two sides alternate. Prints logs per second for both and the ratio of their
// times (wall and CPU).
//
//   build/bench/bench_log [--logs=1000000] [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "datastore/log.h"
#include "datastore/pool.h"
#include "datastore/update/update.h"
#include "datastore/value.h"
#include "tests/fixtures/tempdir.h"

namespace {

constexpr int kBatch = 1000;
int g_batches = 1000;  // --logs / kBatch

void die(const std::string& what) {
  std::fprintf(stderr, "bench_log: %s\n", what.c_str());
  std::exit(1);
}

// One batch of punches as a terminal import gives them: many people, a few terminals.
std::vector<Rurove::model::Log> make_batch() {
  std::vector<Rurove::model::Log> out(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    Rurove::model::Log& l = out[i];
    l.set_entity(1000 + static_cast<std::uint32_t>(i * 7 % 5000));
    l.mutable_ts()->set_seconds(1717398000 + i * 13);
    l.set_api(Rurove::model::DEVICE);
    l.set_device("T" + std::to_string(i % 8));
    l.set_type(Rurove::model::ATTENDANCE);
    l.set_event(Rurove::model::VERIFY_SUCCESS_CARD);
    l.set_workcode(static_cast<std::uint32_t>(i % 4));
    l.set_in_out(Rurove::model::INOUT_IN_OUT);
    l.set_details(R"({"door":1,"reader":"main"})");
  }
  return out;
}

struct Store {
  fixtures::TempDir dir;
  std::string file;

  explicit Store(const char* name) : dir(std::string("bench_log_") + name) {
    file = (dir / "store.db").string();
    if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
    auto p = datastore::open("sqlite3", file);
    if (!p) die(p.error().text);
    if (auto s = datastore::update::Update(0, *p); !s) die(s.error().text);
    p->close();
  }
};

void check(sqlite3* db, int rc, int want = SQLITE_OK) {
  if (rc != want) die(sqlite3_errmsg(db));
}

void bind_text(sqlite3_stmt* st, int at, const std::string& s) {
  sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// The hand-written side: one transaction, one prepared statement per batch, values bound
// straight from the messages.
class RawInserter {
 public:
  explicit RawInserter(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open the file");
    // As the store sets up its own connections.
    check(db_, sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr));
    check(db_, sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr));
  }
  ~RawInserter() { sqlite3_close(db_); }

  void insert(const std::vector<Rurove::model::Log>& batch, std::vector<std::int64_t>& ids) {
    static const char* kSql =
        "INSERT INTO log (entity, ts, timezone, api, device, type, event, event_time, workcode, "
        "in_out, checked, operator, message, gps_valid, gps_indicator, satellites, latitude, "
        "longitude, altitude, speed, course, mdcourse, details, created_at, updated_at, "
        "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?)";
    check(db_, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    sqlite3_stmt* st = nullptr;
    check(db_, sqlite3_prepare_v2(db_, kSql, -1, &st, nullptr));
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string stamp = *datastore::FormatDateTime(now);
    ids.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Rurove::model::Log& l = batch[i];
      const std::string ts = *datastore::FormatDateTime(datastore::DateTime{std::chrono::seconds{l.ts().seconds()}});
      sqlite3_bind_int64(st, 1, l.entity());
      bind_text(st, 2, ts);
      bind_text(st, 3, l.timezone());
      sqlite3_bind_int(st, 4, l.api());
      bind_text(st, 5, l.device());
      sqlite3_bind_int(st, 6, l.type());
      sqlite3_bind_int(st, 7, l.event());
      sqlite3_bind_int64(st, 8, l.event_time());
      sqlite3_bind_int64(st, 9, l.workcode());
      sqlite3_bind_int(st, 10, l.in_out());
      sqlite3_bind_int(st, 11, l.checked() ? 1 : 0);
      sqlite3_bind_int64(st, 12, l.operator_());
      bind_text(st, 13, l.message());
      sqlite3_bind_int(st, 14, l.gps_valid());
      sqlite3_bind_int(st, 15, l.gps_indicator());
      sqlite3_bind_int64(st, 16, l.satellites());
      sqlite3_bind_double(st, 17, l.latitude());
      sqlite3_bind_double(st, 18, l.longitude());
      sqlite3_bind_double(st, 19, l.altitude());
      sqlite3_bind_double(st, 20, l.speed());
      sqlite3_bind_double(st, 21, l.course());
      sqlite3_bind_double(st, 22, l.mdcourse());
      bind_text(st, 23, l.details());
      bind_text(st, 24, stamp);
      bind_text(st, 25, stamp);
      sqlite3_bind_null(st, 26);
      check(db_, sqlite3_step(st), SQLITE_DONE);
      ids[i] = sqlite3_last_insert_rowid(db_);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
  }

 private:
  sqlite3* db_ = nullptr;
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Clock {
  double real_ns = 0, cpu_ns = 0;
  template <class F>
  void time(F&& f) {
    const auto r0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ns();
    f();
    cpu_ns += thread_cpu_ns() - c0;
    real_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - r0).count();
  }
};

// One iteration stores one batch on each side; the sides take turns going first, so that a
// machine whose load changes during the run weighs on both alike.
void BM_SetLogsAgainstRaw(benchmark::State& state) {
  Store engine_store("engine"), raw_store("raw");
  auto pool = datastore::open("sqlite3", engine_store.file);
  if (!pool) die(pool.error().text);
  RawInserter raw(raw_store.file);
  const auto batch = make_batch();
  std::vector<std::int64_t> raw_ids;
  Clock engine_clock, raw_clock;
  std::int64_t turn = 0;
  for (auto _ : state) {
    auto copy = batch;  // SetLogs takes its batch and gives it back with ids
    auto engine = [&] {
      engine_clock.time([&] {
        auto r = datastore::SetLogs(*pool, std::move(copy));
        if (!r) die(r.error().text);
        benchmark::DoNotOptimize(r->back().id());
      });
    };
    auto hand = [&] { raw_clock.time([&] { raw.insert(batch, raw_ids); }); };
    if (turn++ % 2 == 0) {
      engine();
      hand();
    } else {
      hand();
      engine();
    }
  }
  const double logs = static_cast<double>(state.iterations()) * kBatch;
  state.counters["setlogs_per_s"] = logs / (engine_clock.real_ns / 1e9);
  state.counters["raw_per_s"] = logs / (raw_clock.real_ns / 1e9);
  state.counters["ratio"] = engine_clock.real_ns / raw_clock.real_ns;
  state.counters["ratio_cpu"] = engine_clock.cpu_ns / raw_clock.cpu_ns;
  pool->close();
}

// Prints the figures in words after the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      auto get = [&](const char* k) {
        auto it = r.counters.find(k);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      std::printf("\n%lld logs per side, batches of %d\n", static_cast<long long>(r.iterations) * kBatch, kBatch);
      std::printf("SetLogs : %10.0f logs/s\n", get("setlogs_per_s"));
      std::printf("raw     : %10.0f logs/s\n", get("raw_per_s"));
      std::printf("ratio   : %.3f of the wall time (%.3f of the CPU time); the goal is at most 1.3\n", get("ratio"),
                  get("ratio_cpu"));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--logs=", 7) == 0) {
      const int logs = std::atoi(argv[i] + 7);
      if (logs < kBatch) die("--logs takes a count of at least 1000");
      g_batches = logs / kBatch;
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RegisterBenchmark("BM_SetLogsAgainstRaw", BM_SetLogsAgainstRaw)->Iterations(g_batches)->UseRealTime();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
