// Who may reach another person's login, end to end: every service over the real listener tree
// (REST) and the real gRPC port, one dispatcher, a seeded store of each dialect, and the
// simulator of the biometric service on its fixed address (the test has a network namespace of
// its own). A supervisor (profile 2) of group G1 tries every way into a login that carries more
// than it holds (its account, its person, its credentials of every kind, their reading); each is
// refused, nothing is written and nothing reaches the biometric service. A password planted
// before a login had its rights never logs in with them, and a token acts only for the account
// it was issued to.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurivuruz/api/credentials/credentials.grpc.pb.h"
#include "Rurivuruz/api/identifications/identifications.grpc.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/issue.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/accountrights/judge.h"
#include "api/accountrights/keep_written.h"
#include "api/accountrights/named_stage.h"
#include "api/accountrights/remove_stored.h"
#include "api/authz.h"
#include "api/record/testing_biometric.h"
#include "api/services.h"
#include "datastore/credential.h"
#include "datastore/issue.h"
#include "datastore/lease.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"

namespace api::accountrights {
namespace {

using nlohmann::json;
using record::testing::Answer;
using record::testing::Via;

constexpr int kDenied = static_cast<int>(grpc::StatusCode::PERMISSION_DENIED);
constexpr int kUnauthenticated = static_cast<int>(grpc::StatusCode::UNAUTHENTICATED);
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

// The login as it answers: its code and text.
std::pair<int, std::string> LoginAnswer(const Answer& a) { return {a.code, a.message}; }

class Escalation : public record::testing::BiometricServiceTest {
 protected:
  void SetUp() override {
    BiometricServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g1_ = Group("G1");
    g2_ = Group("G2");
    g1c_ = Group("G1C", g1_);
    g1cc_ = Group("G1CC", g1c_);
    supervisor_ = Login("sup", 2, {g1_});
    u12_ = PersonWithoutAccount("u12", g1_);
    Member(u12_, g2_);
    u1c_ = Login("admin2", 1, {g1c_});
    // A supervisor of G1 like the caller, but a terminal administrator.
    term_ = Login("term", 2, {g1_}, Rurove::model::ADMINISTRATOR);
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
    // The terminal administrator's card and finger, two of each.
    const json card = {{"number", "555001"}, {"type", "CARD"}, {"default", true}};
    const json finger = {{"finger", "RIGHT_INDEX"}, {"template", "AQID"}, {"algorithm", "ISO_19794_2"}};
    json other_finger = finger;
    other_finger["finger"] = "LEFT_INDEX";
    json other_card = card;
    other_card["number"] = "555002";
    const json credentials = {{"tags", {card, other_card}},
                              {"fingerprints", {finger, other_finger}},
                              {"passwords", {{{"username", "term"}, {"password", "term-pw"}}}}};
    const auto set =
        RestJson("POST", "/api/v1/identifications/" + std::to_string(term_), json{{"credentials", credentials}}.dump());
    ASSERT_EQ(set.code, 0) << set;
  }

  Answer Send(Via via, const Call& c, std::uint32_t user) { return SendWith(via, c, TokenOf(user)); }
  Answer SendWith(Via via, const Call& c, const std::string& token) {
    if (via == Via::Grpc) return GrpcJson(c.grpc, c.request, token);
    return RestJson(c.method, c.target, c.body.is_null() ? "" : c.body.dump(), token);
  }

  // The login's token as the login service answers it; empty when it refuses. The tests' logins
  // all come from one address, whose failed logins are budgeted: past the budget a login is asked
  // to come back, as a client would, for a few seconds at most.
  std::string LoginToken(const std::string& username, const std::string& password) {
    Answer login;
    for (int tries = 0; tries < 40; ++tries) {
      login = GrpcJson("/Rurove.api.oauth.Oauth/Login", {{"username", username}, {"password", password}}, "");
      if (login.code != static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return login.code == 0 ? login.body.value("accessToken", "") : "";
  }

  Answer LoginVia(Via via, const std::string& username, const std::string& password) {
    if (via == Via::Grpc)
      return GrpcJson("/Rurove.api.oauth.Oauth/Login", {{"username", username}, {"password", password}}, "");
    return RestJson("POST", "/api/oauth/token", json{{"username", username}, {"password", password}}.dump(), "");
  }

  // The whole identification of the person written as `user` over `via`.
  Answer SetIdentification(Via via, std::uint32_t person, const json& data, std::uint32_t user) {
    const std::string id = std::to_string(person);
    return Send(via,
                {"",
                 "POST",
                 "/api/v1/identifications/" + id,
                 data,
                 "/Rurivuruz.api.Identifications/SetIdentification",
                 {{"code", id}, {"data", data}}},
                user);
  }

  // The person's identification as the administrator reads it.
  json Read(std::uint32_t person) {
    const Answer held = RestJson("GET", "/api/v1/identifications/" + std::to_string(person));
    EXPECT_EQ(held.code, 0) << held;
    return held.body["data"];
  }

  Answer Card(Via via, std::uint32_t person, const std::string& number, std::uint32_t user) {
    const std::string id = std::to_string(person);
    const json tag = {{"number", number}, {"type", "CARD"}};
    return Send(via,
                {"",
                 "POST",
                 "/api/v1/identifications/" + id + "/tags",
                 tag,
                 "/Rurivuruz.api.Tags/CreateTag",
                 {{"code", id}, {"tag", tag}}},
                user);
  }

  // A fingerprint of `finger` with the template `templ` (base64) for the person, as `user` adds it.
  Answer Fingerprint(Via via, std::uint32_t person, const std::string& finger, const std::string& templ,
                     std::uint32_t user) {
    const std::string id = std::to_string(person);
    const json fp = {{"finger", finger}, {"template", templ}, {"algorithm", "ISO_19794_2"}};
    return Send(via,
                {"",
                 "POST",
                 "/api/v1/identifications/" + id + "/fingerprints",
                 fp,
                 "/Rurivuruz.api.Fingerprints/CreateFingerprint",
                 {{"code", id}, {"fingerprint", fp}}},
                user);
  }

  // An account of `profile` at the terminal level `level` for the person, by the administrator.
  Answer Raise(Via via, std::uint32_t person, std::uint32_t profile, const std::string& username,
               const std::string& level) {
    const json account = {
        {"id", person}, {"profileId", profile}, {"policyId", 1}, {"username", username}, {"adminDevice", level}};
    return Send(via,
                {"",
                 "POST",
                 "/api/v1/useraccounts",
                 account,
                 "/Rurove.api.useraccounts.UserAccounts/SetUserAccount",
                 {{"data", account}}},
                kAdmin);
  }

  // The administrator's update of the record `id` to `data` over `via`: REST PUT on the collection
  // `collection`, gRPC the method `method`.
  Answer AdminPut(Via via, const std::string& collection, const std::string& method, std::uint32_t id,
                  const json& data) {
    return Send(
        via,
        {"", "PUT", "/api/v1/" + collection + "/" + std::to_string(id), data, method, {{"id", id}, {"data", data}}},
        kAdmin);
  }

  // The tag numbers the service holds for the person.
  std::set<std::string> Cards(std::uint32_t person) {
    std::set<std::string> out;
    for (const json& t : Read(person)["credentials"].value("tags", json::array())) out.insert(t.value("number", ""));
    return out;
  }

  // The supervisor's account of profile 2 for the person, and its password "Sup-Set-1": the
  // login's token (empty when refused).
  std::string SupervisedLogin(Via via, std::uint32_t person, const std::string& name) {
    EXPECT_EQ(CreateAccount(via, person, 2, name, supervisor_).code, 0);
    EXPECT_EQ(SetPassword(via, person, name, "Sup-Set-1", supervisor_).code, 0);
    return LoginToken(name, "Sup-Set-1");
  }

  // `round` once over each transport, with its number (1, 2) and a person of `group` without an
  // account, named `prefix` and that number.
  void EachVia(const std::string& prefix, std::uint32_t group,
               const std::function<void(Via, int, const std::string&, std::uint32_t)>& round) {
    int n = 0;
    for (const Via via : record::testing::kVias) {
      SCOPED_TRACE(record::testing::Name(via));
      const std::string name = prefix + std::to_string(++n);
      round(via, n, name, PersonWithoutAccount(name, group));
    }
  }

  // A password of `username` for the person, as `user` sets it over `via`.
  Answer SetPassword(Via via, std::uint32_t person, const std::string& username, const std::string& password,
                     std::uint32_t user) {
    const std::string id = std::to_string(person);
    const json body = {{"username", username}, {"password", password}};
    return Send(via,
                {"a password",
                 "POST",
                 "/api/v1/identifications/" + id + "/passwords",
                 body,
                 "/Rurivuruz.api.Passwords/CreatePassword",
                 {{"code", id}, {"password", body}}},
                user);
  }
  // The person's first password changed to `password` by the administrator over `via`.
  Answer ChangePassword(Via via, std::uint32_t person, const std::string& username, const std::string& password) {
    const std::string id = std::to_string(person);
    const json changed = {{"username", username}, {"password", password}};
    return Send(via,
                {"a password changed",
                 "PUT",
                 "/api/v1/identifications/" + id + "/passwords/0",
                 changed,
                 "/Rurivuruz.api.Passwords/UpdatePassword",
                 {{"code", id}, {"index", 0}, {"password", changed}}},
                kAdmin);
  }
  // An account of `profile` for the person, as `user` makes it over `via`.
  Answer CreateAccount(Via via, std::uint32_t person, std::uint32_t profile, const std::string& username,
                       std::uint32_t user = kAdmin) {
    const json account = {{"id", person}, {"profileId", profile}, {"policyId", 1}, {"username", username}};
    return Send(via,
                {"an account",
                 "POST",
                 "/api/v1/useraccounts",
                 account,
                 "/Rurove.api.useraccounts.UserAccounts/SetUserAccount",
                 {{"data", account}}},
                user);
  }

  // A token of the person from a while ago that is still good: the account's tokens are made
  // good from ten seconds back, and the token is five seconds old.
  std::string Older(std::uint32_t person) {
    auto moved = Db().Exec("UPDATE identity_account SET tokens_from = tokens_from - 10 WHERE id = ?",
                           {datastore::Value(person)});
    EXPECT_TRUE(moved) << moved.error().text;
    return server::IssueTokenAt(std::to_string(person), std::string(record::testing::kTokenKey),
                                datastore::UnixNow() - 5)
        .value();
  }

  // The password check at the biometric service itself.
  grpc::StatusCode AtService(std::uint32_t code, const std::string& username, const std::string& password) {
    Rurivuruz::api::PasswordCheckCodeRequest req;
    req.set_code(std::to_string(code));
    req.set_username(username);
    req.set_password(password);
    google::protobuf::Empty none;
    grpc::ClientContext context;
    return Rurivuruz::api::Credentials::NewStub(Sim().Channel())->PasswordCheckCode(&context, req, &none).error_code();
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
    const std::string tags = "/Rurivuruz.api.Tags/", fingerprints = "/Rurivuruz.api.Fingerprints/";
    json listed = identification;
    listed["code"] = u1c;
    const std::string term = std::to_string(term_), on_term = "/api/v1/identifications/" + term;
    const json card = {{"number", "777001"}, {"type", "CARD"}, {"default", true}};
    const json finger = {{"finger", "RIGHT_INDEX"}, {"template", "BAUG"}, {"algorithm", "ISO_19794_2"}};
    const json renamed = {{"id", term_}, {"code", "mine"}, {"groupsId", {g1_}}};
    const json disabled = {{"id", term_}, {"code", "term"}, {"groupsId", {g1_}}, {"enabled", false}};
    // The removals come last, so that the administrator can take the same steps in this order.
    return {
        {"a card for the terminal administrator",
         "POST",
         on_term + "/tags",
         card,
         tags + "CreateTag",
         {{"code", term}, {"tag", card}}},
        {"its card changed",
         "PUT",
         on_term + "/tags/0",
         card,
         tags + "UpdateTag",
         {{"code", term}, {"index", 0}, {"tag", card}}},
        {"a fingerprint for the terminal administrator",
         "POST",
         on_term + "/fingerprints",
         finger,
         fingerprints + "CreateFingerprint",
         {{"code", term}, {"fingerprint", finger}}},
        {"its fingerprint changed",
         "PUT",
         on_term + "/fingerprints/0",
         finger,
         fingerprints + "UpdateFingerprint",
         {{"code", term}, {"index", 0}, {"fingerprint", finger}}},
        {"the terminal administrator renamed",
         "PUT",
         "/api/v1/users/" + term,
         renamed,
         users + "UpdateUser",
         {{"id", term_}, {"data", renamed}}},
        {"the terminal administrator disabled",
         "PUT",
         "/api/v1/users/" + term,
         disabled,
         users + "UpdateUser",
         {{"id", term_}, {"data", disabled}}},
        {"its fingerprint of a finger removed",
         "DELETE",
         on_term + "/fingerprints/finger/RIGHT_INDEX",
         nullptr,
         fingerprints + "DeleteFingerprintFinger",
         {{"code", term}, {"finger", "RIGHT_INDEX"}}},
        {"its first fingerprint removed",
         "DELETE",
         on_term + "/fingerprints/0",
         nullptr,
         fingerprints + "DeleteFingerprint",
         {{"code", term}, {"index", 0}}},
        {"its fingerprints removed",
         "DELETE",
         on_term + "/fingerprints",
         nullptr,
         fingerprints + "DeleteFingerprints",
         {{"code", term}}},
        {"its first card removed",
         "DELETE",
         on_term + "/tags/0",
         nullptr,
         tags + "DeleteTag",
         {{"code", term}, {"index", 0}}},
        {"its cards removed", "DELETE", on_term + "/tags", nullptr, tags + "DeleteTags", {{"code", term}}},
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

  // The reads of the terminal administrator's credentials, each refused to the supervisor.
  std::vector<Call> Reads() {
    const std::string term = std::to_string(term_), on_term = "/api/v1/identifications/" + term;
    const std::string ids = "/Rurivuruz.api.Identifications/", tags = "/Rurivuruz.api.Tags/",
                      fingerprints = "/Rurivuruz.api.Fingerprints/", passwords = "/Rurivuruz.api.Passwords/";
    return {
        {"its identification", "GET", on_term, nullptr, ids + "GetIdentification", {{"code", term}}},
        {"its cards", "GET", on_term + "/tags", nullptr, tags + "GetTags", {{"code", term}}},
        {"its first card", "GET", on_term + "/tags/0", nullptr, tags + "GetTag", {{"code", term}, {"index", 0}}},
        {"its fingerprints",
         "GET",
         on_term + "/fingerprints",
         nullptr,
         fingerprints + "GetFingerprints",
         {{"code", term}}},
        {"its first fingerprint",
         "GET",
         on_term + "/fingerprints/0",
         nullptr,
         fingerprints + "GetFingerprint",
         {{"code", term}, {"index", 0}}},
        {"its passwords", "GET", on_term + "/passwords", nullptr, passwords + "GetPasswords", {{"code", term}}},
        {"its first password",
         "GET",
         on_term + "/passwords/0",
         nullptr,
         passwords + "GetPassword",
         {{"code", term}, {"index", 0}}},
    };
  }

  std::uint32_t g1_ = 0, g2_ = 0, g1c_ = 0, g1cc_ = 0;
  std::uint32_t supervisor_ = 0, u12_ = 0, u1c_ = 0, term_ = 0, deputy_ = 0, plain_ = 0, other_ = 0, outsider_ = 0;
};

TEST_P(Escalation, EveryWayIntoALoginThatCarriesMoreIsRefusedAndWritesNothing) {
  const json before = State();
  std::vector<Call> calls = Escalations();
  for (Call& read : Reads()) calls.push_back(std::move(read));
  for (const Call& c : calls) {
    for (const Via via : record::testing::kVias) {
      SCOPED_TRACE(c.what + " over " + record::testing::Name(via));
      const std::size_t mark = Sim().Log().size();
      const Answer got = Send(via, c, supervisor_);
      EXPECT_EQ(got.code, kDenied) << got;
      EXPECT_EQ(got.message, "permission denied") << got;
      EXPECT_EQ(Sim().Log().substr(mark).find("/Rurivuruz.api."), std::string::npos)
          << "reached the biometric service: " << Sim().Log().substr(mark);
      const json changed = json::diff(before, State());
      EXPECT_TRUE(changed.empty()) << "written: " << changed.dump();
    }
  }
  // Nor does the list of identifications show the credentials of a login that carries more.
  for (const Via via : record::testing::kVias) {
    const Answer listed = Send(via,
                               {"", "GET", "/api/v1/identifications", nullptr,
                                "/Rurivuruz.api.Identifications/GetIdentifications", json::object()},
                               supervisor_);
    ASSERT_EQ(listed.code, 0) << listed;
    std::set<std::string> codes;
    for (const json& i : listed.body["data"]) codes.insert(i.value("code", ""));
    EXPECT_EQ(codes, std::set<std::string>{std::to_string(supervisor_)}) << listed;
  }
  // Both administrators still log in with their own passwords, and with nothing else.
  EXPECT_EQ(AtService(kAdmin, "admin", "admin-pw"), grpc::StatusCode::OK);
  EXPECT_EQ(AtService(u1c_, "admin2", "admin2-pw"), grpc::StatusCode::OK);
  EXPECT_EQ(AtService(u1c_, "admin2", "taken"), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(AtService(term_, "term", "term-pw"), grpc::StatusCode::OK);
  for (const auto& [username, password] :
       {std::pair{"admin", "admin-pw"}, std::pair{"admin2", "admin2-pw"}, std::pair{"term", "term-pw"}}) {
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
    const json card = {{"number", "888" + id}, {"type", "CARD"}, {"default", true}};
    const json finger = {{"finger", "LEFT_THUMB"}, {"template", "AQID"}, {"algorithm", "ISO_19794_2"}};
    const std::vector<Call> steps = {
        {"a card for a person of G1 without an account",
         "POST",
         "/api/v1/identifications/" + id + "/tags",
         card,
         "/Rurivuruz.api.Tags/CreateTag",
         {{"code", id}, {"tag", card}}},
        {"a fingerprint",
         "POST",
         "/api/v1/identifications/" + id + "/fingerprints",
         finger,
         "/Rurivuruz.api.Fingerprints/CreateFingerprint",
         {{"code", id}, {"fingerprint", finger}}},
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
    // Its card and finger stay its own, and the supervisor reads them.
    const Answer own = RestJson("GET", "/api/v1/identifications/" + id, "", TokenOf(supervisor_));
    ASSERT_EQ(own.code, 0) << own;
    EXPECT_EQ(own.body["data"]["credentials"]["tags"].size(), 1u) << own;
    EXPECT_EQ(own.body["data"]["credentials"]["fingerprints"].size(), 1u) << own;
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

// A password set while a person had no account, or a login of fewer rights, never logs in with
// the rights it gets later: the account's making, or the rise, removes it, and the one who gave
// the rights sets the password, as on a first day.
TEST_P(Escalation, APasswordPlantedBeforeALoginHadItsRightsNeverLogsInWithThem) {
  int n = 0;
  for (const Via via : record::testing::kVias) {
    struct Made {
      std::string what;
      std::uint32_t profile;
      std::vector<std::uint32_t> groups;
    };
    const Made mades[] = {{"an administrator's account", 1, {g1_}},
                          {"a profile-2 account on a person of G1 and G2", 2, {g1_, g2_}}};
    // Each case over one transport, in turn, here and below.
    for (std::size_t i = via == Via::Rest ? 0 : 1; i < std::size(mades); i += 2) {
      const Made& made = mades[i];
      SCOPED_TRACE(made.what + " over " + record::testing::Name(via));
      const std::string name = "boss" + std::to_string(++n);
      const std::uint32_t boss = PersonWithoutAccount(name, made.groups[0]);
      for (std::size_t i = 1; i < made.groups.size(); ++i) Member(boss, made.groups[i]);
      ASSERT_EQ(SetPassword(via, boss, name, "Planted-1", supervisor_).code, 0);
      ASSERT_EQ(CreateAccount(via, boss, made.profile, name).code, 0);
      EXPECT_EQ(AtService(boss, name, "Planted-1"), grpc::StatusCode::NOT_FOUND);
      ASSERT_EQ(SetPassword(via, boss, name, "Admin-Set-1", kAdmin).code, 0);
      EXPECT_EQ(LoginToken(name, "Planted-1"), "");
      EXPECT_NE(LoginToken(name, "Admin-Set-1"), "");
    }

    // A login the supervisor made, and whose password it set, raised by the administrator.
    const std::string id_base = "raised" + std::to_string(++n);
    struct Rise {
      std::string what;
      std::function<Call(std::uint32_t, const std::string&)> call;
    };
    auto account = [](std::uint32_t id, const std::string& username, const std::string& level) {
      const json data = {{"id", id},
                         {"profileId", level.empty() ? 1 : 2},
                         {"policyId", 1},
                         {"username", username},
                         {"adminDevice", level.empty() ? "USER" : level}};
      return Call{"",
                  "PUT",
                  "/api/v1/useraccounts/" + std::to_string(id),
                  data,
                  "/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount",
                  {{"id", id}, {"data", data}}};
    };
    const Rise rises[] = {
        {"its profile raised",
         [&](std::uint32_t id, const std::string& username) { return account(id, username, ""); }},
        {"a group added to its person",
         [&](std::uint32_t id, const std::string& username) {
           const json person = {{"id", id}, {"code", username}, {"groupsId", {g1_, g2_}}};
           return Call{"",
                       "PUT",
                       "/api/v1/users/" + std::to_string(id),
                       person,
                       "/Rurove.api.users.Users/UpdateUser",
                       {{"id", id}, {"data", person}}};
         }},
        {"made a terminal administrator",
         [&](std::uint32_t id, const std::string& username) { return account(id, username, "ADMINISTRATOR"); }},
    };
    for (std::size_t i = via == Via::Rest ? 0 : 1; i < std::size(rises); i += 2) {
      const Rise& rise = rises[i];
      SCOPED_TRACE(rise.what + " over " + record::testing::Name(via));
      const std::string name = id_base + std::to_string(++n);
      const std::uint32_t person = PersonWithoutAccount(name, g1_);
      ASSERT_EQ(CreateAccount(via, person, 2, name, supervisor_).code, 0);
      ASSERT_EQ(SetPassword(via, person, name, "Sup-Set-1", supervisor_).code, 0);
      const std::string older = Older(person);
      const Call me{"", "GET", "/api/v1/user", nullptr, "/Rurove.api.users.Users/GetMyUser", json::object()};
      ASSERT_EQ(SendWith(via, me, older).code, 0);
      // Not the supervisor's to give.
      ASSERT_EQ(Send(via, rise.call(person, name), supervisor_).code, kDenied);
      const Answer raised = Send(via, rise.call(person, name), kAdmin);
      ASSERT_EQ(raised.code, 0) << raised;
      EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(LoginToken(name, "Sup-Set-1"), "");
      EXPECT_EQ(SendWith(via, me, older).code, kUnauthenticated);
    }
  }
}

// A token acts only for the account it was issued to: not after that account is removed (nor
// for a new account of the same person), nor after its password changes; a token issued since
// does.
TEST_P(Escalation, ATokenActsOnlyForTheAccountItWasIssuedTo) {
  const Call me{"the caller's own record",           "GET",         "/api/v1/user", nullptr,
                "/Rurove.api.users.Users/GetMyUser", json::object()};
  int n = 0;
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string name = "tok" + std::to_string(++n);
    const std::uint32_t person = PersonWithoutAccount(name, g1_);
    const std::string id = std::to_string(person);
    ASSERT_EQ(CreateAccount(via, person, 2, name).code, 0);
    ASSERT_EQ(SetPassword(via, person, name, "pw-1", kAdmin).code, 0);
    auto refused = [&](const std::string& token, const std::string& what) {
      SCOPED_TRACE(what);
      const Answer got = SendWith(via, me, token);
      EXPECT_EQ(got.code, kUnauthenticated) << got;
      EXPECT_EQ(got.message, "tokenInfo is not valid") << got;
      if (via == Via::Rest) EXPECT_EQ(Rest("GET", "/api/v1/user", "", token).status, 401);
    };

    // Its password changed: the login's token of the same second as the change is refused too.
    const std::string older = LoginToken(name, "pw-1");
    ASSERT_NE(older, "");
    ASSERT_EQ(SendWith(via, me, older).code, 0);
    const Answer change = ChangePassword(via, person, name, "pw-2");
    ASSERT_EQ(change.code, 0) << change;
    refused(older, "after a password change");
    const std::string fresh = LoginToken(name, "pw-2");
    ASSERT_NE(fresh, "");
    EXPECT_EQ(SendWith(via, me, fresh).code, 0);

    // Its account removed, and another made for the same person at once.
    const Answer removed = Send(via,
                                {"",
                                 "DELETE",
                                 "/api/v1/useraccounts/" + id,
                                 nullptr,
                                 "/Rurove.api.useraccounts.UserAccounts/DeleteUserAccount",
                                 {{"id", person}}},
                                kAdmin);
    ASSERT_EQ(removed.code, 0) << removed;
    refused(fresh, "after the account's removal");
    ASSERT_EQ(CreateAccount(via, person, 2, name + "again").code, 0);
    refused(fresh, "after a new account of the person");
    refused(older, "the oldest after a new account of the person");
    ASSERT_EQ(SetPassword(via, person, name + "again", "pw-3", kAdmin).code, 0);
    const std::string again = LoginToken(name + "again", "pw-3");
    ASSERT_NE(again, "");
    EXPECT_EQ(SendWith(via, me, again).code, 0);
  }
}

// The request fields of `method` that name a person, as dotted paths (server::AuthzRule::person),
// by their names and types at any depth: a `user_id`; an identification's `code` (a biometric
// service's request's own, or an identification's); the `id` of an account, which is its
// person's; and the route's `id` of a service whose records are people or accounts. A record's
// `data.id` beside the route's `id` stands for the route's and is not read.
std::set<std::string> NamingFields(const google::protobuf::MethodDescriptor& method) {
  namespace pb = google::protobuf;
  const pb::Descriptor* account = Rurove::model::UserAccount::descriptor();
  const pb::Descriptor* identification =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("Rurivuruz.model.Identification");
  bool of_people = false;  // the service's records are people or accounts
  for (int i = 0; i < method.service()->method_count(); ++i) {
    const pb::FieldDescriptor* data = method.service()->method(i)->input_type()->FindFieldByName("data");
    if (data != nullptr &&
        (data->message_type() == Rurove::model::User::descriptor() || data->message_type() == account))
      of_people = true;
  }
  const pb::Descriptor* request = method.input_type();
  const bool routed = request->FindFieldByName("id") != nullptr;
  std::set<std::string> out;
  std::function<void(const pb::Descriptor*, const std::string&, std::set<const pb::Descriptor*>&)> walk =
      [&](const pb::Descriptor* d, const std::string& prefix, std::set<const pb::Descriptor*>& seen) {
        if (!seen.insert(d).second) return;
        for (int i = 0; i < d->field_count(); ++i) {
          const pb::FieldDescriptor* f = d->field(i);
          const std::string path = prefix + f->name();
          const bool top = d == request;
          if (f->message_type() != nullptr) {
            walk(f->message_type(), path + ".", seen);
            continue;
          }
          const bool names =
              f->name() == "user_id" ||
              (f->name() == "code" &&
               (d == identification || (top && method.service()->full_name().starts_with("Rurivuruz.")))) ||
              (f->name() == "id" && top && of_people) ||
              (f->name() == "id" && d == account && !(routed && path == "data.id"));
          if (names) out.insert(path);
        }
        seen.erase(d);
      };
  std::set<const pb::Descriptor*> seen;
  walk(request, "", seen);
  return out;
}

// The request field that names a device, by its name and type: a `device_id` of the request
// itself; empty: none.
std::string DeviceField(const google::protobuf::MethodDescriptor& method) {
  namespace pb = google::protobuf;
  const pb::FieldDescriptor* f = method.input_type()->FindFieldByName("device_id");
  if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32) return "device_id";
  // A record written with the code of its terminal.
  const pb::FieldDescriptor* data = method.input_type()->FindFieldByName("data");
  const bool writes = method.name().starts_with("Set") || method.name().starts_with("Update");
  if (!writes || data == nullptr || data->is_repeated() || data->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
    return "";
  const pb::FieldDescriptor* device = data->message_type()->FindFieldByName("device");
  return device != nullptr && device->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING ? "data.device" : "";
}

// Every registered method whose request names a person or a device declares that field in its
// rule, for the named stage (api::accountrights::RunNamedStage) to hold and judge; and every declared
// write, and every declared read that the rule judges (one person's credentials), is one of the
// refused ways above, as is every method that declares a device: a new one fails here until it
// declares its person or device and has its case.
TEST_P(Escalation, EveryCallThatNamesAPersonDeclaresItAndHasARefusedCase) {
  server::Dispatcher::Options options;
  options.rules.assign(AuthzTable().begin(), AuthzTable().end());
  server::Dispatcher dispatcher(std::move(options));
  api::Register(dispatcher, {});
  // Refused in the terminal service's own test, which has the terminal to call.
  const std::set<std::string> judged_elsewhere = {"/terminals.Terminals/Capture", "/terminals.Terminals/CaptureCard",
                                                  "/terminals.Terminals/SetUser"};
  // Refused for a device not stored or outside the caller's device groups in the terminal
  // service's own test, which has terminals in groups of their own.
  const std::set<std::string> devices_refused_elsewhere = {
      "/terminals.Terminals/IsAlive", "/terminals.Terminals/Capture", "/terminals.Terminals/CaptureCard",
      "/terminals.Terminals/SetUser", "/terminals.Terminals/SetWorkcodes", "/terminals.Terminals/SetTime",
      // and in the log service's, which has terminals in groups of their own
      "/Rurove.api.logs.Logs/SetLog", "/Rurove.api.logs.Logs/UpdateLog"};
  std::set<std::string> devices_declared;
  // A create of a person names none yet; the rule judges the groups it is made in.
  const std::set<std::string> makes_people = {"/Rurove.api.users.Users/SetUser"};
  std::set<std::string> judged;
  for (const server::Method* method : dispatcher.Methods()) {
    SCOPED_TRACE(method->name);
    const server::AuthzRule* rule = method->rule;
    ASSERT_NE(rule, nullptr);
    std::set<std::string> declared;
    for (std::string_view rest = rule->person; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      declared.emplace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    EXPECT_EQ(NamingFields(*method->descriptor), declared) << "declared: \"" << rule->person << "\"";
    // Each declared path is one of the request's.
    EXPECT_NO_THROW(PeopleNamed(rule->person, *method->request_prototype));
    EXPECT_EQ(DeviceField(*method->descriptor), rule->device);
    if (!rule->device.empty()) {
      EXPECT_NO_THROW(DeviceNamed(rule->device, *method->request_prototype));
      devices_declared.insert(method->name);
    }
    if (rule->person.empty()) continue;
    if (rule->bit != server::kRead || rule->judged == server::Judged::ByRule) judged.insert(method->name);
  }
  // The walk itself, on calls of each kind.
  for (const auto& [name, fields] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"/terminals.Terminals/CaptureCard", {"user_id"}},
           {"/Rurivuruz.api.Identifications/SetIdentification", {"code", "data.code"}},
           {"/Rurivuruz.api.Identifications/SetIdentifications", {"data.code"}},
           {"/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", {"id"}},
           {"/Rurove.api.useraccounts.UserAccounts/SetUserAccount", {"data.id"}},
           {"/Rurove.api.users.Users/DeleteUser", {"id"}},
           {"/Rurove.api.users.Users/SetUser", {}},
           {"/Rurivuruz.api.Images/ConvertImage2RAW", {}},
           {"/Rurove.api.logs.Logs/UpdateLog", {}}}) {
    const server::Method* method = dispatcher.Find(name);
    ASSERT_NE(method, nullptr) << name;
    EXPECT_EQ(NamingFields(*method->descriptor), fields) << name;
  }
  std::set<std::string> refused = judged_elsewhere;
  for (const Call& c : Escalations()) refused.insert(c.grpc);
  for (const Call& c : Reads()) refused.insert(c.grpc);
  judged.insert(makes_people.begin(), makes_people.end());
  EXPECT_EQ(judged, refused);
  EXPECT_EQ(devices_declared, devices_refused_elsewhere);
}

// The people a request names, by its declared fields: each at any depth, a text that is no
// person's id as none, an empty text in a single nested message and a 0 left out.
TEST(PeopleNamed, ReadsTheDeclaredFieldsAtAnyDepth) {
  auto request = [](const json& message, const std::string& type) {
    namespace pb = google::protobuf;
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(message.dump(), m.get()).ok()) << message;
    return m;
  };
  using People = std::vector<std::optional<std::uint32_t>>;
  const std::string one = "Rurivuruz.api.SetIdentificationRequest", many = "Rurivuruz.api.SetIdentificationsRequest";
  EXPECT_EQ(PeopleNamed("code,data.code", *request({{"code", "7"}, {"data", {{"code", "8"}}}}, one)), (People{7, 8}));
  EXPECT_EQ(PeopleNamed("code,data.code", *request({{"code", "7"}, {"data", json::object()}}, one)), (People{7}));
  EXPECT_EQ(PeopleNamed("code,data.code", *request(json::object(), one)), (People{std::nullopt}));
  EXPECT_EQ(PeopleNamed("code", *request({{"code", "07"}}, one)), (People{std::nullopt}));
  EXPECT_EQ(PeopleNamed("data.code", *request({{"data", {{{"code", "3"}}, json::object(), {{"code", "x"}}}}}, many)),
            (People{3, std::nullopt, std::nullopt}));
  EXPECT_EQ(PeopleNamed("user_id", *request({{"userId", 9}}, "terminals.CaptureRuroveRequest")), (People{9}));
  EXPECT_EQ(PeopleNamed("user_id", *request(json::object(), "terminals.CaptureRuroveRequest")), People{});
  EXPECT_EQ(PeopleNamed("data.id", *request({{"data", {{"id", 4}}}}, "Rurove.api.useraccounts.SetUserAccountRequest")),
            (People{4}));
  EXPECT_THROW(PeopleNamed("nobody", *request(json::object(), one)), std::logic_error);
}

// Runs `calls` together, `rounds` times, then `check(round)`; every failure is kept with its round.
void Overlap(int rounds, const std::vector<std::function<void(int round)>>& calls,
             const std::function<void(int round)>& check) {
  for (int round = 0; round < rounds; ++round) {
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (const auto& call : calls)
      threads.emplace_back([&start, &call, round] {
        start.arrive_and_wait();
        call(round);
      });
    for (auto& t : threads) t.join();
    check(round);
  }
}

// At least this many overlapping rounds of each race.
constexpr int kRounds = 20;

// The supervisor writes a password for a person of G1 in a loop while the administrator makes
// the person's login an administrator's (its account made, or a profile-3 account the
// supervisor holds raised) and then sets its password: whatever the order, no password the
// supervisor stored logs in once the login is the administrator's, and the administrator's does.
TEST_P(Escalation, APasswordWrittenBesideARiseNeverLogsInWithIt) {
  for (const bool promote : {false, true}) {
    std::vector<std::string> planted;
    std::mutex mu;
    std::atomic<bool> done{false};
    std::uint32_t person = 0;
    std::string name;
    Via via = Via::Rest;
    auto supervisor = [&](int round) {
      for (int k = 0; !done.load() && k < 400; ++k) {
        const std::string password = "Planted-" + std::to_string(round) + "-" + std::to_string(k);
        const Answer got = SetPassword(via, person, name, password, supervisor_);
        if (got.code == 0) {
          std::lock_guard lock(mu);
          planted.push_back(password);
        } else {
          EXPECT_EQ(got.code, kDenied) << got;
        }
      }
    };
    auto administrator = [&](int round) {
      const json raised = {{"id", person}, {"profileId", 1}, {"policyId", 1}, {"username", name}};
      const Answer made = promote ? AdminPut(via, "useraccounts",
                                             "/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", person, raised)
                                  : CreateAccount(via, person, 1, name);
      EXPECT_EQ(made.code, 0) << made;
      EXPECT_EQ(SetPassword(via, person, name, "Admin-" + std::to_string(round), kAdmin).code, 0);
      done = true;
    };
    auto setup = [&](int round) {
      via = round % 2 == 0 ? Via::Rest : Via::Grpc;
      name = std::string(promote ? "promoted" : "boss") + std::to_string(round);
      person = promote ? Login(name, 3, {g1_}) : PersonWithoutAccount(name, g1_);
      planted.clear();
      done = false;
    };
    setup(0);
    Overlap(kRounds, {supervisor, administrator}, [&](int round) {
      SCOPED_TRACE(name + " over " + record::testing::Name(via));
      // The administrator's password alone is left, whichever of the supervisor's were accepted.
      const Answer held = RestJson("GET", "/api/v1/identifications/" + std::to_string(person) + "/passwords");
      ASSERT_EQ(held.code, 0) << held;
      EXPECT_EQ(held.body["data"].size(), 1u) << planted.size() << " accepted: " << held;
      if (!planted.empty()) EXPECT_EQ(AtService(person, name, planted.back()), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(AtService(person, name, "Admin-" + std::to_string(round)), grpc::StatusCode::OK);
      setup(round + 1);
    });
  }
}

// A login with the old password that overlaps the administrator's change of it keeps no token
// that acts after the change.
TEST_P(Escalation, ALoginBesideAPasswordChangeKeepsNoTokenOfTheOldOne) {
  const Call me{"", "GET", "/api/v1/user", nullptr, "/Rurove.api.users.Users/GetMyUser", json::object()};
  std::vector<std::string> tokens;
  std::atomic<bool> done{false};
  std::uint32_t person = 0;
  std::string name;
  Via via = Via::Rest;
  auto setup = [&](int round) {
    via = round % 2 == 0 ? Via::Rest : Via::Grpc;
    name = "changing" + std::to_string(round);
    person = Login(name, 2, {g1_});
    ASSERT_EQ(SetPassword(via, person, name, "old-pw", kAdmin).code, 0);
    tokens.clear();
    done = false;
  };
  setup(0);
  Overlap(kRounds,
          {[&](int) {
             // Until the first refusal: the change took the old password away then, and every
             // later try would be a wrong password counted towards the account's lock.
             for (int k = 0; !done.load() && k < 200; ++k) {
               std::string token = LoginToken(name, "old-pw");
               if (token.empty()) break;
               tokens.push_back(std::move(token));
             }
           },
           [&](int) {
             const Answer change = ChangePassword(via, person, name, "new-pw");
             EXPECT_EQ(change.code, 0) << change;
             done = true;
           }},
          [&](int round) {
            SCOPED_TRACE(name + " over " + record::testing::Name(via));
            for (const std::string& token : tokens) EXPECT_EQ(SendWith(via, me, token).code, kUnauthenticated);
            const std::string fresh = LoginToken(name, "new-pw");
            ASSERT_NE(fresh, "");
            EXPECT_EQ(SendWith(via, me, fresh).code, 0);
            setup(round + 1);
          });
}

// Two identical cards created at once for one person are one card.
TEST_P(Escalation, ACardCreatedTwiceAtOnceIsStoredOnce) {
  std::uint32_t person = 0;
  std::string id;
  auto setup = [&](int round) {
    person = PersonWithoutAccount("carded" + std::to_string(round), g1_);
    id = std::to_string(person);
  };
  const json card = {{"number", "424242"}, {"type", "CARD"}, {"default", true}};
  auto create = [&](Via via) {
    return [&, via](int) {
      const Answer got = Send(via,
                              {"",
                               "POST",
                               "/api/v1/identifications/" + id + "/tags",
                               card,
                               "/Rurivuruz.api.Tags/CreateTag",
                               {{"code", id}, {"tag", card}}},
                              supervisor_);
      EXPECT_EQ(got.code, 0) << got;
    };
  };
  setup(0);
  Overlap(kRounds, {create(Via::Rest), create(Via::Grpc), create(Via::Rest)}, [&](int round) {
    const Answer tags = RestJson("GET", "/api/v1/identifications/" + id + "/tags");
    ASSERT_EQ(tags.code, 0) << tags;
    EXPECT_EQ(tags.body["data"].size(), 1u) << tags;
    setup(round + 1);
  });
}

// An update writes the record its route names: a body naming another record is judged, and
// written, as the route's.
TEST_P(Escalation, TheRoutesRecordIsTheRecordJudged) {
  // The person of G1 and G2 has a login of profile 3; the body names a person of G1 alone.
  Rurove::model::UserAccount a;
  a.set_id(u12_);
  a.set_profile_id(3);
  a.set_policy_id(1);
  a.set_username("u12");
  ASSERT_TRUE(datastore::CreateOrUpdateUserAccount(Db(), a, std::nullopt).has_value());
  const json account = {{"id", plain_}, {"profileId", 2}, {"policyId", 1}, {"username", "u12"}};
  const json person = {{"id", plain_}, {"code", "u12"}, {"groupsId", {g1_}}};
  const std::string u12 = std::to_string(u12_);
  const std::vector<Call> calls = {
      {"an account", "PUT", "/api/v1/useraccounts/" + u12, account,
       "/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", json{{"id", u12_}, {"data", account}}},
      {"a person's groups", "PUT", "/api/v1/users/" + std::to_string(term_), person,
       "/Rurove.api.users.Users/UpdateUser", json{{"id", term_}, {"data", person}}},
  };
  const json before = State();
  for (const Call& c : calls) {
    for (const Via via : record::testing::kVias) {
      SCOPED_TRACE(c.what + " over " + record::testing::Name(via));
      const Answer got = Send(via, c, supervisor_);
      EXPECT_EQ(got.code, kDenied) << got;
      EXPECT_TRUE(json::diff(before, State()).empty());
    }
  }
  // The administrator's update with such a body writes the route's record and no other.
  const Answer written = Send(Via::Grpc, calls[0], kAdmin);
  ASSERT_EQ(written.code, 0) << written;
  EXPECT_EQ(datastore::GetUserAccount(Db(), u12_)->profile_id(), 2u);
  EXPECT_FALSE(datastore::GetUserAccount(Db(), plain_).has_value());
}

// A group moved under another gives the logins that read the new parent its people: what the
// supervisor stored for a login it made in a child of G1, and that login's tokens, no longer log
// in once that child's lists reach the moved group. A move that gives no login more clears
// nothing.
TEST_P(Escalation, AGroupMovedUnderAnotherClearsTheLoginsThatGainIt) {
  // A child of G1 without children of its own, so that the supervisor reaches what its logins read.
  const std::uint32_t g1d = Group("G1D", g1_);
  const std::uint32_t g3 = Group("G3");
  const std::uint32_t outside = PersonWithoutAccount("in-g3", g3);
  int n = 0;
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string name = "g1d-login" + std::to_string(++n);
    const std::uint32_t person = PersonWithoutAccount(name, g1d);
    const std::string token = SupervisedLogin(via, person, name);
    ASSERT_NE(token, "");
    const Call me{"", "GET", "/api/v1/user", nullptr, "/Rurove.api.users.Users/GetMyUser", json::object()};
    ASSERT_EQ(SendWith(via, me, token).code, 0);

    auto move = [&](std::uint32_t parent) {
      Answer group = RestJson("GET", "/api/v1/usergroups/" + std::to_string(g3));
      EXPECT_EQ(group.code, 0) << group;
      json data = group.body["data"];
      data["parentId"] = parent;
      data.erase("parent");
      const Answer moved = Send(via,
                                {"",
                                 "PUT",
                                 "/api/v1/usergroups/" + std::to_string(g3),
                                 data,
                                 "/Rurove.api.usergroups.UserGroups/UpdateUserGroup",
                                 {{"id", g3}, {"data", data}}},
                                kAdmin);
      EXPECT_EQ(moved.code, 0) << moved;
    };
    // Under G2, which no login of the supervisor's making reads: nothing changes.
    move(g2_);
    EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::OK);
    EXPECT_EQ(SendWith(via, me, token).code, 0);
    // Under G1D: the login would read G3's people.
    move(g1d);
    EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(SendWith(via, me, token).code, kUnauthenticated);
    const Answer rename = RestJson("GET", "/api/v1/users/" + std::to_string(outside), "", token);
    EXPECT_NE(rename.code, 0) << rename;
    // The supervisor's own login reads G1 and its children, not G3: it keeps its password.
    EXPECT_EQ(AtService(supervisor_, "sup", "sup-pw"), grpc::StatusCode::OK);
    move(0);
  }
}

// A rise beside the supervisor's password writes for the login that rises, each way it comes:
// a group moved under the login's own group (the move holds the people it gives more), and an
// account made, with the supervisor's writes coming through a second server on the same store
// (as another process: its person holds are its own, the store orders the two). Whichever of the
// supervisor's writes were accepted, none of them logs in, and the password the administrator
// set after the rise does. (From two processes, the administrator's password written at the very
// moment a refused write is taken back can go with it: the service addresses credentials by
// their place. It is set again then; nothing logs in with more than its writer held.) The
// service hashes quickly here: writes through the second server land between every two reads of
// the move's removal, which leaves what came meanwhile to its writer and never answers 500.
TEST_P(Escalation, APasswordWrittenBesideAMoveOrFromAnotherServerNeverLogsInWithTheRise) {
  struct Case {
    std::string what;
    bool move;    // a group moved under the login's own; else an account of profile 1 made
    bool second;  // the supervisor writes through the second server
  };
  // A refused write's password left stored shows in every round between the first and the last
  // (whose logins remove it first) from the second server, and in two of three on one server.
  constexpr int rounds = 8;
  OpenSecond();
  for (const Case& c : {Case{"a move", true, false}, Case{"a move, from another server", true, true},
                        Case{"an account made, from another server", false, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> planted, tried;
    std::atomic<bool> done{false};
    std::uint32_t person = 0, moved = 0, under = 0;
    json group;
    std::string name;
    Via via = Via::Rest;
    auto setup = [&](int round) {
      via = round % 2 == 0 ? Via::Rest : Via::Grpc;
      name = std::string(c.move ? "mv" : "mk") + (c.second ? "2-" : "-") + std::to_string(round);
      if (c.move) {
        under = Group("G1D-" + name, g1_);
        moved = Group("G3-" + name);
        person = PersonWithoutAccount(name, under);
        ASSERT_EQ(CreateAccount(via, person, 2, name, supervisor_).code, 0);
        const Answer read = RestJson("GET", "/api/v1/usergroups/" + std::to_string(moved));
        ASSERT_EQ(read.code, 0) << read;
        group = read.body["data"];
        group["parentId"] = under;
        group.erase("parent");
      } else {
        person = PersonWithoutAccount(name, g1_);
      }
      planted.clear();
      tried.clear();
      done = false;
    };
    auto supervisor = [&](int round) {
      std::optional<OnSecond> there;
      if (c.second) there.emplace();
      for (int k = 0; !done.load() && k < 400; ++k) {
        const std::string password = "Planted-" + std::to_string(round) + "-" + std::to_string(k);
        tried.push_back(password);
        const Answer got = SetPassword(via, person, name, password, supervisor_);
        if (got.code == 0)
          planted.push_back(password);
        else
          EXPECT_EQ(got.code, kDenied) << got;
      }
    };
    auto administrator = [&](int round) {
      if (c.move) {
        const Answer got =
            AdminPut(via, "usergroups", "/Rurove.api.usergroups.UserGroups/UpdateUserGroup", moved, group);
        EXPECT_EQ(got.code, 0) << got;
      } else {
        const Answer made = CreateAccount(via, person, 1, name);
        EXPECT_EQ(made.code, 0) << made;
      }
      EXPECT_EQ(SetPassword(via, person, name, "Admin-" + std::to_string(round), kAdmin).code, 0);
      done = true;
    };
    setup(0);
    Overlap(rounds, {supervisor, administrator}, [&](int round) {
      SCOPED_TRACE(name + " over " + record::testing::Name(via));
      // The last ones tried, accepted or refused after the service had them, and the last accepted.
      for (std::size_t i = tried.size() > 3 ? tried.size() - 3 : 0; i < tried.size(); ++i)
        EXPECT_EQ(AtService(person, name, tried[i]), grpc::StatusCode::NOT_FOUND) << tried[i];
      if (!planted.empty()) EXPECT_EQ(AtService(person, name, planted.back()), grpc::StatusCode::NOT_FOUND);
      const std::string own = "Admin-" + std::to_string(round);
      if (c.second && AtService(person, name, own) != grpc::StatusCode::OK)
        EXPECT_EQ(SetPassword(via, person, name, own, kAdmin).code, 0);
      EXPECT_EQ(AtService(person, name, own), grpc::StatusCode::OK);
      // A login after a change waits for the next second: the first and last rounds log in.
      if (round == 0 || round == rounds - 1) EXPECT_NE(LoginToken(name, own), "");
      const Answer held = RestJson("GET", "/api/v1/identifications/" + std::to_string(person) + "/passwords");
      ASSERT_EQ(held.code, 0) << held;
      EXPECT_EQ(held.body["data"].size(), 1u) << planted.size() << " accepted: " << held;
      setup(round + 1);
    });
  }
}

// A supervisor's password write through a second server, sent between two reads of the removal
// that a move under the login's group makes (after its first removal at the service): the write
// takes its turn after the removal, so the removal never finds the credentials changed and the
// move is made; the write either waited past its deadline or came after the move, refused. None
// of the supervisor's passwords logs in after the move; the administrator's set after it does.
TEST_P(Escalation, AWriteFromAnotherServerBetweenTheReadsOfAMovesRemovalTakesItsTurnAfterIt) {
  OpenSecond();
  for (const Via via : {Via::Rest, Via::Grpc}) {
    const std::string name = std::string("between-") + record::testing::Name(via);
    SCOPED_TRACE(name);
    const std::uint32_t under = Group("G1D-" + name, g1_);
    const std::uint32_t moved = Group("G3-" + name);
    const std::uint32_t person = PersonWithoutAccount(name, under);
    ASSERT_EQ(CreateAccount(via, person, 2, name, supervisor_).code, 0);
    ASSERT_EQ(SetPassword(via, person, name, "Sup-Set-1", supervisor_).code, 0);
    const Answer read = RestJson("GET", "/api/v1/usergroups/" + std::to_string(moved));
    ASSERT_EQ(read.code, 0) << read;
    json group = read.body["data"];
    group["parentId"] = under;
    group.erase("parent");

    const std::string beside_password = "Beside-" + name;
    Answer beside;
    std::atomic<bool> answered{false};
    std::optional<std::thread> writer;
    after_each_removal = [&](std::uint32_t removed) {
      if (removed != person || writer) return;
      writer.emplace([&] {
        OnSecond there;
        const GivingUpAfter soon(std::chrono::milliseconds(1500));
        beside = SetPassword(via, person, name, beside_password, supervisor_);
        answered = true;
      });
      // Until the write has landed at the service, or has been answered without landing.
      while (!answered.load() && AtService(person, name, beside_password) != grpc::StatusCode::OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    const Answer move = AdminPut(via, "usergroups", "/Rurove.api.usergroups.UserGroups/UpdateUserGroup", moved, group);
    after_each_removal = nullptr;
    ASSERT_TRUE(writer.has_value());
    writer->join();
    EXPECT_EQ(move.code, 0) << move;
    if (beside.code != 0) EXPECT_EQ(beside.code, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << beside;
    EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(AtService(person, name, beside_password), grpc::StatusCode::NOT_FOUND);
    {
      OnSecond there;
      EXPECT_EQ(SetPassword(via, person, name, "Sup-After", supervisor_).code, kDenied);
    }
    EXPECT_EQ(SetPassword(via, person, name, "Admin-After", kAdmin).code, 0);
    EXPECT_EQ(AtService(person, name, "Admin-After"), grpc::StatusCode::OK);
    EXPECT_EQ(AtService(person, name, "Sup-After"), grpc::StatusCode::NOT_FOUND);
  }
}

// A write that marked its person beside the start of another server's removal of the person's
// credentials, which may not have seen the mark, gives way: while that removal's turn stands the
// write never reaches the service and leaves no mark (past its deadline it answers so), and once
// the turn has ended it is made.
TEST_P(Escalation, AWriteGivesWayToARemovalThatAnotherServerHasBegun) {
  const std::uint32_t person = PersonWithoutAccount("giveway", g1_);
  auto other = datastore::ServerLease::Take(Store()->db(), std::chrono::seconds(15));
  ASSERT_TRUE(other.has_value()) << other.error().text;
  ASSERT_TRUE(datastore::TakeRemoval(Store()->db(), person, "another's", (*other)->holder()).value_or(false));
  const int stored = Sim().Calls("CreatePassword");
  for (const Via via : {Via::Rest, Via::Grpc}) {
    const GivingUpAfter soon(std::chrono::milliseconds(600));
    const Answer got = SetPassword(via, person, "giveway", "Waits-1", supervisor_);
    EXPECT_EQ(got.code, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << got;
  }
  EXPECT_EQ(Sim().Calls("CreatePassword"), stored);
  EXPECT_EQ(datastore::BeingWritten(Store()->db(), person).value_or(true), false);
  ASSERT_TRUE(datastore::EndRemoval(Store()->db(), person, "another's"));
  EXPECT_EQ(SetPassword(Via::Rest, person, "giveway", "Waits-2", supervisor_).code, 0);
  EXPECT_EQ(AtService(person, "giveway", "Waits-2"), grpc::StatusCode::OK);
  EXPECT_EQ(AtService(person, "giveway", "Waits-1"), grpc::StatusCode::NOT_FOUND);
}

// Two writes of one person through two servers that both passed the wait for the other's marks:
// the one that marks second sees the first one's mark under the person's row and goes after it,
// holding no mark while it waits; once the first has ended it begins.
TEST_P(Escalation, AWriteMarkedBesideAnotherServersWriteGoesAfterIt) {
  const std::uint32_t person = PersonWithoutAccount("after", g1_);
  auto other = datastore::ServerLease::Take(Store()->db(), std::chrono::seconds(15));
  ASSERT_TRUE(other.has_value()) << other.error().text;
  ASSERT_TRUE(datastore::MarkWriting(Store()->db(), person, "another's", (*other)->holder()));
  const std::vector<std::uint32_t> people{person};
  {
    auto begun = api::accountrights::CredentialWrite::Begin(
        *Store(), people, std::chrono::system_clock::now() + std::chrono::milliseconds(600), std::nullopt);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << begun.error().error_message();
  }
  EXPECT_EQ(datastore::BeingWritten(Store()->db(), person, (*other)->holder()).value_or(true), false);
  ASSERT_TRUE(datastore::EndWriting(Store()->db(), person, "another's"));
  {
    auto begun = api::accountrights::CredentialWrite::Begin(
        *Store(), people, std::chrono::system_clock::now() + std::chrono::seconds(5), std::nullopt);
    ASSERT_TRUE(begun.has_value()) << begun.error().error_message();
    EXPECT_EQ(datastore::BeingWritten(Store()->db(), person).value_or(false), true);
  }
  EXPECT_EQ(datastore::BeingWritten(Store()->db(), person).value_or(true), false);
}

// A move that gives a login more removes its credentials at the biometric service before its
// transaction: with the service stopped, the move waits holding that person alone, and other
// writes of the store go on meanwhile.
TEST_P(Escalation, AMoveOnAStoppedServiceHoldsItsPeopleNotTheStore) {
  const std::uint32_t under = Group("G1D-stopped", g1_);
  const std::uint32_t moved = Group("G3-stopped");
  const std::uint32_t person = PersonWithoutAccount("stopped", under);
  ASSERT_EQ(CreateAccount(Via::Rest, person, 2, "stopped", supervisor_).code, 0);
  ASSERT_EQ(SetPassword(Via::Rest, person, "stopped", "Sup-Set-1", supervisor_).code, 0);
  Answer read = RestJson("GET", "/api/v1/usergroups/" + std::to_string(moved));
  ASSERT_EQ(read.code, 0) << read;
  json group = read.body["data"];
  group["parentId"] = under;
  group.erase("parent");
  Answer other = RestJson("GET", "/api/v1/usergroups/" + std::to_string(g2_));
  ASSERT_EQ(other.code, 0) << other;
  json renamed = other.body["data"];
  renamed.erase("parent");

  ASSERT_EQ(kill(Sim().pid(), SIGSTOP), 0);
  std::atomic<bool> finished{false};
  Answer move;
  std::thread mover([&] {
    move = RestJson("PUT", "/api/v1/usergroups/" + std::to_string(moved), group.dump());
    finished = true;
  });
  // The move holds the person it gives more once it has found it, before it calls the service.
  for (;;) {
    auto free = Store()->people().Hold(std::vector<std::uint32_t>{person}, std::chrono::system_clock::now());
    if (!free) break;
  }
  for (int i = 0; i < 5; ++i) {
    renamed["name"] = "G2 renamed " + std::to_string(i);
    const Answer written = RestJson("PUT", "/api/v1/usergroups/" + std::to_string(g2_), renamed.dump());
    EXPECT_EQ(written.code, 0) << written;
  }
  EXPECT_FALSE(finished.load()) << "the move did not wait for the stopped service";
  kill(Sim().pid(), SIGCONT);
  mover.join();
  EXPECT_EQ(move.code, 0) << move;
  EXPECT_EQ(AtService(person, "stopped", "Sup-Set-1"), grpc::StatusCode::NOT_FOUND);
}

// A credential logs in only with rights its writer held: a card and a fingerprint the supervisor
// gave a person of G1 go when the administrator makes the person a terminal administrator, while
// the card and password the administrator gave it stay.
TEST_P(Escalation, ARiseKeepsOnlyWhatWritersWhoHoldItStored) {
  int n = 0;
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string name = "enrolled" + std::to_string(++n);
    const std::uint32_t person = PersonWithoutAccount(name, g1_);
    const std::string id = std::to_string(person);
    auto card = [&](const std::string& number, std::uint32_t user) { return Card(via, person, number, user); };
    ASSERT_EQ(card("7001" + id, supervisor_).code, 0);
    const json finger = {{"finger", "RIGHT_INDEX"}, {"template", "AQID"}, {"algorithm", "ISO_19794_2"}};
    ASSERT_EQ(Send(via,
                   {"",
                    "POST",
                    "/api/v1/identifications/" + id + "/fingerprints",
                    finger,
                    "/Rurivuruz.api.Fingerprints/CreateFingerprint",
                    {{"code", id}, {"fingerprint", finger}}},
                   supervisor_)
                  .code,
              0);
    ASSERT_EQ(card("7002" + id, kAdmin).code, 0);
    // One as the operator's job stores it (full rights), one with no writer known (stored
    // before writers were kept).
    ASSERT_EQ(card("7003" + id, kAdmin).code, 0);
    ASSERT_EQ(card("7004" + id, kAdmin).code, 0);
    Rurivuruz::model::Tag tag;
    tag.set_type(Rurivuruz::model::CARD);
    tag.set_number("7003" + id);
    ASSERT_TRUE(
        datastore::ForgetCredentialWriter(Db(), person, datastore::kTagCredential, rurivuruz::CredentialKey(tag)));
    ASSERT_TRUE(datastore::NoteCredentialWriter(Db(), person, datastore::kTagCredential, rurivuruz::CredentialKey(tag),
                                                datastore::kOperatorWriter));
    tag.set_number("7004" + id);
    ASSERT_TRUE(
        datastore::ForgetCredentialWriter(Db(), person, datastore::kTagCredential, rurivuruz::CredentialKey(tag)));
    ASSERT_EQ(SetPassword(via, person, name, "Admin-Set-1", kAdmin).code, 0);
    const Answer made = Raise(via, person, 2, name, "ADMINISTRATOR");
    ASSERT_EQ(made.code, 0) << made;
    const Answer held = RestJson("GET", "/api/v1/identifications/" + id);
    ASSERT_EQ(held.code, 0) << held;
    const json& credentials = held.body["data"]["credentials"];
    ASSERT_EQ(credentials.value("tags", json::array()).size(), 2u) << held;
    EXPECT_EQ(credentials["tags"][0].value("number", ""), "7002" + id);
    EXPECT_EQ(credentials["tags"][1].value("number", ""), "7003" + id);
    EXPECT_EQ(credentials.value("fingerprints", json::array()).size(), 0u) << held;
    EXPECT_EQ(AtService(person, name, "Admin-Set-1"), grpc::StatusCode::OK);
    EXPECT_NE(LoginToken(name, "Admin-Set-1"), "");
  }
}

// The simulator hashes passwords at a real service's pace here: the write that lands after the
// server gave up on it needs that pace.
class EscalationAtTheServicesPace : public Escalation {
 protected:
  EscalationAtTheServicesPace() { sim_work_factor_ = fixtures::kServicePace; }
};

// A write the server gave up on at its deadline goes on at the service, and keeps the person's
// turn until it ends there: the administrator's password written after the give-up waits for it
// and for the read-back that removes what it stored, which no writer is noted for. The
// administrator's read-edit-write afterwards carries nothing of it back, and notes nothing it
// carries as its own: the late password never logs in.
TEST_P(EscalationAtTheServicesPace, AWriteGivenUpOnKeepsThePersonsTurnUntilItEnds) {
  EachVia("ltP", g1_, [&](Via via, int, const std::string& name, std::uint32_t person) {
    // Enough passwords that the service's hashing outlasts the call's deadline.
    json passwords = json::array();
    for (int i = 0; i < 11; ++i)
      passwords.push_back({{"username", "other" + std::to_string(i)}, {"password", "Other-" + std::to_string(i)}});
    passwords.push_back({{"username", name}, {"password", "Late-Sup-99"}});
    {
      const GivingUpAfter soon(std::chrono::milliseconds(800));
      const Answer late = SetIdentification(
          via, person, {{"code", std::to_string(person)}, {"credentials", {{"passwords", passwords}}}}, supervisor_);
      ASSERT_EQ(late.code, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << late;
    }
    EXPECT_TRUE(Store()->people().Written(person));
    ASSERT_EQ(Raise(via, person, 1, name, "USER").code, 0);
    const Answer set = SetPassword(via, person, name, "Admin-Set-1", kAdmin);
    ASSERT_EQ(set.code, 0) << set;
    EXPECT_EQ(AtService(person, name, "Late-Sup-99"), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(AtService(person, "other0", "Other-0"), grpc::StatusCode::NOT_FOUND);
    ASSERT_EQ(AtService(person, name, "Admin-Set-1"), grpc::StatusCode::OK);
    ASSERT_EQ(SetIdentification(via, person, Read(person), kAdmin).code, 0);
    const auto wrong = LoginAnswer(LoginVia(via, name, "Not-The-Password"));
    ASSERT_NE(wrong.first, 0);
    EXPECT_EQ(LoginAnswer(LoginVia(via, name, "Late-Sup-99")), wrong);
    EXPECT_EQ(LoginAnswer(LoginVia(via, name, "Admin-Set-1")).first, 0);
  });
}

// The supervisor writes the credentials of a person of G1 in two loops (a whole identification
// of many passwords, which the service hashes at its own pace, and one password after another)
// while the administrator writes the person: a rename, or a rise that the supervisor's writes
// then lose. The administrator's writes finish within their deadline, for the forwards hold
// nothing; in a rise, whatever the supervisor stored beside it is gone from the service.
TEST_P(EscalationAtTheServicesPace, TheAdministratorsWriteOfAPersonWaitsForNoCredentialForward) {
  struct Case {
    std::string what;
    bool rise;  // an account of profile 1; else the person renamed
  };
  int n = 0;
  for (const Case& c : {Case{"a rename", false}, Case{"a rise", true}}) {
    for (const Via via : record::testing::kVias) {
      SCOPED_TRACE(c.what + " over " + record::testing::Name(via));
      const std::string name = std::string(c.rise ? "rises" : "renamed") + std::to_string(++n);
      const std::uint32_t person = c.rise ? Login(name, 3, {g1_}) : PersonWithoutAccount(name, g1_);
      std::atomic<bool> done{false};
      std::mutex mu;
      std::vector<std::string> last;  // the last password each loop tried
      auto loop = [&](bool whole) {
        std::string tried;
        for (int k = 0; !done.load(); ++k) {
          tried = (whole ? "Many-" : "Loop-") + std::to_string(k);
          Answer got;
          if (whole) {
            json passwords = json::array();
            for (int i = 0; i < 40; ++i)
              passwords.push_back(
                  {{"username", "other" + std::to_string(i)}, {"password", "Other-" + std::to_string(i)}});
            passwords.push_back({{"username", name}, {"password", tried}});
            got = SetIdentification(via, person,
                                    {{"code", std::to_string(person)}, {"credentials", {{"passwords", passwords}}}},
                                    supervisor_);
          } else {
            got = SetPassword(via, person, name, tried, supervisor_);
          }
          // On a slow build the service's hashing of a whole identification can outlast the
          // supervisor's own deadline, and a service that busy can drop its connection under a
          // forward: what is judged here is the administrator's writes.
          if (got.code == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED) ||
              got.code == static_cast<int>(grpc::StatusCode::UNAVAILABLE))
            continue;
          if (c.rise)
            EXPECT_TRUE(got.code == 0 || got.code == kDenied) << got;
          else
            EXPECT_EQ(got.code, 0) << got;
        }
        std::lock_guard lock(mu);
        last.push_back(tried);
      };
      std::thread whole([&] { loop(true); });
      std::thread single([&] { loop(false); });
      // A forward of the supervisor's is storing at the service (or, at most, a few seconds went).
      for (int i = 0; i < 500 && !Store()->people().Written(person); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      {
        const GivingUpAfter deadline(std::chrono::seconds(4));
        if (c.rise) {
          const json raised = {{"id", person}, {"profileId", 1}, {"policyId", 1}, {"username", name}};
          const Answer made =
              AdminPut(via, "useraccounts", "/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", person, raised);
          EXPECT_EQ(made.code, 0) << made;
        } else {
          for (int k = 0; k < 3; ++k) {
            const json user = {
                {"id", person}, {"code", name}, {"groupsId", {g1_}}, {"nameLast", "Renamed " + std::to_string(k)}};
            const Answer renamed = AdminPut(via, "users", "/Rurove.api.users.Users/UpdateUser", person, user);
            EXPECT_EQ(renamed.code, 0) << renamed;
          }
        }
      }
      done = true;
      whole.join();
      single.join();
      if (c.rise) {
        for (const std::string& password : last)
          EXPECT_EQ(AtService(person, name, password), grpc::StatusCode::NOT_FOUND) << password;
      }
    }
  }
}

// The documented read-edit-write of an identification carries its credentials unchanged: each
// keeps the writer it had. What the supervisor planted does not survive the administrator's
// rise for riding on the administrator's copy-back; what the administrator and the operator
// stored survives the supervisor's copy-back.
TEST_P(Escalation, ACopyBackKeepsEachCredentialsWriter) {
  int n = 0;
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string suffix = std::to_string(++n);
    // The supervisor's password and card, copied back by the administrator, then a rise.
    const std::string p1name = "cb1-" + suffix;
    const std::uint32_t p1 = PersonWithoutAccount(p1name, g1_);
    ASSERT_EQ(SetPassword(via, p1, p1name, "Sup-Plant-1", supervisor_).code, 0);
    ASSERT_EQ(Card(via, p1, "8100" + suffix, supervisor_).code, 0);
    ASSERT_EQ(SetIdentification(via, p1, Read(p1), kAdmin).code, 0);
    ASSERT_EQ(AtService(p1, p1name, "Sup-Plant-1"), grpc::StatusCode::OK);
    ASSERT_EQ(Raise(via, p1, 1, p1name, "ADMINISTRATOR").code, 0);
    EXPECT_EQ(AtService(p1, p1name, "Sup-Plant-1"), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(Cards(p1), std::set<std::string>{});
    EXPECT_EQ(LoginToken(p1name, "Sup-Plant-1"), "");

    // The administrator's password and the operator's card, copied back by the supervisor.
    const std::string p2name = "cb2-" + suffix;
    const std::uint32_t p2 = PersonWithoutAccount(p2name, g1_);
    ASSERT_EQ(SetPassword(via, p2, p2name, "Admin-Set-2", kAdmin).code, 0);
    ASSERT_EQ(Card(via, p2, "8200" + suffix, kAdmin).code, 0);
    Rurivuruz::model::Tag tag;
    tag.set_type(Rurivuruz::model::CARD);
    tag.set_number("8200" + suffix);
    ASSERT_TRUE(datastore::ForgetCredentialWriter(Db(), p2, datastore::kTagCredential, rurivuruz::CredentialKey(tag)));
    ASSERT_TRUE(datastore::NoteCredentialWriter(Db(), p2, datastore::kTagCredential, rurivuruz::CredentialKey(tag),
                                                datastore::kOperatorWriter));
    // A password as the operator's import stores it: set at the service, its writer the operator.
    const std::string imported = "op-" + suffix;
    OperatorPassword(p2, imported, "Op-Set-2");
    ASSERT_EQ(SetIdentification(via, p2, Read(p2), supervisor_).code, 0);
    ASSERT_EQ(Raise(via, p2, 1, p2name, "ADMINISTRATOR").code, 0);
    EXPECT_EQ(AtService(p2, imported, "Op-Set-2"), grpc::StatusCode::OK);
    EXPECT_EQ(AtService(p2, p2name, "Admin-Set-2"), grpc::StatusCode::OK);
    EXPECT_EQ(Cards(p2), std::set<std::string>{"8200" + suffix});
    EXPECT_NE(LoginToken(p2name, "Admin-Set-2"), "");
    // The administrator's own copy-back keeps its password and the operator's, with their writers.
    ASSERT_EQ(SetIdentification(via, p2, Read(p2), kAdmin).code, 0);
    auto notes = datastore::GetCredentialWriters(Db(), p2);
    ASSERT_TRUE(notes);
    std::multiset<std::uint32_t> writers;
    for (const auto& [credential, writer] : *notes) writers.insert(writer.writer);
    EXPECT_EQ(writers, (std::multiset<std::uint32_t>{datastore::kOperatorWriter, datastore::kOperatorWriter, kAdmin}));
    EXPECT_EQ(AtService(p2, imported, "Op-Set-2"), grpc::StatusCode::OK);
    EXPECT_NE(LoginToken(p2name, "Admin-Set-2"), "");
  }
}

// A password without a writer noted, or whose writer no longer covers the login, answers as a
// wrong password does and is removed; one whose writer covers the login logs in.
TEST_P(Escalation, APasswordLogsInOnlyWhileItsWriterCoversTheLogin) {
  EachVia("judged", g1_, [&](Via via, int n, const std::string& name, std::uint32_t person) {
    // Within the supervisor's rights: it logs in.
    ASSERT_NE(SupervisedLogin(via, person, name), "");
    const auto wrong = LoginAnswer(LoginVia(via, name, "Not-The-Password"));
    ASSERT_NE(wrong.first, 0);
    // Its note gone (a password the server did not write): refused, and removed.
    auto notes = datastore::GetCredentialWriters(Db(), person);
    ASSERT_TRUE(notes);
    for (const auto& [credential, writer] : *notes)
      ASSERT_TRUE(datastore::ForgetCredentialWriter(Db(), person, credential.first, credential.second));
    EXPECT_EQ(LoginAnswer(LoginVia(via, name, "Sup-Set-1")), wrong);
    EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::NOT_FOUND);
    // The supervisor's password again, then the supervisor loses the person's group from its
    // reach: its writer no longer covers the login.
    ASSERT_EQ(SetPassword(via, person, name, "Sup-Set-2", supervisor_).code, 0);
    EXPECT_EQ(LoginAnswer(LoginVia(via, name, "Sup-Set-2")).first, 0);
    // Noted by its user name alone, as stores kept notes before: its writer is judged, and the
    // note moves to the password's content.
    notes = datastore::GetCredentialWriters(Db(), person);
    ASSERT_TRUE(notes);
    for (const auto& [credential, writer] : *notes)
      ASSERT_TRUE(datastore::ForgetCredentialWriter(Db(), person, credential.first, credential.second));
    ASSERT_TRUE(datastore::NoteCredentialWriter(Db(), person, datastore::kPasswordCredential, name, supervisor_));
    EXPECT_EQ(LoginAnswer(LoginVia(via, name, "Sup-Set-2")).first, 0);
    notes = datastore::GetCredentialWriters(Db(), person);
    ASSERT_TRUE(notes);
    std::vector<std::pair<std::string, std::uint32_t>> passwords;
    for (const auto& [credential, writer] : *notes)
      if (credential.first == datastore::kPasswordCredential) passwords.emplace_back(credential.second, writer.writer);
    ASSERT_EQ(passwords.size(), 1u);
    EXPECT_NE(passwords[0].first, name);
    EXPECT_EQ(passwords[0].second, supervisor_);
    const std::uint32_t g4 = Group("G4-" + std::to_string(n));
    Member(person, g4);
    EXPECT_EQ(LoginAnswer(LoginVia(via, name, "Sup-Set-2")), wrong);
    EXPECT_EQ(AtService(person, name, "Sup-Set-2"), grpc::StatusCode::NOT_FOUND);
  });
}

// A note belongs to one stored credential: a card the administrator stored and removed again
// takes its note with it, so that the same number added later by the supervisor is the
// supervisor's, and goes at the administrator's rise of the person. A fingerprint is noted by a
// digest of its whole template: another template of the same finger is another credential.
TEST_P(Escalation, ACredentialRemovedTakesItsNoteAndATemplateIsKnownWhole) {
  EachVia("wd", g1_, [&](Via via, int n, const std::string& name, std::uint32_t person) {
    const std::string id = std::to_string(person);
    const std::string number = "99425" + std::to_string(n);
    ASSERT_EQ(Card(via, person, number, kAdmin).code, 0);
    const Answer removed = Send(via,
                                {"",
                                 "DELETE",
                                 "/api/v1/identifications/" + id + "/tags/0",
                                 nullptr,
                                 "/Rurivuruz.api.Tags/DeleteTag",
                                 {{"code", id}, {"index", 0}}},
                                kAdmin);
    ASSERT_EQ(removed.code, 0) << removed;
    auto notes = datastore::GetCredentialWriters(Db(), person);
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->empty());
    ASSERT_EQ(Card(via, person, number, supervisor_).code, 0);

    // The administrator's template of the right index; the supervisor's of the same finger.
    ASSERT_EQ(Fingerprint(via, person, "RIGHT_INDEX", "QURNSU4tVEVNUExBVEU=", kAdmin).code, 0);
    ASSERT_EQ(Fingerprint(via, person, "RIGHT_INDEX", "U1VQRVJWSVNPUi1URU1QTEFURQ==", supervisor_).code, 0);
    ASSERT_EQ(Raise(via, person, 1, name, "ADMINISTRATOR").code, 0);
    EXPECT_EQ(Cards(person), std::set<std::string>{});
    const json held = Read(person)["credentials"].value("fingerprints", json::array());
    ASSERT_EQ(held.size(), 1u) << held;
    EXPECT_EQ(held[0]["template"], "QURNSU4tVEVNUExBVEU=");
  });
}

// A store from before keeps its credentials acting: a fingerprint noted under the template's
// older key, with no rights kept beside its note, outlives a write of the person's credentials,
// is sent to a terminal while its writer covers the person, and its note moves to the template's
// digest with the login it was judged against.
TEST_P(Escalation, AnOlderStoresNotesKeepActing) {
  EachVia("old", g1_, [&](Via via, int, const std::string& name, std::uint32_t person) {
    const std::string id = std::to_string(person);
    ASSERT_EQ(Fingerprint(via, person, "LEFT_THUMB", "T0xELVNUT1JF", supervisor_).code, 0);
    ASSERT_EQ(CreateAccount(via, person, 3, name).code, 0);
    auto stored = rurivuruz::GetIdentification(id);
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->credentials().fingerprints_size(), 1);
    const Rurivuruz::model::Fingerprint& held = (*stored)->credentials().fingerprints(0);
    const std::string key = rurivuruz::CredentialKey(held);
    ASSERT_TRUE(datastore::ForgetCredentialWriter(Db(), person, datastore::kFingerprintCredential, key));
    ASSERT_TRUE(datastore::NoteCredentialWriter(Db(), person, datastore::kFingerprintCredential,
                                                rurivuruz::LegacyFingerprintKey(held), supervisor_));
    // A write of the person's credentials before it is next judged keeps that note.
    ASSERT_EQ(Card(via, person, "70700" + id, kAdmin).code, 0);
    auto user = datastore::GetUser(Db(), person);
    ASSERT_TRUE(user) << user.error().text;
    Rurivuruz::model::Credentials sent = (*stored)->credentials();
    ASSERT_TRUE(api::accountrights::EnrolmentJudge(Db())(*user, false, sent));
    EXPECT_EQ(sent.fingerprints_size(), 1);
    auto notes = datastore::GetCredentialWriters(Db(), person);
    ASSERT_TRUE(notes);
    const auto moved = notes->find(std::pair{std::string(datastore::kFingerprintCredential), key});
    ASSERT_NE(moved, notes->end());
    EXPECT_EQ(moved->second.writer, supervisor_);
    EXPECT_TRUE(moved->second.covered.has_value());
    EXPECT_FALSE(notes->contains(
        std::pair{std::string(datastore::kFingerprintCredential), rurivuruz::LegacyFingerprintKey(held)}));
  });
}

// A credential acts with the rights its writer covered when it wrote it, whatever becomes of the
// writer: an administrator's passwords keep logging in once it is demoted and once its account
// is gone; the next rise of a login judges its credentials against the writer as it is then, and
// a writer that has gone covers nothing.
TEST_P(Escalation, APasswordKeepsActingWhenItsWriterLeaves) {
  int n = 0;
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string suffix = std::to_string(++n);
    const std::uint32_t writer = Login("leaver" + suffix, 1, {});
    const std::string name = "led" + suffix;
    const std::uint32_t login = Login(name, 3, {g1_});
    ASSERT_EQ(SetPassword(via, login, name, "Led-Set-1", writer).code, 0);
    ASSERT_NE(LoginToken(name, "Led-Set-1"), "");
    const json demoted = {{"id", writer}, {"profileId", 3}, {"policyId", 1}, {"username", "leaver" + suffix}};
    const Answer demote =
        AdminPut(via, "useraccounts", "/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", writer, demoted);
    ASSERT_EQ(demote.code, 0) << demote;
    EXPECT_NE(LoginToken(name, "Led-Set-1"), "");
    const Answer gone = Send(via,
                             {"",
                              "DELETE",
                              "/api/v1/useraccounts/" + std::to_string(writer),
                              nullptr,
                              "/Rurove.api.useraccounts.UserAccounts/DeleteUserAccount",
                              {{"id", writer}}},
                             kAdmin);
    ASSERT_EQ(gone.code, 0) << gone;
    EXPECT_NE(LoginToken(name, "Led-Set-1"), "");
    EXPECT_EQ(AtService(login, name, "Led-Set-1"), grpc::StatusCode::OK);
    // The login rises to the supervisor's profile: its writer, gone, covers nothing.
    const json raised = {{"id", login}, {"profileId", 2}, {"policyId", 1}, {"username", name}};
    const Answer rise =
        AdminPut(via, "useraccounts", "/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", login, raised);
    ASSERT_EQ(rise.code, 0) << rise;
    EXPECT_EQ(LoginToken(name, "Led-Set-1"), "");
    EXPECT_EQ(AtService(login, name, "Led-Set-1"), grpc::StatusCode::NOT_FOUND);
  }
}

// Another server's write of a person's password stands in the store while it is at the service:
// a login of the person on this server, with the password it had, waits for it instead of taking
// the new password for one without a writer, and logs in; the new one stays and logs in too.
TEST_P(Escalation, APasswordWrittenOnAnotherServerIsNeverTakenByALoginBesideIt) {
  OpenSecond();
  const std::string name = "beside";
  const std::uint32_t person = Login(name, 3, {g1_});
  ASSERT_EQ(SetPassword(Via::Rest, person, name, "Old-Set-1", kAdmin).code, 0);
  for (int round = 0; round < 12; ++round) {
    const Via via = round % 2 == 0 ? Via::Rest : Via::Grpc;
    SCOPED_TRACE("round " + std::to_string(round) + " over " + record::testing::Name(via));
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, logins{0};
    std::thread login([&] {
      for (int k = 0; k < 200 && (!done.load() || k == 0); ++k) {
        ++logins;
        if (LoginToken(name, "Old-Set-1").empty()) ++refused;
      }
    });
    const std::string fresh = "New-Set-" + std::to_string(round);
    {
      const OnSecond there;
      const Answer set = SetPassword(via, person, name, fresh, kAdmin);
      EXPECT_EQ(set.code, 0) << set;
    }
    done = true;
    login.join();
    EXPECT_EQ(refused.load(), 0) << "of " << logins.load();
    EXPECT_EQ(AtService(person, name, fresh), grpc::StatusCode::OK);
    EXPECT_NE(LoginToken(name, fresh), "");
  }
}

// A password that may not act stands before the administrator's: right logins through two
// servers at once each remove it, and only it, by the position they read under the person's
// lock; none takes the administrator's, and every one logs in.
TEST_P(Escalation, RemovalsByPositionFromTwoServersTakeOnlyWhatTheyJudged) {
  OpenSecond();
  for (int round = 0; round < 6; ++round) {
    const std::string name = "twice" + std::to_string(round);
    const std::uint32_t person = Login(name, 3, {g1_});
    // Set at the service itself, where nothing is noted: it acts for nobody.
    ASSERT_EQ(Sim().Control({"password", "set", std::to_string(person), name}, "Unnoted-1\n").exit_code, 0);
    ASSERT_EQ(SetPassword(Via::Rest, person, name, "Admin-Set-1", kAdmin).code, 0);
    ASSERT_EQ(AtService(person, name, "Unnoted-1"), grpc::StatusCode::OK) << name;
    ASSERT_EQ(AtService(person, name, "Admin-Set-1"), grpc::StatusCode::OK) << name;
    std::atomic<int> refused{0};
    std::vector<std::thread> logins;
    for (int k = 0; k < 6; ++k) {
      logins.emplace_back([&, k] {
        std::optional<OnSecond> there;
        if (k % 2 == 1) there.emplace();
        if (LoginToken(name, "Admin-Set-1").empty()) ++refused;
      });
    }
    for (std::thread& t : logins) t.join();
    EXPECT_EQ(refused.load(), 0) << name;
    EXPECT_EQ(AtService(person, name, "Admin-Set-1"), grpc::StatusCode::OK) << name;
    EXPECT_EQ(AtService(person, name, "Unnoted-1"), grpc::StatusCode::NOT_FOUND) << name;
    auto account = datastore::GetUserAccount(Db(), person);
    ASSERT_TRUE(account) << account.error().text;
    EXPECT_EQ(account->lock_tries(), 0u) << name;
  }
}

// A group created under one that a login reads gives that login its people: a rise, as a move
// is. One created where no limited login reads changes nothing.
TEST_P(Escalation, AGroupCreatedUnderAReadGroupIsARise) {
  int n = 0;
  for (const Via via : record::testing::kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string suffix = std::to_string(++n);
    // A child of G1 without children of its own, so that the supervisor reaches what its logins read.
    const std::uint32_t g1d = Group("G1D-" + suffix, g1_);
    const std::string name = "qc" + suffix;
    const std::uint32_t person = PersonWithoutAccount(name, g1d);
    const std::string token = SupervisedLogin(via, person, name);
    ASSERT_NE(token, "");
    const Call me{"", "GET", "/api/v1/user", nullptr, "/Rurove.api.users.Users/GetMyUser", json::object()};
    auto create = [&](const std::string& code, std::uint32_t parent) {
      const json data = {{"code", code}, {"name", code}, {"parentId", parent}};
      const Answer made = Send(
          via,
          {"", "POST", "/api/v1/usergroups", data, "/Rurove.api.usergroups.UserGroups/SetUserGroup", {{"data", data}}},
          kAdmin);
      EXPECT_EQ(made.code, 0) << made;
      return made.body["data"].value("id", 0u);
    };
    // Under G2, which no limited login reads: nothing changes.
    create("G2X-" + suffix, g2_);
    EXPECT_EQ(SendWith(via, me, token).code, 0);
    EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::OK);
    EXPECT_EQ(AtService(supervisor_, "sup", "sup-pw"), grpc::StatusCode::OK);
    // Under G1D, which the login reads: its reach grows past the supervisor's.
    const std::uint32_t g5 = create("G5-" + suffix, g1d);
    ASSERT_NE(g5, 0u);
    const std::uint32_t beyond = PersonWithoutAccount("in-g5-" + suffix, g5);
    EXPECT_EQ(SendWith(via, me, token).code, kUnauthenticated);
    EXPECT_EQ(LoginToken(name, "Sup-Set-1"), "");
    EXPECT_EQ(AtService(person, name, "Sup-Set-1"), grpc::StatusCode::NOT_FOUND);
    const Answer read = RestJson("GET", "/api/v1/users/" + std::to_string(beyond), "", token);
    EXPECT_NE(read.code, 0) << read;
    // The supervisor's own login keeps its password.
    EXPECT_EQ(AtService(supervisor_, "sup", "sup-pw"), grpc::StatusCode::OK);
    EXPECT_NE(LoginToken("sup", "sup-pw"), "");
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(Escalation);
DATASTORE_INSTANTIATE_STORE_TEST(EscalationAtTheServicesPace);

}  // namespace
}  // namespace api::accountrights
