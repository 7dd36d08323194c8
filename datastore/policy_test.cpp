/*
 * Checks the record families of policies, their three kinds of sub-policy and profiles through the
 * shared calls WriteRecord, Get, List and Delete on the fixture's pool_. The builders make
 * messages without an id; WriteRecord returns the stored message with its new id, and later reads
 * are compared with that. Order matters because of the foreign keys: sub-policies are stored
 * before the policy that names them, and a policy must go before its sub-policies can. Where the
 * database refuses a write or delete, only the start of the error text is compared, since the rest
 * is the database's own.
 */
#include "datastore/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"

namespace datastore {
namespace {

using Rurove::model::Policy;
using Rurove::model::PolicyAccount;
using Rurove::model::PolicyPassword;
using Rurove::model::PolicySecurity;
using Rurove::model::Profile;
using Rurove::model::Query;
using ::testing::ElementsAre;
using testing::EqualsProto;
using ::testing::StartsWith;

// The three numbers differ from one another, so swapped columns show up in a comparison: a
// duration of 60 gives a threshold of 3 and a reset of 120.
PolicyAccount Account(std::string name, std::uint32_t duration) {
  PolicyAccount a;
  a.set_name(std::move(name));
  a.set_description("locks after " + std::to_string(duration));
  a.set_lock_duration(duration);
  a.set_lock_threshold(3);
  a.set_lock_reset(duration * 2);
  return a;
}

PolicyPassword Password(std::string name, std::uint32_t length) {
  PolicyPassword p;
  p.set_name(std::move(name));
  p.set_description("at least " + std::to_string(length));
  p.set_history(4);
  // 86400 is already above 65535, the largest unsigned 16-bit value, and so are the next two:
  // 7776000 and 604800.
  p.set_min_age(86400);
  p.set_max_age(90u * 86400);  // beyond a 16-bit column
  p.set_prompt_days_before(7 * 86400);
  p.set_min_length(length);
  // Set to true because an unset bool reads as false, which would hide a column that was never
  // written or read.
  p.set_complex(true);
  return p;
}

PolicySecurity Security(std::string name, std::uint32_t limit) {
  PolicySecurity s;
  s.set_name(std::move(name));
  // An empty description must come back empty; the families read a NULL column as empty too.
  s.set_description("");
  s.set_inactive_limit(limit);
  return s;
}

// The filter is JSON text, and an empty one leaves only the row limit. The tests store fewer rows
// than the limit they pass, so one page holds every match.
Query Limit(int n, std::string filter = "") {
  Query q;
  q.set_limit(n);
  q.set_filter(std::move(filter));
  return q;
}

// Being parameterised, the fixture runs each test once for every parameter given by the
// instantiation at the end.
class PolicyStore : public testing::StoreTest {
 protected:
  // Three sub-policies and a policy over them.
  Policy MakePolicy(std::string code, std::string name) {
    // The sub-policies go in first because the policy row holds their ids under foreign keys.
    // Their names derive from the policy's, as in "Strict lock", which the search test relies on.
    auto a = WriteRecord(pool_, PolicyAccountFamily(), Account(name + " lock", 1800));
    auto p = WriteRecord(pool_, PolicyPasswordFamily(), Password(name + " password", 10));
    auto s = WriteRecord(pool_, PolicySecurityFamily(), Security(name + " idle", 600));
    // A fatal ASSERT needs a function returning void, so a failure is recorded here and an empty
    // policy returned. Its id is 0, by which a caller can tell.
    EXPECT_TRUE(a && p && s);
    if (!a || !p || !s) return {};
    Policy policy;
    policy.set_code(std::move(code));
    policy.set_name(std::move(name));
    // Uses policy.name() because the name parameter was moved from just above.
    policy.set_description("for " + policy.name());
    policy.set_policy_account_id(a->id());
    policy.set_policy_password_id(p->id());
    policy.set_policy_security_id(s->id());
    auto created = WriteRecord(pool_, PolicyFamily(), policy);
    EXPECT_TRUE(created) << created.error().text;
    if (!created) return {};
    // What a read gives back: the sub-policies in full.
    *created->mutable_policy_account() = *a;
    *created->mutable_policy_password() = *p;
    *created->mutable_policy_security() = *s;
    return *created;
  }
};

TEST_P(PolicyStore, AReadCarriesTheThreeSubPoliciesInFull) {
  // A second policy with its own sub-policies makes wrong joins visible: a read that paired the
  // wrong rows would return other names, and a filter that did nothing would give a total of 2.
  MakePolicy("00", "Other");
  const Policy expected = MakePolicy("01", "Strict");
  ASSERT_NE(expected.id(), 0u);

  auto read = Get<Rurove::model::Policy>(pool_, PolicyFamily(), expected.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_THAT(*read, EqualsProto(expected));
  // 90 * 86400 is 7776000; cut to its low 16 bits it would read 42752.
  EXPECT_EQ(read->policy_password().max_age(), 90u * 86400);
  EXPECT_TRUE(read->policy_password().complex());

  // The property is qualified with its table because the list query joins four tables.
  auto list =
      List<Rurove::model::Policy>(pool_, PolicyFamily(), Limit(10, R"([{"property":"policy.code","value":"01"}])"));
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->total, 1);
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_THAT(list->data[0], EqualsProto(expected));
}

TEST_P(PolicyStore, WritingAPolicyStoresTheIdsAndLeavesTheSubPoliciesAlone) {
  const Policy stored = MakePolicy("01", "Strict");
  auto other = WriteRecord(pool_, PolicyAccountFamily(), Account("Loose", 60));
  ASSERT_TRUE(other) << other.error().text;

  Policy changed = stored;
  changed.set_name("Stricter");
  changed.set_policy_account_id(other->id());
  changed.mutable_policy_password()->set_min_length(99);   // not written
  changed.mutable_policy_security()->set_name("renamed");  // not written
  // The row to update is chosen by the last argument of WriteRecord, not by the message, so an id
  // of 0 here must neither matter nor be filled in.
  changed.set_id(0);
  auto updated = WriteRecord(pool_, PolicyFamily(), changed, stored.id());
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->id(), 0u) << "an update leaves the message's id as given";

  auto read = Get<Rurove::model::Policy>(pool_, PolicyFamily(), stored.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->name(), "Stricter");
  // The read follows the new account id and joins in the "Loose" row in place of "Strict lock".
  EXPECT_THAT(read->policy_account(), EqualsProto(*other));
  // The stored sub-policies keep their values: a minimum length of 10 rather than 99, and the name
  // "Strict idle" rather than "renamed".
  EXPECT_THAT(read->policy_password(), EqualsProto(stored.policy_password()));
  EXPECT_THAT(read->policy_security(), EqualsProto(stored.policy_security()));
}

TEST_P(PolicyStore, DeletingASubPolicyThatAPolicyNamesIsRefused) {
  const Policy p = MakePolicy("01", "Strict");
  struct Case {
    const char* what;
    std::function<Status()> remove;
    std::string text;
    std::function<bool()> still_there;
  };
  // The closures capture p by reference and run twice: first while the policy still names the
  // rows, then after it has been deleted.
  const std::vector<Case> cases = {
      {"account", [&] { return Delete(pool_, PolicyAccountFamily(), p.policy_account_id()); },
       "cannot delete policy account " + std::to_string(p.policy_account_id()) + ": ",
       [&] {
         return Get<Rurove::model::PolicyAccount>(pool_, PolicyAccountFamily(), p.policy_account_id()).has_value();
       }},
      {"password", [&] { return Delete(pool_, PolicyPasswordFamily(), p.policy_password_id()); },
       "cannot delete policy password " + std::to_string(p.policy_password_id()) + ": ",
       [&] {
         return Get<Rurove::model::PolicyPassword>(pool_, PolicyPasswordFamily(), p.policy_password_id()).has_value();
       }},
      {"security", [&] { return Delete(pool_, PolicySecurityFamily(), p.policy_security_id()); },
       "cannot delete policy security " + std::to_string(p.policy_security_id()) + ": ",
       [&] {
         return Get<Rurove::model::PolicySecurity>(pool_, PolicySecurityFamily(), p.policy_security_id()).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = c.remove();
    ASSERT_FALSE(s);
    // The kind tells a foreign key refusal from any other failure, which the text prefix alone
    // could not.
    EXPECT_TRUE(s.error().Is(ErrorKind::ForeignKey)) << s.error().text;
    EXPECT_THAT(s.error().text, StartsWith(c.text));
    EXPECT_TRUE(c.still_there());
  }
  // A policy is read through inner joins, so losing any one sub-policy would make this read fail
  // with NoRows.
  auto read = Get<Rurove::model::Policy>(pool_, PolicyFamily(), p.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_THAT(*read, EqualsProto(p));

  // Once no policy names them they go.
  ASSERT_TRUE(Delete(pool_, PolicyFamily(), p.id()));
  // The same deletes now succeed, which shows that the policy's reference alone had held them
  // back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.remove());
    EXPECT_FALSE(c.still_there());
  }
}

TEST_P(PolicyStore, APolicyNeedsItsSubPoliciesAndAFreeCode) {
  const Policy p = MakePolicy("01", "Strict");
  Policy dangling = p;
  // A free code leaves the missing sub-policy as the reason for the refusal.
  dangling.set_code("02");
  // Only one security row is stored in this test, so its id plus 100 names none.
  dangling.set_policy_security_id(p.policy_security_id() + 100);
  auto r = WriteRecord(pool_, PolicyFamily(), dangling);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::ForeignKey)) << r.error().text;
  EXPECT_THAT(r.error().text, StartsWith("cannot create policy: "));

  Policy twin = p;
  // The code stays "01" and the sub-policy ids stay valid, so a new name does not help: the code
  // is what must be unique.
  twin.set_name("Twin");
  r = WriteRecord(pool_, PolicyFamily(), twin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Unique)) << r.error().text;
  EXPECT_THAT(r.error().text, StartsWith("cannot create policy: "));

  // Sub-policies have no unique column.
  EXPECT_TRUE(WriteRecord(pool_, PolicyAccountFamily(), Account("Strict lock", 1)));
  auto list = List<Rurove::model::Policy>(pool_, PolicyFamily(), Limit(10));
  ASSERT_TRUE(list) << list.error().text;
  // The refused twin left no row. The list counts only policies whose sub-policies exist, so this
  // total says nothing about the dangling one.
  EXPECT_EQ(list->total, 1);
}

TEST_P(PolicyStore, SearchMatchesThePolicysOwnCodeAndName) {
  MakePolicy("A1", "Alpha");
  MakePolicy("B2", "Beta");
  struct Case {
    const char* search;
    std::vector<std::string> codes;
  };
  // "Alpha" matches a name and "B2" a code. "lock" and "idle" occur only in sub-policy names such
  // as "Alpha lock", so they would find both policies if the search reached the joined tables.
  const Case cases[] = {{"Alpha", {"A1"}}, {"B2", {"B2"}}, {"lock", {}}, {"idle", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    // The term is put into the JSON as it stands, so a case's text must hold no quote or
    // backslash.
    auto list = List<Rurove::model::Policy>(
        pool_, PolicyFamily(), Limit(10, std::string(R"([{"property":"#search","value":")") + c.search + "\"}]"));
    ASSERT_TRUE(list) << list.error().text;
    std::vector<std::string> codes;
    for (const Policy& p : list->data) codes.push_back(p.code());
    EXPECT_EQ(codes, c.codes);
    // The total counts matches, not stored rows: 0 for "lock" although two policies exist.
    EXPECT_EQ(list->total, static_cast<std::int32_t>(c.codes.size()));
  }
}

TEST_P(PolicyStore, SubPoliciesRoundTripAndUpdateInPlace) {
  // The durations here, 604800 with a reset of 1209600, and the idle limit of 70000 all exceed 16
  // bits.
  auto a = WriteRecord(pool_, PolicyAccountFamily(), Account("lock", 7 * 86400));
  auto p = WriteRecord(pool_, PolicyPasswordFamily(), Password("pw", 12));
  auto s = WriteRecord(pool_, PolicySecurityFamily(), Security("idle", 70000));
  ASSERT_TRUE(a && p && s);

  auto ra = Get<Rurove::model::PolicyAccount>(pool_, PolicyAccountFamily(), a->id());
  auto rp = Get<Rurove::model::PolicyPassword>(pool_, PolicyPasswordFamily(), p->id());
  auto rs = Get<Rurove::model::PolicySecurity>(pool_, PolicySecurityFamily(), s->id());
  ASSERT_TRUE(ra && rp && rs);
  EXPECT_THAT(*ra, EqualsProto(*a));
  EXPECT_THAT(*rp, EqualsProto(*p));
  EXPECT_THAT(*rs, EqualsProto(*s));

  PolicyPassword relaxed = Password("pw relaxed", 4);
  // False and 0 are also the values of unset fields. An update that skipped such fields would
  // leave the old true and 7776000 in the row.
  relaxed.set_complex(false);
  relaxed.set_max_age(0);
  ASSERT_TRUE(WriteRecord(pool_, PolicyPasswordFamily(), relaxed, p->id()));
  rp = Get<Rurove::model::PolicyPassword>(pool_, PolicyPasswordFamily(), p->id());
  ASSERT_TRUE(rp) << rp.error().text;
  // The message was written without an id, while the read carries the row's, so it is set before
  // comparing.
  relaxed.set_id(p->id());
  EXPECT_THAT(*rp, EqualsProto(relaxed));

  auto accounts = List<Rurove::model::PolicyAccount>(pool_, PolicyAccountFamily(), Limit(10));
  auto passwords = List<Rurove::model::PolicyPassword>(pool_, PolicyPasswordFamily(), Limit(10));
  auto securities = List<Rurove::model::PolicySecurity>(pool_, PolicySecurityFamily(), Limit(10));
  ASSERT_TRUE(accounts && passwords && securities);
  // Still one row of each kind: the update replaced the password row instead of adding another.
  EXPECT_EQ(accounts->total, 1);
  EXPECT_EQ(passwords->total, 1);
  EXPECT_EQ(securities->total, 1);
  ASSERT_EQ(securities->data.size(), 1u);
  EXPECT_THAT(securities->data[0], EqualsProto(*s));
}

TEST_P(PolicyStore, ProfilesHaveUniqueCodesAndKeepTheGivenIdOnUpdate) {
  Profile p;
  p.set_code("OPS");
  p.set_name("Operators");
  p.set_description("");
  auto created = WriteRecord(pool_, ProfileFamily(), p);
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_NE(created->id(), 0u);

  // Without a row id this is a second create, so the repeated code "OPS" is refused.
  auto twin = WriteRecord(pool_, ProfileFamily(), p);
  ASSERT_FALSE(twin);
  EXPECT_TRUE(twin.error().Is(ErrorKind::Unique)) << twin.error().text;
  EXPECT_THAT(twin.error().text, StartsWith("cannot create profile: "));

  // No description and no id are set: the row's description must read as empty, and the returned
  // id must stay 0.
  Profile changed;
  changed.set_code("OPS2");
  changed.set_name("Night operators");
  auto updated = WriteRecord(pool_, ProfileFamily(), changed, created->id());
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->id(), 0u);
  auto read = Get<Rurove::model::Profile>(pool_, ProfileFamily(), created->id());
  ASSERT_TRUE(read) << read.error().text;
  changed.set_id(created->id());
  EXPECT_THAT(*read, EqualsProto(changed));

  auto list =
      List<Rurove::model::Profile>(pool_, ProfileFamily(), Limit(10, R"([{"property":"#search","value":"Night"}])"));
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_THAT(list->data[0], EqualsProto(changed));
}

TEST_P(PolicyStore, AProfileOrPolicyThatAnAccountNamesCannotBeDeleted) {
  const Policy policy = MakePolicy("01", "Strict");
  Profile prof;
  prof.set_code("OPS");
  prof.set_name("Operators");
  auto profile = WriteRecord(pool_, ProfileFamily(), prof);
  ASSERT_TRUE(profile) << profile.error().text;
  // Needs a code of its own, as codes are unique. No account will name this profile, so it can be
  // deleted at the end.
  Profile spare = prof;
  spare.set_code("SPARE");
  auto unused = WriteRecord(pool_, ProfileFamily(), spare);
  ASSERT_TRUE(unused) << unused.error().text;

  Rurove::model::User u;
  u.set_code("7");
  u.set_number(7);
  auto user = CreateOrUpdateUser(pool_, u, std::nullopt);
  ASSERT_TRUE(user) << user.error().text;
  Rurove::model::UserAccount a;
  // The account takes the user's id, so the user has to be stored first.
  a.set_id(user->id());
  a.set_profile_id(profile->id());
  a.set_policy_id(policy.id());
  a.set_username("ops");
  ASSERT_TRUE(CreateOrUpdateUserAccount(pool_, a, std::nullopt));

  auto s = Delete(pool_, ProfileFamily(), profile->id());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, StartsWith("cannot delete profile " + std::to_string(profile->id()) + ": "));
  s = Delete(pool_, PolicyFamily(), policy.id());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text, StartsWith("cannot delete policy " + std::to_string(policy.id()) + ": "));
  // Both rows must still be readable after their refused deletes.
  EXPECT_TRUE(Get<Rurove::model::Profile>(pool_, ProfileFamily(), profile->id()));
  EXPECT_TRUE(Get<Rurove::model::Policy>(pool_, PolicyFamily(), policy.id()));

  EXPECT_TRUE(Delete(pool_, ProfileFamily(), unused->id()));
  EXPECT_TRUE(Delete(pool_, ProfileFamily(), unused->id())) << "a missing id succeeds";
  EXPECT_FALSE(Get<Rurove::model::Profile>(pool_, ProfileFamily(), unused->id()));
}

TEST_P(PolicyStore, MissingIdsKeepNoRowsInsideTheFamilysTexts) {
  // The expected update texts below spell out 4242, so the two must change together.
  constexpr std::uint32_t kMissing = 4242;
  const std::string no_rows(kNoRowsText);
  struct Case {
    std::function<Status()> read;
    std::function<Status()> update;
    std::string read_text;
    std::string update_text;
  };
  // Drops the record and keeps the error, so that results of five different types fit the one
  // Status signature of a case.
  auto status = [](auto r) -> Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // An update's text wraps the read's text, because a missing row shows up as a failed read inside
  // the update. The empty Policy has sub-policy ids of 0, yet NoRows is expected rather than a
  // foreign key error.
  const std::vector<Case> cases = {
      {[&] { return status(Get<Rurove::model::Policy>(pool_, PolicyFamily(), kMissing)); },
       [&] { return status(WriteRecord(pool_, PolicyFamily(), Policy{}, kMissing)); },
       "cannot get policy row: ", "cannot update policy 4242: cannot get policy row: "},
      {[&] { return status(Get<Rurove::model::PolicyAccount>(pool_, PolicyAccountFamily(), kMissing)); },
       [&] { return status(WriteRecord(pool_, PolicyAccountFamily(), PolicyAccount{}, kMissing)); },
       "cannot get policy account row: ", "cannot update policy account 4242: cannot get policy account row: "},
      {[&] { return status(Get<Rurove::model::PolicyPassword>(pool_, PolicyPasswordFamily(), kMissing)); },
       [&] { return status(WriteRecord(pool_, PolicyPasswordFamily(), PolicyPassword{}, kMissing)); },
       "cannot get policy password row: ", "cannot update policy password 4242: cannot get policy password row: "},
      {[&] { return status(Get<Rurove::model::PolicySecurity>(pool_, PolicySecurityFamily(), kMissing)); },
       [&] { return status(WriteRecord(pool_, PolicySecurityFamily(), PolicySecurity{}, kMissing)); },
       "cannot get policy security row: ", "cannot update policy security 4242: cannot get policy security row: "},
      {[&] { return status(Get<Rurove::model::Profile>(pool_, ProfileFamily(), kMissing)); },
       [&] { return status(WriteRecord(pool_, ProfileFamily(), Profile{}, kMissing)); },
       "cannot get profile row: ", "cannot update profile 4242: cannot get profile row: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_text);
    auto r = c.read();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::NoRows));
    // The whole text is compared here, since no wording from the database is part of it.
    EXPECT_EQ(r.error().text, c.read_text + no_rows);
    auto u = c.update();
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Is(ErrorKind::NoRows));
    EXPECT_EQ(u.error().text, c.update_text + no_rows);
  }
  EXPECT_TRUE(Delete(pool_, PolicyFamily(), kMissing));
}

// GoogleTest runs a TEST_P suite only once it is instantiated, so a new fixture needs a line like
// this.
DATASTORE_INSTANTIATE_STORE_TEST(PolicyStore);

}  // namespace
}  // namespace datastore
