// The dispatcher served over gRPC through the TLS port, with real clients: the C++ client and
// Debian's python3-grpcio.
#include "pkg/server/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Rurove/api/status/status.grpc.pb.h"
#include "api/authz.h"
#include "api/services.h"
#include "pkg/config/logger.h"
#include "pkg/server/dispatcher_test.grpc.pb.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/grpc_testing.h"
#include "pkg/server/status.h"
#include "pkg/server/token.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using servertest::ProbeReply;
using servertest::ProbeRequest;
using ::testing::MatchesRegex;

// The dispatcher checks tokens with this key and `bearer` signs with it, so the tests' tokens
// pass. A token signed with a different key is refused (the last case of the caller record test).
constexpr std::string_view kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";

// The API part of the permission map of the three seeded profiles: 1 may do everything, 2 is the
// group supervisor, any other profile has no rights.
ApiPermissions mapOfProfile(std::uint32_t profile) {
  // The values are sets of rights: 15 passes the READ, CREATE, UPDATE and DELETE rules below, 2
  // passes READ but not CREATE, and 0 passes none. Every key gets a value first, so a profile
  // without rights still has a complete map.
  ApiPermissions map;
  for (const char* key :
       {"usergroups", "users", "issues", "profiles", "policyaccounts", "policysecurities", "devicegroups", "devices",
        "version", "logs", "syncs", "duvivuvdatabases", "vez", "reportspresents", "reportssummaries"})
    map[key] = profile == 1 ? 15 : 0;
  // Runs after the loop and overwrites its zeros. Keys not named here stay 0, "devices" among
  // them, which is why user 2 may call UpdateThing but not DeleteThing.
  if (profile == 2) {
    map["users"] = 15;
    map["issues"] = 2;
    map["logs"] = 15;
    map["reportspresents"] = 15;
    map["reportssummaries"] = 15;
  }
  return map;
}

// Users 1, 2 and 3 have the profiles of the same numbers; user 50's lookup fails; no other user
// exists.
std::expected<model::PermissionMap, CallerError> fakePermissions(std::uint32_t user, std::int64_t) {
  // The two kinds of error take different ways out of the chain. NotFound becomes UNAUTHENTICATED
  // "user not found", while Failed becomes INTERNAL, whose text goes to the log and not to the
  // caller.
  if (user >= 1 && user <= 3) return model::PermissionMap{.api = mapOfProfile(user), .model = {}};
  if (user == 50) return std::unexpected(CallerError{CallerError::Kind::Failed, "database is locked"});
  return std::unexpected(CallerError{CallerError::Kind::NotFound, "cannot get userAccount row: no rows in result set"});
}

// The calls inside the dispatcher's `enter` handle now (Dispatcher::Options::enter).
thread_local int entered = 0;

// A service with one handler behind all its methods. The methods differ in nothing but their
// authorisation rules, so a different answer to the same request comes from the chain and not from
// the service.
class Probe {
 public:
  void Register(Dispatcher& registry) {
    const auto& svc = ServiceOf("servertest.Probe");
    // No rule is passed here, so each method gets its rule from Options::rules. "Unlisted" has
    // none there either and is therefore refused to everybody, even to the profile that may do
    // everything.
    for (const char* name : {"Open", "Protected", "ReadThing", "CreateThing", "UpdateThing", "DeleteThing", "Unlisted"})
      registry.Unary<ProbeRequest, ProbeReply>(svc.FindMethodByName(name), &Probe::Answer, this);
  }

  // The request scripts the outcome: an exception first, then a status with the given code,
  // otherwise an OK reply that reports what the chain put into the call.
  grpc::Status Answer(Call& call, const ProbeRequest& request, ProbeReply& reply) {
    if (request.throw_error()) throw std::runtime_error(request.text());
    // Code 0 does not return here: it falls through to the filled reply, so the OK case of a table
    // over all codes needs no branch of its own.
    if (request.code() != 0) return grpc::Status(static_cast<grpc::StatusCode>(request.code()), request.text());
    // Get gives a pointer that is null when the call carries no such value; the reply field then
    // stays empty instead of the handler failing.
    if (const auto* user = call.values.Get<std::string>(model::kContextKeyUserId)) reply.set_user_id(*user);
    if (const auto* token = call.values.Get<std::string>(model::kContextKeyToken)) reply.set_token(*token);
    // This is the deadline in force, whether the caller brought it or the dispatcher supplied it.
    // What the caller itself asked for is in `call.requested`.
    reply.set_has_deadline(call.deadline.has_value());
    reply.set_peer(call.peer);
    // The plain echo, replaced below for the text "where?" by "<handles entered> <minutes left>".
    // The minutes are rounded to the nearest, so 4 min 59.9 s left reads as 5 and the time the
    // call took on its way does not show.
    reply.set_text(request.text());
    // Where the handler stands: inside the handles entered on its thread, so long before its deadline.
    if (request.text() == "where?" && call.deadline)
      reply.set_text(
          std::to_string(entered) + " " +
          std::to_string(
              std::chrono::round<std::chrono::minutes>(*call.deadline - std::chrono::system_clock::now()).count()));
    return grpc::Status::OK;
  }
};

// Starts from the API's own table because the fixture registers the API services on the same
// dispatcher, and a method without a rule is refused. The Probe rules come on top, under three
// different keys, so that one profile can pass some and fail others.
std::vector<AuthzRule> testRules() {
  std::vector<AuthzRule> rules(api::AuthzTable().begin(), api::AuthzTable().end());
  rules.push_back(NeedsNothing("/servertest.Probe/Open"));
  rules.push_back(NeedsToken("/servertest.Probe/Protected"));
  rules.push_back(NeedsPermission("/servertest.Probe/ReadThing", "issues", kRead));
  rules.push_back(NeedsPermission("/servertest.Probe/CreateThing", "issues", kCreate));
  rules.push_back(NeedsPermission("/servertest.Probe/UpdateThing", "users", kUpdate));
  rules.push_back(NeedsPermission("/servertest.Probe/DeleteThing", "devices", kDelete));
  return rules;
}

Rurove::model::Connections endpoints() {
  Rurove::model::Connections c;
  for (const char* key : {"http", "https", "grpc"}) (*c.mutable_endpoints())[key].set_host("localhost");
  return c;
}

// Each test gets its own dispatcher, TLS port, client channel and log folder. Calls travel the
// whole way through gRPC, and the tests then read the answer on the client side and the request
// log from the file.
class GrpcHost : public ::testing::Test {
 protected:
  // The logger is set up first so that everything the server writes lands in this test's folder.
  // Level Info is needed because finished calls with code OK are logged at "info", and the tests
  // count those lines too.
  void SetUp() override {
    config::LoggerSettings settings;
    settings.level = "Info";
    auto applied = config::SetLogger(settings, {}, folder_.string());
    ASSERT_TRUE(applied.has_value()) << applied.error();

    Dispatcher::Options options;
    options.token_key = std::string(kKey);
    options.rules = testRules();
    options.permissions = &fakePermissions;
    // `deadline_` and `enter_` are read once, here. A derived fixture has to set them in its
    // constructor; after SetUp a change has no effect on the dispatcher.
    options.deadline = deadline_;
    options.enter = enter_;
    dispatcher_ = std::make_unique<Dispatcher>(std::move(options));
    // Registration is complete before the port is opened on the next lines, so no call can meet a
    // half-filled method table.
    api::Register(*dispatcher_, {.connections = endpoints});
    // The registered handlers hold a plain pointer to the Probe, so it must live as long as the
    // dispatcher. Keep takes the ownership and returns a reference, which lets the same statement
    // register it.
    dispatcher_->Keep(std::make_unique<Probe>()).Register(*dispatcher_);
    port_ = std::make_unique<GrpcTestPort>(*dispatcher_);
    channel_ = port_->Channel();
    probe_ = servertest::Probe::NewStub(channel_);
    status_ = Rurove::api::status::Status::NewStub(channel_);
  }

  // Takes down in reverse order of use: stubs, then their channel, then the port, and the
  // dispatcher last, since the port was given a reference to it. The logger is set anew once no
  // server is left that writes to this test's folder.
  void TearDown() override {
    probe_.reset();
    status_.reset();
    channel_.reset();
    port_.reset();
    dispatcher_.reset();
    config::InitLogger();
  }

  // The request-log lines written so far.
  std::vector<nlohmann::json> requestLines() const {
    // Reads the file from its start on each call, so the lines of earlier calls in the same test
    // are included: compare with an earlier count or take the last one. Tests call this as soon as
    // the client has its answer, which requires the chain to write the line before the answer goes
    // out.
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / "error.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      // A line without "msg" counts as an empty text and is skipped. A line that is not JSON makes
      // parse throw and fails the test, so the log format is checked along the way.
      if (j.value("msg", "").starts_with("finished unary call")) out.push_back(std::move(j));
    }
    return out;
  }
  // Unfiltered, for lines that do not belong to a finished call, such as those of the gRPC
  // library.
  std::vector<nlohmann::json> allLines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / "error.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // A call as user 1, whose profile may do everything.
  grpc::Status callProbe(const std::string& method, const ProbeRequest& request, ProbeReply* reply) {
    return callProbe(method, request, reply, bearer(1));
  }
  // A call with the given authorization value; none when empty.
  grpc::Status callProbe(const std::string& method, const ProbeRequest& request, ProbeReply* reply,
                         const std::string& authorization) {
    // A ClientContext serves a single call in gRPC, so each call makes a new one.
    grpc::ClientContext context;
    // An empty value sends no header at all, which is a different case from a header with an empty
    // value.
    if (!authorization.empty()) context.AddMetadata("authorization", authorization);
    if (method == "Open") return probe_->Open(&context, request, reply);
    if (method == "Protected") return probe_->Protected(&context, request, reply);
    if (method == "ReadThing") return probe_->ReadThing(&context, request, reply);
    if (method == "CreateThing") return probe_->CreateThing(&context, request, reply);
    if (method == "UpdateThing") return probe_->UpdateThing(&context, request, reply);
    if (method == "DeleteThing") return probe_->DeleteThing(&context, request, reply);
    // Takes every name not matched above, so a misspelt method name in a test turns into a call of
    // Unlisted and shows up as PERMISSION_DENIED.
    return probe_->Unlisted(&context, request, reply);
  }

  // The token's subject is the user id in decimal, which the chain turns back into a number to
  // load the caller. The check is an EXPECT because an ASSERT needs a function that returns void;
  // if issuing fails, the result is "Bearer " without a token.
  static std::string bearer(std::uint32_t user) {
    auto token = IssueToken(std::to_string(user), kKey);
    EXPECT_TRUE(token.has_value());
    return "Bearer " + token.value_or("");
  }

  // The dispatcher's deadline for a call without one, and what it enters for a call.
  std::chrono::milliseconds deadline_{0};
  std::function<std::shared_ptr<void>(const Call&)> enter_;
  // Must stay declared before `folder_`, which is initialised from its path: members are
  // initialised in the order of their declaration.
  fixtures::TempDir tmp_{"dispatcher_test"};
  const fs::path folder_ = tmp_.path();
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<GrpcTestPort> port_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<servertest::Probe::Stub> probe_;
  std::unique_ptr<Rurove::api::status::Status::Stub> status_;
};

// Tries no header, a malformed token under the right scheme, and another scheme. All three must
// reach the handler, so a client with a stale token can still see whether the server is alive.
TEST_F(GrpcHost, PingNeedsNoTokenAndIgnoresABadOne) {
  for (const std::string authorization : {"", "Bearer not.a.token", "Basic x"}) {
    grpc::ClientContext context;
    if (!authorization.empty()) context.AddMetadata("authorization", authorization);
    Rurove::model::Generic reply;
    const grpc::Status got = status_->Ping(&context, google::protobuf::Empty(), &reply);
    ASSERT_TRUE(got.ok()) << authorization << ": " << got.error_message();
    EXPECT_EQ(reply.status(), "success");
    EXPECT_EQ(reply.message(), "alive");
  }
}

TEST_F(GrpcHost, AProtectedCallWithoutTokenIsRefusedAndLoggedAtInfo) {
  ProbeReply reply;
  const grpc::Status got = callProbe("Protected", {}, &reply, "");
  EXPECT_EQ(got.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The word at the end is the scheme the dispatcher expects, here the default of Options::scheme.
  EXPECT_EQ(got.error_message(), "Request unauthenticated with Bearer");

  const auto lines = requestLines();
  // One call gives exactly one request line, also when the token check refuses it before
  // authorisation and handler.
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["msg"], "finished unary call with code Unauthenticated");
  EXPECT_EQ(line["system"], "grpc");
  EXPECT_EQ(line["span.kind"], "server");
  EXPECT_EQ(line["grpc.service"], "servertest.Probe");
  EXPECT_EQ(line["grpc.method"], "Protected");
  EXPECT_EQ(line["grpc.code"], "Unauthenticated");
  // The log wraps the status in "rpc error: code = ... desc = ..." while the client receives the
  // bare message.
  EXPECT_EQ(line["error"], "rpc error: code = Unauthenticated desc = Request unauthenticated with Bearer");
  EXPECT_TRUE(line["grpc.time_ms"].is_number()) << line.dump();
  // Accepts "Z" as well as a numeric offset, so the test does not depend on the time zone of the
  // machine.
  EXPECT_THAT(line["grpc.start_time"].get<std::string>(),
              MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$)"));
  EXPECT_FALSE(line.contains("grpc.request.deadline"));
}

TEST_F(GrpcHost, TheResultCodeChoosesTheLevelOfTheLine) {
  struct Case {
    int code;
    const char* name;
    const char* level;
  };
  // Covers each gRPC code from 0 to 16. Outcomes put down to the client or harmless are "info",
  // failures of the server's own such as Unknown, Unimplemented, Internal and DataLoss are
  // "error", and the rest are "warning".
  const Case cases[] = {
      {0, "OK", "info"},
      {1, "Canceled", "info"},
      {2, "Unknown", "error"},
      {3, "InvalidArgument", "info"},
      {4, "DeadlineExceeded", "warning"},
      {5, "NotFound", "info"},
      {6, "AlreadyExists", "info"},
      {7, "PermissionDenied", "warning"},
      {8, "ResourceExhausted", "warning"},
      {9, "FailedPrecondition", "warning"},
      {10, "Aborted", "warning"},
      {11, "OutOfRange", "warning"},
      {12, "Unimplemented", "error"},
      {13, "Internal", "error"},
      {14, "Unavailable", "warning"},
      {15, "DataLoss", "error"},
      {16, "Unauthenticated", "info"},
  };
  // Uses Open, which needs no rights, so the code in the request is what comes back and
  // authorisation cannot put its own in the way.
  for (const Case& c : cases) {
    ProbeRequest request;
    request.set_code(c.code);
    request.set_text("answer");
    ProbeReply reply;
    const grpc::Status got = callProbe("Open", request, &reply);
    EXPECT_EQ(static_cast<int>(got.error_code()), c.code);
    const auto lines = requestLines();
    ASSERT_FALSE(lines.empty());
    // The log grows with each case, so the line of the call just made is the last one.
    const auto& line = lines.back();
    EXPECT_EQ(line["msg"], std::string("finished unary call with code ") + c.name) << c.code;
    EXPECT_EQ(line["grpc.code"], c.name);
    EXPECT_EQ(line["level"], c.level) << c.name;
    EXPECT_EQ(line.contains("error"), c.code != 0) << c.name;
  }
  // Guards against a second line for some code, which looking at the last line alone would miss.
  EXPECT_EQ(requestLines().size(), std::size(cases));
}

TEST_F(GrpcHost, AThrowingHandlerAnswersInternalAndTheServerGoesOn) {
  // The failure's text goes to a caller the chain resolved; one not yet known (a method that
  // looks up nobody, whatever token it was sent) learns only that the server failed. The log has
  // it all.
  struct Case {
    const char* method;
    std::string authorization;
    const char* answered;
  };
  const Case cases[] = {
      {"Protected", bearer(1), "boom: the handler failed"},
      {"Open", bearer(1), "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The count before this case: 0 in the first round and 2 in the second, as each round makes
    // two calls. The indexes `before` and `before + 1` below are therefore this round's failing
    // and following call.
    const std::size_t before = requestLines().size();
    ProbeRequest boom;
    boom.set_throw_error(true);
    boom.set_text("boom: the handler failed");
    ProbeReply reply;
    const grpc::Status got = callProbe(c.method, boom, &reply, c.authorization);
    EXPECT_EQ(got.error_code(), grpc::StatusCode::INTERNAL);
    // Both calls carry the same valid token. Protected has a rule that needs the caller, so the
    // chain has resolved it and shows the text; Open has a rule that needs nothing, so the caller
    // stays unknown.
    EXPECT_EQ(got.error_message(), c.answered);

    ProbeRequest next;
    next.set_text("still here");
    // The same method is called again at once, to show that the exception ended one call and not
    // the thread or the server.
    ASSERT_TRUE(callProbe(c.method, next, &reply, c.authorization).ok());
    EXPECT_EQ(reply.text(), "still here");

    const auto lines = requestLines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before]["level"], "error");
    EXPECT_EQ(lines[before]["grpc.code"], "Internal");
    EXPECT_EQ(lines[before]["error"], "rpc error: code = Internal desc = boom: the handler failed");
    EXPECT_EQ(lines[before + 1]["grpc.code"], "OK");
  }
}

TEST_F(GrpcHost, TheDeadlineIsLoggedOnlyWhenTheCallHasOne) {
  ProbeReply reply;
  ASSERT_TRUE(callProbe("Open", {}, &reply).ok());
  // The fixture's deadline is zero here, which gives a call without a deadline none at all;
  // GrpcHostWithDeadline covers the other setting.
  EXPECT_FALSE(reply.has_deadline());

  grpc::ClientContext context;
  context.AddMetadata("authorization", bearer(1));
  const auto deadline = std::chrono::system_clock::now() + std::chrono::hours(2);
  context.set_deadline(deadline);
  ASSERT_TRUE(probe_->Open(&context, {}, &reply).ok());
  EXPECT_TRUE(reply.has_deadline());

  const auto lines = requestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].contains("grpc.request.deadline"));
  ASSERT_TRUE(lines[1].contains("grpc.request.deadline"));
  const std::string logged = lines[1]["grpc.request.deadline"];
  EXPECT_THAT(logged,
              MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$)"));
  // Comparing the texts works because both have the same layout from year down to second, so their
  // alphabetical order is their order in time as long as the offset is the same.
  EXPECT_GT(logged, lines[1]["grpc.start_time"].get<std::string>()) << "two hours after the start, same zone";
}

// A call without a deadline gets the server's; one with its own keeps it. Only the caller's
// is logged. The handler runs inside what the dispatcher enters for the call, on its thread.
class GrpcHostWithDeadline : public GrpcHost {
 protected:
  // Set in the constructor because GoogleTest runs SetUp, which copies both into the dispatcher's
  // options, right after it.
  GrpcHostWithDeadline() {
    deadline_ = std::chrono::minutes(5);
    enter_ = [](const Call& call) -> std::shared_ptr<void> {
      // The server's deadline has to be filled in before `enter` is called, since layers below the
      // chain learn it from there.
      EXPECT_TRUE(call.deadline.has_value());
      ++entered;
      // A shared_ptr made with a deleter runs it even for a null pointer, so the handle carries no
      // object and just counts down when dropped. `entered` is thread-local: the handle must be
      // dropped on the thread that entered it, or the counts of two threads go wrong.
      return std::shared_ptr<void>(nullptr, [](void*) { --entered; });
    };
  }
};

TEST_F(GrpcHostWithDeadline, ACallWithoutADeadlineHasTheServersAndLogsNone) {
  ProbeRequest where;
  where.set_text("where?");
  ProbeReply reply;
  ASSERT_TRUE(callProbe("Protected", where, &reply).ok());
  // One handle is entered around the handler, and the server's five minutes are left.
  EXPECT_EQ(reply.text(), "1 5");

  grpc::ClientContext context;
  context.AddMetadata("authorization", bearer(1));
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(2));
  ASSERT_TRUE(probe_->Protected(&context, where, &reply).ok());
  // The caller's two hours stand and are not cut to the server's five minutes. The count is 1
  // again, so a handle left over from the first call on the same thread would show as 2.
  EXPECT_EQ(reply.text(), "1 120");

  const auto lines = requestLines();
  ASSERT_EQ(lines.size(), 2u);
  // The first call ran under a deadline too, but one the server gave it, and the log names what
  // the caller asked for.
  EXPECT_FALSE(lines[0].contains("grpc.request.deadline"));
  EXPECT_TRUE(lines[1].contains("grpc.request.deadline"));
}

TEST_F(GrpcHost, AnOversizedRequestIsRefusedBeforeTheChain) {
  ProbeRequest big;
  // The payload alone is 4194305 bytes, one more than 4 MiB, so the message is too large whatever
  // its framing adds.
  big.set_payload(std::string(4 * 1024 * 1024 + 1, 'x'));
  ProbeReply reply;
  const grpc::Status got = callProbe("Open", big, &reply);
  EXPECT_EQ(got.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << got.error_message();
  // No request line, because the transport refuses the message and the chain never sees the call.
  EXPECT_TRUE(requestLines().empty());

  ProbeRequest fits;
  // The 64 bytes leave room for the field's tag and the four bytes of its length, so the whole
  // message stays just under 4 MiB. Together the two sizes pin the limit from both sides.
  fits.set_payload(std::string(4 * 1024 * 1024 - 64, 'x'));
  ASSERT_TRUE(callProbe("Open", fits, &reply).ok());
  EXPECT_EQ(requestLines().size(), 1u);
}

TEST_F(GrpcHost, AnUnknownMethodIsUnimplementedWithoutALogLine) {
  // The generated stubs have no function for a method that does not exist, so the call is made by
  // its path with raw bytes.
  grpc::GenericStub generic(channel_);
  struct Case {
    const char* method;
    const char* text;
  };
  // The first path names a registered service and the second one does not; the answers are worded
  // differently, so a client can tell a missing method from a missing service.
  for (const Case& c : {Case{"/servertest.Probe/Nope", "unknown method Nope for service servertest.Probe"},
                        Case{"/nowhere.Gone/Ping", "unknown service nowhere.Gone"}}) {
    grpc::ClientContext context;
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    grpc::Status got;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The callback runs on a thread of the gRPC library, hence the mutex and the wait below.
    generic.UnaryCall(&context, c.method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      got = std::move(s);
      done = true;
      // Notified while the lock is held: `cv` and `mu` live on the waiting thread's stack and go
      // away soon after it sees `done`, which it cannot do before this lock is released.
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    // The predicate covers an answer that arrives before the wait begins, when the notification
    // has already passed.
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(got.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(got.error_message(), c.text);
  }
  EXPECT_TRUE(requestLines().empty());
}

TEST_F(GrpcHost, AuthorisationFollowsTheCallersProfile) {
  struct Case {
    std::uint32_t user;
    const char* method;
    grpc::StatusCode code;
  };
  using enum grpc::StatusCode;
  // ReadThing and CreateThing share the key "issues", so for profile 2, whose value there is 2,
  // one passes and the other fails: it is the single right that counts and not the key. Protected
  // needs a caller that exists but no right, so profile 3 passes it.
  const Case cases[] = {
      // Profile 1: everything; a method without a rule: nobody.
      {1, "ReadThing", OK},
      {1, "CreateThing", OK},
      {1, "UpdateThing", OK},
      {1, "DeleteThing", OK},
      {1, "Protected", OK},
      {1, "Unlisted", PERMISSION_DENIED},
      // Profile 2: "issues" READ only, "users" all, "devices" nothing.
      {2, "ReadThing", OK},
      {2, "CreateThing", PERMISSION_DENIED},
      {2, "UpdateThing", OK},
      {2, "DeleteThing", PERMISSION_DENIED},
      {2, "Protected", OK},
      {2, "Unlisted", PERMISSION_DENIED},
      // Profile 3: no rights, but a valid caller.
      {3, "ReadThing", PERMISSION_DENIED},
      {3, "CreateThing", PERMISSION_DENIED},
      {3, "UpdateThing", PERMISSION_DENIED},
      {3, "DeleteThing", PERMISSION_DENIED},
      {3, "Protected", OK},
      {3, "Unlisted", PERMISSION_DENIED},
      // A token whose user is gone.
      {99, "Protected", UNAUTHENTICATED},
      {99, "ReadThing", UNAUTHENTICATED},
      // The lookup itself failing.
      {50, "Protected", INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user) + " " + c.method);
    ProbeReply reply;
    const grpc::Status got = callProbe(c.method, {}, &reply, bearer(c.user));
    EXPECT_EQ(got.error_code(), c.code) << got.error_message();
    // A lookup that failed tells the caller, still unknown, nothing of why; the log does.
    const std::string text = c.code == OK                  ? ""
                             : c.code == PERMISSION_DENIED ? "permission denied"
                             : c.code == UNAUTHENTICATED   ? "user not found"
                                                           : "internal error";
    // The caller learns neither which right is missing nor whether a rule exists: Unlisted answers
    // the same text as a lack of rights.
    EXPECT_EQ(got.error_message(), text);
    if (c.code == INTERNAL)
      EXPECT_EQ(requestLines().back()["error"], "rpc error: code = Internal desc = database is locked");
    // The reply is new in each round, so an empty user id shows that the handler did not run for a
    // refused call.
    EXPECT_EQ(reply.user_id(), c.code == OK ? std::to_string(c.user) : "");
  }
}

TEST_F(GrpcHost, TheTokenCheckRunsBeforeAuthorisation) {
  ProbeReply reply;
  // Unlisted is refused to everybody, so PERMISSION_DENIED would be the answer if authorisation
  // came first; UNAUTHENTICATED shows that the token was judged before it.
  const grpc::Status got = callProbe("Unlisted", {}, &reply, "Bearer x.y.z");
  EXPECT_EQ(got.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(got.error_message(), ::testing::StartsWith("invalid auth token: "));

  // A passing call carries the raw token and the user id in its context.
  const std::string authorization = bearer(2);
  ASSERT_TRUE(callProbe("Protected", {}, &reply, authorization).ok());
  EXPECT_EQ("Bearer " + reply.token(), authorization);
  EXPECT_EQ(reply.user_id(), "2");
}

TEST_F(GrpcHost, TheLibrarysLogLinesReachTheProcessLogger) {
  gpr_log(GPR_ERROR, "library says %d", 42);
  // Searches all lines instead of taking the last, since the library and the server may write
  // others around it.
  bool found = false;
  for (const auto& line : allLines()) {
    if (line.value("msg", "") != "library says 42") continue;
    found = true;
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["system"], "system");
  }
  EXPECT_TRUE(found);
}

// An independent gRPC peer on the port.
TEST_F(GrpcHost, PythonGrpcCallsPingOnARealPort) {
  // Skips when the interpreter is missing. An interpreter without the grpc module does not skip:
  // the import fails and the exit code check below reports it.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const fs::path cert = folder_ / "cert.pem";
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before Python opens it; the script below is written the same way.
  std::ofstream(cert) << port_->CertificatePem();
  const fs::path script = folder_ / "ping.py";
  // Given no serializers, grpcio passes bytes through unchanged: b"" is an empty request and the
  // hex output is the reply's wire form. The Ping stands outside the try, so its failure ends the
  // script with a non-zero exit code.
  std::ofstream(script) << R"(import sys
import grpc
creds = grpc.ssl_channel_credentials(root_certificates=open(sys.argv[2], "rb").read())
channel = grpc.secure_channel("127.0.0.1:" + sys.argv[1], creds)
reply = channel.unary_unary("/Rurove.api.status.Status/Ping")(b"", timeout=30)
print(reply.hex())
try:
    channel.unary_unary("/servertest.Probe/Protected")(b"", timeout=30)
    print("no error")
except grpc.RpcError as e:
    print(e.code().name + " " + e.details())
)";
  const auto run = fixtures::Run("/usr/bin/python3", {script.string(), std::to_string(port_->port()), cert.string()},
                                 {.merge_stderr = true});
  const std::string& output = run.out;
  ASSERT_EQ(run.exit_code, 0) << output;

  // Builds the expected reply with the C++ message class, so the test compares wire bytes and not
  // a text that Python decoded.
  Rurove::model::Generic alive;
  alive.set_status("success");
  alive.set_message("alive");
  std::string hex;
  // The byte is read as unsigned because a negative char would be widened with its sign: 0x80
  // would print as ffffff80 and not as 80. `two` holds two digits and the closing NUL.
  for (unsigned char ch : alive.SerializeAsString()) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  // The standard error output is merged into this text, so a warning printed by Python would fail
  // the comparison as well, and be shown.
  EXPECT_EQ(output, hex + "\nUNAUTHENTICATED Request unauthenticated with Bearer\n");
}

// The caller record: resolved by the chain once per call, before the handler, from the token's
// subject (a decimal user id of 32 bits) and one load of the whole permission map.
TEST(CallerRecord, TheChainResolvesTheCallerOnce) {
  // Chosen together with the subject 4294967303 below, which is 2^32 + 7: cut down to 32 bits it
  // would be this very user.
  constexpr std::uint32_t kUser = 7;
  const model::PermissionMap seven{.api = mapOfProfile(2), .model = {{"usergroups", {{0, 0}, {4, 15}}}}};
  // Counts the loads of the permission map for one call; `reply` sets it back to 0 before each.
  int loads = 0;
  Dispatcher::Options options;
  options.token_key = std::string(kKey);
  options.rules = testRules();
  options.permissions = [&](std::uint32_t user, std::int64_t) -> std::expected<model::PermissionMap, CallerError> {
    ++loads;
    if (user == kUser) return seven;
    return std::unexpected(CallerError{CallerError::Kind::NotFound, "cannot get user row: no rows in result set"});
  };
  // There is no port here. Invoke hands back the finished reply, so `seen` and `loads` can be read
  // as soon as it returns.
  Dispatcher dispatcher(std::move(options));
  std::optional<model::Caller> seen;
  const auto& svc = ServiceOf("servertest.Probe");
  for (const char* name : {"Open", "Protected", "UpdateThing"}) {
    dispatcher.Generic(svc.FindMethodByName(name),
                       [&](Call& call, const google::protobuf::Message&, google::protobuf::Message&) {
                         // Copies the caller, because the Call belongs to the chain and is gone
                         // once Invoke returns.
                         seen = call.caller;
                         return grpc::Status::OK;
                       });
  }
  auto reply = [&](const std::string& method, const std::string& authorization) {
    // Clears what the previous call left, so a caller found afterwards was resolved by this one.
    seen.reset();
    loads = 0;
    Metadata metadata;
    metadata.emplace("authorization", authorization);
    return dispatcher.Invoke("/servertest.Probe/" + method, ProbeRequest(), std::move(metadata), "", std::nullopt);
  };
  auto call = [&](const std::string& method, const std::string& subject) {
    return reply(method, "Bearer " + IssueToken(subject, kKey).value()).status;
  };

  for (const char* method : {"Protected", "UpdateThing"}) {
    SCOPED_TRACE(method);
    const grpc::Status s = call(method, std::to_string(kUser));
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->user_id, kUser);
    EXPECT_EQ(seen->permissions.api, seven.api);
    EXPECT_EQ(seen->permissions.model, seven.model);
    // UpdateThing needs a right and Protected none, yet both cost one load: authorisation and
    // handler share the same caller record.
    EXPECT_EQ(loads, 1);
  }
  // A method that needs no caller loads nothing and carries none.
  ASSERT_TRUE(call("Open", std::to_string(kUser)).ok());
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(loads, 0);

  // A subject that is no user id of 32 bits names nobody, and no map is loaded for it; one past
  // 32 bits is not cut down to the user it would wrap to.
  for (const std::string subject :
       {"abc", "", "-7", "+7", "7 ", " 7", "0x7", "4294967303", "99999999999999999999999"}) {
    SCOPED_TRACE("subject \"" + subject + "\"");
    const grpc::Status s = call("Protected", subject);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s.error_message(), "user not found");
    EXPECT_FALSE(seen.has_value());
    // The answer alone would not tell: the loader refuses an unknown user with the same text. That
    // it was not called shows that the subject was rejected before any lookup.
    EXPECT_EQ(loads, 0);
  }

  // The reply tells whether the call's token check passed, whatever the call's answer, for the
  // transport's mark of an authenticated connection.
  struct Case {
    std::string method, authorization;
    bool authenticated;
  };
  // The mark is not the same as success. Open with a bogus token answers OK but counts as
  // unauthenticated, and a correctly signed token with the subject "abc" does not count either, as
  // it names no user.
  const Case cases[] = {
      {"Protected", "Bearer " + IssueToken(std::to_string(kUser), kKey).value(), true},
      {"Open", "Bearer " + IssueToken(std::to_string(kUser), kKey).value(), true},
      {"Protected", "Bearer bogus", false},
      {"Open", "Bearer bogus", false},
      {"Protected", "", false},
      {"Protected", "Bearer " + IssueToken("abc", kKey).value(), false},
      {"Protected", "Bearer " + IssueToken(std::to_string(kUser), "another key").value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with \"" + c.authorization.substr(0, 20) + "\"");
    EXPECT_EQ(reply(c.method, c.authorization).authenticated, c.authenticated);
  }
}

// The named stage runs after authorisation and the service's own earlier checks, and around the
// handler, only for a method whose rule names the person it reaches; a refusal is the call's
// answer and what follows never runs.
TEST(NamedStage, RunsAroundTheHandlerOfAMethodThatNamesAPerson) {
  Dispatcher::Options options;
  options.token_key = std::string(kKey);
  // The last argument names the request field that holds the person, here "text", and arrives at
  // the stage as `rule.person`. The rule for CreateThing leaves it out, so that method has no
  // named stage.
  options.rules = {NeedsPermission("/servertest.Probe/UpdateThing", "users", kUpdate, {}, "text"),
                   NeedsPermission("/servertest.Probe/CreateThing", "issues", kCreate)};
  options.permissions = [](std::uint32_t, std::int64_t) -> std::expected<model::PermissionMap, CallerError> {
    return model::PermissionMap{.api = {{"users", kUpdate}, {"issues", kCreate}}, .model = {}};
  };
  Dispatcher dispatcher(std::move(options));
  // Each part of the chain appends its step, so comparing the whole list checks the order and also
  // that nothing else ran.
  std::vector<std::string> steps;
  dispatcher.SetNamedStage([&](Call& call, const AuthzRule& rule, const google::protobuf::Message& request,
                               const std::function<grpc::Status()>& handler) {
    EXPECT_TRUE(call.caller.has_value());  // after authorisation
    steps.push_back("stage " + std::string(rule.person) + "=" + static_cast<const ProbeRequest&>(request).text());
    // Returning without calling `handler` is how the stage refuses: neither the handler's step nor
    // "after" is recorded.
    if (static_cast<const ProbeRequest&>(request).text() == "refused") return PermissionDenied();
    // Set before the handler runs, so that Holds(7) is true inside it. The number is fixed and
    // does not come from the request.
    call.held = {7};
    grpc::Status s = handler();
    // Recorded after the handler has returned but still inside the stage, which shows that a hold
    // spans the whole handler.
    steps.push_back("after");
    return s;
  });
  const auto& svc = ServiceOf("servertest.Probe");
  for (const char* name : {"UpdateThing", "CreateThing"}) {
    dispatcher.Generic(svc.FindMethodByName(name),
                       [&](Call& call, const google::protobuf::Message&, google::protobuf::Message&) {
                         steps.push_back(std::string("handler ") + (call.Holds(7) ? "holding" : "alone"));
                         return grpc::Status::OK;
                       });
  }
  // Has to come after the registration above, since it throws for a method that is not registered.
  dispatcher.BeforeNamedStage("/servertest.Probe/UpdateThing", [&](Call&, const google::protobuf::Message& request) {
    steps.push_back("before");
    if (static_cast<const ProbeRequest&>(request).text() == "early")
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "");
    return grpc::Status::OK;
  });
  auto call = [&](const std::string& method, const std::string& text) {
    steps.clear();
    Metadata metadata;
    // Any user id would do, as the permissions above are the same for every user.
    metadata.emplace("authorization", "Bearer " + IssueToken("3", kKey).value());
    ProbeRequest request;
    request.set_text(text);
    return dispatcher.Invoke("/servertest.Probe/" + method, request, std::move(metadata), "", std::nullopt).status;
  };
  EXPECT_TRUE(call("UpdateThing", "7").ok());
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "stage text=7", "handler holding", "after"}));
  const grpc::Status refused = call("UpdateThing", "refused");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "stage text=refused"}));
  // The service's own earlier refusal comes first.
  EXPECT_EQ(call("UpdateThing", "early").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(steps, (std::vector<std::string>{"before"}));
  EXPECT_TRUE(call("CreateThing", "7").ok());
  // The earlier check was set for UpdateThing alone and this rule names no person, so the handler
  // runs straight after authorisation and holds nobody.
  EXPECT_EQ(steps, (std::vector<std::string>{"handler alone"}));
}

// Memory that replies took goes back to the system whatever the size of each: many small bodies
// released together are given back as one large one is (the rule once held only for bodies of
// 1 MiB and more), a moment after the last of them.
TEST(GiveBack, SmallRepliesReleasedTogetherGiveTheirMemoryBack) {
  // The counter belongs to the whole process and other tests may have raised it, so the test looks
  // for a rise and not for a fixed number.
  const std::uint64_t before = GiveBacks();
  // 32 bodies of 8 KiB make 256 KiB. Each alone is under the 64 KiB below which nothing is given
  // back, so the freed bytes must be added up across replies.
  for (int i = 0; i < 32; ++i) {
    Response r;
    r.body.assign(8 * 1024, 'x');
    ReleaseBody(r);
    EXPECT_TRUE(r.body.empty());
  }
  // The give-back happens a moment after the release and not within it. The loop waits up to 200
  // times 50 ms, that is 10 s, and ends as soon as the counter moves.
  for (int i = 0; i < 200 && GiveBacks() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(GiveBacks(), before);
}

}  // namespace
}  // namespace server
