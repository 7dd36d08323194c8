/*
 * Tests user groups through the generic `WriteRecord`, `Get`, `List` and `Delete` with
 * `UserGroupFamily()`, along with the soft delete and the lookup by code. The fixture's `create`
 * and `read` wrap the generic calls, and its `stored_` helpers look at columns directly, since a
 * read shows neither a NULL pid nor `deleted_at`. Expected messages are mostly built with `G` and
 * compared whole, so a field that turns up unasked fails a test too.
 */
#include "datastore/usergroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Query;
using Rurove::model::UserGroup;
using ::testing::ElementsAre;
using testing::EqualsProto;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kNoRows(kNoRowsText);

// The same arguments give equal messages, so `G` serves both as input and as the expected result
// once the id is set. The description is taken from `g.name()`, because `name` has been moved from
// by then.
UserGroup G(std::string code, std::string name, std::uint32_t parent_id = 0) {
  UserGroup g;
  g.set_code(std::move(code));
  g.set_name(std::move(name));
  g.set_description("about " + g.name());
  g.set_parent_id(parent_id);
  return g;
}

// Sorting by id gives the order of creation, which lets tests address `data[2]` or list codes in
// order. The limit of 100 is well above the number of groups a test creates.
Query all_by_id() {
  Query q;
  q.set_limit(100);
  q.add_sorters()->set_property("identity_group.id");
  return q;
}

std::vector<std::string> codes(const Page<UserGroup>& p) {
  std::vector<std::string> out;
  for (const auto& g : p.data) out.push_back(g.code());
  return out;
}

class UserGroupStore : public testing::StoreTest {
 protected:
  // Without an id argument `WriteRecord` inserts. On failure the test is marked as failed but goes
  // on with an empty group, whose id is 0.
  UserGroup create(UserGroup g) {
    auto r = WriteRecord(pool_, UserGroupFamily(), std::move(g));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : UserGroup{};
  }

  UserGroup read(std::uint32_t id) {
    auto r = Get<Rurove::model::UserGroup>(pool_, UserGroupFamily(), id);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : UserGroup{};
  }

  // The stored pid (nullopt for NULL) and deleted_at of a group.
  std::optional<std::uint32_t> stored_pid(std::uint32_t id) {
    auto row = pool_.QueryRow("SELECT pid FROM identity_group WHERE id = ?", {id});
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return std::nullopt;
    auto pid = row->get<std::uint32_t>("pid");
    EXPECT_TRUE(pid) << pid.error().text;
    return pid ? *pid : std::nullopt;
  }
  // Works like `stored_pid`, and is the only way here to see `deleted_at`.
  std::optional<DateTime> stored_deleted_at(std::uint32_t id) {
    auto row = pool_.QueryRow("SELECT deleted_at FROM identity_group WHERE id = ?", {id});
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return std::nullopt;
    auto t = row->get<DateTime>("deleted_at");
    EXPECT_TRUE(t) << t.error().text;
    return t ? *t : std::nullopt;
  }

  // A person (entity and identity rows) for the membership table.
  std::uint32_t person(const std::string& code, std::uint32_t number) {
    const DateTime now{std::chrono::seconds{1700000000}};
    auto e = pool_.Exec(
        "INSERT INTO entity (type, sync, code, number, created_at, updated_at) "
        "VALUES (1, 0, ?, ?, ?, ?)",
        {code, number, now, now});
    EXPECT_TRUE(e) << e.error().text;
    if (!e) return 0;
    const auto id = static_cast<std::uint32_t>(e->last_insert_id);
    auto i = pool_.Exec("INSERT INTO identity (id, gender, enabled, type) VALUES (?, 0, 1, 1)", {id});
    EXPECT_TRUE(i) << i.error().text;
    return id;
  }
};

TEST_P(UserGroupStore, ATopGroupHasNoParentAndAChildReadsItsParentOneLevelDeep) {
  UserGroup top = create(G("TOP", "Top"));
  ASSERT_NE(top.id(), 0u);
  EXPECT_EQ(stored_pid(top.id()), std::nullopt) << "parent_id 0 is stored as NULL";
  UserGroup mid = create(G("MID", "Middle", top.id()));
  UserGroup leaf = create(G("LEAF", "Leaf", mid.id()));
  EXPECT_EQ(stored_pid(leaf.id()), mid.id());

  // `want_top` has no `parent` at all, so an empty `parent` left in the message by the join would
  // fail here.
  UserGroup want_top = G("TOP", "Top");
  want_top.set_id(top.id());
  EXPECT_THAT(read(top.id()), EqualsProto(want_top));

  // The parent carries its own parent_id, never a grandparent.
  UserGroup want_leaf = G("LEAF", "Leaf", mid.id());
  want_leaf.set_id(leaf.id());
  *want_leaf.mutable_parent() = G("MID", "Middle", top.id());
  // Set after the assignment above, which replaces the whole `parent` and would wipe an id set
  // earlier.
  want_leaf.mutable_parent()->set_id(mid.id());
  EXPECT_THAT(read(leaf.id()), EqualsProto(want_leaf));

  auto page = List<Rurove::model::UserGroup>(pool_, UserGroupFamily(), all_by_id());
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->data.size(), 3u);
  // Third by id, so this is LEAF; a list must carry the parent just as a single read does.
  EXPECT_THAT(page->data[2], EqualsProto(want_leaf));
  EXPECT_FALSE(page->data[0].has_parent());
}

TEST_P(UserGroupStore, RemovingAParentLeavesItsChildrenWithTheOldParentIdAndNoParent) {
  UserGroup top = create(G("TOP", "Top"));
  UserGroup parent = create(G("P", "Parent", top.id()));
  UserGroup a = create(G("A", "Child a", parent.id()));
  UserGroup b = create(G("B", "Child b", parent.id()));
  // Someone has to be a member of the group, or the count of memberships after the delete would
  // prove nothing.
  const std::uint32_t who = person("E1", 1);
  ASSERT_TRUE(
      pool_.Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)", {who, parent.id()}));

  ASSERT_TRUE(Delete(pool_, UserGroupFamily(), parent.id()));

  auto gone = Get<Rurove::model::UserGroup>(pool_, UserGroupFamily(), parent.id());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(gone.error().text, "cannot get user group row: " + kNoRows);
  // `parent_id` still names the deleted group, while the join finds no row for it, so the number
  // stays and `parent` goes.
  for (const UserGroup& child : {a, b}) {
    UserGroup r = read(child.id());
    EXPECT_EQ(r.parent_id(), parent.id()) << child.code();
    EXPECT_FALSE(r.has_parent()) << child.code();
  }
  auto page = List<Rurove::model::UserGroup>(pool_, UserGroupFamily(), all_by_id());
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_THAT(codes(*page), ElementsAre("TOP", "A", "B"));
  for (const UserGroup& g : page->data) EXPECT_FALSE(g.has_parent()) << g.code();

  // The memberships went with the group; the person stays.
  auto members = pool_.QueryRow("SELECT count(*) AS n FROM identity_group_map");
  ASSERT_TRUE(members) << members.error().text;
  EXPECT_EQ(members->required<std::int64_t>("n").value_or(-1), 0);
  auto people = pool_.QueryRow("SELECT count(*) AS n FROM identity WHERE id = ?", {who});
  ASSERT_TRUE(people) << people.error().text;
  EXPECT_EQ(people->required<std::int64_t>("n").value_or(-1), 1);

  EXPECT_TRUE(Delete(pool_, UserGroupFamily(), parent.id())) << "a missing id succeeds";
}

TEST_P(UserGroupStore, LookupByCodeMatchesTheWholeCodeOnly) {
  // Codes with the LIKE wildcards among them, and codes those wildcards would match.
  std::map<std::string, std::uint32_t> ids;
  for (const char* code : {"A_C", "ABC", "AXC", "A%C", "A%%C", "100%", "1000", "%"}) {
    ids[code] = create(G(code, code)).id();
  }
  // With its own group gone, looking up "%" must find nothing, though as a LIKE pattern it would
  // match the seven groups left.
  ASSERT_TRUE(Delete(pool_, UserGroupFamily(), ids["%"]));  // "%" alone must not reach the others either
  ids.erase("%");

  struct Case {
    std::string code;
    std::optional<std::string> finds;  // nullopt: no group
  };
  // Among the codes that find nothing, several would match as LIKE patterns: "_BC" would reach
  // ABC, "10_0" would reach 1000, and "A__C" would reach A%%C. "A_C" must give its own group and
  // not ABC or AXC.
  const Case cases[] = {
      {"A_C", "A_C"},         {"ABC", "ABC"},         {"A%C", "A%C"},      {"A%%C", "A%%C"},     {"100%", "100%"},
      {"1000", "1000"},       {"%", std::nullopt},    {"_", std::nullopt}, {"A%", std::nullopt}, {"_BC", std::nullopt},
      {"A__C", std::nullopt}, {"10_0", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = GetUserGroupIDByCode(pool_, c.code);
    if (c.finds) {
      ASSERT_TRUE(id) << c.code << ": " << id.error().text;
      EXPECT_EQ(*id, ids[*c.finds]) << c.code;
    } else {
      // `*id` is read only when the assertion fails, which is when there is a value.
      ASSERT_FALSE(id) << c.code << " found group " << *id;
      EXPECT_TRUE(id.error().Is(ErrorKind::NoRows)) << c.code;
      EXPECT_EQ(id.error().text, "cannot get identity group row: " + kNoRows) << c.code;
    }
  }
}

TEST_P(UserGroupStore, DeletedAtIsWrittenAsTheEpochWhenAbsentAndNeverRead) {
  const DateTime epoch{};
  UserGroup g = create(G("G", "g"));
  EXPECT_EQ(stored_deleted_at(g.id()), epoch);

  UserGroup marked = G("G", "g");
  marked.mutable_deleted_at()->set_seconds(1600000000);
  // The 500 nanoseconds are there to be dropped: the stored value comes back as the whole second
  // 1600000000.
  marked.mutable_deleted_at()->set_nanos(500);
  ASSERT_TRUE(WriteRecord(pool_, UserGroupFamily(), marked, g.id()));
  EXPECT_EQ(stored_deleted_at(g.id()), DateTime{std::chrono::seconds{1600000000}});
  EXPECT_FALSE(read(g.id()).has_deleted_at());

  ASSERT_TRUE(WriteRecord(pool_, UserGroupFamily(), G("G", "g"), g.id()));
  EXPECT_EQ(stored_deleted_at(g.id()), epoch) << "an update without it writes the epoch again";

  // The soft delete stamps the row and changes nothing else; the group is still listed.
  ASSERT_TRUE(DeleteSoftUserGroup(pool_, g.id()));
  auto stamp = stored_deleted_at(g.id());
  ASSERT_TRUE(stamp.has_value());
  // The exact time is unknown to the test, so it only asks for a stamp later than the fixed one
  // used above; the epoch would fail.
  EXPECT_GT(*stamp, DateTime{std::chrono::seconds{1600000000}});
  // `want` has no `deleted_at`, so the comparison shows both that the other fields are untouched
  // and that the stamp is not read.
  UserGroup want = G("G", "g");
  want.set_id(g.id());
  EXPECT_THAT(read(g.id()), EqualsProto(want));
  auto page = List<Rurove::model::UserGroup>(pool_, UserGroupFamily(), all_by_id());
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_THAT(page->data[0], EqualsProto(want));
  EXPECT_TRUE(DeleteSoftUserGroup(pool_, g.id() + 50)) << "a missing id succeeds";
}

TEST_P(UserGroupStore, UpdateWritesTheGivenIdAndReportsFailures) {
  UserGroup a = create(G("A", "a"));
  UserGroup b = create(G("B", "b"));

  UserGroup changed = G("A2", "a2", b.id());
  changed.set_id(b.id());  // the record's id is not what is updated
  *changed.mutable_parent() = G("IGNORED", "ignored");
  auto r = WriteRecord(pool_, UserGroupFamily(), changed, a.id());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->id(), a.id());
  EXPECT_EQ(read(a.id()).code(), "A2");
  // The parent comes from the join on `parent_id`, so it is B; the "IGNORED" parent in the message
  // was not written anywhere.
  EXPECT_EQ(read(a.id()).parent().code(), "B");
  EXPECT_EQ(read(b.id()).code(), "B");

  // Only two groups exist, so an id 100 further on has no row. The error nests the read's message
  // inside the update's.
  auto missing = WriteRecord(pool_, UserGroupFamily(), G("X", "x"), a.id() + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text,
            "cannot update user group " + std::to_string(a.id() + 100) + ": cannot get user group row: " + kNoRows);

  // No id is given, so this is an insert, and code "B" is still held by `b`.
  auto dup = WriteRecord(pool_, UserGroupFamily(), G("B", "again"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::Unique)) << dup.error().text;
  EXPECT_THAT(dup.error().text, StartsWith("cannot create user group: "));

  // A group may name itself as parent; the store does not check.
  ASSERT_TRUE(WriteRecord(pool_, UserGroupFamily(), G("B", "b", b.id()), b.id()));
  // The join matches the row with itself, and reading stops after that one level, so a group that
  // is its own parent does not cause a loop.
  UserGroup self = read(b.id());
  EXPECT_EQ(self.parent_id(), b.id());
  EXPECT_EQ(self.parent().id(), b.id());
}

TEST_P(UserGroupStore, SearchMatchesCodeOrNameButNotTheParent) {
  UserGroup north = create(G("NORTH", "Northern sites"));
  create(G("N1", "Plant one", north.id()));
  create(G("S1", "North yard"));
  create(G("S2", "South yard"));
  auto search = [&](std::string text) {
    Query q = all_by_id();
    Filter* f = q.add_filters();
    f->set_property("#search");
    f->set_value(std::move(text));
    auto r = List<Rurove::model::UserGroup>(pool_, UserGroupFamily(), q);
    EXPECT_TRUE(r) << r.error().text;
    return r ? codes(*r) : std::vector<std::string>{};
  };
  // Case does not matter: "north" finds the code NORTH and the name "North yard". N1 is left out
  // although its parent is NORTH, because the parent's columns are joined but not searched.
  EXPECT_THAT(search("north"), UnorderedElementsAre("NORTH", "S1"));
  // One match by code alone: the name of N1, "Plant one", does not contain the text.
  EXPECT_THAT(search("N1"), ElementsAre("N1"));
  EXPECT_THAT(search("yard"), UnorderedElementsAre("S1", "S2"));
}

// Supplies the parameters without which the TEST_P bodies above would not run.
DATASTORE_INSTANTIATE_STORE_TEST(UserGroupStore);

}  // namespace
}  // namespace datastore
