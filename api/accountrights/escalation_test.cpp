// Who may reach another person's login, end to end: every service over the real listener tree
// (REST) and the real gRPC port, one dispatcher, a seeded store of each dialect, and the
// simulator of the biometric service on its fixed address (the test has a network namespace of
// its own). A supervisor (profile 2) of group G1 tries every way into a login that carries more
// than it holds; each is refused, nothing is written and nothing reaches the biometric service.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/client_context.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"
#include "Rurove/model/issue.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/authz.h"
#include "api/record/testing.h"
#include "api/services.h"
#include "datastore/issue.h"
#include "datastore/useraccount.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/server/dispatcher.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::accountrights {
namespace {

using nlohmann::json;
using record::testing::Answer;
using record::testing::Via;

constexpr int kDenied = static_cast<int>(grpc::StatusCode::PERMISSION_DENIED);
constexpr std::uint32_t kAdmin = 1;  // the seeded administrator, login "admin"

// One call as both transports send it: the REST request, and the gRPC method with its request
// in JSON form.
struct Call {
  std::string what;
  std::string method, target;  // REST
  json body;                   // REST body; null: none
  std::string grpc;            // full gRPC method name
  json request;                // gRPC request
};

class Escalation : public record::testing::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    // The namespace has a loopback of its own: MariaDB is reached by its socket.
    if (auto by_socket = datastore::testing::MysqlServerBySocket()) setenv("STORE_TEST_MYSQL", by_socket->c_str(), 1);
    dir_ = new fixtures::TempDir("escalation");
    certs_ = new fixtures::Certificates(fixtures::MakeCertificates(dir_->path()));
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_->ca_cert)));
  }
  static void TearDownTestSuite() {
    config::server_settings.https.cert_pool.reset();
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A simulator of its own for each test: the identifications are keyed by person ids, which
    // every fresh store hands out again.
    sim_.emplace(*certs_, dir_->path() / ("sim-" + std::to_string(++runs_)), "");

    g1_ = Group("G1");
    g2_ = Group("G2");
    g1c_ = Group("G1C", g1_);
    g1cc_ = Group("G1CC", g1c_);
    supervisor_ = Login("sup", 2, {g1_});
    u12_ = PersonWithoutAccount("u12", g1_);
    Member(u12_, g2_);
    u1c_ = Login("admin2", 1, {g1c_});
    deputy_ = Login("deputy", 2, {g1_});
    plain_ = PersonWithoutAccount("plain", g1_);
    other_ = PersonWithoutAccount("other", g1_);
    outsider_ = PersonWithoutAccount("outsider", g2_);
    // What each login logs in with, set by the administrator.
    for (const auto& [id, username, password] :
         {std::tuple{kAdmin, "admin", "admin-pw"}, std::tuple{u1c_, "admin2", "admin2-pw"},
          std::tuple{supervisor_, "sup", "sup-pw"}}) {
      const auto set =
          RestJson("POST", "/api/v1/identifications/" + std::to_string(id),
                   json{{"credentials", {{"passwords", {{{"username", username}, {"password", password}}}}}}}.dump());
      ASSERT_EQ(set.code, 0) << set;
    }
  }

  void TearDown() override {
    ServiceTest::TearDown();
    sim_.reset();
  }

  // A person in `groups` with an account of `profile` whose login name is `username`.
  std::uint32_t Login(const std::string& username, std::uint32_t profile, std::vector<std::uint32_t> groups) {
    const std::uint32_t id = PersonWithoutAccount(username);
    for (const std::uint32_t g : groups) Member(id, g);
    Rurove::model::UserAccount a;
    a.set_id(id);
    a.set_profile_id(profile);
    a.set_policy_id(1);
    a.set_username(username);
    auto written = datastore::CreateOrUpdateUserAccount(Db(), a, std::nullopt);
    EXPECT_TRUE(written) << written.error().text;
    return id;
  }

  Answer Send(Via via, const Call& c, std::uint32_t user) {
    const std::string token = TokenOf(user);
    if (via == Via::Grpc) return GrpcJson(c.grpc, c.request, token);
    return RestJson(c.method, c.target, c.body.is_null() ? "" : c.body.dump(), token);
  }

  // The password check at the biometric service itself.
  grpc::StatusCode AtService(std::uint32_t code, const std::string& username, const std::string& password) {
    Rurivuruz::api::PasswordCheckCodeRequest req;
    req.set_code(std::to_string(code));
    req.set_username(username);
    req.set_password(password);
    google::protobuf::Empty none;
    grpc::ClientContext context;
    return Rurivuruz::api::Credentials::NewStub(sim_->Channel())->PasswordCheckCode(&context, req, &none).error_code();
  }

  // Everything a refused call could have changed, read as the administrator.
  json State() {
    json out;
    for (const char* target :
         {"/api/v1/users?limit=100", "/api/v1/useraccounts?limit=100", "/api/v1/identifications"}) {
      const auto got = RestJson("GET", target);
      EXPECT_EQ(got.code, 0) << target << ": " << got;
      out[target] = got.body;
    }
    return out;
  }

  // The refused ways into a login, each as the supervisor.
  std::vector<Call> Escalations() {
    const std::string u1c = std::to_string(u1c_);
    const json taken = {{"username", "admin2"}, {"password", "taken"}};
    const json identification = {{"credentials", {{"passwords", {taken}}}}};
    auto user = [](std::uint32_t id, const std::string& code, std::vector<std::uint32_t> groups) {
      return json{{"id", id}, {"code", code}, {"groupsId", groups}};
    };
    auto account = [](std::uint32_t id, std::uint32_t profile, const std::string& username) {
      return json{{"id", id}, {"profileId", profile}, {"policyId", 1}, {"username", username}};
    };
    const std::string users = "/Rurove.api.users.Users/", accounts = "/Rurove.api.useraccounts.UserAccounts/";
    const std::string passwords = "/Rurivuruz.api.Passwords/", identifications = "/Rurivuruz.api.Identifications/";
    json listed = identification;
    listed["code"] = u1c;
    // The removals come last, so that the administrator can take the same steps in this order.
    return {
        {"an account for a person of G1 and G2",
         "POST",
         "/api/v1/useraccounts",
         account(u12_, 2, "esc12"),
         accounts + "SetUserAccount",
         {{"data", account(u12_, 2, "esc12")}}},
        {"the supervisor's own account made an administrator",
         "PUT",
         "/api/v1/useraccounts/" + std::to_string(supervisor_),
         account(supervisor_, 1, "sup"),
         accounts + "UpdateUserAccount",
         {{"id", supervisor_}, {"data", account(supervisor_, 1, "sup")}}},
        {"the administrator login of G1C renamed",
         "PUT",
         "/api/v1/useraccounts/" + u1c,
         account(u1c_, 1, "mine"),
         accounts + "UpdateUserAccount",
         {{"id", u1c_}, {"data", account(u1c_, 1, "mine")}}},
        {"a password for the administrator login of G1C",
         "POST",
         "/api/v1/identifications/" + u1c + "/passwords",
         taken,
         passwords + "CreatePassword",
         {{"code", u1c}, {"password", taken}}},
        {"its password changed",
         "PUT",
         "/api/v1/identifications/" + u1c + "/passwords/0",
         taken,
         passwords + "UpdatePassword",
         {{"code", u1c}, {"index", 0}, {"password", taken}}},
        {"its identification written with a password",
         "POST",
         "/api/v1/identifications/" + u1c,
         identification,
         identifications + "SetIdentification",
         {{"code", u1c}, {"data", identification}}},
        {"its identification written in a list",
         "POST",
         "/api/v1/identifications",
         {{"data", {listed}}},
         identifications + "SetIdentifications",
         {{"data", {listed}}}},
        {"the supervisor's own person put into G1C",
         "PUT",
         "/api/v1/users/" + std::to_string(supervisor_),
         user(supervisor_, "sup", {g1_, g1c_}),
         users + "UpdateUser",
         {{"id", supervisor_}, {"data", user(supervisor_, "sup", {g1_, g1c_})}}},
        {"another supervisor's person put into G1C, whose child it does not read",
         "PUT",
         "/api/v1/users/" + std::to_string(deputy_),
         user(deputy_, "deputy", {g1_, g1c_}),
         users + "UpdateUser",
         {{"id", deputy_}, {"data", user(deputy_, "deputy", {g1_, g1c_})}}},
        {"a person created in no group",
         "POST",
         "/api/v1/users",
         json{{"code", "nowhere"}},
         users + "SetUser",
         {{"data", {{"code", "nowhere"}}}}},
        {"its first password removed",
         "DELETE",
         "/api/v1/identifications/" + u1c + "/passwords/0",
         nullptr,
         passwords + "DeletePassword",
         {{"code", u1c}, {"index", 0}}},
        {"its passwords removed",
         "DELETE",
         "/api/v1/identifications/" + u1c + "/passwords",
         nullptr,
         passwords + "DeletePasswords",
         {{"code", u1c}}},
        {"its identification removed",
         "DELETE",
         "/api/v1/identifications/" + u1c,
         nullptr,
         identifications + "DeleteIdentification",
         {{"code", u1c}}},
        {"the administrator account of G1C removed",
         "DELETE",
         "/api/v1/useraccounts/" + u1c,
         nullptr,
         accounts + "DeleteUserAccount",
         {{"id", u1c_}}},
        {"the administrator person of G1C removed",
         "DELETE",
         "/api/v1/users/" + u1c,
         nullptr,
         users + "DeleteUser",
         {{"id", u1c_}}},
    };
  }

  static inline fixtures::TempDir* dir_ = nullptr;
  static inline fixtures::Certificates* certs_ = nullptr;
  static inline int runs_ = 0;
  std::optional<fixtures::Simulator> sim_;
  std::uint32_t g1_ = 0, g2_ = 0, g1c_ = 0, g1cc_ = 0;
  std::uint32_t supervisor_ = 0, u12_ = 0, u1c_ = 0, deputy_ = 0, plain_ = 0, other_ = 0, outsider_ = 0;
};

TEST_P(Escalation, EveryWayIntoALoginThatCarriesMoreIsRefusedAndWritesNothing) {
  const json before = State();
  for (const Call& c : Escalations()) {
    for (const Via via : record::testing::kVias) {
      SCOPED_TRACE(c.what + " over " + record::testing::Name(via));
      const std::size_t mark = sim_->Log().size();
      const Answer got = Send(via, c, supervisor_);
      EXPECT_EQ(got.code, kDenied) << got;
      EXPECT_EQ(got.message, "permission denied") << got;
      EXPECT_EQ(sim_->Log().substr(mark).find("/Rurivuruz.api."), std::string::npos)
          << "reached the biometric service: " << sim_->Log().substr(mark);
      const json changed = json::diff(before, State());
      EXPECT_TRUE(changed.empty()) << "written: " << changed.dump();
    }
  }
  // Both administrators still log in with their own passwords, and with nothing else.
  EXPECT_EQ(AtService(kAdmin, "admin", "admin-pw"), grpc::StatusCode::OK);
  EXPECT_EQ(AtService(u1c_, "admin2", "admin2-pw"), grpc::StatusCode::OK);
  EXPECT_EQ(AtService(u1c_, "admin2", "taken"), grpc::StatusCode::NOT_FOUND);
  for (const auto& [username, password] : {std::pair{"admin", "admin-pw"}, std::pair{"admin2", "admin2-pw"}}) {
    const Answer login =
        GrpcJson("/Rurove.api.oauth.Oauth/Login", {{"username", username}, {"password", password}}, "");
    EXPECT_EQ(login.code, 0) << username << ": " << login;
  }
}

// The supervisor still manages the people of its groups, and the administrator everything.
TEST_P(Escalation, TheLegitimatePathsStillWork) {
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::uint32_t person = via == Via::Rest ? plain_ : other_;
    const std::string id = std::to_string(person), username = "new" + id;
    const json account = {{"id", person}, {"profileId", 2}, {"policyId", 1}, {"username", username}};
    const json password = {{"username", username}, {"password", "pw-" + id}};
    const json renamed = {{"id", person}, {"code", "renamed" + id}, {"groupsId", {g1_}}};
    const std::vector<Call> steps = {
        {"a profile-2 account for a person of G1 only",
         "POST",
         "/api/v1/useraccounts",
         account,
         "/Rurove.api.useraccounts.UserAccounts/SetUserAccount",
         {{"data", account}}},
        {"its password",
         "POST",
         "/api/v1/identifications/" + id + "/passwords",
         password,
         "/Rurivuruz.api.Passwords/CreatePassword",
         {{"code", id}, {"password", password}}},
        {"the person changed, its groups kept",
         "PUT",
         "/api/v1/users/" + id,
         renamed,
         "/Rurove.api.users.Users/UpdateUser",
         {{"id", person}, {"data", renamed}}},
    };
    for (const Call& step : steps) {
      const Answer got = Send(via, step, supervisor_);
      EXPECT_EQ(got.code, 0) << step.what << ": " << got;
    }
    const Answer login =
        GrpcJson("/Rurove.api.oauth.Oauth/Login", {{"username", username}, {"password", "pw-" + id}}, "");
    EXPECT_EQ(login.code, 0) << login;
  }

  // The administrator does what the supervisor may not.
  const auto admin_steps = Escalations();
  for (const Call& c : admin_steps) {
    // Each of these, once done, leaves nothing for the next to do over the other transport.
    const Answer got = Send(Via::Rest, c, kAdmin);
    EXPECT_EQ(got.code, 0) << c.what << ": " << got;
  }
  EXPECT_EQ(AtService(kAdmin, "admin", "admin-pw"), grpc::StatusCode::OK);
}

// Replies carry only what the supervisor may see.
TEST_P(Escalation, RepliesCarryOnlyWhatTheCallerSees) {
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const Answer got = GetOne(via, {"users", "Rurove.api.users.Users", "User", "Users"}, u12_, supervisor_);
    ASSERT_EQ(got.code, 0) << got;
    EXPECT_EQ(got.body["data"]["groupsId"], json({g1_})) << got;
    EXPECT_EQ(got.body["data"]["groupsName"], json({"G1"})) << got;
    const Answer all = GetOne(via, {"users", "Rurove.api.users.Users", "User", "Users"}, u12_, kAdmin);
    EXPECT_EQ(all.body["data"]["groupsId"].size(), 2u) << all;
  }

  // An issue of the supervisor's (which may only read issues), addressed to a person outside its
  // groups.
  Rurove::model::Issue issue;
  issue.set_poster_id(supervisor_);
  issue.set_receiver_id(outsider_);
  issue.set_name("door");
  issue.set_content("stuck");
  auto posted = datastore::CreateOrUpdateIssue(Db(), issue, std::nullopt);
  ASSERT_TRUE(posted) << posted.error().text;
  const std::uint32_t id = posted->id();
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const record::testing::RecordService issues{"issues", "Rurove.api.issues.Issues", "Issue", "Issues"};
    const Answer seen = GetOne(via, issues, id, supervisor_);
    ASSERT_EQ(seen.code, 0) << seen;
    EXPECT_EQ(seen.body["data"]["receiver"].value("id", 0u), outsider_) << seen;
    EXPECT_EQ(seen.body["data"]["receiver"].value("code", ""), "") << seen;
    EXPECT_EQ(seen.body["data"]["poster"].value("code", ""), "sup") << seen;
    const Answer listed = List(via, issues, {{"limit", 10}}, supervisor_);
    ASSERT_EQ(listed.code, 0) << listed;
    ASSERT_EQ(listed.body["data"].size(), 1u) << listed;
    EXPECT_EQ(listed.body["data"][0]["receiver"].value("code", ""), "") << listed;
    const Answer whole = GetOne(via, issues, id, kAdmin);
    EXPECT_EQ(whole.body["data"]["receiver"].value("code", ""), "outsider") << whole;
  }
}

// Every registered write that can reach an account, a login password or a person's groups is
// one of the refused ways above: a new one fails here until it asks the rule and has its case.
TEST_P(Escalation, EveryWriteThatReachesALoginHasARefusedCase) {
  namespace pb = google::protobuf;
  const std::set<const pb::Descriptor*> logins = {
      Rurove::model::User::descriptor(), Rurove::model::UserAccount::descriptor(),
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("Rurivuruz.model.Password")};
  // Whether a message holds one of those at any depth.
  std::function<bool(const pb::Descriptor*, std::set<const pb::Descriptor*>&)> holds =
      [&](const pb::Descriptor* d, std::set<const pb::Descriptor*>& seen) {
        if (logins.contains(d)) return true;
        if (!seen.insert(d).second) return false;
        for (int i = 0; i < d->field_count(); ++i) {
          const pb::FieldDescriptor* f = d->field(i);
          if (f->message_type() != nullptr && holds(f->message_type(), seen)) return true;
        }
        return false;
      };
  // Services whose records name a person only to show it: they store the person's id alone,
  // never the record beside it.
  const std::set<std::string> shows_people = {"Rurove.api.issues.Issues", "Rurove.api.issuecomments.IssueComments",
                                              "Rurove.api.entityaccesslevels.EntityAccessLevels",
                                              "Rurove.api.logs.Logs"};

  server::Dispatcher dispatcher(server::Dispatcher::Options{});
  api::Register(dispatcher, {});
  const server::Authorizer rules(AuthzTable(), {});
  std::set<std::string> reaching;
  for (const server::Method* method : dispatcher.Methods()) {
    const server::AuthzRule* rule = rules.Find(method->name);
    ASSERT_NE(rule, nullptr) << method->name;
    if (rule->need != server::Need::Permission || rule->bit == server::kRead) continue;
    const pb::MethodDescriptor* m = method->descriptor;
    const pb::ServiceDescriptor* service = m->service();
    if (shows_people.contains(service->full_name())) continue;
    bool reaches = false;
    for (int i = 0; i < service->method_count() && !reaches; ++i) {
      std::set<const pb::Descriptor*> seen;
      reaches = holds(service->method(i)->input_type(), seen) || holds(service->method(i)->output_type(), seen);
    }
    if (reaches) reaching.insert(method->name);
  }
  std::set<std::string> refused;
  for (const Call& c : Escalations()) refused.insert(c.grpc);
  EXPECT_EQ(reaching, refused);
}

DATASTORE_INSTANTIATE_STORE_TEST(Escalation);

}  // namespace
}  // namespace api::accountrights
