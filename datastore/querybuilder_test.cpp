/*
 * Checks what QueryBuilder makes of a request: a count statement, a page statement and the values
 * bound to them, or an error. A table of cases drives the main test: a case starts from the entity
 * parameters, its setup function changes them, and the result is compared with the expected texts
 * and binds or with a part of the error text. Separate tests look at the rewritten query in the
 * result, alias parsing, the text form of a built query, debug logging and the request bounds. The
 * logging and bounds tests change the shared logger, and the last one also the shared bounds,
 * which it puts back at its end.
 */
#include "datastore/querybuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/config/logger.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Query;
using Rurove::model::Sort;
using ::testing::HasSubstr;

// A record kind with a join and a select alias, like the user list.
constexpr std::string_view kEntityCols[] = {"id", "code", "number", "ts"};
constexpr std::string_view kIdentityCols[] = {"id", "name_first", "enabled", "type"};
constexpr std::string_view kGroupCols[] = {"id", "pid", "name"};
constexpr std::string_view kParentCols[] = {"id", "code"};
// The second member is the alias a joined table goes by. Filters on the last table are written
// with it, as in parent.code, while a table with an empty alias is named by its own name, as in
// identity_group.id.
const KnownNames::Table kTables[] = {
    {"entity", "", kEntityCols},
    {"identity", "", kIdentityCols},
    {"identity_group", "", kGroupCols},
    {"device_group", "parent", kParentCols},
};
// The selected names also decide how a bare property is written: the cases expect code to come out
// as entity.code, while number, which is not selected, stays bare unless own_columns is set. The
// alias groups_names may be sorted by.
constexpr std::string_view kFields[] = {"entity.id", "entity.code",
                                        "GROUP_CONCAT(identity_group.name, '|') as 'groups_names'"};
// The columns a #search filter is spread over. They enter the statement as written here, so the
// search says code where an ordinary filter on code says entity.code.
constexpr std::string_view kSearch[] = {"code", "name"};

constexpr std::string_view kWorkcodeCols[] = {"id", "code", "name"};
// This kind has no ts column, which the refusal of a from filter further down depends on.
const KnownNames::Table kWorkcodeTables[] = {{"workcode", "", kWorkcodeCols}};
constexpr std::string_view kWorkcodeFields[] = {"id", "code"};

// The parameters keep the address of this object, so it has to be a static that outlives the call
// and not a temporary. It is built on first use.
const KnownNames& entity_names() {
  static const KnownNames k(kTables, kFields);
  return k;
}
const KnownNames& workcode_names() {
  static const KnownNames k(kWorkcodeTables, kWorkcodeFields);
  return k;
}

// The empty defaults carry meaning: no operator stands for like, or for = when the type is bool,
// and no condition joins the filter with AND. With type bool the cases expect the value true to
// bind as 1, and both false and TRUE to bind as 0, so the spelling matters. Another type, such as
// number, changes nothing.
Filter F(std::string property, std::string op, std::string value, std::string condition = "", std::string type = "") {
  Filter f;
  f.set_property(std::move(property));
  f.set_operator_(std::move(op));
  f.set_value(std::move(value));
  f.set_condition(std::move(condition));
  f.set_type(std::move(type));
  return f;
}

Sort S(std::string property, std::string direction) {
  Sort s;
  s.set_property(std::move(property));
  s.set_direction(std::move(direction));
  return s;
}

using Bind = std::map<std::string, Value>;

// Either the statements and binds count or the error does: once error is filled, the test stops
// after checking it and does not look at count, page or bind.
struct Case {
  std::string name;
  std::function<void(QueryParams&)> setup;
  std::string count;  // expected count statement (empty when an error is expected)
  std::string page;
  Bind bind;
  // The default lets the successful cases leave this member out. An empty text means success is
  // expected, so a refusal case has to give at least some of its message.
  std::string error = {};  // a part of the expected error text
};

// A case prints as its name, so that test names and listings do not carry its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The page statement of the entity kind, around its condition and order texts.
std::string entity_page(const std::string& where, const std::string& order = "") {
  // The texts are compared exactly, blanks included. With both arguments empty the result reads
  // "FROM entity", three blanks, "GROUP BY entity.id", two blanks, "limit", so a change of spacing
  // in the builder shows up in the cases that use this.
  return "SELECT entity.id, entity.code, GROUP_CONCAT(identity_group.name, '|') as "
         "'groups_names' FROM entity  " +
         where + " GROUP BY entity.id " + order + " limit :start, :limit";
}
// The count has no grouping, order or limit. DISTINCT makes an entity count once even where a join
// repeats its row.
std::string entity_count(const std::string& where) { return "SELECT count(DISTINCT entity.id) FROM entity  " + where; }

// Scope, own_columns and added_filters keep their defaults here; a case that needs them sets them
// in its setup.
QueryParams entity_params() {
  QueryParams p;
  p.fields = kFields;
  p.from = "FROM entity";
  p.search_fields = kSearch;
  p.known = &entity_names();
  return p;
}

// Appends, so a filter's index in the list, from 0, follows from the order of the arguments. The
// expected bind names end in that index.
void add(QueryParams& p, std::initializer_list<Filter> fs) {
  for (const auto& f : fs) *p.query.add_filters() = f;
}

// Both values are bound even when the request sets no paging at all.
const Bind kPage0 = {{"start", std::int64_t{0}}, {"limit", std::int64_t{0}}};

// Takes its map by value, so a case can pass a literal with just its own binds and gets the two
// paging entries added.
Bind with_paging(Bind b, std::int64_t start = 0, std::int64_t limit = 0) {
  b.emplace("start", start);
  b.emplace("limit", limit);
  return b;
}

// A bind name is the property as written in the statement plus the filter's index in the request,
// such as entity.code_0. Searches and scope filters are named differently, and their cases below
// show how.
std::vector<Case> cases() {
  return {
      {"NoFiltersNoSortKeys",
       [](QueryParams& p) {
         // No selected field mentions the table, so workcode.id in the count and in GROUP BY has
         // to come from the FROM text.
         p.fields = kWorkcodeFields;
         p.from = "FROM workcode";
         p.known = &workcode_names();
       },
       "SELECT count(DISTINCT workcode.id) FROM workcode  ",
       "SELECT id, code FROM workcode   GROUP BY workcode.id  limit :start, :limit", kPage0},
      {"PageBecomesStart",
       [](QueryParams& p) {
         // Pages count from 1: (3 - 1) * 25 gives start 50.
         p.query.set_page(3);
         p.query.set_limit(25);
       },
       entity_count(""), entity_page(""), with_paging({}, 50, 25)},
      {"StartWinsOverPage",
       [](QueryParams& p) {
         // Page 3 would give 50, but the explicit start of 10 is kept.
         p.query.set_page(3);
         p.query.set_start(10);
         p.query.set_limit(25);
       },
       entity_count(""), entity_page(""), with_paging({}, 10, 25)},
      {"PageOneIsStartZero",
       [](QueryParams& p) {
         // (1 - 1) * 25 is 0, the same start as with no page set.
         p.query.set_page(1);
         p.query.set_limit(25);
       },
       entity_count(""), entity_page(""), with_paging({}, 0, 25)},
      {"PagingBeyond32Bits",
       [](QueryParams& p) {
         // (100001 - 1) * 100000 is 10,000,000,000, more than 32 bits hold, so the product has to
         // be formed in 64 bits or start would wrap.
         p.query.set_page(100001);
         p.query.set_limit(100000);
       },
       entity_count(""), entity_page(""), with_paging({}, 10'000'000'000, 100000)},
      {"PagingSaturatesAtInt64",
       [](QueryParams& p) {
         // The product 4294967294 * 4294967295 is about 1.84e19. It still fits an unsigned 64-bit
         // number but is past the largest signed one, about 9.22e18, so start stops at that
         // maximum instead of turning negative.
         p.query.set_page(4294967295u);
         p.query.set_limit(4294967295u);
       },
       entity_count(""), entity_page(""), with_paging({}, std::numeric_limits<std::int64_t>::max(), 4294967295)},
      {"EmptyOperatorIsLikeAndWraps", [](QueryParams& p) { add(p, {F("name_first", "", "ann")}); },
       entity_count("WHERE name_first like :name_first_0"), entity_page("WHERE name_first like :name_first_0"),
       with_paging({{"name_first_0", "%ann%"}})},
      {"BoolEqualsTrue", [](QueryParams& p) { add(p, {F("enabled", "=", "true", "", "bool")}); },
       entity_count("WHERE enabled = :enabled_0"), entity_page("WHERE enabled = :enabled_0"),
       with_paging({{"enabled_0", std::int64_t{1}}})},
      {"BoolWithoutOperatorComparesEqual", [](QueryParams& p) { add(p, {F("enabled", "", "true", "", "bool")}); },
       entity_count("WHERE enabled = :enabled_0"), entity_page("WHERE enabled = :enabled_0"),
       with_paging({{"enabled_0", std::int64_t{1}}})},
      {"BoolLikeComparesEqual", [](QueryParams& p) { add(p, {F("enabled", "LIKE", "false", "", "bool")}); },
       entity_count("WHERE enabled = :enabled_0"), entity_page("WHERE enabled = :enabled_0"),
       with_paging({{"enabled_0", std::int64_t{0}}})},
      {"BoolKeepsInequality", [](QueryParams& p) { add(p, {F("enabled", "!=", "TRUE", "", "bool")}); },
       entity_count("WHERE enabled != :enabled_0"), entity_page("WHERE enabled != :enabled_0"),
       with_paging({{"enabled_0", std::int64_t{0}}})},
      {"OtherTypesHaveNoEffect", [](QueryParams& p) { add(p, {F("number", ">=", "7", "", "number")}); },
       entity_count("WHERE number >= :number_0"), entity_page("WHERE number >= :number_0"),
       with_paging({{"number_0", std::int64_t{7}}})},
      {"AnIntegerColumnTakesOnlyAPlainIntegerAsOne",
       [](QueryParams& p) {
         // A value for an integer column is bound as an integer just when it is one in plain form,
         // like -7. A leading zero, a leading blank, a decimal point or a number one past the
         // 64-bit maximum stays text, and so does the like value, which becomes %7%.
         add(p, {F("number", "=", "-7"), F("number", "<", "07"), F("number", ">", "1.0"),
                 F("number", "!=", "9223372036854775808"), F("number", "like", "7"), F("number", "=", " 7")});
       },
       entity_count("WHERE number = :number_0 AND number < :number_1 AND number > :number_2 AND number != :number_3 "
                    "AND number like :number_4 AND number = :number_5"),
       entity_page("WHERE number = :number_0 AND number < :number_1 AND number > :number_2 AND number != :number_3 "
                   "AND number like :number_4 AND number = :number_5"),
       with_paging({{"number_0", std::int64_t{-7}},
                    {"number_1", "07"},
                    {"number_2", "1.0"},
                    {"number_3", "9223372036854775808"},
                    {"number_4", "%7%"},
                    {"number_5", " 7"}})},
      {"Search", [](QueryParams& p) { add(p, {F("#search", "like", "x")}); },
       entity_count("WHERE (code like :all_code OR name like :all_name)"),
       entity_page("WHERE (code like :all_code OR name like :all_name)"),
       with_paging({{"all_code", "%x%"}, {"all_name", "%x%"}})},
      {"TwoSearchesBindBothValues",
       [](QueryParams& p) {
         // Two searches share one group joined by OR. The first has bind names without a number
         // and the second gets _1; without that suffix, y would replace %x% under the same name.
         // The suffix counts searches, not filters: in the case with code and number in front, the
         // search is third in the list and still has none.
         add(p, {F("#search", "like", "x"), F("#search", "=", "y")});
       },
       entity_count("WHERE (code like :all_code OR name like :all_name OR code = :all_code_1 OR "
                    "name = :all_name_1)"),
       entity_page("WHERE (code like :all_code OR name like :all_name OR code = :all_code_1 OR "
                   "name = :all_name_1)"),
       with_paging({{"all_code", "%x%"}, {"all_name", "%x%"}, {"all_code_1", "y"}, {"all_name_1", "y"}})},
      {"ConditionsComeFirst",
       [](QueryParams& p) {
         // Filters joined by AND are written first and the OR filters follow in parentheses. The
         // bind names keep the order of the request, so identity.type, third in the list, is _2
         // although it leads the text.
         add(p, {F("identity_group.id", "=", "4", "OR"), F("identity_group.pid", "=", "4", "OR"),
                 F("identity.type", "=", "1")});
       },
       entity_count("WHERE identity.type = :identity.type_2 AND (identity_group.id = "
                    ":identity_group.id_0 OR identity_group.pid = :identity_group.pid_1)"),
       entity_page("WHERE identity.type = :identity.type_2 AND (identity_group.id = "
                   ":identity_group.id_0 OR identity_group.pid = :identity_group.pid_1)"),
       with_paging({{"identity.type_2", std::int64_t{1}},
                    {"identity_group.id_0", std::int64_t{4}},
                    {"identity_group.pid_1", std::int64_t{4}}})},
      {"AlternativesAndSearchWithoutConditions",
       [](QueryParams& p) {
         // With no AND filter the text starts with the OR group. The search is a group of its own,
         // joined by AND, so it narrows the alternatives and is not one more of them. Its empty
         // operator means like, hence %q%.
         add(p, {F("code", "=", "a", "OR"), F("number", "=", "2", "OR"), F("#search", "", "q")});
       },
       entity_count("WHERE (entity.code = :entity.code_0 OR number = :number_1) AND (code like :all_code OR "
                    "name like :all_name)"),
       entity_page("WHERE (entity.code = :entity.code_0 OR number = :number_1) AND (code like :all_code OR "
                   "name like :all_name)"),
       with_paging({{"entity.code_0", "a"}, {"number_1", std::int64_t{2}}, {"all_code", "%q%"}, {"all_name", "%q%"}})},
      {"EmptyValueKeepsItsPosition",
       [](QueryParams& p) {
         // A filter with an empty value is left out of the statement but still uses up its index,
         // so number is bound as number_1 and not number_0.
         add(p, {F("code", "=", ""), F("number", "=", "3")});
       },
       entity_count("WHERE number = :number_1"), entity_page("WHERE number = :number_1"),
       with_paging({{"number_1", std::int64_t{3}}})},
      {"FromAndToAreTs",
       [](QueryParams& p) {
         // Both properties turn into the same column, and the index in the bind name is what keeps
         // the two ends of the range apart.
         add(p, {F("from", ">=", "2024-01-01 00:00:00"), F("to", "<=", "2024-02-01 00:00:00")});
       },
       entity_count("WHERE ts >= :ts_0 AND ts <= :ts_1"), entity_page("WHERE ts >= :ts_0 AND ts <= :ts_1"),
       with_paging({{"ts_0", "2024-01-01 00:00:00"}, {"ts_1", "2024-02-01 00:00:00"}})},
      {"LowerCaseOrIsACondition",
       [](QueryParams& p) {
         // Just the upper-case OR makes an alternative. The lower-case spelling is accepted
         // without an error and joined with AND.
         add(p, {F("code", "=", "a", "or"), F("number", "=", "2", "AND")});
       },
       entity_count("WHERE entity.code = :entity.code_0 AND number = :number_1"),
       entity_page("WHERE entity.code = :entity.code_0 AND number = :number_1"),
       with_paging({{"entity.code_0", "a"}, {"number_1", std::int64_t{2}}})},
      {"UpperCaseLikeIsNotWrapped", [](QueryParams& p) { add(p, {F("entity.code", "LIKE", "a%")}); },
       entity_count("WHERE entity.code LIKE :entity.code_0"), entity_page("WHERE entity.code LIKE :entity.code_0"),
       with_paging({{"entity.code_0", "a%"}})},
      {"QualifiedByAliasAndSelectAlias",
       [](QueryParams& p) {
         // A table alias is accepted in filters and sorts, and a select alias in sorts. An empty
         // direction still leaves its separating blank, which gives "parent.id ," in the expected
         // order text.
         add(p, {F("parent.code", "=", "g")});
         *p.query.add_sorters() = S("groups_names", "desc");
         *p.query.add_sorters() = S("parent.id", "");
         *p.query.add_sorters() = S("code", "ASC");
       },
       entity_count("WHERE parent.code = :parent.code_0"),
       entity_page("WHERE parent.code = :parent.code_0", "ORDER BY groups_names desc, parent.id , entity.code ASC"),
       with_paging({{"parent.code_0", "g"}})},
      {"ScopeIsItsOwnGroup",
       [](QueryParams& p) {
         // The scope goes into its own parentheses behind AND, so the request's OR filter on group
         // 9 cannot widen it beyond group 4. Scope filters are numbered from 0 again, and the
         // scope_ prefix keeps identity_group.id_0 and scope_identity_group.id_0 from being one
         // name.
         add(p, {F("identity_group.id", "=", "9", "OR"), F("code", "like", "a")});
         p.scope = std::vector<Filter>{F("identity_group.id", "=", "4", "OR"), F("identity_group.pid", "=", "4", "OR")};
       },
       entity_count("WHERE entity.code like :entity.code_1 AND (identity_group.id = :identity_group.id_0) AND "
                    "(identity_group.id = :scope_identity_group.id_0 OR identity_group.pid = "
                    ":scope_identity_group.pid_1)"),
       entity_page("WHERE entity.code like :entity.code_1 AND (identity_group.id = :identity_group.id_0) AND "
                   "(identity_group.id = :scope_identity_group.id_0 OR identity_group.pid = "
                   ":scope_identity_group.pid_1)"),
       with_paging({{"entity.code_1", "%a%"},
                    {"identity_group.id_0", std::int64_t{9}},
                    {"scope_identity_group.id_0", std::int64_t{4}},
                    {"scope_identity_group.pid_1", std::int64_t{4}}})},
      {"ScopeWithConditionsAndAlternatives",
       [](QueryParams& p) {
         // Inside the scope the same order holds, AND filters first and then the OR group. The
         // outer parentheses are there because the scope now has both kinds.
         p.scope = std::vector<Filter>{F("identity.type", "=", "1"), F("identity_group.id", "=", "4", "OR"),
                                       F("identity_group.id", "=", "5", "OR")};
       },
       entity_count("WHERE (identity.type = :scope_identity.type_0 AND (identity_group.id = "
                    ":scope_identity_group.id_1 OR identity_group.id = "
                    ":scope_identity_group.id_2))"),
       entity_page("WHERE (identity.type = :scope_identity.type_0 AND (identity_group.id = "
                   ":scope_identity_group.id_1 OR identity_group.id = "
                   ":scope_identity_group.id_2))"),
       with_paging({{"scope_identity.type_0", std::int64_t{1}},
                    {"scope_identity_group.id_1", std::int64_t{4}},
                    {"scope_identity_group.id_2", std::int64_t{5}}})},
      {"EmptyScopeMatchesNothing",
       [](QueryParams& p) {
         // A scope that is set but whose one filter has an empty value turns into 1 = 0 and
         // matches no row. Dropping it, as happens to a request filter without a value, would show
         // every record the request matches. A scope that is not set adds nothing.
         add(p, {F("code", "=", "a", "OR")});
         p.scope = std::vector<Filter>{F("identity_group.id", "=", "", "OR")};
       },
       entity_count("WHERE (entity.code = :entity.code_0) AND (1 = 0)"),
       entity_page("WHERE (entity.code = :entity.code_0) AND (1 = 0)"), with_paging({{"entity.code_0", "a"}})},
      {"OwnColumnsAreQualifiedInFiltersSortsAndScope",
       [](QueryParams& p) {
         // With own_columns set, bare names from that list get the table in front, in filters, in
         // the sort text and in the scope, and the bind names follow: id becomes entity.id_0. The
         // column name is not in the list and stays bare, and entity.code is already qualified and
         // is not prefixed twice.
         p.own_columns = kEntityCols;
         add(p, {F("id", "=", "3"), F("name", "=", "x", "OR"), F("entity.code", "=", "c")});
         p.query.set_sort(R"([{"property":"id","direction":"DESC"}])");
         p.scope = std::vector<Filter>{F("number", "=", "1")};
       },
       entity_count("WHERE entity.id = :entity.id_0 AND entity.code = :entity.code_2 AND (name = :name_1) AND "
                    "(entity.number = :scope_entity.number_0)"),
       entity_page("WHERE entity.id = :entity.id_0 AND entity.code = :entity.code_2 AND (name = :name_1) AND "
                   "(entity.number = :scope_entity.number_0)",
                   "ORDER BY entity.id DESC"),
       with_paging({{"entity.id_0", std::int64_t{3}},
                    {"name_1", "x"},
                    {"entity.code_2", "c"},
                    {"scope_entity.number_0", std::int64_t{1}}})},
      {"SortTextGoesBehindSorters",
       [](QueryParams& p) {
         *p.query.add_sorters() = S("code", "ASC");
         // Entries of the sort text follow those of the sorters list, so the list decides the
         // order first. Keys are matched without regard to case, and a missing direction leaves a
         // trailing blank as an empty one does.
         p.query.set_sort(R"([{"property":"number","direction":"DESC"},{"PROPERTY":"name_first"}])");
       },
       entity_count(""), entity_page("", "ORDER BY entity.code ASC, number DESC, name_first "), kPage0},
      {"NullSortTextAddsNothing", [](QueryParams& p) { p.query.set_sort("null"); }, entity_count(""), entity_page(""),
       kPage0},
      {"FilterTextGoesBehindFilters",
       [](QueryParams& p) {
         add(p, {F("code", "=", "a")});
         // The value #id# stands for idValue, and the rest of that entry is overruled: < becomes =
         // and OR becomes AND, giving entity.id = 42. Numbering goes on from the filters list, so
         // the text's entries are 1 and 2. Keys match in any case and the unknown comment is
         // skipped. If idValue is null, as in the next case, the filter is dropped.
         p.query.set_filter(R"([{"property":"entity.id","value":"#id#","idValue":42,"operator":"<","condition":"OR"},)"
                            R"({"Property":"name_first","VALUE":"x","comment":"ignored"}])");
       },
       entity_count("WHERE entity.code = :entity.code_0 AND entity.id = :entity.id_1 AND name_first like "
                    ":name_first_2"),
       entity_page("WHERE entity.code = :entity.code_0 AND entity.id = :entity.id_1 AND name_first like "
                   ":name_first_2"),
       with_paging({{"entity.code_0", "a"}, {"entity.id_1", std::int64_t{42}}, {"name_first_2", "%x%"}})},
      {"PlaceholderWithoutIdIsOff",
       [](QueryParams& p) { p.query.set_filter(R"([{"property":"entity.id","value":"#id#","idValue":null}])"); },
       entity_count(""), entity_page(""), kPage0},
      {"RefusesMalformedSortText",
       [](QueryParams& p) { p.query.set_sort("[{"); },
       "",
       "",
       {},
       "cannot unmarshal sort: "},
      {"RefusesFilterTextOfWrongTypes",
       [](QueryParams& p) { p.query.set_filter(R"([{"property":"code","value":5}])"); },
       "",
       "",
       {},
       "cannot unmarshal filter: element 0: \"value\" must be a string"},
      {"RefusesNullElementInFilterText",
       [](QueryParams& p) { p.query.set_filter("[null]"); },
       "",
       "",
       {},
       "cannot unmarshal filter: element 0 is"},
      {"RefusesUnknownPropertyFromFilterText",
       [](QueryParams& p) { p.query.set_filter(R"([{"property":"1=1 OR code","value":"x"}])"); },
       "",
       "",
       {},
       "property not allowed: \"1=1 OR code\""},
      {"RefusesOperator",
       [](QueryParams& p) { add(p, {F("code", "= 1 OR 1 =", "a")}); },
       "",
       "",
       {},
       "operator not allowed: \"= 1 OR 1 =\""},
      {"RefusesProperty",
       [](QueryParams& p) { add(p, {F("code = code OR 1", "=", "a")}); },
       "",
       "",
       {},
       "property not allowed: \"code = code OR 1\""},
      {"RefusesPropertyOfAnotherTable",
       [](QueryParams& p) { add(p, {F("account.password", "=", "a")}); },
       "",
       "",
       {},
       "property not allowed: \"account.password\""},
      {"RefusesTsWhereThereIsNone",
       [](QueryParams& p) {
         p.fields = kWorkcodeFields;
         p.from = "FROM workcode";
         p.known = &workcode_names();
         // The property is renamed before it is checked against the known names, so the message
         // speaks of ts and not of from.
         add(p, {F("from", ">=", "2024-01-01")});
       },
       "",
       "",
       {},
       "property not allowed: \"ts\""},
      {"RefusesSortProperty",
       [](QueryParams& p) { *p.query.add_sorters() = S("(SELECT 1)", ""); },
       "",
       "",
       {},
       "sort property not allowed: \"(SELECT 1)\""},
      {"RefusesDirection",
       [](QueryParams& p) { *p.query.add_sorters() = S("code", "DESC; DROP TABLE entity"); },
       "",
       "",
       {},
       "sort direction not allowed: \"DESC; DROP TABLE entity\""},
      {"RefusesSearchInScope",
       [](QueryParams& p) { p.scope = std::vector<Filter>{F("#search", "like", "a", "OR")}; },
       "",
       "",
       {},
       "scope: property not allowed here: \"#search\""},
  };
}

class QueryBuilderTable : public ::testing::TestWithParam<Case> {};

TEST_P(QueryBuilderTable, Builds) {
  const Case& c = GetParam();
  QueryParams p = entity_params();
  c.setup(p);
  // Taken after the setup and compared right after the build, before the branch on errors, so that
  // refused requests are covered as well.
  const std::string before = p.query.SerializeAsString();
  auto r = QueryBuilder(p);
  EXPECT_EQ(p.query.SerializeAsString(), before) << "the caller's query changed";
  if (!c.error.empty()) {
    // An ASSERT, because the lines below read the error, which exists just on failure. The
    // streamed text is evaluated when the assertion fails, and then there is a statement to print.
    ASSERT_FALSE(r) << r->exe.query;
    EXPECT_EQ(r.error().kind, ErrorKind::Argument);
    EXPECT_THAT(r.error().text, HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exe.query_count, c.count);
  EXPECT_EQ(r->exe.query, c.page);
  // Copied into an ordered map so that the comparison rests on names and values and not on the
  // order of binding. The whole map is compared, so a surplus bind fails the case too.
  Bind got(r->exe.bind.values().begin(), r->exe.bind.values().end());
  EXPECT_EQ(got, c.bind);
}

// The case name becomes part of the test name, and GoogleTest takes just unique names of ASCII
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Cases, QueryBuilderTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(QueryBuilder, TheCopyCarriesTheRewrites) {
  QueryParams p = entity_params();
  p.query.set_page(3);
  p.query.set_limit(25);
  add(p, {F("code", "", "a"), F("from", ">=", "2024-01-01"), F("enabled", "", "true", "", "bool")});
  auto r = QueryBuilder(p);
  ASSERT_TRUE(r) << r.error().text;
  // (3 - 1) * 25, written into the query of the result; the caller's own query keeps its page and
  // no start.
  EXPECT_EQ(r->query.start(), 50u);
  ASSERT_EQ(r->query.filters_size(), 3);
  EXPECT_EQ(r->query.filters(0).operator_(), "like");
  EXPECT_EQ(r->query.filters(0).value(), "%a%");
  EXPECT_EQ(r->query.filters(1).property(), "ts");
  // A bool with no operator gets = where the text filter above got like. Its value becomes the
  // text 1 in the query message, while the bind holds it as an integer.
  EXPECT_EQ(r->query.filters(2).operator_(), "=");
  EXPECT_EQ(r->query.filters(2).value(), "1");

  // Built again from the same input, the same texts: nothing of the first run stuck.
  auto again = QueryBuilder(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exe.query, r->exe.query);
}

// The alias is what follows the word as, in either case, with single or double quotes removed and
// dots kept. Without one the result is empty.
TEST(QueryBuilder, FieldAliases) {
  EXPECT_EQ(field_alias("GROUP_CONCAT(identity_group.name, '|') as 'groups_names'"), "groups_names");
  EXPECT_EQ(field_alias("device_group.pid AS parent_id"), "parent_id");
  EXPECT_EQ(field_alias("parent.pid as \"parent.parent_id\""), "parent.parent_id");
  // The letters as inside last_connection must not be taken for the keyword; just the separate
  // word near the end counts.
  EXPECT_EQ(field_alias("(julianday(last_connection) - julianday(CURRENT_TIMESTAMP)) * 86400.0  "
                        "> -7200 as online"),
            "online");
  EXPECT_EQ(field_alias("entity.id"), "");
  // A name that merely begins with these letters has no alias.
  EXPECT_EQ(field_alias("alias"), "");
}

TEST(QueryBuilder, DescribesTheQueryAsARecord) {
  QueryExe exe;
  exe.query_count = "SELECT count(DISTINCT workcode.id) FROM workcode  WHERE name like :name_0";
  exe.query = "SELECT id FROM workcode";
  exe.bind.set("start", std::int64_t{0});
  exe.bind.set("limit", std::int64_t{5});
  // The value holds a quote, a backslash and a line break, and each has to come out escaped so
  // that the description stays on one line. The binds are set as start, limit, name_0 but expected
  // sorted by name, which makes the text repeatable.
  exe.bind.set("name_0", "%a\"b\\\n%");
  EXPECT_EQ(describe(exe),
            "datastore.QueryExe{QueryCount:\"SELECT count(DISTINCT workcode.id) FROM workcode  "
            "WHERE name like :name_0\", Query:\"SELECT id FROM workcode\", "
            "Bind:map[string]interface {}{\"limit\":5, \"name_0\":\"%a\\\"b\\\\\\n%\", "
            "\"start\":0}}");
}

TEST(QueryBuilder, LogsTheBuiltQueryAtDebugOnly) {
  QueryParams p;
  p.fields = kWorkcodeFields;
  p.from = "FROM workcode";
  p.known = &workcode_names();
  p.query.set_limit(5);
  add(p, {F("name", "", "abc")});
  // Built once beforehand to get the text to look for; the same parameters must give the same
  // statements again for the match below to hold.
  auto expected = QueryBuilder(p);
  ASSERT_TRUE(expected);
  const std::string line = "store: query => " + describe(expected->exe);

  config::InitLogger();  // coloured text on the standard output, at Debug
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(QueryBuilder(p));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(line));

  // At this level the build must leave standard output entirely empty, not merely lack the query
  // line. The level stays at Error after the test.
  config::log.SetLevel(config::LogLevel::Error);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(QueryBuilder(p));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A request past its bounds is refused with the bound's name before anything of it enters a
// statement: no query is built (and so none is logged); at the bound it is built. The texts
// count with the lists, the scope and a family's implicit filters do not.
TEST(QueryBuilder, ARequestPastItsBoundsIsRefusedBeforeAnyStatement) {
  // The bounds are shared beyond this test, so the values in force are kept here and set again on
  // its last line.
  const QueryBounds defaults = GetQueryBounds();
  SetQueryBounds({.filters = 3, .sorters = 2, .value_bytes = 8});
  // The filters are alike and joined by OR, since just their number and the length of their value
  // matter here.
  const auto filters = [](QueryParams& p, int n, const std::string& value = "a") {
    for (int i = 0; i < n; ++i) *p.query.add_filters() = F("code", "", value, "OR");
  };
  const auto sorters = [](QueryParams& p, int n) {
    for (int i = 0; i < n; ++i) *p.query.add_sorters() = S("code", "ASC");
  };
  // These texts are compared in full, unlike the error parts in the table above, so the numbers in
  // them have to agree with the bounds set at the start of the test.
  constexpr std::string_view kFilters = "the query has more than 3 filters (server.max_query_filters)";
  constexpr std::string_view kSorters = "the query has more than 2 sorters (server.max_query_sorters)";
  // The length counts as the client sent it. The value 12345678 has 8 bytes and is accepted,
  // although the like wrapping later makes it %12345678% with 10.
  constexpr std::string_view kValue = "a filter value is longer than 8 bytes (server.max_filter_value_bytes)";
  // The setup functions capture the two helpers by reference, so they may run just while this
  // test's scope is alive.
  const struct {
    std::string name;
    std::function<void(QueryParams&)> setup;
    std::string_view error;  // empty: built
  } cases[] = {
      {"filters at the bound", [&](QueryParams& p) { filters(p, 3); }, ""},
      {"filters past it", [&](QueryParams& p) { filters(p, 4); }, kFilters},
      {"filters of the list and the text",
       [&](QueryParams& p) {
         // Two from the list and two from the text make 4, past the bound of 3, though neither
         // source exceeds it alone.
         filters(p, 2);
         p.query.set_filter(R"([{"property":"code","value":"a"},{"property":"code","value":"b"}])");
       },
       kFilters},
      {"implicit filters are not the client's",
       [&](QueryParams& p) {
         // 5 filters less the 2 declared as added leave 3 for the client, exactly the bound.
         // Without added_filters the same list would be refused.
         filters(p, 5);
         p.added_filters = 2;
       },
       ""},
      {"the scope is not the client's",
       [&](QueryParams& p) {
         // The request is already at its bound of 3, so if the 10 scope filters counted at all,
         // this would be refused.
         filters(p, 3);
         p.scope = std::vector<Filter>(10, F("code", "=", "s"));
       },
       ""},
      {"sorters at the bound", [&](QueryParams& p) { sorters(p, 2); }, ""},
      {"sorters past it", [&](QueryParams& p) { sorters(p, 3); }, kSorters},
      {"sorters of the list and the text",
       [&](QueryParams& p) {
         // 2 from the list and 1 from the text make 3, past the bound of 2.
         sorters(p, 2);
         p.query.set_sort(R"([{"property":"code"}])");
       },
       kSorters},
      {"a value at the bound", [&](QueryParams& p) { filters(p, 1, "12345678"); }, ""},
      {"a value past it", [&](QueryParams& p) { filters(p, 1, "123456789"); }, kValue},
  };
  // The level matters for the refusals: at a quieter one, the absence of the log line would prove
  // nothing.
  config::InitLogger();  // at Debug: every built query is logged
  for (const auto& c : cases) {
    QueryParams p = entity_params();
    c.setup(p);
    ::testing::internal::CaptureStdout();
    auto built = QueryBuilder(p);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      EXPECT_TRUE(built) << c.name << ": " << built.error().text;
      continue;
    }
    ASSERT_FALSE(built) << c.name;
    // A request that is too large has its own kind of error, apart from Argument, which the table
    // above expects for malformed or disallowed input.
    EXPECT_EQ(built.error().kind, ErrorKind::Bound) << c.name;
    EXPECT_EQ(built.error().text, c.error) << c.name;
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("store: query =>"))) << c.name;
  }
  config::log.SetLevel(config::LogLevel::Error);
  SetQueryBounds(defaults);
}

}  // namespace
}  // namespace datastore
