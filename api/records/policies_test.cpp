// The policy services as clients reach them: REST through the gateway and gRPC over a channel,
// to the real dispatcher and a seeded store of each dialect. The rights of all five services of
// profiles and policies are checked here too, as one table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rurove/api/policies/account.pb.h"
#include "Rurove/api/policies/password.pb.h"
#include "Rurove/api/policies/policies.pb.h"
#include "Rurove/api/policies/security.pb.h"
#include "api/record/testing.h"

namespace api::policies {
namespace {

using nlohmann::json;

// The seeded rows as the gateway writes them. They are compared as whole objects, so zero and
// false values have to be listed too, and a field added to a message has to be added here.
const json kAccount = {{"id", 1},
                       {"name", "Default"},
                       {"description", "Default policy"},
                       {"lockDuration", 3600},
                       {"lockThreshold", 5},
                       {"lockReset", 3600}};
const json kPassword = {{"id", 1},        {"name", "Default"}, {"description", "Default policy"}, {"history", 5},
                        {"minAge", 0},    {"maxAge", 0},       {"promptDaysBefore", 5},           {"minLength", 6},
                        {"complex", true}};
const json kSecurity = {{"id", 1}, {"name", "Default"}, {"description", "Default policy"}, {"inactiveLimit", 3600}};
// This holds copies of the three objects above. Constants of one file are initialised from top to
// bottom, so it has to stay below them, and kKinds below it.
const json kPolicy = {{"id", 1},
                      {"code", "01"},
                      {"name", "Default"},
                      {"description", "Default policy"},
                      {"policyAccountId", 1},
                      {"policyAccount", kAccount},
                      {"policyPasswordId", 1},
                      {"policyPassword", kPassword},
                      {"policySecurityId", 1},
                      {"policySecurity", kSecurity}};

// The four services by route, with their seeded record and not-found text.
struct Kind {
  std::string route;
  json seed;
  std::string not_found;
  std::string noun;  // in the store's texts
};
const Kind kKinds[] = {
    {"policies", kPolicy, "Policy not found", "policy"},
    {"policyaccounts", kAccount, "Policy account not found", "policy account"},
    {"policypasswords", kPassword, "Policy password not found", "policy password"},
    {"policysecurities", kSecurity, "Policy security not found", "policy security"},
};

// The gateway's complete error body: 5 is gRPC's NOT_FOUND, which goes with HTTP status 404, and
// the details are an empty array, not absent.
json notFound(const std::string& text) { return {{"code", 5}, {"message", text}, {"details", json::array()}}; }

// The type is checked first because get would throw on a message that is not a string; this way
// the expectation fails normally and prints the body.
bool startsWith(const json& message, const std::string& prefix) {
  return message.is_string() && message.get<std::string>().starts_with(prefix);
}

class Policies : public record::testing::ServiceTest {};

TEST_P(Policies, TheSeedAndTheNotFoundTexts) {
  // Each request in the loop either reads or aims at id 99, which does not exist, so the seed is
  // the same for the next route and for the gRPC checks below.
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.route);
    const std::string base = "/api/v1/" + k.route;
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ(Rest("GET", base + "?limit=10").json, (json{{"total", 1}, {"data", json::array({k.seed})}}));
    EXPECT_EQ(Rest("GET", base + "/1").json, (json{{"data", k.seed}}));
    // The lists never export.
    EXPECT_EQ(Rest("GET", base + "?limit=10&export=EXCEL").json, (json{{"total", 1}, {"data", json::array({k.seed})}}));
    const auto missing = Rest("GET", base + "/99");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json, notFound(k.not_found));
    const auto update = Rest("PUT", base + "/99", R"({"name":"x"})");
    EXPECT_EQ(update.status, 404);
    EXPECT_EQ(update.json, notFound(k.not_found));
    // Unlike a read or an update, deleting a missing id is no error: the reply is the same empty
    // object as for a row that was there.
    EXPECT_EQ(Rest("DELETE", base + "/99").json, json::object());
  }

  // Over gRPC the same record; a create without one is refused, an update of a missing id
  // without one is NOT_FOUND first.
  Rurove::api::policies::GetPolicyRequest one;
  one.set_id(1);
  Rurove::api::policies::GetPolicyResponse policy;
  ASSERT_TRUE(Grpc("/Rurove.api.policies.Policies/GetPolicy", one, &policy).ok());
  EXPECT_EQ(policy.data().policy_account().lock_threshold(), 5u);
  EXPECT_EQ(policy.data().policy_password().min_length(), 6u);
  EXPECT_EQ(Grpc("/Rurove.api.policies.PolicyPasswords/SetPolicyPassword",
                 Rurove::api::policies::SetPolicyPasswordRequest(), nullptr)
                .error_code(),
            grpc::StatusCode::INTERNAL);
  // The request carries an id but no record. The missing row is reported, not the missing record,
  // which shows that the look-up comes first.
  Rurove::api::policies::UpdatePolicySecurityRequest no_data;
  no_data.set_id(99);
  const grpc::Status absent = Grpc("/Rurove.api.policies.PolicySecurities/UpdatePolicySecurity", no_data, nullptr);
  EXPECT_EQ(absent.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(absent.error_message(), "Policy security not found");
  // The total is still the one seeded row, so the create refused above has written nothing.
  EXPECT_EQ(Rest("GET", "/api/v1/policypasswords").json["total"], 1);
}

// Deletes that a reference blocks. The three sub-policies are named by policy 1, and policy 1 by
// an account, so the seed alone is enough to have all four refused.
TEST_P(Policies, WhatIsNamedCannotGo) {
  struct Case {
    std::string target, text;
  } cases[] = {
      {"/api/v1/policyaccounts/1", "cannot delete policy account 1: "},
      {"/api/v1/policypasswords/1", "cannot delete policy password 1: "},
      {"/api/v1/policysecurities/1", "cannot delete policy security 1: "},
      {"/api/v1/policies/1", "cannot delete policy 1: "},  // the account "admin" names it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto refused = Rest("DELETE", c.target);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json["code"], 13);
    // Only the start of the message is compared; what follows the colon is left open, as the test
    // runs on more than one database.
    EXPECT_TRUE(startsWith(refused.json["message"], c.text)) << refused.body;
    EXPECT_EQ(Rest("GET", c.target).status, 200);
  }
  // The policy is read with its sub-policies nested, so this one comparison shows that all four
  // rows kept their values.
  EXPECT_EQ(Rest("GET", "/api/v1/policies/1").json["data"], kPolicy);
}

TEST_P(Policies, APolicyStoresItsIdsAndReadsItsSubPoliciesInFull) {
  // An empty body names no sub-policy.
  const auto empty = Rest("POST", "/api/v1/policies", "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(startsWith(empty.json["message"], "cannot create policy: ")) << empty.body;

  // The threshold of 1 differs from the seeded 5 and from the 99 sent below, so each later reply
  // shows which account record it was taken from.
  const auto second = Rest("POST", "/api/v1/policyaccounts", R"({"name":"Strict","lockThreshold":1})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::uint32_t strict = second.json["data"]["id"];
  // The nested record is the client's word only: it is echoed, and neither written nor read.
  const std::string body = R"({"id":9,"code":"02","name":"Guarded","policyAccountId":)" + std::to_string(strict) +
                           R"(,"policyPasswordId":1,"policySecurityId":1,)"
                           R"("policyAccount":{"id":1,"name":"Changed","lockThreshold":99}})";
  // The body contradicts itself on purpose: policyAccountId names the new account, while the
  // nested record has id 1 and other values. The reply repeats the nested record, but the id alone
  // decides what is stored.
  const auto created = Rest("POST", "/api/v1/policies", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::uint32_t id = created.json["data"]["id"];
  EXPECT_NE(id, 9u);
  EXPECT_EQ(created.json["data"]["policyAccount"]["name"], "Changed");
  EXPECT_EQ(created.json["data"]["policyAccount"]["lockThreshold"], 99);
  // The nested record had id 1, so a write of it would have changed this row to the name Changed
  // and the threshold 99.
  EXPECT_EQ(Rest("GET", "/api/v1/policyaccounts/1").json["data"], kAccount);

  const auto read = Rest("GET", "/api/v1/policies/" + std::to_string(id));
  ASSERT_EQ(read.status, 200) << read.body;
  // The later read follows the stored id to the account named Strict, so the nested record that
  // the create echoed is gone.
  EXPECT_EQ(read.json["data"]["policyAccount"],
            Rest("GET", "/api/v1/policyaccounts/" + std::to_string(strict)).json["data"]);
  EXPECT_EQ(read.json["data"]["policyPassword"], kPassword);
  EXPECT_EQ(read.json["data"]["policySecurity"], kSecurity);

  // A change of a sub-policy shows in every policy that names it.
  ASSERT_EQ(Rest("PUT", "/api/v1/policysecurities/1", R"({"name":"Default","inactiveLimit":60})").status, 200);
  for (const std::uint32_t p : {1u, id})
    EXPECT_EQ(Rest("GET", "/api/v1/policies/" + std::to_string(p)).json["data"]["policySecurity"]["inactiveLimit"], 60);

  // An update answers the body as sent, its id 0 when it has none; the path's row is written.
  const auto updated =
      Rest("PUT", "/api/v1/policies/" + std::to_string(id),
           R"({"code":"02","name":"Renamed","policyAccountId":1,"policyPasswordId":1,"policySecurityId":1})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["data"]["id"], 0);
  EXPECT_EQ(updated.json["data"]["policyAccount"], nullptr);
  // The update moved the policy from the new account to account 1. That row still equals kAccount,
  // since only the security sub-policy has been changed so far.
  EXPECT_EQ(Rest("GET", "/api/v1/policies/" + std::to_string(id)).json["data"]["policyAccount"], kAccount);

  // A code already taken, or a sub-policy that does not exist.
  for (const std::string bad :
       {R"({"code":"01","name":"x","policyAccountId":1,"policyPasswordId":1,"policySecurityId":1})",
        R"({"code":"03","name":"x","policyAccountId":77,"policyPasswordId":1,"policySecurityId":1})"}) {
    SCOPED_TRACE(bad);
    const auto refused = Rest("POST", "/api/v1/policies", bad);
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(startsWith(refused.json["message"], "cannot create policy: ")) << refused.body;
  }
  // The seeded policy and the one created here: the create with an empty body and the two refused
  // just above have left no rows.
  EXPECT_EQ(Rest("GET", "/api/v1/policies").json["total"], 2);
}

TEST_P(Policies, SearchAndDecoding) {
  // With account 1 renamed, the word Zebra stands in a sub-policy's name and in no policy's own
  // code or name, which is what the third search case below needs.
  ASSERT_EQ(Rest("PUT", "/api/v1/policyaccounts/1", R"({"name":"Zebra","description":"Default policy"})").status, 200);
  ASSERT_EQ(Rest("POST", "/api/v1/policies",
                 R"({"code":"X7","name":"Strict","policyAccountId":1,"policyPasswordId":1,"policySecurityId":1})")
                .status,
            200);
  // The filter is JSON inside the query string. Its # is written as %23, because a bare # would
  // begin the URL's fragment; the property that arrives is #search. The value is pasted in
  // unescaped, so the cases must use plain words.
  auto search = [this](const std::string& route, const std::string& value) {
    return Rest("GET", "/api/v1/" + route + R"(?limit=10&filter=[{"property":"%23search","value":")" + value + R"("}])")
        .json["total"];
  };
  struct Case {
    std::string route, value;
    int total;
  } cases[] = {
      {"policies", "X7", 1},         // a policy's code
      {"policies", "Defa", 1},       // a policy's name
      {"policies", "Zebra", 0},      // never a sub-policy's name
      {"policyaccounts", "Zeb", 1},  // a sub-policy's name
      {"policypasswords", "Default", 1},
      {"policysecurities", "policy", 0},  // never its description
  };
  // Policies are searched by code and name: X7 finds the new one, and Defa finds only the seeded
  // one, as the new one is named Strict. Zebra finds none, although both policies use that
  // account.
  for (const Case& c : cases) EXPECT_EQ(search(c.route, c.value), c.total) << c.route << " " << c.value;

  // Lists of messages cannot come in a URL; ids are unsigned numbers in any base.
  for (const char* route : {"policies", "policyaccounts", "policypasswords", "policysecurities"}) {
    const auto refused = Rest("GET", std::string("/api/v1/") + route + "?filters.property=name");
    EXPECT_EQ(refused.status, 400) << route << " " << refused.body;
    // 3 is gRPC's INVALID_ARGUMENT, which goes with HTTP status 400.
    EXPECT_EQ(refused.json["code"], 3);
  }
  const auto abc = Rest("PUT", "/api/v1/policyaccounts/abc", R"({"name":"x"})");
  EXPECT_EQ(abc.status, 400);
  EXPECT_TRUE(startsWith(abc.json["message"], "type mismatch, parameter: id, ")) << abc.body;

  const auto two = Rest("POST", "/api/v1/policyaccounts", R"({"name":"Two"})");
  // The hexadecimal path below depends on this id: 0x2 has to reach the row with id 2. The
  // assertion therefore stops the test if the store hands out another number.
  ASSERT_EQ(two.json["data"]["id"], 2) << two.body;
  const auto hex = Rest("PUT", "/api/v1/policyaccounts/0x2", R"({"name":"Hex","lockThreshold":3})");
  EXPECT_EQ(hex.status, 200) << hex.body;
  EXPECT_EQ(Rest("GET", "/api/v1/policyaccounts/2").json["data"]["name"], "Hex");

  // Pages of password sub-policies.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Rest("POST", "/api/v1/policypasswords", R"({"name":"p"})").status, 200);
  const auto page = Rest("GET", "/api/v1/policypasswords?limit=5");
  // One seeded row and the six just made give 7. The total counts all matches, while the limit of
  // 5 cuts only the data.
  EXPECT_EQ(page.json["total"], 7);
  EXPECT_EQ(page.json["data"].size(), 5u);
}

TEST_P(Policies, ValuesAreStoredAsSent) {
  // Above SMALLINT's range on MariaDB, and no consistency check anywhere.
  const auto account = Rest("PUT", "/api/v1/policyaccounts/1",
                            R"({"name":"Day","lockDuration":86400,"lockThreshold":40000,"lockReset":4000000000})");
  ASSERT_EQ(account.status, 200) << account.body;
  // 40000 is above 32767, the largest signed SMALLINT, and 4000000000 is above 2147483647, the
  // largest signed 32-bit number, though it fits an unsigned one. The description was not sent and
  // comes back empty, not as the seeded text.
  EXPECT_EQ(Rest("GET", "/api/v1/policyaccounts/1").json["data"], (json{{"id", 1},
                                                                        {"name", "Day"},
                                                                        {"description", ""},
                                                                        {"lockDuration", 86400},
                                                                        {"lockThreshold", 40000},
                                                                        {"lockReset", 4000000000u}}));
  ASSERT_EQ(Rest("PUT", "/api/v1/policypasswords/1", R"({"minAge":7776000,"maxAge":60,"minLength":0})").status, 200);
  // An update replaces the whole record: history goes from 5 to 0 and complex from true to false
  // because the body leaves them out. A minimum age far above the maximum is stored too.
  EXPECT_EQ(Rest("GET", "/api/v1/policypasswords/1").json["data"], (json{{"id", 1},
                                                                         {"name", ""},
                                                                         {"description", ""},
                                                                         {"history", 0},
                                                                         {"minAge", 7776000},
                                                                         {"maxAge", 60},
                                                                         {"promptDaysBefore", 0},
                                                                         {"minLength", 0},
                                                                         {"complex", false}}));

  // An empty body overwrites with zero values; the body's id is echoed, the path's row written.
  const auto empty = Rest("PUT", "/api/v1/policysecurities/1", "");
  EXPECT_EQ(empty.json, (json{{"data", {{"id", 0}, {"name", ""}, {"description", ""}, {"inactiveLimit", 0}}}}));
  // 32768 is one more than a signed SMALLINT holds, so this limit tests the column's range right
  // at its edge.
  const auto other = Rest("PUT", "/api/v1/policysecurities/1", R"({"id":5,"name":"Five","inactiveLimit":32768})");
  EXPECT_EQ(other.json["data"]["id"], 5);
  EXPECT_EQ(Rest("GET", "/api/v1/policysecurities/1").json["data"],
            (json{{"id", 1}, {"name", "Five"}, {"description", ""}, {"inactiveLimit", 32768}}));
  // The id 5 in the body was only echoed: no row was made under it, and row 1 took the values.
  EXPECT_EQ(Rest("GET", "/api/v1/policysecurities/5").status, 404);

  // A create gets a new id whatever the body says.
  const auto created = Rest("POST", "/api/v1/policysecurities", R"({"id":1,"name":"New"})");
  EXPECT_EQ(created.json["data"]["id"], 2);
}

// Each service's method of each kind, as the table's rows see them.
struct Call {
  std::string method, route, body;
};

// The calls run in this order on one row, so the DELETE has to stay last or the read and the
// update would find nothing. The POST sends the same body as the PUT, so it tries to add a second
// record with equal values.
std::vector<Call> callsOf(const std::string& route, const std::string& body, std::uint32_t id) {
  const std::string base = "/api/v1/" + route;
  const std::string one = base + "/" + std::to_string(id);
  return {
      {"GET", base + "?limit=10", ""}, {"GET", one, ""}, {"POST", base, body}, {"PUT", one, body}, {"DELETE", one, ""}};
}

class Rights : public record::testing::ServiceTest {
 protected:
  struct Service {
    std::string route, body;
  };
  // The bodies have to be valid, so that a refusal can only come from the caller's rights. The
  // policy names the seeded sub-policies with id 1, which exist before any test writes.
  const std::vector<Service> services_ = {
      {"profiles", R"({"code":"R","name":"r"})"},
      {"policies", R"({"code":"R","name":"r","policyAccountId":1,"policyPasswordId":1,"policySecurityId":1})"},
      {"policyaccounts", R"({"name":"r"})"},
      {"policypasswords", R"({"name":"r"})"},
      {"policysecurities", R"({"name":"r"})"},
  };

  // A snapshot for comparing before and after: the raw list replies of all five services, read
  // with Rest's default caller, the administrator. The limit of 100 is well above the number of
  // rows here, so no row falls outside the page.
  std::string everything() {
    std::string all;
    for (const Service& s : services_) all += Rest("GET", "/api/v1/" + s.route + "?limit=100").body;
    return all;
  }
};

TEST_P(Rights, OnlyTheAdministratorManagesProfilesAndPolicies) {
  const std::uint32_t supervisor = Person("sup", 2), user = Person("usr", 3);
  const std::string before = everything();
  struct Who {
    const char* what;
    std::string token;
    int status;
  } refused[] = {
      {"profile 2", TokenOf(supervisor), 403},
      {"profile 3", TokenOf(user), 403},
      {"no token", "", 401},
  };
  for (const Who& w : refused) {
    for (const Service& s : services_) {
      // Id 1 exists in every one of these services, so a call that got past the rights check would
      // find a row to read, overwrite or delete.
      for (const Call& c : callsOf(s.route, s.body, 1)) {
        SCOPED_TRACE(std::string(w.what) + " " + c.method + " " + c.route);
        const auto got = Rest(c.method, c.route, c.body, w.token);
        EXPECT_EQ(got.status, w.status) << got.body;
        // 7 is gRPC's PERMISSION_DENIED, for a known caller without the right, and 16 is
        // UNAUTHENTICATED, for a call without a token.
        EXPECT_EQ(got.json["code"], w.status == 403 ? 7 : 16);
      }
    }
  }
  // Status codes alone would not show a write made before the refusal; equal snapshots do.
  EXPECT_EQ(everything(), before);
  Rurove::model::Query query;
  EXPECT_EQ(
      Grpc("/Rurove.api.policies.PolicySecurities/GetPolicySecurities", query, nullptr, TokenOf(user)).error_code(),
      grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Grpc("/Rurove.api.policies.PolicySecurities/GetPolicySecurities", query, nullptr, "").error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  // The administrator: every call goes through, on a record of its own making.
  for (const Service& s : services_) {
    const auto created = Rest("POST", "/api/v1/" + s.route, s.body);
    ASSERT_EQ(created.status, 200) << s.route << " " << created.body;
    // The calls use the record just created, which nothing names, so its DELETE can succeed; the
    // seeded records are referenced and could not be deleted.
    for (const Call& c : callsOf(s.route, s.body, created.json["data"]["id"])) {
      SCOPED_TRACE(c.method + " " + c.route);
      const bool clashes = c.method == "POST";  // the code R, or a second sub-policy named r
      const auto got = Rest(c.method, c.route, c.body);
      // Profiles and policies have a unique code, so a second R fails with 500. The sub-policies
      // have only a name, which may repeat, so their second POST succeeds and leaves an extra row.
      if (clashes && (s.route == "profiles" || s.route == "policies"))
        EXPECT_EQ(got.status, 500) << got.body;
      else
        EXPECT_EQ(got.status, 200) << got.body;
    }
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(Policies);
DATASTORE_INSTANTIATE_STORE_TEST(Rights);

}  // namespace
}  // namespace api::policies
