#include "datastore/querybuilder.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <utility>

#include "datastore/columns.h"
#include "internal/pkg/text/text.h"
#include "model/query_text.h"
#include "pkg/config/logger.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Sort;

// The readers of the sort and filter texts belong to the model; these two adapt their
// results to the store's error type.
Result<std::vector<Sort>> read_sort_text(std::string_view text) {
  auto r = model::ReadSortText(text);
  if (!r) return fail(ErrorKind::Argument, std::move(r.error()));
  return std::move(*r);
}

Result<std::vector<Filter>> read_filter_text(std::string_view text) {
  auto r = model::ReadFilterText(text);
  if (!r) return fail(ErrorKind::Argument, std::move(r.error()));
  return std::move(*r);
}

std::atomic<std::size_t> bound_filters{QueryBounds{}.filters}, bound_sorters{QueryBounds{}.sorters},
    bound_value_bytes{QueryBounds{}.value_bytes};

// The request against the QueryBounds, before anything of it enters a statement.
Status within_bounds(const Rurove::model::Query& q, std::size_t added_filters) {
  const auto over = [](std::size_t n, std::size_t bound) { return bound != 0 && n > bound; };
  const QueryBounds b = GetQueryBounds();
  if (over(static_cast<std::size_t>(q.filters_size()) - std::min<std::size_t>(added_filters, q.filters_size()),
           b.filters))
    return fail(ErrorKind::Bound,
                "the query has more than " + std::to_string(b.filters) + " filters (server.max_query_filters)");
  if (over(static_cast<std::size_t>(q.sorters_size()), b.sorters))
    return fail(ErrorKind::Bound,
                "the query has more than " + std::to_string(b.sorters) + " sorters (server.max_query_sorters)");
  for (const Filter& f : q.filters()) {
    if (over(f.value().size(), b.value_bytes))
      return fail(ErrorKind::Bound, "a filter value is longer than " + std::to_string(b.value_bytes) +
                                        " bytes (server.max_filter_value_bytes)");
  }
  return {};
}

bool allowed_operator(std::string_view op) {
  static constexpr std::string_view kOps[] = {"=", "!=", "<>", "<", "<=", ">", ">="};
  for (auto o : kOps)
    if (op == o) return true;
  return text::EqualFold(op, "like");
}

bool allowed_direction(std::string_view d) {
  return d.empty() || text::EqualFold(d, "asc") || text::EqualFold(d, "desc");
}

// Quoted for an error text: the refused text may come from anywhere, so it is shown, not
// trusted.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size() + sep.size();
  out.reserve(n);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string with_position(std::string_view base, int i) {
  std::string name(base);
  name += '_';
  name += std::to_string(i);
  return name;
}

// The main table's word: the last word of the FROM text.
std::string_view table_word(std::string_view from) {
  while (!from.empty() && from.back() == ' ') from.remove_suffix(1);
  return from.substr(from.find_last_of(' ') + 1);
}

// A bare name of one of the main table's own columns, qualified with the table's word; a bare
// name that several tables have, qualified with the main table when it has one of that name,
// else with the first table that does, so that no join makes a name ambiguous.
void qualify(const QueryParams& p, std::string& property) {
  for (std::string_view c : p.own_columns) {
    if (c != property) continue;
    property.insert(0, std::string(table_word(p.from)) + ".");
    return;
  }
  if (p.known == nullptr) return;
  auto first = p.known->shared_by(property);
  if (!first) return;
  std::string own = std::string(table_word(p.from)) + "." + property;
  property = p.known->contains(own) ? std::move(own) : std::string(*first);
}

// The text a filter compares with `property`, bound with the type of its column: a plain
// integer ("42", "-7", nothing more: what the column's own affinity would read as exactly that
// number) as an integer, so that SQLite compares integers instead of converting the text on each
// row. Anything else stays text, and answers as text always has on either dialect.
Value bound(const KnownNames* known, std::string_view property, std::string_view op, const std::string& value) {
  if (known == nullptr || known->kind(property) != KnownNames::Kind::Integer || text::EqualFold(op, "like"))
    return value;
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), i);
  if (ec != std::errc() || end != value.data() + value.size() || std::to_string(i) != value) return value;
  return i;
}

// One pass over a filter list, into the groups of conditions, alternatives and search terms.
// `prefix` goes in front of every parameter name (the scope's names stay apart from the
// client's).
struct Groups {
  std::vector<std::string> conditions, alternatives, search;
  std::vector<BuiltQuery::Like> likes;
  std::vector<std::string> names;
  // The property each condition and each alternative compares, and the search's fields.
  std::vector<std::string> condition_names, alternative_names, search_names;
};

Status walk_filters(google::protobuf::RepeatedPtrField<Filter>& filters, const QueryParams& p, std::string_view prefix,
                    bool search_allowed, Groups& g, Params& bind) {
  int searches = 0;
  for (int i = 0; i < filters.size(); ++i) {
    Filter& f = *filters.Mutable(i);
    if (f.value().empty()) continue;
    if (f.operator_().empty()) f.set_operator_("like");
    if (!allowed_operator(f.operator_()))
      return fail(ErrorKind::Argument, "operator not allowed: " + quoted(f.operator_()));
    // A flag is a number in the table: convert first and compare for equality, so that
    // "enabled" = "true" finds the enabled rows instead of a LIKE on "%true%".
    if (f.type() == "bool") {
      f.set_value(f.value() == "true" ? "1" : "0");
      if (text::EqualFold(f.operator_(), "like")) f.set_operator_("=");
    }
    if (f.operator_() == "like") f.set_value("%" + f.value() + "%");

    if (f.property() == "#search") {
      if (!search_allowed) return fail(ErrorKind::Argument, "property not allowed here: \"#search\"");
      // The first search keeps the plain names; a later one numbers its own, so every value
      // given is bound.
      for (auto s : p.search_fields) {
        std::string name(prefix);
        name += "all_";
        name += s;
        if (searches > 0) name = with_position(name, i);
        std::string term(s);
        term += ' ';
        term += f.operator_();
        term += " :";
        term += name;
        g.search.push_back(std::move(term));
        bind.set(std::move(name), bound(p.known, s, f.operator_(), f.value()));
        if (searches == 0) g.names.emplace_back(s);
        if (searches == 0) g.search_names.emplace_back(s);
      }
      ++searches;
      continue;
    }
    if (f.property() == "from" || f.property() == "to") f.set_property("ts");
    if (p.known == nullptr || !p.known->contains(f.property()))
      return fail(ErrorKind::Argument, "property not allowed: " + quoted(f.property()));
    qualify(p, *f.mutable_property());
    g.names.push_back(f.property());

    std::string name = with_position(std::string(prefix) + f.property(), i);
    std::string clause = f.property();
    clause += ' ';
    clause += f.operator_();
    clause += " :";
    clause += name;
    if (p.known->kind(f.property()) == KnownNames::Kind::DateTime && !text::EqualFold(f.operator_(), "like")) {
      // SQLite would compare the text as sent ("2021-06-01T00:00:00" sorts after every stored
      // time of that day); the instant compares the same on both dialects.
      auto t = ParseDateTime(f.value());
      if (!t) return fail(ErrorKind::Argument, "filter value is not a date and time: " + quoted(f.value()));
      bind.set(std::move(name), *t);
    } else {
      if (text::EqualFold(f.operator_(), "like")) g.likes.push_back({clause, f.property(), name});
      bind.set(std::move(name), bound(p.known, f.property(), f.operator_(), f.value()));
    }
    (f.condition() == "OR" ? g.alternatives : g.conditions).push_back(std::move(clause));
    (f.condition() == "OR" ? g.alternative_names : g.condition_names).push_back(f.property());
  }
  return {};
}

}  // namespace

namespace {

// The columns of names, which SQLite keeps as text under an index that folds case.
bool is_name_column(std::string_view property) {
  const std::string_view column = property.substr(property.rfind('.') + 1);
  return column == "name" || column == "name_first" || column == "name_middle" || column == "name_last";
}

// The literal prefix of a LIKE pattern with no wildcard but its last '%'; nullopt for any other.
std::optional<std::string> literal_prefix(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.back() != '%') return std::nullopt;
  const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
  if (prefix.find_first_of("%_") != std::string_view::npos || !text::ValidUtf8(prefix)) return std::nullopt;
  return text::ToLower(prefix);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

std::string RangedNamePrefixes(std::string count_sql, std::span<const BuiltQuery::Like> likes, Params& bind) {
  for (const BuiltQuery::Like& like : likes) {
    if (!is_name_column(like.property)) continue;
    const Value* v = bind.find(like.name);
    if (v == nullptr || v->type() != Value::Type::Text) continue;
    auto from = literal_prefix(v->as_text());
    if (!from) continue;
    // The texts past every one that begins with the prefix start with its last byte that can
    // grow, grown; no folded text holds 'A' to 'Z', so '@' grows to '[', past them.
    std::string to = *from;
    while (!to.empty() && static_cast<unsigned char>(to.back()) == 0xff) to.pop_back();
    if (!to.empty()) to.back() = to.back() == '@' ? '[' : static_cast<char>(to.back() + 1);
    std::size_t at = count_sql.find(like.clause);
    if (at == std::string::npos) continue;
    const std::size_t end = at + like.clause.size();
    if (end < count_sql.size() && name_char(count_sql[end])) continue;
    std::string range = "(" + like.property + " >= :" + like.name + "__from COLLATE NOCASE";
    if (!to.empty()) range += " AND " + like.property + " < :" + like.name + "__to COLLATE NOCASE";
    range += ")";
    count_sql.replace(at, like.clause.size(), range);
    bind.set(like.name + "__from", std::move(*from));
    if (!to.empty()) bind.set(like.name + "__to", std::move(to));
  }
  return count_sql;
}

void SetQueryBounds(const QueryBounds& bounds) {
  bound_filters.store(bounds.filters, std::memory_order_relaxed);
  bound_sorters.store(bounds.sorters, std::memory_order_relaxed);
  bound_value_bytes.store(bounds.value_bytes, std::memory_order_relaxed);
}

QueryBounds GetQueryBounds() {
  return {bound_filters.load(std::memory_order_relaxed), bound_sorters.load(std::memory_order_relaxed),
          bound_value_bytes.load(std::memory_order_relaxed)};
}

std::string_view field_alias(std::string_view field) {
  const std::string lower = text::ToLower(field);
  auto pos = lower.rfind(" as ");
  if (pos == std::string::npos) return {};
  std::string_view rest = field.substr(pos + 4);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"' || rest.front() == '`') &&
      rest.back() == rest.front())
    rest = rest.substr(1, rest.size() - 2);
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return {};
  }
  return rest;
}

KnownNames::Kind KnownNames::kind(std::string_view name) const {
  auto it = kinds_.find(name);
  return it == kinds_.end() ? Kind::Text : it->second;
}

std::optional<std::string_view> KnownNames::shared_by(std::string_view name) const {
  if (!shared_.contains(name)) return std::nullopt;
  return first_table_.find(name)->second;
}

std::optional<std::string_view> KnownNames::table_of(std::string_view column) const {
  auto it = first_table_.find(column);
  if (it == first_table_.end()) return std::nullopt;
  std::string_view qualified = it->second;
  return qualified.substr(0, qualified.rfind('.'));
}

std::optional<std::string_view> KnownNames::field_of(std::string_view alias) const {
  auto it = aliases_.find(alias);
  if (it == aliases_.end()) return std::nullopt;
  return it->second;
}

KnownNames::KnownNames(std::span<const Table> tables, std::span<const std::string_view> fields) {
  auto holds = [](std::span<const std::string_view> list, std::string_view c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  // A bare name is of a type only when every table that has it holds that type there.
  std::map<std::string, Kind, std::less<>> bare;
  for (const Table& t : tables) {
    const auto datetimes = DateTimeColumns(t.name);
    const auto integers = IntegerColumns(t.name);
    for (auto c : t.columns) {
      std::string qualified = std::string(t.name) + "." + std::string(c);
      std::string aliased = t.alias.empty() ? std::string() : std::string(t.alias) + "." + std::string(c);
      const Kind k = holds(datetimes, c) ? Kind::DateTime : holds(integers, c) ? Kind::Integer : Kind::Text;
      if (k != Kind::Text) {
        kinds_.insert_or_assign(qualified, k);
        if (!aliased.empty()) kinds_.insert_or_assign(aliased, k);
      }
      if (auto [it, added] = bare.try_emplace(std::string(c), k); !added && it->second != k) it->second = Kind::Text;
      names_.emplace(c);
      const std::string& word = aliased.empty() ? qualified : aliased;
      if (auto [it, added] = first_table_.try_emplace(std::string(c), word); !added && it->second != word)
        shared_.insert(std::string(c));
      names_.insert(std::move(qualified));
      if (!aliased.empty()) names_.insert(std::move(aliased));
    }
  }
  for (auto& [c, k] : bare)
    if (k != Kind::Text) kinds_.insert_or_assign(c, k);
  for (auto f : fields) {
    auto a = field_alias(f);
    if (a.empty()) continue;
    names_.emplace(a);
    aliases_.try_emplace(std::string(a), f);
    // An alias is a name of the statement's own, never qualified.
    shared_.erase(std::string(a));
    // "entity.created_at as 'created_at'": the alias is what it names.
    std::string_view expr = f.substr(0, text::ToLower(f).rfind(" as "));
    while (!expr.empty() && expr.back() == ' ') expr.remove_suffix(1);
    if (auto e = kinds_.find(expr); e != kinds_.end())
      kinds_.insert_or_assign(std::string(a), e->second);
    else if (auto it = kinds_.find(a); it != kinds_.end() && expr != a)
      kinds_.erase(it);
  }
}

Result<BuiltQuery> QueryBuilder(const QueryParams& p) {
  BuiltQuery out;
  out.query = p.query;  // the caller's request stays as it was
  Rurove::model::Query& q = out.query;
  Params& bind = out.exe.bind;

  // 1. Paging, in 64 bits: (page - 1) * limit overflows 32 bits long before a client notices.
  std::int64_t start = q.start();
  if (q.start() == 0 && q.page() > 1) {
    std::uint64_t s = (static_cast<std::uint64_t>(q.page()) - 1) * q.limit();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    start = static_cast<std::int64_t>(s > kMax ? kMax : s);
    q.set_start(s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(s));
  }
  bind.set("start", start);
  bind.set("limit", static_cast<std::int64_t>(q.limit()));

  // 2, 3. The texts, appended behind the parsed lists.
  if (!q.sort().empty()) {
    auto sorts = read_sort_text(q.sort());
    if (!sorts) return fail(std::move(sorts.error()).Wrap("cannot unmarshal sort"));
    for (auto& s : *sorts) *q.add_sorters() = std::move(s);
  }
  if (!q.filter().empty()) {
    auto filters = read_filter_text(q.filter());
    if (!filters) return fail(std::move(filters.error()).Wrap("cannot unmarshal filter"));
    for (auto& f : *filters) *q.add_filters() = std::move(f);
  }
  if (auto s = within_bounds(q, p.added_filters); !s) return fail(std::move(s.error()));

  // 4. Main table.
  std::string_view table = table_word(p.from);
  std::string count_expr = "count(DISTINCT " + std::string(table) + ".id)";
  std::string group_by = p.grouped ? "GROUP BY " + std::string(table) + ".id" : "";

  // 5. Filters.
  Groups g;
  if (auto s = walk_filters(*q.mutable_filters(), p, "", true, g, bind); !s) return fail(std::move(s.error()));

  // 6. Condition text.
  std::vector<std::string> parts;
  std::vector<std::vector<std::string>> held;
  for (const auto& n : g.condition_names) held.push_back({n});
  if (!g.alternative_names.empty()) held.push_back(g.alternative_names);
  if (!g.search_names.empty()) held.push_back(g.search_names);
  if (!g.conditions.empty()) parts.push_back(join(g.conditions, " AND "));
  if (!g.alternatives.empty()) parts.push_back("(" + join(g.alternatives, " OR ") + ")");
  if (!g.search.empty()) parts.push_back("(" + join(g.search, " OR ") + ")");
  if (p.scope) {
    google::protobuf::RepeatedPtrField<Filter> scope(p.scope->begin(), p.scope->end());
    Groups sg;
    if (auto s = walk_filters(scope, p, "scope_", false, sg, bind); !s) return fail(std::move(s.error()).Wrap("scope"));
    std::vector<std::string> inner = std::move(sg.conditions);
    if (!sg.alternatives.empty())
      inner.push_back(inner.empty() ? join(sg.alternatives, " OR ") : "(" + join(sg.alternatives, " OR ") + ")");
    parts.push_back(inner.empty() ? "(1 = 0)" : "(" + join(inner, " AND ") + ")");
    for (auto& n : sg.names) g.names.push_back(std::move(n));
    for (const auto& n : sg.condition_names) held.push_back({n});
    if (!sg.alternative_names.empty()) held.push_back(sg.alternative_names);
  }
  std::string where;
  if (!p.condition.empty()) parts.push_back("(" + std::string(p.condition) + ")");
  if (!parts.empty()) where = "WHERE " + join(parts, " AND ");

  // 7. Order.
  std::string order;
  if (q.sorters_size() > 0) {
    std::vector<std::string> keys;
    keys.reserve(q.sorters_size());
    for (const Sort& s : q.sorters()) {
      if (p.known == nullptr || !p.known->contains(s.property()))
        return fail(ErrorKind::Argument, "sort property not allowed: " + quoted(s.property()));
      if (!allowed_direction(s.direction()))
        return fail(ErrorKind::Argument, "sort direction not allowed: " + quoted(s.direction()));
      std::string property = s.property();
      qualify(p, property);
      g.names.push_back(property);
      keys.push_back(property + " " + s.direction());
    }
    order = "ORDER BY " + join(keys, ", ");
  }

  // 8. Statements: empty parts are joined like the others.
  std::vector<std::string> fields(p.fields.begin(), p.fields.end());
  std::string from_text(p.from), joins(p.joins);
  const std::string count_parts[] = {"SELECT", count_expr, from_text, joins, where};
  const std::string page_parts[] = {"SELECT", join(fields, ", "), from_text, joins,
                                    where,    group_by,           order,     p.paged ? "limit :start, :limit" : ""};
  out.exe.query_count = join(count_parts, " ");
  out.exe.query = join(std::span<const std::string>(page_parts, std::size(page_parts) - (p.paged ? 0 : 1)), " ");

  out.where = std::move(where);
  out.order = std::move(order);
  out.likes = std::move(g.likes);
  out.names = std::move(g.names);
  out.held = std::move(held);

  // 9. The Debug line.
  if (config::log.Enabled(config::LogLevel::Debug)) config::log.Debug("store: query => ", describe(out.exe));
  return out;
}

std::string describe(const QueryExe& exe) {
  std::string out = "datastore.QueryExe{QueryCount:";
  text::AppendQuoted(out, exe.query_count);
  out += ", Query:";
  text::AppendQuoted(out, exe.query);
  out += ", Bind:map[string]interface {}{";
  bool first = true;
  for (const auto& [name, value] : exe.bind.values()) {
    if (!first) out += ", ";
    first = false;
    text::AppendQuoted(out, name);
    out += ':';
    switch (value.type()) {
      case Value::Type::Text: text::AppendQuoted(out, value.as_text()); break;
      case Value::Type::Int64: out += std::to_string(value.as_int64()); break;
      case Value::Type::Uint64: out += std::to_string(value.as_uint64()); break;
      case Value::Type::Null: out += "interface {}(nil)"; break;
      default: out += value.DebugString(); break;
    }
  }
  out += "}}";
  return out;
}

}  // namespace datastore
