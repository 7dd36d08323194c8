/*
 * Exercises the device and device group functions through pool_, the executor of the test fixture,
 * with the backend as the test parameter. Rows are made by the Group and Dev builders and stored
 * through fixture helpers, which record a failure and return an empty message instead of stopping
 * the test. The tests read back through the public functions and turn to raw SQL where a stamp has
 * to be forced or a NULL has to be told from a zero. Error texts are compared whole where a row or
 * group is missing, and by prefix where a database constraint refused the statement.
 */
#include "datastore/device.h"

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

using Rurove::model::Device;
using Rurove::model::DeviceGroup;
using Rurove::model::Query;
using testing::Backend;
using ::testing::ElementsAre;
using testing::EqualsProto;
using ::testing::StartsWith;

// A std::string, so that it can be joined to string literals with +.
const std::string kNoRows(kNoRowsText);

DeviceGroup Group(std::string code, std::string name, std::uint32_t parent_id = 0) {
  DeviceGroup g;
  g.set_code(std::move(code));
  g.set_name(std::move(name));
  // Read back from the message because the name argument has already been moved from.
  g.set_description("about " + g.name());
  g.set_parent_id(parent_id);
  return g;
}

// The code also goes into the name and the serial number, so devices with different codes differ
// in all three. last_connection is left unset, so a device built here starts offline unless the
// test adds a stamp.
Device Dev(std::string code, std::uint32_t group_id = 0) {
  Device d;
  d.set_group_id(group_id);
  d.set_code(code);
  d.set_name("Terminal " + code);
  d.set_serial_number("SN-" + code);
  d.set_credential("cred");
  d.set_description("at the gate");
  d.set_connection(Rurove::model::CONNECTION_IP);
  d.set_driver(Rurove::model::DRIVER_SUPREMA);
  d.set_ip("10.0.0.7");
  d.set_port(51211);
  d.set_timezone("Europe/Madrid");
  d.set_in_out(Rurove::model::INOUT_IN);
  d.set_type(Rurove::model::ATTENDANCE_ACCESS);
  return d;
}

// Sorting by id returns devices in the order they were created, which the checks by position rely
// on. The limit of 100 is far above the number of rows a test makes.
Query all_by_id() {
  Query q;
  q.set_limit(100);
  q.add_sorters()->set_property("device.id");
  return q;
}

class DeviceStore : public testing::StoreTest {
 protected:
  // Uses EXPECT and a fallback value because the ASSERT macros of gtest need a function returning
  // void. After a failure the caller goes on with an empty group whose id is 0.
  DeviceGroup group(DeviceGroup g) {
    auto r = WriteRecord(pool_, DeviceGroupFamily(), std::move(g));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : DeviceGroup{};
  }
  Device device(Device d) {
    // Passing nullopt as the id makes this a create, so the returned message carries the new id.
    auto r = CreateOrUpdateDevice(pool_, std::move(d), std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Device{};
  }
  Device read(std::uint32_t id) {
    auto r = GetDevice(pool_, id);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Device{};
  }

  // The database's own clock, which the online flag is computed against.
  DateTime db_now() {
    // Both expressions give UTC in whole seconds, the same basis as the online expressions of the
    // two dialects.
    auto row = pool_.QueryRow(GetParam() == Backend::SQLite ? "SELECT CURRENT_TIMESTAMP AS now"
                                                            : "SELECT UTC_TIMESTAMP() AS now");
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return {};
    auto t = row->required<DateTime>("now");
    EXPECT_TRUE(t) << t.error().text;
    return t ? *t : DateTime{};
  }
};

TEST_P(DeviceStore, OnlineWhileTheLastConnectionIsLessThanTwoHoursOld) {
  struct Case {
    const char* code;
    std::optional<int> age;  // seconds before the database's now; nullopt: never connected
    bool online;
  };
  // The cases sit on both sides of the limit: 7199 s is the last age that counts as online and
  // 7200 s the first that does not. The negative age puts the stamp 600 s in the future, since
  // subtracting -600 adds 600.
  const Case cases[] = {
      {"NEVER", std::nullopt, false}, {"7199", 7199, true}, {"7200", 7200, false},
      {"7201", 7201, false},          {"NOW", 0, true},     {"FUTURE", -600, true},
      {"DAY", 86400, false},
  };
  std::map<std::string, std::uint32_t> ids;
  // The rows are created once; a repeated round only writes new stamps to them.
  for (const Case& c : cases) ids[c.code] = device(Dev(c.code)).id();

  // The stamps are set from the database's clock and read back within the same second of it;
  // when the clock turns over in between, the round is repeated.
  bool settled = false;
  for (int round = 0; round < 5 && !settled; ++round) {
    const DateTime now = db_now();
    for (const Case& c : cases) {
      Value stamp = c.age ? Value(now - std::chrono::seconds{*c.age}) : Value();
      // Set by raw SQL so that only the stamp changes and its age is exact against the database
      // clock read above.
      ASSERT_TRUE(pool_.Exec("UPDATE device SET last_connection = ? WHERE id = ?", {stamp, ids[c.code]}));
    }
    auto page = GetDevices(pool_, all_by_id());
    ASSERT_TRUE(page) << page.error().text;
    std::map<std::string, Device> listed;
    for (const Device& d : page->data) listed[d.code()] = d;
    std::map<std::string, Device> single;
    for (const Case& c : cases) single[c.code] = read(ids[c.code]);
    // Compared after all reads and before any check. Had the clock moved on by one second, the
    // 7199 case would be 7200 s old and rightly offline, so the results of such a round are
    // dropped unchecked.
    if (db_now() != now) continue;
    settled = true;
    for (const Case& c : cases) {
      EXPECT_EQ(listed[c.code].online(), c.online) << c.code << " in the list";
      EXPECT_EQ(single[c.code].online(), c.online) << c.code << " read alone";
      // Tells a device never connected, whose stamp is NULL, from one that is offline because its
      // stamp is old.
      EXPECT_EQ(single[c.code].has_last_connection(), c.age.has_value()) << c.code;
    }
  }
  EXPECT_TRUE(settled) << "the database clock never held still for one round";
}

TEST_P(DeviceStore, AnUpdateKeepsSerialNumberAndCreationAndResetsTheRest) {
  DeviceGroup g = group(Group("G", "Gates"));
  Device sent = Dev("T1", g.id());
  sent.mutable_last_connection()->set_seconds(1700000000);
  // A quarter of a second, there to show that CreateOrUpdateDevice drops the fraction before it
  // writes and replies.
  sent.mutable_last_connection()->set_nanos(250000000);
  sent.set_online(true);  // computed, never stored
  Device created = device(sent);
  ASSERT_NE(created.id(), 0u);
  EXPECT_EQ(created.last_connection().nanos(), 0) << "whole seconds, in the reply too";
  EXPECT_EQ(created.created_at().seconds(), created.updated_at().seconds());
  EXPECT_EQ(created.created_at().nanos(), 0);

  // Stored as written: the reply, with the group as read and the computed flag.
  Device want = created;
  want.set_online(false);  // 1700000000 lies far in the past
  // The device query selects only these three columns of the group, so its description must stay
  // unset here although the stored group has one.
  want.mutable_group()->set_id(g.id());
  want.mutable_group()->set_code("G");
  want.mutable_group()->set_name("Gates");
  EXPECT_THAT(read(created.id()), EqualsProto(want));

  // Put the creation time in the past, so that keeping it shows.
  ASSERT_TRUE(pool_.Exec("UPDATE device SET created_at = ? WHERE id = ?",
                         {DateTime{std::chrono::seconds{1600000000}}, created.id()}));
  // Carries neither a group nor a last connection. An update writes the whole record, so what is
  // unset here is expected to be cleared in the row and not kept.
  Device changed = Dev("T1b");
  changed.set_serial_number("SN-NEW");
  changed.set_name("Renamed");
  changed.set_disabled(true);
  auto updated = CreateOrUpdateDevice(pool_, changed, created.id());
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->serial_number(), "SN-NEW") << "the reply shows the message as sent";
  EXPECT_EQ(updated->id(), 0u) << "an update leaves the message's id as given";
  // The reply must show the creation time taken from the stored row, not a fresh stamp.
  EXPECT_EQ(updated->created_at().seconds(), 1600000000);

  Device stored = read(created.id());
  EXPECT_EQ(stored.serial_number(), "SN-T1") << "the serial number stays as first stored";
  EXPECT_EQ(stored.code(), "T1b");
  EXPECT_EQ(stored.name(), "Renamed");
  EXPECT_TRUE(stored.disabled());
  EXPECT_EQ(stored.group_id(), 0u);
  EXPECT_FALSE(stored.has_group()) << "a device without a group has no group";
  EXPECT_EQ(stored.created_at().seconds(), 1600000000);
  EXPECT_EQ(stored.updated_at().seconds(), updated->updated_at().seconds());
  EXPECT_FALSE(stored.has_last_connection()) << "an update without it clears the stamp";
  EXPECT_FALSE(stored.online());
  // Asked in SQL because the message reads group_id as 0 for a stored NULL and for a stored 0
  // alike.
  auto nulls = pool_.QueryRow(
      "SELECT group_id IS NULL AS g, deleted_at IS NULL AS d FROM device "
      "WHERE id = ?",
      {created.id()});
  ASSERT_TRUE(nulls) << nulls.error().text;
  // value_or(false) makes a column that cannot be read fail the check as well.
  EXPECT_EQ(nulls->required<bool>("g").value_or(false), true);
  EXPECT_EQ(nulls->required<bool>("d").value_or(false), true);

  // No row has an id 100 above the only device created. The expected text shows the nesting: the
  // update's context with the id, then the row's context, then the cause.
  auto missing = CreateOrUpdateDevice(pool_, Dev("X"), created.id() + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text,
            "cannot update device " + std::to_string(created.id() + 100) + ": cannot get device row: " + kNoRows);
  // Only the code collides: the update above renamed the row to T1b but kept its serial number
  // SN-T1, while this device brings SN-T1b.
  auto dup = CreateOrUpdateDevice(pool_, Dev("T1b"), std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::Unique)) << dup.error().text;
  EXPECT_THAT(dup.error().text, StartsWith("cannot create device: "));

  ASSERT_TRUE(DeleteDevice(pool_, created.id()));
  auto gone = GetDevice(pool_, created.id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "cannot get device row: " + kNoRows);
  EXPECT_TRUE(DeleteDevice(pool_, created.id())) << "a missing id succeeds";
}

TEST_P(DeviceStore, TheLastConnectionUpdateBringsADeviceOnline) {
  Device d = device(Dev("T1"));
  // Checked first, so that the later online flag can only come from the update.
  EXPECT_FALSE(read(d.id()).online());
  ASSERT_TRUE(UpdateDeviceLastConnection(pool_, d.id()));
  Device r = read(d.id());
  // The stamp is from this process's clock and the flag from the database's, so this holds unless
  // this process runs two hours or more behind the database.
  EXPECT_TRUE(r.online());
  EXPECT_TRUE(r.has_last_connection());
  EXPECT_TRUE(UpdateDeviceLastConnection(pool_, d.id() + 100)) << "a missing id succeeds";
}

TEST_P(DeviceStore, AGroupInUseCannotBeDeleted) {
  DeviceGroup g = group(Group("G", "Gates"));
  Device d = device(Dev("T1", g.id()));

  // Refused by the foreign key from device to device_group, which surfaces as its own error kind
  // with the group's id in the text.
  auto refused = Delete(pool_, DeviceGroupFamily(), g.id());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::ForeignKey)) << refused.error().text;
  EXPECT_THAT(refused.error().text, StartsWith("cannot delete device group " + std::to_string(g.id()) + ": "));
  // The refused delete must leave both rows as they were: the group can still be read, and the
  // device still joins to it.
  auto still = Get<Rurove::model::DeviceGroup>(pool_, DeviceGroupFamily(), g.id());
  ASSERT_TRUE(still) << still.error().text;
  EXPECT_EQ(read(d.id()).group().code(), "G");

  // The order matters: the group can go only after the last device that refers to it.
  ASSERT_TRUE(DeleteDevice(pool_, d.id()));
  ASSERT_TRUE(Delete(pool_, DeviceGroupFamily(), g.id())) << "free once no device is filed in it";
  auto gone = Get<Rurove::model::DeviceGroup>(pool_, DeviceGroupFamily(), g.id());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(gone.error().text, "cannot get device group row: " + kNoRows);
  EXPECT_TRUE(Delete(pool_, DeviceGroupFamily(), g.id())) << "a missing id succeeds";
}

// A device filed in a group the store does not hold is refused naming the id, on create and on
// update, and nothing is written.
TEST_P(DeviceStore, AGroupThatDoesNotExistIsNamed) {
  // Gives the update round a row to aim at, so that the missing group is the only reason for the
  // refusal.
  Device d = device(Dev("T1"));
  const std::string text = "cannot create device: group_id: no device group has the id 987654";
  // The empty id runs the create path and the second one the update path. Both expect the same
  // text, because the group check wraps its error in the create wording in either case.
  for (std::optional<std::uint32_t> id : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{d.id()}}) {
    auto refused = CreateOrUpdateDevice(pool_, Dev("T2", 987654), id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorKind::Invalid)) << refused.error().text;
    EXPECT_EQ(refused.error().text, text);
  }
  // The code is still T1 and not T2, so the refused update wrote nothing; the total of 1 below
  // shows that the refused create added no row.
  EXPECT_EQ(read(d.id()).code(), "T1");
  auto all = GetDevices(pool_, Rurove::model::Query());
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(all->total, 1);
}

TEST_P(DeviceStore, GroupsReadTheirParentOneLevelDeep) {
  DeviceGroup top = group(Group("TOP", "Top"));
  EXPECT_FALSE(Get<Rurove::model::DeviceGroup>(pool_, DeviceGroupFamily(), top.id())->has_parent());
  // The message would show parent_id 0 for NULL and for 0, so only SQL can tell which of them was
  // stored.
  auto pid = pool_.QueryRow("SELECT pid IS NULL AS n FROM device_group WHERE id = ?", {top.id()});
  ASSERT_TRUE(pid) << pid.error().text;
  EXPECT_EQ(pid->required<bool>("n").value_or(false), true) << "parent_id 0 is stored as NULL";

  DeviceGroup mid = group(Group("MID", "Middle", top.id()));
  DeviceGroup leaf = group(Group("LEAF", "Leaf", mid.id()));
  DeviceGroup want = Group("LEAF", "Leaf", mid.id());
  want.set_id(leaf.id());
  *want.mutable_parent() = Group("MID", "Middle", top.id());
  // Set after the assignment, which replaces the whole submessage. The expected parent carries its
  // own parent_id, the id of TOP, but no parent message, since the query joins one level only.
  want.mutable_parent()->set_id(mid.id());
  auto r = Get<Rurove::model::DeviceGroup>(pool_, DeviceGroupFamily(), leaf.id());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(*r, EqualsProto(want));

  // The parent removed: the child keeps parent_id and has no parent.
  ASSERT_TRUE(Delete(pool_, DeviceGroupFamily(), mid.id()));
  Query q;
  q.set_limit(10);
  // With MID deleted, ordering by id leaves TOP at index 0 and LEAF at index 1.
  q.add_sorters()->set_property("device_group.id");
  auto page = List<Rurove::model::DeviceGroup>(pool_, DeviceGroupFamily(), q);
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->data[1].code(), "LEAF");
  // The delete succeeds although LEAF still refers to MID, and the pid then points at no row: the
  // number stays while the left join finds nothing to fill parent with.
  EXPECT_EQ(page->data[1].parent_id(), mid.id());
  EXPECT_FALSE(page->data[1].has_parent());

  // Itself as parent is stored and read back; an update sets the message's id.
  DeviceGroup self = Group("LEAF", "Leaf", leaf.id());
  auto u = WriteRecord(pool_, DeviceGroupFamily(), self, leaf.id());
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->id(), leaf.id());
  r = Get<Rurove::model::DeviceGroup>(pool_, DeviceGroupFamily(), leaf.id());
  ASSERT_TRUE(r) << r.error().text;
  // The self-join finds the group's own row under the alias parent, so a group can appear as its
  // own parent without any recursion.
  EXPECT_EQ(r->parent().id(), leaf.id());
  EXPECT_EQ(r->parent().code(), "LEAF");

  auto missing = WriteRecord(pool_, DeviceGroupFamily(), Group("X", "x"), leaf.id() + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(missing.error().text, "cannot update device group " + std::to_string(leaf.id() + 100) +
                                      ": cannot get device group row: " + kNoRows);
  // The code TOP is already taken, and the differing name does not help: the insert is refused.
  auto dup = WriteRecord(pool_, DeviceGroupFamily(), Group("TOP", "again"));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().text, StartsWith("cannot create device group: "));
}

TEST_P(DeviceStore, GroupLookupByCodeMatchesTheWholeCodeOnly) {
  std::map<std::string, std::uint32_t> ids;
  // The codes hold the LIKE wildcards % and _ next to codes they would match. Under LIKE, A_C
  // would also find ABC and A%C, and 10% would find both 100% and 1000.
  for (const char* code : {"A_C", "ABC", "A%C", "100%", "1000"}) ids[code] = group(Group(code, code)).id();
  struct Case {
    std::string code;
    std::optional<std::string> finds;
  };
  // The lookups that find nothing are patterns or parts of stored codes, and the empty code, which
  // no group here has.
  const Case cases[] = {{"A_C", "A_C"},        {"ABC", "ABC"},        {"A%C", "A%C"},
                        {"100%", "100%"},      {"%", std::nullopt},   {"A_", std::nullopt},
                        {"_BC", std::nullopt}, {"10%", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    auto id = GetDeviceGroupIDByCode(pool_, c.code);
    if (c.finds) {
      ASSERT_TRUE(id) << c.code << ": " << id.error().text;
      EXPECT_EQ(*id, ids[*c.finds]) << c.code;
    } else {
      // gtest evaluates the streamed part only when the check fails, and that is just when id
      // holds a value to dereference.
      ASSERT_FALSE(id) << c.code << " found group " << *id;
      EXPECT_TRUE(id.error().Is(ErrorKind::NoRows)) << c.code;
      EXPECT_EQ(id.error().text, "cannot get device group row: " + kNoRows) << c.code;
    }
  }
}

TEST_P(DeviceStore, ListSearchesCodeNameAddressAndDescription) {
  DeviceGroup g = group(Group("YARD", "Yard"));
  Device a = Dev("GATE1", g.id());
  a.set_ip("192.168.1.20");
  Device b = Dev("DOOR2");
  b.set_description("canteen");
  Device c = Dev("DOOR3", g.id());
  // Puts the word yard into this device's name, while GATE1 has it only through its group. That
  // separates a match on the device from a match on the joined table.
  c.set_name("Yard door");
  device(a);
  device(b);
  device(c);
  // Sends the text as a filter on #search, which looks through the columns the family lists in its
  // search member, and returns the codes in id order.
  auto search = [&](std::string text) {
    Query q = all_by_id();
    auto* f = q.add_filters();
    f->set_property("#search");
    f->set_value(std::move(text));
    auto r = GetDevices(pool_, q);
    EXPECT_TRUE(r) << r.error().text;
    std::vector<std::string> out;
    if (r)
      for (const auto& d : r->data) out.push_back(d.code());
    return out;
  };
  // Lower-case text finds the upper-case code, so the search ignores case here.
  EXPECT_THAT(search("gate1"), ElementsAre("GATE1"));
  EXPECT_THAT(search("168.1"), ElementsAre("GATE1"));
  EXPECT_THAT(search("canteen"), ElementsAre("DOOR2"));
  EXPECT_THAT(search("yard"), ElementsAre("DOOR3")) << "the group's name is not searched";

  // Scoped to one group (as the device service scopes by the caller's groups).
  Rurove::model::Filter in_group;
  // A column of the joined table under its own name, though the device query selects it under the
  // alias group.id.
  in_group.set_property("device_group.id");
  in_group.set_operator_("=");
  in_group.set_value(std::to_string(g.id()));
  in_group.set_condition("OR");
  auto scoped = GetDevices(pool_, all_by_id(), std::vector{in_group});
  ASSERT_TRUE(scoped) << scoped.error().text;
  // The total counts only devices within the scope: DOOR2, which has no group, is left out of the
  // count as well as the page.
  EXPECT_EQ(scoped->total, 2);
  ASSERT_EQ(scoped->data.size(), 2u);
  EXPECT_EQ(scoped->data[0].code(), "GATE1");
  EXPECT_EQ(scoped->data[1].code(), "DOOR3");
}

// TEST_P only defines the tests; without an instantiation supplying the backends none of them
// would run.
DATASTORE_INSTANTIATE_STORE_TEST(DeviceStore);

}  // namespace
}  // namespace datastore
