/*
 * Builds the stores and runs the user list in several ways that benchmarks can time against each
 * other: through the family as messages, on an arena or as wire bytes, and as bare SQLite
 * statements. A store must have its schema before people are filled in and lists are read. The
 * bare statements come either from the builder, as SQL and parameters for the caller to run, or
 * from the family's plan, which PlannedUserList prepares, binds and steps itself. Results go
 * through DoNotOptimize or into counts, so the compiler cannot drop the work being timed.
 */
#include "bench/user_lists.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>

#include "Rurove/api/users/users.pb.h"
#include "bench/people_fill.h"
#include "datastore/querybuilder.h"
#include "datastore/update/update.h"
#include "datastore/user.h"
#include "pkg/server/reply_blocks.h"

namespace bench {
namespace {

// std::exit does not unwind the stack, so locals of the callers are not destroyed. Since it never
// returns, callers may dereference a result right after checking it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "user lists: %s\n", what.c_str());
  std::exit(1);
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the value must stay
// alive and unchanged while the statement uses it. Every type but Int64 is bound as text.
void bind_one(sqlite3_stmt* st, int pos, const datastore::Value& v) {
  if (v.type() == datastore::Value::Type::Int64)
    sqlite3_bind_int64(st, pos, v.as_int64());
  else
    sqlite3_bind_text(st, pos, v.as_text().c_str(), -1, SQLITE_STATIC);
}

}  // namespace

datastore::Pool NewStore(const std::string& file) {
  if (auto s = datastore::update::Ensure("sqlite3", file, "", file); !s) die(s.error().text);
  auto p = datastore::open("sqlite3", file);
  if (!p) die(p.error().text);
  if (auto s = datastore::update::Update(0, *p); !s) die(s.error().text);
  return std::move(*p);
}

// The initializers build on each other: dir gives file, file gives pool. The members must
// therefore stay declared in that order.
PeopleStore::PeopleStore(const std::string& name, int users, int groups)
    : dir(name), file((dir / "store.db").string()), pool(NewStore(file)) {
  FillPeople(file, users, groups);
}

// Gives 20 filters, two for each group: for g = 3, identity_group.id = 3 and identity_group.pid =
// 3, all with the condition OR.
datastore::Scope TenGroups() {
  std::vector<Rurove::model::Filter> out;
  for (int g = 1; g <= 10; ++g)
    for (const char* p : {"identity_group.id", "identity_group.pid"}) {
      Rurove::model::Filter& f = out.emplace_back();
      f.set_property(p);
      f.set_operator_("=");
      f.set_value(std::to_string(g));
      f.set_condition("OR");
    }
  return out;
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

Listed ListUsersInPlace(datastore::Pool& pool, const Rurove::model::Query& query) {
  // The arena owns the reply, so nothing deletes it by hand; the counts must be taken before the
  // arena goes out of scope.
  google::protobuf::Arena arena(server::ReplyArenaOptions());  // as a call's reply takes it
  auto* reply = google::protobuf::Arena::CreateMessage<Rurove::api::users::GetUsersResponse>(&arena);
  auto total = datastore::GetUsersInto(pool, query, std::nullopt, datastore::kAnyReplySize, *reply->mutable_data());
  if (!total) die(total.error().text);
  Listed out;
  out.rows = static_cast<std::size_t>(reply->data_size());
  for (const auto& u : reply->data()) out.groups += static_cast<std::size_t>(u.groups_id_size());
  benchmark::DoNotOptimize(*total);
  return out;
}

Listed ListUsersWire(datastore::Pool& pool, const Rurove::model::Query& query) {
  std::string bytes;
  auto total = datastore::GetUsersWire(pool, query, std::nullopt, datastore::kAnyReplySize,
                                       Rurove::api::users::GetUsersResponse::kDataFieldNumber, bytes);
  if (!total) die(total.error().text);
  // The records counted from the bytes, skipped over (their groups are not counted).
  Listed out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetTotalBytesLimit(INT_MAX);
  // ReadTag gives 0 at the end of the input. Each record is a tag, a varint length and that many
  // bytes: with length 5, five bytes are skipped and rows grows by one.
  while (in.ReadTag() != 0) {
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size) || !in.Skip(static_cast<int>(size))) die("a record does not read");
    ++out.rows;
  }
  benchmark::DoNotOptimize(*total);
  return out;
}

// The pool is closed before the members are destroyed, in reverse order, so the directory goes
// last.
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
  // The family's own filters are added to the copy in p, leaving the caller's query as it was.
  for (const auto& filter : f.implicit_filters) *p.query.add_filters() = filter;
  auto built = datastore::QueryBuilder(p);
  if (!built) die(built.error().text);
  auto count = datastore::RewriteNamed(built->exe.query_count);
  auto page = datastore::RewriteNamed(built->exe.query);
  if (!count || !page) die("cannot rewrite");
  return UserListSql{std::move(*count), std::move(*page), std::move(built->exe.bind)};
}

// plan_ must be set before prepare is called, because prepare looks the parameter names up in it.
// The row statements wait until a chunk's size is known.
PlannedUserList::PlannedUserList(sqlite3* db, const Rurove::model::Query& query) : db_(db) {
  const datastore::Family& f = datastore::UserFamily(datastore::Dialect::SQLite);
  auto built = datastore::detail::BuildList(f, query, std::nullopt);
  if (!built) die(built.error().text);
  auto plan = datastore::detail::PlanList(f, *built);
  if (!plan) die(plan.error().text);
  plan_ = std::move(*plan);
  count_ = prepare(plan_.count);
  ids_ = prepare(plan_.ids);
}

// The connection is not closed here: it belongs to the caller, who must keep it open until this
// object is gone.
PlannedUserList::~PlannedUserList() {
  sqlite3_finalize(count_.st);
  sqlite3_finalize(ids_.st);
  for (auto& [n, p] : rows_) sqlite3_finalize(p.st);
}

PlannedUserList::Prepared PlannedUserList::prepare(const std::string& sql) {
  auto named = datastore::RewriteNamed(sql);
  if (!named) die(named.error().text);
  Prepared p;
  p.st = Prepare(db_, named->sql.c_str());
  p.named = std::move(*named);
  // Which parameters are the page's ids, and which of them.
  const std::string id_name = datastore::detail::ListStatements::IdName(0);
  // Dropping the final "0" of the first id's name leaves the prefix the ids share; what follows it
  // in a name is the id's place, so prefix + "7" gives 7.
  const std::string id_prefix = id_name.substr(0, id_name.size() - 1);
  for (const std::string& name : p.named.names) {
    if (name.rfind(id_prefix, 0) == 0) {
      p.id_at.push_back(std::stoi(name.substr(id_prefix.size())));
    } else {
      // Checked once here, so that Run can dereference the lookup without a test.
      if (plan_.bind.find(name) == nullptr) die("no parameter " + name);
      p.id_at.push_back(-1);
    }
  }
  return p;
}

// One statement is kept for each chunk size, so a list needs at most two: one for full chunks and
// one for a shorter last chunk.
PlannedUserList::Prepared& PlannedUserList::rows(std::size_t n) {
  auto it = rows_.find(n);
  if (it == rows_.end()) it = rows_.emplace(n, prepare(plan_.Details(n))).first;
  return it->second;
}

std::size_t PlannedUserList::Run() {
  BindAll(count_.st, count_.named, plan_.bind);
  if (sqlite3_step(count_.st) != SQLITE_ROW) die(sqlite3_errmsg(db_));
  benchmark::DoNotOptimize(sqlite3_column_int64(count_.st, 0));
  sqlite3_reset(count_.st);

  page_.clear();
  BindAll(ids_.st, ids_.named, plan_.bind);
  while (sqlite3_step(ids_.st) == SQLITE_ROW) page_.push_back(sqlite3_column_int64(ids_.st, 0));
  sqlite3_reset(ids_.st);

  std::size_t n = 0;
  for (std::size_t first = 0; first < page_.size(); first += datastore::detail::kListChunk) {
    const std::size_t chunk = std::min(datastore::detail::kListChunk, page_.size() - first);
    Prepared& p = rows(chunk);
    for (std::size_t i = 0; i < p.named.names.size(); ++i) {
      const int pos = static_cast<int>(i) + 1;
      // id_at counts within the chunk: in a chunk starting at first, the parameter with place 2
      // takes page_[first + 2].
      if (p.id_at[i] >= 0)
        sqlite3_bind_int64(p.st, pos, page_[first + static_cast<std::size_t>(p.id_at[i])]);
      else
        bind_one(p.st, pos, *plan_.bind.find(p.named.names[i]));
    }
    n += StepAll(p.st);
    // The reset lets the next chunk of the same size bind and step this statement again.
    sqlite3_reset(p.st);
  }
  return n;
}

// Every name in named must be present in params, as the lookup is dereferenced unchecked. SQLite
// counts positions from 1, hence i + 1.
void BindAll(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params) {
  for (std::size_t i = 0; i < named.names.size(); ++i)
    bind_one(st, static_cast<int>(i) + 1, *params.find(named.names[i]));
}

// The statement must be bound beforehand, and the caller resets or finalizes it afterwards.
std::size_t StepAll(sqlite3_stmt* st) {
  std::size_t rows = 0;
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Each value fetched once and read through the value accessors, as the store's reader does.
    for (int c = 0; c < n; ++c) {
      sqlite3_value* v = sqlite3_column_value(st, c);
      switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_value_int64(v)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_value_double(v)); break;
        case SQLITE_BLOB:
          benchmark::DoNotOptimize(sqlite3_value_blob(v));
          benchmark::DoNotOptimize(sqlite3_value_bytes(v));
          break;
        case SQLITE_NULL: break;
        default:
          // The text is asked for before its length, since fetching it may convert the value and
          // change the byte count.
          benchmark::DoNotOptimize(sqlite3_value_text(v));
          benchmark::DoNotOptimize(sqlite3_value_bytes(v));
          break;
      }
    }
    ++rows;
  }
  return rows;
}

}  // namespace bench
