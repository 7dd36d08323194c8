// A page of 50 out of 100,000 users in 200 groups, searched by name: through the user family
// (build, named parameters, pool, row mapper, group lists) against the same two statements
// prepared and stepped directly on sqlite3. Both run in the same process on the same file, so
// the ratio of the two times is the family's cost.
//
//   build/bench/bench_users [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/people_fill.h"
#include "bench/user_lists.h"
#include "datastore/executor.h"
#include "datastore/user.h"

namespace {

constexpr int kUsers = 100000;
constexpr int kGroups = 200;

void die(const std::string& what) {
  std::fprintf(stderr, "bench_users: %s\n", what.c_str());
  std::exit(1);
}

Rurove::model::Query the_query() {
  Rurove::model::Query q;
  q.set_page(3);
  q.set_limit(50);
  auto* f = q.add_filters();
  f->set_property("#search");
  f->set_value("Marta");  // the first name of one user in 20
  auto* s = q.add_sorters();
  s->set_property("name_last");
  s->set_direction("ASC");
  return q;
}

using bench::Exec;
using bench::Prepare;

bench::PeopleStore& fixture() {
  static bench::PeopleStore store("bench_users", kUsers, kGroups);
  return store;
}

void BM_Family(benchmark::State& state) {
  bench::PeopleStore& fx = fixture();
  const auto q = the_query();
  bench::Listed listed;
  for (auto _ : state) listed = bench::ListUsers(fx.pool, q);
  state.counters["rows"] = static_cast<double>(listed.rows);
  state.counters["groups"] = static_cast<double>(listed.groups);
}

void BM_RawSqlite(benchmark::State& state) {
  bench::PeopleStore& fx = fixture();
  // The very statements the family runs, rewritten to "?" once, outside the loop.
  const bench::UserListSql sql = bench::UserListStatements(the_query());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fx.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open the file");
  Exec(db, "PRAGMA foreign_keys=ON");
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = Prepare(db, sql.count.sql.c_str());
    bench::BindAll(st, sql.count, sql.bind);
    if (sqlite3_step(st) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);

    st = Prepare(db, sql.page.sql.c_str());
    bench::BindAll(st, sql.page, sql.bind);
    rows = bench::StepAll(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_Family)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
