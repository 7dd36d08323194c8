#include "api/services.h"

#include "api/authz.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "api/record/names.h"
#include "pkg/server/dispatcher.h"

namespace api {
namespace {

TEST(Services, EveryRegisteredMethodHasOneAuthorisationRule) {
  server::Dispatcher dispatcher(server::Dispatcher::Options{});
  Register(dispatcher, {});
  ASSERT_FALSE(dispatcher.Methods().empty());

  // Building the authorizer also refuses a method with two rules.
  const server::Authorizer rules(AuthzTable(), {});
  for (const server::Method* method : dispatcher.Methods())
    EXPECT_NE(rules.Find(method->name), nullptr) << method->name << " has no authorisation rule";
}

TEST(Services, RulesNameAKeyOfThePermissionMapAndOneBit) {
  // The API names of the permission catalogue; any other key would be granted to nobody.
  const std::set<std::string_view> keys = {
      "usergroups",   "users",           "issues",          "profiles", "policyaccounts", "policysecurities",
      "devicegroups", "devices",         "version",         "logs",     "syncs",          "duvivuvdatabases",
      "vez",          "reportspresents", "reportssummaries"};
  for (const server::AuthzRule& rule : AuthzTable()) {
    EXPECT_TRUE(rule.method.starts_with("/")) << rule.method;
    if (rule.need != server::Need::Permission) continue;
    EXPECT_TRUE(keys.contains(rule.key)) << rule.method << ": " << rule.key;
    EXPECT_TRUE(rule.bit == server::kRead || rule.bit == server::kCreate || rule.bit == server::kUpdate ||
                rule.bit == server::kDelete)
        << rule.method;
  }
}

TEST(Services, TheVerbOfAProductMethodDecidesItsBit) {
  struct Verb {
    std::string_view prefix;
    std::uint32_t bit;
  };
  constexpr Verb kVerbs[] = {
      {"Get", server::kRead}, {"Set", server::kCreate}, {"Update", server::kUpdate}, {"Delete", server::kDelete}};
  int checked = 0;
  for (const server::AuthzRule& rule : AuthzTable()) {
    if (rule.need != server::Need::Permission || !rule.method.starts_with("/Rurove.api.")) continue;
    const std::string_view method = rule.method.substr(rule.method.rfind('/') + 1);
    for (const Verb& verb : kVerbs) {
      if (!method.starts_with(verb.prefix)) continue;
      EXPECT_EQ(rule.bit, verb.bit) << rule.method;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(RecordNames, TheKindIsTheOneThatTheSchemaNamesFourTimes) {
  struct Case {
    std::string_view service;
    std::string kind;  // empty: not a record service
  };
  const Case cases[] = {
      {"Rurove.api.workcodes.Workcodes", "Workcode"},
      {"Rurove.api.policies.Policies", "Policy"},
      {"Rurove.api.users.Users", "User"},  // GetMyUser beside the five
      {"Rurove.api.syncs.Syncs", "Sync"},  // SynchronizeSync beside the five
      {"Rurove.api.databases.VezDBs", "VezDB"},
      {"Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases", "DuvivuvDatabase"},
      {"Rurove.api.status.Status", ""},    // no list named after the service
      {"Rurivuruz.api.Fingerprints", ""},  // Create, not Set
  };
  for (const Case& c : cases) {
    const google::protobuf::ServiceDescriptor& service = server::ServiceOf(c.service);
    if (c.kind.empty()) {
      EXPECT_THROW(record::KindOf(service), std::logic_error) << c.service;
      continue;
    }
    EXPECT_EQ(record::KindOf(service), c.kind) << c.service;
    const record::MethodNames names = record::NamesOf(service, c.kind);
    for (const std::string& method : {names.list, names.get, names.create, names.update, names.remove})
      EXPECT_NE(service.FindMethodByName(method), nullptr) << c.service << "/" << method;
  }
}

}  // namespace
}  // namespace api
