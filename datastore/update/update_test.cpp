#include "datastore/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "datastore/columns.h"
#include "datastore/store.h"
#include "datastore/testing.h"

namespace datastore::update {
namespace {

using ::datastore::testing::Backend;
using ::datastore::testing::TestDatabase;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// ---------------------------------------------------------------------------------------------
// What a store at the last step holds, written from the schema's description rather than
// from the SQL, and read back from each database's own catalogue.

// The tables, as the MariaDB steps declare them (the reading the families build on): each
// dialect's store at the last step holds exactly these, so a table one dialect's steps lack, or
// one that the reading misses, fails here.
const std::vector<std::string> kTables = [] {
  std::vector<std::string> out;
  for (std::string_view t : SchemaTables(Dialect::MySQL)) out.emplace_back(t);
  return out;
}();

// "table(column, ...)" for every primary key.
std::vector<std::string> ExpectedPrimaryKeys() {
  std::vector<std::string> out;
  for (const std::string& t : kTables) {
    if (t == "identity_group_map") {
      out.push_back("identity_group_map(identity_id,identity_group_id)");
    } else if (t == "erp_log") {
      out.push_back("erp_log(name,log_id)");
    } else if (t == "erp_cursor") {
      out.push_back("erp_cursor(name)");
    } else if (t == "erp_key") {
      out.push_back("erp_key(name,kind,code,row_id)");
    } else if (t == "erp_wait") {
      out.push_back("erp_wait(name,first_id)");
    } else if (t == "identity_credential") {
      out.push_back("identity_credential(identity_id,kind,credential)");
    } else if (t == "identity_removal") {
      out.push_back("identity_removal(identity_id)");
    } else if (t == "identity_writing") {
      out.push_back("identity_writing(identity_id,mark)");
    } else if (t == "identity_unsettled") {
      out.push_back("identity_unsettled(identity_id,mark)");
    } else if (t == "server_lease") {
      out.push_back("server_lease(holder)");
    } else if (t == "identification") {
      out.push_back("identification(code)");
    } else {
      out.push_back(t + "(id)");
    }
  }
  return out;
}

// "table.index(column) unique|plain", primary keys left out: the indexes as the MariaDB steps
// declare them, as the tables are, so that an index one dialect's steps lack, or one the reading
// misses, fails here.
std::vector<std::string> ExpectedIndexes(Backend b) {
  std::vector<std::string> out;
  for (const SchemaIndex& ix : SchemaIndexes(Dialect::MySQL))
    for (std::string_view column : ix.columns)
      out.push_back(std::string(ix.table) + "." + std::string(ix.name) + "(" + std::string(column) + ") " +
                    (ix.unique ? "unique" : "plain"));
  // SQLite's codes in any letter case (MariaDB's unique index already compares so).
  if (b == Backend::SQLite) out.push_back("entity.entity__code_nocase__INDEX(code) plain");
  return out;
}

struct Fk {
  std::string table, name, column, ref_table, on_delete, on_update;
  std::string str() const {
    return table + "." + name + "(" + column + ") -> " + ref_table + "(id) delete " + on_delete + " update " +
           on_update;
  }
};

std::vector<std::string> ExpectedForeignKeys(Backend b) {
  const bool my = b == Backend::MySQL;
  const std::string none = "NO ACTION";
  const std::string cascade = "CASCADE";
  const std::string set_null = "SET NULL";
  // A key without a named action refuses the change; each dialect names that its own way.
  const std::string refuse = my ? "RESTRICT" : "NO ACTION";
  const std::vector<Fk> list = {
      {"identity", "identity__entity__FK", "id", "entity", cascade, none},
      {"identity_group_map", "identity_group_map__identity__FK", "identity_id", "identity", cascade, none},
      {"identity_group_map",
       my ? "identity_group_map__identity_group_id__FK" : "identity_group_map__identity_group__FK", "identity_group_id",
       "identity_group", cascade, none},
      {"device", "device__device_group__FK", "group_id", "device_group", refuse, refuse},
      {"identity_company", "identity_company__identity__FK", "id", "identity", cascade, cascade},
      {"identity_company", "identity_company__identity_company_category__FK", "category_id",
       "identity_company_category", set_null, cascade},
      {"identity_company", "identity_company__identity_company_place__FK", "place_id", "identity_company_place",
       set_null, cascade},
      {"identity_company", "identity_company__identity_company_contract__FK", "contract_id",
       "identity_company_contract", set_null, cascade},
      {"policy", "policy__policy_account__FK", "policy_account_id", "policy_account", none, none},
      {"policy", "policy__policy_password__FK", "policy_password_id", "policy_password", none, none},
      {"policy", "policy__policy_security__FK", "policy_security_id", "policy_security", none, none},
      {"identity_account", "identity_account__identity__FK", "id", "identity", my ? none : cascade,
       my ? none : cascade},
      {"identity_account", "identity_account__profile__FK", "profile_id", "profile", my ? none : set_null,
       my ? none : cascade},
      {"identity_account", "identity_account__policy__FK", "policy_id", "policy", my ? none : set_null,
       my ? none : cascade},
      {"issue", "issue__poster__FK", "poster_id", "identity", none, none},
      {"issue", "issue__receiver__FK", "receiver_id", "identity", none, none},
      {"issue", "issue__assigned__FK", "assigned_id", "identity", none, none},
      {"issue_comment", "issue_comment__issue__FK", "issue_id", "issue", none, none},
      {"issue_comment", "issue_comment__poster__FK", "poster_id", "identity", none, none},
      {"access_level_entity", "access_level_entity__entity__FK", "entity_id", "entity", cascade, cascade},
      {"access_level_entity", "access_level_entity__access_level__FK", "access_level_id", "access_level", cascade,
       cascade},
      {"identity_credential", "identity_credential__identity__FK", "identity_id", "identity", cascade, none},
      {"identity_tokens", "identity_tokens__identity__FK", "id", "identity", cascade, none},
  };
  std::vector<std::string> out;
  for (const Fk& fk : list) out.push_back(fk.str());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Catalogue readers.

std::string Text(const Row& row, std::string_view label) {
  auto v = row.required<std::string>(label);
  EXPECT_TRUE(v.has_value()) << label << ": " << (v ? "" : v.error().text);
  return v ? *v : std::string();
}

std::int64_t Number(const Row& row, std::string_view label) {
  auto v = row.required<std::int64_t>(label);
  EXPECT_TRUE(v.has_value()) << label << ": " << (v ? "" : v.error().text);
  return v ? *v : -1;
}

Rows Query(Executor& db, std::string_view sql) {
  auto rows = db.Query(sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().text);
  return rows ? std::move(*rows) : Rows();
}

// The schema's tables. MariaDB's store_lock is the update's lock (ClusterLock), made before any
// step and not one of theirs (left out here and of the primary keys; it has no other index);
// AnotherProcesssUpdateIsWaitedForAtMostTheBound looks at it.
std::vector<std::string> Tables(Pool& db) {
  std::vector<std::string> out;
  const char* sql = db.dialect() == Dialect::SQLite
                        ? "SELECT name AS t FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                        : "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE() "
                          "AND table_name <> 'store_lock'";
  for (const Row& r : Query(db, sql)) out.push_back(Text(r, "t"));
  return out;
}

std::vector<std::string> PrimaryKeys(Pool& db) {
  const char* sql = db.dialect() == Dialect::SQLite
                        ? "SELECT m.name AS t, c.name AS c FROM sqlite_master m JOIN pragma_table_info(m.name) c "
                          "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND c.pk > 0 "
                          "ORDER BY m.name, c.pk"
                        : "SELECT table_name AS t, column_name AS c FROM information_schema.key_column_usage "
                          "WHERE table_schema = DATABASE() AND constraint_name = 'PRIMARY' "
                          "AND table_name <> 'store_lock' ORDER BY table_name, ordinal_position";
  std::vector<std::string> out;
  std::string table;
  for (const Row& r : Query(db, sql)) {
    std::string t = Text(r, "t");
    if (t != table) {
      if (!out.empty()) out.back() += ")";
      out.push_back(t + "(");
      table = t;
    } else {
      out.back() += ",";
    }
    out.back() += Text(r, "c");
  }
  if (!out.empty()) out.back() += ")";
  return out;
}

std::vector<std::string> Indexes(Pool& db) {
  const char* sql = db.dialect() == Dialect::SQLite
                        ? "SELECT m.name AS t, il.name AS i, il.\"unique\" AS u, ii.name AS c "
                          "FROM sqlite_master m JOIN pragma_index_list(m.name) il "
                          "JOIN pragma_index_info(il.name) ii "
                          "WHERE m.type = 'table' AND il.origin = 'c'"
                        : "SELECT table_name AS t, index_name AS i, 1 - non_unique AS u, column_name AS c "
                          "FROM information_schema.statistics "
                          "WHERE table_schema = DATABASE() AND index_name <> 'PRIMARY'";
  std::vector<std::string> out;
  for (const Row& r : Query(db, sql)) {
    out.push_back(Text(r, "t") + "." + Text(r, "i") + "(" + Text(r, "c") + ") " +
                  (Number(r, "u") ? "unique" : "plain"));
  }
  return out;
}

std::vector<std::string> ForeignKeys(Pool& db) {
  std::vector<std::string> out;
  if (db.dialect() == Dialect::MySQL) {
    const char* sql =
        "SELECT k.table_name AS t, k.constraint_name AS n, k.column_name AS c, "
        "k.referenced_table_name AS rt, k.referenced_column_name AS rc, "
        "r.delete_rule AS d, r.update_rule AS u "
        "FROM information_schema.key_column_usage k "
        "JOIN information_schema.referential_constraints r "
        "ON r.constraint_schema = k.table_schema AND r.table_name = k.table_name "
        "AND r.constraint_name = k.constraint_name "
        "WHERE k.table_schema = DATABASE() AND k.referenced_table_name IS NOT NULL";
    for (const Row& r : Query(db, sql)) {
      out.push_back(Fk{Text(r, "t"), Text(r, "n"), Text(r, "c"), Text(r, "rt"), Text(r, "d"), Text(r, "u")}.str() +
                    (Text(r, "rc") == "id" ? "" : " (not to id)"));
    }
    return out;
  }
  // SQLite keeps no constraint names in its pragmas; the name is read from the table's own
  // statement, as stored in the catalogue.
  const std::regex named(R"(CONSTRAINT\s+(\w+)\s+FOREIGN\s+KEY\s*\(\s*(\w+)\s*\))");
  for (const Row& table : Query(db,
                                "SELECT name AS t, sql AS s FROM sqlite_master "
                                "WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string t = Text(table, "t");
    const std::string s = Text(table, "s");
    auto rows = db.Query(
        "SELECT \"from\" AS c, \"table\" AS rt, \"to\" AS rc, on_delete AS d, on_update AS u "
        "FROM pragma_foreign_key_list(?)",
        {t});
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text);
    if (!rows) continue;
    for (const Row& r : *rows) {
      std::string column = Text(r, "c");
      std::string name = "(unnamed)";
      for (auto it = std::sregex_iterator(s.begin(), s.end(), named); it != std::sregex_iterator(); ++it) {
        if ((*it)[2] == column) name = (*it)[1];
      }
      out.push_back(Fk{t, name, column, Text(r, "rt"), Text(r, "d"), Text(r, "u")}.str() +
                    (Text(r, "rc") == "id" ? "" : " (not to id)"));
    }
  }
  return out;
}

// The first column of each row, as text.
std::vector<std::string> Texts(Executor& db, std::string_view sql) {
  std::vector<std::string> out;
  for (const Row& r : Query(db, sql)) {
    auto v = ConvertValue<std::string>(r.at(0), sql);
    out.push_back(v && *v ? **v : "NULL");
  }
  return out;
}

// (db, app) of every version row, in the order of id.
std::vector<std::pair<std::int64_t, std::int64_t>> Versions(Pool& db) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const Row& r : Query(db, "SELECT db, app FROM version ORDER BY id")) {
    out.emplace_back(Number(r, "db"), Number(r, "app"));
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Steps(std::int64_t from, std::int64_t to, std::int64_t app) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::int64_t i = from; i <= to; ++i) out.emplace_back(i, app);
  return out;
}

// ---------------------------------------------------------------------------------------------

class UpdateTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto db = TestDatabase::Create(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().text;
    db_.emplace(std::move(*db));
    ASSERT_TRUE(EnsureIt().has_value());
    auto pool = db_->Open();
    ASSERT_TRUE(pool.has_value()) << pool.error().text;
    pool_ = std::move(*pool);
    hooks_.app_version = [] { return 42u; };
    hooks_.warn = [this](std::string_view w) { warnings_.emplace_back(w); };
  }

  Status EnsureIt() {
    auto s = Ensure(db_->driver(), db_->database(), db_->server_dsn(), db_->dsn());
    EXPECT_TRUE(s.has_value()) << s.error().text;
    return s;
  }

  std::uint32_t Last() const { return LastStep(pool_.dialect()); }

  std::optional<TestDatabase> db_;
  Pool pool_;
  Hooks hooks_;
  std::vector<std::string> warnings_;
};

TEST_P(UpdateTest, NewDatabaseReachesTheLastStepWithTheWholeSchema) {
  EXPECT_THAT(Tables(pool_), ElementsAreArray({"version"}));
  EXPECT_THAT(Versions(pool_), ::testing::IsEmpty());

  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());

  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  EXPECT_THAT(Tables(pool_), UnorderedElementsAreArray(kTables));
  EXPECT_THAT(PrimaryKeys(pool_), UnorderedElementsAreArray(ExpectedPrimaryKeys()));
  EXPECT_THAT(Indexes(pool_), UnorderedElementsAreArray(ExpectedIndexes(GetParam())));
  EXPECT_THAT(ForeignKeys(pool_), UnorderedElementsAreArray(ExpectedForeignKeys(GetParam())));
  EXPECT_THAT(warnings_, ::testing::IsEmpty());
}

TEST_P(UpdateTest, SecondStartRunsNothing) {
  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());
  ASSERT_TRUE(EnsureIt().has_value());
  ASSERT_TRUE(Update(Last(), pool_, hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
}

// A process that read the version before another one updated the store (its `current` is behind)
// finds the steps applied and runs none of them again; its hook runs all the same, and not for a
// store of a newer build.
TEST_P(UpdateTest, AnUpdateBehindTheStoreFindsTheSchemaCurrent) {
  int ran = 0;
  hooks_.then = [&ran]() -> Status {
    ++ran;
    return {};
  };
  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());
  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  EXPECT_EQ(ran, 2);
  hooks_.then = []() -> Status { return fail(ErrorKind::Other, "the seed failed"); };
  auto failed = Update(0, pool_, hooks_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "the seed failed");

  ASSERT_TRUE(pool_.Exec("INSERT INTO version(db, app, updated_at) VALUES (?, 7, '2026-01-01 00:00:00')",
                         {static_cast<std::int64_t>(Last() + 1)}));
  hooks_.then = [&ran]() -> Status {
    ++ran;
    return {};
  };
  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("newer"));
}

// On MariaDB an update waits for the store's schema lock that another process holds, at most its
// bound, and then fails naming the wait with nothing applied; once the lock is let go it runs.
TEST_P(UpdateTest, AnotherProcesssUpdateIsWaitedForAtMostTheBound) {
  if (GetParam() != Backend::MySQL) GTEST_SKIP() << "SQLite's steps wait on the file's write lock";
  auto other = connect(db_->driver(), db_->dsn());
  ASSERT_TRUE(other) << other.error().text;
  auto held = (*other)->QueryRow("SELECT GET_LOCK(LEFT(CONCAT('rurove.schema.', DATABASE()), 64), 0) AS got");
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_EQ(held->required<std::int64_t>("got").value(), 1);

  hooks_.lock_wait = std::chrono::seconds(1);
  auto waited = Update(0, pool_, hooks_);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrorKind::Busy)) << waited.error().text;
  EXPECT_EQ(waited.error().text, "cannot lock the schema for its update: another process has been updating it for 1 s");
  EXPECT_THAT(Versions(pool_), ::testing::IsEmpty());

  ASSERT_TRUE((*other)->QueryRow("SELECT RELEASE_LOCK(LEFT(CONCAT('rurove.schema.', DATABASE()), 64)) AS r"));
  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  // The lock every node of a cluster sees was taken and let go: its row is gone.
  auto rows = (*other)->QueryRow("SELECT COUNT(*) AS n FROM store_lock");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(rows->required<std::int64_t>("n").value(), 0);
  // The update let its lock go: another connection takes it at once.
  held = (*other)->QueryRow("SELECT GET_LOCK(LEFT(CONCAT('rurove.schema.', DATABASE()), 64), 0) AS got");
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(held->required<std::int64_t>("got").value(), 1);
}

TEST_P(UpdateTest, StartsFromTheRecordedStep) {
  // A store written by a build that knew five steps.
  std::span<const Step> all = StepsOf(pool_.dialect());
  ASSERT_TRUE(Apply(0, pool_, all.first(5), hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, 5, 42)));

  hooks_.app_version = [] { return 43u; };
  ASSERT_TRUE(Update(5, pool_, hooks_).has_value());
  auto expected = Steps(1, 5, 42);
  for (auto s : Steps(6, Last(), 43)) expected.push_back(s);
  EXPECT_THAT(Versions(pool_), ElementsAreArray(expected));
  EXPECT_THAT(Tables(pool_), UnorderedElementsAreArray(kTables));
}

TEST_P(UpdateTest, AStoreOfThePreviousStepGainsTheListIndexesOnOpen) {
  // A store of the step before the name indexes.
  std::span<const Step> all = StepsOf(pool_.dialect());
  ASSERT_TRUE(Apply(0, pool_, all.first(14), hooks_).has_value());
  auto before = Indexes(pool_);
  EXPECT_THAT(before, ::testing::Not(::testing::Contains(HasSubstr("identity__name_first__INDEX"))));

  ASSERT_TRUE(Update(14, pool_, hooks_).has_value());
  EXPECT_THAT(Indexes(pool_), UnorderedElementsAreArray(ExpectedIndexes(GetParam())));
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
}

TEST_P(UpdateTest, AStoreOfTheStepBeforeGainsThePagingIndexesOnOpen) {
  std::span<const Step> all = StepsOf(pool_.dialect());
  ASSERT_TRUE(Apply(0, pool_, all.first(15), hooks_).has_value());
  // A log written then is found by the new index as well.
  ASSERT_TRUE(pool_
                  .Exec("INSERT INTO log (entity, ts, timezone, api, type, event, in_out, checked, created_at, "
                        "updated_at) VALUES (7, ?, 'UTC', 0, 0, 0, 0, 0, ?, ?)",
                        {DateTime(std::chrono::seconds(1700000000)), DateTime{}, DateTime{}})
                  .has_value());
  auto before = Indexes(pool_);
  EXPECT_THAT(before, Contains("log.log__entity__INDEX(entity) plain"));
  EXPECT_THAT(before, ::testing::Not(::testing::Contains(HasSubstr("log__entity__ts__INDEX"))));

  ASSERT_TRUE(Update(15, pool_, hooks_).has_value());
  auto after = Indexes(pool_);
  EXPECT_THAT(after, UnorderedElementsAreArray(ExpectedIndexes(GetParam())));
  for (const char* ix : {"log.log__entity__ts__INDEX(entity) plain", "log.log__entity__ts__INDEX(ts) plain",
                         "identity_group.identity_group__name__INDEX(name) plain",
                         "device.device__name__INDEX(name) plain", "workcode.workcode__name__INDEX(name) plain"})
    EXPECT_THAT(after, Contains(ix));
  EXPECT_THAT(after, ::testing::Not(::testing::Contains(HasSubstr("log__entity__INDEX("))));
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  auto found = pool_.QueryRow("SELECT count(*) FROM log WHERE entity = 7 AND ts >= ?",
                              {DateTime(std::chrono::seconds(1699999999))});
  ASSERT_TRUE(found.has_value()) << found.error().text;
  EXPECT_EQ(found->at(0), Value(std::int64_t{1}));
}

TEST_P(UpdateTest, AStoreOfTheStepBeforeGainsTheNameAndTypeIndexesOnOpen) {
  std::span<const Step> all = StepsOf(pool_.dialect());
  ASSERT_TRUE(Apply(0, pool_, all.first(16), hooks_).has_value());
  // A person written then is found by a name prefix through the new index as well.
  ASSERT_TRUE(pool_
                  .Exec("INSERT INTO entity (id, type, sync, code, number, created_at, updated_at) "
                        "VALUES (7, 1, 0, 'E7', 7, ?, ?)",
                        {DateTime{}, DateTime{}})
                  .has_value());
  ASSERT_TRUE(pool_
                  .Exec("INSERT INTO identity (id, name_first, name_middle, name_last, gender, locale, timezone, "
                        "enabled, type, comments) VALUES (7, 'Marta', 'Gil', 'Ruiz', 1, 'es_ES', 'UTC', 1, 1, '')")
                  .has_value());
  EXPECT_THAT(Indexes(pool_), Contains("identity.identity__name_first__INDEX(name_first) plain"));

  ASSERT_TRUE(Update(16, pool_, hooks_).has_value());
  auto after = Indexes(pool_);
  EXPECT_THAT(after, UnorderedElementsAreArray(ExpectedIndexes(GetParam())));
  EXPECT_THAT(after, ::testing::Not(::testing::Contains(HasSubstr("identity__name_first__INDEX("))));
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  // LIKE still compares without regard to case.
  const std::pair<const char*, const char*> prefixes[] = {
      {"name_first", "mar%"}, {"name_middle", "Gi%"}, {"name_last", "RU%"}};
  for (auto [column, prefix] : prefixes) {
    auto found = pool_.QueryRow(std::string("SELECT count(*) FROM identity WHERE type = 1 AND ") + column + " LIKE ?",
                                {std::string(prefix)});
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(found->at(0), Value(std::int64_t{1})) << column;
  }
}

// What went to the ERP was noted by the file's absolute path; after the update it is noted by the
// file's name, whichever folder noted it, and no log twice.
TEST_P(UpdateTest, TheErpNotesByPathMoveOverToTheFileName) {
  std::span<const Step> all = StepsOf(pool_.dialect());
  ASSERT_TRUE(Apply(0, pool_, all.first(19), hooks_).has_value());
  for (auto [id, path] : {std::pair{1, "/srv/a/sap_log_temp.dat"}, std::pair{2, "/srv/b/c/sap_log_temp.dat"}}) {
    ASSERT_TRUE(pool_
                    .Exec("INSERT INTO erp_file (id, path, identity, length, pending) VALUES (?, ?, '1:2', 0, 0)",
                          {Value(std::int64_t{id}), Value(std::string(path))})
                    .has_value());
  }
  ASSERT_TRUE(
      pool_.Exec("INSERT INTO erp_file_log (file_id, log_id) VALUES (1, 10), (1, 11), (2, 11), (2, 12)").has_value());

  ASSERT_TRUE(Update(19, pool_, hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  EXPECT_THAT(Tables(pool_), UnorderedElementsAreArray(kTables));
  auto rows = pool_.Query("SELECT name, log_id FROM erp_log ORDER BY log_id");
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  std::vector<std::string> noted;
  for (const Row& row : *rows)
    noted.push_back(Text(row, "name") + " " + std::to_string(*row.required<std::int64_t>("log_id")));
  EXPECT_THAT(noted, ElementsAreArray({"sap_log_temp.dat 10", "sap_log_temp.dat 11", "sap_log_temp.dat 12"}));
}

TEST_P(UpdateTest, FailedStepIsRolledBackAndRetriedAtTheNextStart) {
  std::vector<Step> steps(StepsOf(pool_.dialect()).begin(), StepsOf(pool_.dialect()).end());
  const std::string broken = std::string(steps[6].sql) + "\nINSERT INTO no_such_table VALUES (1);";
  steps[6].sql = broken;

  auto s = Apply(0, pool_, steps, hooks_);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text, StartsWith("cannot update to version 7: cannot create version table: "));
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, 6, 42)));
  auto tables = Tables(pool_);
  EXPECT_THAT(tables, ::testing::Contains("identification"));
  EXPECT_THAT(tables, ::testing::Not(::testing::Contains("profile")));
  if (GetParam() == Backend::SQLite) {
    // SQLite takes the step's tables back with it; MySQL has committed each of them.
    EXPECT_THAT(tables, ::testing::Not(::testing::Contains("identity_company_category")));
  }

  ASSERT_TRUE(Update(6, pool_, hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
  EXPECT_THAT(Tables(pool_), UnorderedElementsAreArray(kTables));
  EXPECT_THAT(Indexes(pool_), UnorderedElementsAreArray(ExpectedIndexes(GetParam())));
}

// The data statements after a step's last schema statement are one transaction with the step's
// version row: a step that fails after them leaves none of their rows (on MariaDB the schema
// statement has committed by itself; on SQLite the whole step goes back).
TEST_P(UpdateTest, TheDataStatementsAfterTheLastSchemaStatementCommitWithTheVersionRow) {
  std::vector<Step> steps(StepsOf(pool_.dialect()).begin(), StepsOf(pool_.dialect()).end());
  const std::string step = std::string(steps.back().sql) +
                           "\nCREATE TABLE cut_rows (x INT);\nINSERT INTO cut_rows VALUES (1);\n"
                           "INSERT INTO cut_rows VALUES (2);\nINSERT INTO no_such_table VALUES (1);";
  steps.back().sql = step;
  auto s = Apply(0, pool_, steps, hooks_);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last() - 1, 42)));
  if (GetParam() == Backend::MySQL) {
    EXPECT_THAT(Texts(pool_, "SELECT CONCAT(x) FROM cut_rows"), ::testing::IsEmpty());
  } else {
    EXPECT_THAT(Tables(pool_), ::testing::Not(::testing::Contains("cut_rows")));
  }

  steps.back().sql = StepsOf(pool_.dialect()).back().sql;
  ASSERT_TRUE(Apply(Last() - 1, pool_, steps, hooks_).has_value());
  EXPECT_THAT(Versions(pool_), ElementsAreArray(Steps(1, Last(), 42)));
}

TEST_P(UpdateTest, NewerDatabaseStartsWithAWarningAndRunsNothing) {
  ASSERT_TRUE(Update(Last() + 3, pool_, hooks_).has_value());
  EXPECT_THAT(Tables(pool_), ElementsAreArray({"version"}));
  EXPECT_THAT(Versions(pool_), ::testing::IsEmpty());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr(std::to_string(Last() + 3)));
  EXPECT_THAT(warnings_[0], HasSubstr("newer"));
}

TEST_P(UpdateTest, PolicyValuesTakeLongDurations) {
  // 90 days in seconds, and a count beyond SMALLINT.
  ASSERT_TRUE(Update(0, pool_, hooks_).has_value());
  const std::int64_t ninety_days = 90LL * 24 * 3600;
  auto r = pool_.Exec(
      "INSERT INTO policy_account (name, description, lock_duration, lock_threshold, lock_reset) "
      "VALUES (?, ?, ?, ?, ?)",
      {"long", "", ninety_days, 70000, ninety_days});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto p = pool_.Exec(
      "INSERT INTO policy_password (name, description, history, min_age, max_age, "
      "prompt_days_before, min_length, complex) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {"long", "", 70000, ninety_days, ninety_days, 70000, 70000, 1});
  ASSERT_TRUE(p.has_value()) << p.error().text;
  auto s = pool_.Exec("INSERT INTO policy_security (name, description, inactive_limit) VALUES (?, ?, ?)",
                      {"long", "", ninety_days});
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto row = pool_.QueryRow("SELECT lock_duration, lock_threshold FROM policy_account");
  ASSERT_TRUE(row.has_value()) << row.error().text;
  EXPECT_EQ(Number(*row, "lock_duration"), ninety_days);
  EXPECT_EQ(Number(*row, "lock_threshold"), 70000);
}

DATASTORE_INSTANTIATE_STORE_TEST(UpdateTest);

// ---------------------------------------------------------------------------------------------

TEST(EnsureTest, RefusesAnUnknownDriver) {
  auto s = Ensure("postgres", "store", "", "postgres://somewhere/store");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "postgres is not a compatible database store");
}

TEST(EnsureTest, SQLiteFileInAMissingFolderIsAnOpenError) {
  auto s = Ensure("sqlite3", "/nonexistent-dir/x.db", "", "/nonexistent-dir/x.db");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text, StartsWith("cannot ensure database /nonexistent-dir/x.db with driver sqlite3: "
                                         "cannot open database for ensure: "));
}

TEST(EnsureTest, UnreachableMySQLServerIsReported) {
  // Nothing listens on port 1: the probe fails, then so does the server connection.
  auto s = Ensure("mysql", "store", "root@tcp(127.0.0.1:1)/", "root@tcp(127.0.0.1:1)/store?timeout=2s");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text, StartsWith("cannot ensure database store with driver mysql: "
                                         "mysql connection is not available: "));
}

TEST(EnsureTest, MySQLCreatesAMissingDatabaseInUtf8mb4) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto db = TestDatabase::Reserve(Backend::MySQL);
  ASSERT_TRUE(db.has_value()) << db.error().text;

  for (int start = 0; start < 2; ++start) {  // the second start finds everything in place
    auto s = Ensure(db->driver(), db->database(), db->server_dsn(), db->dsn());
    ASSERT_TRUE(s.has_value()) << s.error().text;
  }

  auto server = connect(db->driver(), db->server_dsn());
  ASSERT_TRUE(server.has_value()) << server.error().text;
  auto row = (*server)->QueryRow(
      "SELECT default_character_set_name AS cs FROM information_schema.schemata "
      "WHERE schema_name = ?",
      {db->database()});
  ASSERT_TRUE(row.has_value()) << row.error().text;
  EXPECT_EQ(Text(*row, "cs"), "utf8mb4");

  auto pool = db->Open();
  ASSERT_TRUE(pool.has_value()) << pool.error().text;
  EXPECT_THAT(Tables(*pool), ElementsAreArray({"version"}));
  ASSERT_TRUE(Update(0, *pool, {}).has_value());
  EXPECT_THAT(Versions(*pool), ElementsAreArray(Steps(1, LastStep(Dialect::MySQL), 0)));
}

TEST(EnsureTest, MySQLRefusesADatabaseNameThatWouldChangeTheStatement) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto db = TestDatabase::Reserve(Backend::MySQL);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  const std::string name = db->database() + "` CHARACTER SET latin1; --";
  std::string dsn = db->dsn();
  dsn.replace(dsn.find(db->database()), db->database().size(), name);
  auto s = Ensure("mysql", name, db->server_dsn(), dsn);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text, HasSubstr("cannot create database: the database name"));

  auto server = connect(db->driver(), db->server_dsn());
  ASSERT_TRUE(server.has_value()) << server.error().text;
  auto rows = (*server)->Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE ?",
                               {db->database() + "%"});
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  EXPECT_THAT(*rows, ::testing::IsEmpty());
}

TEST(SchemaNameTest, OnlyPlainNamesEnterDDL) {
  const std::pair<const char*, bool> cases[] = {
      {"rurove", true},    {"store_2$x", true}, {"ABC_09", true},        {"", false}, {"a-b", false}, {"a b", false},
      {"x`; DROP", false}, {"db.x", false},     {"na\xC3\xAFve", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(ValidSchemaName(name), ok) << name;
}

TEST(SplitMySQLDSNTest, FindsTheDatabaseAfterTheAddress) {
  struct Case {
    const char* dsn;
    const char* server;
    const char* database;
  };
  const Case cases[] = {
      {"u:p@tcp(db:3306)/store?multiStatements=true&parseTime=true&", "u:p@tcp(db:3306)/", "store"},
      {"tcp/store?multiStatements=true&", "tcp/", "store"},
      {"u:p@tcp(db)/store", "u:p@tcp(db)/", "store"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/store", "u:p@unix(/run/mysqld/mysqld.sock)/", "store"},
      {"u:se/cr?et@tcp(db:3306)/store/x", "u:se/cr?et@tcp(db:3306)/", "store"},
      {"u:p@/store", "u:p@/", "store"},
      {"u:p@tcp(db:3306)/", "u:p@tcp(db:3306)/", ""},
  };
  for (const Case& c : cases) {
    auto t = SplitMySQLDSN(c.dsn);
    ASSERT_TRUE(t.has_value()) << c.dsn;
    EXPECT_EQ(t->server, c.server) << c.dsn;
    EXPECT_EQ(t->database, c.database) << c.dsn;
  }
  EXPECT_FALSE(SplitMySQLDSN("u:p@tcp(db:3306)").has_value());
}

// ---------------------------------------------------------------------------------------------
// A start cut inside a MariaDB step: each schema statement has committed by itself, so a kill
// leaves the store at step k - 1 with some first statements of step k applied, and the step not
// noted. From each such store the next start goes on to the last step, and the store is the one a
// new start makes, with what the steps copy copied once.

// Rows written at step k - 1 that step k copies, and what the store holds of them at the end.
struct CopyCase {
  std::uint32_t step;
  std::vector<std::string> before;  // statements run at step - 1
  std::string read;                 // one text per row, ordered
  std::vector<std::string> after;
};

const std::vector<CopyCase>& CopyCases() {
  static const std::vector<CopyCase> cases = {
      {20,
       {"INSERT INTO erp_file (id, path, identity, length, pending) VALUES (1, '/srv/a/sap.dat', '1:2', 0, 0), "
        "(2, '/srv/b/c/sap.dat', '1:2', 0, 0)",
        "INSERT INTO erp_file_log (file_id, log_id) VALUES (1, 10), (1, 11), (2, 11), (2, 12)"},
       "SELECT CONCAT(name, ' ', log_id) FROM erp_log ORDER BY log_id",
       {"sap.dat 10", "sap.dat 11", "sap.dat 12"}},
      {28,
       {"INSERT INTO entity (id, type, sync, code, number, created_at, updated_at) "
        "VALUES (7, 1, 0, 'E7', 7, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        "INSERT INTO identity (id, gender, enabled, type) VALUES (7, 0, 1, 1)",
        "INSERT INTO identity_credential (identity_id, kind, credential, writer) VALUES (7, 'unsettled', '', 0), "
        "(7, 'card', '42', 1)"},
       "SELECT CONCAT('unsettled ', identity_id, ' ', mark, ' ', holder, ' ', COALESCE(writer, '-'), ' ', began) "
       "FROM identity_unsettled UNION ALL "
       "SELECT CONCAT('credential ', identity_id, ' ', kind, ' ', credential) FROM identity_credential "
       "ORDER BY 1",
       {"credential 7 card 42", "unsettled 7 kept  - 0"}},
  };
  return cases;
}

// Every table's statement as the server gives it back, its next AUTO_INCREMENT value left out.
std::vector<std::string> StoredSchema(Pool& db) {
  static const std::regex counter(R"( AUTO_INCREMENT=\d+)");
  std::vector<std::string> out;
  for (const std::string& table : Texts(db,
                                        "SELECT table_name FROM information_schema.tables "
                                        "WHERE table_schema = DATABASE() ORDER BY table_name")) {
    auto row = db.QueryRow("SHOW CREATE TABLE `" + table + "`");
    EXPECT_TRUE(row.has_value()) << table << ": " << (row ? "" : row.error().text);
    if (row) out.push_back(std::regex_replace(Text(*row, "Create Table"), counter, ""));
  }
  return out;
}

// A start of the program on the store: the store opens and updates (with its seed).
Status Start(const TestDatabase& db) {
  Store store;
  if (auto s = store.Open(db.params(), FormatedDSN{db.driver(), db.database(), db.server_dsn(), db.dsn()}); !s) {
    return s;
  }
  Status s = store.Update();
  (void)store.Close();
  return s;
}

// A store brought up with every step cut after its first `cut` statements (or all of them, for a
// step with fewer), each committed by itself as a kill leaves them (a data statement commits with
// the version row or not at all, which is less), and the update then run again to that step, as
// the next start does; at the end the store is started as a program starts it. What differs from
// `expected` (the tables of a new store), or empty.
std::string CutEveryStep(std::size_t cut, const std::vector<std::string>& expected) {
  const std::string each = "each step cut after " + std::to_string(cut) + " statements: ";
  std::span<const Step> all = StepsOf(Dialect::MySQL);
  std::optional<TestDatabase> db;
  Pool pool;
  std::vector<const CopyCase*> copies;  // those whose rows this store holds
  // A new store at step `at`, uncut.
  auto fresh = [&](std::uint32_t at) -> Status {
    if (pool) pool.close();
    copies.clear();
    auto made = TestDatabase::Create(Backend::MySQL);
    if (!made) return fail(std::move(made.error()));
    db.emplace(std::move(*made));
    if (auto s = Ensure(db->driver(), db->database(), db->server_dsn(), db->dsn()); !s) return s;
    auto opened = db->Open();
    if (!opened) return fail(std::move(opened.error()));
    pool = std::move(*opened);
    return Apply(0, pool, all.first(at));
  };
  if (auto s = fresh(0); !s) return each + s.error().text + "\n";
  std::string out;
  for (const Step& step : all) {
    const std::vector<std::string_view> statements = Statements(step.sql);
    const std::size_t applied = std::min(cut, statements.size());
    const std::string where =
        "step " + std::to_string(step.number) + " cut after " + std::to_string(applied) + " statements: ";
    Status s;
    for (const CopyCase& c : CopyCases()) {
      if (c.step != step.number) continue;
      copies.push_back(&c);
      for (const std::string& sql : c.before)
        if (s) s = pool.ExecScript(sql);
    }
    for (std::size_t i = 0; i < applied && s; ++i) s = pool.ExecScript(statements[i]);
    if (s) {
      s = Apply(step.number - 1, pool, all.first(step.number));
      if (!s) s = fail(std::move(s.error()).Wrap("the next update failed"));
    }
    if (!s) {
      // Told, and the later steps cut on a store that this one did not spoil.
      out += where + s.error().text + "\n";
      if (auto made = fresh(step.number); !made) return out + each + made.error().text + "\n";
    }
  }
  if (auto s = Start(*db); !s) return out + each + "the start failed: " + s.error().text + "\n";

  std::vector<std::string> differs;
  if (auto got = StoredSchema(pool); got != expected) {
    for (const std::string& t : got)
      if (std::find(expected.begin(), expected.end(), t) == expected.end()) differs.push_back("stored: " + t);
    for (const std::string& t : expected)
      if (std::find(got.begin(), got.end(), t) == got.end()) differs.push_back("new store: " + t);
  }
  auto steps = Texts(pool, "SELECT CONCAT(db, 'x', COUNT(*)) FROM version GROUP BY db ORDER BY db");
  std::vector<std::string> once;
  for (std::uint32_t n = 1; n <= LastStep(Dialect::MySQL); ++n) once.push_back(std::to_string(n) + "x1");
  if (steps != once) differs.push_back("version rows (step x count): " + ::testing::PrintToString(steps));
  for (const CopyCase* copy : copies) {
    if (auto rows = Texts(pool, copy->read); rows != copy->after) {
      differs.push_back("copied by step " + std::to_string(copy->step) + ": " + ::testing::PrintToString(rows));
    }
  }
  pool.close();
  for (const std::string& d : differs) out += each + d + "\n";
  return out;
}

// Each store cuts every step at once (a cut resumed before the next step is cut), so that as many
// stores as the longest step has statements see every cut of every step.
TEST(CutStepTest, EveryMariaDBStepCutAfterAnyStatementIsFinishedByTheNextStart) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  std::vector<std::string> expected;
  {
    auto fresh = TestDatabase::Create(Backend::MySQL);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
    ASSERT_TRUE(Ensure(fresh->driver(), fresh->database(), fresh->server_dsn(), fresh->dsn()).has_value());
    auto started = Start(*fresh);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    auto pool = fresh->Open();
    ASSERT_TRUE(pool.has_value()) << pool.error().text;
    expected = StoredSchema(*pool);
    pool->close();
  }
  ASSERT_EQ(expected.size(), kTables.size() + 1);  // and store_lock, the update's own lock

  std::size_t longest = 0;
  for (const Step& step : StepsOf(Dialect::MySQL)) longest = std::max(longest, Statements(step.sql).size());
  ASSERT_GT(longest, 1u);
  std::vector<std::string> failures(longest + 1);
  std::vector<std::thread> stores;
  for (std::size_t cut = 0; cut <= longest; ++cut)
    stores.emplace_back([&failures, &expected, cut] { failures[cut] = CutEveryStep(cut, expected); });
  for (std::thread& t : stores) t.join();
  std::string all;
  for (const std::string& f : failures) all += f;
  EXPECT_EQ(all, "");
}

TEST(StatementsTest, SplitsAtEachSemicolonOutsideQuotes) {
  EXPECT_THAT(Statements("\nCREATE TABLE a (x INT);\n  DROP TABLE b;\n"),
              ElementsAreArray({"\nCREATE TABLE a (x INT)", "\n  DROP TABLE b"}));
  EXPECT_THAT(Statements("INSERT INTO t VALUES (';', \"a;b\", 'it\\'s;');SELECT `x;y` FROM t"),
              ElementsAreArray({"INSERT INTO t VALUES (';', \"a;b\", 'it\\'s;')", "SELECT `x;y` FROM t"}));
  EXPECT_THAT(Statements(""), ::testing::IsEmpty());
  EXPECT_THAT(Statements(" ;\n; "), ::testing::IsEmpty());
  EXPECT_THAT(Statements("SELECT 1"), ElementsAreArray({"SELECT 1"}));
}

TEST(StepTableTest, BothDialectsNumberTheirStepsAlike) {
  for (Dialect d : {Dialect::SQLite, Dialect::MySQL}) {
    std::uint32_t n = 0;
    for (const Step& s : StepsOf(d)) EXPECT_EQ(s.number, ++n);
  }
  EXPECT_EQ(LastStep(Dialect::SQLite), LastStep(Dialect::MySQL));
}

}  // namespace
}  // namespace datastore::update
