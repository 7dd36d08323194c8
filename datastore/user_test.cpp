/*
 * Writes users through the store and reads them back on the backend given as the test parameter,
 * comparing whole messages, error texts and table contents. A test builds a message with `U`,
 * stores it with `create` or `CreateOrUpdateUser`, and checks it with `GetUser` or `GetUsers`. Raw
 * SQL comes in where the store cannot produce a state, or where a check should not depend on the
 * store's own readers. Photos and plain entities are tested here too, as they share the `entity`
 * rows. Several checks count whole tables or expect the first number to be 1, so a test has to
 * start from an empty store, and steps inside a test build on the ones before.
 */
#include "datastore/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "datastore/entity.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/userphoto.h"
#include "model/caller.h"

namespace datastore {
namespace {

using Rurove::model::Entity;
using Rurove::model::Filter;
using Rurove::model::Query;
using Rurove::model::User;
using testing::Backend;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EqualsProto;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A std::string, so that a literal can be joined before it with +. The expected error texts put
// their prefixes in front of it, the outermost first.
const std::string kNoRows(kNoRowsText);

// Gives the text and enum fields a value other than the default, so that a field lost on the way
// to the database shows up when whole messages are compared. Photo, dates, identity card and
// groups stay empty, which matters on update: a message from here clears what the stored user had
// in them. `number` 0 leaves the number to the store.
User U(std::string code, std::uint32_t number = 0) {
  User u;
  u.set_code(code);
  u.set_number(number);
  u.set_name_first("First " + code);
  u.set_name_middle("Middle");
  u.set_name_last("Last");
  u.set_gender(Rurove::model::FEMALE);
  u.set_locale("es_ES");
  u.set_timezone("Europe/Madrid");
  u.set_enabled(true);
  u.set_type(Rurove::model::NORMAL);
  u.set_sync(Rurove::model::SYNC_SAP);
  u.set_comments("about " + code);
  return u;
}

// A "#search" filter is built with an empty operator, and an empty `condition` leaves the way the
// filter is joined to the others at its default; the scope test passes "OR" to change it.
Filter F(std::string property, std::string op, std::string value, std::string condition = "") {
  Filter f;
  f.set_property(std::move(property));
  f.set_operator_(std::move(op));
  f.set_value(std::move(value));
  f.set_condition(std::move(condition));
  return f;
}

// Sorts by id, so that users come in the order the test created them. Tests that index `data[0]`
// or compare codes in sequence need this order. The limit of 100 is above the number of users a
// test here makes, so one page holds them.
Query Q(std::uint32_t limit = 100) {
  Query q;
  q.set_limit(limit);
  auto* s = q.add_sorters();
  s->set_property("entity.id");
  s->set_direction("ASC");
  return q;
}

// Keeps the order of the page, so that one comparison checks both which users came and in what
// order.
std::vector<std::string> codes(const Page<User>& p) {
  std::vector<std::string> out;
  for (const auto& u : p.data) out.push_back(u.code());
  return out;
}

// Rounded down to a whole second because the stamps carry no nanoseconds. With a start at 10.7 s,
// a write in the same second is stamped 10, and "stamp >= before" would fail against 10.7; against
// 10 it holds.
std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fixture for the user tests. Inside this namespace `testing::` means datastore::testing, where
// StoreTest comes from with its `pool_`; names of the gtest library are written `::testing::`. The
// helpers report a failure and return a stand-alone value instead of stopping, since gtest's
// ASSERT macros work only in functions that return void.
class UserStore : public testing::StoreTest {
 protected:
  // Creates without an id, so the store picks one, and returns the message with id, number and
  // stamps filled in. After a failure the result is an empty User with id 0, and the test runs on
  // with the failure recorded. The text after EXPECT_TRUE is evaluated only when the check fails,
  // so `error()` is not asked of a success.
  User create(User u) {
    auto r = CreateOrUpdateUser(pool_, std::move(u), std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : User{};
  }

  // A user group straight into its table; name NULL when nullopt.
  std::uint32_t group(const std::string& code, std::optional<std::string> name) {
    // The position columns are plain zeros and there is no parent: these tests need a group just
    // as a row that links can point to. Its id is the insert's `last_insert_id`, or 0 when the
    // insert failed.
    auto r = pool_.Exec(
        "INSERT INTO identity_group (pid, lvl, lft, rgt, code, name, description, deleted_at) "
        "VALUES (NULL, 0, 0, 0, ?, ?, NULL, NULL)",
        {Value(code), Value(name)});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }

  // Runs a query whose first column is an integer. The value may arrive signed or unsigned, so it
  // is read by its own type; calling the wrong accessor is avoided that way. A failed query gives
  // -1, which no row count can equal, so the caller's comparison fails as well.
  std::int64_t count(const std::string& sql) {
    auto row = pool_.QueryRow(sql);
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return -1;
    return row->at(0).type() == Value::Type::Int64 ? row->at(0).as_int64()
                                                   : static_cast<std::int64_t>(row->at(0).as_uint64());
  }

  // Reads the link table directly, so that what a write stored is judged apart from how `GetUser`
  // assembles groups. Sorted by group id, hence the expected lists are ascending. A link stored
  // twice would appear twice.
  std::vector<std::uint32_t> links(std::uint32_t user) {
    auto rows = pool_.Query("SELECT identity_group_id AS g FROM identity_group_map WHERE identity_id = ? ORDER BY 1",
                            {Value(user)});
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::uint32_t> out;
    if (rows)
      for (const Row& r : *rows) out.push_back(r.required<std::uint32_t>("g").value_or(0));
    return out;
  }
};

// Follows the highest entity number through a series of writes: an empty store gives 1, an object
// with 12 makes the next user 13, an explicit 40 is taken as given, and the user after it gets 41.
TEST_P(UserStore, NumbersAreAllocatedForNewUsersAndKeptOnUpdate) {
  User first = create(U("A"));
  EXPECT_EQ(first.number(), 1u) << "the first number of an empty store";

  Entity other;  // numbers are shared by every entity row
  other.set_type(Rurove::model::OBJECT);
  other.set_code("OBJ");
  other.set_number(12);
  ASSERT_TRUE(WriteRecord(pool_, EntityFamily(), other));
  const User b0 = create(U("B"));
  EXPECT_EQ(b0.number(), 13u);
  EXPECT_EQ(create(U("C", 40)).number(), 40u);
  EXPECT_EQ(create(U("D")).number(), 41u);

  // An update with number 0 keeps the stored number; a given number replaces it.
  User b = U("B2");
  // At this point the highest number is 41. Were 0 treated as on creation, B would move to 42; it
  // has to stay 13, both in the returned message and in the row.
  auto kept = CreateOrUpdateUser(pool_, b, b0.id());
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->number(), 13u);
  auto read = GetUser(pool_, b0.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->number(), 13u);
  EXPECT_EQ(read->code(), "B2");

  // 77 replaces 13 and is now the highest number, above 41, so the next one offered is 78.
  b.set_number(77);
  ASSERT_TRUE(CreateOrUpdateUser(pool_, b, b0.id()));
  EXPECT_EQ(GetUser(pool_, b0.id())->number(), 77u);
  auto next = GetEntityNextNumber(pool_);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(*next, 78u);
}

// Fills a new user with values the writer must override or drop, then checks the returned message,
// the raw row and the record read back, which differ from one another on purpose.
TEST_P(UserStore, CreateWritesATypedEntityAndReadsItBack) {
  User u = U("P1", 5);
  // An id in the message has no say on creation, where the id argument is nullopt; the row gets
  // one of the database's choosing.
  u.set_id(99);
  u.set_type(Rurove::model::VISIT);
  u.set_id_card("X-1");
  // The length is passed because the photo has a zero byte in it: built from the bare literal, the
  // string would end after four bytes. All six must survive the round trip.
  u.set_thumbnail(std::string("\x89PNG\0\x01", 6));
  u.mutable_date_start()->set_seconds(1700000000);
  u.mutable_date_end()->set_seconds(253402300800);  // past year 9999: written as NULL
  u.mutable_deleted_at()->set_seconds(1700000000);  // not the writer's to set
  const std::int64_t before = now_seconds();
  auto created = CreateOrUpdateUser(pool_, u, std::nullopt);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_NE(created->id(), 99u);
  EXPECT_EQ(created->type(), Rurove::model::VISIT) << "the message comes back as given";
  EXPECT_EQ(created->created_at().seconds(), created->updated_at().seconds());
  EXPECT_GE(created->created_at().seconds(), before);
  EXPECT_EQ(created->created_at().nanos(), 0);

  auto row = pool_.QueryRow("SELECT type FROM entity WHERE id = ?", {created->id()});
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->required<std::int64_t>("type").value_or(0), 1) << "entity type IDENTITY";

  auto read = GetUser(pool_, created->id());
  ASSERT_TRUE(read) << read.error().text;
  // Starts from the returned message, which already has the new id, number and stamps. The three
  // changes are where the stored user departs from it: the type is written as NORMAL whatever was
  // given, and the out-of-range end date and the deletion stamp are not stored.
  User want = *created;
  want.set_type(Rurove::model::NORMAL);
  want.clear_date_end();
  want.clear_deleted_at();
  EXPECT_THAT(*read, EqualsProto(want));
}

TEST_P(UserStore, OnlyNormalUsersAreRead) {
  User u = create(U("N"));
  // Set by SQL, because the store itself writes NORMAL for every user. The row and its entity
  // still exist, yet both the single read and the list, its total included, must leave it out.
  ASSERT_TRUE(pool_.Exec("UPDATE identity SET type = 2 WHERE id = ?", {u.id()}));
  auto one = GetUser(pool_, u.id());
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(one.error().text, "cannot get user row: " + kNoRows);
  auto all = GetUsers(pool_, Q());
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(all->total, 0);
}

TEST_P(UserStore, GroupLinksFollowTheMessage) {
  const std::uint32_t g1 = group("G1", "one"), g2 = group("G2", "two"), g3 = group("G3", "three");
  User u = U("M");
  u.add_groups_id(g3);
  u.add_groups_id(g1);
  User c = create(u);
  EXPECT_THAT(links(c.id()), ElementsAre(g1, g3));
  auto read = GetUser(pool_, c.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_THAT(read->groups_id(), ElementsAre(g1, g3));
  EXPECT_THAT(read->groups_name(), ElementsAre("one", "three"));

  struct Step {
    const char* name;
    std::vector<std::uint32_t> given;
    std::vector<std::uint32_t> want;
  };
  // The steps run in order on one user, each starting from the links the one before left: {g1,
  // g3}, then {g3}, {g2, g3}, none, and all three. Reordering them changes what each one covers.
  // In the second step g2 is given twice and must still end as a single link.
  const Step steps[] = {
      {"one removed, one kept", {g3}, {g3}},
      {"added and kept, given twice", {g2, g3, g2}, {g2, g3}},
      {"none given removes all", {}, {}},
      {"all back", {g1, g2, g3}, {g1, g2, g3}},
  };
  for (const Step& s : steps) {
    User m = U("M");
    for (auto g : s.given) m.add_groups_id(g);
    auto r = CreateOrUpdateUser(pool_, m, c.id());
    ASSERT_TRUE(r) << s.name << ": " << r.error().text;
    EXPECT_THAT(links(c.id()), ElementsAreArray(s.want)) << s.name;
  }
}

TEST_P(UserStore, GroupListsSurviveAnyNameAndAnyLength) {
  // Names with both dialects' separators, commas, quotes, an empty name, no name at all, and
  // enough long names to pass MySQL's default concatenation limit of 1024 bytes many times.
  std::vector<std::optional<std::string>> names = {"a|b",
                                                   ",lead",
                                                   "x,y",
                                                   "",
                                                   std::nullopt,
                                                   "it's \"q\"",
                                                   "\xc3\xb1"
                                                   "and\xc3\xba|,"};
  // Each of these names is 34 or 35 bytes long, so the sixty together make 2090 bytes before any
  // separator. A list cut short on the way would lose groups or break the pairing of ids and
  // names.
  for (int i = 0; i < 60; ++i) names.push_back("a long group name, number " + std::to_string(i) + " |||,,,");
  User u = U("LONG");
  std::vector<std::uint32_t> ids;
  std::vector<std::string> want;
  // Groups are inserted one after another, so their ids ascend and `want[i]` is the name expected
  // beside `ids[i]`. A group without a name has to yield "" and not be skipped, or each later name
  // would sit beside the wrong id.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ids.push_back(group("LG" + std::to_string(i), names[i]));
    want.push_back(names[i].value_or(""));
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) u.add_groups_id(*it);  // order given is not kept
  User c = create(u);
  // A user with no groups next to one with many. Its lists must come back empty, not with a single
  // blank entry, which is what splitting an empty text can easily give.
  User plain = create(U("PLAIN"));

  auto page = GetUsers(pool_, Q());
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->total, 2) << "users are counted, not their group rows";
  EXPECT_THAT(page->data[0].groups_id(), ElementsAreArray(ids));
  EXPECT_THAT(page->data[0].groups_name(), ElementsAreArray(want));
  EXPECT_THAT(page->data[1].groups_id(), IsEmpty());
  EXPECT_THAT(page->data[1].groups_name(), IsEmpty());

  auto one = GetUser(pool_, c.id());
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_THAT(one->groups_id(), ElementsAreArray(ids));
  EXPECT_THAT(one->groups_name(), ElementsAreArray(want));
  (void)plain;
}

// The memberships as a view that gives them out of order and one of them twice: the concatenation
// then comes in that order, and the reader puts the groups in the order of their ids, each name
// beside its id.
TEST_P(UserStore, GroupsComeInTheOrderOfTheirIdsWhicheverOrderTheRowsGive) {
  const std::uint32_t g1 = group("G1", "one"), g2 = group("G2", "two"), g3 = group("G3", "three");
  const User c = create(U("M"));
  const bool lite = GetParam() == Backend::SQLite;
  // The table has to give up its name before a view can take it. This happens after the user is
  // created, since the write needs the real table; from here on the test only reads.
  ASSERT_TRUE(pool_.ExecScript(lite ? "ALTER TABLE identity_group_map RENAME TO kept_map"
                                    : "RENAME TABLE identity_group_map TO kept_map"));
  const std::string id = std::to_string(c.id());
  // Four memberships in the order g3, g1, g2, g1. The real table could hardly give this, so the
  // view spells the rows out as constants.
  ASSERT_TRUE(pool_.ExecScript("CREATE VIEW identity_group_map AS SELECT " + id + " AS identity_id, " +
                               std::to_string(g3) + " AS identity_group_id UNION ALL SELECT " + id + ", " +
                               std::to_string(g1) + " UNION ALL SELECT " + id + ", " + std::to_string(g2) +
                               " UNION ALL SELECT " + id + ", " + std::to_string(g1)));
  // Checks the test's own premise: if SQLite already joined the ids in ascending order, the
  // expectations below would pass even with a reader that sorts nothing.
  if (lite) {
    auto raw = pool_.QueryRow(
        "SELECT GROUP_CONCAT(identity_group_id, ',') AS g FROM entity LEFT JOIN identity_group_map "
        "ON entity.id = identity_group_map.identity_id GROUP BY entity.id");
    ASSERT_TRUE(raw) << raw.error().text;
    ASSERT_EQ(raw->required<std::string>("g").value_or(""),
              std::to_string(g3) + "," + std::to_string(g1) + "," + std::to_string(g2) + "," + std::to_string(g1))
        << "the rows come out of order";
  }

  auto page = GetUsers(pool_, Q());
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 1u);
  auto one = GetUser(pool_, c.id());
  ASSERT_TRUE(one) << one.error().text;
  // The list and the single read must agree. The repeated membership is kept, so g1 and "one"
  // appear twice, and each name has moved together with its id.
  for (const User* u : {&page->data[0], &*one}) {
    EXPECT_THAT(u->groups_id(), ElementsAre(g1, g1, g2, g3));
    EXPECT_THAT(u->groups_name(), ElementsAre("one", "one", "two", "three"));
  }
}

TEST_P(UserStore, ListsFilteredOnGroupsShowOnlyThoseGroups) {
  const std::uint32_t g4 = group("G4", "four"), g7 = group("G7", "seven");
  User a = U("A");
  a.add_groups_id(g4);
  a.add_groups_id(g7);
  create(a);
  User b = U("B");
  b.add_groups_id(g7);
  create(b);
  create(U("C"));

  Query q = Q();
  *q.add_filters() = F("identity_group.id", "=", std::to_string(g7));
  // A is in both groups, B in g7, and C in none, so two users match. A's entry shows g7 alone,
  // although its link to g4 is still stored.
  auto p = GetUsers(pool_, q);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->total, 2);
  EXPECT_THAT(codes(*p), ElementsAre("A", "B"));
  EXPECT_THAT(p->data[0].groups_id(), ElementsAre(g7));
  EXPECT_THAT(p->data[0].groups_name(), ElementsAre("seven"));

  // The caller's scope is a group of its own: an "OR" filter of the client cannot widen it.
  Query wide = Q();
  *wide.add_filters() = F("entity.code", "=", "C", "OR");
  *wide.add_filters() = F("entity.code", "=", "A", "OR");
  // The condition amounts to (code is C or code is A) and group is g4. C passes the client's part
  // but not the scope, and A passes both. Were the scope placed in the same chain of ORs, C would
  // be listed too.
  auto scoped = GetUsers(pool_, wide, std::vector<Filter>{F("identity_group.id", "=", std::to_string(g4))});
  ASSERT_TRUE(scoped) << scoped.error().text;
  EXPECT_THAT(codes(*scoped), ElementsAre("A"));
}

TEST_P(UserStore, SearchCoversCodesNumbersNamesAndCards) {
  User a = U("EMP-001", 501);
  a.set_name_first("Ana");
  a.set_name_last("Zubiri");
  a.set_id_card("11111111H");
  create(a);
  User b = U("EMP-002", 502);
  b.set_name_first("Bruno");
  b.set_name_middle("Anaya");
  create(b);
  User c = U("EMP-003", 503);
  c.set_name_first("Carla");
  create(c);

  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // "Ana" is found in the first name of EMP-001 and inside the middle name "Anaya" of EMP-002;
  // "503" matches a number, "1111" a part of an identity card, and "EMP-00" a part of every code.
  // The total must follow the search as the rows do, down to 0 for "nobody".
  for (const Case& k : {Case{"Ana", {"EMP-001", "EMP-002"}}, Case{"503", {"EMP-003"}}, Case{"1111", {"EMP-001"}},
                        Case{"EMP-00", {"EMP-001", "EMP-002", "EMP-003"}}, Case{"nobody", {}}}) {
    Query q = Q();
    *q.add_filters() = F("#search", "", k.value);
    auto p = GetUsers(pool_, q);
    ASSERT_TRUE(p) << k.value << ": " << p.error().text;
    EXPECT_THAT(codes(*p), ElementsAreArray(k.want)) << k.value;
    EXPECT_EQ(p->total, static_cast<int>(k.want.size())) << k.value;
  }
}

TEST_P(UserStore, AFailedWriteLeavesNothingBehind) {
  const std::uint32_t g1 = group("G1", "one");
  User a = U("A");
  a.set_id_card("CARD");
  a.add_groups_id(g1);
  a = create(a);
  User b = create(U("B"));
  // The baseline for the checks that a refused creation left no entity row.
  const std::int64_t entities = count("SELECT count(*) FROM entity");

  // A new user with a card already held: the entity row is undone with the identity row.
  User dup = U("DUP");
  dup.set_id_card("CARD");
  // The code is free and the number is allocated, so the entity row goes in first and the clash
  // comes with the identity row. That makes the entity count a real test of the rollback.
  auto r = CreateOrUpdateUser(pool_, dup, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Unique)) << r.error().text;
  EXPECT_THAT(r.error().text, StartsWith("cannot create identity: "));
  EXPECT_EQ(count("SELECT count(*) FROM entity"), entities);
  EXPECT_EQ(count("SELECT count(*) FROM entity WHERE code = 'DUP'"), 0);

  // The same on update: the entity change and the new group link are undone too.
  User changed = U("B-changed", 900);
  changed.set_id_card("CARD");
  changed.add_groups_id(g1);
  r = CreateOrUpdateUser(pool_, changed, b.id());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("cannot create identity: "));
  // Compared as a whole message with what creation returned: the old code, number, stamps and
  // empty group list must all be back, not just the card.
  auto kept = GetUser(pool_, b.id());
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_THAT(*kept, EqualsProto(b));

  // A link to a group that does not exist is refused naming it, and nothing is written.
  User lost = U("A-changed");
  lost.add_groups_id(g1 + 1000);
  r = CreateOrUpdateUser(pool_, lost, a.id());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Invalid)) << r.error().text;
  EXPECT_EQ(r.error().text, "cannot create entity: groups_id: no group has the id " + std::to_string(g1 + 1000));
  auto same = GetUser(pool_, a.id());
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(same->code(), "A");
  EXPECT_THAT(same->groups_id(), ElementsAre(g1));

  // A duplicate number fails on the entity row.
  r = CreateOrUpdateUser(pool_, U("NEW", a.number()), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Unique)) << r.error().text;
  EXPECT_THAT(r.error().text, StartsWith("cannot create entity: "));
  EXPECT_EQ(count("SELECT count(*) FROM entity"), entities);
}

// A code held by another person, also in other letter case, is refused on either dialect, naming
// the holder; a person keeping its own code, or changing only its own code's case, is written.
TEST_P(UserStore, CodesThatDifferOnlyInCaseAreOneCode) {
  const User held = create(U("G-701"));
  const User other = create(U("H-1"));
  // The two parts of the expected refusal. The holder is always named; the clause about letter
  // case is added only when the spelling differs, so "G-701" against "G-701" is refused without
  // it.
  const std::string holder = " is the code of person G-701 (id " + std::to_string(held.id()) + ")";
  const std::string clause = ": codes that differ only in letter case are one code";
  struct Case {
    std::string code;
    std::optional<std::uint32_t> id;
    std::string error;  // empty: written
  };
  // The cases share one store and run in order. The third is an update, refused because the code's
  // holder is a different person from the one being written. The last two write H-1 under its own
  // id, where finding the code in use by itself must not count as a clash.
  const Case cases[] = {
      {"g-701", std::nullopt, "cannot create entity: code: g-701" + holder + clause},
      {"G-701", std::nullopt, "cannot create entity: code: G-701" + holder},
      {"g-701", other.id(), "cannot create entity: code: g-701" + holder + clause},
      {"G-702", std::nullopt, ""},
      {"H-1", other.id(), ""},
      {"h-1", other.id(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = CreateOrUpdateUser(pool_, U(c.code), c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Invalid)) << r.error().text;
    EXPECT_EQ(r.error().text, c.error);
  }
  // Asks for both spellings, so the result is the same whether or not the dialect's comparison
  // heeds case: one row, the original holder's.
  EXPECT_EQ(count("SELECT count(*) FROM entity WHERE code = 'g-701' OR code = 'G-701'"), 1);
}

TEST_P(UserStore, AWriteInsideACallersTransactionIsUndoneAlone) {
  auto tx = pool_.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  auto a = CreateOrUpdateUser(*tx, U("IN-TX"), std::nullopt);
  ASSERT_TRUE(a) << a.error().text;
  User bad = U("IN-TX");  // same code: fails, and only its own rows go
  auto r = CreateOrUpdateUser(*tx, bad, std::nullopt);
  ASSERT_FALSE(r);
  // The failed write went back to its own savepoint, not to the start of the transaction. The
  // first user is therefore still readable through `tx`, and the commit below keeps it.
  auto still = GetUser(*tx, a->id());
  ASSERT_TRUE(still) << still.error().text;
  ASSERT_TRUE(tx->Commit());
  auto after = GetUser(pool_, a->id());
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->code(), "IN-TX");
  EXPECT_EQ(count("SELECT count(*) FROM entity"), 1);
}

TEST_P(UserStore, AWriteOnABorrowedConnectionIsOneTransaction) {
  auto lease = pool_.Acquire();
  ASSERT_TRUE(lease) << lease.error().text;
  auto a = CreateOrUpdateUser(**lease, U("ON-CONN"), std::nullopt);
  ASSERT_TRUE(a) << a.error().text;
  User dup = U("ON-CONN-2");
  dup.set_number(a->number());
  // Fails on the number, as the code is new. The write must also end its transaction on this
  // connection, because the DeleteUser that follows opens one of its own on it.
  auto r = CreateOrUpdateUser(**lease, dup, std::nullopt);
  ASSERT_FALSE(r);
  ASSERT_TRUE(DeleteUser(**lease, a->id()));
  lease->release();
  EXPECT_EQ(count("SELECT count(*) FROM entity"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM identity"), 0);
}

TEST_P(UserStore, AnUpdateReplacesTheWholeUser) {
  const std::uint32_t g1 = group("G1", "one");
  User u = U("W", 3);
  u.set_thumbnail("photo");
  u.mutable_date_start()->set_seconds(1600000000);
  u.add_groups_id(g1);
  User c = create(u);
  // Moves `created_at` far into the past. Creation and update can fall in the same second, and
  // then a kept stamp could not be told from a newly written one.
  ASSERT_TRUE(pool_.Exec("UPDATE entity SET created_at = ? WHERE id = ?",
                         {Value(DateTime{std::chrono::seconds{1500000000}}), c.id()}));

  // Lacks photo, start date, groups and number. The first three must be cleared in the stored
  // user, while number 0 is the exception and leaves the stored 3 in place.
  User bare = U("W");
  bare.set_id(12345);  // the given id wins
  auto r = CreateOrUpdateUser(pool_, bare, c.id());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->id(), c.id());
  EXPECT_EQ(r->created_at().seconds(), 1500000000) << "the stored created_at is kept";
  EXPECT_GE(r->updated_at().seconds(), c.updated_at().seconds());
  auto read = GetUser(pool_, c.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_TRUE(read->thumbnail().empty());
  EXPECT_FALSE(read->has_date_start());
  EXPECT_THAT(read->groups_id(), IsEmpty());
  EXPECT_EQ(read->number(), 3u);
  EXPECT_EQ(read->created_at().seconds(), 1500000000);
}

TEST_P(UserStore, UpdatingAMissingUserWritesNothing) {
  create(U("ONLY"));
  // One user exists and none has the id 999. The counts staying at 1 show that the update neither
  // inserted a row nor fell back to creating a user.
  auto r = CreateOrUpdateUser(pool_, U("GHOST"), 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(r.error().text, "cannot update user 999: cannot get user row: " + kNoRows);
  EXPECT_EQ(count("SELECT count(*) FROM entity"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM identity"), 1);
}

TEST_P(UserStore, DeleteExpireAndSoftDelete) {
  const std::uint32_t g1 = group("G1", "one");
  User a = U("A");
  a.add_groups_id(g1);
  a = create(a);
  User b = create(U("B"));

  const std::int64_t before = now_seconds();
  // Both calls stamp the current time, so the values are checked against a range instead of an
  // exact second. The user must still be found by GetUser after them.
  ASSERT_TRUE(ExpireUser(pool_, b.id()));
  ASSERT_TRUE(DeleteSoftUser(pool_, b.id()));
  auto read = GetUser(pool_, b.id());
  ASSERT_TRUE(read) << read.error().text << " (a soft-deleted user is still read)";
  EXPECT_GE(read->date_end().seconds(), before);
  EXPECT_LE(read->date_end().seconds(), now_seconds());
  EXPECT_GE(read->deleted_at().seconds(), before);

  // A held the only link, so the link table must end empty; the one identity left is B's.
  ASSERT_TRUE(DeleteUser(pool_, a.id()));
  EXPECT_TRUE(GetUser(pool_, a.id()).error().Is(ErrorKind::NoRows));
  EXPECT_EQ(count("SELECT count(*) FROM identity_group_map"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM identity"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM identity_group"), 1) << "the group stays";
  EXPECT_TRUE(DeleteUser(pool_, a.id())) << "a missing id succeeds";
}

TEST_P(UserStore, CodeById) {
  User a = create(U("CODE-A"));
  // An entity of another type, written without the user functions. Its code must be found all the
  // same, so the lookup cannot be limited to NORMAL users. The number is set by hand because
  // WriteRecord allocates none.
  Entity thing;
  thing.set_type(Rurove::model::OBJECT);
  thing.set_code("THING");
  thing.set_number(500);
  auto t = WriteRecord(pool_, EntityFamily(), thing);
  ASSERT_TRUE(t) << t.error().text;

  EXPECT_EQ(GetUserCodeByID(pool_, a.id()).value_or(""), "CODE-A");
  EXPECT_EQ(GetUserCodeByID(pool_, t->id()).value_or(""), "THING") << "any entity row";
  auto missing = GetUserCodeByID(pool_, 4242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text, "cannot get user row: " + kNoRows);
}

TEST_P(UserStore, TheCallersUserComesFromTheCallerRecord) {
  User a = create(U("CALLER"));
  auto found = GetCallerUser(pool_, model::Caller{.user_id = a.id(), .permissions = {}});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->code(), "CALLER");

  // No user has this id. The outer text is added in front of the inner one while the error's kind
  // stays NoRows, which callers can go on testing for.
  auto gone = GetCallerUser(pool_, model::Caller{.user_id = 777, .permissions = {}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "could not get user: cannot get user row: " + kNoRows);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NoRows));
}

TEST_P(UserStore, Photos) {
  User a = U("PH");
  a.set_thumbnail("old");
  a = create(a);
  Entity thing;
  thing.set_code("THING");
  thing.set_number(900);
  thing.set_thumbnail("thing photo");
  ASSERT_TRUE(WriteRecord(pool_, EntityFamily(), thing));

  Query q;
  q.set_limit(10);
  // No direction is given and the object is expected second, so the photo list has to sort
  // ascending by default.
  q.add_sorters()->set_property("id");
  auto all = List<Rurove::model::User>(pool_, UserPhotoFamily(), q);
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->data.size(), 2u) << "every entity row";
  EXPECT_EQ(all->data[1].code(), "THING");
  EXPECT_EQ(all->data[1].thumbnail(), "thing photo");

  // Carries a code and a name that must not be written. The reply is built from the stored row: it
  // has the id, the old code "PH" and the new photo, and no name.
  User photo;
  photo.set_code("ignored");
  photo.set_name_first("ignored");
  photo.set_thumbnail("new");
  auto r = CreateOrUpdateUserPhoto(pool_, photo, a.id());
  ASSERT_TRUE(r) << r.error().text;
  User want;
  want.set_id(a.id());
  want.set_code("PH");
  want.set_thumbnail("new");
  EXPECT_THAT(*r, EqualsProto(want));
  auto user = GetUser(pool_, a.id());
  ASSERT_TRUE(user) << user.error().text;
  EXPECT_EQ(user->thumbnail(), "new");
  EXPECT_EQ(user->name_first(), a.name_first()) << "nothing else changes";
  EXPECT_EQ(user->updated_at().seconds(), a.updated_at().seconds());

  // Clears the photo and leaves the row, so the read that follows succeeds with an empty
  // thumbnail.
  ASSERT_TRUE(DeleteUserPhoto(pool_, a.id()));
  auto cleared = Get<Rurove::model::User>(pool_, UserPhotoFamily(), a.id());
  ASSERT_TRUE(cleared) << cleared.error().text;
  EXPECT_TRUE(cleared->thumbnail().empty());
  EXPECT_TRUE(DeleteUserPhoto(pool_, 999)) << "a missing id succeeds";

  auto refused = SetUserPhoto(pool_, photo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "SetUserPhoto not suported");
  auto missing = CreateOrUpdateUserPhoto(pool_, photo, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text, "cannot update user photo 999: cannot get user photo row: " + kNoRows);
}

TEST_P(UserStore, Entities) {
  Entity e;
  e.set_id(50);
  e.set_type(Rurove::model::OBJECT);
  e.set_sync(Rurove::model::SYNC_VEZ);
  e.set_code("E1");
  e.set_number(0);  // kept as given: no number is allocated here
  e.mutable_deleted_at()->set_seconds(1600000000);
  auto c = WriteRecord(pool_, EntityFamily(), e);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_NE(c->id(), 50u);
  auto read = Get<Rurove::model::Entity>(pool_, EntityFamily(), c->id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->number(), 0u);
  EXPECT_EQ(read->type(), Rurove::model::OBJECT);
  EXPECT_FALSE(read->has_deleted_at()) << "deleted_at is always written empty";

  // The id in the message is cleared to show that the row to update is chosen by the argument
  // alone. Unlike CreateOrUpdateUser, WriteRecord does not put the argument's id into the returned
  // message.
  Entity changed = *read;
  changed.set_id(0);
  changed.set_code("E1b");
  changed.set_number(8);
  auto u = WriteRecord(pool_, EntityFamily(), changed, c->id());
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->id(), 0u) << "the message's id stays as given";
  EXPECT_EQ(Get<Rurove::model::Entity>(pool_, EntityFamily(), c->id())->code(), "E1b");

  Query q;
  q.set_limit(10);
  *q.add_filters() = F("#search", "", "E1");
  auto page = List<Rurove::model::Entity>(pool_, EntityFamily(), q);
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->total, 1);

  auto missing = WriteRecord(pool_, EntityFamily(), changed, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot update entity 999: cannot get entity row: " + kNoRows);
  ASSERT_TRUE(Delete(pool_, EntityFamily(), c->id()));
  EXPECT_TRUE(Get<Rurove::model::Entity>(pool_, EntityFamily(), c->id()).error().Is(ErrorKind::NoRows));
  // The number 8 went with its row. The next number is worked out from the rows present, so an
  // emptied store starts at 1 again.
  EXPECT_EQ(GetEntityNextNumber(pool_).value_or(0), 1u);
}

// Compares the family's `known` names with the columns of the live schema. A column added to one
// of these four tables fails here until "table.column" is added to the set.
TEST_P(UserStore, KnownNamesCoverTheJoinedTables) {
  for (const char* table : {"entity", "identity", "identity_group_map", "identity_group"}) {
    auto rows = GetParam() == Backend::SQLite
                    ? pool_.Query(std::string("SELECT name FROM pragma_table_info('") + table + "')")
                    : pool_.Query(
                          "SELECT column_name AS name FROM information_schema.columns "
                          "WHERE table_schema = DATABASE() AND table_name = ?",
                          {Value(table)});
    ASSERT_TRUE(rows) << rows.error().text;
    // Asking for the columns of a table that does not exist gives no rows rather than an error,
    // and the loop below would then pass without checking anything.
    ASSERT_FALSE(rows->empty()) << table;
    for (const Row& r : *rows) {
      auto name = r.required<std::string>("name");
      ASSERT_TRUE(name);
      EXPECT_TRUE(UserFamily(pool_.dialect()).known.contains(std::string(table) + "." + *name)) << *name;
    }
  }
}

// TEST_P only defines the tests; this line supplies the backends that GetParam returns, and
// without it none of them would run.
DATASTORE_INSTANTIATE_STORE_TEST(UserStore);

}  // namespace
}  // namespace datastore
