/*
 * Checks the registered API methods against their authorisation rules without calling any of them.
 * A helper registers every service on a dispatcher of its own, and the tests then walk its method
 * table, where each method points to its rule. They ask that methods and rules match up, that a
 * permission rule names a known key and a single bit, and that the bit fits the verb in the
 * method's name. The last test needs no dispatcher: it derives record kinds and method names from
 * the protobuf service descriptors.
 */
#include "api/services.h"

#include "api/authz.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/record/names.h"
#include "pkg/server/dispatcher.h"

namespace api {
namespace {

// Every method the services register, each with its rule (null: none).
class Registered {
 public:
  // The rules go in while the dispatcher is constructed, before any service registers. An empty
  // Services is enough, since its store is null but no handler runs here.
  Registered() : dispatcher_(Handed()) { Register(dispatcher_, {}); }
  // The methods belong to the dispatcher, so the Registered object has to outlive their use.
  const std::vector<const server::Method*>& methods() const { return dispatcher_.Methods(); }

 private:
  // Static, because it runs in the initialiser list before `dispatcher_` exists.
  static server::Dispatcher::Options Handed() {
    server::Dispatcher::Options o;
    o.rules.assign(AuthzTable().begin(), AuthzTable().end());
    return o;
  }

  server::Dispatcher dispatcher_;
};

TEST(Services, EveryRegisteredMethodHasOneAuthorisationRule) {
  // A method with two rules, one handed in and one brought along, is refused at registration.
  const Registered registered;
  // Without this an empty table would let the loop below pass with nothing checked.
  ASSERT_FALSE(registered.methods().empty());
  for (const server::Method* method : registered.methods())
    EXPECT_NE(method->rule, nullptr) << method->name << " has no authorisation rule";
  // Every rule handed in is some registered method's.
  std::set<std::string_view> names;
  // The set holds views of the names, valid while `registered` lives.
  for (const server::Method* method : registered.methods()) names.insert(method->name);
  for (const server::AuthzRule& rule : AuthzTable())
    EXPECT_TRUE(names.contains(rule.method)) << rule.method << " is not registered";
}

TEST(Services, RulesNameAKeyOfThePermissionMapAndOneBit) {
  // The API names of the permission catalogue; any other key would be granted to nobody.
  const std::set<std::string_view> keys = {
      "usergroups",   "users",           "issues",          "profiles", "policyaccounts", "policysecurities",
      "devicegroups", "devices",         "version",         "logs",     "syncs",          "duvivuvdatabases",
      "vez",          "reportspresents", "reportssummaries"};
  const Registered registered;
  for (const server::Method* method : registered.methods()) {
    // Fatal, because the next line dereferences the rule.
    ASSERT_NE(method->rule, nullptr) << method->name;
    const server::AuthzRule& rule = *method->rule;
    EXPECT_TRUE(rule.method.starts_with("/")) << rule.method;
    // Other kinds of need are not decided by the permission map, so their key and bit are not
    // looked at.
    if (rule.need != server::Need::Permission) continue;
    EXPECT_TRUE(keys.contains(rule.key)) << rule.method << ": " << rule.key;
    // A rule that combines bits, such as read with update, equals none of the four and fails.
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
  const Registered registered;
  for (const server::Method* method : registered.methods()) {
    ASSERT_NE(method->rule, nullptr) << method->name;
    const server::AuthzRule& rule = *method->rule;
    // Services outside this prefix name their methods differently, for instance with Create where
    // these use Set.
    if (rule.need != server::Need::Permission || !rule.method.starts_with("/Rurove.api.")) continue;
    // "/Rurove.api.syncs.Syncs/SynchronizeSync" leaves "SynchronizeSync", which starts with none
    // of the four verbs and so passes unchecked.
    const std::string_view name = rule.method.substr(rule.method.rfind('/') + 1);
    for (const Verb& verb : kVerbs) {
      if (!name.starts_with(verb.prefix)) continue;
      EXPECT_EQ(rule.bit, verb.bit) << rule.method;
      ++checked;
    }
  }
  // Guards against a changed prefix or verb list that would match no method and leave the test
  // passing.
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
    // A service that does not follow the record pattern must be refused with an exception, not
    // given a guessed kind.
    if (c.kind.empty()) {
      EXPECT_THROW(record::KindOf(service), std::logic_error) << c.service;
      continue;
    }
    EXPECT_EQ(record::KindOf(service), c.kind) << c.service;
    const record::MethodNames names = record::NamesOf(service, c.kind);
    // The five derived names must exist in the schema, so an irregular plural such as Policies has
    // to lead back to real methods.
    for (const std::string& method : {names.list, names.get, names.create, names.update, names.remove})
      EXPECT_NE(service.FindMethodByName(method), nullptr) << c.service << "/" << method;
  }
}

}  // namespace
}  // namespace api
