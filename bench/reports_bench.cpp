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
//   build/bench/bench_reports month [--folder=/tmp/bench-reports] [--mysql=<dsn ending in />]
//
// `month` seeds (once) October 2026 for 200 and for 2,000 people, four punches a day, each in a
// store of its own, and prints, per round and as min / median / max over the rounds: the 2,000
// people's summaries read in pages of 10,000 over the same in one call; those pages over the 200
// people's in theirs; the summary export's peak resident size above idle (VmHWM, reset before)
// over its file; and its time over a bare writer of the same sheet from rows in memory.
//
// `run` alternates, round after round: (a) the report's statement stepped through the
// row-by-row read, every value read and nothing more; (b) cooker::Summary over the whole range,
// a page of 100 rows. It prints the best time of each, their ratio and the peak RSS (VmHWM).
// With --mysql=<connection text> the store is that MariaDB database instead of an SQLite file.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "pkg/cooker/export.h"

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

// A transaction over the store that has written its terminal T1 already.
datastore::Transaction BeginWithTerminal(datastore::Pool& pool, DateTime created) {
  auto tx = pool.Begin();
  Check(tx, "begin");
  Check(tx->Exec("INSERT INTO device (code, name, disabled, connection, driver, timezone, in_out, type, created_at, "
                 "updated_at) VALUES ('T1', 'Gate', 0, 0, 0, 'UTC', 0, 0, ?, ?)",
                 {created, created}),
        "device");
  return std::move(*tx);
}

// A log's insert: person, time, work code, direction, created and updated.
std::unique_ptr<datastore::Statement> PrepareLog(datastore::Transaction& tx) {
  auto insert = tx.Prepare(
      "INSERT INTO log (entity, ts, timezone, api, device, type, event, workcode, in_out, checked, details, "
      "created_at, updated_at) VALUES (?, ?, 'UTC', 1, 'T1', 0, 0, ?, ?, 0, '', ?, ?)");
  Check(insert, "prepare");
  return std::move(*insert);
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
  const DateTime created{std::chrono::seconds{kFirstDay}};
  auto tx = BeginWithTerminal(pool, created);
  Check(tx.Exec("INSERT INTO workcode (code, number, name, event, type, in_device, open_relay) "
                "VALUES ('OUT', 9, 'Out', 2, 0, 0, 0)"),
        "workcode");
  for (int g = 1; g <= kGroups; ++g) {
    Check(tx.Exec("INSERT INTO identity_group (lvl, lft, rgt, code, name) VALUES (0, 0, 0, ?, ?)",
                  {"G" + std::to_string(g), "Group " + std::to_string(g)}),
          "group");
  }
  for (int p = 1; p <= kPeople; ++p) {
    auto e = tx.Exec("INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, ?, ?)",
                     {"E-" + std::to_string(p), p, created, created});
    Check(e, "entity");
    const auto id = e->last_insert_id;
    Check(tx.Exec("INSERT INTO identity (id, name_first, name_last, id_card, gender, enabled, type, comments) "
                  "VALUES (?, ?, ?, ?, 0, 1, 1, '')",
                  {id, "Name" + std::to_string(p), "Last" + std::to_string(p), "ID" + std::to_string(p)}),
          "identity");
    Check(
        tx.Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)", {id, p % kGroups + 1}),
        "group map");
  }
  auto insert = PrepareLog(tx);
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
        Check(insert->Exec(std::span<const Value>(row)), "insert");
        ++written;
      }
    }
  }
  insert.reset();
  Check(tx.Commit(), "commit");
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

// ---------------------------------------------------------------------------------------------
// A payroll month at a site's size: October 2026 for 200 and for 2,000 people, four punches a
// day every day (about 24,800 and 248,000 logs), each in a store of its own.

constexpr std::int64_t kOctober = 1790812800;  // 2026-10-01 00:00:00 UTC

// Seeds the month's people and logs into an empty store, unless it holds them already.
void SeedMonth(datastore::Pool& pool, int people) {
  auto have = pool.QueryRow("SELECT COUNT(*) AS n FROM entity WHERE number >= 1000");
  Check(have, "count");
  auto n = have->required<std::int64_t>("n");
  Check(n, "count");
  if (*n == people) return;
  const DateTime created{std::chrono::seconds{kOctober}};
  auto tx = BeginWithTerminal(pool, created);
  for (int p = 0; p < people; ++p) {
    auto e = tx.Exec("INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, ?, ?)",
                     {"E-" + std::to_string(1000 + p), 1000 + p, created, created});
    Check(e, "entity");
    Check(tx.Exec("INSERT INTO identity (id, name_first, name_middle, name_last, id_card, gender, enabled, type, "
                  "comments) VALUES (?, ?, ?, ?, ?, 0, 1, 1, '')",
                  {e->last_insert_id, "Name" + std::to_string(p), "Middle", "Last" + std::to_string(p),
                   "ID" + std::to_string(p)}),
          "identity");
  }
  auto insert = PrepareLog(tx);
  std::mt19937 rng(85);
  for (int day = 0; day < 31; ++day) {
    for (int p = 0; p < people; ++p) {
      const std::int64_t at[] = {8 * 3600, 12 * 3600, 13 * 3600, 17 * 3600};
      for (int k = 0; k < 4; ++k) {
        const DateTime ts{
            std::chrono::seconds{kOctober + day * 86400 + at[k] + static_cast<std::int64_t>(rng() % 600)}};
        const Value row[] = {Value(1000 + p),           Value(ts),      Value(0),
                             Value(k % 2 == 0 ? 1 : 2), Value(created), Value(created)};
        Check(insert->Exec(std::span<const Value>(row)), "insert");
      }
    }
  }
  insert.reset();
  Check(tx.Commit(), "commit");
}

datastore::Pool OpenMonth(const std::string& mysql, const std::string& folder, int people) {
  const std::string name = "bench_month_" + std::to_string(people);
  if (mysql.empty()) {
    const std::string file = folder + "/" + name + ".db";
    Check(datastore::update::Ensure("sqlite3", file, "", file), "cannot create the store");
    auto pool = datastore::open("sqlite3", file);
    Check(pool, "cannot open the store");
    Check(datastore::update::Update(0, *pool), "cannot create the schema");
    return std::move(*pool);
  }
  const std::string dsn = mysql + name;
  auto params = datastore::ParseDsn("mysql", dsn);
  Check(params, "bad connection text");
  Check(datastore::update::Ensure(*params), "cannot create the database");
  auto pool = datastore::open("mysql", dsn);
  Check(pool, "cannot open the store");
  Check(datastore::update::Update(0, *pool), "cannot create the schema");
  return std::move(*pool);
}

Rurove::model::Query MonthQuery(std::uint32_t limit, std::uint32_t start) {
  Rurove::model::Query q;
  auto* from = q.add_filters();
  from->set_property("from");
  from->set_value("2026-10-01T00:00:00Z");
  auto* to = q.add_filters();
  to->set_property("to");
  to->set_value("2026-10-31T00:00:00Z");
  q.set_limit(limit);
  q.set_start(start);
  return q;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Every page of `limit` rows until a short one, as a clerk pages; gives the seconds and the rows.
std::pair<double, long> Paged(datastore::Pool& pool, std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  long rows = 0;
  for (std::uint32_t start = 0;; start += limit) {
    Rurove::model::Query q = MonthQuery(limit, start);
    auto page = cooker::Summary(&pool, q, std::nullopt);
    Check(page, "summary page");
    rows += static_cast<long>(page->data.size());
    if (page->data.size() < limit) break;
  }
  return {Seconds(t0), rows};
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current size ("5" to clear_refs).
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string text() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.2f / %.2f / %.2f", s.front(), s[s.size() / 2], s.back());
    return out;
  }
};

int Month(int argc, char** argv) {
  const int rounds = std::atoi(Flag(argc, argv, "rounds", "3").c_str());
  const std::string mysql = Flag(argc, argv, "mysql");
  const std::string folder = Flag(argc, argv, "folder", "/tmp/bench-reports");
  const std::uint32_t limit = static_cast<std::uint32_t>(std::atoi(Flag(argc, argv, "limit", "10000").c_str()));
  datastore::Pool small = OpenMonth(mysql, folder, 200), large = OpenMonth(mysql, folder, 2000);
  SeedMonth(small, 200);
  SeedMonth(large, 2000);

  Spread paged_over_one, large_over_small, peak_over_file, export_over_bare;
  double one_s = 0, paged_s = 0, small_s = 0, export_s = 0, bare_s = 0;
  long rows = 0, pages_rows = 0;
  std::size_t file_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    cooker::ForgetCooked();
    // The month in one call.
    auto t0 = std::chrono::steady_clock::now();
    Rurove::model::Query all = MonthQuery(0, 0);
    auto one = cooker::Summary(&large, all, std::nullopt);
    Check(one, "summary");
    one_s = Seconds(t0);
    rows = one->total;
    // The same in pages, and the small site's month in its one page.
    cooker::ForgetCooked();
    std::tie(paged_s, pages_rows) = Paged(large, limit);
    if (pages_rows != rows) Die("the pages hold " + std::to_string(pages_rows) + " rows of " + std::to_string(rows));
    small_s = Paged(small, limit).first;
    paged_over_one.add(paged_s / one_s);
    large_over_small.add(paged_s / small_s);

    // A bare writer of the same sheet, from the rows in memory.
    t0 = std::chrono::steady_clock::now();
    auto bare = cooker::SummaryExport("bare", one->data);
    Check(bare, "bare export");
    bare_s = Seconds(t0);
    one->data.clear();
    one->data.shrink_to_fit();
    bare->Clear();

    // The export as the server makes it: its peak above idle over its file.
    cooker::ForgetCooked();
    malloc_trim(0);
    const long idle = StatusKiB("VmRSS:");
    ResetPeak();
    t0 = std::chrono::steady_clock::now();
    Rurove::model::Query q = MonthQuery(0, 0);
    q.set_export_(Rurove::model::EXCEL);
    auto made = cooker::SummaryExportOf(&large, q, std::nullopt, "report.summaries");
    Check(made, "export");
    export_s = Seconds(t0);
    const long peak = StatusKiB("VmHWM:");
    file_bytes = made->file.data().size();
    peak_over_file.add((peak - idle) * 1024.0 / static_cast<double>(file_bytes));
    export_over_bare.add(export_s / bare_s);
    std::printf(
        "round %d: one call %.3f s, %ld pages of %u %.3f s, 200 people %.3f s; export %.3f s (%zu bytes, peak %ld KiB "
        "above idle), bare writer %.3f s\n",
        r + 1, one_s, (rows + limit - 1) / limit, limit, paged_s, small_s, export_s, file_bytes, peak - idle, bare_s);
  }
  std::printf("%s, %ld summary rows of 2,000 people (min / median / max of %d rounds):\n",
              mysql.empty() ? "SQLite" : "MariaDB", rows, rounds);
  std::printf("  2,000 people paged / in one call      %s   (at most 1.5)\n", paged_over_one.text().c_str());
  std::printf("  2,000 paged / 200 paged               %s   (at most 12)\n", large_over_small.text().c_str());
  std::printf("  export peak above idle / its file     %s   (at most 4)\n", peak_over_file.text().c_str());
  std::printf("  export / a bare writer of the sheet   %s   (at most 3)\n", export_over_bare.text().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "seed") return Seed(argc, argv);
  if (what == "run") return Run(argc, argv);
  if (what == "range") return Range(argc, argv);
  if (what == "month") return Month(argc, argv);
  if (what == "statement") {  // the summary's statement for the month, to EXPLAIN by hand
    Rurove::model::Query q = MonthQuery(0, 0);
    datastore::Pool pool = Open(argc, argv);
    Check(cooker::Summary(&pool, q, std::nullopt), "summary");  // rewrites the date filters in place
    auto exe = datastore::ReportLogQuery(q, std::nullopt, datastore::ReportColumns::kPunches);
    Check(exe, "statement");
    std::printf("%s\n", exe->query.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: bench_reports seed|run|range --store=<file> | --mysql=<dsn> [--logs=N] [--rounds=N]\n"
               "       bench_reports month [--folder=<dir>] [--mysql=<dsn ending in />] [--limit=N] [--rounds=N]\n");
  return 2;
}
