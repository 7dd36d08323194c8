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
#include <filesystem>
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

struct Fixture {
  fixtures::TempDir dir{"bench_users"};
  std::string file;
  datastore::Pool pool;

  Fixture() {
    file = (dir / "store.db").string();
    if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
    auto p = datastore::open("sqlite3", file);
    if (!p) die(p.error().text);
    pool = std::move(*p);
    if (auto s = datastore::update::Update(0, pool); !s) die(s.error().text);
    fill();
  }
  ~Fixture() { pool.close(); }

  void fill() { bench::FillPeople(file, kUsers, kGroups); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Family(benchmark::State& state) {
  Fixture& fx = fixture();
  const auto q = the_query();
  std::size_t rows = 0, groups = 0;
  for (auto _ : state) {
    auto page = datastore::GetUsers(fx.pool, q);
    if (!page) die(page.error().text);
    rows = page->data.size();
    groups = 0;
    for (const auto& u : page->data) groups += static_cast<std::size_t>(u.groups_id_size());
    benchmark::DoNotOptimize(page->total);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["groups"] = static_cast<double>(groups);
}

// Binds the builder's parameters by position.
void bind_all(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params) {
  for (std::size_t i = 0; i < named.names.size(); ++i) {
    const datastore::Value* v = params.find(named.names[i]);
    int pos = static_cast<int>(i) + 1;
    if (v->type() == datastore::Value::Type::Int64)
      sqlite3_bind_int64(st, pos, v->as_int64());
    else
      sqlite3_bind_text(st, pos, v->as_text().c_str(), -1, SQLITE_STATIC);
  }
}

void BM_RawSqlite(benchmark::State& state) {
  Fixture& fx = fixture();
  // The very statements the family runs, rewritten to "?" once, outside the loop.
  const datastore::Family& f = datastore::UserFamily(datastore::Dialect::SQLite);
  datastore::QueryParams p;
  p.fields = f.fields;
  p.from = f.from;
  p.joins = f.joins;
  p.search_fields = f.search;
  p.known = &f.known;
  p.query = the_query();
  for (const auto& filter : f.implicit_filters) *p.query.add_filters() = filter;
  auto built = datastore::QueryBuilder(p);
  if (!built) die(built.error().text);
  auto count_sql = datastore::RewriteNamed(built->exe.query_count);
  auto page_sql = datastore::RewriteNamed(built->exe.query);
  if (!count_sql || !page_sql) die("cannot rewrite");

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fx.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open the file");
  Exec(db, "PRAGMA foreign_keys=ON");
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = Prepare(db, count_sql->sql.c_str());
    bind_all(st, *count_sql, built->exe.bind);
    if (sqlite3_step(st) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);

    st = Prepare(db, page_sql->sql.c_str());
    bind_all(st, *page_sql, built->exe.bind);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, c)); break;
          case SQLITE_BLOB: benchmark::DoNotOptimize(sqlite3_column_blob(st, c)); break;
          case SQLITE_NULL: break;
          default: benchmark::DoNotOptimize(sqlite3_column_text(st, c)); break;
        }
      }
      ++rows;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_Family)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
