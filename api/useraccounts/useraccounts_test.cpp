// The login account service through the real dispatcher, gateway and store, over REST and gRPC,
// on both dialects: the person's group scope, the rights an account write may give, the
// confirmation token that never leaves, and the lock-out that no write lifts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/useraccount.pb.h"
#include "api/record/testing_biometric.h"
#include "datastore/accountlock.h"
#include "datastore/useraccount.h"
#include "internal/pkg/text/text.h"

namespace api::useraccounts {
namespace {

using json = nlohmann::json;
using record::testing::Answer;

constexpr std::uint32_t kAdmin = 1;
constexpr int kOk = 0;
constexpr int kNotFound = grpc::StatusCode::NOT_FOUND;
constexpr int kDenied = grpc::StatusCode::PERMISSION_DENIED;
constexpr int kPrecondition = grpc::StatusCode::FAILED_PRECONDITION;
constexpr int kInternal = grpc::StatusCode::INTERNAL;
constexpr int kAdministrator = 65535;

using record::testing::kVias;
using record::testing::Via;

const record::testing::RecordService kS{"useraccounts", "Rurove.api.useraccounts.UserAccounts", "UserAccount",
                                        "UserAccounts"};

// Over a simulator of the biometric service: an account's making clears the passwords stored
// for its person there.
class UserAccountsApi : public record::testing::BiometricServiceTest {
 protected:
  void SetUp() override {
    BiometricServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    g4_ = Group("G4", 0);
    g9_ = Group("G9", 0);
    g12_ = Group("G12", 0);
    c4_ = Group("C4", g4_);
    Member(kAdmin, g4_);  // the administrator's person lies in the supervisor's group
    sup_ = Person("sup", 2);
    Member(sup_, g4_);
    Member(sup_, g9_);
    lone_ = Person("lone", 2);
    in4_ = Person("in4", 3);
    Member(in4_, g4_);
    both_ = Person("both", 3);
    Member(both_, g4_);
    Member(both_, g9_);
    inc4_ = Person("inc4", 3);
    Member(inc4_, c4_);
    in12_ = Person("in12", 3);
    Member(in12_, g12_);
  }

  static json Account(std::uint32_t id, const std::string& username, std::uint32_t profile, int admin_device = 0) {
    return {{"id", id}, {"profileId", profile}, {"policyId", 1}, {"username", username}, {"adminDevice", admin_device}};
  }

  // The five methods over either transport, as the user `caller`.
  static std::set<std::uint32_t> Ids(const Answer& a) {
    std::set<std::uint32_t> ids;
    for (const json& r : a.body["data"]) ids.insert(r["id"].get<std::uint32_t>());
    return ids;
  }

  datastore::Result<Rurove::model::UserAccount> Stored(std::uint32_t id) { return datastore::GetUserAccount(Db(), id); }

  std::uint32_t g4_ = 0, g9_ = 0, g12_ = 0, c4_ = 0;
  std::uint32_t sup_ = 0, lone_ = 0, in4_ = 0, both_ = 0, inc4_ = 0, in12_ = 0;
};

// Each caller lists the accounts of the people of its groups (and their direct children), once
// each although a person is in two of them, and no "OR" of the client widens that.
TEST_P(UserAccountsApi, TheListIsScopedByThePersonsGroups) {
  const std::set<std::uint32_t> everyone{kAdmin, sup_, lone_, in4_, both_, inc4_, in12_};
  const std::set<std::uint32_t> supervised{kAdmin, sup_, in4_, both_, inc4_};
  const json either = json::array(
      {{{"property", "identity_account.id"}, {"operator", "="}, {"value", std::to_string(in4_)}, {"condition", "OR"}},
       {{"property", "identity_account.id"},
        {"operator", "="},
        {"value", std::to_string(in12_)},
        {"condition", "OR"}}});
  struct Case {
    const char* name;
    std::uint32_t caller;
    bool filtered;
    std::set<std::uint32_t> want;
  } const cases[] = {
      {"administrator", kAdmin, false, everyone},
      {"administrator, OR filter", kAdmin, true, {in4_, in12_}},
      {"supervisor of two groups", sup_, false, supervised},
      {"supervisor of two groups, OR filter", sup_, true, {in4_}},
      {"supervisor without groups", lone_, false, {}},
      {"supervisor without groups, OR filter", lone_, true, {}},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + ": " + c.name);
      json query{{"limit", 1000}};
      if (c.filtered) query["filter"] = either.dump();
      const Answer a = List(via, kS, query, c.caller);
      ASSERT_EQ(a.code, kOk) << a;
      EXPECT_EQ(Ids(a), c.want);
      EXPECT_EQ(a.body["total"], c.want.size());
      EXPECT_EQ(a.body["data"].size(), c.want.size()) << "one row per account";
    }
    // A page of two still counts every account once.
    const Answer page = List(via, kS, {{"limit", 2}}, sup_);
    ASSERT_EQ(page.code, kOk) << page;
    EXPECT_EQ(page.body["total"], supervised.size());
    EXPECT_EQ(page.body["data"].size(), 2u);
  }
}

// Who may give, change and remove which account: nothing beyond the caller's own rights, never
// the last administrator, nothing of a person outside the caller's groups.
TEST_P(UserAccountsApi, NoAccountWriteGivesMoreThanTheCallerHolds) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string tag = record::testing::Name(via);
    const std::uint32_t new4 = PersonWithoutAccount("new4" + tag, g4_),
                        new12 = PersonWithoutAccount("new12" + tag, g12_);
    const std::uint32_t grant1 = PersonWithoutAccount("g1" + tag, g4_), grant2 = PersonWithoutAccount("g2" + tag, g4_),
                        grant3 = PersonWithoutAccount("g3" + tag, g4_);
    const std::uint32_t dev = PersonWithoutAccount("dev" + tag, g4_);
    struct Case {
      const char* name;
      std::function<Answer()> call;
      int code;
      std::string message;  // checked when not empty
    } const cases[] = {
        {"supervisor grants profile 1", [&] { return Create(via, kS, Account(grant1, "p1" + tag, 1), sup_); }, kDenied,
         "permission denied"},
        {"supervisor grants profile 2", [&] { return Create(via, kS, Account(grant2, "p2" + tag, 2), sup_); }, kOk, ""},
        {"supervisor grants profile 3", [&] { return Create(via, kS, Account(grant3, "p3" + tag, 3), sup_); }, kOk, ""},
        {"supervisor sets ADMINISTRATOR",
         [&] { return Create(via, kS, Account(dev, "dev" + tag, 3, kAdministrator), sup_); }, kDenied, ""},
        {"supervisor raises an account to profile 1",
         [&] { return Update(via, kS, in4_, Account(in4_, "loginin4", 1), sup_); }, kDenied, ""},
        {"supervisor raises an account to ADMINISTRATOR",
         [&] { return Update(via, kS, in4_, Account(in4_, "loginin4", 3, kAdministrator), sup_); }, kDenied, ""},
        {"supervisor changes the administrator's account",
         [&] { return Update(via, kS, kAdmin, Account(kAdmin, "admin", 2), sup_); }, kDenied, ""},
        {"supervisor deletes the administrator's account", [&] { return Delete(via, kS, kAdmin, sup_); }, kDenied, ""},
        {"supervisor reads outside its groups", [&] { return GetOne(via, kS, in12_, sup_); }, kNotFound,
         "UserAccount not found"},
        {"supervisor updates outside its groups",
         [&] { return Update(via, kS, in12_, Account(in12_, "loginin12", 3), sup_); }, kNotFound,
         "UserAccount not found"},
        {"supervisor deletes outside its groups", [&] { return Delete(via, kS, in12_, sup_); }, kNotFound,
         "UserAccount not found"},
        {"supervisor creates outside its groups", [&] { return Create(via, kS, Account(new12, "n12" + tag, 3), sup_); },
         kNotFound, "User not found"},
        {"supervisor creates for a person of its group",
         [&] { return Create(via, kS, Account(new4, "n4" + tag, 3), sup_); }, kOk, ""},
        {"supervisor updates within its groups",
         [&] { return Update(via, kS, in4_, Account(in4_, "loginin4", 2), sup_); }, kOk, ""},
        {"administrator demotes the last profile-1 account",
         [&] { return Update(via, kS, kAdmin, Account(kAdmin, "admin", 2), kAdmin); }, kPrecondition,
         "the last account of the administrator profile cannot be removed"},
        {"administrator deletes the last profile-1 account", [&] { return Delete(via, kS, kAdmin, kAdmin); },
         kPrecondition, ""},
        {"administrator reads outside every supervisor's groups", [&] { return GetOne(via, kS, in12_, kAdmin); }, kOk,
         ""},
        {"administrator sets ADMINISTRATOR",
         [&] { return Update(via, kS, in12_, Account(in12_, "loginin12", 3, kAdministrator), kAdmin); }, kOk, ""},
        {"administrator grants profile 1", [&] { return Create(via, kS, Account(grant1, "p1" + tag, 1), kAdmin); }, kOk,
         ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Answer a = c.call();
      EXPECT_EQ(a.code, c.code) << a;
      if (!c.message.empty()) EXPECT_EQ(a.message, c.message);
    }
    // The refused writes left the accounts as they were.
    EXPECT_EQ(Stored(kAdmin)->profile_id(), 1u);
    EXPECT_FALSE(Stored(new12)) << "no account for the person outside";
    EXPECT_FALSE(Stored(dev));
    EXPECT_EQ(Stored(in12_)->admin_device(), kAdministrator);
    // Undo for the next transport: in12 back to USER, grant1 removed again.
    ASSERT_EQ(Update(via, kS, in12_, Account(in12_, "loginin12", 3), kAdmin).code, kOk);
    ASSERT_EQ(Update(via, kS, in4_, Account(in4_, "loginin4", 3), kAdmin).code, kOk);
    ASSERT_EQ(Delete(via, kS, grant1, kAdmin).code, kOk);
  }
  // With a second profile-1 account the administrator's own may go.
  const std::uint32_t second = PersonWithoutAccount("second", 0);
  ASSERT_EQ(Create(Via::Rest, kS, Account(second, "second", 1)).code, kOk);
  EXPECT_EQ(Update(Via::Grpc, kS, kAdmin, Account(kAdmin, "admin", 2)).code, kOk);
}

// The token is kept as its digest only: no reply, list or export carries it.
TEST_P(UserAccountsApi, TheConfirmationTokenNeverLeaves) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::uint32_t id = PersonWithoutAccount(std::string("tok") + record::testing::Name(via), g4_);
    json body = Account(id, std::string("tok") + record::testing::Name(via), 3);
    body["confirmationToken"] = "s3cret-token";
    const Answer created = Create(via, kS, body);
    ASSERT_EQ(created.code, kOk) << created;
    EXPECT_EQ(created.body["data"].value("confirmationToken", ""), "");
    body["username"] = std::string("tok2") + record::testing::Name(via);
    body["confirmationToken"] = "s3cret-token-2";
    const Answer updated = Update(via, kS, id, body);
    ASSERT_EQ(updated.code, kOk) << updated;
    EXPECT_EQ(updated.body["data"].value("confirmationToken", ""), "");
    const Answer got = GetOne(via, kS, id);
    ASSERT_EQ(got.code, kOk) << got;
    EXPECT_EQ(got.body["data"].value("confirmationToken", ""), "");
    const Answer listed = List(via, kS, {{"limit", 1000}});
    ASSERT_EQ(listed.code, kOk) << listed;
    EXPECT_EQ(listed.body.dump().find("s3cret"), std::string::npos);
    for (const json& r : listed.body["data"]) EXPECT_EQ(r.value("confirmationToken", ""), "");
    EXPECT_TRUE(datastore::CheckConfirmationToken(Db(), id, "s3cret-token-2").value());
    EXPECT_FALSE(datastore::CheckConfirmationToken(Db(), id, "s3cret-token").value());
  }
  const Answer exported = List(Via::Rest, kS, {{"limit", 1000}, {"export", "EXCEL"}});
  ASSERT_EQ(exported.code, kOk) << exported;
  EXPECT_EQ(exported.body["data"], json::array());
  EXPECT_EQ(exported.body["export"]["filename"], "list.userAccounts.xlsx");
  const json sheet = FirstSheet(exported.body["export"]["data"].get<std::string>());
  ASSERT_TRUE(sheet.is_array()) << sheet;
  EXPECT_EQ(sheet.size(), 1 + exported.body["total"].get<std::size_t>());
  EXPECT_EQ(sheet.dump().find("s3cret"), std::string::npos);
}

// A running lock-out belongs to the login until a caller with rights on the account lifts it:
// a write that gives lockTries 0 and no lockAt unlocks a locked account, and its right password
// logs in again; any other write keeps the count and the time, as does a write of an account
// below its threshold (failures counted while it was read stay counted), and a caller without
// reach over the account lifts nothing.
TEST_P(UserAccountsApi, OnlyAWriteThatClearsALockOutLiftsIt) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto login = [&](const std::string& username) {
    return GrpcJson("/Rurove.api.oauth.Oauth/Login", {{"username", username}, {"password", "right"}}, "");
  };
  struct Case {
    const char* name;
    std::uint32_t account, caller, tries;  // 5 locks, under the seeded threshold of 5
    json lock_fields;
    int code;
    bool unlocked;
  } const cases[] = {
      {"a count", in4_, kAdmin, 5, {{"lockTries", 3}}, kOk, false},
      {"no count but a time", in4_, kAdmin, 5, {{"lockTries", 0}, {"lockAt", "2026-01-01T00:00:00Z"}}, kOk, false},
      {"a caller without reach", in12_, sup_, 5, {{"lockTries", 0}}, kNotFound, false},
      {"an account below its threshold", in4_, kAdmin, 2, {{"lockTries", 0}}, kOk, false},
      {"the administrator clears it", in4_, kAdmin, 5, {{"lockTries", 0}}, kOk, true},
      {"a supervisor of the person's group clears it", in4_, sup_, 5, json::object(), kOk, true},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + ": " + c.name);
      const std::string username = c.account == in4_ ? "loginin4" : "loginin12";
      ASSERT_TRUE(Db().Exec(
          "UPDATE identity_account SET lock_tries = ?, lock_at = ? WHERE id = ?",
          {datastore::Value(c.tries), datastore::Value(datastore::DateTime(now)), datastore::Value(c.account)}));
      json body = Account(c.account, username, 3);
      body.update(c.lock_fields);
      const Answer a = Update(via, kS, c.account, body, c.caller);
      ASSERT_EQ(a.code, c.code) << a;
      EXPECT_EQ(Stored(c.account)->lock_tries(), c.unlocked ? 0u : c.tries);
      EXPECT_EQ(Stored(c.account)->has_lock_at(), !c.unlocked);
      OperatorPassword(c.account, username, "right");
      const Answer in = login(username);
      if (c.unlocked || c.tries < 5) {
        EXPECT_EQ(in.code, kOk) << in;
      } else {
        // Refused before its password is checked, and nothing more is counted.
        EXPECT_EQ(in.code, kDenied) << in;
        EXPECT_EQ(Stored(c.account)->lock_tries(), c.tries);
      }
    }
  }
  // A create starts without a lock, whatever it sends.
  const std::uint32_t fresh = PersonWithoutAccount("fresh", g4_);
  json body = Account(fresh, "fresh", 3);
  body["lockTries"] = 7;
  body["lockAt"] = "2026-01-01T00:00:00Z";
  ASSERT_EQ(Create(Via::Rest, kS, body).code, kOk);
  EXPECT_EQ(Stored(fresh)->lock_tries(), 0u);
  EXPECT_FALSE(Stored(fresh)->has_lock_at());
}

// The user name's canonical form, duplicates, the path's id, and the fields no read fills.
TEST_P(UserAccountsApi, CanonicalNamesIdsAndUnstoredFields) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::string tag = record::testing::Name(via);
    const std::uint32_t id = PersonWithoutAccount("cafe" + tag, g4_);
    json body = Account(id, "  Ångström Café" + tag + "  ", 3);
    body["usernameCanonical"] = "whatever";
    body["userCode"] = "U";
    body["profileCode"] = "P";
    body["policyCode"] = "Q";
    const Answer created = Create(via, kS, body);
    ASSERT_EQ(created.code, kOk) << created;
    const std::string want = "angstrom-cafe" + text::ToLower(tag);
    EXPECT_EQ(created.body["data"]["usernameCanonical"], want);
    EXPECT_EQ(created.body["data"]["userCode"], "U");
    const Answer got = GetOne(via, kS, id);
    ASSERT_EQ(got.code, kOk) << got;
    EXPECT_EQ(got.body["data"]["usernameCanonical"], want);
    for (const char* f : {"userCode", "profileCode", "policyCode"}) EXPECT_EQ(got.body["data"].value(f, ""), "") << f;

    const Answer twice = Create(via, kS, Account(PersonWithoutAccount("dup" + tag, g4_), "Admin ", 3));
    EXPECT_EQ(twice.code, kInternal) << twice;
    EXPECT_EQ(twice.message.rfind("cannot create user account: ", 0), 0u) << twice.message;
    const Answer again = Create(via, kS, Account(id, "other" + tag, 3));
    EXPECT_EQ(again.code, kInternal) << again;

    // The path names the row; the reply echoes the body's id.
    const Answer moved = Update(via, kS, in4_, Account(both_, "renamed" + tag, 3));
    ASSERT_EQ(moved.code, kOk) << moved;
    EXPECT_EQ(moved.body["data"]["id"], both_);
    EXPECT_EQ(Stored(in4_)->username(), "renamed" + tag);
    EXPECT_EQ(Stored(both_)->username(), "loginboth");
    json no_id = Account(0, "loginin4", 3);
    no_id.erase("id");
    const Answer zero = Update(via, kS, in4_, no_id);
    ASSERT_EQ(zero.code, kOk) << zero;
    EXPECT_EQ(zero.body["data"].value("id", 0), 0);

    EXPECT_EQ(GetOne(via, kS, 99999).message, "UserAccount not found");
    EXPECT_EQ(Update(via, kS, 99999, Account(99999, "x", 3)).code, kNotFound);
    EXPECT_EQ(Delete(via, kS, 99999).code, kOk);
  }
}

// A caller whose person is gone is stopped by the call chain before the list is reached.
TEST_P(UserAccountsApi, AVanishedCallerIsUnauthenticated) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const Answer a = List(via, kS, {{"limit", 10}}, 99999);
    EXPECT_EQ(a.code, grpc::StatusCode::UNAUTHENTICATED) << a;
    EXPECT_EQ(a.message, "user not found");
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(UserAccountsApi);

}  // namespace
}  // namespace api::useraccounts
