/*
 * Checks the rewriting of named SQL and the binding of its values, without a database. A table of
 * statements runs through RewriteNamed and compares both the SQL text and the list of names, since
 * a right text with a wrong order of names would bind values to the wrong places. Separate tests
 * cover unterminated text, the order of bound values, a missing name and null values.
 */
#include "datastore/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace datastore {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One statement with its expected outcome; want_names holds a name as often as it appears, in
// order.
struct RewriteCase {
  const char* name;
  const char* sql;
  bool backslash_escapes;
  const char* want_sql;
  std::vector<std::string> want_names;
  // GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
  friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }
};

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, RewritesToPositional) {
  const RewriteCase& c = GetParam();
  auto r = RewriteNamed(c.sql, LexOptions{.backslash_escapes = c.backslash_escapes});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->sql, c.want_sql);
  EXPECT_THAT(r->names, ElementsAreArray(c.want_names));
}

// Colons that must survive come in several shapes: "12:30" has a digit before the colon, ":=" has
// no name start after it, and ": x" has a space there. In ":a." the name gives its last dot back,
// so the result is "?." with the name a.
INSTANTIATE_TEST_SUITE_P(
    DbLayer, RewriteTest,
    ::testing::Values(
        RewriteCase{"plain", "SELECT * FROM t WHERE id = :id", false, "SELECT * FROM t WHERE id = ?", {"id"}},
        RewriteCase{"dotted",
                    "WHERE g.id IN (:identity_group.id_0,:identity_group.id_1) AND p.code=:parent.code",
                    false,
                    "WHERE g.id IN (?,?) AND p.code=?",
                    {"identity_group.id_0", "identity_group.id_1", "parent.code"}},
        RewriteCase{"repeated", "a = :x OR b = :x", false, "a = ? OR b = ?", {"x", "x"}},
        RewriteCase{"quoted",
                    "SELECT ':no', \"a:b\", `c:d` FROM t WHERE x = :x",
                    false,
                    "SELECT ':no', \"a:b\", `c:d` FROM t WHERE x = ?",
                    {"x"}},
        RewriteCase{"doubled quotes",
                    "SELECT 'it''s :no', \"say \"\":no\"\"\", :yes",
                    false,
                    "SELECT 'it''s :no', \"say \"\":no\"\"\", ?",
                    {"yes"}},
        RewriteCase{"time literal",
                    "WHERE ts > '2024-01-01 10:20:30' AND t < 12:30 AND u = :u",
                    false,
                    "WHERE ts > '2024-01-01 10:20:30' AND t < 12:30 AND u = ?",
                    {"u"}},
        RewriteCase{"cast", "SELECT a::text, :p", false, "SELECT a::text, ?", {"p"}},
        RewriteCase{"assignment", "SET @x := :v", false, "SET @x := ?", {"v"}},
        RewriteCase{"comments",
                    "-- :no\nSELECT :yes /* :no\n:no */ FROM t",
                    false,
                    "-- :no\nSELECT ? /* :no\n:no */ FROM t",
                    {"yes"}},
        RewriteCase{"trailing dot", "x = :a.", false, "x = ?.", {"a"}},
        RewriteCase{"no parameters", "SELECT 1", false, "SELECT 1", {}},
        RewriteCase{"colon alone", "SELECT ': ', : x", false, "SELECT ': ', : x", {}},
        // With backslash escapes (MariaDB) the quote after the backslash stays inside the
        // text; without them (SQLite) it ends the text.
        RewriteCase{"backslash escapes", "SELECT 'a\\':no', :yes", true, "SELECT 'a\\':no', ?", {"yes"}},
        RewriteCase{"no backslash escapes", "SELECT 'a\\', :yes", false, "SELECT 'a\\', ?", {"yes"}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique, so "doubled quotes" becomes "doubled_quotes".
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(DbRewriteNamed, RefusesUnterminatedText) {
  // The last entry is 'a\' once C++ has read it. With backslash escapes on, the backslash takes
  // the final quote with it and nothing closes the text; with them off the same statement would be
  // complete.
  for (const char* sql : {"SELECT ':x", "SELECT \"abc", "SELECT `a", "SELECT /* :x", "SELECT 'a\\'"}) {
    auto r = RewriteNamed(sql, LexOptions{.backslash_escapes = true});
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind, ErrorKind::Argument) << sql;
    EXPECT_THAT(r.error().text, HasSubstr("unterminated")) << sql;
  }
}

TEST(DbBindNamed, TakesValuesInOrderAndIgnoresUnusedOnes) {
  // The names come out as b, a.x, b, so the value of b is bound twice and "unused" is left out.
  auto named = RewriteNamed("INSERT INTO t (a, b, c) VALUES (:b, :a.x, :b)");
  ASSERT_TRUE(named);
  const Params params{{"a.x", 7}, {"b", "text"}, {"unused", 1.5}};
  auto args = BindNamed(*named, params);
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(*args, (std::vector<Value>{Value("text"), Value(7), Value("text")}));
}

TEST(DbBindNamed, MissingParameterIsAnError) {
  auto named = RewriteNamed("UPDATE t SET a = :a WHERE id = :id");
  ASSERT_TRUE(named);
  // The first name, a, is found; the lookup of id then fails the whole call, so no partial
  // argument list is returned.
  auto args = BindNamed(*named, Params{{"a", 1}});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().kind, ErrorKind::Argument);
  EXPECT_EQ(args.error().text, "missing parameter \"id\"");
}

TEST(DbParams, NullableValuesBindAsNull) {
  std::optional<int> none;
  std::optional<std::string> some = "x";
  Params p;
  // An empty optional is stored as a null value. find therefore gives a pointer to a null for
  // "none", but a null pointer for "other", which was not set.
  p.set("none", none).set("some", some);
  EXPECT_TRUE(p.find("none")->is_null());
  EXPECT_EQ(*p.find("some"), Value("x"));
  EXPECT_EQ(p.find("other"), nullptr);
}

}  // namespace
}  // namespace datastore
