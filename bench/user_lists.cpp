#include "bench/user_lists.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "bench/people_fill.h"
#include "datastore/querybuilder.h"
#include "datastore/update/update.h"
#include "datastore/user.h"

namespace bench {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "user lists: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

datastore::Pool NewStore(const std::string& file) {
  if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
  auto p = datastore::open("sqlite3", file);
  if (!p) die(p.error().text);
  if (auto s = datastore::update::Update(0, *p); !s) die(s.error().text);
  return std::move(*p);
}

PeopleStore::PeopleStore(const std::string& name, int users, int groups)
    : dir(name), file((dir / "store.db").string()), pool(NewStore(file)) {
  FillPeople(file, users, groups);
}

Listed ListUsers(datastore::Pool& pool, const Rurove::model::Query& query) {
  auto page = datastore::GetUsers(pool, query);
  if (!page) die(page.error().text);
  Listed out;
  out.rows = page->data.size();
  for (const auto& u : page->data) out.groups += static_cast<std::size_t>(u.groups_id_size());
  benchmark::DoNotOptimize(page->total);
  return out;
}

PeopleStore::~PeopleStore() { pool.close(); }

UserListSql UserListStatements(const Rurove::model::Query& query) {
  const datastore::Family& f = datastore::UserFamily(datastore::Dialect::SQLite);
  datastore::QueryParams p;
  p.fields = f.fields;
  p.from = f.from;
  p.joins = f.joins;
  p.search_fields = f.search;
  p.known = &f.known;
  p.query = query;
  for (const auto& filter : f.implicit_filters) *p.query.add_filters() = filter;
  auto built = datastore::QueryBuilder(p);
  if (!built) die(built.error().text);
  auto count = datastore::RewriteNamed(built->exe.query_count);
  auto page = datastore::RewriteNamed(built->exe.query);
  if (!count || !page) die("cannot rewrite");
  return UserListSql{std::move(*count), std::move(*page), std::move(built->exe.bind)};
}

void BindAll(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params) {
  for (std::size_t i = 0; i < named.names.size(); ++i) {
    const datastore::Value* v = params.find(named.names[i]);
    const int pos = static_cast<int>(i) + 1;
    if (v->type() == datastore::Value::Type::Int64)
      sqlite3_bind_int64(st, pos, v->as_int64());
    else
      sqlite3_bind_text(st, pos, v->as_text().c_str(), -1, SQLITE_STATIC);
  }
}

std::size_t StepAll(sqlite3_stmt* st) {
  std::size_t rows = 0;
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, c)); break;
        case SQLITE_BLOB: benchmark::DoNotOptimize(sqlite3_column_blob(st, c)); break;
        case SQLITE_NULL: break;
        default: benchmark::DoNotOptimize(sqlite3_column_text(st, c)); break;
      }
    }
    ++rows;
  }
  return rows;
}

}  // namespace bench
