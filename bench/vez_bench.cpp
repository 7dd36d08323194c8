// The outside users of 100,000 rows read through the connector's GetUsers (scan into the row
// record, map to messages) against a plain fetch loop of the same statement through the
// SQL Server session, both from mssql-sim holding the outside database over one connection.
//   build/bench/bench_vez
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "internal/pkg/mssql/mssql.h"
#include "pkg/plugins/vez/vez.h"
#include "tests/fixtures/mssql_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

// Times two ways of reading the same seeded user table. The first benchmark to ask for the shared
// fixture starts the simulator, fills its SQLite file directly and sets up the driver; later
// callers reuse it. Each benchmark then opens its own connection before its loop, so neither
// seeding nor connecting is timed. The row count ties both ends together: an iteration returning
// another number of rows throws instead of recording a time.
constexpr int kUsers = 100000;
constexpr char kPassword[] = "Bench-S3cret";

struct Fixture {
  fixtures::TempDir dir{"bench-vez"};
  // Optional because its options are filled in the constructor body; declared after dir, so it is
  // destroyed before dir.
  std::optional<fixtures::MssqlSim> sim;

  Fixture() {
    fixtures::MssqlSimOptions o;
    o.catalogue = "zir";
    o.password = kPassword;
    sim.emplace(dir.path() / "sim", o);
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() / "sim" / "sim.db").c_str(), &db);
    // Waits up to five seconds for a lock held through another handle, instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // One transaction around the inserts; without it SQLite would commit 100,000 times.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO users (idUser, Name, FirstName, LogicalCode, IDNumber, NbSmartCards, CreationDate, "
                       "idProperty, type, CrisisState, ValidityDate, CIPCode, RedList, PriorityRight, "
                       "ConfirmationType, ConfirmedTypes, Deleted) VALUES (?, ?, ?, ?, '', 1, 1700000000, 1, ?, 0, "
                       "1700000000, 0, 0, 0, 1, 1, 0)",
                       -1, &st, nullptr);
    // For i = 4 the row is "Surname4 Other", "First4", "Z-4" with type 4 % 3 = 1.
    for (int i = 1; i <= kUsers; ++i) {
      const std::string name = "Surname" + std::to_string(i) + " Other", first = "First" + std::to_string(i),
                        code = "Z-" + std::to_string(i);
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, first.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 5, i % 3);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    // The statement must go first: sqlite3_close refuses a handle that still has one.
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("cannot seed");
    sqlite3_close(db);
    if (!mssql::Setup()) throw std::runtime_error("mssql setup");
  }

  // Needs a running simulator, because the port is read from it.
  dsn::Fields Fields() const {
    dsn::Fields f;
    f.driver = "sqlserver";
    f.host = "127.0.0.1";
    f.port = static_cast<std::uint32_t>(sim->port());
    f.username = "sa";
    f.password = kPassword;
    // The builder's two fixed parameters, then the record's own: the stand-in runs without TLS.
    f.params = {{"database", "Zir"}, {"encrypt", "disable"}, {"encrypt", "disable"}};
    return f;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ConnectorGetUsers(benchmark::State& state) {
  syncer::Connection c;
  c.driver = "sqlserver";
  c.fields = Shared().Fields();
  auto db = vez::Database::Open(c, {});
  if (!db) throw std::runtime_error(db.error().text());
  for (auto _ : state) {
    auto users = (*db)->GetUsers({});
    if (!users || users->data.size() != kUsers) throw std::runtime_error("GetUsers");
    // Makes the result observable, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(users->data.back().code());
  }
  // Turns the time into rows per second: 3 iterations count as 300,000 items.
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// The same statement, every value of every row touched, nothing converted or kept.
void BM_PlainFetch(benchmark::State& state) {
  auto s = mssql::Open(Shared().Fields(), {});
  if (!s) throw std::runtime_error(s.error().text);
  for (auto _ : state) {
    auto rows = (*s)->Query(vez::kUserListQuery);
    if (!rows || rows->size() != kUsers) throw std::runtime_error("Query");
    std::size_t n = 0;
    for (const auto& r : *rows) {
      // The count of non-null values makes the visit to each one matter to the result.
      for (std::size_t i = 0; i < r.size(); ++i) n += r.at(i).is_null() ? 0 : 1;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}

BENCHMARK(BM_PlainFetch)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ConnectorGetUsers)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
