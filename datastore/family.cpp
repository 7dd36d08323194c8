#include "datastore/family.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "datastore/columns.h"
#include "datastore/params.h"
#include "internal/pkg/text/text.h"

namespace datastore {
namespace {

namespace pb = google::protobuf;

// The two stamps of a family that has them, found once per message type.
struct StampFields {
  const pb::FieldDescriptor* created_at = nullptr;
  const pb::FieldDescriptor* updated_at = nullptr;
};

const pb::FieldDescriptor* timestamp_field(const pb::Descriptor* d, const char* name) {
  const pb::FieldDescriptor* fd = d->FindFieldByName(name);
  if (fd == nullptr || fd->is_repeated() || fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE ||
      fd->message_type()->full_name() != "google.protobuf.Timestamp")
    return nullptr;
  return fd;
}

void set_timestamp(pb::Message& msg, const pb::FieldDescriptor* fd, std::int64_t seconds) {
  pb::Message* ts = msg.GetReflection()->MutableMessage(&msg, fd);
  const pb::Reflection* r = ts->GetReflection();
  r->SetInt64(ts, ts->GetDescriptor()->FindFieldByName("seconds"), seconds);
  r->SetInt32(ts, ts->GetDescriptor()->FindFieldByName("nanos"), 0);
}

std::int64_t timestamp_seconds(const pb::Message& msg, const pb::FieldDescriptor* fd) {
  const pb::Reflection* r = msg.GetReflection();
  if (!r->HasField(msg, fd)) return 0;  // the Unix epoch
  const pb::Message& ts = r->GetMessage(msg, fd);
  return ts.GetReflection()->GetInt64(ts, ts.GetDescriptor()->FindFieldByName("seconds"));
}

bool timestamp_valid(const pb::Message& ts) {
  const pb::Reflection* r = ts.GetReflection();
  const pb::Descriptor* d = ts.GetDescriptor();
  std::int64_t s = r->GetInt64(ts, d->FindFieldByName("seconds"));
  std::int32_t n = r->GetInt32(ts, d->FindFieldByName("nanos"));
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  return s >= -62135596800 && s <= 253402300799 && n >= 0 && n <= 999999999;
}

// A timestamp that is present but outside the range the columns take is written as NULL, not
// refused. Only such a message is copied.
bool has_invalid_timestamp(const pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  const pb::Descriptor* d = msg.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    if (fd->is_repeated() || fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (fd->message_type()->full_name() != "google.protobuf.Timestamp") continue;
    if (r->HasField(msg, fd) && !timestamp_valid(r->GetMessage(msg, fd))) return true;
  }
  return false;
}

void clear_invalid_timestamps(pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  const pb::Descriptor* d = msg.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    if (fd->is_repeated() || fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (fd->message_type()->full_name() != "google.protobuf.Timestamp") continue;
    if (r->HasField(msg, fd) && !timestamp_valid(r->GetMessage(msg, fd))) r->ClearField(&msg, fd);
  }
}

Status set_id(pb::Message& msg, std::uint64_t id) {
  const pb::FieldDescriptor* fd = msg.GetDescriptor()->FindFieldByName("id");
  if (fd == nullptr || fd->is_repeated())
    return fail(ErrorKind::Conversion, msg.GetDescriptor()->full_name() + " has no id field");
  const pb::Reflection* r = msg.GetReflection();
  switch (fd->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      if (id > std::numeric_limits<std::uint32_t>::max()) break;
      r->SetUInt32(&msg, fd, static_cast<std::uint32_t>(id));
      return {};
    case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&msg, fd, id); return {};
    case pb::FieldDescriptor::CPPTYPE_INT64:
      if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      r->SetInt64(&msg, fd, static_cast<std::int64_t>(id));
      return {};
    default: break;
  }
  return fail(ErrorKind::Conversion,
              "id " + std::to_string(id) + " does not fit the " + msg.GetDescriptor()->full_name() + " id field");
}

}  // namespace

FamilyTexts FamilyTexts::For(std::string_view noun, std::string_view plural) {
  std::string n(noun), p(plural);
  FamilyTexts t;
  t.list = p;
  t.count = "cannot count " + p;
  t.count_read = "cannot get " + n + " count";
  t.page = "cannot get " + p;
  t.row = "cannot get " + n + " row";
  t.marshal = "cannot marshal json " + n + " row";
  t.update = "cannot update " + n + " %d";
  t.create = "cannot create " + n;
  t.created_id = "cannot get last " + n + " inseted ID";
  t.remove = "cannot delete " + n + " %d";
  return t;
}

std::string WithId(std::string_view text, std::uint32_t id) {
  std::string out(text);
  if (auto pos = out.find("%d"); pos != std::string::npos) out.replace(pos, 2, std::to_string(id));
  return out;
}

std::string SelectWhere(std::span<const std::string_view> fields, std::string_view from, std::string_view joins,
                        std::string_view where) {
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i];
  }
  out += ' ';
  out += from;
  if (!joins.empty()) {
    out += ' ';
    out += joins;
  }
  out += " WHERE ";
  out += where;
  return out;
}

std::string InsertNamed(std::string_view table, std::span<const std::string_view> columns) {
  std::string cols, vals;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      cols += ", ";
      vals += ", ";
    }
    cols += columns[i];
    vals += ':';
    vals += columns[i];
  }
  return "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + vals + ")";
}

std::string UpdateNamed(std::string_view table, std::span<const std::string_view> columns) {
  std::string out = "UPDATE " + std::string(table) + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += columns[i];
    out += " = :";
    out += columns[i];
  }
  return out;
}

namespace {

// The texts a family built from its descriptor points at.
struct TableTexts {
  std::string from;
  std::vector<std::string> qualified;
  std::vector<std::string_view> columns, fields, written;
  std::vector<KnownNames::Table> tables;
};

}  // namespace

KnownNames::Table AllColumns(std::string_view table, std::string_view alias) {
  return {table, alias, ColumnNames(table)};
}

Family TableFamily(const TableShape& shape) {
  auto held = std::make_shared<TableTexts>();
  const std::string table(shape.table);
  held->from = "FROM " + table;
  Family f;
  bool created = false, updated = false;
  const auto table_columns = TableColumns(shape.table);
  // A table name the schema steps do not create is a slip of the family's author: fail at the
  // family's first use rather than write nothing.
  if (table_columns.empty()) throw std::logic_error("the schema steps create no table " + table);
  for (const SchemaColumn& c : table_columns) {
    if (shape.type->FindFieldByName(std::string(c.name)) == nullptr) continue;
    held->columns.push_back(c.name);
    if (c.name != "id") held->written.push_back(c.name);
    if (c.nullable) f.scan.nullable.emplace_back(c.name);
    created = created || c.name == "created_at";
    updated = updated || c.name == "updated_at";
  }
  f.stamped = created && updated;
  if (!shape.fields.empty()) {
    held->fields.assign(shape.fields.begin(), shape.fields.end());
  } else if (shape.qualified) {
    for (std::string_view c : held->columns) held->qualified.push_back(table + "." + std::string(c));
    held->fields.assign(held->qualified.begin(), held->qualified.end());
  } else {
    held->fields = held->columns;
  }
  held->tables.push_back({shape.table, "", held->columns});
  held->tables.insert(held->tables.end(), shape.joined.begin(), shape.joined.end());
  f.columns = held->columns;
  f.fields = held->fields;
  f.from = held->from;
  f.known = KnownNames(held->tables, held->fields);
  f.get_sql = SelectWhere(held->columns, held->from, "", "id = ?");
  f.insert_sql = InsertNamed(table, held->written);
  f.update_sql = UpdateNamed(table, held->written);
  f.delete_sql = "DELETE FROM " + table + " where id = ?";
  f.texts = FamilyTexts::For(shape.noun, shape.plural);
  f.held = std::move(held);
  return f;
}

std::string JoinText(std::span<const Join> joins) {
  std::string out;
  for (const Join& j : joins) {
    if (!out.empty()) out += ' ';
    out += j.sql;
  }
  return out;
}

namespace detail {

namespace {

// The main table's word: the last word of the FROM text.
std::string_view from_word(std::string_view from) {
  while (!from.empty() && from.back() == ' ') from.remove_suffix(1);
  return from.substr(from.find_last_of(' ') + 1);
}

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

// The word of the table a property names; nullopt for an alias of a selected field or a name
// the family's tables do not place.
std::optional<std::string_view> word_of(const Family& f, std::string_view name) {
  if (f.known.field_of(name)) return std::nullopt;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) return name.substr(0, dot);
  return f.known.table_of(name);
}

// The kept LEFT JOINs that the WHERE text makes inner ones: a part of it that only compares
// the join's columns drops every row the join found nothing for, and so does a join after it
// whose condition reads its columns. As inner joins they leave the order of the tables to the
// database, which may then start from the few rows such a part picks (a scope's groups, say).
std::vector<bool> held_joins(const Family& f, const BuiltQuery& built, const std::vector<bool>& keep) {
  std::set<std::string_view> held;
  for (const auto& part : built.held) {
    std::optional<std::string_view> word;
    bool one = !part.empty();
    for (const auto& name : part) {
      auto w = word_of(f, name);
      if (!w || (word && *word != *w)) one = false;
      word = w;
    }
    if (one && word) held.insert(*word);
  }
  const auto& joins = f.join_list;
  std::vector<bool> inner(joins.size(), false);
  for (std::size_t i = joins.size(); i-- > 0;) {
    if (!keep[i]) continue;
    if (!joins[i].outer) inner[i] = true;
    if (held.contains(joins[i].word)) inner[i] = true;
    if (inner[i] && !joins[i].after.empty()) held.insert(joins[i].after);
  }
  return inner;
}

// Which joins the choice of ids needs: those a name of the statements reads, those that may
// drop rows, and those these read through. nullopt: every join (a name the family's joins do
// not place, an alias of a selected field, or a family that declares no joins clause by clause).
std::optional<std::vector<bool>> needed_joins(const Family& f, const BuiltQuery& built,
                                              std::vector<std::string_view>& aliased) {
  const auto& joins = f.join_list;
  if (joins.empty()) {
    if (!f.joins.empty()) return std::nullopt;
    for (const auto& name : built.names)
      if (auto field = f.known.field_of(name)) aliased.push_back(*field);
    return std::vector<bool>();
  }
  std::vector<bool> keep(joins.size(), false);
  auto mark = [&](std::string_view word) {
    for (std::size_t i = 0; i < joins.size(); ++i)
      if (joins[i].word == word) keep[i] = true;
  };
  bool all = false;
  for (const auto& name : built.names) {
    if (auto field = f.known.field_of(name)) aliased.push_back(*field);
    if (auto word = word_of(f, name))
      mark(*word);
    else
      all = true;
  }
  if (all) return std::nullopt;
  for (auto w : f.condition_words) mark(w);
  for (std::size_t i = joins.size(); i-- > 0;) {
    if (!joins[i].outer) keep[i] = true;
    if (keep[i] && !joins[i].after.empty()) mark(joins[i].after);
  }
  return keep;
}

// The join whose table stands for the main table in the count and the ids: one declared with
// `same_id`, when no other kept join reads the main table and nothing the statements name is
// the main table's. nullopt: none.
std::optional<std::size_t> standing_in(const Family& f, const BuiltQuery& built, const std::vector<bool>& keep) {
  // The family's own condition may read the main table.
  if (!f.condition.empty()) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    const Join& j = f.join_list[i];
    if (!keep[i] || !j.after.empty()) continue;
    if (found || j.outer || j.same_id.empty()) return std::nullopt;
    found = i;
  }
  if (!found) return std::nullopt;
  const std::string_view main = from_word(f.from);
  for (const auto& name : built.names) {
    auto word = word_of(f, name);
    if (!word || *word == main) return std::nullopt;
  }
  return found;
}

bool starts_name(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool in_name(char c) { return starts_name(c) || (c >= '0' && c <= '9') || c == '.'; }

// The words of the tables the family's fields read: a qualified name's word, or the table of a
// bare column name. Quoted texts (the aliases) are skipped; a word too many only keeps a join.
std::set<std::string_view> field_words(const Family& f) {
  std::set<std::string_view> out;
  for (std::string_view field : f.fields) {
    std::size_t i = 0;
    while (i < field.size()) {
      const char c = field[i];
      if (c == '\'' || c == '"' || c == '`') {
        const std::size_t close = field.find(c, i + 1);
        i = close == std::string_view::npos ? field.size() : close + 1;
      } else if (starts_name(c)) {
        std::size_t end = i;
        while (end < field.size() && in_name(field[end])) ++end;
        const std::string_view name = field.substr(i, end - i);
        if (auto dot = name.rfind('.'); dot != std::string_view::npos)
          out.insert(name.substr(0, dot));
        else if (auto table = f.known.table_of(name))
          out.insert(*table);
        i = end;
      } else {
        ++i;
      }
    }
  }
  return out;
}

// The joins the rows of a page's ids need: those the fields read and those these read through.
// nullopt when one of them may match several rows (the fields gather them, held to the WHERE as
// the builder's page holds them) or the family declares no joins clause by clause: every join.
std::optional<std::vector<bool>> row_joins(const Family& f) {
  const auto& joins = f.join_list;
  if (joins.empty() && !f.joins.empty()) return std::nullopt;
  std::vector<bool> keep(joins.size(), false);
  const auto words = field_words(f);
  for (std::size_t i = joins.size(); i-- > 0;) {
    if (words.contains(joins[i].word)) keep[i] = true;
    if (!keep[i]) continue;
    if (joins[i].many) return std::nullopt;
    for (std::size_t k = 0; k < i; ++k)
      if (joins[k].word == joins[i].after) keep[k] = true;
  }
  return keep;
}

// Whether the WHERE reads only tables of which an id has one row: the main table's and those of
// joins that match at most one row, with none of several rows before them. Each of an id's rows
// then passes it or fails it alike, and the ids statement held the id to it already.
bool where_per_id(const Family& f, const BuiltQuery& built) {
  const auto& joins = f.join_list;
  if (joins.empty()) return false;
  std::set<std::string_view> several;
  for (const Join& j : joins)
    if (j.many || several.contains(j.after)) several.insert(j.word);
  for (const auto& name : built.names) {
    auto word = word_of(f, name);
    if (!word || several.contains(*word)) return false;
  }
  for (auto w : f.condition_words)
    if (several.contains(w)) return false;
  return true;
}

}  // namespace

Result<BuiltQuery> BuildList(const Family& f, const Rurove::model::Query& query, const Scope& scope) {
  QueryParams p;
  p.fields = f.fields;
  p.from = f.from;
  p.joins = f.joins;
  p.search_fields = f.search;
  p.query = query;
  for (const auto& filter : f.implicit_filters) *p.query.add_filters() = filter;
  p.added_filters = f.implicit_filters.size();
  p.known = &f.known;
  p.scope = scope;
  p.own_columns = f.own_columns;
  p.condition = f.condition;

  auto built = QueryBuilder(p);
  if (!built) return fail(std::move(built.error()).Wrap(f.texts.list));
  return std::move(*built);
}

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

Result<ListStatements> PlanList(const Family& f, const BuiltQuery& built) {
  ListStatements out;
  const std::string table(from_word(f.from));
  out.main_id = table + ".id";
  out.bind = built.exe.bind;

  std::vector<std::string_view> aliased;
  auto keep = needed_joins(f, built, aliased);
  std::string from(f.from), joins, id = out.main_id;
  // Without a join that may match several rows for one, each row is one id: no grouping.
  bool grouped = !keep.has_value() && !f.joins.empty();
  if (keep) {
    const auto inner = held_joins(f, built, *keep);
    if (auto i = standing_in(f, built, *keep)) {
      (*keep)[*i] = false;
      from = "FROM " + std::string(f.join_list[*i].word);
      id = f.join_list[*i].same_id;
    }
    constexpr std::string_view kLeft = "LEFT JOIN ";
    for (std::size_t i = 0; i < keep->size(); ++i) {
      if (!(*keep)[i]) continue;
      std::string_view sql = f.join_list[i].sql;
      joins += ' ';
      if (inner[i] && sql.starts_with(kLeft)) {
        joins += "INNER JOIN ";
        sql.remove_prefix(kLeft.size());
      }
      joins += sql;
      grouped = grouped || f.join_list[i].many;
    }
  } else if (!f.joins.empty()) {
    joins = " " + std::string(f.joins);
  }
  const std::string where = built.where.empty() ? std::string() : " " + built.where;

  if (!keep)
    out.count = built.exe.query_count;
  else
    out.count =
        "SELECT " + (grouped ? "count(DISTINCT " + id + ")" : std::string("count(*)")) + " " + from + joins + where;

  // The builder's page runs through its groups in id order, and both dialects keep that order
  // among rows that sort the same.
  out.by_id = built.order.empty();
  auto ids = [&](std::string_view table_hint) {
    std::string sql = "SELECT " + id;
    for (auto field : aliased) {
      sql += ", ";
      sql += field;
    }
    sql += " " + from;
    sql += table_hint;
    sql += joins + where;
    if (grouped) sql += " GROUP BY " + id;
    sql += out.by_id ? " ORDER BY " + id : " " + built.order + ", " + id;
    return sql + " limit :start, :limit";
  };
  out.ids = ids("");
  if (out.by_id && joins.empty() && !grouped && !where.empty()) {
    out.ids_in_id_order = ids(" NOT INDEXED");
    out.id_span = "SELECT (SELECT max(" + id + ") " + from + ") - (SELECT min(" + id + ") " + from + ") + 1";
  }

  out.details_head = "SELECT ";
  for (std::size_t i = 0; i < f.fields.size(); ++i) {
    if (i) out.details_head += ", ";
    out.details_head += f.fields[i];
  }
  out.details_head += " " + std::string(f.from);
  if (auto rows = row_joins(f)) {
    // One row for each id, the one the ids statement held to the WHERE already.
    out.grouped_details = false;
    for (std::size_t i = 0; i < rows->size(); ++i)
      if ((*rows)[i]) out.details_head += " " + std::string(f.join_list[i].sql);
    out.details_head += " WHERE ";
  } else {
    out.details_head += f.joins.empty() ? "" : " " + std::string(f.joins);
    // A WHERE that narrows what an id's rows gather stays; one that each of them passes alike
    // needs no second reading (and a LIKE in it has SQLite plan the statement anew on each run).
    const bool again = !built.where.empty() && !where_per_id(f, built);
    out.details_head += again ? " " + built.where + " AND " : " WHERE ";
  }
  out.details_head += out.main_id + " IN (";
  return out;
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
  auto counted = count_list(db, f, plan->count, plan->bind, built->likes);
  if (!counted) return fail(std::move(counted.error()));
  total = *counted;

  // Held as plain numbers: a list of a very large limit holds all its ids, if never all its rows.
  std::vector<std::int64_t> ids;
  auto s = db.EachNamed(ids_statement(db, *plan, total), plan->bind, [&](Row& row) -> Status {
    auto id = ConvertValue<std::int64_t>(row.ref(0), "id");
    if (!id) return fail(std::move(id.error()));
    ids.push_back(id->value_or(0));
    return {};
  });
  if (!s) return fail(std::move(s.error()).Wrap(f.texts.page));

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

Status ReplyBudget::AddBytes(std::size_t bytes) {
  used_ += bytes;
  if (used_ <= max_) return {};
  return fail(ErrorKind::TooLarge,
              std::string(kTooLargeText) + " (" + std::to_string(used_) + " vs. " + std::to_string(max_) + ")");
}

std::string NonUtf8Field(const pb::Message& record) {
  const pb::Reflection* r = record.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(record, &fields);
  for (const pb::FieldDescriptor* fd : fields) {
    const int n = fd->is_repeated() ? r->FieldSize(record, fd) : 1;
    if (fd->type() == pb::FieldDescriptor::TYPE_STRING && fd->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3) {
      std::string scratch;
      for (int i = 0; i < n; ++i) {
        const std::string& v = fd->is_repeated() ? r->GetRepeatedStringReference(record, fd, i, &scratch)
                                                 : r->GetStringReference(record, fd, &scratch);
        if (!text::ValidUtf8(v)) return fd->name();
      }
    } else if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int i = 0; i < n; ++i) {
        std::string inner =
            NonUtf8Field(fd->is_repeated() ? r->GetRepeatedMessage(record, fd, i) : r->GetMessage(record, fd));
        if (!inner.empty()) return fd->name() + "." + inner;
      }
    }
  }
  return {};
}

namespace detail {

void PackedRecords::Add(const google::protobuf::Message& record) {
  // Text that is not UTF-8 is stored as it is, and a record with such text would not parse back
  // from its bytes.
  if (NonUtf8Field(record).empty()) {
    record.AppendToString(&bytes_);
  } else {
    // Kept as it is: its bytes would not read back.
    kept_[ends_.size()].reset(record.New());
    kept_[ends_.size()]->CopyFrom(record);
  }
  ends_.push_back(bytes_.size());
}

Status PackedRecords::Read(std::size_t i, google::protobuf::Message& record) const {
  if (auto it = kept_.find(i); it != kept_.end()) {
    record.CopyFrom(*it->second);
    return {};
  }
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  if (!record.ParseFromArray(bytes_.data() + start, static_cast<int>(ends_[i] - start)))
    return fail(ErrorKind::Conversion, "cannot read back record " + std::to_string(i) + " of the page");
  return {};
}

}  // namespace detail

Status WireRecords::Added(std::int32_t total, std::uint32_t limit) {
  const std::size_t size = record_.size();
  if (auto s = budget_.AddBytes(1 + pb::io::CodedOutputStream::VarintSize64(size) + size); !s) return s;
  // Room for the page as its first records measure it, so that a long page is not copied as it
  // grows, and a little more for what goes in front of it.
  constexpr std::size_t kMeasured = 64;
  if (++records_ == kMeasured) {
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(std::max(total, 0)), limit);
    out_.reserve(out_.size() + std::min(budget_.used() / kMeasured * rows, max_) + 64);
  }
  const auto tag = static_cast<std::uint32_t>(field_) << 3 | 2;  // length-delimited
  char head[10 + 10];
  auto* end = pb::io::CodedOutputStream::WriteVarint32ToArray(tag, reinterpret_cast<std::uint8_t*>(head));
  end = pb::io::CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(size), end);
  out_.append(head, reinterpret_cast<char*>(end) - head);
  out_ += record_;
  return {};
}

Status WireRecords::Added(const google::protobuf::Message& record, std::int32_t total, std::uint32_t limit) {
  record_.clear();
  record.AppendToString(&record_);
  return Added(total, limit);
}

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

Status ReplyBudget::Add(const google::protobuf::Message& record) {
  const std::size_t size = record.ByteSizeLong();
  // One byte of tag (a field number below 16) and the length's varint.
  return AddBytes(1 + pb::io::CodedOutputStream::VarintSize64(size) + size);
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

namespace {

// The write alone: `current` is the stored record of an update, null for a create.
Status write_once(Executor& db, const Family& f, google::protobuf::Message& msg, std::optional<std::uint32_t> id,
                  const google::protobuf::Message* current) {
  if (f.stamped) {
    const pb::Descriptor* d = msg.GetDescriptor();
    StampFields st{timestamp_field(d, "created_at"), timestamp_field(d, "updated_at")};
    if (st.created_at == nullptr || st.updated_at == nullptr)
      return fail(ErrorKind::Conversion, d->full_name() + " has no created_at and updated_at");
    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    set_timestamp(msg, st.updated_at, now);
    set_timestamp(msg, st.created_at, current != nullptr ? timestamp_seconds(*current, st.created_at) : now);
  }
  if (id && f.update_sets_message_id) {
    if (auto s = set_id(msg, *id); !s) return fail(std::move(s.error()).Wrap(f.texts.create));
  }

  if (auto s = CheckColumns({StatementTable(f.insert_sql)}, msg); !s)
    return fail(std::move(s.error()).Wrap(f.texts.create));
  Result<Params> params;
  if (has_invalid_timestamp(msg)) {
    std::unique_ptr<pb::Message> copy(msg.New());
    copy->CopyFrom(msg);
    clear_invalid_timestamps(*copy);
    params = MessageParams(*copy);
  } else {
    params = MessageParams(msg);
  }
  if (!params) return fail(std::move(params.error()).Wrap(f.texts.create));
  if (id) params->set("id", *id);
  if (f.bind != nullptr) {
    if (auto s = f.bind(msg, *params); !s) return fail(std::move(s.error()).Wrap(f.texts.create));
  }

  if (id) {
    std::string sql = f.update_sql + " WHERE id = :id";
    if (auto r = db.ExecNamed(sql, *params); !r) return fail(std::move(r.error()).Wrap(f.texts.create));
    return {};
  }
  auto r = db.ExecNamed(f.insert_sql, *params);
  if (!r) return fail(std::move(r.error()).Wrap(f.texts.create));
  if (r->last_insert_id == 0)
    return fail(Error{ErrorKind::Other, "the database gave no id for the new row"}.Wrap(f.texts.created_id));
  if (auto s = set_id(msg, r->last_insert_id); !s) return fail(std::move(s.error()).Wrap(f.texts.created_id));
  return {};
}

}  // namespace

Status Write(Executor& db, const Family& f, google::protobuf::Message& msg, std::optional<std::uint32_t> id,
             const google::protobuf::Message* stored) {
  // A create reads nothing first.
  if (!id) return write_once(db, f, msg, id, nullptr);
  if (stored != nullptr) return WriteLocked(db, f, msg, *id, stored);
  const std::string context = WithId(f.texts.update, *id);
  return Atomically(db, context, context, "record_write", [&](Executor& tx) -> Status {
    if (auto locked = LockRecord(tx, f, *id, context); !locked) return fail(std::move(locked.error()));
    std::unique_ptr<pb::Message> current(msg.New());
    if (auto s = detail::ReadOne(tx, f, *id, *current); !s) return fail(std::move(s.error()).Wrap(context));
    return write_once(tx, f, msg, id, current.get());
  });
}

Status WriteLocked(Executor& tx, const Family& f, google::protobuf::Message& msg, std::uint32_t id,
                   const google::protobuf::Message* stored) {
  if (f.stamped && stored == nullptr)
    return fail(Error{ErrorKind::Argument, "a stamped record is written over with its stored record"}.Wrap(
        WithId(f.texts.update, id)));
  return write_once(tx, f, msg, id, stored);
}

bool Raced(const Error& error) {
  constexpr int kDeadlock = 1213, kLockWaitTimeout = 1205;  // ER_LOCK_DEADLOCK, ER_LOCK_WAIT_TIMEOUT
  return error.Is(ErrorKind::Busy) && (error.code == kDeadlock || error.code == kLockWaitTimeout);
}

Result<bool> LockRow(Executor& tx, std::string_view table, std::uint32_t id) {
  std::string sql = "SELECT id FROM " + std::string(table) + " WHERE id = ?";
  if (tx.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto rows = tx.Query(sql, {Value(id)});
  if (!rows) return fail(std::move(rows.error()));
  return !rows->empty();
}

Status CheckReferenced(Executor& db, std::string_view table, std::uint32_t id, std::string_view field,
                       std::string_view noun) {
  auto rows = db.Query("SELECT id FROM " + std::string(table) + " WHERE id = ?", {Value(id)});
  if (!rows) return fail(std::move(rows.error()).Wrap("cannot check " + std::string(field)));
  if (!rows->empty()) return {};
  return fail(ErrorKind::Invalid,
              std::string(field) + ": no " + std::string(noun) + " has the id " + std::to_string(id));
}

Result<bool> LockRecord(Executor& tx, const Family& f, std::uint32_t id, std::string_view context) {
  auto locked = LockRow(tx, detail::from_word(f.from), id);
  if (!locked) return fail(std::move(locked.error()).Wrap(context));
  return *locked;
}

Status Delete(Executor& db, const Family& f, std::uint32_t id) {
  if (auto r = db.Exec(f.delete_sql, {Value(id)}); !r)
    return fail(std::move(r.error()).Wrap(WithId(f.texts.remove, id)));
  return {};
}

Status Atomically(Executor& db, std::string_view begin_text, std::string_view commit_text, std::string_view savepoint,
                  const std::function<Status(Executor&)>& fn) {
  if (auto* pool = dynamic_cast<Pool*>(&db)) {
    return RetryRaced([&](bool& raced) -> Status {
      auto tx = pool->Begin();
      if (!tx) return WrapError(tx, begin_text);
      Status s = fn(*tx);
      if (s) {
        if (auto c = tx->Commit(); !c) s = WrapError(c, commit_text);
      }
      raced = !s && Raced(s.error());
      return s;  // a failed run rolls back as tx goes
    });
  }
  if (auto* tx = dynamic_cast<Transaction*>(&db)) {
    const std::string name(savepoint);
    if (auto s = tx->ExecScript("SAVEPOINT " + name); !s) return WrapError(s, begin_text);
    if (auto s = fn(*tx); !s) {
      (void)tx->ExecScript("ROLLBACK TO SAVEPOINT " + name);
      (void)tx->ExecScript("RELEASE SAVEPOINT " + name);
      return s;
    }
    if (auto s = tx->ExecScript("RELEASE SAVEPOINT " + name); !s) return WrapError(s, commit_text);
    return {};
  }
  if (auto* conn = dynamic_cast<Connection*>(&db)) {
    return RetryRaced([&](bool& raced) -> Status {
      if (auto s = conn->Begin(); !s) return WrapError(s, begin_text);
      Status s = fn(*conn);
      if (s) {
        if (auto c = conn->Commit(); !c) s = WrapError(c, commit_text);
      }
      if (s) return {};
      (void)conn->Rollback();
      raced = Raced(s.error());
      return s;
    });
  }
  return fail(ErrorKind::Argument, std::string(begin_text) + ": this executor cannot hold a transaction");
}

Result<std::string> Sha256Hex(std::string_view data, std::string_view failure) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    return fail(ErrorKind::Other, std::string(failure));
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace datastore
