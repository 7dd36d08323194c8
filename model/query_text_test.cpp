/*
 * Feeds JSON texts to the two readers and compares whole results: accepted lists by their protobuf
 * short debug form, refused texts by their exact message. Because the full printed form is
 * compared, a field filled by mistake or a lost element fails a case just as a wrong value does.
 * Syntax errors are held only to the message's prefix.
 */
#include "model/query_text.h"

#include <gtest/gtest.h>

namespace model {
namespace {

// Braces around each element keep the count and order visible: an empty filter shows as "{}",
// while an empty list gives "".
std::string Show(const std::vector<Rurove::model::Filter>& filters) {
  std::string s;
  for (const auto& f : filters) s += "{" + f.ShortDebugString() + "}";
  return s;
}

// An idValue of 7 replaces value "abc", operator "<" and condition "OR" with "7", "=" and "AND",
// but leaves type "number" alone; 0 and null change nothing. The "#id#" marker is matched by exact
// case, unlike the keys. When a key occurs twice the later string wins, and a later null leaves
// the earlier string in place.
TEST(QueryTextTest, FilterText) {
  struct Case {
    const char* text;
    const char* want;  // the filters in text form
  };
  const Case cases[] = {
      // The pick-list hook.
      {R"([{"property":"entity.id","value":"#id#","idValue":42}])",
       R"({property: "entity.id" value: "42" operator: "=" condition: "AND"})"},
      {R"([{"property":"entity.id","value":"#id#","idValue":null}])", R"({property: "entity.id"})"},
      {R"([{"property":"entity.id","value":"#id#"}])", R"({property: "entity.id"})"},
      {R"([{"property":"entity.id","value":"#ID#"}])", R"({property: "entity.id" value: "#ID#"})"},
      {R"([{"value":"abc","operator":"<","condition":"OR","type":"number","idValue":7}])",
       R"({value: "7" type: "number" operator: "=" condition: "AND"})"},
      {R"([{"value":"abc","idValue":-12}])", R"({value: "-12" operator: "=" condition: "AND"})"},
      {R"([{"value":"abc","idValue":0}])", R"({value: "abc"})"},
      {R"([{"value":"x","idValue":-9223372036854775808}])",
       R"({value: "-9223372036854775808" operator: "=" condition: "AND"})"},
      // Keys in any letter case, unknown keys ignored, null leaves a field empty.
      {R"([{"Property":"enabled","VALUE":"true","tYpE":"bool","comment":"x","extra":{"a":[1]}}])",
       R"({property: "enabled" value: "true" type: "bool"})"},
      {R"([{"IDVALUE":5}])", R"({value: "5" operator: "=" condition: "AND"})"},
      {R"([{"value":"a","Value":"b"}])", R"({value: "b"})"},
      {R"([{"value":"a","Value":null}])", R"({value: "a"})"},
      {R"([{"property":null,"condition":"OR"},{}])", R"({condition: "OR"}{})"},
      {"null", ""},
      {"[]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ReadFilterText(c.text);
    // ASSERT rather than EXPECT, since the next step dereferences the result, which must then hold
    // a value.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(Show(*r), c.want);
  }
}

// Elements are counted from 0, and one bad element fails the whole text even after a good one. The
// number 9223372036854775808 is one above the signed 64-bit maximum, so it is refused like the
// fraction 4.2.
TEST(QueryTextTest, FilterTextFaults) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"property":"entity.id","idValue":"42"}])",
       R"(element 0: "idValue" must be a whole number (64-bit) or null, not a string)"},
      {R"([{"idValue":4.2}])", R"(element 0: "idValue" must be a whole number (64-bit) or null, not the number 4.2)"},
      {R"([{"idValue":9223372036854775808}])",
       R"(element 0: "idValue" must be a whole number (64-bit) or null, not the number 9223372036854775808)"},
      {R"([{"property":"a"},{"value":5}])", R"(element 1: "value" must be a string or null, not a number)"},
      {R"([{"operator":true}])", R"(element 0: "operator" must be a string or null, not a boolean)"},
      {R"([{"type":["bool"]}])", R"(element 0: "type" must be a string or null, not an array)"},
      {R"([{"property":"a"},null])", "element 1 is null, not a filter object"},
      {R"(["a"])", "element 0 is a string, not a filter object"},
      {R"({"property":"a"})", "expected an array of filter objects, got an object"},
      {R"("[]")", "expected an array of filter objects, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ReadFilterText(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Truncated, mismatched and trailing input. A single space is a syntax error too, whereas the
  // empty text is accepted as an empty list.
  for (const char* broken : {"[", "[{]", "nul", " ", "[{\"value\":\"a\"}] x"}) {
    auto r = ReadFilterText(broken);
    ASSERT_FALSE(r.has_value()) << broken;
    // 13 is the length of "invalid JSON:"; what follows it is left open.
    EXPECT_EQ(r.error().substr(0, 13), "invalid JSON:") << r.error();
  }
}

// "idValue" has no meaning in a sort, so the number 3 is ignored here instead of becoming a value.
// The final {} still yields an element, with both fields empty.
TEST(QueryTextTest, SortText) {
  auto r =
      ReadSortText(R"([{"property":"name","direction":"DESC"},{"PROPERTY":"id","Direction":null,"idValue":3},{}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The indexing below needs three elements, so a wrong size ends the test here.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ShortDebugString(), R"(property: "name" direction: "DESC")");
  EXPECT_EQ((*r)[1].ShortDebugString(), R"(property: "id")");
  EXPECT_EQ((*r)[2].ShortDebugString(), "");

  for (const char* none : {"null", "[]", ""}) {
    auto empty = ReadSortText(none);
    ASSERT_TRUE(empty.has_value()) << none;
    EXPECT_TRUE(empty->empty()) << none;
  }

  struct Case {
    const char* text;
    const char* error;
  };
  // A wrong type inside the array is reported with its element number; a wrong type for the text
  // itself, such as 5, is reported without one.
  const Case faults[] = {
      {R"([{"property":1}])", R"(element 0: "property" must be a string or null, not a number)"},
      {R"([null])", "element 0 is null, not a sort object"},
      {R"([[]])", "element 0 is an array, not a sort object"},
      {R"(5)", "expected an array of sort objects, got a number"},
  };
  for (const Case& c : faults) {
    auto f = ReadSortText(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error(), c.error);
  }
}

}  // namespace
}  // namespace model
