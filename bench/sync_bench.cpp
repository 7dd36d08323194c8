// The user pass of the directional engine: 100,000 users from an in-memory source (as the
// outside connector hands them: no groups) into an SQLite own store.
//
//   AllNew          the pass into an empty store
//   DirectCreates   the same 100,000 creates made directly on StoreData (the reference)
//   AllUnchanged    the pass into a store that already holds the same users
//   ListReadsAlone  the pass's two user list reads alone (the reference)
//
// Each iteration of the create runs starts from a new store file; the ratio of each pair is
// the engine's cost over the store's own work.
//
//   build/bench/bench_sync [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "datastore/pool.h"
#include "datastore/storedata.h"
#include "datastore/update/update.h"
#include "pkg/sync/directional/directional.h"
#include "pkg/sync/index.h"
#include "pkg/sync/testing.h"
#include "tests/fixtures/tempdir.h"

namespace {

constexpr int kUsers = 100000;

void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync: %s\n", what.c_str());
  std::exit(1);
}

Rurove::model::User user(int i) {
  char code[16];
  std::snprintf(code, sizeof code, "U%06d", i);
  Rurove::model::User u;
  u.set_code(code);
  u.set_number(static_cast<std::uint32_t>(i + 1));
  u.set_name_first("Name" + std::to_string(i % 97));
  u.set_name_last("Last" + std::to_string(i % 89));
  u.set_enabled(true);
  u.set_id_card("ID" + std::to_string(i));
  return u;
}

// The outside system's users.
syncer::testing::Memory& source() {
  static syncer::testing::Memory* m = [] {
    auto* s = new syncer::testing::Memory(std::string(syncer::kUnidirectional));
    for (int i = 0; i < kUsers; ++i) s->users.Add(user(i));
    return s;
  }();
  return *m;
}

// A new SQLite store brought to the last schema step, without the seed.
struct Store {
  fixtures::TempDir dir{"bench_sync"};
  datastore::Pool pool;

  Store() {
    const std::string file = (dir / "store.db").string();
    if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
    auto p = datastore::open("sqlite3", file);
    if (!p) die(p.error().text);
    pool = std::move(*p);
    if (auto s = datastore::update::Update(0, pool); !s) die(s.error().text);
  }
  ~Store() { (void)pool.close(); }
};

void AllNew(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    datastore::StoreData own(store->pool);
    state.ResumeTiming();
    if (auto s = syncer::directional::Directional(source(), own).SyncUsers(); !s) die(s.error().text());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void DirectCreates(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    datastore::StoreData own(store->pool);
    state.ResumeTiming();
    for (int i = 0; i < kUsers; ++i)
      if (auto r = own.SetUser(source().users.rows.at(static_cast<std::uint32_t>(i + 1))); !r) die(r.error().text());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

// A store holding the source's users already.
Store& filled() {
  static Store* s = [] {
    auto* store = new Store();
    datastore::StoreData own(store->pool);
    if (auto r = syncer::directional::Directional(source(), own).SyncUsers(); !r) die(r.error().text());
    return store;
  }();
  return *s;
}

void AllUnchanged(benchmark::State& state) {
  datastore::StoreData own(filled().pool);
  for (auto _ : state)
    if (auto s = syncer::directional::Directional(source(), own).SyncUsers(); !s) die(s.error().text());
}

void ListReadsAlone(benchmark::State& state) {
  datastore::StoreData own(filled().pool);
  for (auto _ : state) {
    auto a = source().GetUsers(syncer::ListQuery());
    auto b = own.GetUsers(syncer::ListQuery());
    if (!a || !b) die("list read failed");
    if (b->data.size() != kUsers) die("the filled store does not hold every user");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

BENCHMARK(AllNew)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(DirectCreates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(AllUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ListReadsAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
