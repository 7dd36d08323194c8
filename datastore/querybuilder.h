// The query builder: a list request (`Query`) and a record kind's description in, the count
// statement, the page statement and their named parameters out.
//
// Property names, operators and sort directions enter the SQL text, so each is checked
// against a fixed set first; filter values never do, they are always bound parameters.
//
//   SELECT count(DISTINCT t.id) FROM t <joins> <where>
//   SELECT <fields> FROM t <joins> <where> GROUP BY t.id <order> limit :start, :limit
//
// A filter on a date and time property (see KnownNames) with a comparison operator takes
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDThh:mm:ss", with an optional fraction of a
// second (dropped) and "Z" or a "+hh:mm"/"-hh:mm" offset (none: UTC), and is bound as that
// instant; any other value fails the list ("filter value is not a date and time: ...").
// "like" compares the text as before. A filter comparing an INTEGER column binds a value written
// as a plain integer ("42", "-7") as that integer, so that SQLite need not convert it on every
// row; any other text is bound as the text it is, and compares as it always has.
//
// The WHERE text joins, with " AND ", the groups that are present, in this order: the plain
// conditions, "(" alternatives joined with " OR " ")", "(" search terms joined with " OR " ")",
// and last the caller's scope in a group of its own, so that nothing the client sends (an
// "OR" filter in particular) can widen what the scope allows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Rurove/model/query.pb.h"
#include "datastore/columns.h"
#include "datastore/error.h"
#include "datastore/params.h"

namespace datastore {

// The names a record kind accepts as filter and sort properties: every column of its main
// and joined tables, bare and qualified with the table's name or its alias in the join text,
// and every alias its selected fields give ("... as 'groups_names'").
//
// The names that stand for a DATETIME column (DateTimeColumns of the table, columns.h, under every name
// the column is known by; a bare name only when every table that has it holds a DATETIME there)
// are date and time properties: a filter comparing one (=, !=, <>, <, <=, >, >=) reads its value
// as a date and time and binds the instant, so that both dialects compare instants rather
// than texts. The names of an INTEGER column (IntegerColumns, columns.h) are integer properties by the same
// rules.
class KnownNames {
 public:
  enum class Kind { Text, Integer, DateTime };
  struct Table {
    std::string_view name;
    std::string_view alias;  // empty when the join gives none
    std::span<const std::string_view> columns;
  };

  KnownNames() = default;
  KnownNames(std::span<const Table> tables, std::span<const std::string_view> fields);

  bool contains(std::string_view name) const { return names_.contains(name); }
  // Text for any name that is not a typed column's (and for names not known at all).
  Kind kind(std::string_view name) const;
  void add(std::string name) { names_.insert(std::move(name)); }
  // For a bare column name that more than one table has: that name qualified with the first
  // table (or its alias) that has it; nullopt for any other name.
  std::optional<std::string_view> shared_by(std::string_view name) const;
  // For a bare column name: the name (or alias) of the first table that has it; nullopt for
  // any other name.
  std::optional<std::string_view> table_of(std::string_view column) const;
  // For an alias a selected field gives: that field's whole text; nullopt for any other name.
  std::optional<std::string_view> field_of(std::string_view alias) const;
  const std::set<std::string, std::less<>>& names() const { return names_; }

 private:
  std::set<std::string, std::less<>> names_;
  std::map<std::string, Kind, std::less<>> kinds_;  // the names of typed columns
  std::set<std::string, std::less<>> shared_;
  std::map<std::string, std::string, std::less<>> first_table_;  // bare column -> "table.column"
  std::map<std::string, std::string, std::less<>> aliases_;      // alias -> its field's text
};

// The alias at the end of a select entry ("x as 'a'", "x AS a", "x as \"a\"" give "a");
// empty when the entry has none.
std::string_view field_alias(std::string_view field);

// The builder's input. The views point at the family's fixed texts.
struct QueryParams {
  std::span<const std::string_view> fields;         // the SELECT list of the page statement
  std::string_view from;                            // "FROM " and the main table
  std::string_view joins;                           // the join clauses, possibly empty
  std::span<const std::string_view> search_fields;  // the columns a "#search" filter tests
  Rurove::model::Query query;                       // the request; the builder reads a copy
  const KnownNames* known = nullptr;                // nullptr accepts no property at all
  // Conditions the service adds for the caller (its readable user groups, ...). Filters with
  // the condition "OR" are alternatives of each other, the rest must all hold; the group is
  // ANDed with everything else. An empty list, or one whose filters all have empty values,
  // matches no row: a caller whose scope allows nothing sees nothing. nullopt: no scope.
  std::optional<std::vector<Rurove::model::Filter>> scope;
  // Columns of the main table that a filter or sort may name bare although a joined table has
  // a column of the same name ("id"): the statement names them qualified with the table word.
  std::span<const std::string_view> own_columns;
  // A condition of the caller's own SQL text (never outside input), ANDed in a group of its
  // own after the scope; empty for none.
  std::string_view condition;
  // false: the page statement reads every matching row, without "limit".
  bool paged = true;
  // false: no join can give a main row twice, and the page statement has no GROUP BY.
  bool grouped = true;
  // How many of the request's filters the caller appended to the client's own (a family's
  // implicit filters): they are not held to the QueryBounds.
  std::size_t added_filters = 0;
};

// The record logged for every built query.
struct QueryExe {
  std::string query_count;  // the count statement
  std::string query;        // the page statement
  Params bind;              // the named parameters of both
};

struct BuiltQuery {
  QueryExe exe;
  // The request as the builder left it: `start` computed from `page` (saturated at the
  // largest 32-bit value; the exact figure is the "start" parameter), the sort and filter
  // texts appended to `sorters` and `filters`, and each filter's operator, value and property
  // as rewritten.
  Rurove::model::Query query;
  // The parts of both statements, for a reader that derives statements of its own from them:
  // "WHERE ..." (empty for none), "ORDER BY ..." (empty for none), and every property and
  // search field the two texts name, as written there.
  std::string where;
  std::string order;
  std::vector<std::string> names;
  // For each part that the WHERE text ANDs, the properties it compares when it is nothing but
  // comparisons of properties (one, or alternatives of which one must hold): a row whose joined
  // columns there are all NULL never passes such a part. The family's condition is not among
  // them.
  std::vector<std::vector<std::string>> held;
  // The client's name conditions "property LIKE :name", each as both statements hold it.
  struct Like {
    std::string clause, property, name;
  };
  std::vector<Like> likes;
};

// An SQLite count statement whose name conditions that match a literal prefix ("Mar%": no
// wildcard before the last, which is the one '%') read the range of the names' case-blind
// index that the prefix names instead of testing LIKE on each of its entries: the names from
// the prefix folded to lower case (SQLite's LIKE and NOCASE fold ASCII letters alone) up to the
// first text past all that begin with it. The bounds are added to `bind`; any other condition
// stays as it is.
std::string RangedNamePrefixes(std::string count_sql, std::span<const BuiltQuery::Like> likes, Params& bind);

// What one list request may ask for: its filters and its sort keys (the lists and the texts
// together; the caller's scope is not counted) and the bytes of one filter value. 0: no bound.
struct QueryBounds {
  std::size_t filters = 200;
  std::size_t sorters = 20;
  std::size_t value_bytes = 4096;
};
// The bounds every built query is held to; set once at start-up from the settings.
void SetQueryBounds(const QueryBounds& bounds);
QueryBounds GetQueryBounds();

// Builds both statements. Fails with an error (kind Argument for refused names) when the
// sort or filter text cannot be read, or a property, operator or direction is refused, and
// with kind Bound, before any statement is built, for a request past the QueryBounds ("the
// query has more than 200 filters (server.max_query_filters)"); the caller's QueryParams is
// never changed.
Result<BuiltQuery> QueryBuilder(const QueryParams& params);

// "datastore.QueryExe{QueryCount:\"...\", Query:\"...\", Bind:map[string]interface {}{...}}":
// the record with its type and field names, parameters in name order. Every built query is
// logged at Debug as "store: query => " and this text.
std::string describe(const QueryExe& exe);

}  // namespace datastore
