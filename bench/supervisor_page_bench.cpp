// A supervisor's page as the user service reads it (page 3 of 50, scoped to 10 of 200 groups,
// GetUsers on a pool with the server's 16 MiB page cache) at 10,000 and at 100,000 people: the
// CPU time of a call at each size, taken in turns within one run, and their ratio. The stores are
// filled once (--fill) and read by every run, so that two builds of this program measure the same
// files; bench/supervisor_page.sh runs them side by side.
//
//   build/bench/bench_supervisor_page --fill DIR
//   build/bench/bench_supervisor_page DIR [--calls=N]   prints "small_ms large_ms ratio"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/help.h"
#include "bench/people_fill.h"
#include "bench/user_lists.h"
#include "datastore/pool.h"
#include "datastore/user.h"

namespace {

constexpr int kSmall = 10000, kLarge = 100000, kGroups = 200;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_supervisor_page: %s\n", what.c_str());
  std::exit(1);
}

std::string file_of(const std::string& dir, int people) { return dir + "/" + std::to_string(people) + ".db"; }

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A server's store has no statistics (nothing runs ANALYZE), which the fill leaves: without them
// SQLite plans the page as a server's store has it planned.
void fill(const std::string& dir) {
  for (int people : {kSmall, kLarge}) {
    const std::string file = file_of(dir, people);
    bench::NewStore(file).close();
    bench::FillPeople(file, people, kGroups);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("cannot open " + file);
    bench::Exec(db, "DROP TABLE IF EXISTS sqlite_stat1");
    sqlite3_close(db);
  }
}

struct Side {
  datastore::Pool pool;
  int per_turn;
  double seconds = 0;
};

constexpr int kTurns = 10;

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "--fill DIR | DIR [--calls=N]");
  if (argc >= 3 && std::string(argv[1]) == "--fill") {
    fill(argv[2]);
    return 0;
  }
  if (argc < 2) die("name the stores' directory");
  const std::string dir = argv[1];
  int calls = 20;
  for (int i = 2; i < argc; ++i)
    if (std::string a = argv[i]; a.rfind("--calls=", 0) == 0) calls = std::stoi(a.substr(8));

  Rurove::model::Query page;
  page.set_page(3);
  page.set_limit(50);
  const datastore::Scope scope = bench::TenGroups();
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    datastore::ConnectParams at;
    at.driver = "sqlite3";
    at.path = file_of(dir, i == 0 ? kSmall : kLarge);
    at.cache_kib = 16 * 1024;  // the server's database.cache_mib
    auto p = datastore::open(at, {.max_open = 8, .max_idle = 8});
    if (!p) die(p.error().text);
    // Ten times the calls at the small size, so that both take about as long.
    const int per_turn = std::max(1, calls / kTurns);
    sides[i] = {std::move(*p), i == 0 ? 10 * per_turn : per_turn};
  }
  const auto one = [&](Side& s) {
    auto got = datastore::GetUsers(s.pool, page, scope);
    if (!got || got->data.size() != 50) die(got ? "short page" : got.error().text);
  };
  for (Side& s : sides)
    for (int i = 0; i < 3; ++i) one(s);  // warm
  // In turns, a tenth of each side's calls at a time.
  for (int turn = 0; turn < kTurns; ++turn) {
    for (Side& s : sides) {
      const double t0 = cpu_seconds();
      for (int i = 0; i < s.per_turn; ++i) one(s);
      s.seconds += cpu_seconds() - t0;
    }
  }
  const double small = sides[0].seconds / (kTurns * sides[0].per_turn);
  const double large = sides[1].seconds / (kTurns * sides[1].per_turn);
  std::printf("%.4f %.4f %.3f\n", small * 1e3, large * 1e3, large / small);
  for (Side& s : sides) s.pool.close();
}
