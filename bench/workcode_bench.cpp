// A page of 50 out of 100,000 work codes with a search filter: through the record-family
// engine (build, named parameters, pool, row mapper into messages) against the same two
// statements prepared and stepped directly on sqlite3. Both run in the same process on the same
// file, so the ratio of the two times is the engine's cost.
//
//   build/bench/bench_workcode [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/user_lists.h"
#include "datastore/pool.h"
#include "datastore/querybuilder.h"
#include "datastore/workcode.h"
#include "tests/fixtures/tempdir.h"

namespace {

// Measures one filtered, sorted page of work codes read through the datastore engine and through
// bare SQLite calls. Both benchmarks take their request from the_query and their rows from one
// fixture, built on first use, so only the access path differs. The raw side gets its SQL and
// parameters from the same query builder, but does so once before its loop, while the engine is
// handed the plain request on each pass. Any failure ends the process, so no time is reported for
// a broken run.
constexpr int kRows = 100000;

// std::exit does not unwind the stack, so destructors of the caller's locals do not run.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_workcode: %s\n", what.c_str());
  std::exit(1);
}

Rurove::model::Query the_query() {
  Rurove::model::Query q;
  q.set_page(3);
  q.set_limit(50);
  auto* f = q.add_filters();
  f->set_property("#search");
  f->set_value("77");  // in the code, number, name or description of about 5% of the rows
  auto* s = q.add_sorters();
  s->set_property("number");
  s->set_direction("DESC");
  return q;
}

struct Fixture {
  fixtures::TempDir dir{"bench_workcode"};
  // The order of these members matters: file is made from dir, and pool from file.
  std::string file;
  datastore::Pool pool;

  // fill inserts into workcode without creating it, so NewStore has to run first, as it does in
  // the initializer list.
  Fixture() : file((dir / "store.db").string()), pool(bench::NewStore(file)) { fill(); }
  // Runs before the members are destroyed, so the pool is closed while dir still exists.
  ~Fixture() { pool.close(); }

  void fill() {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("cannot open the file");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO workcode (code, number, name, color, event, type, in_device, "
                       "open_relay, description) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (int i = 1; i <= kRows; ++i) {
      std::string code = "WC" + std::to_string(i);
      // Spreads the search text over different columns: i = 11 gives 77 % 1000, so "Work code 77"
      // matches by name although code, number and description hold only 11.
      std::string name = "Work code " + std::to_string(i * 7 % 1000);
      std::string desc = "Kept for shift " + std::to_string(i % 97);
      sqlite3_bind_text(st, 1, code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, i);
      sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      // A literal lives as long as the program, so SQLite needs no copy; the strings built in this
      // loop do need one.
      sqlite3_bind_text(st, 4, "#336699", -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 5, i % 3);
      sqlite3_bind_int(st, 6, 1);
      sqlite3_bind_int(st, 7, i % 2);
      sqlite3_bind_int(st, 8, 0);
      sqlite3_bind_text(st, 9, desc.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // Until this succeeds the rows are invisible to other connections, the pool's included.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    sqlite3_close(db);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Engine(benchmark::State& state) {
  Fixture& fx = fixture();
  const auto q = the_query();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = datastore::List<Rurove::model::Workcode>(fx.pool, datastore::WorkcodeFamily(), q);
    if (!page) die(page.error().text);
    rows = page->data.size();
    benchmark::DoNotOptimize(page->total);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Binds the builder's parameters by position.
void bind_all(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params) {
  // names lists the parameters in the order of their "?" marks. SQLite counts positions from 1, so
  // names[0] goes to position 1.
  for (std::size_t i = 0; i < named.names.size(); ++i) {
    // Expects each name to have a value in params.
    const datastore::Value* v = params.find(named.names[i]);
    int pos = static_cast<int>(i) + 1;
    // Anything but an Int64 is bound as text. SQLITE_STATIC makes no copy, so the text has to stay
    // alive until the statement is finished with.
    if (v->type() == datastore::Value::Type::Int64)
      sqlite3_bind_int64(st, pos, v->as_int64());
    else
      sqlite3_bind_text(st, pos, v->as_text().c_str(), -1, SQLITE_STATIC);
  }
}

void BM_RawSqlite(benchmark::State& state) {
  Fixture& fx = fixture();
  // The very statements the engine runs, rewritten to "?" once, outside the loop.
  datastore::QueryParams p;
  const datastore::Family& f = datastore::WorkcodeFamily();
  p.fields = f.fields;
  p.from = f.from;
  p.joins = f.joins;
  p.search_fields = f.search;
  p.known = &f.known;
  p.query = the_query();
  auto built = datastore::QueryBuilder(p);
  if (!built) die(built.error().text);
  // The two statements have their own name lists but draw on one parameter set, built->exe.bind.
  auto count_sql = datastore::RewriteNamed(built->exe.query_count);
  auto page_sql = datastore::RewriteNamed(built->exe.query);
  if (!count_sql || !page_sql) die("cannot rewrite");

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fx.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("cannot open the file");
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // Prepared anew in each iteration, so parsing and planning are part of the measured time.
    if (sqlite3_prepare_v2(db, count_sql->sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    bind_all(st, *count_sql, built->exe.bind);
    // A count yields a row even when nothing matches, so any other result is an error.
    if (sqlite3_step(st) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);

    if (sqlite3_prepare_v2(db, page_sql->sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    bind_all(st, *page_sql, built->exe.bind);
    // Restarted on each pass, so the counter shows the size of one page and not a sum.
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Reading by stored type avoids making SQLite convert integers to text. A NULL takes the
        // text branch and comes back as a null pointer.
        if (sqlite3_column_type(st, c) == SQLITE_INTEGER)
          benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
        else
          benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      }
      ++rows;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  // Reported by both benchmarks, so differing values reveal that they did not read the same page.
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
