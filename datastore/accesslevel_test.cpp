/*
 * Checks, on a real store, how access levels and assignments are written, read and deleted, and
 * what each assignment write sends to the outside system. A fixture registers a fake "sqlserver"
 * connector, so that opening the online target builds a recording object instead of reaching a
 * server. Tests create people, levels, sources and synchronisations through the fixture's helpers,
 * call the store, then compare the stored rows with the record of connections and pushes. That
 * record is shared by the fixture, the connector and every fake connection, so its counts add up
 * across a test unless the test resets it. Synchronisations must be created in the intended order,
 * because the last one that qualifies supplies the target.
 */
#include "datastore/accesslevel.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rurove/model/user.pb.h"
#include "datastore/configuration.h"
#include "datastore/secret.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "pkg/config/logger.h"
#include "pkg/sync/connector.h"

namespace datastore {
namespace {

using Rurove::model::AccessLevel;
using Rurove::model::Database;
using Rurove::model::EntityAccessLevel;
using Rurove::model::Query;
using Rurove::model::Synchronization;
using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::EqualsProto;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Held as a std::string so that the expected messages below can be joined to it with +.
const std::string kNoRows(kNoRowsText);

// Tests pass nanos only to show that the store drops them.
google::protobuf::Timestamp At(std::int64_t seconds, std::int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// The start is fixed and the end stays unset, so a test that expects an end date must set one
// itself.
EntityAccessLevel Assignment(std::uint32_t person, std::uint32_t level, std::uint32_t position) {
  EntityAccessLevel e;
  e.set_entity_id(person);
  e.set_access_level_id(level);
  e.set_position(position);
  *e.mutable_date_start() = At(1700000000);
  return e;
}

// Sorting by id makes the row order predictable. The limit caps the rows returned at 100, far
// above what a test here stores.
Query all_by_id() {
  Query q;
  q.set_limit(100);
  q.add_sorters()->set_property("id");
  return q;
}

// What the stand-in of the outside access-control system saw, over all its connections.
struct Seen {
  // Counts the fake connections built, not the attempts: a refused attempt appears in
  // `connections` but not here. Comparing it with `closed` shows whether a connection was left
  // open.
  int opened = 0;
  int closed = 0;
  std::vector<std::string> hosts;  // of each connection opened, in order
  // Holds the full parameters of each attempt, refused ones included, so a test can tell "never
  // tried" from "tried and failed".
  std::vector<syncer::Connection> connections;
  std::vector<std::pair<std::string, EntityAccessLevel>> pushed;  // host, assignment
  // Opening a connection to this host fails, with an error that echoes the whole connection
  // as some drivers do: the store must not pass the password on.
  std::string unreachable_host;
  std::string refuse_push;  // non-empty: SetEntityAccessLevel fails with this text ("throw": throws)
};

// Counts itself in on construction and out on destruction, so `closed` follows the real lifetime
// of the owning pointer. It keeps only a reference to the record, which must outlive it; calls it
// does not override fall to the base class.
class StandIn : public syncer::Unimplemented {
 public:
  StandIn(Seen& seen, std::string host) : seen_(seen), host_(std::move(host)) { ++seen_.opened; }
  ~StandIn() override { ++seen_.closed; }
  std::string Type() const override { return std::string(syncer::kUnidirectional); }
  // Failures are decided before anything is recorded, so `pushed` lists only accepted assignments.
  // The word "throw" selects an exception rather than an error result, which covers the two ways a
  // driver can fail.
  syncer::Result<EntityAccessLevel> SetEntityAccessLevel(const EntityAccessLevel& e) override {
    if (seen_.refuse_push == "throw") throw std::runtime_error("driver crashed");
    if (!seen_.refuse_push.empty()) return std::unexpected(syncer::Error(seen_.refuse_push));
    seen_.pushed.emplace_back(host_, e);
    return e;
  }
  const std::string& host() const { return host_; }

 private:
  Seen& seen_;
  std::string host_;
};

// Gives each test a store, a secret key and the fake connector. The helpers report failures with
// EXPECT and answer 0 or an empty list, so a test runs on after a failed setup step and may show
// follow-on failures.
class AccessLevelStore : public testing::StoreTest {
 protected:
  // The key comes first because sources with a password can only be sealed once a key is set. It
  // lives in the test database's own directory, so tests do not share it.
  void SetUpStore() override {
    auto k = SetSecretKey("", db_->dir() + "/secret.key");
    ASSERT_TRUE(k) << k.error().text;
    // The replacement lasts as long as `connector_` holds a value. The lambda captures the
    // fixture, so it must not be called after the fixture is gone.
    connector_.emplace(
        "sqlserver", [this](const syncer::Connection& c) -> syncer::Result<std::unique_ptr<syncer::Data>> {
          // Recorded before the host check, so that a refused attempt still leaves a trace.
          seen_.connections.push_back(c);
          if (c.fields.host == seen_.unreachable_host)
            return std::unexpected(
                syncer::Error("login failed for " + c.fields.username + ":" + c.fields.password + "@" + c.fields.host)
                    .Wrap("connection is not available"));
          seen_.hosts.push_back(c.fields.host);
          return std::make_unique<StandIn>(seen_, c.fields.host);
        });
  }
  // The connector, the key and the log level are set outside the fixture object and would leak
  // into the next test. The level is put back because one test starts the logger at Debug.
  void TearDown() override {
    connector_.reset();
    ClearSecretKey();
    config::log.SetLevel(config::LogLevel::Error);
    StoreTest::TearDown();
  }

  // A person: the entity row an assignment names.
  std::uint32_t person(const std::string& code, std::int64_t number) {
    // Cut to whole seconds before it is bound as a value for both time columns.
    const DateTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto r = pool_.Exec(
        "INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, "
        "?, ?)",
        {Value(code), Value(number), Value(now), Value(now)});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }
  // Goes through the store's own write rather than plain SQL, so tests that use it also exercise
  // creation.
  std::uint32_t level(const std::string& code, const std::string& name) {
    AccessLevel a;
    a.set_code(code);
    a.set_name(name);
    auto r = WriteRecord(pool_, AccessLevelFamily(), a);
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->id() : 0;
  }
  // The type decides whether a synchronisation from this source can be a push target: only the
  // default, MSSQL, qualifies. The password is handed over in the clear and sealed by the store
  // under the key in force at this moment.
  std::uint32_t source(const std::string& code, const std::string& host,
                       Rurove::model::DatabaseType type = Rurove::model::MSSQL, const std::string& password = "") {
    Database d;
    d.set_type(type);
    d.set_code(code);
    d.set_host(host);
    d.set_port(1433);
    d.set_database("acs");
    d.set_username("sa");
    d.set_password(password);
    auto r = CreateOrUpdateVezDB(pool_, d, std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->id() : 0;
  }
  // The order of the calls matters, since a later enabled synchronisation takes precedence over an
  // earlier one as the push target.
  void sync(const std::string& code, std::uint32_t source_id, bool enabled) {
    Synchronization s;
    s.set_code(code);
    s.set_source(source_id);
    s.set_target(kLocalStoreID);
    s.set_enabled(enabled);
    auto r = CreateOrUpdateSync(pool_, s, std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
  }
  std::vector<EntityAccessLevel> stored() {
    auto r = List<Rurove::model::EntityAccessLevel>(pool_, EntityAccessLevelFamily(), all_by_id());
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->data : std::vector<EntityAccessLevel>{};
  }

  // Declared before `connector_`, so it is destroyed after the connector whose lambda writes into
  // it.
  Seen seen_;
  // Optional so that it can be installed during setup and withdrawn in TearDown, ahead of the base
  // class's cleanup.
  std::optional<syncer::ScopedConnector> connector_;
};

// --- Access levels ---

TEST_P(AccessLevelStore, AccessLevelsAreWrittenAsTheyStandAndTheirCodeIsUnique) {
  const std::uint32_t id = level("10", "Main gate");
  EXPECT_EQ(id, 1u);
  AccessLevel want;
  want.set_id(1);
  want.set_code("10");
  want.set_name("Main gate");
  EXPECT_THAT(*Get<Rurove::model::AccessLevel>(pool_, AccessLevelFamily(), 1), EqualsProto(want));
  EXPECT_EQ(*GetAccessLevelCodeByID(pool_, 1), "10");

  // Neither the name nor the id is set. The update writes the whole record, so the old name "Main
  // gate" becomes empty, while the id comes from the argument 1.
  AccessLevel renamed;
  renamed.set_code("11");
  auto u = WriteRecord(pool_, AccessLevelFamily(), renamed, 1);
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->id(), 1u);
  auto back = Get<Rurove::model::AccessLevel>(pool_, AccessLevelFamily(), 1);
  EXPECT_EQ(back->code(), "11");
  EXPECT_EQ(back->name(), "");

  // Code "11" now belongs to level 1, so this create must hit the unique constraint.
  AccessLevel dup;
  dup.set_code("11");
  auto twice = WriteRecord(pool_, AccessLevelFamily(), dup);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrorKind::Unique));
  EXPECT_THAT(twice.error().text, StartsWith("cannot create access level: "));

  // Id 9 does not exist in any of the three cases. The update case reuses `dup`, whose code is
  // already taken, and still expects NoRows: the absence of the row is reported before uniqueness
  // comes into play.
  const struct {
    const char* name;
    Error error;
    std::string text;
  } missing[] = {
      {"read", Get<Rurove::model::AccessLevel>(pool_, AccessLevelFamily(), 9).error(),
       "cannot get access level row: " + kNoRows},
      {"code", GetAccessLevelCodeByID(pool_, 9).error(), "cannot get access level row: " + kNoRows},
      {"update", WriteRecord(pool_, AccessLevelFamily(), dup, 9).error(),
       "cannot update access level 9: cannot get access level row: " + kNoRows},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(m.error.Is(ErrorKind::NoRows));
    EXPECT_EQ(m.error.text, m.text);
  }
  ASSERT_TRUE(Delete(pool_, AccessLevelFamily(), 1));
  // Deleting a row that is already gone counts as success, so callers need not check for it first.
  EXPECT_TRUE(Delete(pool_, AccessLevelFamily(), 1));
  EXPECT_EQ(List<Rurove::model::AccessLevel>(pool_, AccessLevelFamily(), all_by_id())->total, 0);
}

// --- Assignments ---

TEST_P(AccessLevelStore, AMissingDateIsStoredAsNullAndReadsBackAbsent) {
  const std::uint32_t p = person("P-1", 1), l = level("10", "Gate");
  EntityAccessLevel open_ended = Assignment(p, l, 1);
  *open_ended.mutable_date_start() = At(1700000000, 999);  // whole seconds are kept
  // Set to show two things at once: the stored row comes back without it, and the answer still
  // carries it because no push ran.
  open_ended.mutable_entity()->set_code("not stored");
  auto written = CreateOrUpdateEntityAccessLevel(pool_, open_ended, std::nullopt);
  ASSERT_TRUE(written) << written.error().text;

  EntityAccessLevel want;
  want.set_id(1);
  want.set_entity_id(p);
  want.set_access_level_id(l);
  want.set_position(1);
  *want.mutable_date_start() = At(1700000000);
  EXPECT_THAT(*Get<Rurove::model::EntityAccessLevel>(pool_, EntityAccessLevelFamily(), 1), EqualsProto(want));
  // Without a push the answer is the caller's record as given, with its id.
  want.mutable_entity()->set_code("not stored");
  EXPECT_THAT(*written, EqualsProto(want));
  // Reads the columns directly, because an absent date in the message alone would not prove that
  // the column holds NULL.
  auto raw = pool_.QueryRow("SELECT date_start, date_end FROM access_level_entity WHERE id = 1");
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_TRUE(raw->find("date_end")->is_null());
  EXPECT_FALSE(raw->find("date_start")->is_null());

  // Uses a second level on purpose. With the same person and level the create would rewrite row 1
  // instead of making row 2.
  EntityAccessLevel undated = Assignment(p, level("11", "Door"), 2);
  undated.clear_date_start();
  ASSERT_TRUE(CreateOrUpdateEntityAccessLevel(pool_, undated, std::nullopt));
  auto back = Get<Rurove::model::EntityAccessLevel>(pool_, EntityAccessLevelFamily(), 2);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_FALSE(back->has_date_start());
  EXPECT_FALSE(back->has_date_end());

  // A person or level that does not exist is refused by the database.
  auto orphan = CreateOrUpdateEntityAccessLevel(pool_, Assignment(p + 100, l, 3), std::nullopt);
  // Only the person is unknown here; the level exists, so the foreign key failure can come only
  // from the person.
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(ErrorKind::ForeignKey)) << orphan.error().text;
  EXPECT_THAT(orphan.error().text, StartsWith("cannot create access level entity: "));
}

TEST_P(AccessLevelStore, AssignmentsUpdateByIdSearchTheirNumbersAndDelete) {
  const std::uint32_t p = person("P-1", 1), q = person("P-2", 2), l = level("10", "Gate");
  ASSERT_TRUE(CreateOrUpdateEntityAccessLevel(pool_, Assignment(p, l, 5), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateEntityAccessLevel(pool_, Assignment(q, l, 7), std::nullopt));

  // Person q and this level are already paired by row 2. An update by id does not look for such a
  // pair, so row 1 is changed as asked and both rows then name the same person and level.
  EntityAccessLevel moved = Assignment(q, l, 8);
  *moved.mutable_date_end() = At(1800000000);
  auto u = CreateOrUpdateEntityAccessLevel(pool_, moved, 1);
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->id(), 1u);
  auto back = Get<Rurove::model::EntityAccessLevel>(pool_, EntityAccessLevelFamily(), 1);
  EXPECT_EQ(back->entity_id(), q);
  EXPECT_EQ(back->position(), 8u);
  EXPECT_EQ(back->date_end().seconds(), 1800000000);

  auto missing = CreateOrUpdateEntityAccessLevel(pool_, moved, 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "cannot update access level entity 9: cannot get access level entity row: " + kNoRows);

  Query search = all_by_id();
  auto* f = search.add_filters();
  f->set_property("#search");
  // Row 1 has moved from position 5 to 8, which leaves row 2, at position 7, as the one match.
  f->set_value("7");
  auto found = List<Rurove::model::EntityAccessLevel>(pool_, EntityAccessLevelFamily(), search);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->total, 1);
  EXPECT_EQ(found->data[0].position(), 7u);

  ASSERT_TRUE(Delete(pool_, EntityAccessLevelFamily(), 1));
  EXPECT_TRUE(Delete(pool_, EntityAccessLevelFamily(), 1));
  // Row 2 survives the deletion of row 1, so the cascade checked next has something to remove.
  EXPECT_EQ(stored().size(), 1u);
  // Deleting the level takes its assignments along.
  ASSERT_TRUE(Delete(pool_, AccessLevelFamily(), l));
  EXPECT_TRUE(stored().empty());
}

// --- The online push ---

TEST_P(AccessLevelStore, WithoutAnEnabledSqlServerSourceNothingIsPushed) {
  const std::uint32_t p = person("P-1", 1), l = level("10", "Gate");
  // The four synchronisations are each passed over for a different reason: disabled, the own store
  // as source, a source that is not SQL Server, and a source id with no row.
  sync("disabled", source("off", "sql-off"), false);
  sync("own store", kLocalStoreID, true);
  sync("mysql source", source("my", "mysql-host", Rurove::model::MYSQL), true);
  sync("source gone", 4242, true);

  auto target = Actions(pool_);
  // Having no target is a success that holds nullptr, not an error, so callers must check the
  // pointer as well as the result.
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(*target, nullptr);
  ASSERT_TRUE(CreateOrUpdateEntityAccessLevel(pool_, Assignment(p, l, 1), std::nullopt));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(seen_.opened, 0);
}

// A password sealed under another key fails the push only where its record is needed.
TEST_P(AccessLevelStore, AnUnopenablePasswordFailsOnlyWhereItIsNeeded) {
  const std::uint32_t mysql = source("my", "mysql-host", Rurove::model::MYSQL, "pw");
  sync("mysql source", mysql, true);
  const std::uint32_t off = source("off", "sql-off", Rurove::model::MSSQL, "pw");
  sync("disabled", off, false);
  // Replacing the key makes both stored passwords unreadable. Actions still succeeds, which shows
  // that a source ruled out by its type or by a disabled synchronisation does not need its
  // password opened.
  ASSERT_TRUE(SetSecretKey("a key of another server", ""));
  auto none = Actions(pool_);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, nullptr);

  // The file key returns so that the next source is sealed under it; the switch below then makes
  // that password unreadable too, this time for a source that qualifies.
  ASSERT_TRUE(SetSecretKey("", db_->dir() + "/secret.key"));
  const std::uint32_t needed = source("zir", "sql-1", Rurove::model::MSSQL, "pw");
  sync("enabled", needed, true);
  ASSERT_TRUE(SetSecretKey("a key of another server", ""));
  auto failed = Actions(pool_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, HasSubstr("the password of database connection " + std::to_string(needed) +
                                             " (zir) cannot be opened and must be entered again"));
  // The failure comes before the connector is called, so no connection is attempted with an
  // unreadable password.
  EXPECT_EQ(seen_.opened, 0);
}

// Only the connection answered is opened: an earlier one that cannot be reached is not tried.
TEST_P(AccessLevelStore, OnlyTheLaterOfTwoSqlServerSourcesIsOpened) {
  // If the first source were tried at all, the attempt would show up in `connections` and break
  // the count of one below.
  seen_.unreachable_host = "sql-1";
  sync("first", source("zir-1", "sql-1"), true);
  sync("own store", kLocalStoreID, true);
  sync("second", source("zir-2", "sql-2"), true);
  sync("disabled", source("zir-3", "sql-3"), false);

  {
    auto target = Actions(pool_);
    ASSERT_TRUE(target) << target.error().text;
    ASSERT_NE(*target, nullptr);
    // The cast is valid because the fixture's connector builds nothing but StandIn objects.
    EXPECT_EQ(static_cast<StandIn&>(**target).host(), "sql-2");
    ASSERT_EQ(seen_.connections.size(), 1u);
    EXPECT_EQ(seen_.connections[0].fields.host, "sql-2");
    EXPECT_EQ(seen_.opened, 1);
    // Still open here: the connection belongs to `target` and closes only when the surrounding
    // block ends.
    EXPECT_EQ(seen_.closed, 0);
  }
  EXPECT_EQ(seen_.closed, 1);  // the caller's, when it let go

  // Nothing carries over: every call opens anew.
  ASSERT_TRUE(Actions(pool_));
  // The result of the call above is a temporary that is dropped within its own statement, so the
  // second connection is already closed here.
  EXPECT_EQ(seen_.opened, 2);
  EXPECT_EQ(seen_.closed, 2);
}

// Three assignment writes give three pushes, each with its own connection, while the delete and
// the level write add none.
TEST_P(AccessLevelStore, TheTargetSeesEveryStoredAssignmentWithTheCodesAndIsClosedAfterEach) {
  const std::uint32_t p = person("P-1", 1), q = person("P-2", 2);
  const std::uint32_t gate = level("10", "Gate"), lab = level("20", "Lab");
  sync("push", source("zir", "sql-1"), true);

  EntityAccessLevel first = Assignment(p, gate, 1);
  *first.mutable_date_end() = At(1800000000);
  // The codes in the answer were not set by the caller; they were read for the push and show that
  // it got that far.
  auto answered = CreateOrUpdateEntityAccessLevel(pool_, first, std::nullopt);
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->entity().code(), "P-1");
  EXPECT_EQ(answered->access_level().code(), "10");
  EXPECT_FALSE(Get<Rurove::model::EntityAccessLevel>(pool_, EntityAccessLevelFamily(), answered->id())
                   ->has_entity());  // never stored
  ASSERT_TRUE(CreateOrUpdateEntityAccessLevel(pool_, Assignment(q, lab, 2), std::nullopt));
  // Row 1 changes from person p to q and has no end date this time. The third push therefore
  // repeats id 1 with `has_date_end` false, showing that an update replaces the earlier end date.
  ASSERT_TRUE(CreateOrUpdateEntityAccessLevel(pool_, Assignment(q, gate, 3), 1));  // pushed again
  ASSERT_TRUE(Delete(pool_, EntityAccessLevelFamily(), 2));                        // not pushed
  ASSERT_TRUE(WriteRecord(pool_, AccessLevelFamily(), [] {
    AccessLevel a;
    a.set_code("30");
    return a;
  }()));  // not pushed

  ASSERT_EQ(seen_.pushed.size(), 3u);
  EXPECT_EQ(seen_.opened, 3);
  EXPECT_EQ(seen_.closed, 3);
  const struct {
    std::uint32_t id, person;
    const char *person_code, *level_code;
    std::uint32_t position;
    bool has_end;
  } want[] = {{1, p, "P-1", "10", 1, true}, {2, q, "P-2", "20", 2, false}, {1, q, "P-2", "10", 3, false}};
  // Pushes are compared by position, so the order in which they reach the target is checked as
  // well as their content.
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& [host, e] = seen_.pushed[i];
    EXPECT_EQ(host, "sql-1");
    EXPECT_EQ(e.id(), want[i].id);
    EXPECT_EQ(e.entity_id(), want[i].person);
    EXPECT_EQ(e.position(), want[i].position);
    EXPECT_EQ(e.entity().code(), want[i].person_code);
    EXPECT_EQ(e.access_level().code(), want[i].level_code);
    EXPECT_EQ(e.date_start().seconds(), 1700000000);
    EXPECT_EQ(e.has_date_end(), want[i].has_end);
  }
}

// Covers the three points at which a push can fail: opening the target, a refusal from it, and an
// exception out of it. In each case the write must succeed and the row must remain.
TEST_P(AccessLevelStore, AFailedPushIsLoggedWithThePersonAndLevelAndTheAssignmentStands) {
  const std::uint32_t p = person("P-1", 1), l = level("10", "Gate");
  const std::string password = "Zq-9sec&ret";
  // Never contacted, in any case: the later synchronisation is the target, and a failure there
  // does not fall back to this one.
  sync("earlier", source("zir-1", "sql-1", Rurove::model::MSSQL, password), true);
  sync("unreachable", source("zir-2", "10.0.0.9", Rurove::model::MSSQL, password), true);

  // When the target does not open, no fake connection is built, so both counts are 0. In the other
  // two cases one is opened and must be closed again, even after the exception. The first expected
  // text also shows the password masked in the echoed error.
  const struct {
    const char* name;
    std::string unreachable_host, refuse_push, logged;
    int opened, closed;
  } cases[] = {
      {"the target does not open", "10.0.0.9", "",
       "target Open DB: connection is not available: login failed for sa:*****@10.0.0.9", 0, 0},
      {"the target refuses the assignment", "", "idFamily does not exist", "idFamily does not exist", 1, 1},
      {"the target throws", "", "throw", "driver crashed", 1, 1},
  };
  config::InitLogger();  // coloured text on the standard output, at Debug
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so the connector, which reaches the record through the fixture, goes on
    // writing to the same object with its counts back at zero.
    seen_ = Seen{};
    seen_.unreachable_host = c.unreachable_host;
    seen_.refuse_push = c.refuse_push;
    // A fresh assignment each time: a create that repeats the pair would rewrite the last one.
    ASSERT_TRUE(pool_.Exec("DELETE FROM access_level_entity"));
    const std::size_t before = stored().size();
    ::testing::internal::CaptureStdout();
    EntityAccessLevel sent = Assignment(p, l, 4);
    sent.mutable_entity()->set_code("as sent");
    sent.mutable_entity()->set_name_first("Ana");
    auto written = CreateOrUpdateEntityAccessLevel(pool_, sent, std::nullopt);
    // Taken before the assertions, so that an early return from a failed one does not leave
    // standard output captured.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(stored().size(), before + 1);
    // The answer shows what the push sent once it read the codes (only those), and the
    // caller's own values when it stopped before.
    const bool codes_read = c.unreachable_host.empty();
    // The target is opened before the codes are read, so an unreachable host leaves the caller's
    // values alone. Otherwise the message is cut down to the codes: "as sent" becomes "P-1" and
    // the first name "Ana" is gone.
    EXPECT_EQ(written->entity().code(), codes_read ? "P-1" : "as sent");
    EXPECT_EQ(written->entity().name_first(), codes_read ? "" : "Ana");
    EXPECT_EQ(written->access_level().code(), codes_read ? "10" : "");
    EXPECT_THAT(out, AllOf(HasSubstr("cannot push access level assignment " + std::to_string(written->id()) +
                                     " (person " + std::to_string(p) + ", access level " + std::to_string(l) + ")"),
                           HasSubstr(c.logged)));
    // Checks the whole captured output, not just the push message, so the password must not appear
    // in any other log text either.
    EXPECT_THAT(out, Not(HasSubstr(password)));
    EXPECT_EQ(seen_.opened, c.opened);
    EXPECT_EQ(seen_.closed, c.closed);
  }
}

TEST_P(AccessLevelStore, ASourceThatDoesNotReadFailsBeforeAnythingOpens) {
  sync("first", source("zir-1", "sql-1"), true);
  // A source row whose data does not read as a connection.
  auto broken = pool_.Exec("INSERT INTO configuration (code, type, mode, data) VALUES ('broken', 120, 101, ?)",
                           {Value(Blob{R"({"source":1})"})});
  ASSERT_TRUE(broken) << broken.error().text;
  // Placed after a source that would qualify. The error still wins, which shows that the list is
  // walked to its end before a connection is opened, and that an unreadable source stops the
  // search instead of being skipped.
  sync("second", static_cast<std::uint32_t>(broken->last_insert_id), true);
  auto target = Actions(pool_);
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error().text, StartsWith("target error: cannot unmarshal smi database: "));
  EXPECT_EQ(seen_.opened, 0);
}

TEST_P(AccessLevelStore, TheConnectorGetsThePasswordOpenWhileTheRowKeepsItSealed) {
  const std::string password = "p@ss/w?rd";
  // The host text carries an instance after the slash; the connector must receive the two apart,
  // as "sql-1" and "INST".
  const std::uint32_t id = source("zir", "sql-1/INST", Rurove::model::MSSQL, password);
  sync("push", id, true);
  // Looks at the raw configuration data, where the password must not appear in readable form.
  EXPECT_THAT(GetConfiguration(pool_, id)->data(), Not(HasSubstr(password)));
  ASSERT_TRUE(Actions(pool_));
  ASSERT_EQ(seen_.connections.size(), 1u);
  const syncer::Connection& c = seen_.connections[0];
  EXPECT_EQ(c.driver, "sqlserver");
  EXPECT_EQ(c.fields.password, password);
  EXPECT_EQ(c.fields.host, "sql-1");
  EXPECT_EQ(c.fields.instance, "INST");
  EXPECT_EQ(c.fields.port, 1433u);
  EXPECT_EQ(c.fields.username, "sa");
  // Only the start of the connection string and the database parameter are checked, which leaves
  // the order of the remaining parameters open.
  EXPECT_THAT(c.dsn, AllOf(StartsWith("sqlserver://sa:" + password + "@sql-1:1433"), HasSubstr("database=acs")));
}

// The TEST_P bodies above run only through this instantiation, which supplies their parameter.
DATASTORE_INSTANTIATE_STORE_TEST(AccessLevelStore);

}  // namespace
}  // namespace datastore
