#include "api/services.h"

#include "api/authz.h"

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace api
