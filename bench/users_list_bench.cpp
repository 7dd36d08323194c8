// The whole list of 100,000 users in 200 groups, one page of them all: through the user family
// (build, named parameters, pool, row mapper, group lists) against the family's own two
// statements, count and page, prepared and stepped directly on sqlite3 with every column read.
// The statements are the same, so the ratio of the two times is the cost of mapping rows to
// messages. Rounds of the two alternate; CPU time is what counts.
//
//   build/bench/bench_users_list [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/people_fill.h"
#include "bench/user_lists.h"
#include "datastore/user.h"

namespace {

constexpr int kUsers = 100000;
constexpr int kGroups = 200;

void die(const std::string& what) {
  std::fprintf(stderr, "bench_users_list: %s\n", what.c_str());
  std::exit(1);
}

Rurove::model::Query everyone() {
  Rurove::model::Query q;
  q.set_page(1);
  q.set_limit(kUsers);
  return q;
}

bench::PeopleStore& fixture() {
  static bench::PeopleStore store("bench_users_list", kUsers, kGroups);
  return store;
}

void BM_FamilyAll(benchmark::State& state) {
  bench::PeopleStore& fx = fixture();
  const auto q = everyone();
  bench::Listed listed;
  for (auto _ : state) listed = bench::ListUsers(fx.pool, q);
  if (listed.rows != static_cast<std::size_t>(kUsers))
    die("the family listed " + std::to_string(listed.rows) + " users");
  state.counters["rows"] = static_cast<double>(listed.rows);
  state.counters["groups"] = static_cast<double>(listed.groups);
}

void BM_BareAll(benchmark::State& state) {
  bench::PeopleStore& fx = fixture();
  // The very statements the family runs, prepared once, outside the loop.
  const bench::UserListSql sql = bench::UserListStatements(everyone());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fx.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open the file");
  bench::Exec(db, "PRAGMA foreign_keys=ON");
  sqlite3_stmt* count = bench::Prepare(db, sql.count.sql.c_str());
  sqlite3_stmt* page = bench::Prepare(db, sql.page.sql.c_str());
  std::size_t rows = 0;
  for (auto _ : state) {
    bench::BindAll(count, sql.count, sql.bind);
    if (sqlite3_step(count) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);
    bench::BindAll(page, sql.page, sql.bind);
    rows = bench::StepAll(page);
    sqlite3_reset(page);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_close(db);
  if (rows != static_cast<std::size_t>(kUsers)) die("the bare statement gave " + std::to_string(rows) + " rows");
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  // One round of each after the other, so that both see the machine alike.
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    benchmark::RegisterBenchmark("BM_FamilyAll", BM_FamilyAll)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("BM_BareAll", BM_BareAll)->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
