// The whole list of 100,000 users in 200 groups, one page of them all, through the user family
// (build, named parameters, pool, row mapper, group lists) against two references stepped
// directly on sqlite3 with every column read:
//   planned: the statements the family plans and runs (the count, the page's ids, the rows of
//            each chunk of ids), prepared once. The statements are the same, so the ratio of
//            the two times is the cost of mapping rows to messages.
//   builder: the builder's own count and single grouped page statement, the shape the family
//            ran before it read its ids first, so that the plan is seen to cost no more.
// The family also reads in place, as a call's reply takes the list (FamilyInPlace), and as the
// records' wire bytes, as a gRPC call sends them (FamilyBytes).
// Rounds of the four alternate; CPU time is what counts. The end gives the medians and the
// rate of the family against each reference (its time over theirs, inverted: 1 is as fast).
//
//   build/bench/bench_users_list [--rounds=5] [--store=FILE] [--prefix=Mar] [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

// --prefix=Mar: instead of everyone, the third page of 50 of the people whose first name starts
// so, as bench/users_rest_load.sh asks for it.
std::string given_prefix;

Rurove::model::Query everyone() {
  Rurove::model::Query q;
  if (!given_prefix.empty()) {
    q.set_page(3);
    q.set_limit(50);
    auto* f = q.add_filters();
    f->set_property("name_first");
    f->set_operator_("LIKE");
    f->set_value(given_prefix + "%");
    return q;
  }
  q.set_page(1);
  q.set_limit(kUsers);
  return q;
}

// The store the lists read: a new one of kUsers people, or the file given with --store= (a
// server's own, say, so that the bare statements are timed on the store the server read).
std::string given_store;

struct Store {
  std::string file;
  datastore::Pool& pool;
};

Store fixture() {
  if (given_store.empty()) {
    static bench::PeopleStore store("bench_users_list", kUsers, kGroups);
    return {store.file, store.pool};
  }
  static datastore::Pool pool = [] {
    auto p = datastore::open("sqlite3", given_store);
    if (!p) die(p.error().text);
    return std::move(*p);
  }();
  return {given_store, pool};
}

// Every reading gives the same rows: kUsers of a new store, the first reading's of a given one.
void check_rows(std::size_t rows, const char* who) {
  static std::size_t expected = given_store.empty() && given_prefix.empty() ? static_cast<std::size_t>(kUsers) : rows;
  if (rows != expected) die(std::string(who) + " gave " + std::to_string(rows) + " rows");
}

// The family's list of everyone, read by `list` (bench::ListUsers or bench::ListUsersInPlace).
void family_rounds(benchmark::State& state, bench::Listed (*list)(datastore::Pool&, const Rurove::model::Query&)) {
  Store fx = fixture();
  const auto q = everyone();
  bench::Listed listed;
  for (auto _ : state) listed = list(fx.pool, q);
  check_rows(listed.rows, "the family");
  state.counters["rows"] = static_cast<double>(listed.rows);
  state.counters["groups"] = static_cast<double>(listed.groups);
}

void BM_Family(benchmark::State& state) { family_rounds(state, bench::ListUsers); }
// As a call builds its reply.
void BM_FamilyInPlace(benchmark::State& state) { family_rounds(state, bench::ListUsersInPlace); }
// As a gRPC call sends it: the records' bytes.
void BM_FamilyBytes(benchmark::State& state) { family_rounds(state, bench::ListUsersWire); }

sqlite3* open_store() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fixture().file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("cannot open the file");
  bench::Exec(db, "PRAGMA foreign_keys=ON");
  return db;
}

void BM_PlannedBare(benchmark::State& state) {
  sqlite3* db = open_store();
  std::size_t rows = 0;
  {
    bench::PlannedUserList planned(db, everyone());
    for (auto _ : state) rows = planned.Run();
  }
  sqlite3_close(db);
  check_rows(rows, "the planned statements");
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_BuilderBare(benchmark::State& state) {
  sqlite3* db = open_store();
  // The builder's statements, prepared once, outside the loop.
  const bench::UserListSql sql = bench::UserListStatements(everyone());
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
  check_rows(rows, "the builder's statement");
  state.counters["rows"] = static_cast<double>(rows);
}

// The console's lines, and each benchmark's CPU times per iteration kept for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) cpu_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
    ConsoleReporter::ReportRuns(runs);
  }

  void Print() {
    std::printf("\nmedian CPU per list (ms):");
    for (const char* b : {"BM_Family", "BM_FamilyInPlace", "BM_FamilyBytes", "BM_PlannedBare", "BM_BuilderBare"})
      std::printf(" %s %.0f", b + 3, median(b));
    std::printf("\n");
    for (const char* family : {"BM_Family", "BM_FamilyInPlace", "BM_FamilyBytes"})
      for (const char* ref : {"BM_PlannedBare", "BM_BuilderBare"})
        if (median(family) > 0 && median(ref) > 0)
          std::printf("%s's rate against %s: %.2f\n", family + 3, ref + 3, median(ref) / median(family));
  }

 private:
  double median(const std::string& name) {
    auto& v = cpu_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string a = argv[i]; a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    if (std::string a = argv[i]; a.rfind("--store=", 0) == 0) given_store = a.substr(8);
    if (std::string a = argv[i]; a.rfind("--prefix=", 0) == 0) given_prefix = a.substr(9);
  }
  // A page takes a fraction of a millisecond: many of them make one figure.
  const int iterations = given_prefix.empty() ? 3 : 500;
  benchmark::Initialize(&argc, argv);
  fixture();
  // One round of each after the other, so that all see the machine alike.
  for (int r = 0; r < rounds; ++r) {
    benchmark::RegisterBenchmark("BM_Family", BM_Family)->Unit(benchmark::kMillisecond)->Iterations(iterations);
    benchmark::RegisterBenchmark("BM_FamilyInPlace", BM_FamilyInPlace)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    benchmark::RegisterBenchmark("BM_FamilyBytes", BM_FamilyBytes)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    benchmark::RegisterBenchmark("BM_PlannedBare", BM_PlannedBare)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    benchmark::RegisterBenchmark("BM_BuilderBare", BM_BuilderBare)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  }
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.Print();
  benchmark::Shutdown();
  return 0;
}
