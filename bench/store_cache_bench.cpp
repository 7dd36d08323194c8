// What SQLite's page cache does for a large store: a supervisor's page of 50 (page 3, scoped to 10
// of 200 groups) through the user family at 10,000 and at 100,000 people, with each connection's
// cache at SQLite's own 2 MB (0) and at the sizes given; and the name-prefix count ("Mar%") with
// the person type bound as an integer against the same statement with it bound as text, as the
// builder bound every value before. Variants alternate within each round; each figure is the
// median wall time of a call over the rounds. The process's RSS is shown with the store open and
// idle, and at its peak after the rounds.
//
//   build/bench/bench_store_cache [--rounds=7] [--cache=16,64] [--users=10000,100000]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/help.h"
#include "bench/people_fill.h"
#include "bench/user_lists.h"
#include "datastore/user.h"

namespace {

namespace rm = Rurove::model;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store_cache: %s\n", what.c_str());
  std::exit(1);
}

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string n; std::getline(in, n, ',');) out.push_back(std::stoi(n));
  return out;
}

// VmRSS or VmHWM of this process, in MiB.
double memory_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024;
  return 0;
}

double seconds_of(const std::function<void()>& fn, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Variant {
  std::string name;
  std::function<void()> call;
  int calls;
  std::vector<double> rounds;
};

void run(std::vector<Variant>& vs, int rounds) {
  for (auto& v : vs) v.call();  // warm
  for (int r = 0; r < rounds; ++r)
    for (auto& v : vs) v.rounds.push_back(seconds_of(v.call, v.calls));
}

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "[--rounds=N] [--cache=MiB,...] [--users=N,...]");
  int rounds = 7;
  std::vector<int> caches = {16, 64}, users = {10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    if (a.rfind("--cache=", 0) == 0) caches = numbers(a.substr(8));
    if (a.rfind("--users=", 0) == 0) users = numbers(a.substr(8));
  }
  caches.insert(caches.begin(), 0);

  for (int n : users) {
    bench::PeopleStore store("bench_store_cache", n, 200);
    store.pool.close();
    std::vector<datastore::Pool> pools;
    for (int mib : caches) {
      datastore::ConnectParams at;
      at.driver = "sqlite3";
      at.path = store.file;
      at.cache_kib = mib * 1024;
      auto p = datastore::open(at, {.max_open = 8, .max_idle = 8});
      if (!p) die(p.error().text);
      pools.push_back(std::move(*p));
    }
    std::printf("%d people: RSS %.1f MiB with the store open and idle\n", n, memory_mib("VmRSS:"));

    rm::Query page;
    page.set_page(3);
    page.set_limit(50);
    const datastore::Scope scope = bench::TenGroups();
    std::vector<Variant> vs;
    for (std::size_t i = 0; i < caches.size(); ++i) {
      datastore::Pool* pool = &pools[i];
      vs.push_back({"supervisor's page, cache " + std::to_string(caches[i]) + " MiB",
                    [pool, page, scope] {
                      auto got = datastore::GetUsers(*pool, page, scope);
                      if (!got || got->data.size() != 50) die(got ? "short page" : got.error().text);
                    },
                    10,
                    {}});
    }

    // The prefix count as the family plans it, stepped bare: typed, then every value as text.
    rm::Query prefix;
    prefix.set_limit(50);
    auto* f = prefix.add_filters();
    f->set_property("name_first");
    f->set_operator_("LIKE");
    f->set_value("Mar%");
    const datastore::Family& family = datastore::UserFamily(datastore::Dialect::SQLite);
    auto built = datastore::detail::BuildList(family, prefix, std::nullopt);
    if (!built) die(built.error().text);
    auto plan = datastore::detail::PlanList(family, *built);
    if (!plan) die(plan.error().text);
    auto named = datastore::RewriteNamed(plan->count);
    if (!named) die(named.error().text);
    struct Sql {
      datastore::NamedSql count;
      datastore::Params bind;
    } sql{*named, plan->bind};
    datastore::Params as_text;
    for (const auto& [name, value] : sql.bind.values())
      as_text.set(name, value.type() == datastore::Value::Type::Int64 && name != "start" && name != "limit"
                            ? datastore::Value(std::to_string(value.as_int64()))
                            : value);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    sqlite3_stmt* count = bench::Prepare(db, sql.count.sql.c_str());
    auto counted = [db, count, &sql](const datastore::Params& bind) {
      return [db, count, &sql, &bind] {
        sqlite3_reset(count);
        bench::BindAll(count, sql.count, bind);
        if (bench::StepAll(count) != 1) die(sqlite3_errmsg(db));
      };
    };
    vs.push_back({"prefix count, type bound as an integer", counted(sql.bind), 20, {}});
    vs.push_back({"prefix count, type bound as text", counted(as_text), 20, {}});

    run(vs, rounds);
    for (const auto& v : vs) std::printf("  %-44s %9.3f ms\n", v.name.c_str(), median(v.rounds) * 1e3);
    std::printf("  RSS %.1f MiB now, %.1f MiB at the peak\n", memory_mib("VmRSS:"), memory_mib("VmHWM:"));
    std::fflush(stdout);
    sqlite3_finalize(count);
    sqlite3_close(db);
    for (auto& p : pools) p.close();
  }
}
