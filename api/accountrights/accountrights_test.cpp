/*
 * Tests the rights checks at two levels. The fixture seeds a store and adds persons with accounts,
 * so that CheckChange and Holds work on real rows and a real group tree; the plain test at the end
 * hands ready-made Rights to Decide, Rises and HoldsEveryLogin and reads no store. The checks only
 * answer and write nothing, so the cases of a table do not affect one another. SCOPED_TRACE names
 * the case in a failure message.
 */
#include "api/accountrights/accountrights.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/permission.h"
#include "datastore/seed.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"

namespace api::accountrights {
namespace {

namespace rm = Rurove::model;

class AccountRights : public datastore::testing::StoreTest {
 protected:
  void SetUpStore() override {
    // The administrator (person 1, profile 1, terminal administrator) comes with the seed.
    auto seeded = datastore::Seed(pool_);
    // A failed ASSERT leaves this function at once, so no person is added to a store that was not
    // seeded.
    ASSERT_TRUE(seeded) << seeded.error().text;
    // The two supervisors share a profile and differ in terminal level, so a different answer for
    // them comes from that level.
    supervisor_ = Person("supervisor", 2, rm::USER);
    terminal_supervisor_ = Person("terminal-supervisor", 2, rm::ADMINISTRATOR);
  }

  // A person with an account of `profile` at terminal level `level`.
  std::uint32_t Person(const std::string& code, std::uint32_t profile, rm::AdminDevice level) {
    rm::User u;
    u.set_code(code);
    // The person is written first because the account takes over its id.
    const std::uint32_t id = datastore::CreateOrUpdateUser(pool_, u, std::nullopt).value().id();
    datastore::CreateOrUpdateUserAccount(pool_, Account(id, profile, level, code), std::nullopt).value();
    return id;
  }
  // Builds the message without storing it, so it can serve as a `wanted` account or as one that
  // does not exist. Without a username it makes one from the id: 99 gives "login99".
  static rm::UserAccount Account(std::uint32_t id, std::uint32_t profile, rm::AdminDevice level,
                                 const std::string& username = "") {
    rm::UserAccount a;
    a.set_id(id);
    a.set_profile_id(profile);
    a.set_policy_id(1);
    a.set_admin_device(level);
    a.set_username(username.empty() ? "login" + std::to_string(id) : username);
    return a;
  }
  // Reads the permission map from the store at the moment of the call, so a caller made here
  // reflects its account and groups as stored then.
  model::Caller CallerOf(std::uint32_t id) {
    return {.user_id = id, .permissions = datastore::GetPermissionMap(pool_, id).value()};
  }
  rm::UserAccount Stored(std::uint32_t id) { return datastore::GetUserAccount(pool_, id).value(); }

  std::uint32_t supervisor_ = 0, terminal_supervisor_ = 0;
};

// Who may touch an account: what the account gives must be held by the caller.
TEST_P(AccountRights, AnAccountGivingMoreThanTheCallerHoldsIsRefused) {
  constexpr auto kOk = grpc::StatusCode::OK;
  constexpr auto kDenied = grpc::StatusCode::PERMISSION_DENIED;
  // Has the profile and terminal level of supervisor_, so the cases on it show that equal rights
  // are enough.
  const std::uint32_t plain = Person("plain", 2, rm::USER);
  const std::uint32_t nobody = Person("nobody", 3, rm::USER);
  struct Case {
    const char* what;
    std::uint32_t caller;
    std::optional<rm::UserAccount> stored, wanted;
    grpc::StatusCode want;
  };
  // Person 99 is not stored, so its groups read as none and those cases turn on profile and level.
  // Removals test the stored side, grants the wanted side: supervisor_ may touch `plain` as it is,
  // but may not raise it to profile 1 or to the terminal level. One case has terminal_supervisor_
  // remove its own account, which passes because its rights lie within themselves.
  const Case cases[] = {
      {"a supervisor removes a supervisor", supervisor_, Stored(plain), std::nullopt, kOk},
      {"a supervisor removes a profile-3 account", supervisor_, Stored(nobody), std::nullopt, kOk},
      {"a supervisor removes the administrator", supervisor_, Stored(1), std::nullopt, kDenied},
      {"a supervisor removes a terminal administrator", supervisor_, Stored(terminal_supervisor_), std::nullopt,
       kDenied},
      {"a terminal administrator removes one", terminal_supervisor_, Stored(terminal_supervisor_), std::nullopt, kOk},
      {"a supervisor grants profile 1", supervisor_, Stored(plain), Account(plain, 1, rm::USER), kDenied},
      {"a supervisor creates profile 1", supervisor_, std::nullopt, Account(99, 1, rm::USER), kDenied},
      {"a supervisor creates profile 2", supervisor_, std::nullopt, Account(99, 2, rm::USER), kOk},
      {"a supervisor creates profile 3", supervisor_, std::nullopt, Account(99, 3, rm::USER), kOk},
      {"a supervisor grants the terminal level", supervisor_, Stored(plain), Account(plain, 2, rm::ADMINISTRATOR),
       kDenied},
      {"a terminal administrator grants it", terminal_supervisor_, Stored(plain), Account(plain, 2, rm::ADMINISTRATOR),
       kOk},
      {"a profile-3 caller touches a supervisor", nobody, Stored(plain), std::nullopt, kDenied},
      {"the administrator grants profile 1", 1, Stored(plain), Account(plain, 1, rm::ADMINISTRATOR), kOk},
      {"the administrator removes a terminal administrator", 1, Stored(terminal_supervisor_), std::nullopt, kOk},
      {"nothing at all", supervisor_, std::nullopt, std::nullopt, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const grpc::Status s =
        CheckChange(pool_, CallerOf(c.caller), c.stored ? &*c.stored : nullptr, c.wanted ? &*c.wanted : nullptr);
    EXPECT_EQ(s.error_code(), c.want) << s.error_message();
    if (c.want == kDenied) {
      EXPECT_EQ(s.error_message(), "permission denied");
    }
  }
}

TEST_P(AccountRights, TheLastAdministratorAccountIsNeitherRemovedNorDemoted) {
  const model::Caller admin = CallerOf(1);
  const rm::UserAccount last = Stored(1);
  // Differs from the stored account in its profile alone, so the refusal can come from nothing
  // else.
  const rm::UserAccount demoted = [&] {
    rm::UserAccount a = last;
    a.set_profile_id(2);
    return a;
  }();
  // The cast gives the braced list one element type; a bare nullptr beside &demoted would not
  // deduce. Null stands for removal.
  for (const rm::UserAccount* wanted : {static_cast<const rm::UserAccount*>(nullptr), &demoted}) {
    // The caller holds every right this login gives, so the permission check passes and the count
    // of administrators decides.
    const grpc::Status s = CheckChange(pool_, admin, &last, wanted);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), kLastAdministrator);
  }
  // Kept at profile 1, it changes freely.
  rm::UserAccount renamed = last;
  renamed.set_username("root");
  EXPECT_TRUE(CheckChange(pool_, admin, &last, &renamed).ok());

  // With a second one, either goes.
  const std::uint32_t second = Person("second-admin", 1, rm::ADMINISTRATOR);
  // The calls above only asked and changed nothing, so the store now holds two administrators and
  // the count of 2 lets either go.
  EXPECT_TRUE(CheckChange(pool_, admin, &last, nullptr).ok());
  EXPECT_TRUE(CheckChange(pool_, admin, &last, &demoted).ok());
  const rm::UserAccount other = Stored(second);
  EXPECT_TRUE(CheckChange(pool_, CallerOf(second), &other, nullptr).ok());
}

TEST_P(AccountRights, ACallerWithoutAccountHoldsNoTerminalLevel) {
  rm::User u;
  u.set_code("no-account");
  const std::uint32_t id = datastore::CreateOrUpdateUser(pool_, u, std::nullopt).value().id();
  // The rights of a supervisor, but no account of its own to hold the terminal level.
  const model::Caller caller{.user_id = id, .permissions = datastore::ProfilePermissionMap(2)};
  auto held = Holds(pool_, caller, Stored(terminal_supervisor_), {});
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_FALSE(*held);
  // The same profile without the terminal level is held, so the refusal above comes from that
  // level and not from the map.
  held = Holds(pool_, caller, Stored(supervisor_), {});
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_TRUE(*held);
}

// A login reads its person's groups and their children: the caller must read every one of them.
TEST_P(AccountRights, ALoginReadingAGroupTheCallerDoesNotReadIsNotHeld) {
  // Stores a group and returns its id; parent 0 puts it at the top of the tree.
  auto group = [&](const std::string& code, std::uint32_t parent) {
    rm::UserGroup g;
    g.set_code(code);
    g.set_name(code);
    g.set_parent_id(parent);
    return datastore::WriteRecord(pool_, datastore::UserGroupFamily(), g).value().id();
  };
  // The tree is G1 with children G1C and G1D, G1CC below G1C, and G2 on its own. The declarators
  // are initialised from left to right, so each parent has its id before a child uses it.
  const std::uint32_t g1 = group("G1", 0), g2 = group("G2", 0), g1c = group("G1C", g1), g1cc = group("G1CC", g1c),
                      g1d = group("G1D", g1);
  // The caller: a supervisor whose person is in G1 only.
  const model::Caller caller{.user_id = supervisor_, .permissions = datastore::ProfilePermissionMap(2, {{g1}})};
  struct Case {
    const char* what;
    std::uint32_t profile;
    std::vector<std::uint32_t> groups;
    bool held;
  };
  // The caller reaches G1, G1C and G1D. A login of G1C also reads G1CC, which the caller does not,
  // while a login of G1D reads G1D alone and is held. A supervisor of no group must come out with
  // an empty reach, not a missing one: missing would mean every group, and the answer would be
  // false.
  const Case cases[] = {
      {"a supervisor of G1", 2, {g1}, true},
      {"a supervisor of G1 and G2", 2, {g1, g2}, false},
      {"a supervisor of G1C, whose child G1CC the caller does not read", 2, {g1c}, false},
      {"a supervisor of G1D, a child without children", 2, {g1d}, true},
      {"a supervisor of G1CC", 2, {g1cc}, false},
      {"a supervisor of no group", 2, {}, true},
      {"an administrator of G1", 1, {g1}, false},
      {"a profile without rights in G2", 3, {g2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The groups are passed in, so Holds does not look up person 99, who is not stored.
    auto held = Holds(pool_, caller, Account(99, c.profile, rm::USER), c.groups);
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_EQ(*held, c.held);
  }
  // Who reads every group holds a login of any groups.
  auto all = Holds(pool_, CallerOf(1), Account(99, 2, rm::USER), {{g1, g2, g1cc}});
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_TRUE(*all);
}

// Covers the fixture's tests above; the plain TEST below takes no store and needs no
// instantiation.
DATASTORE_INSTANTIATE_STORE_TEST(AccountRights);

// The decision alone: rights in, an answer out, nothing read.
TEST(AccountRightsDecision, IsAFunctionOfTheRights) {
  const std::vector<std::uint32_t> in4 = {4};
  const Rights admin{datastore::ProfilePermissionMap(kAdministratorProfile), std::nullopt, true};
  // The reach is set by hand, as if group 5 were a child of group 4; no tree is read to get it.
  const Rights sup{datastore::ProfilePermissionMap(2, in4), std::set<std::uint32_t>{4, 5}, false};
  // Each variant changes one field of `sup`, so its result can be traced to the terminal level,
  // one more group, or the missing limit.
  Rights terminal = sup;
  terminal.terminal_admin = true;
  Rights wider = sup;
  wider.reach->insert(9);
  Rights untied = sup;
  untied.reach.reset();
  const std::optional<Rights> none;
  constexpr auto kOk = grpc::StatusCode::OK;
  constexpr auto kDenied = grpc::StatusCode::PERMISSION_DENIED;
  struct Case {
    const char* what;
    // A reference, so the Rights above must outlive the table; `before` and `after` are copies.
    const Rights& caller;
    std::optional<Rights> before, after;
    grpc::StatusCode decided;
    bool rises;
  };
  // The two expected answers are independent. A kept terminal login is denied although nothing
  // rises, and a new account like the caller's is allowed although it rises. In "every group" even
  // the caller with {4, 5, 9} is refused, since no set covers an unlimited reach.
  const Case cases[] = {
      {"a person without an account", sup, none, none, kOk, false},
      {"a login like the caller's, kept", sup, sup, sup, kOk, false},
      {"an account made like the caller's", sup, none, sup, kOk, true},
      {"the terminal level given", sup, sup, terminal, kDenied, true},
      {"a login of the terminal level, kept", sup, terminal, terminal, kDenied, false},
      {"a login reading a group more, narrowed", sup, wider, sup, kDenied, false},
      {"a group more", sup, sup, wider, kDenied, true},
      {"every group", wider, sup, untied, kDenied, true},
      {"an administrator's account removed", sup, admin, none, kDenied, false},
      {"the administrator gives everything", admin, sup, admin, kOk, true},
      {"the administrator takes the terminal level", admin, terminal, sup, kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const grpc::Status s = Decide(c.caller, c.before, c.after);
    EXPECT_EQ(s.error_code(), c.decided);
    if (!s.ok()) EXPECT_EQ(s.error_message(), "permission denied");
    EXPECT_EQ(Rises(c.before, c.after), c.rises);
  }
  EXPECT_TRUE(HoldsEveryLogin(admin));
  // `untied` reads every group and still falls short, because it lacks the terminal level.
  for (const Rights& short_of : {sup, terminal, untied}) EXPECT_FALSE(HoldsEveryLogin(short_of));
  Rights no_terminal = admin;
  // Only the terminal level is taken away, so the false answer shows that this level is required
  // by itself.
  no_terminal.terminal_admin = false;
  EXPECT_FALSE(HoldsEveryLogin(no_terminal));
}

}  // namespace
}  // namespace api::accountrights
