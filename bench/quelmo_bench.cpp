// The log step of the migration: 200,000 raw punches read from the outside database (MariaDB,
// the fixture's tables) and stored in a fresh SQLite store, against SetLogs of the same logs
// already built in memory into another fresh store. Each iteration gives both sides a new store
// and the sides take turns going first. Prints both times and their ratio (wall and CPU). Then
// the step of 100,000 punches against the column check it makes of them.
//
//   STORE_TEST_MYSQL=... build/bench/bench_quelmo [--logs=200000] [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/columns.h"
#include "datastore/log.h"
#include "datastore/pool.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "pkg/config/logger.h"
#include "pkg/plugins/quelmo/database/database.h"
#include "pkg/plugins/quelmo/migrate/migrate.h"
#include "tests/fixtures/tempdir.h"

namespace {

int g_logs = 200000;

void die(const std::string& what) {
  std::fprintf(stderr, "bench_quelmo: %s\n", what.c_str());
  std::exit(1);
}

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh store file at the last schema step.
struct Store {
  fixtures::TempDir dir{"bench_quelmo"};
  std::string file;
  datastore::Pool pool;
  Store() {
    file = (dir / "store.db").string();
    if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
    auto p = datastore::open("sqlite3", file);
    if (!p) die(p.error().text);
    if (auto s = datastore::update::Update(0, *p); !s) die(s.error().text);
    pool = std::move(*p);
  }
  ~Store() { pool.close(); }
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

// The outside database: the fixture with `logs` punches of many people on its two terminals,
// one a second.
struct OutsidePunches {
  std::optional<datastore::testing::TestDatabase> db;
  std::optional<quelmo::database::Database> conn;
  explicit OutsidePunches(int logs) {
    if (!datastore::testing::MysqlServer()) die("STORE_TEST_MYSQL names no MariaDB server");
    auto made = datastore::testing::TestDatabase::Create(datastore::testing::Backend::MySQL);
    if (!made) die(made.error().text);
    db.emplace(std::move(*made));
    auto pool = db->Open();
    if (!pool) die(pool.error().text);
    if (auto s = pool->ExecScript(slurp(QUELMO_FIXTURE)); !s) die(s.error().text);
    if (auto s = pool->Exec("DELETE FROM registro_raw_pre"); !s) die(s.error().text);
    for (int done = 0; done < logs;) {
      std::string sql =
          "INSERT INTO registro_raw_pre (id, id_user, usuario_id, dispositivo_id, log, workcode, access, ts, estado, "
          "modo) VALUES ";
      for (int i = 0; i < 5000 && done < logs; ++i, ++done) {
        if (i > 0) sql += ",";
        const long ts = 1709280000L + done;
        const std::time_t t = ts;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        sql += "(" + std::to_string(done + 1) + "," + std::to_string(10 + done % 5000) + ",NULL," +
               std::to_string(1 + done % 2) + ",55,0,'1','" + stamp + "','ok','entrada')";
      }
      if (auto s = pool->Exec(sql); !s) die(s.error().text);
    }
    conn.emplace(std::move(*pool));
  }
  ~OutsidePunches() {
    if (conn) conn->Close();
  }
};

void BM_LogsAgainstSetLogs(benchmark::State& state) {
  OutsidePunches punches(g_logs);
  quelmo::database::Database& outside = *punches.conn;
  auto built = outside.GetLogs({});
  if (!built) die(built.error().text);
  if (static_cast<int>(built->size()) != g_logs) die("the outside database gave " + std::to_string(built->size()));

  Clock step_clock, set_clock;
  std::int64_t turn = 0;
  for (auto _ : state) {
    Store step_store, set_store;
    auto step = [&] {
      step_clock.time([&] {
        if (auto s = quelmo::migrate::MigrateLogs(step_store.pool, outside); !s) die(s.error().text);
      });
    };
    auto set = [&] {
      auto copy = *built;
      set_clock.time([&] {
        auto r = datastore::SetLogs(set_store.pool, std::move(copy));
        if (!r) die(r.error().text);
        benchmark::DoNotOptimize(r->back().id());
      });
    };
    if (turn++ % 2 == 0) {
      step();
      set();
    } else {
      set();
      step();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["step_s"] = step_clock.real_ns / 1e9 / n;
  state.counters["setlogs_s"] = set_clock.real_ns / 1e9 / n;
  state.counters["ratio"] = step_clock.real_ns / set_clock.real_ns;
  state.counters["ratio_cpu"] = step_clock.cpu_ns / set_clock.cpu_ns;
}
BENCHMARK(BM_LogsAgainstSetLogs)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// What the column check adds to the log step: `quelmo log` of 100,000 punches into a fresh store,
// and in the same round the check alone (the very check SetLogs makes of each log) over the same
// logs. Without the check the step would take the step's time less the check's: "ratio" is the
// step against that.
void BM_ColumnCheckInTheLogStep(benchmark::State& state) {
  constexpr int kPunches = 100000;
  OutsidePunches punches(kPunches);
  quelmo::database::Database& outside = *punches.conn;
  auto built = outside.GetLogs({});
  if (!built) die(built.error().text);
  const datastore::ColumnCheck fits(Rurove::model::Log::descriptor(), {"log"});
  Clock step_clock, check_clock;
  for (auto _ : state) {
    Store store;
    step_clock.time([&] {
      if (auto s = quelmo::migrate::MigrateLogs(store.pool, outside); !s) die(s.error().text);
    });
    check_clock.time([&] {
      std::size_t fit = 0;
      for (const Rurove::model::Log& l : *built) fit += fits(l).has_value() ? 1 : 0;
      if (fit != built->size()) die("a fixture punch does not fit");
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["step_s"] = step_clock.real_ns / 1e9 / n;
  state.counters["check_ms"] = check_clock.real_ns / 1e6 / n;
  state.counters["ratio"] = step_clock.real_ns / (step_clock.real_ns - check_clock.real_ns);
  state.counters["ratio_cpu"] = step_clock.cpu_ns / (step_clock.cpu_ns - check_clock.cpu_ns);
}
BENCHMARK(BM_ColumnCheckInTheLogStep)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--logs=", 7) == 0) {
      g_logs = std::atoi(argv[i] + 7);
      if (g_logs < 1) die("--logs takes a count of at least 1");
      continue;
    }
    args.push_back(argv[i]);
  }
  config::InitLogger();
  config::log.SetLevel(config::LogLevel::Error);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
