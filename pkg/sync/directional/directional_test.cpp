/*
 * Runs the directional engine between two in-memory stores and checks the writes a store was asked
 * for, the rows it ends up with and the error text of the pass. A case fills the stores, arms the
 * failures it wants and then runs the engine. Users go through a table of cases sharing one body;
 * log lines, tallies, groups, catalogues and company data have tests of their own. Rows take their
 * ids from the table's next_id, counting up from 1 unless a case sets it, so the ids in the
 * expectations follow from the order of the Add calls.
 */
#include "pkg/sync/directional/directional.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/sync/testing.h"

namespace syncer::directional {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Memory;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Two calls with the same arguments give records equal in every compared field, so a case differs
// just by what it changes. The fixed number 7 is also what the duplicate-code message quotes.
rm::User person(std::string code, std::string name = "Ana", std::vector<std::uint32_t> groups = {}) {
  rm::User u;
  u.set_code(std::move(code));
  u.set_number(7);
  u.set_name_first(std::move(name));
  u.set_name_middle("M");
  u.set_name_last("Ruiz");
  u.set_enabled(true);
  u.set_id_card("X1");
  for (std::uint32_t g : groups) u.add_groups_id(g);
  return u;
}

// The parent is given as a nested record holding a code, with parent_id left at 0, so the engine
// has to find the target's id by that code.
rm::UserGroup group(std::string code, std::string parent = "") {
  rm::UserGroup g;
  g.set_code(code);
  g.set_name("Group " + code);
  if (!parent.empty()) g.mutable_parent()->set_code(parent);
  return g;
}

// The lines of an error text (each ends in a line feed).
std::vector<std::string> lines(const Status& s) {
  // A success gives an empty list, so a case with no error_lines expects the pass to succeed.
  // getline drops the final line feed, which is why the table body checks that ending on its own.
  std::vector<std::string> out;
  if (s) return out;
  std::istringstream in(s.error().text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first row with the code wins, so a case holding two rows of one code reads them by id
// instead.
const rm::User& only(const Memory& m, const std::string& code) {
  for (const auto& [id, u] : m.users.rows)
    if (u.code() == code) return u;
  // ADD_FAILURE does not leave the function, so a reference must still be returned; the static
  // keeps it valid after the call.
  static const rm::User none;
  ADD_FAILURE() << "no user " << code;
  return none;
}

// One row of the table: `given` fills both stores and arms failures before the pass, `then`
// inspects them after it.
struct UsersCase {
  std::string name;
  std::string source_type;
  std::function<void(Memory& source, Memory& target)> given;
  std::vector<std::string> error_lines;  // in any order
  // Attempts count, including those that were armed to fail; the order is not checked.
  std::vector<std::string> target_writes;
  std::function<void(const Memory& source, const Memory& target)> then = [](const Memory&, const Memory&) {};
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const UsersCase& c, std::ostream* os) { *os << c.name; }

class SyncUsersTable : public ::testing::TestWithParam<UsersCase> {};

TEST_P(SyncUsersTable, Case) {
  const UsersCase& c = GetParam();
  // The kind goes to the source alone, since that is the side whose kind decides on memberships
  // and on the reverse pass.
  Memory source(c.source_type), target;
  c.given(source, target);
  const Status s = Directional(source, target).SyncUsers();
  EXPECT_THAT(lines(s), UnorderedElementsAreArray(c.error_lines));
  if (!s) {
    // Collected failures end in a line feed; a failed list read is the read's error alone.
    EXPECT_EQ(s.error().text().ends_with("\n"), s.error().text().starts_with("SyncGetUsers"));
  }
  EXPECT_THAT(target.Writes(), UnorderedElementsAreArray(c.target_writes));
  c.then(source, target);
}

// Each compared field, changed on the source side.
std::vector<UsersCase> FieldCases() {
  // `code` is left out because changing it would make another record, hence a create and not an
  // update. Memberships have cases of their own below.
  const std::vector<std::pair<std::string, std::function<void(rm::User&)>>> fields = {
      {"number", [](rm::User& u) { u.set_number(8); }},
      {"name_first", [](rm::User& u) { u.set_name_first("Eva"); }},
      {"name_middle", [](rm::User& u) { u.set_name_middle("N"); }},
      {"name_last", [](rm::User& u) { u.set_name_last("Gil"); }},
      {"enabled", [](rm::User& u) { u.set_enabled(false); }},
      {"id_card", [](rm::User& u) { u.set_id_card("Y2"); }},
  };
  std::vector<UsersCase> out;
  for (const auto& [field, change] : fields) {
    // `change` is captured by copy: the cases run long after this function's local list is gone.
    // It is applied to the source record and again to the expected one.
    out.push_back({"UpdateOf_" + field,
                   "internal",
                   [change](Memory& s, Memory& t) {
                     // The target's comments and end date differ from the source's, so copying the
                     // whole source record instead of the one changed field would show up below.
                     rm::User kept = person("C1");
                     kept.set_comments("target's own");
                     kept.mutable_date_end()->set_seconds(99);
                     t.users.Add(kept);
                     rm::User u = person("C1");
                     change(u);
                     u.set_comments("source's");
                     s.users.Add(u);
                   },
                   {},
                   {"UpdateUser C1"},
                   [change](const Memory&, const Memory& t) {
                     // All six fields are checked each time, so the case also proves that the five
                     // unchanged ones keep their values.
                     rm::User expected = person("C1");
                     change(expected);
                     const rm::User& got = only(t, "C1");
                     EXPECT_EQ(got.number(), expected.number());
                     EXPECT_EQ(got.name_first(), expected.name_first());
                     EXPECT_EQ(got.name_middle(), expected.name_middle());
                     EXPECT_EQ(got.name_last(), expected.name_last());
                     EXPECT_EQ(got.enabled(), expected.enabled());
                     EXPECT_EQ(got.id_card(), expected.id_card());
                     EXPECT_EQ(got.comments(), "target's own");  // not compared, not copied
                     EXPECT_EQ(got.date_end().seconds(), 99);
                   }});
  }
  return out;
}

std::vector<UsersCase> Cases() {
  std::vector<UsersCase> out = {
      {"Create",
       "internal",
       [](Memory& s, Memory&) { s.users.Add(person("C1", "Ana", {3})); },
       {},
       {"SetUser C1"},
       [](const Memory&, const Memory& t) {
         const rm::User& u = only(t, "C1");
         EXPECT_EQ(u.name_first(), "Ana");
         EXPECT_THAT(u.groups_id(), ElementsAre(3));  // the source's own ids, as read
       }},
      {"UnchangedWritesNothing",
       "internal",
       [](Memory& s, Memory& t) {
         rm::User u = person("C1");
         u.set_comments("other");  // outside the compared fields
         u.set_type(rm::VISIT);
         s.users.Add(u);
         t.users.Add(person("C1"));
       },
       {},
       {}},
      {"GroupsTranslatedByCodeUnknownSkippedNoneCreated",
       "unidirectional",
       [](Memory& s, Memory& t) {
         // Starting at 7 gives G1 an id that cannot be mistaken for a first row's default of 1.
         t.user_groups.next_id = 7;
         t.user_groups.Add(group("G1"));
         // The user has no ids of its own, just two group records: G1 becomes 7 and GX, unknown to
         // the target, is dropped without an error. A create takes memberships even from an
         // outside source; the kind matters when an existing user is compared.
         rm::User u = person("C1");
         *u.add_groups() = group("G1");
         *u.add_groups() = group("GX");
         s.users.Add(u);
       },
       {},
       {"SetUser C1"},
       [](const Memory&, const Memory& t) {
         EXPECT_THAT(only(t, "C1").groups_id(), ElementsAre(7));
         // Still one row: GX was not created on the way.
         EXPECT_EQ(t.user_groups.rows.size(), 1u);
       }},
      {"TranslatedGroupsJoinTheSourcesOwnIds",
       "internal",
       [](Memory& s, Memory& t) {
         t.user_groups.next_id = 7;
         t.user_groups.Add(group("G1"));
         // The source's own id 9 comes first and the translated 7 is appended, giving {9, 7}.
         // Against the target's {9} that is a different set, so an update follows.
         rm::User u = person("C1", "Ana", {9});
         *u.add_groups() = group("G1");
         s.users.Add(u);
         t.users.Add(person("C1", "Ana", {9}));
       },
       {},
       {"UpdateUser C1"},
       [](const Memory&, const Memory& t) { EXPECT_THAT(only(t, "C1").groups_id(), ElementsAre(9, 7)); }},
      {"GroupsComparedAsSets",
       "internal",
       [](Memory& s, Memory& t) {
         // As sets both sides are {7, 8}; neither the order nor the repeated 7 causes a write.
         s.users.Add(person("C1", "Ana", {8, 7, 7}));
         t.users.Add(person("C1", "Ana", {7, 8}));
       },
       {},
       {}},
      {"ADifferentSetIsCopiedWithItsRepetitions",
       "internal",
       [](Memory& s, Memory& t) {
         // The sets {7} and {7, 8} differ, so the source list is copied as it stands, repetition
         // included.
         s.users.Add(person("C1", "Ana", {7, 7}));
         t.users.Add(person("C1", "Ana", {7, 8}));
       },
       {},
       {"UpdateUser C1"},
       [](const Memory&, const Memory& t) { EXPECT_THAT(only(t, "C1").groups_id(), ElementsAre(7, 7)); }},
      {"AnOutsideSourceLeavesMembershipsAlone",
       "unidirectional",
       [](Memory& s, Memory& t) {
         // C1 differs in memberships alone and gets no write. C2 differs in its first name too,
         // and that update must leave its groups as they were.
         s.users.Add(person("C1"));
         s.users.Add(person("C2", "Eva"));
         t.users.Add(person("C1", "Ana", {7}));
         t.users.Add(person("C2", "Ana", {7, 8}));
       },
       {},
       {"UpdateUser C2"},
       [](const Memory&, const Memory& t) {
         EXPECT_THAT(only(t, "C1").groups_id(), ElementsAre(7));
         EXPECT_EQ(only(t, "C2").name_first(), "Eva");
         EXPECT_THAT(only(t, "C2").groups_id(), ElementsAre(7, 8));
       }},
      {"TheOwnStoreAsSourceCopiesAnEmptyMembership",
       "internal",
       [](Memory& s, Memory& t) {
         // The same empty list that is ignored from an outside source counts here: {} differs from
         // {7}, so the user loses the group.
         s.users.Add(person("C1"));
         t.users.Add(person("C1", "Ana", {7}));
       },
       {},
       {"UpdateUser C1"},
       [](const Memory&, const Memory& t) { EXPECT_THAT(only(t, "C1").groups_id(), IsEmpty()); }},
      {"DuplicateSourceCodesTheLaterTakesPart",
       "internal",
       [](Memory& s, Memory&) {
         // Both records carry the number 7 from person(), hence the repeated number in the
         // message. The earlier one is reported as a failure and causes no write.
         s.users.Add(person("C1", "First"));
         s.users.Add(person("C1", "Later"));
       },
       {"SyncGetUsers: two records of the code C1 in one list: number 7 and number 7; the later is used"},
       {"SetUser C1"},
       [](const Memory&, const Memory& t) { EXPECT_EQ(only(t, "C1").name_first(), "Later"); }},
      {"DuplicateTargetCodesTheLaterIsMatched",
       "internal",
       [](Memory& s, Memory& t) {
         s.users.Add(person("C1", "New"));
         // These rows get the ids 1 and 2. The write text names the code alone, so the check below
         // reads both rows by id to tell which one was updated.
         t.users.Add(person("C1", "Earlier"));
         t.users.Add(person("C1", "Later"));
       },
       {},
       {"UpdateUser C1"},
       [](const Memory&, const Memory& t) {
         EXPECT_EQ(t.users.rows.at(1).name_first(), "Earlier");
         EXPECT_EQ(t.users.rows.at(2).name_first(), "New");
       }},
      {"EmptyCodeMatchesEmptyCode",
       "internal",
       [](Memory& s, Memory& t) {
         // An empty code is a key like any other: the two records match, so this is an update and
         // not a create. The write text then has no code after the operation.
         s.users.Add(person("", "New"));
         t.users.Add(person("", "Old"));
       },
       {},
       {"UpdateUser"},
       [](const Memory&, const Memory& t) { EXPECT_EQ(t.users.rows.at(1).name_first(), "New"); }},
      {"ATargetOnlyUserIsUntouched",
       "internal",
       [](Memory& s, Memory& t) {
         s.users.Add(person("C1"));
         t.users.Add(person("C9", "Stays"));
       },
       {},
       {"SetUser C1"},
       [](const Memory&, const Memory& t) {
         EXPECT_EQ(t.users.rows.at(1).name_first(), "Stays");
         // An end date here would mean the pass had expired a user the source lacks.
         EXPECT_FALSE(t.users.rows.at(1).has_date_end());
       }},
      {"FailedWritesAreCollectedAndThePassGoesOn",
       "internal",
       [](Memory& s, Memory& t) {
         // C3 already exists in the target, so the four visits are create, create, update, create.
         // The second and third fail, and C4 must still be written.
         for (const char* code : {"C1", "C2", "C3", "C4"}) s.users.Add(person(code, "New"));
         t.users.Add(person("C3", "Old"));
         // Naming the code limits the failure to that record; SetUser still succeeds for C1 and
         // C4.
         t.Fail("SetUser C2");
         t.Fail("UpdateUser C3");
       },
       {"SyncGetUsers: SetUser failed", "SyncGetUsers: UpdateUser failed"},
       {"SetUser C1", "SetUser C2", "UpdateUser C3", "SetUser C4"},
       [](const Memory&, const Memory& t) {
         EXPECT_EQ(t.users.rows.size(), 3u);  // C3, C1, C4
         EXPECT_EQ(only(t, "C3").name_first(), "Old");
       }},
      {"SourceListFailsBeforeAnyWrite",
       "internal",
       [](Memory& s, Memory&) {
         // This record would be created if the pass went on after the failed read, so the empty
         // list of writes proves that it stopped.
         s.users.Add(person("C1"));
         s.Fail("GetUsers");
       },
       {"GetUsers: GetUsers failed"},
       {}},
      {"TargetListFailsBeforeAnyWrite",
       "internal",
       [](Memory& s, Memory& t) {
         s.users.Add(person("C1"));
         t.Fail("GetUsers");
       },
       {"GetUsers: GetUsers failed"},
       {}},
      {"TargetGroupsFailBeforeAnyWrite",
       "internal",
       [](Memory& s, Memory& t) {
         // Unlike the two user lists, a failed read of the target's groups is reported under the
         // name of the pass.
         s.users.Add(person("C1"));
         t.Fail("GetUserGroups");
       },
       {"SyncUsers: GetUserGroups failed"},
       {}},
      {"NoReversePassForAnOrdinarySource",
       "internal",
       [](Memory& s, Memory& t) {
         s.users.Add(person("C1"));
         t.users.Add(person("C2"));
       },
       {},
       {"SetUser C1"},
       [](const Memory& s, const Memory&) { EXPECT_THAT(s.Writes(), IsEmpty()); }},
      {"ReversePassForABidirectionalSource",
       "bidirectional",
       [](Memory& s, Memory& t) {
         // The forward pass creates C1 in the target, which then holds C2 and C1. Both go back: C1
         // as an update although nothing differs, because the reverse pass does not compare, and
         // C2 as a create.
         s.users.Add(person("C1"));
         t.users.Add(person("C2", "Back"));
       },
       {},
       {"SetUser C1"},
       [](const Memory& s, const Memory&) {
         EXPECT_THAT(s.Writes(), UnorderedElementsAre("UpdateUser C1", "SetUser C2"));
         EXPECT_EQ(only(s, "C2").name_first(), "Back");
       }},
  };
  // The generated cases join the same table under names such as UpdateOf_number.
  for (UsersCase& c : FieldCases()) out.push_back(std::move(c));
  return out;
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, which
// binds the `name` of each new case.
INSTANTIATE_TEST_SUITE_P(Directional, SyncUsersTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<UsersCase>& info) { return info.param.name; });

TEST(SyncUsers, LogsEachVisitAtDebug) {
  Memory source, target;
  // One user for each outcome: created, left alone and updated. An updated user logs two lines,
  // the visit and the update; an unchanged one logs the visit alone.
  source.users.Add(person("NEW"));
  source.users.Add(person("SAME"));
  source.users.Add(person("CHANGED", "Eva"));
  target.users.Add(person("SAME"));
  target.users.Add(person("CHANGED"));
  testing::LogCapture log;
  ASSERT_TRUE(Directional(source, target).SyncUsers());
  for (const char* line : {"source new code NEW", "source colision code SAME", "source colision code CHANGED",
                           "source colision update code CHANGED"})
    EXPECT_TRUE(log.Has(line)) << line << " in " << log.Text();
  EXPECT_FALSE(log.Has("source colision update code SAME")) << log.Text();
}

// The earlier record is not copied: a failure, named at Error and counted, the pass going on.
TEST(SyncUsers, ASecondSourceRecordOfACodeIsNamedBesideTheFirstAndTheLaterIsUsed) {
  Memory source, target;
  rm::User first = person("TWICE", "Ana"), second = person("TWICE", "Eva");
  // Different numbers let the message show which record came first.
  second.set_number(8);
  source.users.Add(first);
  source.users.Add(second);
  testing::LogCapture log;
  // The engine is kept in a variable because its tally is read after the pass.
  Directional sync(source, target);
  auto r = sync.SyncUsers();
  const std::string text = "two records of the code TWICE in one list: number 7 and number 8; the later is used";
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(text), std::string::npos) << r.error().text();
  EXPECT_TRUE(log.Has(text, "ERRO")) << log.Text();
  EXPECT_EQ(sync.tally().failed, 1u);
  EXPECT_EQ(sync.tally().created, 1u);
  // A collected failure does not count as an unfinished pass: the run reached the end of the list.
  EXPECT_TRUE(sync.tally().finished);
  EXPECT_THAT(target.Writes(), ElementsAre("SetUser TWICE"));
  ASSERT_EQ(target.users.rows.size(), 1u);
  EXPECT_EQ(target.users.rows.begin()->second.name_first(), "Eva");
}

TEST(SyncUserGroups, AParentWrittenEarlierInThePassIsFoundALaterOneIsNot) {
  Memory source, target;
  // The visits follow the source list: PA is created before CH1 is visited, PB after CH2.
  source.user_groups.Add(group("PA"));
  source.user_groups.Add(group("CH1", "PA"));
  source.user_groups.Add(group("CH2", "PB"));
  source.user_groups.Add(group("PB"));
  rm::UserGroup ch1 = group("CH1"), ch2 = group("CH2");
  // A parent id other than 0 lets the check tell a kept parent from a cleared one.
  ch2.set_parent_id(50);
  target.user_groups.next_id = 10;
  target.user_groups.Add(ch1);  // 10
  target.user_groups.Add(ch2);  // 11

  ASSERT_TRUE(Directional(source, target).SyncUserGroups());
  // Order matters here. PA is created with id 12, so CH1 goes from parent 0 to 12; CH2 finds no PB
  // yet, keeps its 50 and needs no write. The missing parent is not a failure, as the pass
  // succeeds.
  EXPECT_THAT(target.Writes(), ElementsAre("SetUserGroup PA", "UpdateUserGroup CH1", "SetUserGroup PB"));
  EXPECT_EQ(target.user_groups.rows.at(10).parent_id(), 12u);  // PA
  EXPECT_EQ(target.user_groups.rows.at(11).parent_id(), 50u);  // kept: PB came later
}

TEST(SyncDeviceGroups, SameFrameWithItsOwnTexts) {
  Memory source, target;
  rm::DeviceGroup d;
  d.set_code("D1");
  d.set_name("Doors");
  source.device_groups.Add(d);
  // The same record under another name makes an update due, which is then made to fail.
  d.set_name("Old");
  target.device_groups.Add(d);
  target.Fail("UpdateDeviceGroup");
  auto s = Directional(source, target).SyncDeviceGroups();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "SyncGetDeviceGroups: UpdateDeviceGroup failed\n");
  // The second pass stops at the source list, before the update still armed to fail, so its text
  // is the read error without a final line feed.
  source.Fail("GetDeviceGroups");
  EXPECT_EQ(Directional(source, target).SyncDeviceGroups().error().text(), "GetDeviceGroups: GetDeviceGroups failed");
}

TEST(SyncCatalogues, CodeAndNameComparedDescriptionNever) {
  Memory source, target;
  rm::UserCompanyPlace p;
  p.set_code("P1");
  p.set_name("Madrid");
  p.set_description("source");
  source.places.Add(p);
  // P1 now differs between the stores in its description alone, which must not cause an update; P2
  // exists in the source alone and is created.
  p.set_description("target");
  target.places.Add(p);
  p.set_code("P2");
  p.set_description("created");
  source.places.Add(p);
  ASSERT_TRUE(Directional(source, target).SyncUserCompanyPlaces());
  EXPECT_THAT(target.Writes(), ElementsAre("SetUserCompanyPlace P2"));
  EXPECT_EQ(target.places.rows.at(1).description(), "target");
  EXPECT_EQ(target.places.rows.at(2).description(), "created");  // a create carries the whole source record
}

// A company source of `n` reported records: the first for a person the target knows.
void companies(Memory& source, Memory& target, std::int32_t total) {
  // The category has the id 40 in the target and 3 in the source, so an untranslated id is easy to
  // spot.
  rm::UserCompanyCategory cat;
  cat.set_code("CAT");
  target.categories.next_id = 40;
  target.categories.Add(cat);
  target.users.next_id = 5;
  target.users.Add(person("K1"));
  rm::UserCompany c;
  c.set_code("K1");
  c.set_category_id(3);
  *c.mutable_category() = cat;
  c.mutable_category()->set_id(3);
  source.companies.Add(c);
  // The total is set apart from the single row, so the limit of 100 can be tested without a
  // hundred records.
  source.companies.total = total;
}

TEST(SyncUserCompanies, FewerThanAHundredSourceRecordsEndThePassAfterTheReads) {
  Memory source, target;
  companies(source, target, 99);
  auto s = Directional(source, target).SyncUserCompanies();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "possible source error: there are less than 100 users to sync");
  // The full list of calls shows that the target's five reads come before the refusal and that no
  // write follows.
  EXPECT_THAT(target.calls, ElementsAre("GetUserCompanies", "GetUsers", "GetUserCompanyCategories",
                                        "GetUserCompanyContracts", "GetUserCompanyPlaces"));
}

TEST(SyncUserCompanies, AHundredProceedWithThePersonAndCatalogueTranslated) {
  Memory source, target;
  companies(source, target, 100);
  ASSERT_TRUE(Directional(source, target).SyncUserCompanies());
  ASSERT_THAT(target.Writes(), ElementsAre("SetUserCompany K1"));
  const rm::UserCompany& written = target.companies.rows.begin()->second;
  // The id is replaced in both places that hold it, the plain field and the nested record: 3
  // becomes 40.
  EXPECT_EQ(written.category_id(), 40u);
  EXPECT_EQ(written.category().id(), 40u);
}

TEST(SyncUserCompanies, AnUnknownPersonEndsThePassWithWhatWasCollected) {
  Memory source, target;
  companies(source, target, 100);
  rm::UserCompany c;
  c.set_code("NOBODY");
  // The source list is now K1, NOBODY, K1. The first K1 fails to be written and is collected;
  // NOBODY has no user in the target and ends the pass there.
  source.companies.Add(c);
  c.set_code("K1");  // never reached
  target.Fail("SetUserCompany K1");
  auto s = Directional(source, target).SyncUserCompanies();
  ASSERT_FALSE(s);
  // The error that ended the pass comes first, then the earlier failure with its line feed.
  EXPECT_EQ(s.error().text(),
            "possible targetUser error: user with code NOBODY does not exist\n"
            "SyncGetUserCompanies: SetUserCompany failed\n");
  // Without anything collected the abort reads alone.
  Memory source2, target2;
  companies(source2, target2, 100);
  source2.companies.rows.clear();
  source2.companies.Add(c);
  // `c` still holds the code K1 at this point, so the stored row is changed to make the unknown
  // person the sole record.
  source2.companies.rows.begin()->second.set_code("NOBODY");
  EXPECT_EQ(Directional(source2, target2).SyncUserCompanies().error().text(),
            "possible targetUser error: user with code NOBODY does not exist");
  EXPECT_THAT(target2.Writes(), IsEmpty());
}

}  // namespace
}  // namespace syncer::directional
