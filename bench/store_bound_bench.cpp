// What the bound of a call's store waits costs (datastore::WaitBound): a point read and a
// one-row write in a transaction, on an SQLite file and on MariaDB (STORE_TEST_MYSQL's server,
// skipped without it), with a bound entered against the same work without one. Variants
// alternate within each round; each figure is the median time of a call over the rounds, and the
// ratio is bounded ÷ unbounded.
//
//   STORE_TEST_MYSQL=... build/bench/bench_store_bound [--rounds=9] [--calls=2000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/help.h"
#include "datastore/bound.h"
#include "datastore/pool.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store_bound: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const char* name, datastore::Pool& pool, int rounds, int calls) {
  const bool mysql = pool.dialect() == datastore::Dialect::MySQL;
  if (auto s = pool.Exec("DROP TABLE IF EXISTS bound_bench"); !s) die(s.error().text);
  if (auto s = pool.Exec(mysql ? "CREATE TABLE bound_bench (id INT PRIMARY KEY, n BIGINT NOT NULL)"
                               : "CREATE TABLE bound_bench (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
      !s)
    die(s.error().text);
  if (auto s = pool.Exec("INSERT INTO bound_bench (id, n) VALUES (1, 0)"); !s) die(s.error().text);
  const auto read = [&] {
    if (auto r = pool.QueryRow("SELECT n FROM bound_bench WHERE id = ?", {1}); !r) die(r.error().text);
  };
  const auto write = [&] {
    auto s = pool.Write(
        [](datastore::Executor& tx) -> datastore::Status {
          if (auto r = tx.Exec("UPDATE bound_bench SET n = n + 1 WHERE id = 1"); !r) return std::unexpected(r.error());
          return {};
        },
        "cannot begin", "cannot commit");
    if (!s) die(s.error().text);
  };
  for (const auto& [what, work] : {std::pair<const char*, std::function<void()>>{"point read", read},
                                   std::pair<const char*, std::function<void()>>{"one-row write", write}}) {
    std::vector<double> plain, bounded;
    for (int round = 0; round < rounds; ++round) {
      for (const bool bound : {false, true}) {
        std::optional<datastore::WaitBound> entered;
        if (bound)
          entered.emplace(std::chrono::system_clock::now() + std::chrono::seconds(30), std::chrono::seconds(30), false);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) work();
        const double each =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
        (bound ? bounded : plain).push_back(each);
      }
    }
    std::printf("%-8s %-14s unbounded %8.2f us  bounded %8.2f us  ratio %.3f\n", name, what, median(plain),
                median(bounded), median(bounded) / median(plain));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "[--rounds=N] [--calls=N] (STORE_TEST_MYSQL: also on that MariaDB)");
  int rounds = 9, calls = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    if (a.rfind("--calls=", 0) == 0) calls = std::stoi(a.substr(8));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench_store_bound_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto sqlite = datastore::open("sqlite3", (dir / "bench.db").string());
    if (!sqlite) die(sqlite.error().text);
    measure("SQLite", *sqlite, rounds, calls);
  }
  std::filesystem::remove_all(dir);
  if (const char* dsn = std::getenv("STORE_TEST_MYSQL")) {
    std::string text = dsn;
    // The server's connection text names no database: a scratch one of the bench's own.
    auto admin = datastore::open("mysql", text);
    if (!admin) die(admin.error().text);
    if (auto s = admin->Exec("CREATE DATABASE IF NOT EXISTS bound_bench"); !s) die(s.error().text);
    auto mysql = datastore::open("mysql", text + "bound_bench");
    if (!mysql) die(mysql.error().text);
    measure("MariaDB", *mysql, rounds, calls);
    mysql->close();
    if (auto s = admin->Exec("DROP DATABASE bound_bench"); !s) die(s.error().text);
  }
  return 0;
}
