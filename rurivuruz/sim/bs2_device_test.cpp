/*
 * Checks that two device storages over separate openings of one data file agree, whichever of
 * them, or the store underneath, made the last change. The fixture registers one terminal in a
 * temporary folder. Enrol then makes small edits through Update, while Names and Times pull out of
 * a loaded device the lists that the tests compare. The second test rewrites the database by hand
 * into a layout with users inside the device JSON, and expects a newly opened store to give them
 * back in order.
 */
#include "rurivuruz/sim/bs2_device.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rmodel = ::Rurivuruz::model;
namespace bs2sim = ::rurivuruz::terminals::suprema::bs2::sim;
using nlohmann::json;

class SimDevices : public testing::Test {
 protected:
  // Members are initialised in declaration order before this body runs: folder_ is built from
  // tmp_, and key_ must be ready for AddTerminal. The temporary store ends with the statement, so
  // each test opens its own.
  SimDevices() { sim::Store(folder_).AddTerminal(key_, std::nullopt); }

  fixtures::TempDir tmp_{"sim-devices"};
  const fs::path folder_ = tmp_.path() / "data";
  const sim::TerminalKey key_{rmodel::BIOSTAR, "10.0.0.5", 51211};
  const bs2sim::Address address_{"10.0.0.5", 51211};
};

// Enrols (or overwrites) a user as the SDK does: the user and an event, nothing else.
void Enrol(sim::DeviceStorage& storage, const bs2sim::Address& address, std::uint32_t id, const std::string& name) {
  // The edit adds the id to change while Update already holds a reference to it, so Update has to
  // read change after running the edit, not before.
  bs2sim::Change change = bs2sim::Change::Small();
  ASSERT_TRUE(storage.Update(
      address,
      [&](bs2sim::Device& device) {
        // A known id is overwritten where it stands and a new one goes to the end: enrolling 7, 3
        // and 7 again leaves 7 before 3.
        auto it = std::ranges::find(device.users, id, &bs2sim::User::id);
        if (it == device.users.end()) {
          it = device.users.emplace(device.users.end());
          it->id = id;
        }
        it->name = name;
        // The time comes from the id, 1003 for user 3 and 1007 for user 7, so a test can tell time
        // order from enrolment order.
        device.log.push_back({.id = 0, .date_time = 1000 + id, .device_id = device.id, .info = std::to_string(id)});
        change.users.push_back(id);
      },
      change));
}

std::vector<std::string> Names(const std::optional<bs2sim::Device>& device) {
  // value() throws on an empty optional, so a device that did not load fails the test instead of
  // passing for one without users.
  std::vector<std::string> names;
  for (const bs2sim::User& user : device.value().users) names.push_back(user.name);
  return names;
}

std::vector<std::uint32_t> Times(const std::optional<bs2sim::Device>& device) {
  std::vector<std::uint32_t> times;
  for (const auto& event : device.value().log) times.push_back(event.date_time);
  return times;
}

TEST_F(SimDevices, EveryCallSeesWhatAnyOpeningOfTheFileChanged) {
  sim::Store server(folder_);
  sim::Store control(folder_);
  sim::DeviceStorage storage(server);
  sim::DeviceStorage other(control);

  Enrol(storage, address_, 7, "seven");
  Enrol(storage, address_, 3, "three");
  Enrol(storage, address_, 7, "seven again");  // keeps its place
  EXPECT_EQ(Names(storage.Load(address_)), (std::vector<std::string>{"seven again", "three"}));
  // The log in time order, as the file gives it back, though 3's event came second.
  EXPECT_EQ(Times(storage.Load(address_)), (std::vector<std::uint32_t>{1003, 1007, 1007}));
  const std::uint32_t id = storage.Load(address_)->id;
  EXPECT_EQ(storage.Locate(id), address_);

  // Another process enrols and sets the clock; this one's own store clears the log.
  Enrol(other, address_, 5, "five");
  EXPECT_EQ(Names(storage.Load(address_)), (std::vector<std::string>{"seven again", "three", "five"}));
  // Three events came through this storage and the fourth through the other one.
  EXPECT_EQ(storage.Load(address_)->log.size(), 4u);
  control.AddTerminal(key_, 120);
  EXPECT_EQ(storage.Load(address_)->clock_offset, 120);
  EXPECT_EQ(server.ClearLogs(key_), 4u);
  EXPECT_TRUE(storage.Load(address_)->log.empty());

  // A removal and a whole device written back; the file answers what the storage holds.
  bs2sim::Change removal = bs2sim::Change::Small();
  // The change must name the user that the edit erases, since a small change tells the storage
  // which users to write.
  removal.users = {3};
  ASSERT_TRUE(storage.Update(
      address_,
      [](bs2sim::Device& device) { std::erase_if(device.users, [](const bs2sim::User& u) { return u.id == 3; }); },
      removal));
  bs2sim::Device whole = *storage.Load(address_);
  // The id changes along with the users, so the lookup by id must follow: afterwards the old id
  // finds nothing and 99 finds the address.
  whole.id = 99;
  bs2sim::User one;
  one.id = 1;
  one.name = "one";
  whole.users.push_back(one);
  storage.Save(address_, whole);
  EXPECT_EQ(storage.Locate(id), std::nullopt);
  EXPECT_EQ(storage.Locate(99), address_);
  const std::optional<sim::TerminalDevice> stored = server.LoadTerminalDevice(key_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(sim::DumpDevice(sim::DeviceOf(key_, *stored)), sim::DumpDevice(*other.Load(address_)));
  EXPECT_EQ(Times(sim::DeviceOf(key_, *stored)), Times(storage.Load(address_)));
  EXPECT_EQ(Names(other.Load(address_)), (std::vector<std::string>{"seven again", "five", "one"}));

  // A terminal never added has no device.
  EXPECT_FALSE(storage.Update(
      {"10.0.0.6", 1}, [](bs2sim::Device&) {}, bs2sim::Change{}));
  EXPECT_FALSE(storage.Load({"10.0.0.6", 1}).has_value());
}

TEST_F(SimDevices, AFileThatKeptUsersInsideTheDeviceKeepsThem) {
  // User 9 stands before user 2, so the checks below can tell the array's order from an order by
  // id.
  const json users = json::array({
      {{"id", 9},
       {"name", "nine"},
       {"pin", std::string(64, '0')},
       {"fingerprints", json::array()},
       {"cards", json::array({{{"type", 1}, {"size", 32}, {"number", 77}}})}},
      {{"id", 2},
       {"name", "two"},
       {"pin", std::string(64, '1')},
       {"fingerprints", json::array()},
       {"cards", json::array()}},
  });
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ / "rurivuruz-sim.db").c_str(), &db), SQLITE_OK);
    // The JSON goes between single quotes unescaped, so no value in the test data may hold an
    // apostrophe.
    const std::string sql = "DROP TABLE terminal_device_user; UPDATE terminal SET device = '" +
                            json{{"id", 41}, {"type", 3}, {"users", users}}.dump() + "'; PRAGMA user_version = 2";
    // EXPECT rather than ASSERT, so that a failed statement still reaches the close below.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  sim::Store store(folder_);
  const std::optional<sim::TerminalDevice> state = store.LoadTerminalDevice(key_);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(json::parse(state->device).contains("users"));
  const json dump = sim::DumpDevice(sim::DeviceOf(key_, *state));
  EXPECT_EQ(dump["id"], 41);
  EXPECT_EQ(dump["type"], 3);
  ASSERT_EQ(dump["users"].size(), 2u);
  EXPECT_EQ(dump["users"][0]["name"], "nine");
  EXPECT_EQ(dump["users"][0]["cards"], json::array({"77"}));
  EXPECT_EQ(dump["users"][1]["name"], "two");
  EXPECT_EQ(dump["users"][1]["pin"], true);
  sim::DeviceStorage storage(store);
  Enrol(storage, address_, 4, "four");
  EXPECT_EQ(Names(storage.Load(address_)), (std::vector<std::string>{"nine", "two", "four"}));
}

}  // namespace
