// Whole REST requests through a listener's tree (CORS, path router, gateway muxes) to the
// dispatcher with the test services and the real status service: in process as a table, then a
// few rows over both listeners with curl (HTTP/1.1 and h2).
#include "pkg/server/runtime/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Rurove/api/status/status.grpc.pb.h"
#include "api/testing/gateway.h"

#include "pkg/config/boxes.h"
#include "pkg/config/tls.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/listener.h"
#include "pkg/server/listener_testing.h"
#include "pkg/server/middleware/cors.h"
#include "pkg/server/router.h"
#include "pkg/server/runtime/gateway.h"
#include "pkg/server/runtime/gateway_test.grpc.pb.h"
#include "pkg/server/token.h"
#include "pkg/server/workers.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace runtime {
namespace {

using server::Request;
using server::Response;
using ::testing::HasSubstr;

// The box is a function-local static because this returns a reference: it is built on the first
// call and stays valid until the process exits, so a handler built from it cannot outlive it.
const config::Box& emptyBox() {
  static const config::Box box("gatewayweb", {});
  return box;
}

// One listener's tree over `dispatcher`, as the run command builds it.
server::Handler tree(const server::Dispatcher* dispatcher, bool rest, bool grpc_available) {
  // The lambda keeps the raw dispatcher pointer and one copy of the test mounts, so the dispatcher
  // has to outlive the returned handler. A null pointer is accepted too, and
  // WithoutAGrpcServerRoutesAnswerUnavailable passes one.
  const server::GatewayFactory gateway = [dispatcher,
                                          mounts = api::testing::GatewayTestMounts()](const server::GatewayOptions& o) {
    // No executor is passed here, unlike in the OneTlsPort tests, which hand over their own pool.
    // These tests therefore must not assume which thread a reply comes from; serve() waits for it
    // wherever it is given.
    return NewGateway(dispatcher, o, mounts);
  };
  // CORS is the outermost layer, so it can answer a preflight before the router sees it and can
  // add its headers to error answers that come from the gateway below.
  return middleware::AllowCORS(server::ConfigHTTP(gateway, rest, false, emptyBox(), "127.0.0.1:8443", grpc_available));
}

// Turns the asynchronous handler into a blocking call. The reply callback fills a promise in this
// frame, which stays alive because get() returns only after the answer is set. A handler must
// reply exactly once: with no reply the test hangs here, and a second set_value would throw.
Response serve(const server::Handler& handler, Request request) {
  std::promise<Response> done;
  auto answered = done.get_future();
  handler(std::move(request), server::Reply([&done](Response&& r) { done.set_value(std::move(r)); }));
  return answered.get();
}

// One request and its expected answer, an aggregate so that tables can fill it with braces.
// `target` is the path with its optional query, still percent-encoded; makeRequest splits it.
struct Row {
  std::string name;
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  std::string want;  // the whole body, or with a leading "~" a part of it
};

// Builds the request as a listener would hand it over. The target is cut at its first '?':
// "/api/v1/things?limit=5&foo=1" gives the path "/api/v1/things" and the query "limit=5&foo=1".
// Escapes are left as they are, so a broken one such as "%zz" reaches the code under test.
Request makeRequest(const Row& row) {
  Request r;
  r.method = row.method;
  const auto q = row.target.find('?');
  // Without a '?' q is npos, and substr(0, npos) is the whole target.
  r.path = row.target.substr(0, q);
  if (q != std::string::npos) r.query = row.target.substr(q + 1);
  // Host and peer are fixed, and MetadataComesFromTheListedHeaders depends on both values: they
  // come back as x-forwarded-host, as the peer, and as the address added to x-forwarded-for.
  r.host = "gw.example:8080";
  r.remote_address = "127.0.0.1:40000";
  for (const auto& [k, v] : row.headers) r.headers.Add(k, v);
  r.body = row.body;
  return r;
}

// Runs one row and compares status and body. It uses EXPECT rather than ASSERT, so a failing row
// does not hide the rows after it, and the trace names the row that failed.
void check(const server::Handler& h, const Row& row) {
  SCOPED_TRACE(row.name);
  const Response r = serve(h, makeRequest(row));
  EXPECT_EQ(r.status, row.status) << r.Body();
  // "~" is a marker and not part of the text: "~Not Found" passes if the body contains "Not Found"
  // anywhere. Without it the whole body must match byte for byte, including the order of the JSON
  // fields.
  if (row.want.starts_with('~'))
    EXPECT_THAT(std::string(r.Body()), HasSubstr(row.want.substr(1)));
  else
    EXPECT_EQ(r.Body(), row.want);
}

// A record with nothing set. Fields at their default are still written out, the enumeration by
// name and the unset message as null, so an exact match also proves that no field is dropped.
const std::string kEmptyThing = R"({"id":0,"code":"","nameFirst":"","finger":"UNKNOWN_FINGER","inner":null})";
const std::pair<std::string, std::string> kForm{"Content-Type", "application/x-www-form-urlencoded"};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// An Authorization value for user 42, signed with the test key, which is why the secret route
// answers with "user=42". value() throws if the token cannot be issued, so a broken key fails the
// test at once.
std::string bearer() { return "Bearer " + server::IssueToken("42", kTestTokenKey).value(); }

// One dispatcher is shared by the whole suite, while each test builds its own handler tree over
// it. `held_` owns the dispatcher and `dispatcher_` only points into it, so the latter is valid
// just between suite set-up and tear-down.
class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shared_ptr itself is on the heap so that the dispatcher is released in
    // TearDownTestSuite, at a known point, and not during static destruction. GatewayOverListeners
    // runs this again and gets a dispatcher of its own.
    held_ = new std::shared_ptr<server::Dispatcher>(api::testing::GatewayTestDispatcher());
    dispatcher_ = held_->get();
  }
  static void TearDownTestSuite() { delete held_; }
  static inline std::shared_ptr<server::Dispatcher>* held_ = nullptr;
  static inline const server::Dispatcher* dispatcher_ = nullptr;
};

// The main table, through the full tree with REST and gRPC on. Some rows pin the order of binding:
// a PUT to things/x with a broken body reports the body and not the id, so the body is read first.
// In fingers/2?index=9 the path's 2 wins over the query's 9. PUT things/7 with {"id":9} keeps both
// numbers, because that body fills only the `data` field.
TEST_F(Gateway, RoutesDecodeRequestsAndAnswerAsTheMethodDid) {
  const server::Handler h = tree(dispatcher_, true, true);
  // Path integers take their base from the prefix: 0x1F is 31 and 010 is 8. In the row with too
  // large a reply, 4194400 bytes of content plus 5 bytes of field tag and length make 4194405,
  // over the limit of 4 * 1024 * 1024 = 4194304. The 1n timeout has run out before the call can be
  // made, hence 504. A form POST may stand in for another method: with the override "get",
  // limit=1&start=4 in the body lists one record, whose id is 5.
  const Row rows[] = {
      {"status ping", "GET", "/api/v1/ping", {}, "", 200, R"({"status":"success","message":"alive"})"},
      {"id in hex",
       "GET",
       "/api/v1/things/0x1F",
       {},
       "",
       200,
       R"({"id":31,"code":"","nameFirst":"","finger":"UNKNOWN_FINGER","inner":null})"},
      {"id in octal", "GET", "/api/v1/things/010", {}, "", 200, "~{\"id\":8,"},
      {"id not a number",
       "GET",
       "/api/v1/things/abc",
       {},
       "",
       400,
       R"({"code":3,"message":"type mismatch, parameter: id, error: parsing \"abc\": invalid syntax","details":[]})"},
      {"empty id",
       "GET",
       "/api/v1/things/",
       {},
       "",
       400,
       "~type mismatch, parameter: id, error: parsing \\\"\\\": invalid syntax"},
      {"method's own error",
       "GET",
       "/api/v1/things/404",
       {},
       "",
       404,
       R"({"code":5,"message":"Thing not found","details":[]})"},
      {"empty PUT body", "PUT", "/api/v1/things/5", {}, "", 200, R"({"id":5,"data":)" + kEmptyThing + "}"},
      {"path id wins over the body's",
       "PUT",
       "/api/v1/things/7",
       {kJson},
       R"({"id":9})",
       200,
       R"({"id":7,"data":{"id":9,)"
       R"("code":"","nameFirst":"","finger":"UNKNOWN_FINGER","inner":null}})"},
      {"bad body told before bad id", "PUT", "/api/v1/things/x", {}, "{\"id\":", 400, "~\"code\":3"},
      {"body is the record, trailing text unread",
       "POST",
       "/api/v1/things",
       {},
       R"({"code":"a","nameFirst":"n"} trailing)",
       200,
       R"({"id":0,"code":"a","nameFirst":"n","finger":"UNKNOWN_FINGER","inner":null})"},
      {"proto names in a body",
       "POST",
       "/api/v1/things",
       {},
       R"({"name_first":"x","finger":2})",
       200,
       "~\"nameFirst\":\"x\",\"finger\":\"INDEX\""},
      {"null body",
       "POST",
       "/api/v1/things",
       {},
       "null",
       400,
       "~\"code\":3,\"message\":\"the body must be a JSON object"},
      {"empty POST body", "POST", "/api/v1/things", {}, "", 200, kEmptyThing},
      {"wrong method",
       "POST",
       "/api/v1/things/7",
       {kJson},
       "{}",
       501,
       R"({"code":12,"message":"Method Not Allowed","details":[]})"},
      {"OPTIONS without Origin", "OPTIONS", "/api/v1/things", {}, "", 501, "~Method Not Allowed"},
      {"HEAD is no GET", "HEAD", "/api/v1/ping", {}, "", 501, "~Method Not Allowed"},
      {"no route", "GET", "/api/v1/nothing", {}, "", 404, R"({"code":5,"message":"Not Found","details":[]})"},
      {"too many segments", "GET", "/api/v1/things/5/x", {}, "", 404, "~Not Found"},
      {"broken path escape",
       "GET",
       "/api/v1/things/%zz",
       {},
       "",
       400,
       R"({"code":3,"message":"Bad Request","details":[]})"},
      {"list query",
       "GET",
       "/api/v1/things?limit=1&start=20&columns=name&columns=code&finger=1&counts[a]=3",
       {},
       "",
       200,
       R"(~"seen":{"limit":1,"start":20,"columns":["name","code"],"finger":"THUMB","inner":null,"inners":[],"counts":{"a":3},)"},
      {"list of one record",
       "GET",
       "/api/v1/things?limit=1",
       {},
       "",
       200,
       R"(~{"total":1,"data":[{"id":1,"code":"T1","nameFirst":"Name 1","finger":"THUMB","inner":{"note":"note 1","level":1}}],)"},
      {"repeated scalar twice",
       "GET",
       "/api/v1/things?limit=5&limit=6",
       {},
       "",
       400,
       R"({"code":3,"message":"too many values for field \"limit\": 5, 6","details":[]})"},
      {"query escape",
       "GET",
       "/api/v1/things?x=%zz",
       {},
       "",
       400,
       R"({"code":3,"message":"invalid URL escape \"%zz\"","details":[]})"},
      {"unknown parameter", "GET", "/api/v1/things?Limit=5&foo=1", {}, "", 200, "~\"seen\":{\"limit\":0,"},
      {"int64 as text", "GET", "/api/v1/things?big=12", {}, "", 200, "~\"big\":\"12\""},
      {"id route reads neither query nor body", "DELETE", "/api/v1/things/7?%zz", {kJson}, "{bad", 200, "{}"},
      {"enumeration path variable",
       "DELETE",
       "/api/v1/things/9/finger/INDEX",
       {},
       "",
       200,
       R"({"code":"9","finger":"INDEX","index":0,"extra":""})"},
      {"enumeration by number",
       "DELETE",
       "/api/v1/things/a%20b/finger/2",
       {},
       "",
       200,
       "~{\"code\":\"a b\",\"finger\":\"INDEX\""},
      {"bad enumeration",
       "DELETE",
       "/api/v1/things/9/finger/pinky",
       {},
       "",
       400,
       R"({"code":3,"message":"type mismatch, parameter: finger, error: pinky is not valid","details":[]})"},
      {"path beats query, free fields from the query",
       "GET",
       "/api/v1/things/ab/fingers/2?index=9&extra=e",
       {},
       "",
       200,
       R"({"code":"ab","finger":"UNKNOWN_FINGER","index":2,"extra":"e"})"},
      {"whole-request body",
       "POST",
       "/api/v1/things/command",
       {kJson},
       R"({"device":"d","port":"5","thing":{"id":3}})",
       200,
       R"({"device":"d","port":5,"thing":{"id":3,"code":"","nameFirst":"","finger":"UNKNOWN_FINGER","inner":null}})"},
      {"empty whole-request body",
       "POST",
       "/api/v1/things/command",
       {},
       "",
       200,
       R"({"device":"","port":0,"thing":null})"},
      {"array body", "POST", "/api/v1/things/command", {}, "[1]", 400, "~\"code\":3"},
      {"scalar body field", "POST", "/api/v1/notes/3", {}, "\"hello\"", 200, R"({"id":3,"note":"hello"})"},
      {"no token",
       "GET",
       "/api/v1/secret",
       {},
       "",
       401,
       R"({"code":16,"message":"Request unauthenticated with Bearer","details":[]})"},
      {"token", "GET", "/api/v1/secret", {{"Authorization", bearer()}}, "", 200, "~\"user=42\""},
      {"bad timeout",
       "GET",
       "/api/v1/echo",
       {{"Grpc-Timeout", "soon"}},
       "",
       400,
       R"({"code":3,"message":"invalid grpc-timeout: soon","details":[]})"},
      {"bad binary header",
       "GET",
       "/api/v1/echo",
       {{"Grpc-Metadata-Key-Bin", "!!"}},
       "",
       400,
       R"({"code":3,"message":"invalid binary header Grpc-Metadata-Key-Bin: illegal base64 data at input byte 0","details":[]})"},
      {"longest timeout", "GET", "/api/v1/echo", {{"Grpc-Timeout", "99999999H"}}, "", 200, "~\"hasDeadline\":true"},
      {"expired deadline", "GET", "/api/v1/echo", {{"Grpc-Timeout", "1n"}}, "", 504, "~\"code\":4"},
      {"reply too large",
       "GET",
       "/api/v1/fail?replyBytes=4194400",
       {},
       "",
       429,
       R"x({"code":8,"message":"grpc: received message larger than max (4194405 vs. 4194304): page it with `limit` and `start`, export it, or raise server.max_reply_bytes","details":[]})x"},
      {"form login",
       "POST",
       "/api/oauth/token",
       {kForm},
       "username=ana&password=x%20y&grant_type=password",
       200,
       R"({"access_token":"ana:x y","token_type":"password","expires_in":0,"refresh_token":""})"},
      {"form with charset",
       "POST",
       "/api/oauth/token",
       {{"Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8"}},
       "username=a+b;grantType=p",
       200,
       R"({"access_token":"a b:","token_type":"p","expires_in":0,"refresh_token":""})"},
      {"JSON login",
       "POST",
       "/api/oauth/token",
       {kJson},
       R"({"username":"ana","password":"x"})",
       200,
       R"({"accessToken":"ana:x","tokenType":"","expiresIn":0,"refreshToken":""})"},
      {"empty form",
       "POST",
       "/api/oauth/token",
       {kForm},
       "",
       200,
       R"({"access_token":":","token_type":"","expires_in":0,"refresh_token":""})"},
      {"form names a field twice",
       "POST",
       "/api/oauth/token",
       {kForm},
       "username=ana&username=eva",
       400,
       R"({"code":3,"message":"too many values for field \"username\": ana, eva","details":[]})"},
      {"form escape",
       "POST",
       "/api/oauth/token",
       {kForm},
       "password=%zz",
       400,
       R"({"code":3,"message":"invalid URL escape \"%zz\"","details":[]})"},
      {"refused login",
       "POST",
       "/api/oauth/token",
       {kForm},
       "username=refused",
       403,
       R"({"code":7,"message":"wrong password","details":[]})"},
      {"form mux has only login", "POST", "/api/oauth/other", {kForm}, "", 404, "~Not Found"},
      {"method override",
       "POST",
       "/api/v1/things",
       {kForm, {"X-HTTP-Method-Override", "get"}},
       "limit=1&start=4",
       200,
       "~\"data\":[{\"id\":5,"},
      {"form POST reaches another method's route",
       "POST",
       "/api/v1/ping",
       {kForm},
       "",
       200,
       R"({"status":"success","message":"alive"})"},
      {"override names a method without a route",
       "POST",
       "/api/v1/things",
       {kForm, {"X-HTTP-Method-Override", "DELETE"}},
       "code=x",
       501,
       R"({"code":12,"message":"Method Not Allowed","details":[]})"},
      {"override only for forms",
       "POST",
       "/api/v1/ping",
       {kJson, {"X-HTTP-Method-Override", "GET"}},
       "",
       501,
       "~Method Not Allowed"},
  };
  for (const Row& row : rows) check(h, row);
}

// The token's form is read before any token is checked, so its bounds hold before any of it is
// read: past 100 fields or 64 KiB it is refused naming the bound (a form of 1,000,000 fields once
// cost seconds of work before its answer); at them it is read.
TEST_F(Gateway, AFormIsHeldToItsBoundsBeforeItIsRead) {
  const server::Handler h = tree(dispatcher_, true, true);
  // Makes a form of exactly n fields: username counts as the first, so the loop starts at 1 and
  // adds n - 1 more. fields(100) ends with f99=1 and fields(101) with f100=1.
  const auto fields = [](int n) {
    std::string form = "username=ana";
    for (int i = 1; i < n; ++i) form += "&f" + std::to_string(i) + "=1";
    return form;
  };
  // A million pairs of three bytes make 3,000,000 bytes. That is past both bounds, and the row
  // expects the byte bound to be the one named.
  std::string million;
  for (int i = 0; i < 1000000; ++i) million += "a=&";
  // "username=" takes 9 bytes, so 65536 - 9 letters fill the bound exactly and are read, while
  // 65536 - 8 make 65537 bytes and are refused. The row with "&&;&" shows that ';' separates pairs
  // as '&' does and that empty pairs do not count: the form stays at 100 fields.
  const Row rows[] = {
      {"fields at the bound", "POST", "/api/oauth/token", {kForm}, fields(100), 200, "~\"access_token\":\"ana:\""},
      {"fields past it",
       "POST",
       "/api/oauth/token",
       {kForm},
       fields(101),
       400,
       R"x({"code":3,"message":"the form has more than 100 fields (server.max_form_fields)","details":[]})x"},
      {"empty pairs are no fields", "POST", "/api/oauth/token", {kForm}, fields(100) + "&&;&", 200, "~\"ana:\""},
      {"bytes at the bound",
       "POST",
       "/api/oauth/token",
       {kForm},
       "username=" + std::string(64 * 1024 - 9, 'u'),
       200,
       "~\"access_token\":\"uuu"},
      {"bytes past it",
       "POST",
       "/api/oauth/token",
       {kForm},
       "username=" + std::string(64 * 1024 - 8, 'u'),
       400,
       R"x({"code":3,"message":"the form is larger than 65536 bytes (server.max_form_bytes)","details":[]})x"},
      {"a million fields", "POST", "/api/oauth/token", {kForm}, million, 400, "~server.max_form_bytes"},
  };
  for (const Row& row : rows) check(h, row);
}

// The echo method returns the metadata it received, so one exact body shows both what is passed on
// and what is left out. The bearer value here is not a real token; the answer is still 200,
// because this method does not require one.
TEST_F(Gateway, MetadataComesFromTheListedHeaders) {
  const server::Handler h = tree(dispatcher_, true, true);
  // X-Custom must vanish, and the Host header must lose to the request's own host. "aGk=" and
  // "aGk" both decode to "hi", so base64 is accepted with and without padding. The prefix matches
  // in either case. `want` stays empty because this test calls serve() itself instead of check().
  Row row{"echo",
          "GET",
          "/api/v1/echo",
          {{"Authorization", "Bearer x"},
           {"X-Custom", "dropped"},
           {"Grpc-Metadata-Trace", "t1"},
           {"grpc-metadata-blob-bin", "aGk="},
           {"Grpc-Metadata-Raw-Bin", "aGk"},
           {"X-Forwarded-For", "203.0.113.7"},
           {"User-Agent", "probe"},
           {"Host", "ignored"},
           {"Grpc-Timeout", "5S"}},
          "",
          200,
          ""};
  const Response r = serve(h, makeRequest(row));
  ASSERT_EQ(r.status, 200) << r.Body();
  EXPECT_EQ(r.Body(),
            R"({"metadata":["authorization=Bearer x","blob-bin=hi","grpcgateway-authorization=Bearer x",)"
            R"("grpcgateway-user-agent=probe","raw-bin=hi","trace=t1","x-forwarded-for=203.0.113.7, 127.0.0.1",)"
            R"("x-forwarded-host=gw.example:8080"],"peer":"ipv4:127.0.0.1:40000","hasDeadline":true})");
  // The call's own gRPC content type comes back under the Grpc-Metadata- prefix, so it does not
  // collide with the Content-Type of the JSON body.
  EXPECT_EQ(r.headers.Get("Grpc-Metadata-Content-Type"), "application/grpc");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");

  // The assignment replaces all the earlier headers. With no X-Forwarded-For to extend, the list
  // is just the peer's address, and an X-Forwarded-Host that is sent takes the place of the
  // request's host.
  row.headers = {{"X-Forwarded-Host", "front.example"}};
  EXPECT_THAT(std::string(serve(h, makeRequest(row)).Body()),
              HasSubstr(R"("x-forwarded-for=127.0.0.1","x-forwarded-host=front.example"],)"));
}

// Asks the failing test method for each error code in turn and checks the HTTP status and the
// body, which must still carry the original gRPC code.
TEST_F(Gateway, CodesBecomeHTTPStatuses) {
  const server::Handler h = tree(dispatcher_, true, true);
  // Pairs of gRPC code and HTTP status for the sixteen codes other than OK. The mapping is not one
  // to one: 3, 9 and 11 all give 400, 6 and 10 give 409, and 2, 13 and 15 give 500, so a caller
  // has to read "code" in the body to tell them apart.
  const std::pair<int, int> table[] = {{1, 408},  {2, 500},  {3, 400},  {4, 504},  {5, 404},  {6, 409},
                                       {7, 403},  {8, 429},  {9, 400},  {10, 409}, {11, 400}, {12, 501},
                                       {13, 500}, {14, 503}, {15, 500}, {16, 401}};
  for (const auto& [code, http] : table) {
    const std::string c = std::to_string(code);
    // A failure of the server is told to a caller the chain has not resolved in no more words.
    const std::string message = http == 500 ? "internal error" : R"(m\")";
    // The message holds a quote on purpose: %22 in the query decodes to one, and the JSON body
    // must escape it again as \". The three codes that map to 500 expect the fixed text instead.
    check(h, {"code " + c,
              "GET",
              "/api/v1/fail?code=" + c + "&message=m%22",
              {},
              "",
              http,
              R"({"code":)" + c + R"(,"message":")" + message + R"(","details":[]})"});
  }
}

// A preflight is answered by the CORS layer alone. The same OPTIONS request without an Origin is
// no preflight; the main table shows it going through to the gateway and coming back as 501.
TEST_F(Gateway, PreflightNeverReachesTheGateway) {
  const server::Handler h = tree(dispatcher_, true, true);
  // Origin together with Access-Control-Request-Method is what makes an OPTIONS request a
  // preflight; both are needed here.
  Row row{"preflight",
          "OPTIONS",
          "/api/v1/things",
          {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}},
          "",
          200,
          ""};
  const Response r = serve(h, makeRequest(row));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,POST,PUT,DELETE");
  // An error answer of the gateway carries the origin too.
  row.method = "GET";
  // "abc" is not a number, so this 400 is produced by the gateway, behind the CORS layer. The row
  // keeps its headers, so the Origin is still sent.
  row.target = "/api/v1/things/abc";
  const Response e = serve(h, makeRequest(row));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
}

// With REST off, the login and the status routes stay mounted. Other paths answer 404 as if they
// had never existed, not 501 or 503, so a caller cannot tell them from a mistyped path.
TEST_F(Gateway, WithoutTheRestFlagOnlyLoginAndStatus) {
  const server::Handler h = tree(dispatcher_, false, true);
  const Row rows[] = {
      {"status", "GET", "/api/v1/ping", {}, "", 200, R"({"status":"success","message":"alive"})"},
      {"login", "POST", "/api/oauth/token", {kForm}, "username=u", 200, "~\"access_token\":\"u:\""},
      {"others are not mounted",
       "GET",
       "/api/v1/things/1",
       {},
       "",
       404,
       R"({"code":5,"message":"Not Found","details":[]})"},
  };
  for (const Row& row : rows) check(h, row);
}

// The JSON encoding, counting the bodies it reads.
class CountingJSON final : public Marshaler {
 public:
  // Keeps a reference to the test's counter, so the counter must outlive each mux that holds this
  // marshaler.
  explicit CountingJSON(std::atomic<int>& reads) : reads_(reads) {}
  std::string_view ContentType() const override { return json_.ContentType(); }
  // Writing a reply is passed straight on and not counted: only reads of a request body matter to
  // the test.
  result::Kept<void, std::string> Marshal(const google::protobuf::Message& msg, std::string_view wire_tail,
                                          std::string& out) const override {
    return json_.Marshal(msg, wire_tail, out);
  }
  // The method is const, yet it may count, because `reads_` is a reference and constness does not
  // reach the object it refers to. The count goes up before decoding, so a body that fails to
  // parse counts as read too.
  result::Kept<void, std::string> Decode(std::string_view body, google::protobuf::Message& target) const override {
    ++reads_;
    return json_.Decode(body, target);
  }

 private:
  JSONPb json_;
  std::atomic<int>& reads_;
};

// A caller without a valid token costs its headers only: the chain refuses it before the body
// is read. A method that needs no token reads its body.
TEST_F(Gateway, ABodyIsReadOnlyOnceTheCallerIsAuthenticated) {
  // Declared before the mux, so it is destroyed after the marshaler that refers to it.
  std::atomic<int> reads{0};
  // The executor runs the work on the spot, on the calling thread, so a request has finished when
  // check() returns and the count can be compared without waiting. The mux is made with
  // make_shared because the class derives from enable_shared_from_this.
  auto mux = std::make_shared<ServeMux>(dispatcher_, "", [](std::function<void()> work) { work(); });
  mux->SetMarshaler("*", std::make_shared<CountingJSON>(reads));
  // Mounts just two methods, one that requires a token and one that does not. The mux is used
  // directly, without the tree around it, so the paths in the cases start at /v1 and /oauth and
  // not at /api.
  for (const auto& [descriptor, method] : MethodsOf(*dispatcher_)) {
    if (descriptor->full_name() == "gatewaytest.Guarded.Keep" || descriptor->full_name() == "gatewaytest.Login.Token")
      ASSERT_TRUE(mux->Handle(*descriptor, method));
  }
  // Taken after the loop, because the handler shares the routes as they are at this moment.
  const server::Handler h = mux->AsHandler();
  // Larger than what a listener's thread decodes itself, and slow to read if it were read.
  const std::string body = R"({"code":"kept","nameFirst":")" + std::string(1 << 20, 'x') + "\"}";
  // Signed with the same key and for the same user as bearer(), so its age is the only thing that
  // can make the chain refuse it.
  const std::string expired = server::IssueTokenAt("42", kTestTokenKey, 1000).value();
  // Adds to a Row what this test is about: the credentials sent and the exact number of body reads
  // expected.
  struct Case {
    std::string name, path, authorization;
    int status, reads;
    std::string want;
  };
  // The four refusals differ in their cause but must all leave the count at 0. The two accepted
  // calls must read exactly once, as a body decoded twice would cost double. The login case gets
  // the same body, which has no username or password, hence the token ":".
  const Case cases[] = {
      {"no token", "/v1/secret", "", 401, 0, "~Request unauthenticated with Bearer"},
      {"another scheme", "/v1/secret", "Basic YTpi", 401, 0, "~Request unauthenticated with Bearer"},
      {"a token that does not verify", "/v1/secret", "Bearer a.b.c", 401, 0, "~invalid auth token"},
      {"an expired token", "/v1/secret", "Bearer " + expired, 401, 0, "~token is expired"},
      {"a valid token", "/v1/secret", bearer(), 200, 1, "~\"code\":\"kept\""},
      {"a method that needs no token", "/oauth/token", "", 200, 1, "~\"accessToken\":\":\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by all cases, so it starts from zero for each one.
    reads = 0;
    Row row{c.name, "POST", c.path, {kJson}, body, c.status, c.want};
    // An empty value means that no Authorization header is sent at all, which is a different
    // request from one with an empty header.
    if (!c.authorization.empty()) row.headers.emplace_back("Authorization", c.authorization);
    check(h, row);
    EXPECT_EQ(reads.load(), c.reads);
  }
}

// With gRPC marked as unavailable the routes are still mounted and answer 503 with code 14, so a
// caller can tell a server that is off from a path that does not exist, which stays 404.
TEST_F(Gateway, WithoutAGrpcServerRoutesAnswerUnavailable) {
  // Tries a working dispatcher as well as none: the flag alone must be enough to make the routes
  // unavailable. The casts give both list elements the same type, which the loop over a braced
  // list needs.
  for (const server::Dispatcher* d :
       {static_cast<const server::Dispatcher*>(dispatcher_), static_cast<const server::Dispatcher*>(nullptr)}) {
    const server::Handler h = tree(d, true, false);
    check(h, {"status", "GET", "/api/v1/ping", {}, "", 503, "~\"code\":14,\"message\":\"connection error"});
    check(h, {"no route", "GET", "/api/v1/nothing", {}, "", 404, "~Not Found"});
  }
}

// The same tree behind real listeners, with curl as the client.
class GatewayOverListeners : public Gateway {
 protected:
  // Hides the base class's function of the same name, so the base set-up has to be called by hand,
  // and first: the handler below needs the dispatcher. A failed ASSERT returns from here and
  // leaves the later members null.
  static void SetUpTestSuite() {
    Gateway::SetUpTestSuite();
    dir_ = new fixtures::TempDir("mux_test");
    keys_ = new server::KeyPairFiles(server::MakeKeyPair(dir_->path()));
    auto pair = config::X509KeyPair(keys_->cert_pem, keys_->key_pem);
    ASSERT_TRUE(pair.has_value()) << pair.error().text;
    pair_ = new config::TLSKeyPair(std::move(*pair));
    listeners_ = new server::Listeners(2);
    const server::Handler h = tree(dispatcher_, true, true);
    // Port "0" lets the system pick a free one, so test runs do not clash; the call returns the
    // port actually bound.
    auto plain = listeners_->ListenHTTP("127.0.0.1", "0", h);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    auto tls = listeners_->ListenTLS("127.0.0.1", "0", *pair_, nullptr, h);
    ASSERT_TRUE(tls.has_value()) << tls.error().text;
    http_port_ = *plain;
    tls_port_ = *tls;
    // Started only after both listeners have been added and their ports stored.
    listeners_->Start();
  }
  // Frees in the reverse order of set-up. The listeners go first because they were given the key
  // pair and a handler that points at the dispatcher; the base tear-down, which releases the
  // dispatcher, comes last.
  static void TearDownTestSuite() {
    delete listeners_;
    delete pair_;
    delete keys_;
    delete dir_;
    Gateway::TearDownTestSuite();
  }

  // Runs curl and waits for it. The -w text puts a last line with status and HTTP version after
  // the body, so a ping over h2 prints its JSON and then "200 2". The generated certificate is
  // passed as the CA, so verification stays on, and curl's error messages are merged into the
  // output for the failure report.
  static fixtures::RunResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"-sS", "--cacert", keys_->cert.string(), "-w", "\n%{http_code} %{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixtures::Run(CURL_PROGRAM, argv, {.merge_stderr = true});
  }

  static inline fixtures::TempDir* dir_ = nullptr;
  static inline server::KeyPairFiles* keys_ = nullptr;
  static inline config::TLSKeyPair* pair_ = nullptr;
  static inline server::Listeners* listeners_ = nullptr;
  static inline unsigned short http_port_ = 0, tls_port_ = 0;
};

// The in-process tables cover the rules; this checks that they survive real connections, in both
// protocol versions and with curl's own encoding of forms.
TEST_F(GatewayOverListeners, CurlOverHTTP1AndH2) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(http_port_);
  const std::string tls = "https://localhost:" + std::to_string(tls_port_);
  // `args` also selects the HTTP version, and the loop below reads it back from there to decide
  // which listeners to try.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string want;  // body, then status and version
  };
  // The two HTTP/1.1 cases run against both listeners and the six h2 cases against TLS alone, ten
  // requests in all. The OPTIONS case sends no Origin, so it is not a preflight and must get the
  // gateway's 501.
  const Case cases[] = {
      {{"--http1.1"}, "/api/v1/ping", "{\"status\":\"success\",\"message\":\"alive\"}\n200 1.1"},
      {{"--http2"}, "/api/v1/ping", "{\"status\":\"success\",\"message\":\"alive\"}\n200 2"},
      {{"--http2"},
       "/api/v1/things/0x1F",
       "{\"id\":31,\"code\":\"\",\"nameFirst\":\"\",\"finger\":\"UNKNOWN_FINGER\",\"inner\":null}\n200 2"},
      {{"--http2"},
       "/api/v1/secret",
       "{\"code\":16,\"message\":\"Request unauthenticated with Bearer\",\"details\":[]}\n401 2"},
      {{"--http2", "-X", "PUT", "--data-binary", ""},
       "/api/v1/things/5",
       "{\"id\":5,\"data\":" + kEmptyThing + "}\n200 2"},
      {{"--http1.1", "--data-urlencode", "username=ana", "--data-urlencode", "password=x y"},
       "/api/oauth/token",
       "{\"access_token\":\"ana:x y\",\"token_type\":\"\",\"expires_in\":0,\"refresh_token\":\"\"}\n200 1.1"},
      {{"--http2", "--data-urlencode", "username=ana"},
       "/api/oauth/token",
       "{\"access_token\":\"ana:\",\"token_type\":\"\",\"expires_in\":0,\"refresh_token\":\"\"}\n200 2"},
      {{"--http2", "-X", "OPTIONS"},
       "/api/v1/things",
       "{\"code\":12,\"message\":\"Method Not Allowed\",\"details\":[]}\n501 2"},
  };
  for (const auto& c : cases) {
    for (const std::string& base : {plain, tls}) {
      const bool h2 = std::find(c.args.begin(), c.args.end(), "--http2") != c.args.end();
      if (h2 && base == plain) continue;  // h2 is offered on TLS only
      std::vector<std::string> args = c.args;
      // The URL goes last, so that args.back() names the failing request in the trace.
      args.push_back(base + c.path);
      SCOPED_TRACE(args.back());
      const fixtures::RunResult o = curl(args);
      EXPECT_EQ(o.exit_code, 0) << o.out;
      EXPECT_EQ(o.out, c.want);
    }
  }
}

// Calls that wait on the store hold every worker; a ping on other connections, over gRPC and
// over REST (h2 and HTTP/1.1), still answers at once, because it never waits for a worker.
TEST(OneTlsPort, ACallHeldInTheStoreDoesNotDelayAPing) {
  std::mutex store;  // held by the test: every caller lookup waits for it
  // Counts the lookups that have begun, not those that have finished; the test uses it to know
  // when the workers are stuck.
  std::atomic<int> waiting{0};
  // Locked before a server exists, so no lookup can slip through early.
  std::unique_lock held(store);
  auto dispatcher = api::testing::GatewayTestDispatcher(
      [&](std::uint32_t, std::int64_t) -> std::expected<model::PermissionMap, server::CallerError> {
        // Counted before the lock is tried. The other way round the count would stay at 0 while
        // the test holds the mutex, and the wait for 2 further down would never end.
        ++waiting;
        std::lock_guard pass(store);
        return model::PermissionMap{};
      });
  server::Listeners listeners(2);
  // Two workers, so two blocked calls use up the whole pool.
  server::Workers workers(2);
  // The gRPC host and the gateway factory below get the same pool. That is what lets calls of one
  // kind hold up the other, the situation this test needs.
  const server::GrpcHost grpc(*dispatcher, &workers);

  fixtures::TempDir dir("one_port_test");
  const server::KeyPairFiles keys = server::MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  ASSERT_TRUE(pair.has_value()) << pair.error().text;
  const server::GatewayFactory gateway = [&](const server::GatewayOptions& o) {
    return NewGateway(dispatcher.get(), o, api::testing::GatewayTestMounts(), workers.Executor());
  };
  const server::Handler h =
      middleware::AllowCORS(server::ConfigHTTP(gateway, true, false, emptyBox(), "127.0.0.1:8443", true));
  // Passing the gRPC host makes this one TLS port serve gRPC as well as REST.
  auto port = listeners.ListenTLS("127.0.0.1", "0", *pair, &grpc, h);
  ASSERT_TRUE(port.has_value()) << port.error().text;
  listeners.Start();
  const std::string target = "localhost:" + std::to_string(*port);
  // Channels with equal target and arguments may otherwise share a connection, and then the ping
  // would travel beside the held calls instead of on a connection of its own.
  auto channel = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return server::TlsTestChannel("localhost", *port, keys.cert_pem, args);
  };
  // Only builds the arguments, since some calls run in the background and others are waited for.
  // The time limit turns a request that is never answered into a failure instead of a test that
  // hangs.
  auto curl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-sS", "--max-time", "60", "--cacert", keys.cert.string(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };

  // Two held calls over gRPC and two over REST: more than there are workers.
  std::vector<std::thread> held_grpc;
  // Sized up front so that each thread writes its own element without a lock; the vector must not
  // grow while the threads run.
  std::vector<grpc::Status> held_status(2);
  for (int i = 0; i < 2; ++i) {
    // `i` is copied because the loop changes it while the thread may still be starting.
    held_grpc.emplace_back([&, i] {
      auto stub = gatewaytest::Guarded::NewStub(channel());
      grpc::ClientContext context;
      context.AddMetadata("authorization", bearer());
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      gatewaytest::Seen seen;
      held_status[i] = stub->Secret(&context, google::protobuf::Empty(), &seen);
    });
  }
  // These are started and left running, since they cannot finish until the mutex is released.
  // Together with the gRPC threads that makes four callers for two workers.
  std::vector<fixtures::Process> held_rest;
  for (int i = 0; i < 2; ++i)
    held_rest.push_back(fixtures::Process::Start(
        CURL_PROGRAM, curl({"--http2", "-H", "Authorization: " + bearer(), "https://" + target + "/api/v1/secret"})));
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  {
    // Sent while both workers are blocked. The mutex is released only later in this same function,
    // so a ping that needed a worker could never succeed; the 20 second deadline makes that case a
    // failure and not a deadlock.
    auto status = Rurove::api::status::Status::NewStub(channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    Rurove::model::Generic reply;
    const grpc::Status got = status->Ping(&context, google::protobuf::Empty(), &reply);
    EXPECT_TRUE(got.ok()) << got.error_code() << " " << got.error_message();
    EXPECT_EQ(reply.message(), "alive");
  }
  // The same over REST, with a new curl process and so a new connection for each version.
  for (const char* version : {"--http2", "--http1.1"}) {
    const fixtures::RunResult o =
        fixtures::Run(CURL_PROGRAM, curl({version, "https://" + target + "/api/v1/ping"}), {.merge_stderr = true});
    EXPECT_EQ(o.out, "{\"status\":\"success\",\"message\":\"alive\"}\n200") << version;
  }
  // Only the workers' two lookups have started: the other held calls still wait for a worker.
  EXPECT_EQ(waiting.load(), 2);

  // Has to come before the joins: the held calls wait for this mutex, and joining first would
  // block until their deadlines ran out.
  held.unlock();
  for (auto& t : held_grpc) t.join();
  // The held calls, including those that were still queued, must end well: they were delayed, not
  // dropped.
  for (const grpc::Status& s : held_status) EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  for (auto& p : held_rest) {
    const std::string out = p.ReadAll();
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(out, HasSubstr("\n200"));
  }
  // Stopped by hand because `listeners` was declared before the workers, the gRPC host and the
  // handler, and would otherwise be destroyed after the things it uses.
  listeners.Stop();
}

// Where the listener's REST calls run, as their gRPC calls do: a method that never blocks, with
// a small body, on the listener's thread the request arrived on, its reply given before the
// handler returns; a blocking one, or a large body, on the workers.
TEST(OneTlsPort, ACallThatNeverBlocksRunsWhereItArrived) {
  auto dispatcher = api::testing::GatewayTestDispatcher();
  server::Listeners listeners(2);
  // A single worker, so "ran on the workers" comes down to comparing with one thread id.
  server::Workers workers(1);
  std::promise<std::thread::id> worker;
  // The worker reports its own id through a small job. Waiting for the result also keeps the
  // promise alive until the job has set it.
  workers.Post([&] { worker.set_value(std::this_thread::get_id()); });
  const std::thread::id worker_thread = worker.get_future().get();

  fixtures::TempDir dir("inline_call_test");
  const server::KeyPairFiles keys = server::MakeKeyPair(dir.path());
  auto pair = config::X509KeyPair(keys.cert_pem, keys.key_pem);
  ASSERT_TRUE(pair.has_value()) << pair.error().text;
  const server::GatewayFactory gateway = [&](const server::GatewayOptions& o) {
    return NewGateway(dispatcher.get(), o, api::testing::GatewayTestMounts(), workers.Executor());
  };
  const server::Handler tree =
      middleware::AllowCORS(server::ConfigHTTP(gateway, true, false, emptyBox(), "127.0.0.1:8443", true));
  // What each request saw: the thread it arrived on, the one its reply came from, and whether
  // the reply came before the handler returned.
  struct Seen {
    std::thread::id arrived, replied;
    bool within = false;
  };
  // Guards `seen`, which is written on whichever thread gives the reply and read on the test's
  // thread.
  std::mutex mu;
  std::map<std::string, Seen> seen;
  // Wraps the real tree to observe it from outside: it notes the arriving thread, replaces the
  // reply with one that records and then passes the answer on, and marks when the handler has
  // returned. The X-Probe header tells the requests apart.
  const server::Handler probe = [&](Request request, server::Reply reply) {
    // Copied into a string of its own, as the request is moved away below while the key is still
    // needed in the reply.
    const std::string key(request.headers.Get("X-Probe"));
    // True while the handler is still running. It is shared because a reply from a worker may come
    // after this function has returned, when a local flag would be gone.
    auto inside = std::make_shared<std::atomic<bool>>(true);
    const std::thread::id arrived = std::this_thread::get_id();
    tree(std::move(request), server::Reply([&, key, inside, arrived, reply](Response&& r) {
           {
             std::lock_guard lock(mu);
             // Recorded before the answer is passed on. curl cannot finish until it has the
             // answer, so the entry is there by the time the test looks it up.
             seen[key] = {arrived, std::this_thread::get_id(), inside->load()};
           }
           reply(std::move(r));
         }));
    // A worker may well reply before this line runs, so `within` can be true for a call that was
    // handed over. That is why the test checks it for the inline cases only.
    inside->store(false);
  };
  auto port = listeners.ListenTLS("127.0.0.1", "0", *pair, nullptr, probe);
  ASSERT_TRUE(port.has_value()) << port.error().text;
  listeners.Start();
  const std::string base = "https://localhost:" + std::to_string(*port) + "/api/v1/";
  // One byte over the largest message that may be handled inline, the smallest size that must go
  // to a worker.
  const std::string large(server::Method::kInlineMessageBytes + 1, 'x');

  struct Case {
    std::string name, version, path;
    std::vector<std::string> extra;
    bool inline_call;
    std::string want;
  };
  const std::string alive = "{\"status\":\"success\",\"message\":\"alive\"}\n200";
  // The large ping shows that size alone moves a call to the workers: the method and its answer
  // are the same as in the first two cases. It needs -X GET because curl would turn a request with
  // data into a POST. The secret cases have small requests and move because of the method.
  const std::vector<Case> cases = {
      {"ping-h2", "--http2", "ping", {}, true, alive},
      {"ping-h1", "--http1.1", "ping", {}, true, alive},
      {"ping-large-body-h2", "--http2", "ping", {"-X", "GET", "--data-binary", large}, false, alive},
      {"secret-h2", "--http2", "secret", {"-H", "Authorization: " + bearer()}, false, "~\"user=42\""},
      {"secret-h1", "--http1.1", "secret", {"-H", "Authorization: " + bearer()}, false, "~\"user=42\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-sS", "--max-time",     "30", "--cacert",           keys.cert.string(),
                                     "-w",  "\n%{http_code}", "-H", "X-Probe: " + c.name, c.version};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(base + c.path);
    const fixtures::RunResult o = fixtures::Run(CURL_PROGRAM, args, {.merge_stderr = true});
    // The marker works as in check(), but here the output also ends with the status line, so a
    // partial match has to test for 200 separately.
    if (c.want.starts_with('~')) {
      EXPECT_THAT(o.out, HasSubstr(c.want.substr(1)));
      EXPECT_THAT(o.out, ::testing::EndsWith("\n200"));
    } else {
      EXPECT_EQ(o.out, c.want);
    }
    std::lock_guard lock(mu);
    // Checked before the lookup, since operator[] would insert an empty entry for a missing key
    // and the comparisons below would then fail without a clear cause.
    ASSERT_TRUE(seen.contains(c.name));
    const Seen& s = seen[c.name];
    // Holds for all cases: a request arrives on a listener's thread, whatever happens to it
    // afterwards.
    EXPECT_NE(s.arrived, worker_thread);
    if (c.inline_call) {
      EXPECT_EQ(s.replied, s.arrived);
      EXPECT_TRUE(s.within);
    } else {
      EXPECT_EQ(s.replied, worker_thread);
    }
  }
  // Stopped before the locals go out of scope: the probe refers to `mu`, `seen` and `tree`, which
  // were declared after the listeners and would be destroyed first.
  listeners.Stop();
}

}  // namespace
}  // namespace runtime
