/*
 * Checks the CORS wrapper by calling it directly with hand-built requests and catching the answer
 * in an optional, with no server or socket. One test runs a table of request shapes through a
 * handler that answers at once; the other covers handlers that answer later or not at all.
 */
#include "pkg/server/middleware/cors.h"

#include <gtest/gtest.h>

#include <optional>

namespace middleware {
namespace {

struct Case {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool reaches_next;
  std::string allow_origin;  // expected Access-Control-Allow-Origin; empty: none
  bool preflight;            // the preflight headers are there
};

TEST(AllowCORSTest, OriginAndPreflight) {
  // The preflight row meets all three conditions: an origin, the exact method OPTIONS and a
  // non-empty requested method. The OPTIONS rows after it, and the lower-case one, each break one
  // of them and must reach the inner handler.
  const Case cases[] = {
      {"no origin", "GET", {}, true, "", false},
      {"origin echoed", "GET", {{"Origin", "https://app.example"}}, true, "https://app.example", false},
      {"any origin value", "POST", {{"Origin", "null"}}, true, "null", false},
      {"empty origin", "GET", {{"Origin", ""}}, true, "", false},
      {"preflight",
       "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "PUT"}},
       false,
       "https://a.example",
       true},
      {"options without request method",
       "OPTIONS",
       {{"Origin", "https://a.example"}},
       true,
       "https://a.example",
       false},
      {"options with an empty request method",
       "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", ""}},
       true,
       "https://a.example",
       false},
      {"request method without origin", "OPTIONS", {{"Access-Control-Request-Method", "GET"}}, true, "", false},
      {"method is case-sensitive",
       "options",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}},
       true,
       "https://a.example",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    server::Handler h = AllowCORS([&](server::Request, server::Reply reply) {
      reached = true;
      // The 404 also shows who answered, since a preflight answer has status 200.
      reply(server::TextResponse(404, "nothing here"));  // error answers get the header too
    });
    server::Request req;
    req.method = c.method;
    req.path = "/api/v1/users";
    for (const auto& [n, v] : c.headers) req.headers.Add(n, v);
    std::optional<server::Response> got;
    h(std::move(req), server::Reply([&](server::Response&& r) { got = std::move(r); }));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(reached, c.reaches_next);
    // Presence is checked apart from the value, because an absent header and one added with an
    // empty value would both compare equal to "".
    EXPECT_EQ(got->headers.Has("Access-Control-Allow-Origin"), !c.allow_origin.empty());
    EXPECT_EQ(got->headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
    if (c.preflight) {
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "");
      EXPECT_EQ(got->headers.Get("Access-Control-Allow-Headers"), "Content-Type,Accept,Authorization,X-Requested-With");
      EXPECT_EQ(got->headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,POST,PUT,DELETE");
      // Allowed origin, headers and methods, and nothing else.
      EXPECT_EQ(got->headers.size(), 3u);
    } else {
      EXPECT_EQ(got->status, 404);
      EXPECT_FALSE(got->headers.Has("Access-Control-Allow-Methods"));
    }
    EXPECT_FALSE(got->headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(got->headers.Has("Vary"));
  }
}

// The origin must survive after the wrapped handler has returned: once when the reply is kept and
// called later, and once when it is dropped uncalled, where a 500 is expected in its place.
TEST(AllowCORSTest, LaterAndForgottenAnswersCarryTheOrigin) {
  server::Reply kept;
  // Storing a copy keeps the reply alive past the call, so no answer may have arrived when the
  // handler returns.
  server::Handler later = AllowCORS([&](server::Request, server::Reply reply) { kept = reply; });
  server::Handler forgets = AllowCORS([](server::Request, server::Reply) {});
  for (auto* h : {&later, &forgets}) {
    server::Request req;
    req.method = "GET";
    req.headers.Add("Origin", "https://b.example");
    std::optional<server::Response> got;
    (*h)(std::move(req), server::Reply([&](server::Response&& r) { got = std::move(r); }));
    if (h == &later) {
      EXPECT_FALSE(got.has_value());
      kept(server::TextResponse(200, "late"));
      // The kept reply refers to this round's `got`, so it is let go before `got` goes out of
      // scope.
      kept = {};
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->headers.Get("Access-Control-Allow-Origin"), "https://b.example");
    // The 200 is the late answer's own status; the 500 comes without the handler ever calling its
    // reply, and still has to pass through the wrapper that adds the origin.
    EXPECT_EQ(got->status, h == &later ? 200 : 500);
  }
}

}  // namespace
}  // namespace middleware
