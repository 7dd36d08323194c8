// A list's statements: which joins its count, its ids and its rows need, and the statements
// that read them.
#include "datastore/family.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace datastore {

namespace detail {

namespace {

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
  const std::string_view main = FromWord(f.from);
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

Result<ListStatements> PlanList(const Family& f, const BuiltQuery& built) {
  ListStatements out;
  const std::string table(FromWord(f.from));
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
  out.grouped_ids = keep && grouped;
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

}  // namespace detail

}  // namespace datastore
