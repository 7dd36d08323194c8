// A page of 50 out of 100,000 users in 200 groups, with its total, and one person's month out of
// 1,000,000 logs: through the families (GetUsers, the log family's List) against bare indexed SQL
// written by hand for the same rows, stepped directly on the driver, and against the builder's own
// grouped statements run as they are (the reference). The three run in interleaved rounds on the
// same store; each figure is the median over the rounds of the CPU time per call: this process's,
// plus the server's when BENCH_MYSQL_PID names the MariaDB server (read in clock ticks, so the
// short log calls run 300 times a round). Before its rounds, each case checks that the bare SQL
// gives the family's total and the same records in the same order.
//
//   build/bench/bench_list_page [sqlite|mysql] [--rounds=7] [--keep: fill, print the store's name, stop]
//   (BENCH_USERS=10000: fewer people; BENCH_CACHE_MIB=16: each SQLite connection's page cache)
//   (mysql: STORE_TEST_MYSQL="user:password@tcp(host:port)/" as scripts/mariadb prints it)

#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "bench/help.h"
#include "bench/user_lists.h"
#include "datastore/device.h"
#include "datastore/family.h"
#include "datastore/log.h"
#include "datastore/pool.h"
#include "datastore/update/update.h"
#include "datastore/user.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace rm = Rurove::model;
using datastore::Dialect;

// BENCH_USERS: the number of people (100,000 unless set).
const int kUsers = std::getenv("BENCH_USERS") ? std::atoi(std::getenv("BENCH_USERS")) : 100000;
constexpr int kGroups = 200;
constexpr int kLogs = 1000000;
constexpr int kLogPeople = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_list_page: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text);
}

// ---- CPU time -------------------------------------------------------------------------------

long g_server_pid = 0;

double server_seconds() {
  if (g_server_pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(g_server_pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 + server_seconds();
}

// ---- The store ------------------------------------------------------------------------------

struct Store {
  fixtures::TempDir dir{"bench_list_page"};
  std::string dsn;
  datastore::ConnectParams params;
  datastore::Pool pool;
  Dialect dialect = Dialect::SQLite;

  explicit Store(bool mysql) {
    std::string driver = mysql ? "mysql" : "sqlite3";
    if (mysql) {
      const char* server = std::getenv("STORE_TEST_MYSQL");
      if (server == nullptr || *server == '\0') die("STORE_TEST_MYSQL is not set");
      dsn = std::string(server) + "bench_list_page_" + std::to_string(getpid());
    } else {
      dsn = (dir / "store.db").string();
    }
    if (auto s = datastore::update::Ensure(driver, dsn, "", dsn); !s) die(s.error().text);
    auto p = datastore::ParseDsn(driver, dsn);
    check(p, "dsn");
    params = *p;
    // BENCH_CACHE_MIB: each SQLite connection's page cache (database.cache_mib); unset: SQLite's own.
    if (const char* mib = std::getenv("BENCH_CACHE_MIB")) params.cache_kib = std::atoll(mib) * 1024;
    auto opened = datastore::open(params);
    check(opened, "open");
    pool = std::move(*opened);
    dialect = pool.dialect();
    if (auto s = datastore::update::Update(0, pool); !s) die(s.error().text);
  }
  ~Store() {
    if (dialect == Dialect::MySQL) (void)pool.ExecScript("DROP DATABASE " + params.database);
    pool.close();
  }

  void exec(const std::string& sql) {
    // MariaDB stops a recursive WITH after 1,000 rows unless told otherwise, on the same connection.
    const std::string script =
        dialect == Dialect::MySQL ? "SET SESSION max_recursive_iterations = 10000000; " + sql : sql;
    if (auto s = pool.ExecScript(script); !s) die(s.error().text + "\n" + sql);
  }
  std::string cat(const std::string& a, const std::string& b) const {
    return dialect == Dialect::SQLite ? a + " || " + b : "CONCAT(" + a + ", " + b + ")";
  }
  // The instant `seconds` after 2024-01-01 00:00:00 as the column's text.
  std::string at(const std::string& seconds) const {
    return dialect == Dialect::SQLite ? "datetime('2024-01-01 00:00:00', '+' || (" + seconds + ") || ' seconds')"
                                      : "TIMESTAMPADD(SECOND, " + seconds + ", '2024-01-01 00:00:00')";
  }
  // Whole-number division.
  std::string div(const std::string& a, const std::string& b) const {
    return "(" + a + (dialect == Dialect::SQLite ? " / " : " DIV ") + b + ")";
  }
  std::string numbers(int n) const {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
  }

  // The people of bench/people_fill.h, the same on both dialects: 200 groups, 100,000 people
  // each in one group and every fourth in the next one too, first names repeating every 20.
  void fill() {
    const char* first[] = {"Ana",   "Bruno", "Carla", "David", "Elena", "Fermin", "Gloria", "Hugo", "Irene",  "Jorge",
                           "Karen", "Luis",  "Marta", "Nuria", "Oscar", "Paula",  "Quique", "Rosa", "Sergio", "Teresa"};
    const char* last[] = {"Garcia",  "Lopez",  "Martin", "Sanchez", "Perez",  "Gomez", "Ruiz",
                          "Diaz",    "Moreno", "Alonso", "Navarro", "Torres", "Ramos", "Gil",
                          "Serrano", "Blanco", "Molina", "Castro",  "Ortega", "Rubio"};
    exec("CREATE TABLE bench_names (k INTEGER NOT NULL, first VARCHAR(20) NOT NULL, last VARCHAR(20) NOT NULL)");
    for (int k = 0; k < 20; ++k)
      check(pool.Exec("INSERT INTO bench_names (k, first, last) VALUES (?, ?, ?)", {k, first[k], last[k]}), "names");
    exec("INSERT INTO identity_group (id, pid, lvl, lft, rgt, code, name) " + numbers(kGroups) +
         "SELECT i, NULL, 0, 0, 0, " + cat("'G'", "i") + ", " + cat("'Group '", "i") + " FROM n");
    exec("INSERT INTO entity (id, type, sync, code, number, created_at, updated_at) " + numbers(kUsers) +
         "SELECT i, 1, 0, " + cat("'EMP'", "i") + ", i, '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM n");
    exec(
        "INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, enabled, type, "
        "comments, id_card) " +
        numbers(kUsers) + "SELECT i, f.first, m.last, l.last, 1, 'es_ES', 'Europe/Madrid', 1, 1, '', " +
        cat("'C'", "(i * 7919)") + " FROM n JOIN bench_names f ON f.k = i % 20 JOIN bench_names m ON m.k = " +
        div("i", "20") + " % 20 JOIN bench_names l ON l.k = " + div("i", "400") + " % 20");
    exec("INSERT INTO identity_group_map (identity_id, identity_group_id) " + numbers(kUsers) + "SELECT i, 1 + i % " +
         std::to_string(kGroups) + " FROM n");
    exec("INSERT INTO identity_group_map (identity_id, identity_group_id) " + numbers(kUsers / 4) +
         "SELECT i * 4, 1 + (i * 4 + 1) % " + std::to_string(kGroups) + " FROM n");
    exec("DROP TABLE bench_names");
    for (int t = 0; t < 8; ++t) {
      rm::Device d;
      d.set_code("T" + std::to_string(t));
      d.set_name("Terminal " + std::to_string(t));
      d.set_timezone("UTC");
      check(datastore::CreateOrUpdateDevice(pool, d, std::nullopt), "device");
    }
    // 200 punches a year for each of 5,000 people, on eight terminals.
    for (int from = 0; from < kLogs; from += 100000) {
      exec(
          "INSERT INTO log (entity, ts, timezone, api, device, type, event, workcode, in_out, checked, created_at, "
          "updated_at) " +
          numbers(100000) + "SELECT 1 + (i + " + std::to_string(from) + ") % " + std::to_string(kLogPeople) + ", " +
          at(div("(i + " + std::to_string(from) + ")", std::to_string(kLogPeople)) + " * 157680 + (i % 97) * 60") +
          ", 'UTC', 1, " + cat("'T'", "(i % 8)") +
          ", 1, 1, 0, 0, 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM n");
    }
    // A store's SQLite file has no statistics (nothing runs ANALYZE), MariaDB keeps its own.
    if (dialect == Dialect::MySQL) exec("ANALYZE TABLE entity, identity, identity_group, identity_group_map, log");
  }
};

// ---- Bare SQL on the drivers --------------------------------------------------------------

// Runs each statement and reads every column of every row; the number of rows of the last.
// first_column() gives the texts of the first column of every row of one statement.
class Bare {
 public:
  explicit Bare(const Store& s) : lite_(s.dialect == Dialect::SQLite) {
    if (lite_) {
      if (sqlite3_open_v2(s.params.path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("sqlite open");
      return;
    }
    my_ = mysql_init(nullptr);
    if (mysql_real_connect(my_, s.params.host.empty() ? "127.0.0.1" : s.params.host.c_str(), s.params.user.c_str(),
                           s.params.password.c_str(), s.params.database.c_str(), s.params.port, nullptr, 0) == nullptr)
      die(mysql_error(my_));
    if (mysql_query(my_, "SET SESSION group_concat_max_len = @@max_allowed_packet") != 0) die(mysql_error(my_));
  }
  ~Bare() {
    if (db_) sqlite3_close(db_);
    if (my_) mysql_close(my_);
  }

  std::size_t run(const std::vector<std::string>& statements) {
    std::size_t rows = 0;
    for (const auto& sql : statements) rows = lite_ ? lite(sql) : my(sql);
    return rows;
  }

  std::vector<std::string> first_column(const std::string& sql) {
    std::vector<std::string> out;
    lite_ ? lite(sql, &out) : my(sql, &out);
    return out;
  }

 private:
  std::size_t lite(const std::string& sql, std::vector<std::string>* first = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    std::size_t rows = 0;
    volatile std::size_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: sink = sink + static_cast<std::size_t>(sqlite3_column_int64(st, c)); break;
          case SQLITE_NULL: break;
          default: sink = sink + static_cast<std::size_t>(sqlite3_column_bytes(st, c)); break;
        }
      }
      if (first) first->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      ++rows;
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::size_t my(const std::string& sql, std::vector<std::string>* first = nullptr) {
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0) die(mysql_error(my_));
    MYSQL_RES* res = mysql_use_result(my_);
    if (res == nullptr) die(mysql_error(my_));
    std::size_t rows = 0;
    volatile std::size_t sink = 0;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      for (unsigned c = 0; c < n; ++c)
        if (row[c]) sink = sink + len[c];
      if (first) first->emplace_back(row[0], len[0]);
      ++rows;
    }
    mysql_free_result(res);
    return rows;
  }

  bool lite_;
  sqlite3* db_ = nullptr;
  MYSQL* my_ = nullptr;
};

// ---- The cases ----------------------------------------------------------------------------

rm::Query users_page() {
  rm::Query q;
  q.set_page(3);
  q.set_limit(50);
  return q;
}

std::string join_fields(const datastore::Family& f) {
  std::string out;
  for (auto field : f.fields) {
    if (!out.empty()) out += ", ";
    out += field;
  }
  return out;
}

// The page's ids by hand, then the same columns as the family's for them, and the total.
std::vector<std::string> bare_users(const Store& s, const std::string& ids, const std::string& count,
                                    const std::string& group_condition) {
  const auto& f = datastore::UserFamily(s.dialect);
  return {count, "SELECT " + join_fields(f) + " FROM (" + ids +
                     ") AS page JOIN entity ON entity.id = page.id JOIN identity ON identity.id = entity.id"
                     " LEFT JOIN identity_group_map ON identity.id = identity_group_map.identity_id"
                     " LEFT JOIN identity_group ON identity_group_map.identity_group_id = identity_group.id" +
                     group_condition + " GROUP BY entity.id ORDER BY entity.id"};
}

struct Variant {
  Variant(std::string n, int per, std::function<std::size_t()> r)
      : name(std::move(n)), per_round(per), run(std::move(r)) {}
  std::string name;
  int per_round;
  std::function<std::size_t()> run;
  std::vector<double> samples;  // CPU seconds per call, one for each round
  std::size_t rows = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare statements give the family's page: its total (the first statement) and the same
// records in the same order (the first column of the last).
template <class M>
std::string same_page(Bare& bare, const std::vector<std::string>& statements,
                      const datastore::Result<datastore::Page<M>>& page) {
  check(page, "list");
  std::vector<std::string> ids;
  for (const auto& m : page->data) ids.push_back(std::to_string(m.id()));
  if (bare.first_column(statements.front()) != std::vector<std::string>{std::to_string(page->total)} ||
      bare.first_column(statements.back()) != ids)
    die("the bare SQL gives another page or total than the family");
  return "total " + std::to_string(page->total) + ", the same through the bare SQL";
}

void measure(const std::string& title, const std::string& same, std::vector<Variant>& vs, int rounds) {
  for (auto& v : vs) v.rows = v.run();  // warm, and the rows each gives
  for (int r = 0; r < rounds; ++r) {
    for (auto& v : vs) {
      const double t0 = cpu_seconds();
      for (int i = 0; i < v.per_round; ++i) v.run();
      v.samples.push_back((cpu_seconds() - t0) / v.per_round);
    }
  }
  std::printf("%s (%s)\n", title.c_str(), same.c_str());
  const double family = median(vs[0].samples);
  for (const auto& v : vs) {
    const double m = median(v.samples);
    std::printf("  %-12s %9.3f ms  rows %5zu  family/this %7.3f\n", v.name.c_str(), m * 1e3, v.rows, family / m);
  }
  std::fflush(stdout);
}

template <class M>
std::function<std::size_t()> through(std::function<datastore::Result<datastore::Page<M>>()> list) {
  return [list] {
    auto page = list();
    check(page, "list");
    return page->data.size();
  };
}

template <class M>
std::function<std::size_t()> reference(std::function<datastore::Result<datastore::Page<M>>()> list) {
  return [list] {
    datastore::detail::BuilderStatementsOnThisThread old;
    auto page = list();
    check(page, "list");
    return page->data.size();
  };
}

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "[mysql] [--rounds=N] [--keep]");
  bool mysql = false;
  int rounds = 7;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "mysql") mysql = true;
    if (a.rfind("--rounds=", 0) == 0) rounds = std::stoi(a.substr(9));
    if (a == "--keep") keep = true;
  }
  if (const char* pid = std::getenv("BENCH_MYSQL_PID"); mysql && pid) g_server_pid = std::stol(pid);

  Store store(mysql);
  std::printf("filling %s: %d users, %d logs\n", mysql ? "MariaDB" : "SQLite", kUsers, kLogs);
  std::fflush(stdout);
  store.fill();
  if (keep) {
    // The filled store stays for a look at its plans by hand.
    std::printf("%s\n", store.dsn.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  datastore::Pool& pool = store.pool;
  Bare bare(store);
  const std::string type = "identity.type = 1";
  // Every identity is an entity's (a foreign key): the people are counted and paged by their
  // identities alone.
  const std::string from = " FROM identity WHERE ";
  const std::string page = " ORDER BY identity.id LIMIT 50 OFFSET 100";

  {
    const rm::Query q = users_page();
    auto list = [&pool, q] { return datastore::GetUsers(pool, q); };
    const auto sql = bare_users(store, "SELECT identity.id" + from + type + page, "SELECT count(*)" + from + type, "");
    std::vector<Variant> vs = {
        {"family", 30, through<rm::User>(list)},
        {"bare", 30, [&] { return bare.run(sql); }},
        {"reference", 3, reference<rm::User>(list)},
    };
    measure("users, page 3 of 50, no filter", same_page(bare, sql, list()), vs, rounds);
  }
  {
    rm::Query q = users_page();
    auto* f = q.add_filters();
    f->set_property("name_first");
    f->set_operator_("LIKE");  // as given: a prefix
    f->set_value("Mar%");
    auto list = [&pool, q] { return datastore::GetUsers(pool, q); };
    const std::string prefix = type + " AND identity.name_first LIKE 'Mar%'";
    const auto sql =
        bare_users(store, "SELECT identity.id" + from + prefix + page, "SELECT count(*)" + from + prefix, "");
    std::vector<Variant> vs = {
        {"family", 30, through<rm::User>(list)},
        {"bare", 30, [&] { return bare.run(sql); }},
        {"reference", 3, reference<rm::User>(list)},
    };
    measure("users, page 3 of 50, name_first LIKE 'Mar%'", same_page(bare, sql, list()), vs, rounds);
  }
  {
    const rm::Query q = users_page();
    const datastore::Scope scope = bench::TenGroups();
    auto list = [&pool, q, scope] { return datastore::GetUsers(pool, q, scope); };
    const std::string in = "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)";
    const std::string groups = "(identity_group.id IN " + in + " OR identity_group.pid IN " + in + ")";
    const std::string members =
        " FROM identity_group_map JOIN identity_group ON identity_group.id = identity_group_map.identity_group_id"
        " JOIN identity ON identity.id = identity_group_map.identity_id WHERE " +
        type + " AND " + groups;
    const auto sql = bare_users(store,
                                "SELECT DISTINCT identity_group_map.identity_id AS id" + members +
                                    " ORDER BY identity_group_map.identity_id LIMIT 50 OFFSET 100",
                                "SELECT count(DISTINCT identity_group_map.identity_id)" + members, " WHERE " + groups);
    std::vector<Variant> vs = {
        {"family", 30, through<rm::User>(list)},
        {"bare", 30, [&] { return bare.run(sql); }},
        {"reference", 3, reference<rm::User>(list)},
    };
    measure("users, page 3 of 50, a supervisor of 10 groups", same_page(bare, sql, list()), vs, rounds);
  }
  {
    rm::Query q;
    q.set_limit(50);
    for (auto [p, op, v] : {std::tuple{"log.entity", "=", "1234"}, std::tuple{"from", ">=", "2024-03-01"},
                            std::tuple{"to", "<", "2024-04-01"}}) {
      auto* f = q.add_filters();
      f->set_property(p);
      f->set_operator_(op);
      f->set_value(v);
    }
    auto* s = q.add_sorters();
    s->set_property("log.ts");
    auto list = [&pool, q] { return datastore::List<Rurove::model::Log>(pool, datastore::LogFamily(), q); };
    const auto& f = datastore::LogFamily();
    const std::string where =
        " WHERE log.entity = 1234 AND log.ts >= '2024-03-01 00:00:00' AND log.ts < '2024-04-01 00:00:00' AND " +
        std::string(f.condition);
    // The tables the columns read.
    const std::string details =
        " LEFT JOIN entity ON log.entity = entity.number LEFT JOIN identity ON entity.id = identity.id"
        " LEFT JOIN device ON log.device = device.code"
        " LEFT JOIN identity_company ON entity.id = identity_company.id"
        " LEFT JOIN identity_company_category ON identity_company.category_id = identity_company_category.id"
        " LEFT JOIN workcode ON log.workcode = workcode.number";
    const std::vector<std::string> sql = {
        "SELECT count(*) FROM log" + where,
        "SELECT " + join_fields(f) + " FROM log" + details + where + " ORDER BY log.ts, log.id LIMIT 50"};
    std::vector<Variant> vs = {
        {"family", 300, through<rm::Log>(list)},
        {"bare", 300, [&] { return bare.run(sql); }},
        {"reference", 300, reference<rm::Log>(list)},
    };
    measure("logs, one person's month of 1,000,000", same_page(bare, sql, list()), vs, rounds);
  }
  return 0;
}
