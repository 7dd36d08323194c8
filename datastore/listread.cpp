// A list's reading: its count, its page's ids, then its rows a chunk of ids at a time.
#include "datastore/family.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "datastore/params.h"

namespace datastore {

namespace pb = google::protobuf;

namespace detail {

namespace {

// The count of a list; on SQLite a name's literal prefix is counted as its index range.
Result<std::int32_t> count_list(Executor& db, const Family& f, const std::string& sql, const Params& bind,
                                std::span<const BuiltQuery::Like> likes) {
  Result<Row> count;
  if (db.dialect() == Dialect::SQLite && !likes.empty()) {
    Params ranged = bind;
    count = db.QueryRowNamed(RangedNamePrefixes(sql, likes, ranged), ranged);
  } else {
    count = db.QueryRowNamed(sql, bind);
  }
  if (!count) return fail(std::move(count.error()).Wrap(f.texts.count));
  if (count->size() != 1)
    return fail(Error{ErrorKind::Conversion, "the count gave " + std::to_string(count->size()) + " columns"}.Wrap(
        f.texts.count_read));
  auto total = ConvertValue<std::int32_t>(count->at(0), "count");
  if (!total) return fail(std::move(total.error()).Wrap(f.texts.count_read));
  return total->value_or(0);
}

}  // namespace

namespace {
constexpr std::string_view kIdName = "__id_";  // and the id's position in its chunk
}  // namespace

std::string ListStatements::IdName(std::size_t i) { return std::string(kIdName) + std::to_string(i); }

std::string ListStatements::Details(std::size_t n) const {
  std::string in, order;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = IdName(i);
    if (i) in += ", ";
    in += ':' + name;
    // Matching each row against the whole list costs as much as the rest of the row: only a
    // page in another order than its ids' pays for it.
    if (!by_id) order += " WHEN :" + name + " THEN " + std::to_string(i);
  }
  return details_head + in + (grouped_details ? ") GROUP BY " + main_id : std::string(")")) + " ORDER BY " +
         (by_id ? main_id : "CASE " + main_id + order + " END");
}

namespace {
thread_local bool builder_statements = false;

// Each row of `sql` to `visit`. The visitor's own failure is the answer as it stands, and is kept
// in `stop`; only the statement's are the page's.
// `run` reads the statement's rows into the visitor it is given.
template <class Run>
Status visit_rows(const Family& f, const std::function<Status(const Row&)>& visit, std::optional<Error>& stop,
                  Run&& run) {
  auto s = run([&](Row& row) -> Status {
    if (auto r = visit(row); !r) {
      stop = std::move(r.error());
      return fail(ErrorKind::Other, "stopped");
    }
    return {};
  });
  if (stop) return fail(std::move(*stop));
  if (!s) return fail(std::move(s.error()).Wrap(f.texts.page));
  return {};
}

Status visit_rows(Executor& db, const Family& f, const std::string& sql, const Params& bind,
                  const std::function<Status(const Row&)>& visit, std::optional<Error>& stop) {
  return visit_rows(f, visit, stop, [&](const RowVisitor& each) { return db.EachNamed(sql, bind, each); });
}

// The statement of a chunk of `n` ids, made positional once for every chunk of its size: each
// chunk's ids then go into their places among its arguments, with no name looked up.
struct ChunkStatement {
  std::size_t n = 0;
  std::string sql;
  std::vector<Value> args;
  std::vector<std::vector<std::size_t>> at;  // where each id stands among the arguments

  Status Make(Executor& db, const ListStatements& plan, Params& bind, std::size_t ids) {
    auto named = RewriteNamed(plan.Details(ids), db.lex_options());
    if (!named) return fail(std::move(named.error()));
    for (std::size_t i = 0; i < ids; ++i) bind.set(ListStatements::IdName(i), std::int64_t{0});  // filled per chunk
    auto bound = BindNamed(*named, bind);
    if (!bound) return fail(std::move(bound.error()));
    at.assign(ids, {});
    for (std::size_t p = 0; p < named->names.size(); ++p) {
      const std::string_view name = named->names[p];
      std::size_t i = 0;
      if (!name.starts_with(kIdName)) continue;
      const auto [end, ec] = std::from_chars(name.data() + kIdName.size(), name.data() + name.size(), i);
      if (ec == std::errc() && end == name.data() + name.size() && i < ids) at[i].push_back(p);
    }
    sql = std::move(named->sql);
    args = std::move(*bound);
    n = ids;
    return {};
  }
  void Fill(std::span<const std::int64_t> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t p : at[i]) args[p] = Value(ids[i]);
  }
};

// Below this many matches the index and its sort cost little whatever the table's size.
constexpr std::int64_t kWalkLeast = 256;
// The walk in id order reads about three rows in the time the index plan takes for one match
// and its sort (SQLite, 10,000 and 100,000 people, shares of 0.2% to 50%, pages from the 100th
// and the 1000th match): it is chosen where it reads at most two rows a match, and only where
// the matches are at least a 32nd of the table, so that matches bunched at its end cost the walk
// no more than 32 rows each.
constexpr std::int64_t kWalkRowsPerMatch = 2;
constexpr std::int64_t kWalkShare = 32;

// The ids statement of the page: in id order without the filter's index where the count shows
// that walk to be the cheaper one (SQLite; MariaDB's own choice is kept).
const std::string& ids_statement(Executor& db, const ListStatements& plan, std::int64_t count) {
  if (db.dialect() != Dialect::SQLite || plan.ids_in_id_order.empty()) return plan.ids;
  const Value* start = plan.bind.find("start");
  const Value* limit = plan.bind.find("limit");
  if (start == nullptr || limit == nullptr || start->type() != Value::Type::Int64 ||
      limit->type() != Value::Type::Int64)
    return plan.ids;
  // The table holds at least the matches: a page the walk loses even then needs no span.
  if (!WalkInIdOrder(count, start->as_int64(), limit->as_int64(), count)) return plan.ids;
  // A span that does not read leaves the page as it was.
  auto row = db.QueryRow(plan.id_span, {});
  if (!row || row->size() != 1) return plan.ids;
  auto span = ConvertValue<std::int64_t>(row->at(0), "span");
  if (!span || !*span) return plan.ids;
  return WalkInIdOrder(count, start->as_int64(), limit->as_int64(), **span) ? plan.ids_in_id_order : plan.ids;
}

}  // namespace

std::optional<AllIds> AllIdsOnce(const Executor& db, const ListStatements& plan) {
  if (db.dialect() != Dialect::SQLite || !plan.grouped_ids) return std::nullopt;
  const Value* start = plan.bind.find("start");
  const Value* limit = plan.bind.find("limit");
  if (start == nullptr || limit == nullptr || start->type() != Value::Type::Int64 ||
      limit->type() != Value::Type::Int64 || start->as_int64() < 0 || limit->as_int64() < 0)
    return std::nullopt;
  AllIds out{plan.bind, static_cast<std::size_t>(start->as_int64()), static_cast<std::size_t>(limit->as_int64())};
  // SQLite reads a negative limit as none.
  out.bind.set("start", std::int64_t{0});
  out.bind.set("limit", std::int64_t{-1});
  return out;
}

bool WalkInIdOrder(std::int64_t count, std::int64_t start, std::int64_t limit, std::int64_t span) {
  if (count < kWalkLeast || span < count || start < 0 || limit <= 0) return false;
  if (static_cast<long double>(count) * kWalkShare < static_cast<long double>(span)) return false;
  const long double rows = (static_cast<long double>(start) + limit) * span / count;
  return rows <= static_cast<long double>(kWalkRowsPerMatch) * count;
}

BuilderStatementsOnThisThread::BuilderStatementsOnThisThread() : before_(builder_statements) {
  builder_statements = true;
}
BuilderStatementsOnThisThread::~BuilderStatementsOnThisThread() { builder_statements = before_; }

Status EachListRow(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                   std::int32_t& total, const std::function<Status(const Row&)>& visit) {
  auto built = BuildList(f, query, scope);
  if (!built) return fail(std::move(built.error()));
  std::optional<Error> stop;
  if (builder_statements) {
    const QueryExe& exe = built->exe;
    auto counted = count_list(db, f, exe.query_count, exe.bind, built->likes);
    if (!counted) return fail(std::move(counted.error()));
    total = *counted;
    return visit_rows(db, f, exe.query, exe.bind, visit, stop);
  }
  auto plan = PlanList(f, *built);
  if (!plan) return fail(std::move(plan.error()));

  // Held as plain numbers: a list of a very large limit holds all its ids, if never all its rows.
  std::vector<std::int64_t> ids;
  const auto read_id = [&](Row& row) -> Status {
    auto id = ConvertValue<std::int64_t>(row.ref(0), "id");
    if (!id) return fail(std::move(id.error()));
    ids.push_back(id->value_or(0));
    return {};
  };
  if (auto whole = AllIdsOnce(db, *plan)) {
    // Every id of the list, in the page's order, is its total too: the page is cut from them.
    auto s = db.EachNamed(plan->ids, whole->bind, read_id);
    if (!s) return fail(std::move(s.error()).Wrap(f.texts.page));
    if (ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      return fail(Error{ErrorKind::Conversion, "the list holds more than 2147483647 records"}.Wrap(f.texts.count_read));
    total = static_cast<std::int32_t>(ids.size());
    const std::size_t from = std::min(ids.size(), whole->start);
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(from));
    ids.resize(std::min(ids.size(), whole->limit));
  } else {
    auto counted = count_list(db, f, plan->count, plan->bind, built->likes);
    if (!counted) return fail(std::move(counted.error()));
    total = *counted;
    auto s = db.EachNamed(ids_statement(db, *plan, total), plan->bind, read_id);
    if (!s) return fail(std::move(s.error()).Wrap(f.texts.page));
  }

  Params bind = std::move(plan->bind);
  ChunkStatement chunk;
  for (std::size_t first = 0; first < ids.size(); first += kListChunk) {
    const std::size_t n = std::min(kListChunk, ids.size() - first);
    if (n != chunk.n) {
      if (auto made = chunk.Make(db, *plan, bind, n); !made) return fail(std::move(made.error()).Wrap(f.texts.page));
    }
    chunk.Fill(std::span<const std::int64_t>(ids).subspan(first, n));
    auto read = visit_rows(f, visit, stop, [&](const RowVisitor& each) {
      return db.Each(chunk.sql, std::span<const Value>(chunk.args), each);
    });
    if (!read) return read;
  }
  return {};
}

}  // namespace detail

Result<std::int32_t> ListWire(Executor& db, const Family& f, const Rurove::model::Query& query, const Scope& scope,
                              std::size_t max_bytes, const google::protobuf::Message& prototype, int field,
                              std::string& out) {
  std::int32_t total = 0;
  WireRecords records(max_bytes, field, out);
  RowScanner scanner(f.scan);
  std::unique_ptr<pb::Message> message(prototype.New());
  auto s = detail::EachListRow(db, f, query, scope, total, [&](const Row& r) -> Status {
    bool written = false;
    if (f.after_read == nullptr) {
      if (auto put = scanner.Append(r, prototype.GetDescriptor(), r.size(), records.Next(), written); !put)
        return fail(std::move(put.error()).Wrap(f.texts.row));
    }
    if (written) return records.Added(total, query.limit());
    message->Clear();
    if (auto read = detail::ReadRow(f, r, *message, &scanner); !read) return read;
    return records.Added(*message, total, query.limit());
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return total;
}

namespace detail {

Status ReadRow(const Family& f, const Row& row, google::protobuf::Message& msg, RowScanner* scanner) {
  if (auto s = scanner ? scanner->Scan(row, msg) : ScanRow(row, msg, f.scan); !s)
    return fail(std::move(s.error()).Wrap(f.texts.row));
  if (f.after_read != nullptr) {
    if (auto s = f.after_read(row, msg); !s) return fail(std::move(s.error()).Wrap(f.texts.marshal));
  }
  return {};
}

Status ReadOne(Executor& db, const Family& f, std::uint32_t id, google::protobuf::Message& msg) {
  auto row = db.QueryRow(f.get_sql, {Value(id)});
  if (!row) return fail(std::move(row.error()).Wrap(f.texts.row));
  return ReadRow(f, *row, msg);
}

}  // namespace detail

}  // namespace datastore
