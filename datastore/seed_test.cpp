/*
 * Checks that seeding a new store writes exactly the expected records, leaves a store that holds
 * any of them alone, and can be repeated after a failed try. Each test gets a database of its own
 * and runs once per backend it is instantiated for. Start goes through a whole Store, while
 * StepsOnly builds just the schema, so that a test can shape the store before the seed sees it.
 * What the store then holds is read through a separate pool owned by the fixture, either record by
 * record in ExpectTheSeed or as row counts in Counts.
 */
#include "datastore/seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <string>
#include <vector>

#include "datastore/policy.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/workcode.h"

namespace datastore {
namespace {

using testing::Backend;
using testing::EqualsProto;
using ::testing::StartsWith;

// The rows a new store holds, by table; every other table but `version` is empty.
const std::map<std::string, std::int64_t> kSeedRows = {
    {"policy_account", 1}, {"policy_password", 1}, {"policy_security", 1},  {"policy", 1},   {"profile", 3},
    {"entity", 1},         {"identity", 1},        {"identity_account", 1}, {"workcode", 1},
};

class SeedTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto db = testing::TestDatabase::Reserve(GetParam());
    ASSERT_TRUE(db) << db.error().text;
    db_.emplace(std::move(*db));
  }
  // Runs after a skipped or failed SetUp too, when no pool was ever opened, hence the test.
  void TearDown() override {
    if (pool_) pool_.close();
  }

  bool mysql() const { return GetParam() == Backend::MySQL; }

  // One start of the program, with the seed that Open installs.
  Status Start() {
    // The Store is local, so nothing but the database itself carries over from one start to the
    // next.
    Store store;
    if (auto s = store.Open(db_->params(), {db_->driver(), db_->database(), db_->server_dsn(), db_->dsn()}); !s)
      return s;
    return store.Update();
  }

  // The schema alone, as a first start that failed after its steps leaves it.
  void StepsOnly() {
    ASSERT_TRUE(update::Ensure(db_->driver(), db_->database(), db_->server_dsn(), db_->dsn()));
    Pool& p = pool();
    ASSERT_TRUE(update::Update(0, p));
  }

  // Opened on first use and then kept. A failure is recorded with EXPECT, since ASSERT cannot be
  // used in a function that returns a value; the caller then gets the unopened pool.
  Pool& pool() {
    if (!pool_) {
      auto p = db_->Open();
      EXPECT_TRUE(p) << p.error().text;
      if (p) pool_ = std::move(*p);
    }
    return pool_;
  }

  std::vector<std::string> Tables() {
    // The alias gives both dialects the same column label, which the loop below reads. On SQLite
    // the LIKE pattern leaves out internal tables such as sqlite_sequence, whose rows would
    // otherwise be counted.
    auto rows = mysql() ? pool().Query(
                              "SELECT table_name AS name FROM information_schema.tables "
                              "WHERE table_schema = DATABASE()")
                        : pool().Query(
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                              "name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const Row& r : *rows) out.push_back(r.required<std::string>("name").value_or("?"));
    return out;
  }

  // Gives -1 when the count cannot be read. Counts drops only zeros, so the -1 stays in its map
  // and the comparison fails instead of taking the table for empty.
  std::int64_t Count(const std::string& table) {
    auto row = pool().QueryRow("SELECT count(*) AS n FROM " + table);
    EXPECT_TRUE(row) << row.error().text;
    return row ? row->required<std::int64_t>("n").value_or(-1) : -1;
  }

  // Every table but `version`, by its number of rows.
  std::map<std::string, std::int64_t> Counts() {
    std::map<std::string, std::int64_t> out;
    for (const std::string& t : Tables()) {
      if (t == "version") continue;
      // Empty tables are left out, so an unseeded store compares equal to an empty map and an
      // expected map names only the tables that hold rows.
      if (std::int64_t n = Count(t); n != 0) out[t] = n;
    }
    return out;
  }

  // A trigger that refuses inserts into `table` where `condition` holds.
  void Refuse(const std::string& table, const std::string& condition) {
    // The trigger's name is fixed, so only one can stand at a time, and Allow must drop it before
    // the seed can succeed. On SQLite, RAISE(ABORT) undoes only the refused statement and leaves
    // the transaction open: the rows written before it go only if the seed's own transaction is
    // rolled back.
    const std::string sql = mysql() ? "CREATE TRIGGER refuse_seed BEFORE INSERT ON " + table +
                                          " FOR EACH ROW BEGIN IF " + condition +
                                          " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END"
                                    : "CREATE TRIGGER refuse_seed BEFORE INSERT ON " + table + " WHEN " + condition +
                                          " BEGIN SELECT RAISE(ABORT, 'refused'); END";
    auto s = pool().ExecScript(sql);
    ASSERT_TRUE(s) << s.error().text;
  }

  void Allow() { ASSERT_TRUE(pool().ExecScript("DROP TRIGGER refuse_seed")); }

  // The seed's records, read back through their families.
  void ExpectTheSeed() {
    Rurove::model::Policy policy;
    policy.set_id(1);
    policy.set_code("01");
    policy.set_name("Default");
    policy.set_description("Default policy");
    policy.set_policy_account_id(1);
    policy.set_policy_password_id(1);
    policy.set_policy_security_id(1);
    auto* a = policy.mutable_policy_account();
    a->set_id(1);
    a->set_name("Default");
    a->set_description("Default policy");
    a->set_lock_duration(3600);
    a->set_lock_threshold(5);
    a->set_lock_reset(3600);
    // The seed also writes 0 for min_age and max_age; those are expected back as fields left
    // unset.
    auto* p = policy.mutable_policy_password();
    p->set_id(1);
    p->set_name("Default");
    p->set_description("Default policy");
    p->set_history(5);
    p->set_prompt_days_before(5);
    p->set_min_length(6);
    p->set_complex(true);
    auto* s = policy.mutable_policy_security();
    s->set_id(1);
    s->set_name("Default");
    s->set_description("Default policy");
    s->set_inactive_limit(3600);
    auto read_policy = Get<Rurove::model::Policy>(pool(), PolicyFamily(), 1);
    ASSERT_TRUE(read_policy) << read_policy.error().text;
    EXPECT_THAT(*read_policy, EqualsProto(policy));

    Rurove::model::Query all;
    // Above the three profiles expected, so that an extra one would show up in the list; the
    // sorter makes the order of the comparison certain.
    all.set_limit(10);
    all.add_sorters()->set_property("id");
    auto profiles = List<Rurove::model::Profile>(pool(), ProfileFamily(), all);
    ASSERT_TRUE(profiles) << profiles.error().text;
    std::vector<std::vector<std::string>> got;
    for (const auto& pr : profiles->data)
      got.push_back({std::to_string(pr.id()), pr.code(), pr.name(), pr.description()});
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"1", "ADMIN", "Administrator", "Global administrator"},
                                                          {"2", "SUPER", "Supervisor", "Grouep supervisor"},
                                                          {"3", "USER", "User", "User access"}}));

    auto user = GetUser(pool(), 1);
    ASSERT_TRUE(user) << user.error().text;
    Rurove::model::User expected_user;
    expected_user.set_id(1);
    expected_user.set_code("1");
    expected_user.set_number(1);
    expected_user.set_name_first("Administrator");
    expected_user.set_enabled(true);
    expected_user.set_type(Rurove::model::NORMAL);
    *expected_user.mutable_created_at() = user->created_at();
    *expected_user.mutable_updated_at() = user->created_at();
    // The time of the write is not known beforehand, so both expected stamps are copied from the
    // record's created_at. What is still checked is that this stamp is present, that it is in
    // whole seconds, and that updated_at equals it.
    EXPECT_TRUE(user->has_created_at());
    EXPECT_EQ(user->created_at().nanos(), 0);
    EXPECT_THAT(*user, EqualsProto(expected_user));

    auto account = GetUserAccount(pool(), 1);
    ASSERT_TRUE(account) << account.error().text;
    Rurove::model::UserAccount expected_account;
    expected_account.set_id(1);
    expected_account.set_profile_id(1);
    expected_account.set_policy_id(1);
    expected_account.set_admin_device(Rurove::model::ADMINISTRATOR);
    expected_account.set_username("admin");
    // The seed sets only the username; the canonical form must come back filled in all the same.
    expected_account.set_username_canonical("admin");
    EXPECT_THAT(*account, EqualsProto(expected_account));
    // No built-in secret of any kind.
    auto token = pool().QueryRow(
        "SELECT count(*) AS n FROM identity_account WHERE confirmation_token IS NOT NULL AND "
        "confirmation_token <> ''");
    ASSERT_TRUE(token) << token.error().text;
    // A count that cannot be read becomes -1 and fails, rather than passing as 0.
    EXPECT_EQ(token->required<std::int64_t>("n").value_or(-1), 0);

    auto work = Get<Rurove::model::Workcode>(pool(), WorkcodeFamily(), 1);
    ASSERT_TRUE(work) << work.error().text;
    Rurove::model::Workcode expected_work;
    expected_work.set_id(1);
    expected_work.set_code("000");
    expected_work.set_name("Work");
    expected_work.set_color("000000");
    expected_work.set_type(Rurove::model::PRODUCTIVE);
    EXPECT_THAT(*work, EqualsProto(expected_work));

    // The reads above show that the records are there; the counts show that no table holds
    // anything more.
    EXPECT_EQ(Counts(), kSeedRows);
  }

  // Optional because SetUp fills it and a test may replace it. It is declared before pool_, so the
  // pool is destroyed first.
  std::optional<testing::TestDatabase> db_;
  Pool pool_;
};

TEST_P(SeedTest, AFreshStoreHoldsExactlyTheSeed) {
  auto s = Start();
  ASSERT_TRUE(s) << s.error().text;
  ExpectTheSeed();
}

TEST_P(SeedTest, LaterStartsLeaveASeededStoreAsItIs) {
  ASSERT_TRUE(Start());
  // Records removed after the seed do not come back.
  ASSERT_TRUE(Delete(pool(), WorkcodeFamily(), 1));
  // Leaves profiles 1 and 2, so this covers a table that lost some of its rows, beside workcode,
  // which lost its only one.
  ASSERT_TRUE(pool().Exec("DELETE FROM profile WHERE code = 'USER'"));
  auto s = Start();
  ASSERT_TRUE(s) << s.error().text;
  std::map<std::string, std::int64_t> left = kSeedRows;
  // Erased rather than set to 0, because Counts does not list empty tables.
  left.erase("workcode");
  left["profile"] = 2;
  EXPECT_EQ(Counts(), left);
}

TEST_P(SeedTest, AFailurePartWayLeavesNothingAndTheNextStartSeedsAgain) {
  struct Case {
    const char* table;
    const char* condition;
    const char* text;
  };
  // In the order the seed writes them, so each case fails with more work to undo. The profile
  // case, for one, is refused after the four policy records and two profiles are in. Only the
  // start of the message is compared, as its end comes from the database.
  const Case cases[] = {
      {"profile", "NEW.code = 'USER'", "cannot init fixtures: could not init Profile user: cannot create profile: "},
      {"identity", "1 = 1", "cannot init fixtures: could not init User admin: cannot create identity: "},
      {"identity_account", "1 = 1",
       "cannot init fixtures: could not init UserAccount user: cannot create user account: "},
      {"workcode", "NEW.code = '000'", "cannot init fixtures: could not init Workcode work: cannot create workcode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The pool is closed before its database is released, and replaced by an unopened one so that
    // pool() connects to the database reserved next.
    if (pool_) pool_.close();
    pool_ = Pool();
    db_.reset();
    auto db = testing::TestDatabase::Reserve(GetParam());
    ASSERT_TRUE(db) << db.error().text;
    db_.emplace(std::move(*db));

    // A first start that got through its schema steps, then failed in the seed.
    StepsOnly();
    Refuse(c.table, c.condition);
    auto s = Start();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text, StartsWith(c.text));
    EXPECT_EQ(Counts(), (std::map<std::string, std::int64_t>{}));

    Allow();
    s = Start();
    ASSERT_TRUE(s) << s.error().text;
    // The ids start at 1 as in any new store, whatever the failed try used.
    ExpectTheSeed();
  }
}

TEST_P(SeedTest, AStoreWhoseFirstStartStoppedInTheStepsIsSeededWhenTheyFinish) {
  // The steps of a start that stopped halfway are committed; the version table says so.
  ASSERT_TRUE(update::Ensure(db_->driver(), db_->database(), db_->server_dsn(), db_->dsn()));
  // Commits only the first five steps of this dialect, leaving the rest to Start. The list must
  // hold at least five, as taking more from a span than it has is undefined.
  ASSERT_TRUE(update::Apply(0, pool(), update::StepsOf(pool().dialect()).first(5)));
  auto s = Start();
  ASSERT_TRUE(s) << s.error().text;
  ExpectTheSeed();
}

TEST_P(SeedTest, AStoreInUseIsNotSeeded) {
  // A store with people but without profiles or policies: what it holds stays as it is.
  StepsOnly();
  Rurove::model::User u;
  u.set_code("1");
  u.set_number(1);
  // The seed's look finds the policy and profile tables empty and stops at entity, the sixth it
  // asks. A look at the policies alone would have seeded this store.
  ASSERT_TRUE(CreateOrUpdateUser(pool(), u, std::nullopt));
  auto s = Start();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(Counts(), (std::map<std::string, std::int64_t>{{"entity", 1}, {"identity", 1}}));
}

// A server that counts ids by steps of its own, as each node of a Galera cluster does (by the
// cluster's size, from the node's offset): the seed's records still get the ids a single server
// gives them, those its fixed rights name and the administrator's person 1 among them.
TEST_P(SeedTest, TheSeedsIdsAreASingleServersWhereTheServerCountsIdsByThree) {
  if (!mysql()) GTEST_SKIP() << "SQLite gives ids one after another";
  StepsOnly();
  PoolOptions one;
  // The settings below belong to one session. With a single connection, kept open while idle, the
  // seed has to run on the one that was set; a second would count ids by the server's own settings
  // and the test would prove nothing.
  one.max_open = 1;
  one.max_idle = 1;
  auto p = db_->Open(one);
  ASSERT_TRUE(p) << p.error().text;
  // New ids now run 2, 5, 8, so the three profiles must be moved to 1, 2 and 3, and the
  // administrator from 2 to 1 in both entity and identity.
  ASSERT_TRUE(p->Exec("SET SESSION auto_increment_increment = 3, auto_increment_offset = 2"));
  // Called directly, because Start would open connections of its own without these settings.
  auto s = Seed(*p);
  ASSERT_TRUE(s) << s.error().text;
  ExpectTheSeed();
  // The connection checks foreign keys again.
  auto checks = p->QueryRow("SELECT @@SESSION.foreign_key_checks AS checks");
  ASSERT_TRUE(checks) << checks.error().text;
  EXPECT_EQ(checks->required<std::int64_t>("checks").value_or(0), 1);
  p->close();
}

DATASTORE_INSTANTIATE_STORE_TEST(SeedTest);

}  // namespace
}  // namespace datastore
