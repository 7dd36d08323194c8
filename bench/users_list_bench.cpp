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
#include "datastore/db.h"
#include "datastore/querybuilder.h"
#include "datastore/update/update.h"
#include "datastore/user.h"
#include "tests/fixtures/tempdir.h"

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

struct Fixture {
  fixtures::TempDir dir{"bench_users_list"};
  std::string file;
  datastore::Pool pool;

  Fixture() {
    file = (dir / "store.db").string();
    if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
    auto p = datastore::open("sqlite3", file);
    if (!p) die(p.error().text);
    pool = std::move(*p);
    if (auto s = datastore::update::Update(0, pool); !s) die(s.error().text);
    bench::FillPeople(file, kUsers, kGroups);
  }
  ~Fixture() { pool.close(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FamilyAll(benchmark::State& state) {
  Fixture& fx = fixture();
  const auto q = everyone();
  std::size_t rows = 0, groups = 0;
  for (auto _ : state) {
    auto page = datastore::GetUsers(fx.pool, q);
    if (!page) die(page.error().text);
    rows = page->data.size();
    groups = 0;
    for (const auto& u : page->data) groups += static_cast<std::size_t>(u.groups_id_size());
    benchmark::DoNotOptimize(page->total);
  }
  if (rows != static_cast<std::size_t>(kUsers)) die("the family listed " + std::to_string(rows) + " users");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["groups"] = static_cast<double>(groups);
}

void bind_all(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params) {
  for (std::size_t i = 0; i < named.names.size(); ++i) {
    const datastore::Value* v = params.find(named.names[i]);
    const int pos = static_cast<int>(i) + 1;
    if (v->type() == datastore::Value::Type::Int64)
      sqlite3_bind_int64(st, pos, v->as_int64());
    else
      sqlite3_bind_text(st, pos, v->as_text().c_str(), -1, SQLITE_STATIC);
  }
}

void BM_BareAll(benchmark::State& state) {
  Fixture& fx = fixture();
  // The very statements the family runs, rewritten to "?" once, outside the loop.
  const datastore::Family& f = datastore::UserFamily(datastore::Dialect::SQLite);
  datastore::QueryParams p;
  p.fields = f.fields;
  p.from = f.from;
  p.joins = f.joins;
  p.search_fields = f.search;
  p.known = &f.known;
  p.query = everyone();
  for (const auto& filter : f.implicit_filters) *p.query.add_filters() = filter;
  auto built = datastore::QueryBuilder(p);
  if (!built) die(built.error().text);
  auto count_sql = datastore::RewriteNamed(built->exe.query_count);
  auto page_sql = datastore::RewriteNamed(built->exe.query);
  if (!count_sql || !page_sql) die("cannot rewrite");

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fx.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open the file");
  bench::Exec(db, "PRAGMA foreign_keys=ON");
  sqlite3_stmt* count = bench::Prepare(db, count_sql->sql.c_str());
  sqlite3_stmt* page = bench::Prepare(db, page_sql->sql.c_str());
  std::size_t rows = 0;
  for (auto _ : state) {
    bind_all(count, *count_sql, built->exe.bind);
    if (sqlite3_step(count) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);

    bind_all(page, *page_sql, built->exe.bind);
    rows = 0;
    const int n = sqlite3_column_count(page);
    while (sqlite3_step(page) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(page, c)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(page, c)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(page, c)); break;
          case SQLITE_BLOB: benchmark::DoNotOptimize(sqlite3_column_blob(page, c)); break;
          case SQLITE_NULL: break;
          default: benchmark::DoNotOptimize(sqlite3_column_text(page, c)); break;
        }
      }
      ++rows;
    }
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
