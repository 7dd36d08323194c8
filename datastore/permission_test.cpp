/*
 * Checks the permission maps and the scopes drawn from them, mostly against a seeded store. The
 * first test compares the fixed catalogue and rows with lists written out here. The fixture then
 * seeds profiles and user groups, and its Person helper adds users with or without an account.
 * Later tests build maps by hand, turn them into scopes, run the real user and device lists under
 * those scopes, and compare who comes back with what the yes-or-no functions say.
 */
#include "datastore/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datastore/device.h"
#include "datastore/policy.h"
#include "datastore/seed.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"

namespace datastore {
namespace {

// Written as plain numbers, so a change to the bit values in the model shows up as a failed
// comparison. kAll & ~kRead is 13: every right but READ.
constexpr std::uint32_t kAll = 15;
constexpr std::uint32_t kRead = 2;

// The complete set of API names. An item with a new API name in the catalogue must be added here
// too, or the comparisons of whole maps fail.
const std::vector<std::string> kApiNames = {
    "usergroups",   "users",           "issues",          "profiles", "policyaccounts", "policysecurities",
    "devicegroups", "devices",         "version",         "logs",     "syncs",          "duvivuvdatabases",
    "vez",          "reportspresents", "reportssummaries"};

// Every API name with `fill`, then the given ones.
ApiPermissionMap Api(std::uint32_t fill, const std::map<std::string, std::uint32_t>& set = {}) {
  ApiPermissionMap m;
  for (const auto& n : kApiNames) m[n] = fill;
  // Runs after the fill, so a given name replaces the filled value; a name that is not in
  // kApiNames would be added as a new key.
  for (const auto& [n, bits] : set) m[n] = bits;
  return m;
}

// Gathers the names the way ProfilePermissionMap does, leaving out empty ones and "*", so the sets
// compared here are the keys that its maps start from.
TEST(PermissionCatalogueTest, TheMapsHaveExactlyTheCataloguesNamedKeys) {
  const auto items = GetPermissionItems();
  ASSERT_EQ(items.size(), 26u);
  std::set<std::string> apis, models;
  std::set<std::uint32_t> ids;
  for (const auto& i : items) {
    ids.insert(i.id());
    if (!i.api().empty() && i.api() != "*") apis.insert(i.api());
    if (!i.model().empty() && i.model() != "*") models.insert(i.model());
  }
  // A set drops duplicates, so equal sizes prove that no id occurs twice. Grants find their item
  // by id and stop at the first match, so a repeated id would hide the later item.
  EXPECT_EQ(ids.size(), items.size()) << "item ids are unique";
  EXPECT_EQ(apis, std::set<std::string>(kApiNames.begin(), kApiNames.end()));
  EXPECT_EQ(models, (std::set<std::string>{"usergroups", "users"}));
  // What the password sub-policies and access levels would be called is not among them.
  EXPECT_FALSE(apis.contains("policypasswords"));
  EXPECT_FALSE(apis.contains("accesslevels"));

  // Every row names a catalogue item and one of the two rightful profiles.
  const auto rows = GetPermissions();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& r : rows) {
    // A row with an unknown item id would be skipped without an error when the map is made, so
    // this is where a mistyped id comes to light.
    EXPECT_TRUE(ids.contains(r.objecttype())) << r.objecttype();
    EXPECT_EQ(r.subjecttype(), static_cast<std::uint32_t>(Rurove::model::SUBJECT_PROFILE));
    EXPECT_TRUE(r.subjectid() == 1 || r.subjectid() == 2);
    EXPECT_EQ(r.objectid(), 0u);
    EXPECT_FALSE(r.negated());
  }
}

// Gives each test a seeded store with seven user groups. The tests refer to these groups by
// number, so the setup must come before any other group is written.
class PermissionMapTest : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    // The seed of a new store: profiles 1, 2 and 3, the administrator as user 1.
    auto s = Seed(pool_);
    ASSERT_TRUE(s) << s.error().text;
    // Groups 1 to 7.
    for (int i = 1; i <= 7; ++i) {
      Rurove::model::UserGroup g;
      g.set_code("G" + std::to_string(i));
      g.set_name("Group " + std::to_string(i));
      auto r = WriteRecord(pool_, UserGroupFamily(), g);
      ASSERT_TRUE(r) << r.error().text;
      // The ids are checked, not assumed: the tests below write 4 or 5 where they mean those
      // groups, and the device test relies on group 1 having the code G1.
      ASSERT_EQ(r->id(), static_cast<std::uint32_t>(i));
    }
  }

  // A person in `groups` with, unless `profile` is empty, an account of that profile.
  std::uint32_t Person(const std::string& code, std::vector<std::uint32_t> groups,
                       std::optional<std::uint32_t> profile) {
    Rurove::model::User u;
    u.set_code(code);
    for (auto g : groups) u.add_groups_id(g);
    auto user = CreateOrUpdateUser(pool_, u, std::nullopt);
    EXPECT_TRUE(user) << user.error().text;
    // The helper returns a value, so it cannot use ASSERT. It reports the failure with EXPECT and
    // gives back 0, which callers can tell from a real id.
    if (!user) return 0;
    if (profile) {
      Rurove::model::UserAccount a;
      // The account takes the user's own id; that is how GetPermissionMap finds it from the user.
      a.set_id(user->id());
      a.set_profile_id(*profile);
      a.set_policy_id(1);
      a.set_username("login" + code);
      auto acc = CreateOrUpdateUserAccount(pool_, a, std::nullopt);
      EXPECT_TRUE(acc) << acc.error().text;
    }
    return user->id();
  }
};

// Compares whole maps and not single entries, so an unexpected right or a missing key fails as
// well.
TEST_P(PermissionMapTest, MapsFollowTheAccountsProfileAndTheUsersGroups) {
  Rurove::model::Profile later;
  later.set_code("LATER");
  later.set_name("Made through the API");
  // The seed has taken profiles 1 to 3, so this one gets another id, for which there is no row;
  // its user ends with every name at 0.
  auto made = WriteRecord(pool_, ProfileFamily(), later);
  ASSERT_TRUE(made) << made.error().text;

  // Profile 2's rows spelled out: items 3120, 3190, 3210, 3310 and 3320 give these five API names,
  // with issues at READ alone. Row 2010 concerns a model, so it does not appear here.
  const ApiPermissionMap supervisor = Api(
      0, {{"users", kAll}, {"issues", kRead}, {"logs", kAll}, {"reportspresents", kAll}, {"reportssummaries", kAll}});
  struct Case {
    const char* what;
    std::uint32_t user;
    ApiPermissionMap api;
    ModelPermissionMap model;
  };
  // The groups are given as 7, 4 but the map sorts its keys. The persons with profile 3 and the
  // later profile are in group 4 and still get no entry for it: a group enters the map through a
  // granting row, not through membership.
  const Case cases[] = {
      {"the seeded administrator, profile 1", 1, Api(kAll), {{"usergroups", {{0, kAll}}}, {"users", {{0, kAll}}}}},
      {"profile 2 in groups 4 and 7",
       Person("s47", {7, 4}, 2),
       supervisor,
       {{"usergroups", {{0, 0}, {4, kAll}, {7, kAll}}}, {"users", {{0, 0}}}}},
      {"profile 2 without groups", Person("s", {}, 2), supervisor, {{"usergroups", {{0, 0}}}, {"users", {{0, 0}}}}},
      {"profile 3", Person("u", {4}, 3), Api(0), {{"usergroups", {{0, 0}}}, {"users", {{0, 0}}}}},
      {"a profile made later", Person("l", {4}, made->id()), Api(0), {{"usergroups", {{0, 0}}}, {"users", {{0, 0}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Person gives 0 when it fails, and a lookup of user 0 would only blur the cause.
    ASSERT_NE(c.user, 0u);
    auto map = GetPermissionMap(pool_, c.user);
    ASSERT_TRUE(map) << map.error().text;
    EXPECT_EQ(map->api, c.api);
    EXPECT_EQ(map->model, c.model);
  }
}

// Two different gaps end in NoRows, and the text tells them apart: a user without an account fails
// on the account row, an unknown id on the user row.
TEST_P(PermissionMapTest, WithoutAnAccountOrAUserThereIsNoMap) {
  const std::uint32_t lone = Person("lone", {4}, std::nullopt);
  auto map = GetPermissionMap(pool_, lone);
  ASSERT_FALSE(map);
  EXPECT_TRUE(map.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(map.error().text, "cannot get userAccount row: " + std::string(kNoRowsText));

  // Nobody with that id, and an identity with an account that is not a normal user: no user,
  // as GetUser finds none.
  const std::uint32_t other = Person("other", {4}, 1);
  // The account of this identity stays in place, so the "user row" error below shows that the user
  // is looked up before the account counts.
  ASSERT_TRUE(pool_.Exec("UPDATE identity SET type = 2 WHERE id = ?", {Value(other)}));
  ASSERT_FALSE(GetUser(pool_, other));
  for (const std::uint32_t id : {4242u, other}) {
    SCOPED_TRACE(id);
    map = GetPermissionMap(pool_, id);
    ASSERT_FALSE(map);
    EXPECT_TRUE(map.error().Is(ErrorKind::NoRows));
    EXPECT_EQ(map.error().text, "cannot get user row: " + std::string(kNoRowsText));
  }
}

// First the groups of the passed user count, not the stored ones; then a change of profile shows
// in the next map, because it is computed anew on each call.
TEST_P(PermissionMapTest, TheGivenUsersGroupsCountAndAProfileChangeTakesEffectAtOnce) {
  const std::uint32_t id = Person("x", {4}, 2);
  // The map takes the groups of the user it is given.
  Rurove::model::User given;
  given.set_id(id);
  // The stored person is in group 4, the passed one in 5. The expected map holds 5 and not 4, so
  // the stored memberships were not read.
  given.add_groups_id(5);
  auto map = GetPermissionMap(pool_, given);
  ASSERT_TRUE(map) << map.error().text;
  EXPECT_EQ(map->model.at("usergroups"), (std::map<std::uint32_t, std::uint32_t>{{0, 0}, {5, kAll}}));

  auto account = GetUserAccount(pool_, id);
  ASSERT_TRUE(account) << account.error().text;
  account->set_profile_id(1);
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, *account, id));
  map = GetPermissionMap(pool_, id);
  ASSERT_TRUE(map) << map.error().text;
  EXPECT_EQ(map->api, Api(kAll));
  // As administrator the user has just object 0: the wildcard row raises the family and adds no
  // entry for group 4.
  EXPECT_EQ(map->model.at("usergroups"), (std::map<std::uint32_t, std::uint32_t>{{0, kAll}}));
}

// The scope of a caller's groups, applied by the store to the list of users: a client filter
// that offers an alternative ("OR") never reaches past it.
TEST_P(PermissionMapTest, GroupScopeReachesTheReadableGroupsAndTheirChildrenOnly) {
  Rurove::model::UserGroup child;
  child.set_code("G4-CHILD");
  child.set_name("Below group 4");
  child.set_parent_id(4);
  auto made = WriteRecord(pool_, UserGroupFamily(), child);
  ASSERT_TRUE(made) << made.error().text;
  const std::string in4 = "in4", below4 = "below4", in5 = "in5", alone = "alone";
  // None of these persons needs an account, since the scopes come from maps made by hand and not
  // from their profiles.
  Person(in4, {4}, std::nullopt);
  Person(below4, {made->id()}, std::nullopt);
  Person(in5, {5}, std::nullopt);
  Person(alone, {}, std::nullopt);

  // Builds a map in which only the "usergroups" half varies; the API half stays empty because the
  // scopes do not look at it.
  const auto model = [](std::map<std::uint32_t, std::uint32_t> groups) {
    return PermissionMap{.api = {}, .model = {{"usergroups", std::move(groups)}, {"users", {{0, 0}}}}};
  };
  struct Case {
    const char* what;
    PermissionMap map;
    std::vector<std::string> reached;  // of the four persons above
  };
  // The bits matter one by one: 13 on group 5 is every right but READ and opens nothing, and
  // neither do 1 or 8. A map without the "usergroups" key must behave like one with no readable
  // group.
  const Case cases[] = {
      {"READ on the family as a whole", model({{0, kAll}}), {in4, below4, in5, alone}},
      {"READ on the family and on one group", model({{0, kRead}, {5, kAll}}), {in4, below4, in5, alone}},
      {"groups with READ", model({{0, 0}, {4, kRead}, {5, kAll}}), {in4, below4, in5}},
      {"one group with READ, one without", model({{0, 0}, {4, kAll}, {5, kAll & ~kRead}}), {in4, below4}},
      {"no readable group", model({{0, 0}}), {}},
      {"groups without READ", model({{0, kAll & ~kRead}, {4, 1}, {5, 8}}), {}},
      {"no user-group half at all", PermissionMap{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Scope scope = GroupScope(c.map);
    // Runs each scope twice, once on its own and once beside filters from the client that ask for
    // two persons by code with OR.
    for (const bool widening : {false, true}) {
      SCOPED_TRACE(widening ? "with the client's alternatives" : "alone");
      Rurove::model::Query query;
      query.set_limit(100);
      if (widening) {
        for (const std::string& code : {alone, in5}) {
          Rurove::model::Filter& f = *query.add_filters();
          f.set_property("entity.code");
          f.set_operator_("=");
          f.set_value(code);
          f.set_condition("OR");
        }
      }
      auto page = GetUsers(pool_, query, scope);
      ASSERT_TRUE(page) << page.error().text;
      std::vector<std::string> reached;
      // The store also holds the seeded administrator, whom a list without limit may show, so just
      // the four persons made here are compared.
      for (const auto& u : page->data)
        if (u.code() == in4 || u.code() == below4 || u.code() == in5 || u.code() == alone) reached.push_back(u.code());
      std::vector<std::string> want = c.reached;
      // With the client's filters, at most alone and in5 can match, so the expectation shrinks to
      // those within the scope. For "groups with READ" that leaves in5; for "one group with READ,
      // one without" it leaves nobody, although both persons exist.
      if (widening) std::erase_if(want, [&](const std::string& code) { return code != alone && code != in5; });
      EXPECT_THAT(reached, ::testing::UnorderedElementsAreArray(want));
      // The total is checked where nobody is expected; otherwise it could also count persons the
      // comparison leaves out.
      if (want.empty()) {
        EXPECT_EQ(page->total, 0);
      }
    }
  }
}

// A group is visible when it, or its parent, is readable; a person lies within the scope when
// one of its groups is visible, which is exactly who the scoped list shows.
TEST_P(PermissionMapTest, GroupVisibilityAndPersonsWithinTheScopeAgreeWithTheList) {
  // Builds the chain 4, child, grandchild to show where the reach of a readable group ends.
  Rurove::model::UserGroup g;
  g.set_code("G4-CHILD");
  g.set_parent_id(4);
  const std::uint32_t child = WriteRecord(pool_, UserGroupFamily(), g).value().id();
  g.set_code("G4-GRANDCHILD");
  g.set_parent_id(child);
  const std::uint32_t grandchild = WriteRecord(pool_, UserGroupFamily(), g).value().id();

  const auto model = [](std::map<std::uint32_t, std::uint32_t> groups) {
    return PermissionMap{.api = {}, .model = {{"usergroups", std::move(groups)}, {"users", {{0, 0}}}}};
  };
  // Three callers: one reads every group, one reads group 4 but has 13 and thus no READ on 5, and
  // one reads nothing.
  const PermissionMap every = model({{0, kRead}}), four = model({{0, 0}, {4, kAll}, {5, kAll & ~kRead}}),
                      none = model({{0, 0}});
  // nullopt and the empty set are told apart here, since everything built on ReadableGroups
  // depends on that difference.
  EXPECT_EQ(ReadableGroups(every), std::nullopt);
  EXPECT_EQ(ReadableGroups(four), (std::set<std::uint32_t>{4}));
  EXPECT_EQ(ReadableGroups(none), std::set<std::uint32_t>{});
  EXPECT_EQ(ReadableGroups(PermissionMap{}), std::set<std::uint32_t>{});

  struct Group {
    std::uint32_t id;
    bool every, four, none;
  };
  // Under `four` the child is visible through its parent and the grandchild is not, since one
  // level is followed. 9999 exists nowhere, yet counts as visible when every group is readable,
  // because that answer needs no lookup.
  const Group groups[] = {
      {4, true, true, false},  {child, true, true, false}, {grandchild, true, false, false},
      {5, true, false, false}, {1, true, false, false},    {9999, true, false, false},  // no such group
  };
  for (const Group& c : groups) {
    SCOPED_TRACE(c.id);
    for (const auto& [map, want] : {std::pair{&every, c.every}, std::pair{&four, c.four}, std::pair{&none, c.none}}) {
      auto seen = GroupVisible(pool_, *map, c.id);
      ASSERT_TRUE(seen) << seen.error().text;
      EXPECT_EQ(*seen, want);
    }
  }

  struct Member {
    std::vector<std::uint32_t> groups;
    bool within_four;
  };
  // The person in 5 and child shows that one visible group is enough, even beside one that is not.
  // The person without groups is within the scope just for the caller who reads everything.
  const Member persons[] = {{{4}, true},        {{child}, true}, {{grandchild}, false},
                            {{5, child}, true}, {{5}, false},    {{}, false}};
  // The code is made of the number of groups and the last group, which keeps the six codes
  // distinct: the person in 5 and child starts with p2, the one in child alone with p1.
  for (const auto& [memberships, within_four] : persons) {
    const std::uint32_t id = Person("p" + std::to_string(memberships.size()) + "-" +
                                        (memberships.empty() ? "none" : std::to_string(memberships.back())),
                                    memberships, std::nullopt);
    const Rurove::model::User person = GetUser(pool_, id).value();
    for (const PermissionMap* map : {&every, &four, &none}) {
      Rurove::model::Query query;
      // Narrows the list to this one person, so the total is 1 when the scope lets the person
      // through and 0 when not.
      auto& f = *query.add_filters();
      f.set_property("entity.id");
      f.set_operator_("=");
      f.set_value(std::to_string(id));
      auto listed = GetUsers(pool_, query, GroupScope(*map));
      ASSERT_TRUE(listed) << listed.error().text;
      auto within = PersonWithinScope(pool_, *map, person);
      ASSERT_TRUE(within) << within.error().text;
      // Compares the function with the list first and with the table afterwards; if both went
      // wrong in the same way, just the second check would notice.
      EXPECT_EQ(*within, listed->total == 1) << person.code();
      EXPECT_EQ(*within, map == &every || (map == &four && within_four)) << person.code();
    }
  }
}

// The device scope over hand-made maps. User groups G1 to G3 pair with device groups of the same
// code; G4 has none; "50%" pairs only with the device group "50%", not with "50x" that the
// pattern would match.
TEST_P(PermissionMapTest, TheDeviceScopeFollowsThePairedGroupsAndFailsClosed) {
  std::map<std::string, std::uint32_t> device_groups;  // code: id
  std::map<std::string, std::uint32_t> devices;        // code: device group code ("" for none)
  // Both "50%" and "50x" exist, so a lookup that took the percent sign as a wildcard could find
  // the wrong one.
  for (const std::string code : {"G1", "G2", "G3", "50%", "50x", "lone"}) {
    Rurove::model::DeviceGroup g;
    g.set_code(code);
    g.set_name("devices " + code);
    auto r = WriteRecord(pool_, DeviceGroupFamily(), g);
    ASSERT_TRUE(r) << r.error().text;
    device_groups[code] = r->id();
  }
  Rurove::model::UserGroup percent;
  percent.set_code("50%");
  auto made = WriteRecord(pool_, UserGroupFamily(), percent);
  ASSERT_TRUE(made) << made.error().text;
  const std::uint32_t percent_group = made->id();
  for (const std::string code : {"G1", "G2", "G3", "50%", "50x", "lone", ""}) {
    Rurove::model::Device d;
    d.set_code("d-" + code);
    // The device with the empty code gets no group, so it should show up only when there is no
    // limit at all.
    if (!code.empty()) d.set_group_id(device_groups[code]);
    auto r = CreateOrUpdateDevice(pool_, d, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
  }
  // In the order the list must return: the codes are compared as a sequence, and digits come
  // before capitals and capitals before small letters.
  const std::vector<std::string> every = {"d-", "d-50%", "d-50x", "d-G1", "d-G2", "d-G3", "d-lone"};

  const struct {
    const char* name;
    std::map<std::uint32_t, std::uint32_t> groups;  // the "usergroups" entry of the model map
    std::vector<std::string> listed;
  } cases[] = {
      {"entry 0 with every bit", {{0, kAll}}, every},
      {"entry 0 with bits 0", {{0, 0}}, {}},
      {"no entry", {}, {}},
      {"one paired group", {{1, kRead}}, {"d-G1"}},
      {"two paired groups", {{1, kRead}, {2, kAll}}, {"d-G1", "d-G2"}},
      {"an unpaired group beside a paired one", {{4, kRead}, {3, kRead}}, {"d-G3"}},
      {"only an unpaired group", {{4, kRead}}, {}},
      {"a group that is gone", {{999, kRead}}, {}},
      {"bits 1 only", {{1, 1}}, {}},
      {"bits 4 only", {{1, 4}}, {}},
      {"a code with a percent sign", {{percent_group, kRead}}, {"d-50%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionMap map;
    map.model["usergroups"] = c.groups;
    // Removes the key itself, so the case "no entry" tests a missing "usergroups" and not an empty
    // one.
    if (c.groups.empty()) map.model.clear();
    auto scope = DeviceScope(pool_, map);
    ASSERT_TRUE(scope) << scope.error().text;
    Rurove::model::Query query;
    query.set_limit(100);
    // Sorting by code is needed because the comparison with the expected codes below depends on
    // order.
    query.add_sorters()->set_property("device.code");
    // A client's own alternative does not widen the scope.
    auto& widen = *query.add_filters();
    // On its own, id > 0 matches every device, so an unscoped OR would list them all; the case
    // "entry 0 with bits 0" must still list none.
    widen.set_property("device.id");
    widen.set_operator_(">");
    widen.set_value("0");
    widen.set_condition("OR");
    auto listed = GetDevices(pool_, query, *scope);
    ASSERT_TRUE(listed) << listed.error().text;
    std::vector<std::string> codes;
    for (const auto& d : listed->data) {
      codes.push_back(d.code());
      auto within = DeviceGroupWithinScope(pool_, map, d.group_id());
      ASSERT_TRUE(within) << within.error().text;
      // Checks the single-device answer against the same expectation as the list, using the group
      // id of the listed device.
      EXPECT_EQ(*within, std::ranges::find(c.listed, d.code()) != c.listed.end()) << d.code();
    }
    EXPECT_EQ(codes, c.listed);
    // The total has to shrink with the scope too, or it would tell a caller how many devices lie
    // beyond it.
    EXPECT_EQ(listed->total, static_cast<std::int32_t>(c.listed.size()));
  }

  // A lookup that fails for another reason than a missing row is the answer.
  auto gone = pool_.Exec("ALTER TABLE device_group RENAME TO device_group_gone");
  // The rename leaves the store without its device groups, so this part has to stay at the end of
  // the test.
  ASSERT_TRUE(gone) << gone.error().text;
  PermissionMap one;
  // User group 1 can still be read and has a code, so the failure comes from looking up its device
  // group. It must come back as an error and not as an empty scope.
  one.model["usergroups"] = {{1, kRead}};
  EXPECT_FALSE(DeviceScope(pool_, one));
  EXPECT_FALSE(DeviceGroupWithinScope(pool_, one, 1));
  // With READ on object 0 the function returns before any lookup, so the missing table goes
  // unnoticed.
  one.model["usergroups"] = {{0, kRead}};
  EXPECT_TRUE(DeviceScope(pool_, one)) << "every device: nothing to look up";
}

// GoogleTest runs TEST_P bodies only for an instantiated fixture, so the tests of
// PermissionMapTest depend on this line.
DATASTORE_INSTANTIATE_STORE_TEST(PermissionMapTest);

}  // namespace
}  // namespace datastore
