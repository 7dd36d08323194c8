// The running simulator against real gRPC clients: each test starts its own on a free port and
// a fresh data folder, with certificates made for the run, and stops it by its process id.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"
#include "Rurivuruz/api/fingerprints/fingerprints.grpc.pb.h"
#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/api/images/images.grpc.pb.h"
#include "Rurivuruz/api/passwords/passwords.grpc.pb.h"
#include "Rurivuruz/api/status/status.grpc.pb.h"
#include "Rurivuruz/api/tags/tags.grpc.pb.h"
#include "Rurivuruz/api/terminals/terminals.grpc.pb.h"
#include "internal/pkg/text/text.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

// A terminal's clock counts whole seconds: one set to the server's second reads a second behind
// when a second ends between the server's reading of its clock and the terminal's.
const auto kSetRight = ::testing::AnyOf(0, -1);

namespace api = ::Rurivuruz::api;
namespace rmodel = ::Rurivuruz::model;
namespace fs = std::filesystem;
using google::protobuf::Empty;
using google::protobuf::util::TimeUtil;
using grpc::StatusCode;
using nlohmann::json;

// Runs the simulator as a process of its own and works on it from two sides: gRPC stubs over a TLS
// channel act as the system, and control subcommands act as the operator who adds terminals,
// punches, captures and passwords. Both sides meet in one data folder, so a test often writes
// through one side and checks through the other or through the JSON dump. The fixture builds
// folder, certificates, simulator and channel in that order for each test, so tests share no
// state. Within a test the order of calls matters, because later expectations count on the
// records, indexes and queues that earlier steps left.
class SimTest : public testing::Test {
 protected:
  // Each initializer uses the members before it: the certificates are written into the folder, the
  // simulator needs both, and the channel needs the running simulator's address.
  SimTest()
      : dir_("rurivuruz-sim-test"),
        certs_(fixtures::MakeCertificates(dir_.path())),
        sim_(certs_, dir_ / "data"),
        channel_(sim_.Channel()) {}

  // Runs before the members are destroyed, so the log can still be read; it is printed just for
  // failed tests to keep good runs short.
  void TearDown() override {
    if (HasFailure()) std::cerr << "simulator log:\n" << sim_.Log();
  }

  // Calls method of a stub with a fresh context; returns the status.
  template <class Stub, class Req, class Resp>
  grpc::Status Do(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                  Resp* resp) {
    // gRPC does not allow a ClientContext to serve a second call, so each call makes its own.
    grpc::ClientContext ctx;
    // Without a deadline a server that never answers would hang the whole test run; with it the
    // call ends as DEADLINE_EXCEEDED after a minute and the expectation fails.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return (stub.*method)(&ctx, req, resp);
  }

  // Runs one control subcommand against this test's simulator. input is how a password reaches the
  // command, so the secret stays out of the arguments.
  fixtures::RunResult Control(const std::vector<std::string>& args, const std::string& input = "") {
    return sim_.Control(args, input);
  }

  // Returns a value, so it cannot use ASSERT_EQ, which needs a void function. After a failed
  // command parse throws on output that is not JSON, and the test fails there.
  json Dump() {
    auto r = Control({"dump"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }

  static rmodel::Terminal Terminal(const std::string& ip = "10.0.0.5", uint32_t port = 51211,
                                   rmodel::Driver driver = rmodel::BIOSTAR) {
    rmodel::Terminal t;
    t.set_driver(driver);
    t.set_ip(ip);
    t.set_port(port);
    return t;
  }

  // Members are built in the order of these declarations, not of the initializer list, and
  // destroyed in reverse: the channel goes first, then the simulator, and the folder they use goes
  // last. Keep this order.
  fixtures::TempDir dir_;
  fixtures::Certificates certs_;
  fixtures::Simulator sim_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A macro and not a function, so a failure is reported at the line of the call, with the server's
// own message. It ends in an open stream, so callers can append more with <<.
#define EXPECT_CODE(status, code) EXPECT_EQ((status).error_code(), (code)) << (status).error_message()

TEST_F(SimTest, StatusAnswersAndTellsItsEndpoint) {
  auto status = api::Status::NewStub(channel_);
  Empty e;
  Empty pong;
  EXPECT_CODE(Do(*status, &api::Status::Stub::Ping, e, &pong), StatusCode::OK);
  api::GetVersionResponse version;
  EXPECT_CODE(Do(*status, &api::Status::Stub::GetVersion, e, &version), StatusCode::OK);
  EXPECT_FALSE(version.data().version().empty());
  api::GetEndpointsResponse endpoints;
  EXPECT_CODE(Do(*status, &api::Status::Stub::GetEndpoints, e, &endpoints), StatusCode::OK);
  // Has to stop the test on failure: the at("grpc") below throws when the entry is absent.
  ASSERT_EQ(endpoints.total(), 1u);
  const auto& grpc_endpoint = endpoints.data().at("grpc");
  // The contract carries the port as text. The simulator took a free port, so the expected value
  // comes from the fixture and not from a constant.
  EXPECT_EQ(grpc_endpoint.port(), std::to_string(sim_.port()));
  EXPECT_EQ(grpc_endpoint.authority(), sim_.address());
  EXPECT_EQ(grpc_endpoint.application_protocol(), rmodel::GRPC);
}

// Two ways to fail the handshake: a client that trusts a different authority rejects the
// simulator's certificate, and a client without TLS cannot talk to a TLS port. Both end before a
// call reaches a service, so the client library itself reports UNAVAILABLE.
TEST_F(SimTest, OnlyTlsClientsThatTrustItsAuthorityGetIn) {
  fixtures::TempDir other("rurivuruz-sim-other-ca");
  auto stranger = fixtures::MakeCertificates(other.path());
  auto status = api::Status::NewStub(fixtures::TlsChannel(sim_.address(), stranger.ca_cert));
  Empty e, pong;
  EXPECT_CODE(Do(*status, &api::Status::Stub::Ping, e, &pong), StatusCode::UNAVAILABLE);
  auto plain = api::Status::NewStub(grpc::CreateChannel(sim_.address(), grpc::InsecureChannelCredentials()));
  EXPECT_CODE(Do(*plain, &api::Status::Stub::Ping, e, &pong), StatusCode::UNAVAILABLE);
}

// Pings from a separate Python process. The exit code and the printed text are both checked, so a
// script that ends with 0 without having pinged still fails.
TEST_F(SimTest, PythonGrpcPings) {
  auto r = fixtures::Run("/usr/bin/python3", {PING_SCRIPT, sim_.address(), certs_.ca_cert.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ping ok"), std::string::npos) << r.out;
}

TEST_F(SimTest, PasswordCheck) {
  // The line end closes the input and is no part of the secret: "s3cret\n" is stored here and
  // "s3cret" matches below, while "s3cret " with a blank does not.
  auto set = Control({"password", "set", "12", "alice"}, "s3cret\n");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_NE(set.out.find("added"), std::string::npos) << set.out;

  auto creds = api::Credentials::NewStub(channel_);
  struct Case {
    std::string code, username, password;
    StatusCode want;
  };
  // Runs a table of checks against the state at that moment, so the same helper can be called
  // again after each change to show which secrets work now.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      api::PasswordCheckCodeRequest req;
      req.set_code(c.code);
      req.set_username(c.username);
      req.set_password(c.password);
      Empty resp;
      EXPECT_CODE(Do(*creds, &api::Credentials::Stub::PasswordCheckCode, req, &resp), c.want)
          << c.code << "/" << c.username << "/" << c.password;
    }
  };
  // Each case but the first differs from the stored password in one part. Wrong text, wrong user
  // name and unknown code all give NOT_FOUND, so a caller cannot tell from the code which part was
  // wrong. User name and password are both compared with case.
  check({
      {"12", "alice", "s3cret", StatusCode::OK},
      {"12", "alice", "s3cret ", StatusCode::NOT_FOUND},
      {"12", "alice", "S3CRET", StatusCode::NOT_FOUND},
      {"12", "alice", "", StatusCode::NOT_FOUND},
      {"12", "Alice", "s3cret", StatusCode::NOT_FOUND},
      {"12", "", "s3cret", StatusCode::NOT_FOUND},
      {"13", "alice", "s3cret", StatusCode::NOT_FOUND},
      {"", "alice", "s3cret", StatusCode::NOT_FOUND},
  });

  // Setting it again replaces the secret of that user name.
  set = Control({"password", "set", "12", "alice"}, "n3w-one\n");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The command says "added" for a new user name and "changed" for one that exists, which shows
  // that the second run found the first record.
  EXPECT_NE(set.out.find("changed"), std::string::npos) << set.out;
  // The old text has to fail as well; checking just the new one would miss a second record added
  // beside the first.
  check({{"12", "alice", "s3cret", StatusCode::NOT_FOUND}, {"12", "alice", "n3w-one", StatusCode::OK}});

  // A password made through the service counts as well; an expired one does not.
  auto passwords = api::Passwords::NewStub(channel_);
  // This request is reused for carol below: the code "12" stays and the password fields are
  // overwritten.
  api::CreatePasswordRequest create;
  create.set_code("12");
  create.mutable_password()->set_username("bob");
  create.mutable_password()->set_password("b0b-pass");
  api::CreatePasswordResponse created;
  EXPECT_CODE(Do(*passwords, &api::Passwords::Stub::CreatePassword, create, &created), StatusCode::OK);
  // The text was sent in the request, so an echo of the request would show here; the reply must be
  // the stored record without its secret.
  EXPECT_EQ(created.data().password(), "") << "a reply carried the password";
  EXPECT_EQ(created.data().username(), "bob");
  // The request set no creation time, so the server must have stamped it.
  EXPECT_TRUE(created.data().has_created_at());
  create.mutable_password()->set_username("carol");
  // Carol's text is right, but her password expired 1000 seconds after the epoch, at 00:16:40 on 1
  // January 1970. The NOT_FOUND below can therefore come only from the expiration.
  create.mutable_password()->set_password("old-pass");
  *create.mutable_password()->mutable_expiration() = TimeUtil::SecondsToTimestamp(1000);
  EXPECT_CODE(Do(*passwords, &api::Passwords::Stub::CreatePassword, create, &created), StatusCode::OK);
  check({{"12", "bob", "b0b-pass", StatusCode::OK}, {"12", "carol", "old-pass", StatusCode::NOT_FOUND}});

  // Updating a record without a new text keeps the secret; with one, replaces it.
  api::UpdatePasswordRequest update;
  update.set_code("12");
  // Indexes count from 0 in the order of creation: alice is 0, bob 1 and carol 2. Setting alice a
  // second time changed her record in place and moved nobody.
  update.set_index(1);  // bob
  update.mutable_password()->set_username("bob");
  update.mutable_password()->set_domain("corp");
  api::UpdatePasswordResponse updated;
  EXPECT_CODE(Do(*passwords, &api::Passwords::Stub::UpdatePassword, update, &updated), StatusCode::OK);
  EXPECT_EQ(updated.data().domain(), "corp");
  // The update came without a password text, so an empty text must mean "unchanged" and not "empty
  // password".
  check({{"12", "bob", "b0b-pass", StatusCode::OK}});
  // The request still holds bob's user name and domain from the update before; the text is the one
  // thing added.
  update.mutable_password()->set_password("b0b-2");
  EXPECT_CODE(Do(*passwords, &api::Passwords::Stub::UpdatePassword, update, &updated), StatusCode::OK);
  check({{"12", "bob", "b0b-pass", StatusCode::NOT_FOUND}, {"12", "bob", "b0b-2", StatusCode::OK}});

  // No reply and no dump carries a password text or its hash.
  api::GetPasswordsRequest list;
  list.set_code("12");
  api::GetPasswordsResponse all;
  EXPECT_CODE(Do(*passwords, &api::Passwords::Stub::GetPasswords, list, &all), StatusCode::OK);
  // Alice, bob and carol: the second secret for alice made no new record, and an expired password
  // is still listed.
  ASSERT_EQ(all.total(), 3u);
  for (const auto& p : all.data()) EXPECT_EQ(p.password(), "") << p.username();
  // Searched as raw text and not parsed, so a secret is found under whatever key it might appear.
  const std::string dump = Control({"dump"}).out;
  // Whole texts: a short one such as "b0b" turns up by chance in the hex of a salt or a hash.
  for (const char* secret : {"s3cret", "n3w-one", "b0b-pass", "b0b-2", "pbkdf2"})
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
}

// Makes a full identification whose values all derive from code, so a test can work out what to
// expect. For "12" the name is "Ada 12", the card "1012", the user name "user12" and the password
// "pw12".
rmodel::Identification Person(const std::string& code) {
  rmodel::Identification id;
  id.set_code(code);
  id.set_data("opaque");
  (*id.mutable_biographic_string())["name"] = "Ada " + code;
  (*id.mutable_custom_integer())["floor"] = 3;
  auto* fp = id.mutable_credentials()->add_fingerprints();
  fp->set_finger(rmodel::RIGHT_INDEX);
  fp->set_algorithm(rmodel::SUPREMA);
  // The fill letter follows the length of the code: 'b' for "2", 'c' for "12", 'd' for "999".
  // Codes of equal length share it, so the code at the end keeps the templates apart. The template
  // of "12" is thus 386 bytes long.
  fp->set_template_(std::string(384, static_cast<char>('a' + code.size())) + code);
  auto* tag = id.mutable_credentials()->add_tags();
  tag->set_type(rmodel::CARD);
  tag->set_number("10" + code);
  tag->set_status(rmodel::VALID);
  auto* pw = id.mutable_credentials()->add_passwords();
  pw->set_username("user" + code);
  pw->set_password("pw" + code);
  return id;
}

// Builds up five identifications, 12 first and then 2, 10, 1 and 3 as a list, and runs the queries
// and summaries on them. The counts below depend on exactly these five.
TEST_F(SimTest, IdentificationsAndTheirSummaries) {
  auto ids = api::Identifications::NewStub(channel_);
  api::SetIdentificationRequest one;
  one.set_code("12");
  *one.mutable_data() = Person("999");  // the request's code names the record
  api::SetIdentificationResponse set;
  ASSERT_EQ(Do(*ids, &api::Identifications::Stub::SetIdentification, one, &set).error_code(), StatusCode::OK);
  EXPECT_EQ(set.data().code(), "12");
  EXPECT_EQ(set.data().data(), "opaque");
  // Just the code was replaced by the request's: the contents keep the values of Person("999"),
  // which is why the password check further down asks for user999 under code 12.
  EXPECT_EQ(set.data().biographic_string().at("name"), "Ada 999");
  ASSERT_EQ(set.data().credentials().passwords_size(), 1);
  // The entry itself must still be there with its text blank, so a client can see that a password
  // exists.
  EXPECT_EQ(set.data().credentials().passwords(0).password(), "");
  // Person sets no creation time, so this one was stamped when the record was stored.
  EXPECT_TRUE(set.data().credentials().fingerprints(0).has_created_at());

  api::GetIdentificationRequest get;
  get.set_code("12");
  api::GetIdentificationResponse got;
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::GetIdentification, get, &got), StatusCode::OK);
  // Compares every field, the creation times included, so a Get that stamped the record anew would
  // fail.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got.data(), set.data()));
  get.set_code("404");
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::GetIdentification, get, &got), StatusCode::NOT_FOUND);

  // The stored password works for the check.
  auto creds = api::Credentials::NewStub(channel_);
  api::PasswordCheckCodeRequest check;
  check.set_code("12");
  check.set_username("user999");
  check.set_password("pw999");
  Empty none;
  EXPECT_CODE(Do(*creds, &api::Credentials::Stub::PasswordCheckCode, check, &none), StatusCode::OK);

  api::SetIdentificationsRequest many;
  // Deliberately out of number order, to tell the order of the request from the order of the code
  // in the checks below.
  for (const char* code : {"2", "10", "1", "3"}) *many.add_data() = Person(code);
  api::SetIdentificationsResponse written;
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::SetIdentifications, many, &written), StatusCode::OK);
  EXPECT_EQ(written.total(), 4);
  ASSERT_EQ(written.data_size(), 4);
  // The reply keeps the request's order. Sorted by number, position 1 would hold "2" and not "10".
  EXPECT_EQ(written.data(1).code(), "10");
  // One code missing: nothing of the list is written.
  api::SetIdentificationsRequest bad = many;
  // The first entry becomes a new code and the third loses its code. A server that wrote entry by
  // entry would have stored 77 before it met the bad one, and the totals of 5 in the table below
  // would be 6.
  bad.mutable_data(0)->set_code("77");
  bad.mutable_data(2)->clear_code();
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::SetIdentifications, bad, &written), StatusCode::INVALID_ARGUMENT);

  // One query and its expected answer. total counts all matches before paging, while codes holds
  // just the page returned: with a limit of 2 the total stays 5 and two codes come back. For a
  // refused query only code matters.
  struct ListCase {
    std::string name;
    rmodel::Query query;
    uint32_t total;
    std::vector<std::string> codes;
    StatusCode code = StatusCode::OK;
  };
  // Lets a query be filled in place inside the const table below; fill gets it by reference, and
  // the finished query is returned by value.
  auto q = [](auto fill) {
    rmodel::Query query;
    fill(query);
    return query;
  };
  // The stored codes are 1, 2, 3, 10 and 12. Order and comparison are numeric: as text, 10 and 12
  // would come before 2, and ">=" 2 would drop both. A filter text may be an array or a single
  // object, and "in" passes over a listed code that does not exist, here 99.
  const std::vector<ListCase> cases = {
      {"all, codes in number order", {}, 5, {"1", "2", "3", "10", "12"}},
      {"first page", q([](auto& x) { x.set_limit(2); }), 5, {"1", "2"}},
      {"page 2",
       q([](auto& x) {
         x.set_limit(2);
         // Pages count from 1: page 2 with a limit of 2 skips the first two codes and gives 3 and
         // 10.
         x.set_page(2);
       }),
       5,
       {"3", "10"}},
      {"start",
       q([](auto& x) {
         x.set_limit(2);
         // start is a number of records to skip, not a page: 4 of the 5 are skipped, so one
         // remains although the limit is 2.
         x.set_start(4);
       }),
       5,
       {"12"}},
      {"descending",
       q([](auto& x) {
         auto* s = x.add_sorters();
         s->set_property("code");
         // Upper case here and lower case in the sort text below; both must be accepted.
         s->set_direction("DESC");
       }),
       5,
       {"12", "10", "3", "2", "1"}},
      {"sort text",
       q([](auto& x) {
         // The same sorting as JSON text in place of sorter messages. With the limit of 1 it also
         // shows that sorting happens before the page is cut.
         x.set_sort(R"([{"property":"code","direction":"desc"}])");
         x.set_limit(1);
       }),
       5,
       {"12"}},
      {"equal",
       q([](auto& x) {
         auto* f = x.add_filters();
         f->set_property("code");
         f->set_value("10");
         f->set_operator_("=");
       }),
       1,
       {"10"}},
      {"like",
       q([](auto& x) {
         // No operator is set, and the default matches a part of the code: "1" finds 1, 10 and 12,
         // where equality would find just 1.
         auto* f = x.add_filters();
         f->set_property("code");
         f->set_value("1");
       }),
       3,
       {"1", "10", "12"}},
      {"filter text",
       q([](auto& x) { x.set_filter(R"([{"property":"code","value":"2","operator":">="}])"); }),
       4,
       {"2", "3", "10", "12"}},
      {"in",
       q([](auto& x) { x.set_filter(R"({"property":"code","value":"3,12,99","operator":"in"})"); }),
       2,
       {"3", "12"}},
      {"empty value is off",
       q([](auto& x) {
         // A filter without a value is ignored. Taken literally it would look for an empty code.
         auto* f = x.add_filters();
         f->set_property("code");
       }),
       5,
       {"1", "2", "3", "10", "12"}},
      {"unknown property",
       q([](auto& x) {
         auto* f = x.add_filters();
         // The records do have a "name" among their biographic data, but the list does not filter
         // by it. It is refused instead of ignored, so a client does not take the full list for a
         // filtered one.
         f->set_property("name");
         f->set_value("x");
       }),
       0,
       {},
       StatusCode::INVALID_ARGUMENT},
      {"unknown operator",
       q([](auto& x) { x.set_filter(R"([{"property":"code","value":"1","operator":"~"}])"); }),
       0,
       {},
       StatusCode::INVALID_ARGUMENT},
      {"filter not JSON", q([](auto& x) { x.set_filter("[{"); }), 0, {}, StatusCode::INVALID_ARGUMENT},
  };
  for (const ListCase& c : cases) {
    api::GetIdentificationsResponse list;
    grpc::Status s = Do(*ids, &api::Identifications::Stub::GetIdentifications, c.query, &list);
    EXPECT_CODE(s, c.code) << c.name;
    // A refused query has no list to compare; its code was checked just above.
    if (!s.ok()) continue;
    EXPECT_EQ(list.total(), c.total) << c.name;
    std::vector<std::string> codes;
    for (const auto& id : list.data()) codes.push_back(id.code());
    // Compares whole vectors, so a wrong order fails as well as a wrong set.
    EXPECT_EQ(codes, c.codes) << c.name;
  }

  api::GetIdentificationsSummaryCredentialsResponse summary;
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::GetIdentificationsSummaryCredentials, none, &summary),
              StatusCode::OK);
  // Collected into a map so that the order in which the kinds are reported does not matter. Each
  // of the five records has one credential of each kind, hence 5 three times.
  std::map<std::string, uint32_t> counts;
  for (const auto& s : summary.data()) counts[s.name()] = s.count();
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"fingerprints", 5}, {"tags", 5}, {"passwords", 5}}));
  api::GetIdentificationsSummaryCredentialCodesResponse by_code;
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::GetIdentificationsSummaryCredentialCodes, none, &by_code),
              StatusCode::OK);
  EXPECT_EQ(by_code.total(), 5u);
  ASSERT_EQ(by_code.data_size(), 5);
  // The last of 1, 2, 3, 10, 12, so this list too is in number order.
  EXPECT_EQ(by_code.data(4).code(), "12");
  // Every kind has a count of 1 for this code, so it does not matter which kind comes first.
  EXPECT_EQ(by_code.data(4).summary(0).count(), 1u);

  api::DeleteIdentificationRequest del;
  del.set_code("12");
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::DeleteIdentification, del, &none), StatusCode::OK);
  // A second delete reports that there was nothing left to delete; it does not pass silently.
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::DeleteIdentification, del, &none), StatusCode::NOT_FOUND);
  get.set_code("12");
  EXPECT_CODE(Do(*ids, &api::Identifications::Stub::GetIdentification, get, &got), StatusCode::NOT_FOUND);
  // The same check gave OK above, so the passwords must go together with their identification.
  EXPECT_CODE(Do(*creds, &api::Credentials::Stub::PasswordCheckCode, check, &none), StatusCode::NOT_FOUND);
}

// Password texts are never answered, so a record read and written back carries none: a password
// without a text for a user name the identification has keeps its stored secret.
TEST_F(SimTest, AnIdentificationWrittenBackKeepsItsPasswords) {
  auto ids = api::Identifications::NewStub(channel_);
  auto creds = api::Credentials::NewStub(channel_);
  // Hands back the code instead of checking it, so each expectation below fails on its own line.
  // It asks about identification 31 only.
  auto matches = [&](const std::string& username, const std::string& password) {
    api::PasswordCheckCodeRequest check;
    check.set_code("31");
    check.set_username(username);
    check.set_password(password);
    Empty none;
    return Do(*creds, &api::Credentials::Stub::PasswordCheckCode, check, &none).error_code();
  };
  api::SetIdentificationRequest first;
  first.set_code("31");
  // Bob has a domain and alice has none, so keeping the secret is tried with both forms.
  for (const auto& [user, domain, text] : {std::tuple{"alice", "", "pw-a"}, std::tuple{"bob", "site", "pw-b"}}) {
    auto* pw = first.mutable_data()->mutable_credentials()->add_passwords();
    pw->set_username(user);
    pw->set_domain(domain);
    pw->set_password(text);
  }
  api::SetIdentificationResponse set;
  ASSERT_EQ(Do(*ids, &api::Identifications::Stub::SetIdentification, first, &set).error_code(), StatusCode::OK);

  api::GetIdentificationRequest get;
  get.set_code("31");
  api::GetIdentificationResponse got;
  ASSERT_EQ(Do(*ids, &api::Identifications::Stub::GetIdentification, get, &got).error_code(), StatusCode::OK);
  api::SetIdentificationRequest back;
  back.set_code("31");
  *back.mutable_data() = got.data();
  // What is written back came from a reply and so has blank password texts; storing them as they
  // are would wipe both secrets. The reply in set becomes the source of the list write below.
  ASSERT_EQ(Do(*ids, &api::Identifications::Stub::SetIdentification, back, &set).error_code(), StatusCode::OK);
  EXPECT_EQ(matches("alice", "pw-a"), StatusCode::OK);
  EXPECT_EQ(matches("bob", "pw-b"), StatusCode::OK);

  // Through the list too; a new text replaces, a new user name without a text has no password.
  api::SetIdentificationsRequest many;
  *many.add_data() = set.data();
  // Passwords keep the order in which they were added, so entry 0 is alice. Bob's entry stays
  // without a text.
  many.mutable_data(0)->mutable_credentials()->mutable_passwords(0)->set_password("pw-a2");
  // A user name that the stored record lacks, so there is no secret to carry over.
  many.mutable_data(0)->mutable_credentials()->add_passwords()->set_username("carol");
  api::SetIdentificationsResponse written;
  ASSERT_EQ(Do(*ids, &api::Identifications::Stub::SetIdentifications, many, &written).error_code(), StatusCode::OK);
  // The new text must replace the old one, not stand beside it.
  EXPECT_EQ(matches("alice", "pw-a"), StatusCode::NOT_FOUND);
  EXPECT_EQ(matches("alice", "pw-a2"), StatusCode::OK);
  EXPECT_EQ(matches("bob", "pw-b"), StatusCode::OK);
  // Tries bob's secret under carol's name: a kept secret belongs to its user name and must not
  // pass to another entry.
  EXPECT_EQ(matches("carol", "pw-b"), StatusCode::NOT_FOUND);
}

TEST_F(SimTest, CredentialListsByIndex) {
  auto fps = api::Fingerprints::NewStub(channel_);
  auto tags = api::Tags::NewStub(channel_);
  // Fills a whole template with one character, so a fingerprint can be told by the first byte
  // alone.
  auto fp = [](rmodel::Finger finger, char fill) {
    rmodel::Fingerprint f;
    f.set_finger(finger);
    f.set_algorithm(rmodel::SUPREMA);
    f.set_template_(std::string(384, fill));
    return f;
  };
  // A create makes the identification when it is new; the reply is the stored record.
  for (auto [finger, fill] : std::vector<std::pair<rmodel::Finger, char>>{{rmodel::RIGHT_THUMB, 'a'},
                                                                          {rmodel::LEFT_INDEX, 'b'},
                                                                          {rmodel::RIGHT_INDEX, 'c'},
                                                                          {rmodel::LEFT_INDEX, 'd'}}) {
    api::CreateFingerprintRequest create;
    create.set_code("7");
    *create.mutable_fingerprint() = fp(finger, fill);
    api::CreateFingerprintResponse created;
    EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::CreateFingerprint, create, &created), StatusCode::OK);
    // The reply is compared with this round's own fill, so an answer showing an earlier record of
    // the list would fail.
    EXPECT_EQ(created.data().template_(), std::string(384, fill));
    EXPECT_TRUE(created.data().has_created_at());
  }
  // Shortens the stored list to one letter per fingerprint, so a single string shows both content
  // and order. It also expects total to equal the number returned, as this list has no paging.
  auto fills = [&]() {
    api::GetFingerprintsRequest req;
    req.set_code("7");
    api::GetFingerprintsResponse resp;
    EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::GetFingerprints, req, &resp), StatusCode::OK);
    EXPECT_EQ(resp.total(), static_cast<uint32_t>(resp.data_size()));
    std::string out;
    for (const auto& f : resp.data()) out += f.template_()[0];
    return out;
  };
  EXPECT_EQ(fills(), "abcd");

  api::GetFingerprintRequest get;
  get.set_code("7");
  // Indexes count from 0, so 2 is the third fingerprint, filled with 'c'.
  get.set_index(2);
  api::GetFingerprintResponse one;
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::GetFingerprint, get, &one), StatusCode::OK);
  EXPECT_EQ(one.data().finger(), rmodel::RIGHT_INDEX);
  // With four stored, 4 is the first index past the end.
  get.set_index(4);
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::GetFingerprint, get, &one), StatusCode::NOT_FOUND);
  // Only a create makes an identification; reading an unknown code reports NOT_FOUND.
  get.set_code("8");
  get.set_index(0);
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::GetFingerprint, get, &one), StatusCode::NOT_FOUND);

  api::UpdateFingerprintRequest update;
  update.set_code("7");
  update.set_index(0);
  *update.mutable_fingerprint() = fp(rmodel::RIGHT_THUMB, 'A');
  api::UpdateFingerprintResponse updated;
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::UpdateFingerprint, update, &updated), StatusCode::OK);
  // An update past the end does not append.
  update.set_index(9);
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::UpdateFingerprint, update, &updated), StatusCode::NOT_FOUND);
  update.clear_fingerprint();
  // Back to an index that exists, so the refusal can come only from the missing fingerprint.
  update.set_index(0);
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::UpdateFingerprint, update, &updated), StatusCode::INVALID_ARGUMENT);
  // The capital A shows the one good update; the rest shows that the two refused ones changed
  // nothing.
  EXPECT_EQ(fills(), "Abcd");

  Empty none;
  api::DeleteFingerprintRequest del;
  del.set_code("7");
  // Removes 'b', the first of two LEFT_INDEX prints. The other, 'd', moves from index 3 to 2 and
  // is left for the delete by finger.
  del.set_index(1);
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::DeleteFingerprint, del, &none), StatusCode::OK);
  EXPECT_EQ(fills(), "Acd") << "the indexes behind close the gap";
  api::DeleteFingerprintFingerRequest by_finger;
  by_finger.set_code("7");
  by_finger.set_finger(rmodel::LEFT_INDEX);
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::DeleteFingerprintFinger, by_finger, &none), StatusCode::OK);
  EXPECT_EQ(fills(), "Ac");
  // No LEFT_INDEX is left, and deleting by a finger that is not there is reported.
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::DeleteFingerprintFinger, by_finger, &none), StatusCode::NOT_FOUND);
  api::DeleteFingerprintsRequest all;
  all.set_code("7");
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::DeleteFingerprints, all, &none), StatusCode::OK);
  // The list is empty but the identification stays: fills expects OK for code 7, while the unknown
  // code 8 below gives NOT_FOUND.
  EXPECT_EQ(fills(), "");
  all.set_code("8");
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::DeleteFingerprints, all, &none), StatusCode::NOT_FOUND);

  // Tags follow the same rules.
  for (const char* number : {"111", "222"}) {
    api::CreateTagRequest create;
    create.set_code("7");
    create.mutable_tag()->set_type(rmodel::CARD);
    create.mutable_tag()->set_number(number);
    api::CreateTagResponse created;
    EXPECT_CODE(Do(*tags, &api::Tags::Stub::CreateTag, create, &created), StatusCode::OK);
  }
  // Has a code but no tag, the counterpart of the update without a fingerprint above.
  api::CreateTagRequest empty_tag;
  empty_tag.set_code("7");
  api::CreateTagResponse created;
  EXPECT_CODE(Do(*tags, &api::Tags::Stub::CreateTag, empty_tag, &created), StatusCode::INVALID_ARGUMENT);
  api::DeleteTagRequest del_tag;
  del_tag.set_code("7");
  // Once "111" is gone "222" moves to index 0, and index 1 is past the end. The refused create
  // must have added nothing, or index 1 would still answer.
  del_tag.set_index(0);
  EXPECT_CODE(Do(*tags, &api::Tags::Stub::DeleteTag, del_tag, &none), StatusCode::OK);
  api::GetTagRequest get_tag;
  get_tag.set_code("7");
  get_tag.set_index(0);
  api::GetTagResponse tag;
  EXPECT_CODE(Do(*tags, &api::Tags::Stub::GetTag, get_tag, &tag), StatusCode::OK);
  EXPECT_EQ(tag.data().number(), "222");
  get_tag.set_index(1);
  EXPECT_CODE(Do(*tags, &api::Tags::Stub::GetTag, get_tag, &tag), StatusCode::NOT_FOUND);

  // Identify knows the enrolled template again.
  api::CreateFingerprintRequest again;
  again.set_code("7");
  *again.mutable_fingerprint() = fp(rmodel::LEFT_THUMB, 'z');
  api::CreateFingerprintResponse ignored;
  EXPECT_CODE(Do(*fps, &api::Fingerprints::Stub::CreateFingerprint, again, &ignored), StatusCode::OK);
  auto creds = api::Credentials::NewStub(channel_);
  // The sample names no finger although LEFT_THUMB was enrolled, so the match rests on the
  // template alone.
  api::IdentifyRequest identify;
  *identify.mutable_fingerprint() = fp(rmodel::UNKNOWN_Finger, 'z');
  api::IdentifyResponse candidates;
  EXPECT_CODE(Do(*creds, &api::Credentials::Stub::Identify, identify, &candidates), StatusCode::OK);
  ASSERT_EQ(candidates.candidates_size(), 1);
  EXPECT_EQ(candidates.candidates(0).code(), "7");
  *identify.mutable_fingerprint() = fp(rmodel::UNKNOWN_Finger, 'q');
  // Emptied so that the earlier candidate cannot be taken for an answer to the new sample.
  candidates.Clear();
  EXPECT_CODE(Do(*creds, &api::Credentials::Stub::Identify, identify, &candidates), StatusCode::OK);
  // No match is a normal answer, OK with an empty list, and not NOT_FOUND.
  EXPECT_EQ(candidates.candidates_size(), 0);
  api::ExtractImageRequest extract;
  api::ExtractImageResponse extracted;
  // The call exists in the contract, but the simulator answers plainly that it does not do it.
  EXPECT_CODE(Do(*creds, &api::Credentials::Stub::ExtractImage, extract, &extracted), StatusCode::UNIMPLEMENTED);
}

TEST_F(SimTest, ImagesConvertAndSaveInsideTheFolderOnly) {
  auto images = api::Images::NewStub(channel_);
  // Raw data has no header, so the size must come with it: 16 by 8 at one byte per pixel makes 128
  // bytes.
  rmodel::Image raw;
  raw.set_format(rmodel::FINGER_RAW);
  raw.set_width(16);
  raw.set_height(8);
  raw.set_res(500);
  std::string pixels;
  // Gives 0, 2, 4 and so on up to 254, all different and all within a byte, so a lost, moved or
  // changed pixel shows after the round trip.
  for (int i = 0; i < 128; ++i) pixels.push_back(static_cast<char>(i * 2));
  raw.set_data(pixels);

  api::ConvertImage2ImageRequest to_png;
  *to_png.mutable_image() = raw;
  to_png.set_format(rmodel::FINGER_PNG);
  api::ConvertImage2ImageResponse png;
  EXPECT_CODE(Do(*images, &api::Images::Stub::ConvertImage2Image, to_png, &png), StatusCode::OK);
  EXPECT_EQ(png.data().format(), rmodel::FINGER_PNG);
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", so the letters are at
  // positions 1 to 3.
  EXPECT_EQ(png.data().data().substr(1, 3), "PNG");
  EXPECT_EQ(png.data().width(), 16u);

  api::ConvertImage2RAWRequest back;
  *back.mutable_image() = png.data();
  api::ConvertImage2RAWResponse raw_again;
  EXPECT_CODE(Do(*images, &api::Images::Stub::ConvertImage2RAW, back, &raw_again), StatusCode::OK);
  // PNG is lossless, so the pixels must come back byte for byte.
  EXPECT_EQ(raw_again.data().data(), pixels);
  EXPECT_EQ(raw_again.data().size(), 128u);

  to_png.set_format(rmodel::UNKNOWN_ImageFormat);
  EXPECT_CODE(Do(*images, &api::Images::Stub::ConvertImage2Image, to_png, &png), StatusCode::INVALID_ARGUMENT);
  // 15 by 8 would need 120 bytes and the data has 128. The format set next is a good one, so only
  // the size can be the cause of the refusal.
  to_png.mutable_image()->set_width(15);
  to_png.set_format(rmodel::FINGER_BMP);
  EXPECT_CODE(Do(*images, &api::Images::Stub::ConvertImage2Image, to_png, &png), StatusCode::INVALID_ARGUMENT);

  Empty none;
  api::SaveImage2FileRequest save;
  *save.mutable_image() = png.data();
  // Not an image at all: saving writes the bytes as given and does not decode them.
  save.mutable_image()->set_data("png bytes");
  save.set_path("prints/12.png");
  EXPECT_CODE(Do(*images, &api::Images::Stub::SaveImage2File, save, &none), StatusCode::OK);
  // The path is taken relative to the "files" folder in the data folder. That folder is new for
  // this test, so the save must also create "prints".
  EXPECT_EQ(fixtures::ReadFile(sim_.data() / "files" / "prints" / "12.png"), "png bytes");
  // Climbing out, absolute paths, and climbing out behind a valid subfolder. From "files",
  // "prints/../../escape.png" goes into prints, back, and one further up into the data folder.
  for (const std::string& path : std::vector<std::string>{"../escape.png", "/tmp/escape.png",
                                                          (dir_ / "escape.png").string(), "prints/../../escape.png"}) {
    save.set_path(path);
    EXPECT_CODE(Do(*images, &api::Images::Stub::SaveImage2File, save, &none), StatusCode::PERMISSION_DENIED) << path;
  }
  // These are the places where the paths inside the test's folder would have landed; a refusal
  // that came after the write would leave a file here.
  EXPECT_FALSE(fs::exists(dir_ / "escape.png"));
  EXPECT_FALSE(fs::exists(sim_.data() / "escape.png"));
  save.set_path("");
  // An empty path is a faulty request, not an attempt to leave the folder, so it has a different
  // code.
  EXPECT_CODE(Do(*images, &api::Images::Stub::SaveImage2File, save, &none), StatusCode::INVALID_ARGUMENT);
}

TEST_F(SimTest, TerminalsAreAddressedByDriverAddressAndPort) {
  auto terminals = api::Terminals::NewStub(channel_);
  Empty none;
  api::IsAliveRequest alive;
  *alive.mutable_terminal() = Terminal();
  // A terminal nobody added looks like one that is switched off. The same request succeeds once it
  // is added below.
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::IsAlive, alive, &none), StatusCode::UNAVAILABLE);

  auto add = Control({"terminal", "add", "10.0.0.5", "51211"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::IsAlive, alive, &none), StatusCode::OK);
  *alive.mutable_terminal() = Terminal("10.0.0.5", 51212);
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::IsAlive, alive, &none), StatusCode::UNAVAILABLE);
  *alive.mutable_terminal() = Terminal("10.0.0.5", 51211, rmodel::ZK);
  // Address and port are those of the terminal just added, so the driver alone is the reason. It
  // is refused as a bad request, while an unknown port counts as not answering.
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::IsAlive, alive, &none), StatusCode::INVALID_ARGUMENT);
  alive.clear_terminal();
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::IsAlive, alive, &none), StatusCode::INVALID_ARGUMENT);

  // Users: enrolled by number, replaced when sent again, never kept with a password text.
  api::SetUsersRequest users;
  *users.mutable_terminal() = Terminal();
  // Users 5 and 6 get the codes P5 and P6; the dump checks below rely on these numbers.
  for (uint32_t n : {5u, 6u}) {
    auto* u = users.add_users();
    u->set_id(n);
    u->set_code("P" + std::to_string(n));
    u->set_name("Person " + std::to_string(n));
    u->set_enabled(true);
    auto* pw = u->mutable_credentials()->add_passwords();
    pw->set_username("p" + std::to_string(n));
    // A text that appears nowhere else, so the search through the dump below is conclusive.
    pw->set_password("terminal-secret");
  }
  // Person 6 has a SUPREMA fingerprint of two templates, a card and a PIN.
  auto* fp = users.mutable_users(1)->mutable_credentials()->add_fingerprints();
  fp->set_finger(rmodel::LEFT_INDEX);
  fp->set_algorithm(rmodel::SUPREMA);
  // Two templates in one field, 384 bytes each. The different fill bytes show below that the
  // device cut them apart at the right place.
  fp->set_template_(std::string(384, '\x11') + std::string(384, '\x22'));
  // The contract has card and PIN both as tags; the device keeps them apart, as the dump shows.
  for (auto [type, number] : {std::pair{rmodel::CARD, "12345"}, std::pair{rmodel::PIN, "2580"}}) {
    auto* tag = users.mutable_users(1)->mutable_credentials()->add_tags();
    tag->set_type(type);
    tag->set_number(number);
    tag->set_default_(true);
  }
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::SetUsers, users, &none), StatusCode::OK);
  api::SetUserRequest user;
  *user.mutable_terminal() = Terminal();
  *user.mutable_user() = users.users(0);
  // A copy of user 5 with the same number, so this replaces the user and adds no third one.
  user.mutable_user()->set_name("Renamed");
  user.mutable_user()->set_admin_level(rmodel::ADMINISTRATOR);
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::SetUser, user, &none), StatusCode::OK);
  // 0 is not a valid user number; the refused write must not show among the users or events below.
  user.mutable_user()->set_id(0);
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::SetUser, user, &none), StatusCode::INVALID_ARGUMENT);

  // Work codes: replaced whole.
  api::SetWorkcodesRequest wc;
  *wc.mutable_terminal() = Terminal();
  for (uint32_t n : {1u, 2u, 3u}) {
    auto* w = wc.add_workcodes();
    w->set_id(n);
    w->set_name("code " + std::to_string(n));
  }
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::SetWorkcodes, wc, &none), StatusCode::OK);
  // Removes two entries from position 0 on, which leaves "code 3". A server that merged the lists
  // would still report three.
  wc.mutable_workcodes()->DeleteSubrange(0, 2);
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::SetWorkcodes, wc, &none), StatusCode::OK);
  api::GetWorkcodesRequest get_wc;
  *get_wc.mutable_terminal() = Terminal();
  api::GetWorkcodesResponse got_wc;
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::GetWorkcodes, get_wc, &got_wc), StatusCode::OK);
  ASSERT_EQ(got_wc.total(), 1u);
  EXPECT_EQ(got_wc.workcodes(0).name(), "code 3");

  json state = Dump();
  // The calls for an unknown port and an unsupported driver must not have created terminals.
  ASSERT_EQ(state["terminals"].size(), 1u);
  const json& t = state["terminals"][0];
  EXPECT_EQ(t["driver"], 64);
  EXPECT_EQ(t["ip"], "10.0.0.5");
  // Three users were written, but the rename replaced user 5.
  ASSERT_EQ(t["users"].size(), 2u);
  EXPECT_EQ(t["users"][0]["name"], "Renamed");
  // The dump shows enum values as numbers; this is the ADMINISTRATOR set above.
  EXPECT_EQ(t["users"][0]["admin_level"], 65535);
  EXPECT_EQ(t["users"][1]["code"], "P6");
  EXPECT_EQ(t.dump().find("terminal-secret"), std::string::npos);
  // The device holds the users as it decoded them through the driver; an administrator is one
  // of its operators, and a PIN shows only as being set.
  const json& device = t["device"];
  ASSERT_EQ(device["users"].size(), 2u);
  EXPECT_EQ(device["users"][0]["name"], "Renamed");
  const json& six = device["users"][1];
  EXPECT_EQ(six["id"], 6);
  ASSERT_EQ(six["fingerprints"].size(), 1u);
  // The device's finger index has the same number as the finger in the contract.
  EXPECT_EQ(six["fingerprints"][0]["index"], rmodel::LEFT_INDEX);
  EXPECT_EQ(six["fingerprints"][0]["templates"],
            json::array({text::EncodeBase64(std::string(384, '\x11')), text::EncodeBase64(std::string(384, '\x22'))}));
  EXPECT_EQ(six["cards"], json::array({"12345"}));
  EXPECT_EQ(six["pin"], true);
  // The device has its own form for an administrator: the user number as text and level 1, in
  // place of the 65535 above. User 6 was given no admin level and is not listed.
  EXPECT_EQ(device["operators"], json::array({{{"user_id", "5"}, {"level", 1}}}));
  // Every user write is an event on the terminal, as a real one records it.
  std::vector<int> events;
  for (const auto& l : t["logs"]) events.push_back(l["event"].get<int>());
  // Two enrolments, then the rename as an update. The refused user 0 and the work codes leave no
  // event here.
  EXPECT_EQ(events,
            (std::vector<int>{rmodel::USER_ENROLL_SUCCESS, rmodel::USER_ENROLL_SUCCESS, rmodel::USER_UPDATE_SUCCESS}));
}

TEST_F(SimTest, ClockLogsAndCaptures) {
  auto terminals = api::Terminals::NewStub(channel_);
  Empty none;
  // Read before the terminal exists, so it is a lower bound for any time stamped later in the
  // test.
  const int64_t before = TimeUtil::TimestampToSeconds(TimeUtil::GetCurrentTime());
  ASSERT_EQ(Control({"terminal", "add", "10.0.0.5", "51211", "--clock-offset", "3600"}).exit_code, 0);

  // A punch without a time is stamped by the terminal's own clock, an hour ahead.
  auto punch = Control({"punch", "10.0.0.5", "51211", "5", "--event", "VERIFY_SUCCESS_CARD", "--workcode", "3"});
  ASSERT_EQ(punch.exit_code, 0) << punch.err;
  api::GetLogsRequest logs;
  *logs.mutable_terminal() = Terminal();
  api::GetLogsResponse got;
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::GetLogs, logs, &got), StatusCode::OK);
  ASSERT_EQ(got.total(), 1u);
  // At least an hour ahead of the earlier reading. It cannot be an exact match, since time passes
  // between the two.
  EXPECT_GE(got.data(0).ts().seconds(), before + 3600);
  EXPECT_EQ(got.data(0).event(), rmodel::VERIFY_SUCCESS_CARD);
  EXPECT_EQ(got.data(0).workcode(), 3u);
  // The entity of a log is the user number given to the punch.
  EXPECT_EQ(got.data(0).entity(), 5u);

  // SetTime puts the clock right and records it.
  api::SetTimeRequest set_time;
  *set_time.mutable_terminal() = Terminal();
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::SetTime, set_time, &none), StatusCode::OK);
  json state = Dump();
  EXPECT_THAT(state["terminals"][0]["clock_offset"], kSetRight);
  // Logs are in time order: the correction, stamped by the right clock, comes before the punch
  // that the fast clock stamped an hour ahead.
  const json& events = state["terminals"][0]["logs"];
  // The punch and the clock correction: setting the clock does not restamp or drop logs already
  // there.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], rmodel::DEVICE_TIME_SET);
  EXPECT_EQ(events[1]["event"], rmodel::VERIFY_SUCCESS_CARD);

  // Logs from the second of `since` on, that second included, in time order.
  ASSERT_EQ(Control({"terminal", "add", "10.0.0.6", "4370"}).exit_code, 0);
  // One punch with three times makes three logs. They are given as 08:00, 17:00 and 12:00, so the
  // sorted answer below cannot just be the input order. The event may also be given as a number.
  punch = Control({"punch", "10.0.0.6", "4370", "9", "--time", "2024-05-01T08:00:00Z", "--time", "2024-05-01T17:00:00Z",
                   "--time", "2024-05-01T12:00:00Z", "--event", "4865", "--details", "door 1"});
  ASSERT_EQ(punch.exit_code, 0) << punch.err;
  EXPECT_NE(punch.out.find("added 3 logs"), std::string::npos) << punch.out;
  *logs.mutable_terminal() = Terminal("10.0.0.6", 4370);
  // Asks the second terminal for its logs and returns their times as text. nullptr leaves since
  // out of the request, which is not the same message as a since of 1970, though both give all
  // logs.
  auto since = [&](const char* when) {
    if (when != nullptr) {
      TimeUtil::FromString(when, logs.mutable_since());
    } else {
      logs.clear_since();
    }
    api::GetLogsResponse r;
    EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::GetLogs, logs, &r), StatusCode::OK);
    EXPECT_EQ(r.total(), static_cast<uint32_t>(r.data_size()));
    std::vector<std::string> out;
    for (const auto& l : r.data()) out.push_back(TimeUtil::ToString(l.ts()));
    return out;
  };
  EXPECT_EQ(since(nullptr),
            (std::vector<std::string>{"2024-05-01T08:00:00Z", "2024-05-01T12:00:00Z", "2024-05-01T17:00:00Z"}));
  // The log of exactly 12:00:00 is included; one second later, in the next line, it is not.
  EXPECT_EQ(since("2024-05-01T12:00:00Z"), (std::vector<std::string>{"2024-05-01T12:00:00Z", "2024-05-01T17:00:00Z"}));
  EXPECT_EQ(since("2024-05-01T12:00:01Z"), (std::vector<std::string>{"2024-05-01T17:00:00Z"}));
  EXPECT_EQ(since("1970-01-01T00:00:00Z").size(), 3u);
  EXPECT_TRUE(since("2024-05-01T17:00:01Z").empty());
  api::ClearLogsRequest clear;
  *clear.mutable_terminal() = Terminal("10.0.0.6", 4370);
  api::ClearLogsResponse cleared;
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::ClearLogs, clear, &cleared), StatusCode::OK);
  // The total is the number of logs removed.
  EXPECT_EQ(cleared.total(), 3u);
  EXPECT_TRUE(since(nullptr).empty());

  // Captures hand out what was queued, oldest first, then nothing.
  api::CaptureRequest capture;
  *capture.mutable_terminal() = Terminal();
  api::CaptureResponse fp;
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::Capture, capture, &fp), StatusCode::OK);
  // With nothing queued the call answers at once with OK and no fingerprint; it is not an error.
  EXPECT_FALSE(fp.has_fingerprint());
  fixtures::WriteFile(dir_ / "template.bin", std::string(384, '\x42'));
  ASSERT_EQ(Control({"capture", "fingerprint", "10.0.0.5", "51211", "--template-file", (dir_ / "template.bin").string(),
                     "--finger", "LEFT_INDEX"})
                .exit_code,
            0);
  // Queued without a template file, behind the one that has a file and before the card. The order
  // of these three commands is what the captures below count on.
  ASSERT_EQ(Control({"capture", "fingerprint", "10.0.0.5", "51211"}).exit_code, 0);
  ASSERT_EQ(Control({"capture", "card", "10.0.0.5", "51211", "123456789"}).exit_code, 0);
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::Capture, capture, &fp), StatusCode::OK);
  EXPECT_EQ(fp.fingerprint().template_(), std::string(384, '\x42'));
  EXPECT_EQ(fp.fingerprint().finger(), rmodel::LEFT_INDEX);
  EXPECT_EQ(fp.fingerprint().algorithm(), rmodel::SUPREMA);
  // Emptied between captures, so a print from the last answer cannot pass for the next one.
  fp.Clear();
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::Capture, capture, &fp), StatusCode::OK);
  EXPECT_EQ(fp.fingerprint().template_().size(), 384u) << "a random template stands in";
  fp.Clear();
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::Capture, capture, &fp), StatusCode::OK);
  // Now the card is next. Asking for a fingerprint returns none and must leave the card in the
  // queue, since CaptureCard gets it below.
  EXPECT_FALSE(fp.has_fingerprint()) << "the card is no fingerprint";
  api::CaptureCardRequest capture_card;
  *capture_card.mutable_terminal() = Terminal();
  api::CaptureCardResponse card;
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::CaptureCard, capture_card, &card), StatusCode::OK);
  EXPECT_EQ(card.tag().number(), "123456789");
  EXPECT_EQ(card.tag().type(), rmodel::CARD);
  card.Clear();
  EXPECT_CODE(Do(*terminals, &api::Terminals::Stub::CaptureCard, capture_card, &card), StatusCode::OK);
  // A capture is handed out once; the second request finds the queue empty.
  EXPECT_FALSE(card.has_tag());
}

TEST_F(SimTest, ControlSubcommandsRefuseBadInputAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;  // part of the error text
  };
  // One good terminal, so that the cases with a bad event, time, user, card or finger fail for
  // that reason and not because the terminal is unknown.
  ASSERT_EQ(Control({"terminal", "add", "10.0.0.5", "51211"}).exit_code, 0);
  const std::vector<Case> cases = {
      {{"terminal", "add", "10.0.0.7", "4370", "--driver", "ZK"}, "", "not supported"},
      {{"terminal", "add", "10.0.0.7", "0"}, "", "port"},
      {{"punch", "10.0.0.9", "51211", "5"}, "", "does not answer"},
      {{"punch", "10.0.0.5", "51211", "5", "--event", "NO_SUCH_EVENT"}, "", "NO_SUCH_EVENT"},
      {{"punch", "10.0.0.5", "51211", "5", "--time", "yesterday"}, "", "RFC 3339"},
      {{"punch", "10.0.0.5", "51211", "0"}, "", "user"},
      {{"capture", "card", "10.0.0.5", "51211", "12ab"}, "", "decimal"},
      {{"capture", "fingerprint", "10.0.0.5", "51211", "--finger", "THUMB"}, "", "THUMB"},
      {{"password", "set", "12", "alice"}, "", "empty password"},
      {{"password", "set", "12", "alice"}, "\n", "empty password"},
  };
  // Taken after the setup and before the bad commands; it is the state that must survive them.
  const std::string before = Control({"dump"}).out;
  for (const Case& c : cases) {
    auto r = Control(c.args, c.input);
    // Exactly 1, so a crash does not pass as a refusal.
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args) << r.out;
    // The message must name the cause, so a command that fails for another reason does not count.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << testing::PrintToString(c.args) << ": " << r.err;
  }
  // Compared as text, so two dumps of an unchanged store must be identical, key order included.
  EXPECT_EQ(Control({"dump"}).out, before);
  // The dump is JSON in the plain form.
  json state = json::parse(before);
  EXPECT_TRUE(state["identifications"].is_array());
  EXPECT_EQ(state["terminals"][0]["port"], 51211);
}

TEST_F(SimTest, StopsOnSigtermAndKeepsItsState) {
  ASSERT_EQ(Control({"password", "set", "3", "dora"}, "pw\n").exit_code, 0);
  EXPECT_GT(sim_.pid(), 0);
  // Must come before the second simulator is started on the same folder, so that all state is on
  // disk and the first no longer uses it.
  EXPECT_EQ(sim_.Stop(), 0) << "a clean shutdown exits 0";
  // Same data and certificates, but a new process.
  fixtures::Simulator again(certs_, sim_.data());
  // Needs the new simulator's channel; channel_ still points to the stopped one.
  auto creds = api::Credentials::NewStub(again.Channel());
  api::PasswordCheckCodeRequest check;
  check.set_code("3");
  check.set_username("dora");
  check.set_password("pw");
  Empty none;
  // The password was set before the stop, so it can only have come from the data folder.
  EXPECT_CODE(Do(*creds, &api::Credentials::Stub::PasswordCheckCode, check, &none), StatusCode::OK);
}

}  // namespace
