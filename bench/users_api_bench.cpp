// GET /api/v1/users for a supervisor of 10 of 200 groups, one page of 50 out of 100,000 people:
// through the whole in-process REST path (listener tree, gateway, dispatcher with the token
// check and the store's permission map, the user service's scope, JSON out) against the store's
// GetUsers with the same scope and query, in the same run on the same SQLite file. The ratio of
// the two times is what the API adds to the store; BM_Alternating takes it from calls made in
// turn, which a drifting machine load cannot skew. BM_Caller and BM_Dispatcher show where the
// difference lies (the chain's caller lookup; the chain and service without the gateway).
//
//   build/bench/bench_users_api [--benchmark_filter=Alternating --benchmark_min_time=5]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "bench/people_fill.h"
#include "datastore/permission.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/config/logger.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/http.h"
#include "pkg/server/token.h"
#include "tests/fixtures/tempdir.h"

namespace {

constexpr int kUsers = 100000;
constexpr int kGroups = 200;
constexpr int kSupervised = 10;
constexpr char kKey[] = "bench-users-api-key";

void die(const std::string& what) {
  std::fprintf(stderr, "bench_users_api: %s\n", what.c_str());
  std::exit(1);
}

struct Fixture {
  fixtures::TempDir dir{"bench_users_api"};
  std::shared_ptr<datastore::Store> store = std::make_shared<datastore::Store>();
  std::unique_ptr<server::Dispatcher> dispatcher;
  std::unique_ptr<api::testing::RestClient> rest;
  std::uint32_t supervisor = 0;
  std::string authorization;

  Fixture() {
    config::log.SetLevel(config::LogLevel::Error);
    const std::string file = (dir / "store.db").string();
    datastore::ConnectParams params;
    params.driver = "sqlite3";
    params.path = file;
    if (auto s = store->Open(params, {"sqlite3", file, "", file}); !s) die(s.error().text);
    if (auto s = store->Update(); !s) die(s.error().text);  // the seed: the administrator is person 1
    bench::FillPeople(file, kUsers, kGroups, 2);

    Rurove::model::User u;
    u.set_code("SUPERVISOR");
    for (int g = 1; g <= kSupervised; ++g) u.add_groups_id(static_cast<std::uint32_t>(g * (kGroups / kSupervised)));
    auto made = datastore::CreateOrUpdateUser(store->db(), u, std::nullopt);
    if (!made) die(made.error().text);
    supervisor = made->id();
    Rurove::model::UserAccount a;
    a.set_id(supervisor);
    a.set_profile_id(2);
    a.set_policy_id(1);
    a.set_username("supervisor");
    if (auto s = datastore::CreateOrUpdateUserAccount(store->db(), a, std::nullopt); !s) die(s.error().text);

    server::Dispatcher::Options o;
    o.token_key = kKey;
    o.rules.assign(api::AuthzTable().begin(), api::AuthzTable().end());
    o.permissions = api::StorePermissions(store);
    dispatcher = std::make_unique<server::Dispatcher>(std::move(o));
    api::Register(*dispatcher, {.token_key = kKey, .store = store});
    rest = std::make_unique<api::testing::RestClient>(dispatcher.get());
    authorization = "Bearer " + server::IssueToken(std::to_string(supervisor), kKey).value();
  }
  ~Fixture() { (void)store->Close(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Rurove::model::Query the_query() {
  Rurove::model::Query q;
  q.set_page(3);
  q.set_limit(50);
  return q;
}

void BM_Gateway(benchmark::State& state) {
  Fixture& fx = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto a = fx.rest->Send(fx.authorization, "GET", "/api/v1/users?page=3&limit=50", "");
    if (a.status != 200) die("GET /api/v1/users answered " + std::to_string(a.status) + ": " + a.body);
    bytes = a.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same call handed to the dispatcher directly: the chain and the service without the
// gateway, to tell the two apart.
void BM_Dispatcher(benchmark::State& state) {
  Fixture& fx = fixture();
  const auto q = the_query();
  for (auto _ : state) {
    server::Metadata metadata{{"authorization", fx.authorization}};
    auto reply = fx.dispatcher->Invoke("/Rurove.api.users.Users/GetUsers", q, std::move(metadata), "127.0.0.1:40000",
                                       std::nullopt);
    if (!reply.status.ok()) die(reply.status.error_message());
    benchmark::DoNotOptimize(reply.message);
  }
}

// What the chain adds before the service: the caller's record and permission map.
void BM_Caller(benchmark::State& state) {
  Fixture& fx = fixture();
  const auto permissions = api::StorePermissions(fx.store);
  const std::int64_t issued =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto _ : state) {
    auto map = permissions(fx.supervisor, issued);
    if (!map) die(map.error().text);
    benchmark::DoNotOptimize(map->api.size());
  }
}

void BM_Store(benchmark::State& state) {
  Fixture& fx = fixture();
  // The scope as the service builds it, from the map the dispatcher loads for the caller.
  auto map = datastore::GetPermissionMap(fx.store->db(), fx.supervisor);
  if (!map) die(map.error().text);
  const datastore::Scope scope = datastore::GroupScope(*map);
  const auto q = the_query();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = datastore::GetUsers(fx.store->db(), q, scope);
    if (!page) die(page.error().text);
    rows = page->data.size();
    benchmark::DoNotOptimize(page->total);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// One store list and one gateway call in turn, each timed on its own: on a shared machine whose
// load drifts, the ratio of the two sums is the fair figure ("ratio" = gateway / store).
void BM_Alternating(benchmark::State& state) {
  Fixture& fx = fixture();
  auto map = datastore::GetPermissionMap(fx.store->db(), fx.supervisor);
  if (!map) die(map.error().text);
  const datastore::Scope scope = datastore::GroupScope(*map);
  const auto q = the_query();
  using Clock = std::chrono::steady_clock;
  Clock::duration store{}, gateway{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto page = datastore::GetUsers(fx.store->db(), q, scope);
    if (!page) die(page.error().text);
    const auto t1 = Clock::now();
    const auto a = fx.rest->Send(fx.authorization, "GET", "/api/v1/users?page=3&limit=50", "");
    if (a.status != 200) die("GET /api/v1/users answered " + std::to_string(a.status) + ": " + a.body);
    const auto t2 = Clock::now();
    store += t1 - t0;
    gateway += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_ms"] = std::chrono::duration<double, std::milli>(store).count() / n;
  state.counters["gateway_ms"] = std::chrono::duration<double, std::milli>(gateway).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(gateway) / std::chrono::duration<double>(store);
}

BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Caller)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dispatcher)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gateway)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
