/*
 * Runs the passes of Record between two in-memory stores: a queue whose rows are changes, and a
 * target that receives them. A pass reads its lists, matches a change to a target row by code,
 * writes to the target, and then consumes the change by deleting or expiring its queue row. The
 * tests read the outcome from the call logs of both stores, from the target's rows, from the
 * returned error and from the captured log. Ids tell the stores apart: queue rows count from 1,
 * while several tests start the target at 8, 20 or 30.
 */
#include "pkg/sync/record/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/sync/testing.h"

namespace syncer::record {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Memory;

// The first name is what the tests vary, since it also carries the delete marker; the other fields
// are fixed so that a test can see which of them reach the target.
rm::User change(std::string code, std::string name) {
  rm::User u;
  u.set_code(std::move(code));
  u.set_name_first(std::move(name));
  u.set_name_last("Ruiz");
  u.set_number(11);
  u.set_enabled(true);
  u.mutable_date_start()->set_seconds(1000);
  return u;
}

rm::UserGroup group_change(std::string code, std::string name, std::string parent_code = "",
                           std::string parent_name = "") {
  rm::UserGroup g;
  g.set_code(std::move(code));
  g.set_name(std::move(name));
  // The parent message is created only when one of its fields is given, so a group without a
  // parent has none set rather than an empty one.
  if (!parent_code.empty() || !parent_name.empty()) {
    g.mutable_parent()->set_code(std::move(parent_code));
    g.mutable_parent()->set_name(std::move(parent_name));
  }
  return g;
}

TEST(RecordUsers, OnlyTheExactMarkerDeletes) {
  Memory queue("record"), target;
  target.users.next_id = 20;
  for (const char* code : {"C1", "C2", "C3"}) target.users.Add(change(code, "Old"));  // 20, 21, 22
  // These four get queue ids 1 to 4. C1 to C3 exist in the target as 20 to 22, so an id in an
  // expected text shows which store it came from.
  queue.users.Add(change("C1", "delete"));
  queue.users.Add(change("C2", "Delete"));
  queue.users.Add(change("C3", "deletex"));
  queue.users.Add(change("C4", "delete"));  // nothing to delete: logged and consumed

  testing::LogCapture log;
  ASSERT_TRUE(Record(queue, target).SyncUsers());
  EXPECT_TRUE(log.Has("Delete id 20, code C1")) << log.Text();
  // There is no target row to name here, so the id in the message is the queue's 4; the delete of
  // C1 above reports the target's 20.
  EXPECT_TRUE(log.Has("Delete does not exist id 4, code C4")) << log.Text();
  // The name logged is the one the target held before the update; the new name, "Delete", appears
  // only in the row.
  EXPECT_TRUE(log.Has("Update id 21, code C2, name Old")) << log.Text();
  EXPECT_THAT(target.Writes(), ElementsAre("ExpireUser 20", "UpdateUser C2", "UpdateUser C3"));
  EXPECT_EQ(target.users.rows.at(21).name_first(), "Delete");
  EXPECT_EQ(target.users.rows.at(22).name_first(), "deletex");
  // Consuming a user change means expiring its queue row. The fourth is consumed too, although it
  // caused no write to the target.
  EXPECT_THAT(queue.Writes(), ElementsAre("ExpireUser 1", "ExpireUser 2", "ExpireUser 3", "ExpireUser 4"));
}

TEST(RecordUsers, TwoChangesOfOneCodeApplyInOrderAndOnlyEightFieldsTravel) {
  Memory queue("record"), target;
  rm::User first = change("C1", "Ana");
  first.add_groups_id(4);
  first.set_id_card("CARD");
  first.set_type(rm::VISIT);
  first.set_comments("not copied");
  queue.users.Add(first);
  // The second change must find the row that the first one created in this same pass. If it did
  // not, the target would get a second SetUser and hold two rows for C1.
  queue.users.Add(change("C1", "Eva"));

  ASSERT_TRUE(Record(queue, target).SyncUsers());
  EXPECT_THAT(target.Writes(), ElementsAre("SetUser C1", "UpdateUser C1"));
  ASSERT_EQ(target.users.rows.size(), 1u);
  const rm::User& u = target.users.rows.at(1);
  EXPECT_EQ(u.name_first(), "Eva");
  EXPECT_EQ(u.number(), 11u);
  EXPECT_EQ(u.date_start().seconds(), 1000);
  // From here down the fields were set on the first change only. Neither the create nor the later
  // update carried them over, so they keep their defaults, and VISIT arrives as the unknown type.
  EXPECT_THAT(u.groups_id(), IsEmpty());
  EXPECT_EQ(u.id_card(), "");
  EXPECT_EQ(u.type(), rm::UNKNOWN_UserType);
  EXPECT_EQ(u.comments(), "");
}

TEST(RecordUsers, AFailedChangeStaysQueuedAndTheRestGoOn) {
  Memory queue("record"), target;
  queue.users.Add(change("C1", "Ana"));
  queue.users.Add(change("C2", "Eva"));
  target.Fail("SetUser C1");
  auto s = Record(queue, target).SyncUsers();
  ASSERT_FALSE(s);
  // A collected failure ends with a newline; compare the list failures below, which come back
  // without one.
  EXPECT_EQ(s.error().text(), "SyncUsers: SetUser failed\n");
  // Only C2 is consumed. Row 1 keeps its place in the queue because its write failed.
  EXPECT_THAT(queue.Writes(), ElementsAre("ExpireUser 2"));
}

TEST(RecordUsers, AFailedConsumeEndsThePassWithWhatWasCollected) {
  Memory queue("record"), target;
  queue.users.Add(change("C1", "Ana"));
  queue.users.Add(change("C2", "Eva"));
  queue.users.Add(change("C3", "Luz"));
  target.Fail("SetUser C1");
  queue.Fail("ExpireUser 2");
  auto s = Record(queue, target).SyncUsers();
  ASSERT_FALSE(s);
  // The failure that ended the pass comes first and the ones collected before it follow, so the
  // text is not in order of occurrence.
  EXPECT_EQ(s.error().text(), "SyncUsers: ExpireUser failed\nSyncUsers: SetUser failed\n");
  // The log includes failed calls, hence SetUser C1. C2 was written before its consume failed, so
  // it is in the target and still in the queue.
  EXPECT_THAT(target.Writes(), ElementsAre("SetUser C1", "SetUser C2"));  // C3 untouched
}

TEST(RecordUsers, EveryListReadEndsThePass) {
  // The first word picks the store and the rest is the operation to fail: "target GetUserGroups"
  // makes GetUserGroups fail on the target. The user pass reads the target's groups as well as its
  // users.
  for (const char* failing : {"source GetUsers", "target GetUsers", "target GetUserGroups"}) {
    SCOPED_TRACE(failing);
    Memory queue("record"), target;
    queue.users.Add(change("C1", "Ana"));
    const std::string what(failing);
    (what.starts_with("source") ? queue : target).Fail(what.substr(what.find(' ') + 1));
    auto s = Record(queue, target).SyncUsers();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "SyncUsers: " + what.substr(what.find(' ') + 1) + " failed");
    // The lists are read before the first write, so a failed read leaves both stores as they were.
    EXPECT_THAT(target.Writes(), IsEmpty());
    EXPECT_THAT(queue.Writes(), IsEmpty());
  }
}

TEST(RecordGroups, AParentCreatedEarlierIsFoundALaterOneLeavesTheChangeQueued) {
  Memory queue("record"), target;
  target.user_groups.next_id = 30;
  queue.user_groups.Add(group_change("P", "Parent"));
  queue.user_groups.Add(group_change("G1", "One", "P", "Parent"));
  // Q is third in line behind its own child: when G2 is handled, Q is not yet in the target, and
  // the pass does not come back to G2 after creating it.
  queue.user_groups.Add(group_change("G2", "Two", "Q", "Later parent"));
  queue.user_groups.Add(group_change("Q", "Later parent"));

  auto s = Record(queue, target).SyncUserGroups();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Group G2 has no parent Later parent\n");
  EXPECT_THAT(target.Writes(), ElementsAre("SetUserGroup P", "SetUserGroup G1", "SetUserGroup Q"));
  // P was created as 30 and G1 as 31, so the parent named by code in the change has become the
  // target's own id.
  EXPECT_EQ(target.user_groups.rows.at(31).parent_id(), 30u);
  // Id 3, the change for G2, is absent and therefore still queued.
  EXPECT_THAT(queue.Writes(), ElementsAre("DeleteSoftUserGroup 1", "DeleteSoftUserGroup 2", "DeleteSoftUserGroup 4"));
}

TEST(RecordGroups, DeleteMarkerAndAFailedUpdateEndingThePass) {
  Memory queue("record"), target;
  target.user_groups.next_id = 30;
  target.user_groups.Add(group_change("A", "Old"));  // 30
  target.user_groups.Add(group_change("B", "Old"));  // 31
  queue.user_groups.Add(group_change("A", "delete"));
  // The missing parent is only collected and the pass goes on to B. The failed update of B then
  // ends it, so C is not tried.
  queue.user_groups.Add(group_change("N", "New", "MISSING", "Nowhere"));
  queue.user_groups.Add(group_change("B", "Renamed"));
  queue.user_groups.Add(group_change("C", "Never reached"));
  target.Fail("UpdateUserGroup");
  auto s = Record(queue, target).SyncUserGroups();
  ASSERT_FALSE(s);
  // As in the user pass, the ending failure precedes the collected one.
  EXPECT_EQ(s.error().text(), "SyncUserGroups: UpdateUserGroup failed\nGroup N has no parent Nowhere\n");
  EXPECT_THAT(target.Writes(), ElementsAre("DeleteSoftUserGroup 30", "UpdateUserGroup B"));
  // Only the delete of A was completed. The changes for N, B and C remain queued.
  EXPECT_THAT(queue.Writes(), ElementsAre("DeleteSoftUserGroup 1"));
}

TEST(RecordPhotos, APersonTheTargetLacksIsConsumedWithoutAWrite) {
  Memory queue("record"), target;
  rm::User known = change("C1", "Ana");
  target.photos.next_id = 8;
  target.photos.Add(known);
  // Add took its own copy, so the target's photo stays without a thumbnail and only the queued one
  // has it.
  known.set_thumbnail("png");
  queue.photos.Add(known);
  queue.photos.Add(change("C9", "Nobody"));

  testing::LogCapture log;
  ASSERT_TRUE(Record(queue, target).SyncUserPhotos());
  // The photo pass does not create: with no target photo for C9 it logs the queue's id 2 and
  // consumes the change.
  EXPECT_TRUE(log.Has("Create can't id 2, code C9, name Nobody")) << log.Text();
  EXPECT_TRUE(log.Has("Update id 8, code C1, name Ana")) << log.Text();
  EXPECT_THAT(target.Writes(), ElementsAre("UpdateUserPhoto C1"));
  EXPECT_EQ(target.photos.rows.at(8).thumbnail(), "png");
  EXPECT_THAT(queue.Writes(), ElementsAre("DeleteUserPhoto 1", "DeleteUserPhoto 2"));
}

TEST(RecordPhotos, TheFirstFailureEndsThePass) {
  Memory queue("record"), target;
  target.photos.Add(change("C1", "Ana"));
  queue.photos.Add(change("C1", "delete"));
  queue.photos.Add(change("C1", "Eva"));
  // The failure is set on the target alone. The queue consumes photos through an operation of the
  // same name, which would still work.
  target.Fail("DeleteUserPhoto");
  auto s = Record(queue, target).SyncUserPhotos();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "SyncPhotos: DeleteUserPhoto failed");
  // Neither change is consumed: unlike a failed user create, a failed photo write stops the pass
  // at once.
  EXPECT_THAT(queue.Writes(), IsEmpty());
}

TEST(RecordOthers, TheEmptyPassesAnswerNoError) {
  Memory queue("record"), target;
  // If the device group pass did read the queue, this failure would surface as an error.
  queue.Fail("GetDeviceGroups");
  Record r(queue, target);
  EXPECT_TRUE(r.SyncDeviceGroups());
  EXPECT_TRUE(r.SyncDevices());
  EXPECT_TRUE(r.SyncAccessLevels());
  EXPECT_TRUE(r.SyncUserCompanies());
  EXPECT_TRUE(r.SyncUserCompanyCategories());
  EXPECT_TRUE(r.SyncUserCompanyContracts());
  EXPECT_TRUE(r.SyncUserCompanyPlaces());
  EXPECT_TRUE(r.SyncPrintCards());
  // The full call log is compared, not just the writes, so a read would also fail the test.
  EXPECT_THAT(queue.calls, IsEmpty());
  EXPECT_THAT(target.calls, IsEmpty());
}

}  // namespace
}  // namespace syncer::record
