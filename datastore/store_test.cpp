/*
 * Drives Store through whole program starts against real databases: open, register the seed hook,
 * update, then look at what was left behind through a connection of the test's own. The StoreTest
 * cases run once per backend and share a fixture whose Start helper performs one such start, while
 * counters and warnings gathered by its callbacks tell the test what the store did. The
 * free-standing cases need one particular backend, a login or file name full of separators, or no
 * database at all. Stores are locals of the test bodies, so they are gone before the fixture's
 * database is.
 */
#include "datastore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Rurove/model/database.pb.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

using ::datastore::testing::Backend;
using ::datastore::testing::TestDatabase;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The only test that touches the process-wide store: once closed, a process has none.
TEST(ProcessStoreTest, OneStoreUntilItIsClosed) {
  EXPECT_EQ(Instance(), nullptr);
  auto first = New();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(New(), first);
  EXPECT_EQ(Instance(), first);
  EXPECT_EQ(first->Type(), "internal");

  ASSERT_TRUE(first->Close().has_value());
  EXPECT_EQ(Instance(), nullptr);
  // After Close, New answers null instead of making a replacement, so a second round of this test
  // in the same process would stop at the first non-null check.
  EXPECT_EQ(New(), nullptr);
}

// Gives each test a database of its own and the state its callbacks write to. A test sets
// seed_result_ before calling Start and reads seeds_ and warnings_ afterwards; both add up over
// several starts within one test.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Has to come before the database is created, so that a backend that is not there leads to a
    // skip and not to a failed assertion.
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto db = TestDatabase::Create(GetParam());
    // A fatal failure in SetUp keeps the test body from running, which is why the tests use db_
    // without checking that it holds a value.
    ASSERT_TRUE(db.has_value()) << db.error().text;
    db_.emplace(std::move(*db));
  }

  // One start of the program: open, then update, with a seed that counts its runs.
  Status Start(Store& store) {
    // The version given here ends up in the app column of the version rows; the first test counts
    // rows where it is not 7.
    store.SetAppVersion([] { return 7u; });
    // Only warnings are kept. The text arrives as a view, so it is copied into a string of the
    // fixture's own.
    store.SetLog([this](LogLevel level, std::string_view text) {
      if (level == LogLevel::Warn) warnings_.emplace_back(text);
    });
    // A failed Open ends the start before the hook is registered, so seeds_ does not move.
    if (auto s = store.Open(db_->params(), Texts()); !s) {
      return s;
    }
    // This only registers the hook; Update runs it. The count goes up before the result is given,
    // so a seed that fails counts as a run too.
    store.Fixtures([this]() -> Status {
      ++seeds_;
      return seed_result_;
    });
    return store.Update();
  }

  FormatedDSN Texts() const { return FormatedDSN{db_->driver(), db_->database(), db_->server_dsn(), db_->dsn()}; }

  // Runs a query for one number through a fresh pool, not the store's, so it works after the store
  // is closed and sees what really reached the database. On any failure it records the failure and
  // answers -1, a value no row count can have.
  std::int64_t Count(std::string_view sql) {
    auto pool = db_->Open();
    EXPECT_TRUE(pool.has_value()) << pool.error().text;
    if (!pool) return -1;
    auto row = pool->QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << row.error().text;
    if (!row) return -1;
    auto n = ConvertValue<std::int64_t>(row->at(0), sql);
    // Two layers are checked: the outer one fails when the value does not convert, the inner one
    // is empty for SQL NULL. The maximum over an empty version table is NULL, so MaxStep on such a
    // table is a test failure, not 0.
    EXPECT_TRUE(n.has_value() && n->has_value()) << sql;
    return n && *n ? **n : -1;
  }

  std::int64_t MaxStep() { return Count("SELECT max(db) FROM version"); }
  std::int64_t VersionRows() { return Count("SELECT count(*) FROM version"); }

  // The last step is asked for by dialect, as the two backends need not have the same number of
  // steps.
  std::uint32_t Last() const {
    return update::LastStep(GetParam() == Backend::MySQL ? Dialect::MySQL : Dialect::SQLite);
  }

  // Optional because it can only be made in SetUp, once the backend is known.
  std::optional<TestDatabase> db_;
  int seeds_ = 0;
  Status seed_result_;
  std::vector<std::string> warnings_;
};

// Whether a store still needs its records is the seed's own question (seed_test.cpp), so the
// hook runs at every start.
TEST_P(StoreTest, NewDatabaseIsBroughtUpAndTheSeedHookRunsAtEveryStart) {
  {
    Store store;
    ASSERT_TRUE(Start(store).has_value());
    EXPECT_EQ(seeds_, 1);
    EXPECT_EQ(store.formated_dsn().database, db_->database());
    ASSERT_TRUE(store.Close().has_value());
  }
  // The highest step and the number of rows must both be Last. With steps 1, 2 and 3 both are 3; a
  // step noted twice would raise only the count.
  EXPECT_EQ(MaxStep(), Last());
  EXPECT_EQ(VersionRows(), Last());
  EXPECT_EQ(Count("SELECT count(*) FROM version WHERE app <> 7"), 0);

  Store again;
  ASSERT_TRUE(Start(again).has_value());
  EXPECT_EQ(seeds_, 2);
  // Still one row a step: the second start found nothing left to run.
  EXPECT_EQ(VersionRows(), Last());
  EXPECT_TRUE(warnings_.empty());
}

TEST_P(StoreTest, TheHighestStepCountsNotTheNewestRow) {
  {
    Store store;
    ASSERT_TRUE(Start(store).has_value());
  }
  // A row for an early step that looks newer than every other one.
  {
    auto pool = db_->Open();
    ASSERT_TRUE(pool.has_value()) << pool.error().text;
    // The row names step 3 but is dated 2100. A store going by the newest date would believe it
    // stands at step 3 and run step 4 and all later ones again.
    auto r = pool->Exec("INSERT INTO version (db, app, updated_at) VALUES (3, 7, ?)",
                        {DateTime(std::chrono::sys_days(std::chrono::year(2100) / 1 / 1))});
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }
  Store again;
  ASSERT_TRUE(Start(again).has_value());
  // One more than Last is the inserted row alone; steps run again would have added theirs.
  EXPECT_EQ(VersionRows(), Last() + 1);
  EXPECT_EQ(seeds_, 2);
}

TEST_P(StoreTest, FailedSeedFailsTheStartAndRunsAgainAtTheNextStart) {
  seed_result_ = fail(ErrorKind::Other, "could not init Profile user: refused");
  {
    Store store;
    auto s = Start(store);
    ASSERT_FALSE(s.has_value());
    // Update puts its own words before the seed's text and keeps that text whole.
    EXPECT_EQ(s.error().text, "cannot init fixtures: could not init Profile user: refused");
  }
  // The steps stay noted although the start failed, so the next start has only the seed left to
  // run.
  EXPECT_EQ(MaxStep(), Last());
  seed_result_ = {};
  Store again;
  ASSERT_TRUE(Start(again).has_value());
  EXPECT_EQ(seeds_, 2);
}

TEST_P(StoreTest, NewerDatabaseStartsWithAWarning) {
  // Brings the database and its version table into being with no step noted, which the count of 1
  // at the end relies on: that row is the one inserted below.
  ASSERT_TRUE(update::Ensure(db_->driver(), db_->database(), db_->server_dsn(), db_->dsn()).has_value());
  {
    auto pool = db_->Open();
    ASSERT_TRUE(pool.has_value()) << pool.error().text;
    auto r = pool->Exec("INSERT INTO version (db, app, updated_at) VALUES (?, 9, ?)",
                        {Last() + 1, DateTime(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1))});
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }
  Store store;
  ASSERT_TRUE(Start(store).has_value());
  // With a database ahead of the program, Update succeeds but runs neither the steps nor the hook.
  EXPECT_EQ(seeds_, 0);
  EXPECT_EQ(VersionRows(), 1);
  ASSERT_EQ(warnings_.size(), 1u);
  // The warning has to name the step found in the database, one above the last this program knows.
  EXPECT_THAT(warnings_[0], HasSubstr(std::to_string(Last() + 1)));
}

TEST_P(StoreTest, DropRemovesTheDatabase) {
  Store store;
  ASSERT_TRUE(Start(store).has_value());
  ASSERT_TRUE(store.Drop().has_value());
  if (GetParam() == Backend::SQLite) {
    EXPECT_FALSE(std::filesystem::exists(db_->database()));
    // SQLite can keep a write-ahead log beside the file under this suffix; dropping the store must
    // take it along.
    EXPECT_FALSE(std::filesystem::exists(db_->database() + "-wal"));
  } else {
    // Connects with the server's text, which names no database, since the one under test should no
    // longer exist.
    auto server = connect(db_->driver(), db_->server_dsn());
    ASSERT_TRUE(server.has_value()) << server.error().text;
    auto rows = (*server)->Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?",
                                 {db_->database()});
    ASSERT_TRUE(rows.has_value()) << rows.error().text;
    EXPECT_TRUE(rows->empty());
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(StoreTest);

TEST(StoreSQLiteTest, FailedStepStopsTheStartAndRunsAgainNextTime) {
  auto db = TestDatabase::Create(Backend::SQLite);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  // This pool stays open over both starts, to put the obstacle in place, inspect the result and
  // clear the way again.
  auto pool = db->Open();
  ASSERT_TRUE(pool.has_value()) << pool.error().text;
  // A table in the way of step 3.
  ASSERT_TRUE(pool->Exec("CREATE TABLE device (x INTEGER)").has_value());

  int seeds = 0;
  {
    Store store;
    ASSERT_TRUE(store.Open(db->params(), {db->driver(), db->database(), "", db->dsn()}).has_value());
    store.Fixtures([&]() -> Status {
      ++seeds;
      return {};
    });
    auto s = store.Update();
    ASSERT_FALSE(s.has_value());
    // Each layer adds its context in front. Only the beginning is compared, because the rest is
    // the database engine's own wording.
    EXPECT_THAT(s.error().text, StartsWith("cannot update: cannot update to version 3: cannot create version table: "));
  }
  auto max = pool->QueryRow("SELECT max(db) AS m FROM version");
  ASSERT_TRUE(max.has_value()) << max.error().text;
  // Steps 1 and 2 were noted before step 3 failed, so the next start resumes at 3.
  EXPECT_EQ(max->required<std::int64_t>("m").value_or(-1), 2);
  // A failed step must not leave this table behind, or running the step again would meet it.
  auto groups = pool->Query("SELECT name FROM sqlite_master WHERE name = 'device_group'");
  ASSERT_TRUE(groups.has_value());
  EXPECT_TRUE(groups->empty());
  EXPECT_EQ(seeds, 0);

  ASSERT_TRUE(pool->Exec("DROP TABLE device").has_value());
  // The hook belongs to a store object, so the new store needs it registered again.
  Store store;
  ASSERT_TRUE(store.Open(db->params(), {db->driver(), db->database(), "", db->dsn()}).has_value());
  store.Fixtures([&]() -> Status {
    ++seeds;
    return {};
  });
  ASSERT_TRUE(store.Update().has_value());
  max = pool->QueryRow("SELECT max(db) AS m FROM version");
  ASSERT_TRUE(max.has_value()) << max.error().text;
  EXPECT_EQ(max->required<std::int64_t>("m").value_or(-1), update::LastStep(Dialect::SQLite));
  // The first start never got to the seed; this one, with the steps done, runs it.
  EXPECT_EQ(seeds, 1);
}

// A login whose name and password hold what connection texts are made of: the store connects
// from the fields, creates its database as that user, and no log line or error names the
// password.
TEST(StoreMariaDBTest, LoginWithDelimitersOpensUpdatesAndDrops) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto db = TestDatabase::Reserve(Backend::MySQL);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  // Takes what follows the last underscore, so "a_b_12" gives "12" and keeps the user name unique
  // to this database. Without an underscore, rfind gives npos, adding 1 wraps to 0, and the whole
  // name is used.
  const std::string suffix = db->database().substr(db->database().rfind('_') + 1);
  const std::string password = "s3cr@t/?;&)x";
  auto login = db->AddUser("u:@/?" + suffix, password);
  ASSERT_TRUE(login.has_value()) << login.error().text;
  const ConnectParams& at = *login;
  // User and password both contain characters that also separate the parts of this text, so it
  // cannot be split back reliably; the store has to log in from the fields.
  const std::string server = at.user + ":" + password + "@tcp(" + at.host + ":" + std::to_string(at.port) + ")";
  const FormatedDSN texts{"mysql", at.database, server,
                          server + "/" + at.database + "?multiStatements=true&parseTime=true&"};

  // Declared before the stores because the log callback holds a reference to it. Both stores write
  // here, so the final check covers the refused login as well.
  std::vector<std::string> lines;
  auto keep = [&lines](LogLevel, std::string_view text) { lines.emplace_back(text); };
  {
    ConnectParams wrong = at;
    // The wrong password still begins with the same letters, so the search for them catches a leak
    // of either one.
    wrong.password = password + "!";
    Store store;
    store.SetLog(keep);
    auto s = store.Open(wrong, texts);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().text, HasSubstr("Access denied"));
    EXPECT_THAT(s.error().text, Not(HasSubstr("s3cr")));
  }
  Store store;
  store.SetLog(keep);
  ASSERT_TRUE(store.Open(at, texts).has_value());
  ASSERT_TRUE(store.Update().has_value());
  // The store hands back the full text unchanged; masking is for what it logs.
  EXPECT_EQ(store.formated_dsn().dsn, texts.dsn);
  EXPECT_EQ(store.formated_dsn().database, texts.database);
  auto version = store.db().QueryRow("SELECT max(db) AS db FROM version");
  ASSERT_TRUE(version.has_value()) << version.error().text;
  EXPECT_EQ(version->required<std::int64_t>("db").value_or(0), update::LastStep(Dialect::MySQL));

  // Without this check, the loop below would pass on an empty log.
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("with dsn " + at.user + ":*****@tcp(")));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("s3cr")));

  ASSERT_TRUE(store.Drop().has_value());
  // Looks through the test database's own server login, independent of the user and the store that
  // did the dropping.
  auto rows =
      (*connect(db->server_params()))
          ->Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?", {db->database()});
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  EXPECT_TRUE(rows->empty());
}

TEST(StoreSQLiteTest, FileWithAQuestionMarkIsTheStoreAndIsDropped) {
  auto db = TestDatabase::Reserve(Backend::SQLite);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  ConnectParams at;
  at.driver = "sqlite3";
  // Everything from the question mark on is part of the file name. Read as options, mode=memory
  // would give a database with no file at all.
  at.path = db->dir() + "/store?mode=memory&x.db";
  Store store;
  ASSERT_TRUE(store.Open(at, {"sqlite3", at.path, "", at.path + "?_fk=true&"}).has_value());
  ASSERT_TRUE(store.Update().has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(at.path));
  // A path cut at the question mark would have left a file of this name.
  EXPECT_FALSE(std::filesystem::exists(db->dir() + "/store"));
  ASSERT_TRUE(store.Drop().has_value());
  EXPECT_FALSE(std::filesystem::exists(at.path));
}

TEST(StoreOpenTest, ErrorsCarryTheirContext) {
  Store store;
  ConnectParams postgres;
  postgres.driver = "postgres";
  postgres.database = "x";
  auto s = store.Open(postgres, {"postgres", "x", "", "postgres://h/x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "cannot ensure database: postgres is not a compatible database x");

  // Calling Update on a store whose Open failed is allowed and answers an error.
  auto u = store.Update();
  ASSERT_FALSE(u.has_value());
  EXPECT_THAT(u.error().text, StartsWith("cannot get version row: "));
}

TEST(FormatDSNTest, BuildsTheConnectionTextOfEachKind) {
  struct Case {
    Rurove::model::DatabaseType type;
    const char* host;
    std::uint32_t port;
    const char* database;
    const char* user;
    const char* password;
    const char* params;
    const char* driver;
    const char* dsn;
  };
  // The fixed options end in "&" so that extra ones can follow directly. A port of 0 drops the
  // colon and port, and an empty password drops its colon. For SQL Server with a port, the host is
  // split at slashes: "h/inst/more" and 1433 give "h:1433/inst", without the third part. SQLite
  // uses only the file and the options, with ";" turned into "&". An unknown type gets an empty
  // driver and the bare address.
  const Case cases[] = {
      {Rurove::model::MYSQL, "db", 3306, "x", "", "", "", "mysql",
       "tcp(db:3306)/x?multiStatements=true&parseTime=true&"},
      {Rurove::model::MYSQL, "db", 3306, "x", "u", "p", "", "mysql",
       "u:p@tcp(db:3306)/x?multiStatements=true&parseTime=true&"},
      {Rurove::model::MYSQL, "", 0, "x", "", "", "", "mysql", "tcp/x?multiStatements=true&parseTime=true&"},
      {Rurove::model::MYSQL, "db", 0, "x", "u", "", "charset=utf8mb4", "mysql",
       "u@tcp(db)/x?multiStatements=true&parseTime=true&charset=utf8mb4"},
      {Rurove::model::MSSQL, "h/inst", 0, "x", "", "", "", "sqlserver",
       "sqlserver://h/inst?database=x&encrypt=disable&"},
      {Rurove::model::MSSQL, "h/inst/more", 1433, "x", "sa", "pw", "app name=a", "sqlserver",
       "sqlserver://sa:pw@h:1433/inst?database=x&encrypt=disable&app name=a"},
      {Rurove::model::MSSQL, "h", 1433, "x", "", "", "", "sqlserver", "sqlserver://h:1433?database=x&encrypt=disable&"},
      {Rurove::model::SQLITE3, "ignored", 9, "a.db", "u", "p", "", "sqlite3", "a.db"},
      {Rurove::model::SQLITE3, "", 0, "a.db", "", "", "_fk=true;cache=shared", "sqlite3", "a.db?_fk=true&cache=shared"},
      {Rurove::model::ORACLE, "ora", 1521, "svc", "scott", "tiger", "", "goracle", "scott/tiger@ora:1521/svc"},
      {Rurove::model::UNKNOWN_DatabaseType, "h", 1, "d", "", "", "", "", "h:1/d"},
  };
  for (const Case& c : cases) {
    Rurove::model::Database record;
    record.set_type(c.type);
    record.set_host(c.host);
    record.set_port(c.port);
    record.set_database(c.database);
    record.set_username(c.user);
    record.set_password(c.password);
    record.set_params(c.params);
    // Copied so that the record can be compared afterwards; the comparison goes through the
    // serialised bytes because protobuf messages have no equality operator.
    const Rurove::model::Database before = record;
    DriverDSN out = Store::FormatDSN(record);
    EXPECT_EQ(out.driver, c.driver) << c.dsn;
    EXPECT_EQ(out.dsn, c.dsn);
    EXPECT_EQ(record.SerializeAsString(), before.SerializeAsString()) << "record changed";
  }
}

}  // namespace
}  // namespace datastore
