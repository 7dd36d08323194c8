/*
 * Sends requests straight into handler trees built by ConfigHTTP, or into a bare PathRouter, and
 * compares the answers without a socket. The helper call turns a handler and its Reply into a
 * returned Response. The fixture's gateway writes the mux's name and the target it received into
 * the body, so one string shows both the route taken and the prefix removed. Static files come
 * from testBox. The last two tests check Reply and Headers on their own, whose rules the trees
 * rely on.
 */
#include "pkg/server/router.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/config/boxes.h"

namespace server {
namespace {

// The lambda writes to got by reference, so the handler has to answer before it returns; a Reply
// kept for later would write to a variable that is gone. Without an answer the test is marked
// failed and a default Response is returned, so the caller's comparisons still run.
Response call(const Handler& handler, std::string method, std::string path, std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.query = std::move(query);
  std::optional<Response> got;
  handler(std::move(req), Reply([&](Response&& r) { got = std::move(r); }));
  EXPECT_TRUE(got.has_value()) << "the handler did not answer";
  return got.value_or(Response{});
}

const std::string kIndex = "<html>top</html>";
const std::string kDocsIndex = "<html>docs</html>";
const std::string kApiIndex = "<html>api browser</html>";
const std::string kScript = "console.log(1);";
const std::string kNotes = "plain notes";

// Static, because FileServer keeps a reference to the box and the trees must not outlive it. NOTES
// has no extension, so its type comes from its bytes. "empty" is a folder only through a file
// deeper down and has no index.html, which makes "/empty/" a 404. "api/index.html" lies next to
// the gateway's patterns, to show which of them answers "/api/".
const config::Box& testBox() {
  static const config::Box box("testweb", {
                                              {"index.html", kIndex},
                                              {"docs/index.html", kDocsIndex},
                                              {"api/index.html", kApiIndex},
                                              {"app.js", kScript},
                                              {"NOTES", kNotes},
                                              {"empty/sub/file.css", kScript},
                                          });
  return box;
}

// A gateway that tells which mux got the request and with which path.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs while ConfigHTTP builds the tree, not for each request, so options_ holds what
    // ConfigHTTP passed on for the tree built last.
    gateway_ = [this](const GatewayOptions& o) {
      options_ = o;
      Handler json = [](Request r, Reply reply) {
        Response res;
        res.body = "json " + r.Target();
        reply(std::move(res));
      };
      Handler form = [](Request r, Reply reply) {
        Response res;
        res.body = "form " + r.Target();
        reply(std::move(res));
      };
      return GatewayMuxes{json, form};
    };
  }

  GatewayFactory gateway_;
  GatewayOptions options_;
};

struct Case {
  std::string method, path, query;
  int status;
  std::string body;      // compared when not empty
  std::string location;  // compared when not empty
  std::string type;      // compared when not empty
};

TEST_F(RouterTest, WebFlagOn) {
  Handler tree = ConfigHTTP(gateway_, true, true, testBox(), "host:443", true);
  // The Location tells who redirected: the router gives the whole path, as "/api/v1/", the file
  // server a relative one, as "docs/". "/api" gets the relative kind because "/api/" is no
  // pattern, so the request falls to "/" and the box's api folder. "/%61pp.js" decodes to
  // "/app.js" and is served, while "/%zz" cannot be decoded and gives 400.
  const Case cases[] = {
      {"GET", "/api/v1/users", "", 200, "json /v1/users", "", ""},
      {"GET", "/api/v1/users/0x1F", "a=1&b=2", 200, "json /v1/users/0x1F?a=1&b=2", "", ""},
      {"GET", "/api/v1/", "", 200, "json /v1/", "", ""},
      {"POST", "/api/oauth/token", "", 200, "form /oauth/token", "", ""},
      {"GET", "/api/v1", "", 301, "<a href=\"/api/v1/\">Moved Permanently</a>.\n\n", "/api/v1/", ""},
      {"GET", "/api/oauth", "x=1", 301, "", "/api/oauth/?x=1", ""},
      {"POST", "/api/v1", "", 301, "", "/api/v1/", ""},
      {"GET", "/api//v1/users", "", 301, "", "/api/v1/users", ""},
      {"GET", "/api/v1/a/../users", "", 301, "", "/api/v1/users", ""},
      {"GET", "/", "", 200, kIndex, "", "text/html; charset=utf-8"},
      {"GET", "/index.html", "", 301, "", "./", ""},
      {"GET", "/docs", "", 301, "", "docs/", ""},
      {"GET", "/docs", "v=2", 301, "", "docs/?v=2", ""},
      {"GET", "/docs/", "", 200, kDocsIndex, "", "text/html; charset=utf-8"},
      {"GET", "/api/", "", 200, kApiIndex, "", ""},
      {"GET", "/api", "", 301, "", "api/", ""},
      {"GET", "/app.js", "", 200, kScript, "", "text/javascript; charset=utf-8"},
      {"GET", "/%61pp.js", "", 200, kScript, "", ""},
      {"GET", "/NOTES", "", 200, kNotes, "", "text/plain; charset=utf-8"},
      {"GET", "/app.js/", "", 301, "", "../app.js", ""},
      {"GET", "/missing.png", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"GET", "/empty/", "", 404, "", "", ""},
      {"GET", "/%zz", "", 400, "", "", ""},
      {"GET", "/a/../app.js", "", 301, "", "/app.js", ""},
      {"GET", "//app.js", "", 301, "", "/app.js", ""},
      // Never a Location that a browser reads as another host.
      {"GET", "/./\\evil.example/", "", 404, "", "", ""},
      {"GET", "/\\evil.example/", "", 404, "", "", ""},
      {"GET", "/a/../\\evil.example", "", 404, "", "", ""},
      // A gRPC method over HTTP/1.1 matches no route of the gateway or the box.
      {"POST", "/test.Echo/Say", "", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the checks below.
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    Response r = call(tree, c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      // Body() is used because the box's files are answered through static_body and the gateway's
      // texts through body.
      EXPECT_EQ(std::string(r.Body()), c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers.Get("Location"), c.location);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    }
  }
  EXPECT_TRUE(options_.rest);
  EXPECT_EQ(options_.dial_target, "host:443");
  EXPECT_TRUE(options_.grpc_available);
}

// With no "/" pattern, "/api/" matches nothing, as it is shorter than "/api/v1/", while "/api/v1"
// is still redirected, which takes the router alone. The fixture's gateway records the rest flag
// without acting on it, so "/api/v1/ping" reaches the json mux although rest is off.
TEST_F(RouterTest, WebFlagOff) {
  Handler tree = ConfigHTTP(gateway_, false, false, testBox(), "host:443", false);
  const Case cases[] = {
      {"GET", "/", "", 404, "404 page not found\n", "", ""},
      {"GET", "/app.js", "", 404, "", "", ""},
      {"GET", "/api/", "", 404, "", "", ""},
      {"GET", "/api/v1/ping", "", 200, "json /v1/ping", "", ""},
      {"POST", "/api/oauth/token", "", 200, "form /oauth/token", "", ""},
      {"GET", "/api/v1", "", 301, "", "/api/v1/", ""},
      {"POST", "/test.Echo/Say", "", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = call(tree, c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(std::string(r.Body()), c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers.Get("Location"), c.location);
    }
  }
  EXPECT_FALSE(options_.rest);
  EXPECT_FALSE(options_.grpc_available);
}

TEST(RouterGatewayTest, WithoutGatewayBothMuxesAnswerTheGatewayNotFound) {
  // nullptr becomes an empty GatewayFactory, which sends ConfigHTTP to NotFoundGateway. The
  // router's own 404 is plain text, so the JSON type and body checked below prove that the request
  // got as far as a mux.
  Handler tree = ConfigHTTP(nullptr, true, false, testBox(), "host:443", true);
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/users"}, {"POST", "/api/oauth/token"}}) {
    SCOPED_TRACE(path);
    Response r = call(tree, method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"code":5,"message":"Not Found","details":[]})");
  }
}

TEST(PathRouterTest, LongestPatternWins) {
  PathRouter router;
  auto named = [](std::string name) {
    return [name](Request, Reply reply) {
      Response r;
      r.body = name;
      reply(std::move(r));
    };
  };
  // Registered from short to long, so a longer pattern has to replace a match found before it.
  // "/exact" has no final "/", which is why "/exact/more" goes to the root.
  router.Handle("/", named("root"));
  router.Handle("/a/", named("a"));
  router.Handle("/a/b/", named("ab"));
  router.Handle("/exact", named("exact"));
  Handler h = router.AsHandler();
  const std::pair<std::string, std::string> cases[] = {
      {"/", "root"},       {"/x", "root"},          {"/a/", "a"},   {"/a/x", "a"}, {"/a/b/", "ab"}, {"/a/b/c", "ab"},
      {"/exact", "exact"}, {"/exact/more", "root"}, {"/a/bc", "a"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call(h, "GET", path).body, want);
  }
  EXPECT_EQ(call(h, "OPTIONS", "*").status, 400);
}

TEST(ReplyTest, FirstAnswerCountsAndAForgottenOneIsA500) {
  std::vector<int> sent;
  {
    // Copies share one answer: the 201 given through the copy is sent, the 202 after it is
    // dropped, and the end of the scope adds no 500. The Reply of the second scope is not called,
    // so its destruction sends the 500. sent is compared after both scopes have closed for that
    // reason.
    Reply reply([&](Response&& r) { sent.push_back(r.status); });
    Reply copy = reply;
    copy(TextResponse(201, "made"));
    reply(TextResponse(202, "again"));
  }
  {
    Reply forgotten([&](Response&& r) { sent.push_back(r.status); });
  }
  EXPECT_EQ(sent, (std::vector<int>{201, 500}));
}

TEST(HeadersTest, NamesWithoutCase) {
  // Add keeps earlier values: "X-Many" and "x-many" are one name, with 1 and 2 in the order added,
  // and Set then replaces both by 3. A missing name gives an empty text from Get rather than an
  // error.
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Many", "1");
  h.Add("x-many", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Values("X-MANY"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("X-Many", "3");
  EXPECT_EQ(h.Values("x-many"), (std::vector<std::string_view>{"3"}));
  h.Remove("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace server
