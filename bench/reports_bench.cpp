// The daily summary report over a whole store against the bare read of its statement.
//
// A store holds 1,000 people in 20 groups punching four times a working day (some lone exits,
// some IN_OUT logs) over as many days as its number of logs needs. Seed it once, then measure it
// in a process of its own, so that the peak RSS printed is that store's:
//
//   build/bench/bench_reports seed --store=/tmp/r250k.db --logs=250000
//   build/bench/bench_reports run --store=/tmp/r250k.db [--rounds=3]
//   bench/reports.sh [folder]            # the three stores of 250,000, 500,000 and 1,000,000 logs
//   build/bench/bench_reports range --store=/tmp/r250k.db   # 2021 against 0001-01-01..9999-12-30
//
// `run` alternates, round after round: (a) the report's statement stepped through the
// row-by-row read, every value read and nothing more; (b) cooker::Summary over the whole range,
// a page of 100 rows. It prints the best time of each, their ratio and the peak RSS (VmHWM).
// With --mysql=<connection text> the store is that MariaDB database instead of an SQLite file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "datastore/log.h"
#include "datastore/pool.h"
#include "datastore/update/update.h"
#include "datastore/value.h"
#include "pkg/cooker/cooker.h"

namespace {

using datastore::DateTime;
using datastore::Value;

constexpr int kPeople = 1000;
constexpr int kGroups = 20;
constexpr std::int64_t kFirstDay = 1609459200;  // 2021-01-01 00:00:00 UTC

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_reports: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void Check(const R& r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text);
}

std::string Flag(int argc, char** argv, std::string_view name, std::string fallback = "") {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
  }
  return fallback;
}

datastore::Pool Open(int argc, char** argv) {
  const std::string mysql = Flag(argc, argv, "mysql");
  const std::string store = Flag(argc, argv, "store");
  if (mysql.empty() && store.empty()) Die("give --store=<sqlite file> or --mysql=<connection text>");
  auto pool = mysql.empty() ? datastore::open("sqlite3", store) : datastore::open("mysql", mysql);
  Check(pool, "cannot open the store");
  return std::move(*pool);
}

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int Seed(int argc, char** argv) {
  const long logs = std::strtol(Flag(argc, argv, "logs", "250000").c_str(), nullptr, 10);
  const std::string store = Flag(argc, argv, "store");
  const std::string mysql = Flag(argc, argv, "mysql");
  if (!mysql.empty()) {
    auto params = datastore::ParseDsn("mysql", mysql);
    Check(params, "bad connection text");
    Check(datastore::update::Ensure(*params), "cannot create the database");
  } else if (!store.empty()) {
    Check(datastore::update::Ensure("sqlite3", store, "", store), "cannot create the store");
  }
  datastore::Pool pool = Open(argc, argv);
  Check(datastore::update::Update(0, pool), "cannot create the schema");
  auto tx = pool.Begin();
  Check(tx, "begin");
  const DateTime created{std::chrono::seconds{kFirstDay}};
  Check(tx->Exec("INSERT INTO device (code, name, disabled, connection, driver, timezone, in_out, type, created_at, "
                 "updated_at) VALUES ('T1', 'Gate', 0, 0, 0, 'UTC', 0, 0, ?, ?)",
                 {created, created}),
        "device");
  Check(tx->Exec("INSERT INTO workcode (code, number, name, event, type, in_device, open_relay) "
                 "VALUES ('OUT', 9, 'Out', 2, 0, 0, 0)"),
        "workcode");
  for (int g = 1; g <= kGroups; ++g) {
    Check(tx->Exec("INSERT INTO identity_group (lvl, lft, rgt, code, name) VALUES (0, 0, 0, ?, ?)",
                   {"G" + std::to_string(g), "Group " + std::to_string(g)}),
          "group");
  }
  for (int p = 1; p <= kPeople; ++p) {
    auto e = tx->Exec("INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, ?, ?)",
                      {"E-" + std::to_string(p), p, created, created});
    Check(e, "entity");
    const auto id = e->last_insert_id;
    Check(tx->Exec("INSERT INTO identity (id, name_first, name_last, id_card, gender, enabled, type, comments) "
                   "VALUES (?, ?, ?, ?, 0, 1, 1, '')",
                   {id, "Name" + std::to_string(p), "Last" + std::to_string(p), "ID" + std::to_string(p)}),
          "identity");
    Check(tx->Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)",
                   {id, p % kGroups + 1}),
          "group map");
  }
  auto insert = tx->Prepare(
      "INSERT INTO log (entity, ts, timezone, api, device, type, event, workcode, in_out, checked, details, "
      "created_at, updated_at) VALUES (?, ?, 'UTC', 1, 'T1', 0, 0, ?, ?, 0, '', ?, ?)");
  Check(insert, "prepare");
  std::mt19937 rng(38);
  long written = 0;
  for (std::int64_t day = kFirstDay; written < logs; day += 86400) {
    const int weekday = static_cast<int>((day / 86400 + 4) % 7);  // 0 Sunday
    if (weekday == 0 || weekday == 6) continue;
    for (int p = 1; p <= kPeople && written < logs; ++p) {
      const std::int64_t at[] = {8 * 3600, 12 * 3600, 13 * 3600, 17 * 3600};
      for (int k = 0; k < 4 && written < logs; ++k) {
        // Now and then a forgotten entry leaves a lone exit; some terminals give no direction.
        if ((k == 0 || k == 2) && rng() % 50 == 0) continue;
        int in_out = k % 2 == 0 ? 1 : 2;
        std::uint32_t workcode = 0;
        if (rng() % 20 == 0) in_out = 3;
        if (in_out == 2 && rng() % 10 == 0) in_out = 0, workcode = 9;  // an exit by its work code
        const DateTime ts{std::chrono::seconds{day + at[k] + static_cast<std::int64_t>(rng() % 1800) - 900}};
        const Value row[] = {Value(p), Value(ts), Value(workcode), Value(in_out), Value(created), Value(created)};
        Check((*insert)->Exec(std::span<const Value>(row)), "insert");
        ++written;
      }
    }
  }
  insert->reset();
  Check(tx->Commit(), "commit");
  std::printf("seeded %ld logs of %d people\n", written, kPeople);
  return 0;
}

Rurove::model::Query WholeRange(datastore::Pool& pool) {
  auto row = pool.QueryRow("SELECT min(ts) AS a, max(ts) AS b FROM log");
  Check(row, "range");
  auto a = row->required<DateTime>("a");
  auto b = row->required<DateTime>("b");
  Check(a, "range");
  Check(b, "range");
  auto day = [](DateTime t) {
    auto s = datastore::FormatDateTime(std::chrono::floor<std::chrono::days>(t));
    return s->substr(0, 10) + "T00:00:00Z";
  };
  Rurove::model::Query q;
  auto* from = q.add_filters();
  from->set_property("from");
  from->set_value(day(*a));
  auto* to = q.add_filters();
  to->set_property("to");
  to->set_value(day(*b));
  q.set_limit(100);
  q.set_page(1);
  return q;
}

int Run(int argc, char** argv) {
  const int rounds = std::atoi(Flag(argc, argv, "rounds", "3").c_str());
  datastore::Pool pool = Open(argc, argv);
  const Rurove::model::Query range = WholeRange(pool);

  // (a): the statement of the report, with the bounds the report gives it.
  Rurove::model::Query bounded = range;
  {
    Rurove::model::Query probe = range;
    auto s = cooker::Summary(&pool, probe, std::nullopt);  // rewrites the date filters in place
    Check(s, "summary");
    bounded = probe;
  }
  auto exe = datastore::ReportLogQuery(bounded, std::nullopt);
  Check(exe, "statement");

  double best_a = 1e30, best_b = 1e30;
  long rows = 0, total = 0;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    rows = 0;
    auto s = pool.EachNamed(exe->query, exe->bind, [&](datastore::Row& row) -> datastore::Status {
      for (const Value& v : row.values()) {
        if (v.type() == Value::Type::Text) bytes += v.as_text().size();
      }
      ++rows;
      return {};
    });
    Check(s, "read");
    best_a = std::min(best_a, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    t0 = std::chrono::steady_clock::now();
    Rurove::model::Query q = range;
    auto page = cooker::Summary(&pool, q, std::nullopt);
    Check(page, "summary");
    best_b = std::min(best_b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    total = page->total;
    if (page->data.size() != 100) Die("the page has " + std::to_string(page->data.size()) + " rows");
  }
  std::printf(
      "logs %ld  summary rows %ld  (a) statement read %.3f s  (b) Summary %.3f s  ratio b/a %.2f  "
      "peak RSS %.1f MiB\n",
      rows, total, best_a, best_b, best_b / best_a, PeakRssKiB() / 1024.0);
  return bytes == 0 ? 1 : 0;
}

// The same logs over two ranges: the year of the store's logs, and every year a report takes.
// A report's cost is its logs' and its rows', not its calendar's.
int Range(int argc, char** argv) {
  const int rounds = std::atoi(Flag(argc, argv, "rounds", "3").c_str());
  datastore::Pool pool = Open(argc, argv);
  auto query = [](const char* from, const char* to) {
    Rurove::model::Query q;
    auto* f = q.add_filters();
    f->set_property("from");
    f->set_value(from);
    auto* t = q.add_filters();
    t->set_property("to");
    t->set_value(to);
    q.set_limit(100);
    q.set_page(1);
    return q;
  };
  const Rurove::model::Query year = query("2021-01-01T00:00:00Z", "2021-12-31T00:00:00Z");
  const Rurove::model::Query every = query("0001-01-01T00:00:00Z", "9999-12-30T00:00:00Z");
  double best_year = 1e30, best_every = 1e30;
  long rows_year = 0, rows_every = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto [q, best, rows] :
         {std::tuple{&year, &best_year, &rows_year}, std::tuple{&every, &best_every, &rows_every}}) {
      Rurove::model::Query copy = *q;
      const auto t0 = std::chrono::steady_clock::now();
      auto page = cooker::Summary(&pool, copy, std::nullopt);
      Check(page, "summary");
      *best = std::min(*best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      *rows = page->total;
    }
  }
  if (rows_year != rows_every) Die("the two ranges give different rows");
  std::printf("summary rows %ld  1 year %.3f s  9,999 years %.3f s  ratio %.2f  peak RSS %.1f MiB\n", rows_year,
              best_year, best_every, best_every / best_year, PeakRssKiB() / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "seed") return Seed(argc, argv);
  if (what == "run") return Run(argc, argv);
  if (what == "range") return Range(argc, argv);
  std::fprintf(stderr, "usage: bench_reports seed|run|range --store=<file> | --mysql=<dsn> [--logs=N] [--rounds=N]\n");
  return 2;
}
