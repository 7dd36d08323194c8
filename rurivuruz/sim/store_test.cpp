/*
 * Exercises sim::Store against a real database file below a temporary folder. The tests write
 * through one store and read back through the same or a second one, which shows that the state
 * lives in the file and not in the object. Refusals are expected as sim::Failure, with the code
 * checked where it tells one refusal from another. Terminal calls need AddTerminal first, so the
 * tests add the key before using it, except where the refusal is the point.
 */
#include "rurivuruz/sim/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "rurivuruz/sim/failure.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace rmodel = ::Rurivuruz::model;

// Members are initialised in the order declared: base_ reads tmp_ and folder_ builds on base_, so
// tmp_ has to stay first. The data folder is only named here, which leaves creating it to the
// Store constructor.
class SimStore : public testing::Test {
 protected:
  fixtures::TempDir tmp_{"sim-store"};
  const fs::path base_ = tmp_.path();
  const fs::path folder_ = base_ / "data";
  const sim::TerminalKey key_{rmodel::BIOSTAR, "10.0.0.5", 51211};
};

// Permission bits without the file type. A path that cannot be examined gives 0, which cannot pass
// for the 0700 or 0600 expected below.
mode_t Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(SimStore, ANewFolderAndFileAreTheOwnersOnly) {
  sim::Store store(folder_);
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(folder_ / "rurivuruz-sim.db"), 0600u);
  EXPECT_EQ(store.FilesFolder(), folder_ / "files");
}

TEST_F(SimStore, TwoOpeningsOfOneFileSeeEachOther) {
  // As the server and a control subcommand do.
  sim::Store server(folder_);
  sim::Store control(folder_);
  control.AddTerminal(key_, 60);
  EXPECT_EQ(server.Terminal(key_).clock_offset, 60);
  control.AddTerminal(key_, std::nullopt);  // adding again keeps the offset
  EXPECT_EQ(server.Terminal(key_).clock_offset, 60);
  sim::PreparedIdentification p;
  p.code = "12";
  p.record = rmodel::Identification().SerializeAsString();
  // A default message serializes to no bytes, so this entry counts by its presence in the list and
  // not by its content.
  p.tags.push_back({rmodel::Tag().SerializeAsString(), ""});
  server.PutIdentifications({p});
  auto got = control.FindIdentification("12");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->credentials().tags_size(), 1);
}

TEST_F(SimStore, AFailedEditChangesNothing) {
  sim::Store store(folder_);
  // create is true, so identification "7" comes into being together with its first tag.
  store.EditCredentials("7", sim::Kind::kTag, true, [](std::vector<sim::Entry>& l) { l.push_back({"a", ""}); });
  EXPECT_THROW(store.EditCredentials("7", sim::Kind::kTag, false,
                                     [](std::vector<sim::Entry>& l) {
                                       // Clearing before the throw matters: the size of 1 checked
                                       // below holds only if the emptied list is not stored.
                                       l.clear();
                                       throw sim::Failure(sim::Code::kNotFound, "no");
                                     }),
               sim::Failure);
  ASSERT_EQ(store.Credentials("7", sim::Kind::kTag)->size(), 1u);
  // Without create, a missing identification is not made.
  EXPECT_THROW(store.EditCredentials("8", sim::Kind::kTag, false, [](std::vector<sim::Entry>&) {}), sim::Failure);
  // nullopt, as opposed to an empty list, tells a missing identification from one that merely has
  // no tags.
  EXPECT_FALSE(store.Credentials("8", sim::Kind::kTag).has_value());
  // Deleting the identification takes its credentials along.
  EXPECT_TRUE(store.DeleteIdentification("7"));
  EXPECT_FALSE(store.DeleteIdentification("7"));
  EXPECT_FALSE(store.Credentials("7", sim::Kind::kTag).has_value());
}

TEST_F(SimStore, LogsAfterSinceAndInTimeOrder) {
  sim::Store store(folder_);
  store.AddTerminal(key_, std::nullopt);
  std::vector<rmodel::Log> logs;
  // The times are out of order and two share second 200, so sorting has to look at the nanoseconds
  // too. The entity is seconds plus nanos, (200, 5) becoming 205, which lets the expected lists
  // below read as times.
  for (auto [s, n] : std::vector<std::pair<int64_t, int32_t>>{{300, 0}, {100, 0}, {200, 5}, {200, 0}}) {
    rmodel::Log l;
    l.set_entity(static_cast<uint32_t>(s + n));
    l.mutable_ts()->set_seconds(s);
    l.mutable_ts()->set_nanos(n);
    logs.push_back(l);
  }
  store.AddLogs(key_, logs);
  auto entities = [&](std::optional<std::pair<int64_t, int32_t>> since) {
    std::vector<uint32_t> out;
    for (const auto& l : store.Logs(key_, since)) out.push_back(l.entity());
    return out;
  };
  EXPECT_EQ(entities(std::nullopt), (std::vector<uint32_t>{100, 200, 205, 300}));
  // since is exclusive and compared as a pair: from (200, 0) the log at exactly that time drops
  // out, while (200, 5) stays.
  EXPECT_EQ(entities(std::make_pair(int64_t{200}, 0)), (std::vector<uint32_t>{205, 300}));
  EXPECT_EQ(entities(std::make_pair(int64_t{200}, 5)), (std::vector<uint32_t>{300}));
  EXPECT_EQ(entities(std::make_pair(int64_t{0}, 0)).size(), 4u);
  EXPECT_EQ(store.ClearLogs(key_), 4u);
  EXPECT_TRUE(entities(std::nullopt).empty());
}

TEST_F(SimStore, TerminalsThatWereNeverAddedDoNotAnswer) {
  sim::Store store(folder_);
  // EXPECT_THROW would check only the type; the code has to be looked at as well.
  try {
    store.Logs(key_, std::nullopt);
    ADD_FAILURE() << "an unknown terminal answered";
  } catch (const sim::Failure& f) {
    EXPECT_EQ(f.code(), sim::Code::kUnavailable);
  }
  store.AddTerminal(key_, std::nullopt);
  // Only the port differs from the added terminal, which shows that the port is part of a
  // terminal's identity.
  sim::TerminalKey other = key_;
  other.port = 51212;
  EXPECT_THROW(store.TakeCard(other), sim::Failure);
  // A known terminal with nothing queued answers none and does not throw.
  EXPECT_FALSE(store.TakeCard(key_).has_value());
}

TEST_F(SimStore, WorkCodesAreReplacedWholeAndDuplicatesRefused) {
  sim::Store store(folder_);
  store.AddTerminal(key_, std::nullopt);
  rmodel::Workcode a, b;
  a.set_id(1);
  b.set_id(2);
  store.PutWorkcodes(key_, {a, b});
  // The earlier list has to survive the refusal: both codes are still counted on the next line.
  EXPECT_THROW(store.PutWorkcodes(key_, {a, a}), sim::Failure);
  EXPECT_EQ(store.Workcodes(key_).size(), 2u);
  store.PutWorkcodes(key_, {b});
  ASSERT_EQ(store.Workcodes(key_).size(), 1u);
  EXPECT_EQ(store.Workcodes(key_)[0].id(), 2u);
}

TEST_F(SimStore, RefusesADataFileOfAnotherSchema) {
  { sim::Store store(folder_); }
  // The store above made the file and its scope has ended. A plain connection now changes
  // user_version, the number SQLite keeps in the file for the application's own use.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "rurivuruz-sim.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  try {
    sim::Store store(folder_);
    ADD_FAILURE() << "opened a file of schema 99";
  } catch (const sim::Failure& f) {
    EXPECT_EQ(f.code(), sim::Code::kFailedPrecondition) << f.what();
  }
}

}  // namespace
