// Text into request messages: query strings and forms, path variables, numbers, templates and
// the form encoding, each as a table of cases.
#include "pkg/server/runtime/params.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/config/logger.h"
#include "tests/fixtures/tempdir.h"

#include "Rurove/model/usergroup.pb.h"
#include "pkg/server/runtime/gateway_test.pb.h"
#include "pkg/server/runtime/marshal.h"
#include "pkg/server/runtime/pattern.h"

namespace runtime {
namespace {

namespace gt = gatewaytest;

// Renders a message as one line of text format. The printer ends each field with a space in single
// line mode, so the trailing one is cut and the tables can hold text such as "limit: 10" and
// compare it exactly.
std::string text(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(ParseQuery, SplitsDecodesAndKeepsOrder) {
  struct Case {
    std::string in;
    // The same type as Values::entries, so one comparison checks the names, their order of first
    // appearance and the order of the values of each. An empty error means that the text must
    // parse.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    std::string error;
  };
  // In "a=1&&b&a=2" the empty pair is dropped, b gets one empty value, and the second a joins the
  // first entry instead of making a third. The long case has nine names, one more than
  // kIndexedFrom: a comes before the eighth entry and i after it, so a repeated name is looked up
  // on both sides of that bound.
  const Case cases[] = {
      {"limit=5;page=2", {{"limit", {"5"}}, {"page", {"2"}}}, ""},
      {"a=1&&b&a=2", {{"a", {"1", "2"}}, {"b", {""}}}, ""},
      // A name met again once the names are many enough to be indexed.
      {"a=1&b&c&d&e&f&g&h&i&a=2&i=3",
       {{"a", {"1", "2"}},
        {"b", {""}},
        {"c", {""}},
        {"d", {""}},
        {"e", {""}},
        {"f", {""}},
        {"g", {""}},
        {"h", {""}},
        {"i", {"", "3"}}},
       ""},
      {"username=a+b&password=x%20y", {{"username", {"a b"}}, {"password", {"x y"}}}, ""},
      {"k%5B1%5D=v%3D", {{"k[1]", {"v="}}}, ""},
      {"password=%zz", {}, "invalid URL escape \"%zz\""},
      {"a=1&b=%4&c=%", {}, "invalid URL escape \"%4\""},  // the first broken escape is told
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseQuery(c.in);
    // A failing case stops here, since there are no entries to compare after an error.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
      continue;
    }
    // The error is read only if the assertion fails, so it is not touched on a result that holds a
    // value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(got->entries, c.want) << c.in;
  }
}

// A body of many names (a form may be megabytes) is read in one pass.
TEST(ParseQuery, ManyNamesKeepTheirOrder) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "k" + std::to_string(i) + "=" + std::to_string(i % 7) + "&";
  // Repeats a name from near the start once all the others are in. It must join entry 5, whose
  // first value is 5 % 7 = 5, and so the number of entries stays 100000 and k99999 stays last.
  body += "k5=again";
  auto got = ParseQuery(body);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->entries.size(), 100000u);
  EXPECT_EQ(got->entries[5], (std::pair<std::string, std::vector<std::string>>{"k5", {"5", "again"}}));
  EXPECT_EQ(got->entries.back().first, "k99999");
}

TEST(PopulateQueryParameters, FillsFieldsByTheirRules) {
  struct Case {
    std::string query;
    std::string want;   // the request in text form
    std::string error;  // or the failure
  };
  // The bounds of limit are those of an unsigned 32-bit number: 4294967296 is one too many.
  // "columns[]" has an empty key, which goes in as a value before "name". "counts[a]" given twice
  // makes a key and two values, where a map takes exactly two texts. "inner.missing" leaves an
  // empty inner behind, because the message is created on the way to the name that is not found.
  // In "raw" the %3D becomes "=" first, and "aGk=" is then base64 for "hi".
  const Case cases[] = {
      {"limit=10&start=20&columns=name&columns=code", "limit: 10 start: 20 columns: \"name\" columns: \"code\"", ""},
      {"finger=INDEX", "finger: INDEX", ""},
      {"finger=1", "finger: THUMB", ""},
      {"finger=XLS", "", "parsing field \"finger\": \"XLS\" is not a valid value"},
      {"alpha=%FF", "", "parsing field \"alpha\": invalid UTF-8"},
      {"columns=ok&columns=%C3", "", "parsing list \"columns\": invalid UTF-8"},
      {"finger=7", "", "parsing field \"finger\": \"7\" is not a valid value"},
      {"limit=5&limit=6", "", "too many values for field \"limit\": 5, 6"},
      {"limit=-1", "", "parsing field \"limit\": parsing \"-1\": invalid syntax"},
      {"limit=", "", "parsing field \"limit\": parsing \"\": invalid syntax"},
      {"limit=4294967296", "", "parsing field \"limit\": parsing \"4294967296\": value out of range"},
      {"limit=0x10", "", "parsing field \"limit\": parsing \"0x10\": invalid syntax"},  // decimal only
      {"Limit=5&foo=1&inner.missing=2", "inner { }", ""},                               // unknown names are ignored
      {"inner.note=hi&inner.level=3", "inner { note: \"hi\" level: 3 }", ""},
      {"inners=x", "", "parsing list \"inners\": unsupported message type: \"gatewaytest.Inner\""},
      {"inners.note=x", "", "invalid path: \"inners\" is not a message"},
      {"columns[]=name", "columns: \"\" columns: \"name\"", ""},
      {"counts[a]=1&counts[b]=2", "counts { key: \"a\" value: 1 } counts { key: \"b\" value: 2 }", ""},
      {"counts[a]=1&counts[a]=2", "",
       "more than one value provided for key \"a\" in map \"gatewaytest.ListThingsRequest.counts\""},
      {"counts[a]=x", "", "parsing map value \"counts\": parsing \"x\": invalid syntax"},
      {"alpha=a&beta=1", "", "field already set for oneof \"pick\""},
      {"big=-9223372036854775808&flag=true&ratio=1.5", "big: -9223372036854775808 flag: true ratio: 1.5", ""},
      {"flag=yes", "", "parsing field \"flag\": parsing \"yes\": invalid syntax"},
      {"raw=aGk%3D", "raw: \"hi\"", ""},
      {"when=2024-05-01T08:30:00Z", "when { seconds: 1714552200 }", ""},
      {"ids=1&ids=2", "ids: 1 ids: 2", ""},
      {"ids=1&ids=x", "", "parsing list \"ids\": parsing \"x\": invalid syntax"},
      {"nameFirst=x", "", ""},  // not a field of this message: ignored
  };
  for (const auto& c : cases) {
    // Each query must parse, even those with an expected error: that error has to come from the
    // filling. %FF, for example, is a well-formed escape for a byte that is refused only when it
    // is put into a string field.
    auto values = ParseQuery(c.query);
    ASSERT_TRUE(values.has_value()) << c.query;
    // A new message for each case, so that fields or a oneof set by one query can't change the
    // result of the next.
    gt::ListThingsRequest req;
    auto got = PopulateQueryParameters(req, *values, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.query << " gave " << text(req);
      EXPECT_EQ(got.error(), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error();
    EXPECT_EQ(text(req), c.want) << c.query;
  }
}

TEST(PopulateQueryParameters, SkipsPathsBoundElsewhereAndAcceptsJsonNames) {
  // "id" and "inner.note" fall under the excluded paths below, the second because its first name
  // alone is listed. The other two must still arrive, one of them by its JSON name.
  auto values = ParseQuery("id=9&nameFirst=ana&code=x&inner.note=n");
  ASSERT_TRUE(values.has_value());
  gt::Thing thing;
  thing.set_id(7);
  ASSERT_TRUE(PopulateQueryParameters(thing, *values, {{"id"}, {"inner"}}).has_value());
  // The id keeps the 7 set before the call, and no empty inner appears, so an excluded name is
  // skipped before its message is created. Fields are printed by field number, not in the order of
  // the query.
  EXPECT_EQ(text(thing), "id: 7 code: \"x\" name_first: \"ana\"");
}

// A message type that holds itself ("parent") lets a name build a chain of messages as long as
// the name: one of half a million names (found by fuzzing) overflowed the stack when the chain
// was destroyed. A name reaches at most as deep as a JSON body may nest.
TEST(PopulateQueryParameters, ANameNestsAtMostAHundredFields) {
  // Builds a name of the given number of "parent." steps and a final "name", so the path has one
  // field more than the argument: chain(2) is "parent.parent.name".
  auto chain = [](std::size_t parents) {
    std::string key;
    for (std::size_t i = 0; i < parents; ++i) key += "parent.";
    return key + "name";
  };
  struct Case {
    std::size_t parents;
    std::string error;
  };
  // 99 parents and the name make exactly 100 fields, the deepest path accepted; 100 parents make
  // 101 and fail. The last case is far past the bound and must end with the same error, not with a
  // deep chain of messages.
  const Case cases[] = {
      {0, ""},
      {99, ""},
      {100, "invalid path: more than 100 nested fields"},
      {500000, "invalid path: more than 100 nested fields"},
  };
  for (const auto& c : cases) {
    auto values = ParseQuery(chain(c.parents) + "=deep");
    ASSERT_TRUE(values.has_value());
    Rurove::model::UserGroup group;
    auto got = PopulateQueryParameters(group, *values, {});
    EXPECT_EQ(got.has_value() ? "" : got.error(), c.error) << c.parents;
    // The check above doesn't end the test when it fails, so the walk below is kept to cases that
    // were both expected to pass and did.
    if (!got.has_value() || !c.error.empty()) continue;
    const Rurove::model::UserGroup* m = &group;
    // Reading a parent that isn't set gives the default message, not null, so a chain that is too
    // short shows up as an empty name instead of a crash.
    for (std::size_t i = 0; i < c.parents; ++i) m = &m->parent();
    EXPECT_EQ(m->name(), "deep") << c.parents;
  }
}

TEST(SetPathParameter, ConvertsByTheFieldsType) {
  struct Case {
    std::string field, value;
    std::string want, error;
  };
  // For a top-level number the prefix picks the base: 0x1F is 16 + 15 = 31, 010 is octal 8, 0b101
  // is 5 and 0o17 is 15. One "_" may stand between digits or right after the prefix, two in a row
  // may not. The enumeration reads its number the same way, so 0x1 is THUMB, while the string
  // field keeps "0x1F" as text. The dotted inner.level follows the query rules, decimal only, and
  // its error has the "parsing field" prefix that the top-level ones lack.
  const Case cases[] = {
      {"id", "0x1F", "id: 31", ""},
      {"id", "010", "id: 8", ""},
      {"id", "0b101", "id: 5", ""},
      {"id", "0o17", "id: 15", ""},
      {"id", "1_000", "id: 1000", ""},
      {"id", "0x_1F", "id: 31", ""},
      {"id", "1__0", "", "parsing \"1__0\": invalid syntax"},
      {"id", "abc", "", "parsing \"abc\": invalid syntax"},
      {"id", "-1", "", "parsing \"-1\": invalid syntax"},
      {"id", "+1", "", "parsing \"+1\": invalid syntax"},
      {"id", "", "", "parsing \"\": invalid syntax"},
      {"id", "4294967296", "", "parsing \"4294967296\": value out of range"},
      {"code", "0x1F", "code: \"0x1F\"", ""},
      {"finger", "INDEX", "finger: INDEX", ""},
      {"finger", "0x1", "finger: THUMB", ""},
      {"finger", "pinky", "", "pinky is not valid"},
      {"finger", "9", "", "9 is not valid"},
      {"inner.note", "x", "inner { note: \"x\" }", ""},
      {"inner.level", "0x1", "", "parsing field \"level\": parsing \"0x1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    gt::FingerRequest finger;
    gt::Thing thing;
    // Picks the message that a case is about: id and the inner fields are set on Thing, code and
    // finger on FingerRequest. The cast gives both arms the common base type, without which the
    // conditional would not compile.
    google::protobuf::Message& target =
        (c.field == "id" || c.field.starts_with("inner")) ? static_cast<google::protobuf::Message&>(thing) : finger;
    auto got = SetPathParameter(target, c.field, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.field << "=" << c.value;
      EXPECT_EQ(got.error(), c.error) << c.field << "=" << c.value;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.field << "=" << c.value << ": " << got.error();
    EXPECT_EQ(text(target), c.want) << c.field << "=" << c.value;
  }
}

TEST(Pattern, MatchesSegmentsAndBindsVariables) {
  struct Case {
    std::string tmpl, path;
    bool match;
    PathParams params;
  };
  // A path that ends in "/" has a last segment that is empty, so {id} binds to "". Literals are
  // compared with regard to case. A variable with a sub-template gets all the segments it covers
  // joined by "/", as in "shelves/7". The escape %20 is already a space when the segments are
  // matched, because SplitPath decodes them.
  const Case cases[] = {
      {"/v1/users/{id}", "/v1/users/12", true, {{"id", "12"}}},
      {"/v1/users/{id}", "/v1/users/", true, {{"id", ""}}},
      {"/v1/users/{id}", "/v1/users/5/x", false, {}},
      {"/v1/users/{id}", "/v1/Users/5", false, {}},
      {"/v1/users", "/v1/users", true, {}},
      {"/v1/things/{code}/finger/{finger}",
       "/v1/things/a%20b/finger/THUMB",
       true,
       {{"code", "a b"}, {"finger", "THUMB"}}},
      {"/v1/{name=shelves/*}/books", "/v1/shelves/7/books", true, {{"name", "shelves/7"}}},
      {"/v1/{rest=**}", "/v1/a/b/c", true, {{"rest", "a/b/c"}}},
      {"/v1/things:run", "/v1/things:run", true, {}},
      {"/v1/things:run", "/v1/things", false, {}},
      {"/v1/things/{id}:run", "/v1/things/7:run", true, {{"id", "7"}}},  // the verb is not the variable's
      {"/v1/things/{id}:run", "/v1/things/:run", true, {{"id", ""}}},
      {"/v1/{id}", "/v1/a:b", true, {{"id", "a:b"}}},  // without a verb a colon is text
  };
  for (const auto& c : cases) {
    auto p = Pattern::Compile(c.tmpl);
    ASSERT_TRUE(p.has_value()) << c.tmpl << ": " << p.error();
    std::vector<std::string> segments;
    ASSERT_TRUE(SplitPath(c.path, segments)) << c.path;
    PathParams params;
    EXPECT_EQ(p->Match(segments, params), c.match) << c.tmpl << " " << c.path;
    // The parameters are compared only after a match: Match writes to them once the whole path
    // fits, so after a mismatch they say nothing about the template.
    if (c.match) {
      EXPECT_EQ(params, c.params) << c.tmpl << " " << c.path;
    }
  }
  // One template for each refusal, in order: no leading "/", an unclosed brace, an empty segment,
  // a name that starts with a digit, "**" before another segment, a variable given twice, and a
  // verb with no text.
  for (const char* bad : {"v1/x", "/v1/{id", "/v1//x", "/v1/{9x}", "/v1/**/x", "/v1/{a}/{a}", "/v1/x:"})
    EXPECT_FALSE(Pattern::Compile(bad).has_value()) << bad;
  std::vector<std::string> segments;
  // The two ways a path can't be split: a broken escape and no leading "/".
  EXPECT_FALSE(SplitPath("/v1/%zz", segments));
  EXPECT_FALSE(SplitPath("v1", segments));
}

// The index only narrows the routes tried: every path meets the routes it matches, in the
// order of a scan of all routes from the latest, where literals and variables compete.
TEST(RouteIndex, FindsWhatAScanOfEveryRouteFinds) {
  const std::vector<std::string> templates = {
      "/**",
      "/v1/**",
      "/v1/things/{a=**}",
      "/v1/things",
      "/v1/things/{id}",
      "/v1/{kind}",
      "/v1/things:search",
      "/v1/things/{id}:run",
      "/{version}/things",
      "/v1",
      "/v2/things/*",
      "/v1/things/command",
      "/v1/{name=things/*}",
      "/x/{y}:go",
      "/v1/notes/{id}",
  };
  std::vector<Pattern> patterns;
  RouteIndex index;
  for (const auto& t : templates) {
    auto p = Pattern::Compile(t);
    ASSERT_TRUE(p.has_value()) << t << ": " << p.error();
    // The index knows a route only by the number of its Add call, so each pattern must be added to
    // both containers in the same order. The index reads the pattern before it is moved from on
    // the next line.
    index.Add(*p);
    patterns.push_back(std::move(*p));
  }
  // The first route each path meets (a scan from the latest), to show that the table competes.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/v1/things", "/{version}/things"},
      {"/v1/things/7", "/v1/{name=things/*}"},
      {"/v1/things/command", "/v1/{name=things/*}"},
      {"/v1/things:search", "/v1/things:search"},
      {"/v1/things/7:run", "/v1/{name=things/*}"},
      {"/v1/things/7/8", "/v1/things/{a=**}"},
      {"/v1/notes/3", "/v1/notes/{id}"},
      {"/v1/other", "/v1/{kind}"},
      {"/v2/things", "/{version}/things"},
      {"/v2/things/9", "/v2/things/*"},
      {"/x/a:go", "/x/{y}:go"},
      {"/x/a", "/**"},
      {"/v1", "/v1"},
      {"/", "/**"},
      {"/v1/", "/v1/{kind}"},
      {"/v1/thing%73", "/{version}/things"},
      {"/v1/a%2Fb/c", "/v1/**"},
  };
  for (const auto& [path, first] : paths) {
    std::vector<std::string> segments;
    ASSERT_TRUE(SplitPath(path, segments)) << path;
    PathParams params;
    std::vector<std::size_t> scanned, indexed;
    // Counts down from the latest route; the decrement inside the condition lets the unsigned
    // index reach 0 without wrapping in the body.
    for (std::size_t i = patterns.size(); i-- > 0;)
      if (patterns[i].Match(segments, params)) scanned.push_back(i);
    // The callback returns false so that the search goes on to the next candidate, and Each is
    // expected to return false as nothing stopped it. The candidates still go through Match,
    // because the index looks only at part of a template.
    EXPECT_FALSE(index.Each(segments, [&](std::size_t i) {
      if (patterns[i].Match(segments, params)) indexed.push_back(i);
      return false;
    })) << path;
    // Comparing the lists, not just the first hits, shows that the index neither loses a matching
    // route nor changes the order.
    EXPECT_EQ(indexed, scanned) << path;
    ASSERT_FALSE(scanned.empty()) << path;
    EXPECT_EQ(templates[scanned.front()], first) << path;
  }
}

TEST(FORMPb, DecodesFormBodiesAndWritesProtoNames) {
  struct Case {
    std::string body, want, error;
  };
  // Forms follow the query rules: JSON names are accepted, unknown names are ignored, and both
  // kinds of error, from the parsing and from the filling, come out of Decode unchanged.
  const Case cases[] = {
      {"username=ana&password=x%20y", "username: \"ana\" password: \"x y\"", ""},
      {"username=a+b", "username: \"a b\"", ""},
      {"username=ana;password=x", "username: \"ana\" password: \"x\"", ""},
      {"grantType=password", "grant_type: \"password\"", ""},
      {"user=ana", "", ""},
      {"", "", ""},
      {"username=ana&username=eva", "", "too many values for field \"username\": ana, eva"},
      {"password=%zz", "", "invalid URL escape \"%zz\""},
  };
  const FORMPb form;
  for (const auto& c : cases) {
    gt::TokenRequest req;
    auto got = form.Decode(c.body, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
    EXPECT_EQ(text(req), c.want) << c.body;
  }

  gt::TokenReply reply;
  reply.set_access_token("t");
  reply.set_token_type("Bearer");
  // Marshals with the form codec and returns the text. The check inside is an EXPECT since an
  // ASSERT can't be used in a function that returns a value.
  const auto marshalled = [&form](const google::protobuf::Message& m) {
    std::string out;
    EXPECT_TRUE(form.Marshal(m, {}, out));
    return out;
  };
  // Only decoding reads form text; replies are written as JSON. Unset scalar fields appear with
  // their zero values, here 0 and "".
  EXPECT_EQ(marshalled(reply), R"({"access_token":"t","token_type":"Bearer","expires_in":0,"refresh_token":""})");
  EXPECT_EQ(form.ContentType(), "application/json");

  // Unmarshal leaves the message as it was.
  gt::TokenRequest kept;
  kept.set_username("ana");
  EXPECT_TRUE(form.Unmarshal("username=eva", kept).has_value());
  EXPECT_EQ(kept.username(), "ana");

  // An unset oneof member is left out, an unset message is null.
  gt::ListThingsRequest list;
  const std::string json = marshalled(list);
  EXPECT_EQ(json.find("\"alpha\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"inner\":null"), std::string::npos) << json;
  // An unset enumeration is written too, as the name of its default value.
  EXPECT_NE(json.find("\"finger\":\"UNKNOWN_FINGER\""), std::string::npos) << json;
}

}  // namespace
// A request with many names that reach no field writes one Debug line with their count and the
// first few, and nothing at Info.
TEST(PopulateQueryParameters, UnknownFieldsMakeOneDebugLine) {
  fixtures::TempDir dir("params_test");
  // The one known name must still be filled and must not be counted, so the line below tells of
  // 10000 fields, not 10001.
  std::string query = "limit=1";
  for (int i = 0; i < 10000; ++i) query += "&x" + std::to_string(i) + "=1";
  auto values = ParseQuery(query);
  ASSERT_TRUE(values.has_value());
  for (const char* level : {"Info", "Debug"}) {
    SCOPED_TRACE(level);
    // Each level logs to a folder of its own, so lines of one run can't be counted in the other.
    const std::string folder = (dir.path() / level).string();
    config::LoggerSettings settings;
    settings.level = level;
    ASSERT_TRUE(config::SetLogger(settings, {}, folder).has_value());
    gatewaytest::ListThingsRequest request;
    ASSERT_TRUE(PopulateQueryParameters(request, *values, {}).has_value());
    EXPECT_EQ(request.limit(), 1);
    config::InitLogger();
    std::vector<std::string> lines;
    std::ifstream in(folder + "/error.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Compared as a std::string, since == on the two character pointers would compare addresses. A
    // log file that doesn't exist also reads as no lines.
    if (std::string(level) == "Info") {
      EXPECT_TRUE(lines.empty()) << lines.size() << " lines";
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The quotes are escaped inside the log line, so the text searched for has a backslash
      // before each of them.
      EXPECT_NE(lines[0].find("10000 fields not found in \\\"gatewaytest.ListThingsRequest\\\", the first: "
                              "\\\"x0\\\", \\\"x1\\\""),
                std::string::npos)
          << lines[0];
    }
  }
}

}  // namespace runtime
