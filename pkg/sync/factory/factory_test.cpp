#include "pkg/sync/factory/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rurove/model/configuration.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/configuration.h"
#include "datastore/secret.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"
#include "pkg/sync/connector.h"
#include "pkg/sync/testing.h"

namespace syncer::factory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Must reach the connector unchanged in fields.password, yet read as ***** in the text of an open
// failure.
constexpr char kPassword[] = "p@ss/w?rd";

// What the registered stand-in for the outside system saw and did, over every connection.
struct Recording {
  int opened = 0;
  // StandIn gives this counter's address to Memory, and the tests compare it with opened once a
  // run is over.
  int closed = 0;
  // Filled before the refusal is considered, so a refused open leaves its connection here too.
  std::vector<Connection> connections;
  std::vector<std::string> calls;  // of every connection, in order
  // While set, opens fail with this error; it stays in force until it is reset or the recording is
  // replaced.
  std::optional<Error> refuse_open;
};

// The outside connector's stand-in: its users, its kind, and the connector's refusal of
// every user-group operation. It hands its calls to the recording when it closes.
class StandIn final : public testing::Memory {
 public:
  StandIn(std::string type, Recording& r) : Memory(std::move(type), &r.closed), recording_(r) {}
  // This body runs before the Memory base is destroyed, so calls can still be moved from. With two
  // connections the calls would be grouped by connection, in closing order.
  ~StandIn() override {
    for (std::string& c : calls) recording_.calls.push_back(std::move(c));
  }
  // The override replaces Memory's version, so it has to note the call itself; otherwise the
  // refused read would not show in calls.
  Result<List<rm::UserGroup>> GetUserGroups(const rm::Query& q) override {
    calls.push_back("GetUserGroups");
    (void)q;
    return std::unexpected(NotSupported());
  }

 private:
  Recording& recording_;
};

// Leaves id and groups unset: matching between the two sides rests on the code alone.
rm::User person(std::string code, std::string name, std::uint32_t number) {
  rm::User u;
  u.set_code(std::move(code));
  u.set_name_first(std::move(name));
  u.set_name_last("Ruiz");
  u.set_number(number);
  u.set_enabled(true);
  return u;
}

class FromSyncTest : public datastore::testing::StoreTest {
 protected:
  void SetUpStore() override {
    ASSERT_TRUE(datastore::SetSecretKey("factory test key", db_->dir() + "/unused.key"));
    // Registers under the driver name that an MSSQL record opens with. The lambda captures the
    // fixture and reads refuse_open, stand_in_type_ and outside_users_ when it is called, so
    // values set after this point still take effect.
    connector_.emplace("sqlserver", [this](const Connection& c) -> Result<std::unique_ptr<Data>> {
      recording_.connections.push_back(c);
      if (recording_.refuse_open) return std::unexpected(*recording_.refuse_open);
      ++recording_.opened;
      auto data = std::make_unique<StandIn>(stand_in_type_, recording_);
      for (const rm::User& u : outside_users_) data->users.Add(u);
      return data;
    });
  }
  void TearDown() override {
    // The connector goes first because its lambda points into this fixture; the base class tears
    // down last.
    connector_.reset();
    datastore::ClearSecretKey();
    StoreTest::TearDown();
  }

  // A stored connection record of `type`, as the ZIR connections service keeps it.
  std::uint32_t connection(rm::DatabaseType type, std::string code) {
    rm::Database d;
    d.set_type(type);
    d.set_code(std::move(code));
    // Comes apart on opening: the connector receives the host zir.example and the instance INST as
    // separate fields.
    d.set_host("zir.example/INST");
    d.set_port(1433);
    d.set_database("acs");
    d.set_username("sync");
    d.set_password(kPassword);
    auto r = datastore::CreateOrUpdateVezDB(pool_, d, std::nullopt);
    // ASSERT macros need a void function, so a failed write is reported here and the helper goes
    // on to return 0.
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->id() : 0;
  }

  // Stores a configuration row with a type number and text of the test's choosing, which allows
  // contents that connection() cannot produce, such as data that does not parse.
  std::uint32_t raw_row(int type, std::string code, std::string data) {
    rm::Configuration c;
    c.set_type(static_cast<rm::ConfigurationType>(type));
    c.set_code(std::move(code));
    c.set_data(std::move(data));
    auto r = datastore::CreateOrUpdateConfiguration(pool_, c, std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->id() : 0;
  }

  // Goes through the executor overload, and the tally stays at its null default.
  Status run(std::uint32_t source, std::uint32_t target) {
    rm::Synchronization s;
    s.set_source(source);
    s.set_target(target);
    s.set_enabled(false);  // a disabled definition runs all the same
    return FromSync(static_cast<datastore::Executor*>(&pool_), s);
  }

  // Reads the store directly, not through the engine under test. A failed read is reported and
  // gives an empty list.
  std::vector<rm::User> own_users() {
    rm::Query q;
    q.set_limit(500000);
    auto r = datastore::GetUsers(pool_, q);
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->data : std::vector<rm::User>{};
  }

  Recording recording_;
  // The default makes an opened source run through the directional engine; a test that needs
  // another kind assigns it before calling run.
  std::string stand_in_type_ = std::string(kUnidirectional);
  std::vector<rm::User> outside_users_;
  std::optional<ScopedConnector> connector_;
};

// Each row is one run over the same stored records. For example, with zir as source and a missing
// target the source opens first, so one connection is expected; the target lookup then fails, and
// the early return must still close it, leaving opened and closed both at 1.
TEST_P(FromSyncTest, EveryRowOfTheFailureTable) {
  const std::uint32_t zir = connection(rm::MSSQL, "zir");
  const std::uint32_t sqlite = connection(rm::SQLITE3, "lite");
  const std::uint32_t mysql = connection(rm::MYSQL, "my");
  const std::uint32_t unknown = connection(rm::UNKNOWN_DatabaseType, "unknown");
  const std::uint32_t oracle = connection(rm::ORACLE, "ora");
  // The lookup does not find this row at all, while the broken one below is found and then fails
  // to parse; that separates "not found" from "error".
  const std::uint32_t duvivuv = raw_row(510, "duv", R"({"type":3,"host":"h"})");
  const std::uint32_t broken = raw_row(120, "broken", R"({"no_such_field":1})");
  const std::uint32_t missing = 424242;
  const std::uint32_t own = datastore::kLocalStoreID;

  struct Row {
    std::string name;
    std::uint32_t source, target;
    std::string error;  // whole text, or the start of it when it ends in "..."
    int opened;
  };
  const std::vector<Row> rows = {
      {"no source record", missing, own, "Source not found", 0},
      {"a Duvivuv record is not a ZIR one", duvivuv, own, "Source not found", 0},
      {"source does not read", broken, own,
       "Source error: cannot unmarshal smi database: unknown field \"no_such_field\"...", 0},
      {"source SQLITE3", sqlite, own, "Target not suported", 0},
      {"source MYSQL", mysql, own, "Target not suported", 0},
      {"source UNKNOWN", unknown, own, "Target not suported", 0},
      {"no target record", own, missing, "Target not found", 0},
      {"no target record after an opened source", zir, missing, "Target not found", 1},
      {"target does not read", zir, broken,
       "Target error: cannot unmarshal smi database: unknown field \"no_such_field\"...", 1},
      {"target SQLITE3", own, sqlite, "Target not suported", 0},
      {"target UNKNOWN after an opened source", zir, unknown, "Target not suported", 1},
      {"a bad source never reads the target", missing, broken, "Source not found", 0},
      {"the connector as target refuses user groups", own, zir, "FromSync: SyncUsers: not suported", 1},
      {"ORACLE and 999999 are the own store", oracle, own, "", 0},
      {"999999 on both sides", own, own, "", 0},
      {"ORACLE as target", own, oracle, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row from zero; the counts would otherwise add up across rows.
    recording_ = Recording{};
    const Status s = run(row.source, row.target);
    if (row.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else if (row.error.ends_with("...")) {
      ASSERT_FALSE(s);
      // Cuts the three dots off and takes the rest as the required beginning, so the row need not
      // spell out the whole parser message.
      EXPECT_THAT(s.error().text(), StartsWith(row.error.substr(0, row.error.size() - 3)));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), row.error);
    }
    EXPECT_EQ(recording_.opened, row.opened);
    EXPECT_EQ(recording_.closed, recording_.opened);  // every opened Data closed, on every path
  }
}

TEST_P(FromSyncTest, NoStoreOpenFailuresAndAnIncompatibleKind) {
  rm::Synchronization s;
  s.set_source(datastore::kLocalStoreID);
  s.set_target(datastore::kLocalStoreID);
  // The cast picks the overload; a bare nullptr would fit both pointer types and be ambiguous.
  EXPECT_EQ(FromSync(static_cast<datastore::Executor*>(nullptr), s).error().text(),
            "FromSync database instance: database has not been instanciated");
  EXPECT_EQ(FromSync(static_cast<datastore::Store*>(nullptr), s).error().text(),
            "FromSync database instance: database has not been instanciated");

  const std::uint32_t zir = connection(rm::MSSQL, "zir");
  // The error carries the password in clear, and the two expectations check that it is masked on
  // either side.
  recording_.refuse_open = Error("login failed for sync:" + std::string(kPassword)).Wrap("connection is not available");
  EXPECT_EQ(run(zir, datastore::kLocalStoreID).error().text(),
            "Source Open: connection is not available: login failed for sync:*****");
  EXPECT_EQ(run(datastore::kLocalStoreID, zir).error().text(),
            "Target Open: connection is not available: login failed for sync:*****");
  recording_.refuse_open.reset();

  {
    // Takes the driver's place within this block only; the fixture's connector is in force again
    // afterwards, as the opens in the loop below show.
    ScopedConnector none("sqlserver", nullptr);
    EXPECT_EQ(run(zir, datastore::kLocalStoreID).error().text(),
              "Source Open: cannot open database: no connector for driver \"sqlserver\"");
  }

  // The kind is asked of an opened source, so the connection has to be opened and closed once even
  // though the run is refused.
  for (const char* kind : {"bidirectional", "something else", ""}) {
    SCOPED_TRACE(kind);
    recording_ = Recording{};
    stand_in_type_ = kind;
    EXPECT_EQ(run(zir, datastore::kLocalStoreID).error().text(), "FromSync: type not compatible for synchronization");
    EXPECT_THAT(recording_.calls, IsEmpty());  // nothing read
    EXPECT_EQ(recording_.closed, 1);
  }
}

// The three outside users cover the three cases: C1 is new to the store, C2 exists under another
// name and with a group, and C3 is already equal.
TEST_P(FromSyncTest, TheOutsideSystemIntoTheOwnStoreCreatesAndUpdatesAndKeepsMemberships) {
  rm::UserGroup g;
  g.set_code("G1");
  g.set_name("Group 1");
  auto group = datastore::WriteRecord(pool_, datastore::UserGroupFamily(), g);
  ASSERT_TRUE(group) << group.error().text;
  rm::User kept = person("C2", "Old", 2);
  kept.add_groups_id(group->id());
  ASSERT_TRUE(datastore::CreateOrUpdateUser(pool_, kept, std::nullopt));
  ASSERT_TRUE(datastore::CreateOrUpdateUser(pool_, person("C3", "Same", 3), std::nullopt));

  outside_users_ = {person("C1", "New", 1), person("C2", "Renamed", 2), person("C3", "Same", 3)};
  const std::uint32_t zir = connection(rm::MSSQL, "zir");
  ASSERT_TRUE(run(zir, datastore::kLocalStoreID));

  // Keyed by code so that the checks do not depend on ids or on the order of the list.
  std::map<std::string, rm::User> by_code;
  for (rm::User& u : own_users()) by_code[u.code()] = u;
  ASSERT_EQ(by_code.size(), 3u);
  EXPECT_EQ(by_code["C1"].name_first(), "New");
  EXPECT_EQ(by_code["C2"].name_first(), "Renamed");
  EXPECT_THAT(by_code["C2"].groups_id(), ElementsAre(group->id()));  // the outside users carry no groups
  EXPECT_THAT(recording_.calls, ElementsAre("GetUsers"));

  // Opened from the record's fields; the text is only what the registry names it by.
  ASSERT_EQ(recording_.connections.size(), 1u);
  const Connection& c = recording_.connections[0];
  EXPECT_EQ(c.driver, "sqlserver");
  EXPECT_EQ(c.fields.host, "zir.example");
  EXPECT_EQ(c.fields.instance, "INST");
  EXPECT_EQ(c.fields.port, 1433u);
  EXPECT_EQ(c.fields.username, "sync");
  EXPECT_EQ(c.fields.password, kPassword);
  EXPECT_THAT(c.dsn, StartsWith("sqlserver://"));
  EXPECT_EQ(recording_.closed, 1);
}

// The target is asked for its users and then its groups, and the refusal ends the run there. A
// write would appear as a further entry in calls.
TEST_P(FromSyncTest, TheConnectorAsTargetFailsBeforeAnyWrite) {
  ASSERT_TRUE(datastore::CreateOrUpdateUser(pool_, person("C1", "Ana", 1), std::nullopt));
  const std::uint32_t zir = connection(rm::MSSQL, "zir");
  auto s = run(datastore::kLocalStoreID, zir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "FromSync: SyncUsers: not suported");
  EXPECT_THAT(recording_.calls, ElementsAre("GetUsers", "GetUserGroups"));
  EXPECT_EQ(recording_.closed, 1);
}

// The TEST_P bodies above are only patterns; this line gives them their parameters.
DATASTORE_INSTANTIATE_STORE_TEST(FromSyncTest);

// Needs no store, since Prepare takes any two Data objects. The target's kind is a text that would
// be refused if it were looked at.
TEST(Prepare, ChoosesTheEngineByTheSourcesKindOnly) {
  struct Case {
    std::string kind;
    std::vector<std::string> source_calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"internal", {"GetUsers"}, ""},
      {"unidirectional", {"GetUsers"}, ""},
      {"record", {"GetUsers", "ExpireUser 1"}, ""},  // the change is applied and consumed
      {"bidirectional", {}, "type not compatible for synchronization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    testing::Memory source(c.kind), target("never asked");
    // The id stays unset here, so the 1 in "ExpireUser 1" is the id Memory holds the record under.
    rm::User u = person("C1", "Ana", 1);
    source.users.Add(u);
    const Status s = Prepare(source, target);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      EXPECT_EQ(s.error().text(), c.error);
    }
    // Checks the order as well as the calls. An empty list means the kind was refused before the
    // source was read.
    EXPECT_EQ(source.calls, c.source_calls);
  }
}

}  // namespace
}  // namespace syncer::factory
