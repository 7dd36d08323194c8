/*
 * Checks the store's side of a synchronisation by calling it through the syncer::Data interface,
 * as the engines do, on a database for each backend. The first tests follow users, groups, PINs
 * and photos through creates, updates, stamps and deletes, and look into the tables or the
 * credential notes where the interface does not show the effect. The last one calls nearly the
 * whole interface once and asks only that no answer is a shared refusal. The fixture builds the
 * object under test on the pool of its base class, and small helpers make the records.
 */
#include "datastore/storedata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/credential.h"
#include "datastore/pin.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/user.h"

namespace datastore {
namespace {

namespace rm = Rurove::model;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Whole seconds, rounded down. Taken at 10.9 this gives 10, so a stamp cut to seconds within that
// same second is not earlier than it and the comparisons hold.
std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the engines send: only a limit.
rm::Query everything() {
  rm::Query q;
  // Far more than these tests store, so the lists come back whole.
  q.set_limit(500000);
  return q;
}

// The number is left at 0 on purpose, so the store has to assign one. Groups are given by id and
// must have been created before.
rm::User person(std::string code, std::vector<std::uint32_t> groups) {
  rm::User u;
  u.set_code(std::move(code));
  u.set_name_first("Ana");
  u.set_name_last("Ruiz");
  u.set_enabled(true);
  for (std::uint32_t g : groups) u.add_groups_id(g);
  return u;
}

// The code is needed twice, here and in the name, so it is copied and not moved. The name built
// from it is what a user's group names are compared with.
rm::UserGroup group(std::string code) {
  rm::UserGroup g;
  g.set_code(code);
  g.set_name("Group " + code);
  return g;
}

// Adds the object under test to the shared store fixture and lives by its order: made once the
// pool is there, gone before the pool is.
class StoreDataTest : public testing::StoreTest {
 protected:
  void SetUpStore() override { own_.emplace(pool_); }
  void TearDown() override {
    // The object only refers to the pool, so it is dropped before the base class takes its
    // database down.
    own_.reset();
    StoreTest::TearDown();
  }

  // Handed out as the interface type, so the tests make virtual calls and can use only what a
  // synchronisation can.
  syncer::Data& own() { return *own_; }

  // Reads one time for one id; the query must name its column t and take the id as its only
  // parameter. An empty answer means either SQL NULL or a failed read, and a failed read is also
  // recorded as a test failure.
  std::optional<DateTime> stamp(const std::string& sql, std::uint32_t id) {
    auto row = pool_.QueryRow(sql, {Value(id)});
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return std::nullopt;
    auto t = row->get<DateTime>("t");
    EXPECT_TRUE(t) << t.error().text;
    return t ? *t : std::nullopt;
  }

  std::optional<StoreData> own_;
};

TEST_P(StoreDataTest, UsersAndGroupsGoThroughTheInterfaceWithTheirMemberships) {
  EXPECT_EQ(own().Type(), "internal");

  auto sales = own().SetUserGroup(group("SALES"));
  auto stock = own().SetUserGroup(group("STOCK"));
  ASSERT_TRUE(sales) << sales.error().text();
  ASSERT_TRUE(stock) << stock.error().text();
  EXPECT_NE(sales->id(), 0u);

  auto ana = own().SetUser(person("E001", {sales->id()}));
  ASSERT_TRUE(ana) << ana.error().text();
  EXPECT_NE(ana->id(), 0u);
  EXPECT_NE(ana->number(), 0u);  // a number of 0 gets the next free one
  EXPECT_EQ(ana->code(), "E001");

  // The memberships become exactly the record's groups.
  auto moved = own().UpdateUser(person("E001", {stock->id()}), ana->id());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->id(), ana->id());
  auto users = own().GetUsers(everything());
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->total, 1);
  EXPECT_EQ(users->data[0].code(), "E001");
  // The match is exact, so the earlier membership in SALES must be gone and not merely joined by
  // STOCK.
  EXPECT_THAT(users->data[0].groups_id(), ElementsAre(stock->id()));
  EXPECT_THAT(users->data[0].groups_name(), ElementsAre("Group STOCK"));

  // The lookup of the earlier PIN finds no such user and lets that pass, so the error seen here is
  // the one from the write.
  auto nobody = own().UpdateUser(person("E404", {}), 4242);
  ASSERT_FALSE(nobody);
  EXPECT_THAT(nobody.error().text(), StartsWith("cannot update user 4242: "));

  // Expiry and the soft delete stamp now and keep the records.
  const std::int64_t before = now_seconds();
  ASSERT_TRUE(own().ExpireUser(ana->id()));
  ASSERT_TRUE(own().DeleteSoftUserGroup(sales->id()));
  auto end = stamp("SELECT date_end AS t FROM entity WHERE id = ?", ana->id());
  ASSERT_TRUE(end);
  EXPECT_GE(end->time_since_epoch().count(), before);
  auto deleted = stamp("SELECT deleted_at AS t FROM identity_group WHERE id = ?", sales->id());
  ASSERT_TRUE(deleted);
  EXPECT_GE(deleted->time_since_epoch().count(), before);
  auto groups = own().GetUserGroups(everything());
  ASSERT_TRUE(groups) << groups.error().text();
  // Still two: a group that was only marked as deleted stays in the list.
  EXPECT_EQ(groups->total, 2);

  // Hard deletes remove them.
  ASSERT_TRUE(own().DeleteUser(ana->id()));
  // Deletes the group that was marked above, which shows that the mark does not stand in the way
  // of the real delete.
  ASSERT_TRUE(own().DeleteUserGroup(sales->id()));
  users = own().GetUsers(everything());
  groups = own().GetUserGroups(everything());
  // Both lists are checked before either is used, since reading a failed result is not allowed.
  ASSERT_TRUE(users && groups);
  EXPECT_EQ(users->total, 0);
  ASSERT_EQ(groups->total, 1);
  EXPECT_EQ(groups->data[0].code(), "STOCK");
}

// A synchronisation is a site job: the PIN it brings or changes is noted for the operator, one
// note a person, and a write that keeps the PIN keeps the note it had.
TEST_P(StoreDataTest, APinASynchronisationWritesIsTheOperatorsAndKeptUnchanged) {
  // Collects the PIN notes of one person as a map from PIN key to writer. Notes for other
  // credentials are filtered out, so comparing the whole map also shows that no old PIN note was
  // left.
  auto pins = [&](std::uint32_t id) {
    std::map<std::string, std::uint32_t> out;
    auto writers = GetCredentialWriters(pool_, id);
    EXPECT_TRUE(writers) << writers.error().text;
    if (writers)
      for (const auto& [credential, writer] : *writers)
        if (credential.first == kPinCredential) out.emplace(credential.second, writer.writer);
    return out;
  };
  // value() throws if the key cannot be made, which fails the test instead of comparing a wrong
  // key.
  auto key = [](std::uint32_t id, const std::string& pin) { return PinKey(id, pin).value(); };
  rm::User written = person("E001", {});
  // The comments field is where a user record carries the PIN.
  written.set_comments("1357");
  auto ana = own().SetUser(written);
  ASSERT_TRUE(ana) << ana.error().text();
  const std::uint32_t id = ana->id();
  EXPECT_EQ(pins(id), (std::map<std::string, std::uint32_t>{{key(id, "1357"), kOperatorWriter}}));
  EXPECT_NE(key(id, "1357"), key(id + 1, "1357"));  // the key names no PIN by itself

  // The rows build on each other, because each starts from the PIN the one before it stored: 1357
  // is kept, then becomes 2468, then is cleared. Changing their order changes what they test.
  const struct {
    const char* what;
    std::string pin;
    std::uint32_t noted_before;  // the writer noted for the stored PIN before the write
    std::map<std::string, std::uint32_t> after;
  } cases[] = {
      {"the same PIN keeps its writer", "1357", 42, {{key(id, "1357"), 42}}},
      {"a new PIN is the operator's, alone", "2468", 42, {{key(id, "2468"), kOperatorWriter}}},
      {"no PIN leaves no note", "", kOperatorWriter, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = GetUser(pool_, id);
    ASSERT_TRUE(stored) << stored.error().text;
    // Puts a chosen writer on the stored PIN before the write. With 42 noted, the first row must
    // still show 42 after the update, while the second must show the operator under the new key
    // and nothing under the old.
    if (!stored->comments().empty()) ASSERT_TRUE(NotePinWriter(pool_, id, stored->comments(), c.noted_before));
    written.set_comments(c.pin);
    ASSERT_TRUE(own().UpdateUser(written, id));
    // Compares the whole map, so a leftover note for the replaced PIN fails the test as much as a
    // wrong writer does.
    EXPECT_EQ(pins(id), c.after);
  }
}

TEST_P(StoreDataTest, CardsAreNotKeptAndAPhotoIsOnlyEverUpdated) {
  Rurivuruz::model::Tag card;
  card.set_number("0012345678");
  auto kept = own().SetIdentificationCard("E001", card);
  ASSERT_TRUE(kept) << kept.error().text();
  // The call succeeds but holds no card, which is different from an error.
  EXPECT_FALSE(kept->has_value());

  auto ana = own().SetUser(person("E001", {}));
  ASSERT_TRUE(ana) << ana.error().text();
  // Holds nothing but the picture. The user is found through the id argument of the update, so no
  // code is needed.
  rm::User picture;
  // The length is passed so that the string takes exactly these five bytes, whatever they are; the
  // list must later give back the same bytes.
  picture.set_thumbnail(std::string("\xff\xd8\x01\xff\xd9", 5));
  auto refused = own().SetUserPhoto(picture);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SetUserPhoto not suported");
  // A refusal of its own, not one of the shared values, though it reads much the same.
  EXPECT_FALSE(refused.error().Is(syncer::NotSupported()));
  EXPECT_FALSE(refused.error().Is(syncer::NotImplemented()));

  auto set = own().UpdateUserPhoto(picture, ana->id());
  ASSERT_TRUE(set) << set.error().text();
  auto photos = own().GetUserPhotos(everything());
  ASSERT_TRUE(photos) << photos.error().text();
  ASSERT_EQ(photos->data.size(), 1u);
  EXPECT_EQ(photos->data[0].thumbnail(), picture.thumbnail());
  ASSERT_TRUE(own().DeleteUserPhoto(ana->id()));
  photos = own().GetUserPhotos(everything());
  ASSERT_TRUE(photos) << photos.error().text();
  // The user is still in the photo list; only the picture has gone.
  EXPECT_TRUE(photos->data[0].thumbnail().empty());
}

// Every operation is the store's own: whatever it answers on an empty store, it is never one
// of the shared refusals, which a synchronisation would take for "not offered here".
TEST_P(StoreDataTest, EveryOperationIsAnsweredByTheStoreItself) {
  const rm::Query q = everything();
  const std::uint32_t id = 4242;
  // The operations answer different types, so each is wrapped into a function that gives only its
  // error, or nothing on success. That lets one loop check them all.
  std::vector<std::function<std::optional<syncer::Error>(syncer::Data&)>> calls;
  // The call is captured by copy because the parameter ends with add. The calls themselves refer
  // to the local records by reference, so those must live until the loop has run.
  auto add = [&calls](auto call) {
    calls.push_back([call](syncer::Data& d) -> std::optional<syncer::Error> {
      auto r = call(d);
      if (r) return std::nullopt;
      return r.error();
    });
  };
  // Deletes and stamps.
  add([&](syncer::Data& d) { return d.DeleteAccessLevel(id); });
  add([&](syncer::Data& d) { return d.DeleteDevice(id); });
  add([&](syncer::Data& d) { return d.DeleteDeviceGroup(id); });
  add([&](syncer::Data& d) { return d.DeleteEntityAccessLevel(id); });
  add([&](syncer::Data& d) { return d.DeleteSoftUserGroup(id); });
  add([&](syncer::Data& d) { return d.DeleteUser(id); });
  add([&](syncer::Data& d) { return d.DeleteUserCompany(id); });
  add([&](syncer::Data& d) { return d.DeleteUserCompanyCategory(id); });
  add([&](syncer::Data& d) { return d.DeleteUserCompanyContract(id); });
  add([&](syncer::Data& d) { return d.DeleteUserCompanyPlace(id); });
  add([&](syncer::Data& d) { return d.DeleteUserGroup(id); });
  add([&](syncer::Data& d) { return d.DeleteUserPhoto(id); });
  add([&](syncer::Data& d) { return d.ExpireUser(id); });
  // Lists.
  add([&](syncer::Data& d) { return d.GetAccessLevels(q); });
  add([&](syncer::Data& d) { return d.GetDeviceGroups(q); });
  add([&](syncer::Data& d) { return d.GetDevices(q); });
  add([&](syncer::Data& d) { return d.GetEntityAccessLevels(q); });
  add([&](syncer::Data& d) { return d.GetUserCompanies(q); });
  add([&](syncer::Data& d) { return d.GetUserCompanyCategories(q); });
  add([&](syncer::Data& d) { return d.GetUserCompanyContracts(q); });
  add([&](syncer::Data& d) { return d.GetUserCompanyPlaces(q); });
  add([&](syncer::Data& d) { return d.GetUserGroups(q); });
  add([&](syncer::Data& d) { return d.GetUserPhotos(q); });
  add([&](syncer::Data& d) { return d.GetUsers(q); });
  // Creates.
  rm::AccessLevel level;
  // The records get a code and nothing more. Whether the store accepts or rejects them does not
  // matter here, as either answer passes.
  level.set_code("L1");
  rm::Device device;
  device.set_code("D1");
  rm::DeviceGroup device_group;
  device_group.set_code("DG1");
  rm::UserCompanyCategory category;
  category.set_code("C1");
  rm::UserCompanyContract contract;
  contract.set_code("K1");
  rm::UserCompanyPlace place;
  place.set_code("P1");
  add([&](syncer::Data& d) { return d.SetAccessLevel(level); });
  add([&](syncer::Data& d) { return d.SetDevice(device); });
  add([&](syncer::Data& d) { return d.SetDeviceGroup(device_group); });
  add([&](syncer::Data& d) { return d.SetEntityAccessLevel(rm::EntityAccessLevel{}); });
  add([&](syncer::Data& d) { return d.SetIdentificationCard("E1", Rurivuruz::model::Tag{}); });
  add([&](syncer::Data& d) { return d.SetUser(person("E1", {})); });
  add([&](syncer::Data& d) { return d.SetUserCompany(rm::UserCompany{}); });
  add([&](syncer::Data& d) { return d.SetUserCompanyCategory(category); });
  add([&](syncer::Data& d) { return d.SetUserCompanyContract(contract); });
  add([&](syncer::Data& d) { return d.SetUserCompanyPlace(place); });
  add([&](syncer::Data& d) { return d.SetUserGroup(group("G1")); });
  add([&](syncer::Data& d) { return d.SetUserPhoto(rm::User{}); });
  // Updates of an id that is not there.
  add([&](syncer::Data& d) { return d.UpdateAccessLevel(level, id); });
  add([&](syncer::Data& d) { return d.UpdateDevice(device, id); });
  add([&](syncer::Data& d) { return d.UpdateDeviceGroup(device_group, id); });
  add([&](syncer::Data& d) { return d.UpdateEntityAccessLevel(rm::EntityAccessLevel{}, id); });
  add([&](syncer::Data& d) { return d.UpdateUser(person("E2", {}), id); });
  add([&](syncer::Data& d) { return d.UpdateUserCompany(rm::UserCompany{}, id); });
  add([&](syncer::Data& d) { return d.UpdateUserCompanyCategory(category, id); });
  add([&](syncer::Data& d) { return d.UpdateUserCompanyContract(contract, id); });
  add([&](syncer::Data& d) { return d.UpdateUserCompanyPlace(place, id); });
  add([&](syncer::Data& d) { return d.UpdateUserGroup(group("G2"), id); });
  add([&](syncer::Data& d) { return d.UpdateUserPhoto(rm::User{}, id); });
  // 13 deletes and stamps, 11 lists, 12 creates and 11 updates make 47. An operation added to the
  // interface needs a line above and a higher number here.
  ASSERT_EQ(calls.size(), 47u);  // and Type

  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The number counts from 0 in the order of adding: 0 to 12 are deletes and stamps, 13 to 23
    // lists, 24 to 35 creates and 36 to 46 updates. So operation 13 is GetAccessLevels.
    SCOPED_TRACE("operation " + std::to_string(i));
    auto e = calls[i](own());
    // Success needs no further check. The calls share one store, so records made by the creates
    // are there for the updates that follow.
    if (!e) continue;
    EXPECT_FALSE(e->Is(syncer::NotSupported())) << e->text();
    EXPECT_FALSE(e->Is(syncer::NotImplemented())) << e->text();
    // The text is all that is passed on from a store error, so an empty one would tell the
    // synchronisation nothing.
    EXPECT_FALSE(e->text().empty());
  }
}

// Parameterised tests run only once they are instantiated; this gives them their backends.
DATASTORE_INSTANTIATE_STORE_TEST(StoreDataTest);

}  // namespace
}  // namespace datastore
