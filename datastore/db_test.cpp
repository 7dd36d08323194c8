// The db layer against real databases: SQLite files always, MariaDB when STORE_TEST_MYSQL
// names a server. Every test runs the same cases on both.
#include "datastore/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "datastore/bound.h"
#include "datastore/testing.h"

namespace datastore {
namespace {

using namespace std::chrono;
using testing::Backend;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestDatabase;

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    auto _r = (expr);                                    \
    ASSERT_TRUE(_r) << #expr << ": " << _r.error().text; \
  } while (0)

using testing::at;

class DbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto t = TestDatabase::Create(GetParam());
    ASSERT_TRUE(t) << t.error().text;
    db_.emplace(std::move(*t));
    auto p = db_->Open();
    ASSERT_TRUE(p) << p.error().text;
    pool_ = std::move(*p);
  }

  bool mysql() const { return GetParam() == Backend::MySQL; }
  const char* id_column() const {
    return mysql() ? "id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
  }
  std::int64_t count(const std::string& table) {
    auto row = pool_.QueryRow("SELECT COUNT(*) AS n FROM " + table);
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return -1;
    auto n = row->required<std::int64_t>("n");
    EXPECT_TRUE(n) << n.error().text;
    return n ? *n : -1;
  }
  void make_things() {
    ASSERT_OK(pool_.Exec(std::string("CREATE TABLE things (") + id_column() +
                         ", code VARCHAR(32) NOT NULL, note VARCHAR(3) NULL)"));
    ASSERT_OK(pool_.Exec("CREATE UNIQUE INDEX things__code__UNIQUE ON things (code)"));
  }

  std::optional<TestDatabase> db_;
  Pool pool_;
};

// One column type per case: the value goes in bound with its own type and comes back through
// the getter of the same type.
struct TypeCase {
  const char* name;
  const char* sqlite_type;
  const char* mysql_type;
  Value in;
  Value want;  // as read back by the getter of want's type; NULL: read back as NULL
};

const TypeCase kTypeCases[] = {
    {"int64_min", "INTEGER", "BIGINT", Value(std::numeric_limits<std::int64_t>::min()),
     Value(std::numeric_limits<std::int64_t>::min())},
    {"int64_max", "INTEGER", "BIGINT", Value(std::numeric_limits<std::int64_t>::max()),
     Value(std::numeric_limits<std::int64_t>::max())},
    {"uint32_max", "INTEGER", "INT UNSIGNED", Value(std::uint32_t{4294967295u}), Value(std::uint64_t{4294967295u})},
    {"bool", "INTEGER", "TINYINT(1)", Value(true), Value(std::int64_t{1})},
    {"double", "REAL", "DOUBLE", Value(3.25), Value(3.25)},
    {"double_tiny", "REAL", "DOUBLE", Value(-1.5e-300), Value(-1.5e-300)},
    {"decimal", "REAL", "DECIMAL(10,2)", Value(12.5), Value(12.5)},
    {"text_empty", "TEXT", "VARCHAR(64)", Value(""), Value("")},
    {"text_unicode", "TEXT", "VARCHAR(64)", Value("Grüße 😀 ǅ"), Value("Grüße 😀 ǅ")},
    {"text_sql_like", "TEXT", "LONGTEXT", Value("it's :not a 'param' -- ; DROP"),
     Value("it's :not a 'param' -- ; DROP")},
    {"blob_binary", "BLOB", "LONGBLOB", Value(Blob{std::string("\0\x01\xff\x00z", 5)}),
     Value(Blob{std::string("\0\x01\xff\x00z", 5)})},
    {"blob_empty", "BLOB", "LONGBLOB", Value(Blob{}), Value(Blob{})},
    {"datetime", "DATETIME", "DATETIME", Value(at(2024, 2, 29, 23, 59, 59)), Value(at(2024, 2, 29, 23, 59, 59))},
    {"datetime_first", "DATETIME", "DATETIME", Value(at(1, 1, 1)), Value(at(1, 1, 1))},
    {"datetime_last", "DATETIME", "DATETIME", Value(at(9999, 12, 31, 23, 59, 59)), Value(at(9999, 12, 31, 23, 59, 59))},
    {"null_int", "INTEGER", "BIGINT", Value(), Value()},
    {"null_text", "TEXT", "VARCHAR(10)", Value(), Value()},
    {"null_blob", "BLOB", "LONGBLOB", Value(), Value()},
    {"null_datetime", "DATETIME", "DATETIME", Value(), Value()},
};

TEST_P(DbTest, EveryTypeRoundTrips) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(c.name);
    const std::string table = std::string("t_") + c.name;
    ASSERT_OK(pool_.Exec("CREATE TABLE " + table + " (" + id_column() + ", v " +
                         (mysql() ? c.mysql_type : c.sqlite_type) + " NULL)"));
    auto ins = pool_.Exec("INSERT INTO " + table + " (v) VALUES (?)", {c.in});
    ASSERT_TRUE(ins) << ins.error().text;
    EXPECT_EQ(ins->affected_rows, 1u);
    auto row = pool_.QueryRow("SELECT v FROM " + table + " WHERE id = ?", {ins->last_insert_id});
    ASSERT_TRUE(row) << row.error().text;
    auto check = [&]<class T>(T want) {
      auto got = row->get<T>("v");
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_TRUE(got->has_value()) << "read back as NULL";
      EXPECT_EQ(**got, want);
    };
    switch (c.want.type()) {
      case Value::Type::Null: {
        EXPECT_TRUE(row->at(0).is_null()) << row->at(0).DebugString();
        auto got = row->get<std::string>("v");
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
        auto req = row->required<std::string>("v");
        ASSERT_FALSE(req);
        EXPECT_THAT(req.error().text, HasSubstr("is NULL"));
        break;
      }
      case Value::Type::Int64: check(c.want.as_int64()); break;
      case Value::Type::Uint64: check(c.want.as_uint64()); break;
      case Value::Type::Double: check(c.want.as_double()); break;
      case Value::Type::Text: check(c.want.as_text()); break;
      case Value::Type::Blob: check(c.want.as_blob()); break;
      case Value::Type::DateTime: check(c.want.as_datetime()); break;
    }
  }
}

TEST_P(DbTest, Unsigned64BeyondSignedRangeIsKeptOrRefused) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  ASSERT_OK(pool_.Exec(std::string("CREATE TABLE u (v ") + (mysql() ? "BIGINT UNSIGNED" : "INTEGER") + ")"));
  auto ins = pool_.Exec("INSERT INTO u (v) VALUES (?)", {big});
  if (!mysql()) {
    // SQLite integers are signed 64-bit: refused, never wrapped.
    ASSERT_FALSE(ins);
    EXPECT_EQ(ins.error().kind, ErrorKind::Argument);
    EXPECT_EQ(count("u"), 0);
    return;
  }
  ASSERT_TRUE(ins) << ins.error().text;
  auto v = pool_.QueryRow("SELECT v FROM u")->required<std::uint64_t>("v");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, big);
}

TEST_P(DbTest, TimeStampsAreStoredInTheCommonTextFormAndRefusedOutOfRange) {
  ASSERT_OK(pool_.Exec("CREATE TABLE ts (v DATETIME NULL)"));
  ASSERT_OK(pool_.Exec("INSERT INTO ts (v) VALUES (?)", {at(2023, 7, 8, 9, 10, 11)}));
  // Text comparison and the database's own date functions agree with the stored form.
  auto row = pool_.QueryRow(mysql() ? "SELECT CAST(v AS CHAR) AS s, v > '2023-07-08 09:10:10' AS later FROM ts"
                                    : "SELECT v AS s, v > '2023-07-08 09:10:10' AS later FROM ts");
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->required<std::string>("s").value_or("?"), "2023-07-08 09:10:11");
  EXPECT_EQ(row->required<bool>("later").value_or(false), true);

  for (DateTime bad : {at(1, 1, 1) - seconds{1}, at(10000, 1, 1)}) {
    auto r = pool_.Exec("INSERT INTO ts (v) VALUES (?)", {bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Argument);
    EXPECT_THAT(r.error().text, HasSubstr("outside years 1 to 9999"));
  }
  EXPECT_EQ(count("ts"), 1);
}

TEST_P(DbTest, DottedNamedParameters) {
  ASSERT_OK(pool_.Exec("CREATE TABLE grp (id INTEGER NOT NULL, code VARCHAR(20) NOT NULL)"));
  for (int i = 1; i <= 4; ++i) {
    ASSERT_OK(pool_.ExecNamed(
        "INSERT INTO grp (id, code) VALUES (:identity_group.id, :identity_group.code)",
        Params{
            {"identity_group.id", i}, {"identity_group.code", "g" + std::to_string(i)}, {"unused.param", "ignored"}}));
  }
  auto rows = pool_.QueryNamed(
      "SELECT code FROM grp WHERE id IN (:identity_group.id_0, :identity_group.id_1) "
      "OR code = ':identity_group.id_2' ORDER BY id",
      Params{{"identity_group.id_0", 2}, {"identity_group.id_1", 4}});
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].required<std::string>("code").value_or(""), "g2");
  EXPECT_EQ((*rows)[1].required<std::string>("code").value_or(""), "g4");

  auto missing = pool_.QueryNamed("SELECT code FROM grp WHERE id = :identity_group.id_9", Params{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Argument);
  EXPECT_THAT(missing.error().text, HasSubstr("identity_group.id_9"));
}

TEST_P(DbTest, RollbackLeavesNothing) {
  make_things();
  {
    auto tx = pool_.Begin();
    ASSERT_TRUE(tx) << tx.error().text;
    ASSERT_OK(tx->Exec("INSERT INTO things (code) VALUES (?)", {"a"}));
    ASSERT_OK(tx->Exec("INSERT INTO things (code) VALUES (?)", {"b"}));
    auto inside = tx->QueryRow("SELECT COUNT(*) AS n FROM things");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->required<std::int64_t>("n").value_or(-1), 2);
    // Dropped without commit.
  }
  EXPECT_EQ(count("things"), 0);

  auto tx = pool_.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  ASSERT_OK(tx->Exec("INSERT INTO things (code) VALUES (?)", {"c"}));
  ASSERT_OK(tx->Rollback());
  EXPECT_EQ(count("things"), 0);
  auto after = tx->Exec("INSERT INTO things (code) VALUES (?)", {"d"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::Closed);

  auto tx2 = pool_.Begin();
  ASSERT_TRUE(tx2);
  ASSERT_OK(tx2->Exec("INSERT INTO things (code) VALUES (?)", {"e"}));
  ASSERT_OK(tx2->Commit());
  EXPECT_FALSE(tx2->Commit());
  EXPECT_EQ(count("things"), 1);
}

TEST_P(DbTest, FailedStatementInTransactionRollsBackWhole) {
  make_things();
  auto run = [&]() -> Status {
    auto tx = pool_.Begin();
    if (!tx) return fail(std::move(tx.error()));
    if (auto r = tx->Exec("INSERT INTO things (code) VALUES (?)", {"x"}); !r) return fail(std::move(r.error()));
    if (auto r = tx->Exec("INSERT INTO things (code) VALUES (?)", {"x"}); !r) {
      return fail(std::move(r.error()).Wrap("cannot create thing"));
    }
    return tx->Commit();
  };
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::Unique));
  EXPECT_EQ(count("things"), 0);
}

TEST_P(DbTest, UniqueKeyFailureKeepsItsCause) {
  make_things();
  ASSERT_OK(pool_.Exec("INSERT INTO things (code) VALUES (?)", {"dup"}));
  auto r = pool_.Exec("INSERT INTO things (code) VALUES (?)", {"dup"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unique);
  const Error wrapped = r.error().Wrap("cannot create thing").Wrap("cannot save");
  EXPECT_TRUE(wrapped.Is(ErrorKind::Unique));
  EXPECT_THAT(wrapped.text, StartsWith("cannot save: cannot create thing: "));
  EXPECT_THAT(wrapped.text, HasSubstr(mysql() ? "Error 1062 (23000): Duplicate entry 'dup' for key"
                                              : "UNIQUE constraint failed: things.code"));
  EXPECT_EQ(count("things"), 1);
}

TEST_P(DbTest, ConstraintsAreEnforced) {
  const std::string parent = std::string("CREATE TABLE parent (") + id_column() + ")";
  const std::string child = std::string("CREATE TABLE child (") + id_column() + ", parent_id " +
                            (mysql() ? "INT UNSIGNED" : "INTEGER") +
                            " NOT NULL, CONSTRAINT child__parent__FK FOREIGN KEY (parent_id) REFERENCES parent (id))";
  ASSERT_OK(pool_.Exec(parent));
  ASSERT_OK(pool_.Exec(child));
  auto fk = pool_.Exec("INSERT INTO child (parent_id) VALUES (?)", {99});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind, ErrorKind::ForeignKey) << fk.error().text;

  make_things();
  auto null = pool_.Exec("INSERT INTO things (code) VALUES (?)", {Value()});
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().kind, ErrorKind::Constraint) << null.error().text;
  if (mysql()) {
    // Strict mode: too long a text is refused, not cut.
    auto longer = pool_.Exec("INSERT INTO things (code, note) VALUES (?, ?)", {"n", "abcd"});
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().kind, ErrorKind::Constraint) << longer.error().text;
  }
}

TEST_P(DbTest, ConnectionsAreSetUp) {
  if (mysql()) {
    auto row = pool_.QueryRow(
        "SELECT @@session.time_zone AS tz, @@session.sql_mode AS mode, "
        "@@character_set_connection AS cs, TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW()) AS skew");
    ASSERT_TRUE(row) << row.error().text;
    EXPECT_EQ(row->required<std::string>("tz").value_or(""), "+00:00");
    EXPECT_THAT(row->required<std::string>("mode").value_or(""), HasSubstr("STRICT_ALL_TABLES"));
    EXPECT_EQ(row->required<std::string>("cs").value_or(""), "utf8mb4");
    EXPECT_EQ(row->required<std::int64_t>("skew").value_or(-1), 0);
  } else {
    auto fk = pool_.QueryRow("PRAGMA foreign_keys");
    ASSERT_TRUE(fk);
    EXPECT_EQ(fk->at(0), Value(1));
    auto wal = pool_.QueryRow("PRAGMA journal_mode");
    ASSERT_TRUE(wal);
    EXPECT_EQ(wal->at(0), Value("wal"));
  }
}

TEST_P(DbTest, NoRowsSurvivesWrapping) {
  make_things();
  auto row = pool_.QueryRow("SELECT id FROM things WHERE code = ?", {"absent"});
  ASSERT_FALSE(row);
  const Error e = row.error().Wrap("cannot get thing row").Wrap("cannot update thing 3");
  EXPECT_TRUE(e.Is(ErrorKind::NoRows));
  EXPECT_EQ(e.text, "cannot update thing 3: cannot get thing row: no rows in result set");
}

TEST_P(DbTest, LastInsertIdAndAffectedRows) {
  make_things();
  auto a = pool_.Exec("INSERT INTO things (code) VALUES (?)", {"a"});
  auto b = pool_.Exec("INSERT INTO things (code) VALUES (?)", {"b"});
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->last_insert_id, 0u);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);
  auto upd = pool_.Exec("UPDATE things SET note = ? WHERE id >= ?", {"n", a->last_insert_id});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->affected_rows, 2u);
  auto del = pool_.Exec("DELETE FROM things WHERE id = ?", {9999});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->affected_rows, 0u);
}

TEST_P(DbTest, PreparedStatementRunsManyTimes) {
  make_things();
  auto tx = pool_.Begin();
  ASSERT_TRUE(tx);
  auto st = tx->Prepare("INSERT INTO things (code, note) VALUES (?, ?)");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ((*st)->ParamCount(), 2);
  for (int i = 0; i < 50; ++i) {
    ASSERT_OK((*st)->Exec({"c" + std::to_string(i), i % 2 ? Value() : Value("x")}));
  }
  auto wrong = (*st)->Exec({"only one"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::Argument);
  st->reset();
  ASSERT_OK(tx->Commit());
  EXPECT_EQ(count("things"), 50);
  auto nulls = pool_.QueryRow("SELECT COUNT(*) AS n FROM things WHERE note IS NULL");
  EXPECT_EQ(nulls->required<std::int64_t>("n").value_or(-1), 25);
}

// A connection may keep what it prepared for the next use of the same text: that use sees the
// schema and rows as they are now, none of the last run's bindings, and statements of the same
// text held at once run each on their own.
TEST_P(DbTest, TheSameTextPreparedAgainRunsOnTheCurrentSchemaAndItsOwnValues) {
  make_things();
  pool_.SetMaxOpen(1);
  ASSERT_OK(pool_.Exec("INSERT INTO things (code, note) VALUES (?, ?)", {"a", "x"}));
  ASSERT_OK(pool_.Exec("INSERT INTO things (code, note) VALUES (?, ?)", {"b", Value()}));
  const std::string select = "SELECT * FROM things WHERE code = ? OR ? = 1 ORDER BY code";

  auto rows = pool_.Query(select, {"a", 0});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].size(), 3u);
  // The last run's values are not kept: a run with too few fails, the next one reads its own.
  auto few = pool_.Query(select, {"b"});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().kind, ErrorKind::Argument);
  rows = pool_.Query(select, {"b", 0});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].required<std::string>("code").value_or(""), "b");

  // A column added since: the same text reads it.
  ASSERT_OK(pool_.Exec("ALTER TABLE things ADD COLUMN extra INTEGER NULL"));
  ASSERT_OK(pool_.Exec("UPDATE things SET extra = 7 WHERE code = 'a'"));
  rows = pool_.Query(select, {"a", 0});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_EQ((*rows)[0].size(), 4u);
  EXPECT_EQ((*rows)[0].required<std::int64_t>("extra").value_or(0), 7);
  // The same columns, one of another type since.
  ASSERT_OK(pool_.Exec("ALTER TABLE things DROP COLUMN extra"));
  ASSERT_OK(pool_.Exec("ALTER TABLE things ADD COLUMN extra VARCHAR(20) NULL"));
  ASSERT_OK(pool_.Exec("UPDATE things SET extra = 'seven' WHERE code = 'a'"));
  rows = pool_.Query(select, {"a", 0});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].required<std::string>("extra").value_or(""), "seven");

  // A table made again with other columns.
  ASSERT_OK(pool_.Exec("DROP TABLE things"));
  ASSERT_OK(pool_.Exec(std::string("CREATE TABLE things (") + id_column() + ", code VARCHAR(32) NOT NULL)"));
  ASSERT_OK(pool_.Exec("INSERT INTO things (code) VALUES (?)", {"c"}));
  rows = pool_.Query(select, {"x", 1});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].size(), 2u);

  // Two statements of one text at once on one connection, a visitor stopping one mid-way.
  {
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    auto first = (**lease).Prepare(select);
    auto second = (**lease).Prepare(select);
    ASSERT_TRUE(first && second);
    auto insert = (**lease).Prepare("INSERT INTO things (code) VALUES (?)");
    ASSERT_TRUE(insert) << insert.error().text;
    ASSERT_OK((*insert)->Exec({"d"}));
    int seen = 0;
    const std::vector<Value> every = {"", 1};
    auto stopped = (*first)->Each(every, [&](Row&) -> Status {
      ++seen;
      return fail(ErrorKind::Other, "enough");
    });
    EXPECT_FALSE(stopped);
    EXPECT_EQ(seen, 1);
    auto all = (*second)->Query({"", 1});
    ASSERT_OK(all);
    EXPECT_EQ(all->size(), 2u);
    all = (*first)->Query({"d", 0});
    ASSERT_OK(all);
    EXPECT_EQ(all->size(), 1u);
  }

  // More texts than a connection keeps, then the first again.
  for (int i = 0; i < 80; ++i) ASSERT_OK(pool_.QueryRow("SELECT " + std::to_string(i) + " AS n"));
  rows = pool_.Query(select, {"c", 0});
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(count("things"), 2);
}

TEST_P(DbTest, EachHandsOverRowsOneByOneAndLongValuesWhole) {
  ASSERT_OK(pool_.Exec(std::string("CREATE TABLE notes (") + id_column() + ", body " + (mysql() ? "LONGTEXT" : "TEXT") +
                       " NULL, raw " + (mysql() ? "LONGBLOB" : "BLOB") + " NULL)"));
  const std::string big(64 * 1024, 'x');
  const std::string bigger = std::string(70 * 1024, 'y') + "end";
  const std::string raw("\0\x01\xff", 3);
  ASSERT_OK(pool_.Exec("INSERT INTO notes (body, raw) VALUES (?, ?)", {"short", Blob{raw}}));
  ASSERT_OK(pool_.Exec("INSERT INTO notes (body, raw) VALUES (?, ?)", {big, Value()}));
  ASSERT_OK(pool_.Exec("INSERT INTO notes (body, raw) VALUES (?, ?)", {"after", Blob{big}}));
  ASSERT_OK(pool_.Exec("INSERT INTO notes (body, raw) VALUES (?, ?)", {bigger, Blob{raw}}));

  std::vector<std::string> bodies;
  std::vector<std::size_t> raws;
  ASSERT_OK(pool_.Each("SELECT id, body, raw FROM notes WHERE id > ? ORDER BY id", std::vector<Value>{Value(0)},
                       [&](Row& row) -> Status {
                         auto body = row.required<std::string>("body");
                         if (!body) return fail(std::move(body.error()));
                         bodies.push_back(std::move(*body));
                         auto r = row.get<Blob>("raw");
                         if (!r) return fail(std::move(r.error()));
                         raws.push_back(*r ? (*r)->bytes.size() : 0);
                         return {};
                       }));
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], "short");
  EXPECT_EQ(bodies[1], big);
  EXPECT_EQ(bodies[2], "after");
  EXPECT_EQ(bodies[3], bigger);
  EXPECT_EQ(raws, (std::vector<std::size_t>{3, 0, big.size(), 3}));

  Params named;
  named.set("min", 2);
  int n = 0;
  ASSERT_OK(pool_.EachNamed("SELECT id FROM notes WHERE id >= :min", named, [&](Row&) -> Status {
    ++n;
    return {};
  }));
  EXPECT_EQ(n, 3);
}

TEST_P(DbTest, AFailingVisitorStopsTheReadAndFreesItsConnection) {
  make_things();
  for (int i = 0; i < 200; ++i)
    ASSERT_OK(pool_.Exec("INSERT INTO things (code) VALUES (?)", {"c" + std::to_string(i)}));
  // One connection: the next statement runs on the one that read.
  pool_.SetMaxOpen(1);
  int seen = 0;
  auto s = pool_.Each("SELECT code FROM things ORDER BY id", std::vector<Value>{}, [&](Row&) -> Status {
    if (++seen == 3) return fail(ErrorKind::Other, "enough");
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "enough");
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(count("things"), 200);
  EXPECT_EQ(pool_.stats().in_use, 0);

  // The same on a statement kept for a second run, and a failing statement still reports.
  auto st = pool_.Prepare("SELECT code FROM things WHERE id <= ? ORDER BY id");
  ASSERT_TRUE(st) << st.error().text;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> codes;
    const Value limit(5);
    auto r = (*st)->Each(std::span<const Value>(&limit, 1), [&](Row& row) -> Status {
      codes.push_back(row.at(0).as_text());
      if (round == 0 && codes.size() == 2) return fail(ErrorKind::Other, "stop");
      return {};
    });
    EXPECT_EQ(r ? std::string("ok") : r.error().text, round == 0 ? "stop" : "ok");
    EXPECT_EQ(codes.size(), round == 0 ? 2u : 5u);
  }
  st->reset();
  auto bad = pool_.Each("SELECT nothing FROM nowhere", std::vector<Value>{}, [](Row&) -> Status { return {}; });
  EXPECT_FALSE(bad);
  EXPECT_EQ(count("things"), 200);
}

// A wait of the store ends at the bound of the call it serves: a write behind a row lock
// (MariaDB) or the file's turn (SQLite) that another writer holds, and a statement waiting for
// a free connection. What failed so did not land, nothing more of that call goes to the
// database, and the pool serves the next call.
TEST_P(DbTest, WaitsEndAtTheCallsBoundAndWhatFailedDidNotLand) {
  make_things();
  ASSERT_OK(pool_.Exec("INSERT INTO things (code) VALUES ('a')"));
  auto holder = pool_.Begin();
  ASSERT_TRUE(holder) << holder.error().text;
  if (mysql()) ASSERT_OK(holder->Query("SELECT id FROM things WHERE code = 'a' FOR UPDATE"));
  const auto update = [](Executor& tx) -> Status {
    auto r = tx.Exec("UPDATE things SET note = 'w' WHERE code = 'a'");
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  {
    const WaitBound bound(system_clock::now() + 300ms, 300ms, true);
    auto written = pool_.Write(update, "cannot begin", "cannot commit");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text, HasSubstr(kNoAnswer));
    // Its commit never went out: the answer says that nothing of it stayed.
    EXPECT_EQ(written.error().kind, ErrorKind::Unanswered) << written.error().text;
    EXPECT_THAT(written.error().text, HasSubstr(kNotStored));
    // The call is answered: nothing more of it goes to the database.
    auto later = pool_.Exec("INSERT INTO things (code) VALUES ('b')");
    ASSERT_FALSE(later);
    EXPECT_THAT(later.error().text, HasSubstr(kNoAnswer));
  }
  ASSERT_OK(holder->Commit());
  auto note = pool_.QueryRow("SELECT note FROM things WHERE code = 'a'");
  ASSERT_TRUE(note) << note.error().text;
  EXPECT_EQ(note->get<std::string>("note").value(), std::nullopt);
  EXPECT_EQ(count("things"), 1);

  // Every connection in use: the wait for one ends at the bound.
  pool_.SetMaxIdle(0);
  pool_.SetMaxOpen(1);
  {
    auto lease = pool_.Acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    // A bound of the server's own: the wait's span from its start.
    const WaitBound bound(system_clock::now() + 1h, 300ms, false);
    auto waited = pool_.Exec("INSERT INTO things (code) VALUES ('c')");
    ASSERT_FALSE(waited);
    EXPECT_THAT(waited.error().text, HasSubstr(kNoAnswer));
  }
  pool_.SetMaxIdle(1);
  ASSERT_OK(pool_.Write(update, "cannot begin", "cannot commit"));
  note = pool_.QueryRow("SELECT note FROM things WHERE code = 'a'");
  ASSERT_TRUE(note) << note.error().text;
  EXPECT_EQ(note->get<std::string>("note").value(), "w");
  EXPECT_EQ(count("things"), 1);
}

// A call without a deadline of its own has the server's: a wait that starts before it ends there,
// whatever `span` would give it, so that the waits of one call add up to no more than its
// deadline. A connection given back after that deadline comes too late for it.
TEST_P(DbTest, EveryWaitOfACallEndsByItsDeadline) {
  make_things();
  pool_.SetMaxIdle(0);
  pool_.SetMaxOpen(1);
  auto lease = pool_.Acquire();
  ASSERT_TRUE(lease) << lease.error().text;
  std::thread giver([&] {
    std::this_thread::sleep_for(1500ms);
    lease->release();
  });
  Status waited;
  {
    const WaitBound bound(system_clock::now() + 300ms, 10s, false);
    auto r = pool_.Exec("INSERT INTO things (code) VALUES ('late')");
    waited = r ? Status{} : Status(std::unexpected(r.error()));
    const Error* fault = Faults::OfCall();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->kind, ErrorKind::Unanswered) << fault->text;
  }
  giver.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::Unanswered) << waited.error().text;
  EXPECT_THAT(waited.error().text, HasSubstr(kNoAnswer));
  EXPECT_EQ(count("things"), 0);
}

// A store that has no room left names it in every write it fails, the writes beside the one that
// met it included (SQLite runs waiting writes in one transaction), and says that the write was
// not stored; what was answered as stored is there, and nothing else. SQLite: a file that may grow
// only a few pages; MariaDB: a memory table capped by its session's size.
TEST_P(DbTest, AFullStoreIsNamedInEveryWriteItFails) {
  constexpr int kConnections = 4, kThreads = 8, kEach = 20;
  pool_.SetMaxOpen(kConnections);
  pool_.SetMaxIdle(kConnections);
  if (mysql()) {
    ASSERT_OK(pool_.OnOneConnection([](Executor& c) -> Status {
      if (auto r = c.Exec("SET SESSION max_heap_table_size = 16384"); !r) return fail(std::move(r.error()));
      auto r = c.Exec(
          "CREATE TABLE filled (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, body VARCHAR(1000) NOT NULL) "
          "ENGINE=MEMORY");
      if (!r) return fail(std::move(r.error()));
      return {};
    }));
  } else {
    ASSERT_OK(pool_.Exec("CREATE TABLE filled (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL)"));
    // On the connection that writes the file.
    ASSERT_OK(pool_.Write(
        [](Executor& tx) -> Status {
          auto pages = tx.QueryRow("PRAGMA page_count");
          if (!pages) return fail(std::move(pages.error()));
          auto capped = tx.Query("PRAGMA max_page_count = " + std::to_string(pages->at(0).as_int64() + 6));
          if (!capped) return fail(std::move(capped.error()));
          return {};
        },
        "cannot begin", "cannot commit"));
  }
  const std::string body(900, 'x');
  std::atomic<int> stored = 0;
  std::vector<std::vector<Error>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Status s = pool_.Write(
            [&](Executor& tx) -> Status {
              auto r = tx.Exec("INSERT INTO filled (body) VALUES (?)", {body});
              if (!r) return fail(std::move(r.error()).Wrap("cannot add"));
              return {};
            },
            "cannot begin", "cannot commit");
        if (s) {
          ++stored;
        } else {
          failures[t].push_back(s.error());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  int failed = 0;
  for (const auto& of_thread : failures) {
    for (const Error& e : of_thread) {
      ++failed;
      EXPECT_EQ(e.kind, ErrorKind::Full) << e.text;
      EXPECT_THAT(e.text, HasSubstr(kFull));
      EXPECT_THAT(e.text, HasSubstr(kNotStored));
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(stored.load(), 0);
  EXPECT_EQ(count("filled"), stored.load());
}

// A commit that went out and whose answer the call's deadline cut may have been stored, and the
// error says so (a client that wrote it again would store it twice). MariaDB's commits wait while
// another connection blocks them (BACKUP STAGE). Whether the server then carries out the commit
// of a connection that was cut is its own: measured alone, it stored it with the block lifted
// 200 ms after the cut and dropped it at 300 ms, and under the whole suite's load it dropped one
// whose block was lifted within 100 ms of the cut. So the write is only looked for as never
// stored twice (never written again).
TEST_P(DbTest, ACommitCutAtTheDeadlineMayHaveBeenStoredAndSaysSo) {
  if (!mysql()) GTEST_SKIP() << "an SQLite commit runs in this process: no deadline cuts it";
  make_things();
  auto blocker = pool_.Acquire();
  ASSERT_TRUE(blocker) << blocker.error().text;
  Status written;
  {
    const WaitBound bound(system_clock::now() + 2s, 500ms, true);
    written = pool_.Write(
        [&](Executor& tx) -> Status {
          if (auto r = tx.Exec("INSERT INTO things (code) VALUES ('unsure')"); !r) return fail(std::move(r.error()));
          // Its own statements have ended: from here on only its commit waits. The blocker's run
          // on a thread of their own, outside the write's bound: BLOCK_COMMIT waits for the
          // commits of the whole server, other tests' among them.
          Status blocked;
          std::thread([&] {
            for (const char* stage : {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"}) {
              if (auto r = (*blocker)->Exec(stage); !r) {
                blocked = fail(std::move(r.error()));
                return;
              }
            }
          }).join();
          return blocked;
        },
        "cannot begin", "cannot commit");
  }
  ASSERT_OK((*blocker)->Exec("BACKUP STAGE END"));
  blocker->release();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::Unsure) << written.error().text;
  EXPECT_THAT(written.error().text, HasSubstr(kMayBeStored));
  EXPECT_THAT(written.error().text, Not(HasSubstr(kNotStored)));
  EXPECT_THAT(written.error().text, StartsWith("cannot commit: "));
  // A while after the block is lifted, the write is there once or not at all.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(count("things"), 1);
}

// A write that loses a race in any of its statements (InnoDB's deadlock victim) runs again from
// its inputs, even when its function answers that statement's failure as one of its own (a
// handler's refusal): the race ended its transaction, and the next run passes.
TEST_P(DbTest, AWriteThatLostARaceInAnyStatementRunsAgain) {
  if (!mysql()) GTEST_SKIP() << "SQLite's writers take turns: none loses a race";
  make_things();
  ASSERT_OK(pool_.Exec("INSERT INTO things (code) VALUES ('one'), ('two')"));
  ASSERT_OK(pool_.Exec(std::string("CREATE TABLE heavy (") + id_column() + ", n INT NOT NULL)"));
  // The other writer has changed more rows: InnoDB makes the lighter transaction its victim.
  auto other = pool_.Begin();
  ASSERT_TRUE(other) << other.error().text;
  for (int i = 0; i < 50; ++i) ASSERT_OK(other->Exec("INSERT INTO heavy (n) VALUES (?)", {i}));
  ASSERT_OK(other->Query("SELECT id FROM things WHERE code = 'two' FOR UPDATE"));
  std::atomic<int> runs = 0;
  std::atomic<bool> holds_one = false;
  std::thread closer([&] {
    while (!holds_one) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // the write waits for 'two' by now
    auto locked = other->Query("SELECT id FROM things WHERE code = 'one' FOR UPDATE");
    EXPECT_TRUE(locked) << locked.error().text;
    EXPECT_TRUE(other->Commit());
  });
  Status written = pool_.Write(
      [&](Executor& tx) -> Status {
        ++runs;
        if (auto r = tx.Query("SELECT id FROM things WHERE code = 'one' FOR UPDATE"); !r)
          return fail(ErrorKind::Other, "cannot hold one: " + r.error().text);
        holds_one = true;
        if (auto r = tx.Query("SELECT id FROM things WHERE code = 'two' FOR UPDATE"); !r)
          return fail(ErrorKind::Other, "cannot hold two: " + r.error().text);
        if (auto r = tx.Exec("UPDATE things SET note = 'w'"); !r) return fail(std::move(r.error()));
        return {};
      },
      "cannot begin", "cannot commit");
  closer.join();
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(runs.load(), 2);
  auto notes = pool_.QueryRow("SELECT COUNT(*) AS n FROM things WHERE note = 'w'");
  ASSERT_TRUE(notes) << notes.error().text;
  EXPECT_EQ(notes->required<std::int64_t>("n").value_or(-1), 2);
}

// A result whose rows keep coming is not cut at its bound, however long its reader takes in all
// (an export writing each row as it comes): only a wait that gets nothing is.
TEST_P(DbTest, AResultWhoseRowsKeepComingIsReadPastItsBound) {
  ASSERT_OK(pool_.Exec(std::string("CREATE TABLE pages (") + id_column() + ", body TEXT NOT NULL)"));
  const std::string body(8000, 'x');
  ASSERT_OK(pool_.Write(
      [&](Executor& tx) -> Status {
        for (int i = 0; i < 200; ++i)
          if (auto r = tx.Exec("INSERT INTO pages (body) VALUES (?)", {body}); !r) return fail(std::move(r.error()));
        return {};
      },
      "cannot begin", "cannot commit"));
  const WaitBound bound(system_clock::now() + 1h, 200ms, false);
  int read = 0;
  auto s = pool_.Each("SELECT id, body FROM pages ORDER BY id", std::vector<Value>{}, [&](Row& row) -> Status {
    EXPECT_EQ(row.at(1).as_text().size(), body.size());
    ++read;
    std::this_thread::sleep_for(5ms);
    return {};
  });
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(read, 200);
  EXPECT_EQ(count("pages"), 200);
}

TEST_P(DbTest, ScriptsRunAllTheirStatementsAndStopAtTheFirstFailure) {
  const std::string script = std::string("CREATE TABLE s1 (") + id_column() +
                             ", a VARCHAR(10) NOT NULL);\n"
                             "CREATE TABLE s2 (b INTEGER NOT NULL);\n"
                             "-- a comment with 'quotes' and :colons\n"
                             "INSERT INTO s1 (a) VALUES ('x;y');\n"
                             "INSERT INTO s2 (b) VALUES (1);\n";
  ASSERT_OK(pool_.ExecScript(script));
  EXPECT_EQ(count("s1"), 1);
  EXPECT_EQ(count("s2"), 1);
  EXPECT_EQ(pool_.QueryRow("SELECT a FROM s1")->required<std::string>("a").value_or(""), "x;y");

  auto bad = pool_.ExecScript(
      "INSERT INTO s2 (b) VALUES (2); INSERT INTO nowhere VALUES (1); "
      "INSERT INTO s2 (b) VALUES (3);");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, HasSubstr("nowhere"));
  EXPECT_EQ(count("s2"), 2);

  // The connection is usable afterwards, and plain statements still take one statement only.
  auto two = pool_.Exec("INSERT INTO s2 (b) VALUES (4); INSERT INTO s2 (b) VALUES (5)");
  ASSERT_FALSE(two);
  EXPECT_EQ(count("s2"), 2);
}

TEST_P(DbTest, ScriptInTransactionRollsBack) {
  ASSERT_OK(pool_.Exec("CREATE TABLE s3 (b INTEGER NOT NULL)"));
  {
    auto tx = pool_.Begin();
    ASSERT_TRUE(tx);
    ASSERT_OK(tx->ExecScript("INSERT INTO s3 (b) VALUES (1); INSERT INTO s3 (b) VALUES (2);"));
    ASSERT_OK(tx->Rollback());
  }
  EXPECT_EQ(count("s3"), 0);
}

TEST_P(DbTest, PoolIsSafeAcrossThreads) {
  make_things();
  pool_.SetMaxOpen(4);
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string code = std::to_string(t) + "-" + std::to_string(i);
        if (i % 5 == 0) {
          // Every fifth write in a transaction with a read, the rest one statement each.
          auto tx = pool_.Begin();
          if (!tx) {
            errors[t] = tx.error().text;
            ++failures;
            return;
          }
          auto r = tx->Exec("INSERT INTO things (code) VALUES (?)", {code});
          auto q = tx->QueryRow("SELECT id FROM things WHERE code = ?", {code});
          if (!r || !q) {
            errors[t] = !r ? r.error().text : q.error().text;
            ++failures;
            return;
          }
          if (auto c = tx->Commit(); !c) {
            errors[t] = c.error().text;
            ++failures;
            return;
          }
        } else {
          auto r = pool_.Exec("INSERT INTO things (code) VALUES (?)", {code});
          if (!r) {
            errors[t] = r.error().text;
            ++failures;
            return;
          }
          auto q = pool_.QueryRow("SELECT code FROM things WHERE id = ?", {r->last_insert_id});
          if (!q || q->required<std::string>("code").value_or("") != code) {
            errors[t] = q ? "read back a different row" : q.error().text;
            ++failures;
            return;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("things"), kThreads * kEach);
  const PoolStats s = pool_.stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_LE(s.open, 4);
  EXPECT_LE(s.idle, 2);
}

TEST_P(DbTest, ClosedPoolRefusesWork) {
  Pool copy = pool_;
  pool_.close();
  auto r = copy.Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Closed);
}

INSTANTIATE_TEST_SUITE_P(DbLayer, DbTest, testing::AllBackends(), testing::BackendName);

class TestDatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam()); }
};

TEST_P(TestDatabaseTest, ReservedDatabaseIsMadeByItsUserAndRemovedAtTheEnd) {
  const bool my = GetParam() == Backend::MySQL;
  std::string dir, name, server;
  {
    auto t = TestDatabase::Reserve(GetParam());
    ASSERT_TRUE(t) << t.error().text;
    dir = t->dir();
    name = t->database();
    server = t->server_dsn();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    if (my) {
      EXPECT_THAT(t->dsn(), StartsWith(server.substr(0, server.rfind('/') + 1) + name));
      auto absent = connect("mysql", t->dsn());
      ASSERT_FALSE(absent);
      EXPECT_EQ(absent.error().kind, ErrorKind::Connection);
      auto srv = connect("mysql", server);
      ASSERT_TRUE(srv) << srv.error().text;
      ASSERT_OK((*srv)->Exec("CREATE DATABASE `" + name + "`"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(t->database()));
    }
    auto p = t->Open();
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_OK(p->Exec("CREATE TABLE x (a INTEGER)"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  if (my) {
    auto srv = connect("mysql", server);
    ASSERT_TRUE(srv);
    auto rows = (*srv)->Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?", {name});
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_TRUE(rows->empty()) << name << " is still there";
  }
}

INSTANTIATE_TEST_SUITE_P(DbLayer, TestDatabaseTest, testing::AllBackends(), testing::BackendName);

TEST(DbOpen, RefusesUnknownDriversAndBadTexts) {
  auto a = open("postgres", "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ErrorKind::Argument);
  auto b = open("mysql", "user:secret@tcp(127.0.0.1:1)");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Argument);
  EXPECT_THAT(b.error().text, Not(HasSubstr("secret")));
  auto c = open("sqlite3", "/nonexistent-dir/sub/store.db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Connection);
}

TEST(DbOpen, MariaDbLoginFailureNamesNoPassword) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  std::string dsn = *testing::MysqlServer();
  const std::size_t at = dsn.rfind('@');
  dsn = "rurove:wrong-Pa55word@" + dsn.substr(at + 1);
  auto p = open("mysql", dsn);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ErrorKind::Connection);
  EXPECT_THAT(p.error().text, HasSubstr("Access denied"));
  EXPECT_THAT(p.error().text, Not(HasSubstr("wrong-Pa55word")));
  EXPECT_THAT(p.error().text, HasSubstr("rurove:*****@"));
}

TEST(DbOpen, MariaDbTextsAsTheConnectionBuilderWritesThem) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto t = TestDatabase::Create(Backend::MySQL);
  ASSERT_TRUE(t) << t.error().text;
  const struct {
    std::string params;
    bool ok;
  } cases[] = {
      {"?multiStatements=true&parseTime=true&", true},
      {"?timeout=1m30s&parseTime=true", true},
      {"?timeout=500ms", true},
      {"?timeout=.s", false},
      {"?timeout=5parsecs", false},
  };
  for (const auto& c : cases) {
    auto p = open("mysql", t->dsn() + c.params);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.params << (p ? "" : ": " + p.error().text);
    if (!p) {
      EXPECT_EQ(p.error().kind, ErrorKind::Argument);
      continue;
    }
    auto db = p->QueryRow("SELECT DATABASE() AS db");
    ASSERT_TRUE(db) << db.error().text;
    EXPECT_EQ(db->required<std::string>("db").value_or(""), t->database());
  }
}

// A MariaDB connection can be killed from outside; an SQLite one cannot.
TEST(DbPool, DroppedMariaDbConnectionIsReplaced) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto t = TestDatabase::Create(Backend::MySQL);
  ASSERT_TRUE(t) << t.error().text;
  auto pool = t->Open(PoolOptions{.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().text;
  auto id = pool->QueryRow("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(id) << id.error().text;
  const std::uint64_t first = id->required<std::uint64_t>("id").value();
  auto killer = connect("mysql", t->dsn());
  ASSERT_TRUE(killer) << killer.error().text;
  ASSERT_OK((*killer)->Exec("KILL CONNECTION " + std::to_string(first)));
  // The pool's only connection is gone; the next statement runs on a new one, the statement kept
  // from the first run of the same text notwithstanding.
  auto again = pool->QueryRow("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_NE(again->required<std::uint64_t>("id").value(), first);
  EXPECT_EQ(pool->stats().open, 1);
}

TEST(DbMaskDsn, HidesThePasswordOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"user:pw@tcp(db:3306)/x?multiStatements=true&parseTime=true&",
       "user:*****@tcp(db:3306)/x?multiStatements=true&parseTime=true&"},
      {"user:p@ss/w:rd@tcp(db:3306)/x", "user:*****@tcp(db:3306)/x"},
      {"user@tcp(db:3306)/x", "user@tcp(db:3306)/x"},
      {"tcp(db:3306)/x?multiStatements=true", "tcp(db:3306)/x?multiStatements=true"},
      {"sqlserver://sa:Secret1@h/inst?database=x&encrypt=disable&",
       "sqlserver://sa:*****@h/inst?database=x&encrypt=disable&"},
      {"/var/lib/store.db?_fk=true", "/var/lib/store.db?_fk=true"},
      {"user:@tcp(h)/", "user:*****@tcp(h)/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDsn(c.in), c.want) << c.in;
}

// A store file the program creates is readable by its owner only, and so is its WAL file; a
// file that exists keeps its mode.
TEST(DbOpen, ANewSqliteFileIsTheOwnersOnly) {
  auto t = TestDatabase::Reserve(Backend::SQLite);
  ASSERT_TRUE(t) << t.error().text;
  namespace fs = std::filesystem;
  const mode_t was = umask(022);
  ConnectParams at;
  at.driver = "sqlite3";
  at.path = t->dir() + "/new.db";
  {
    auto p = open(at);
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_OK(p->Exec("CREATE TABLE kept (a INTEGER)"));
    const auto mode = fs::status(at.path).permissions() & fs::perms::all;
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
    const auto wal = fs::status(at.path + "-wal").permissions() & fs::perms::all;
    EXPECT_EQ(wal, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string existing = t->dir() + "/existing.db";
  std::ofstream(existing).close();
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  at.path = existing;
  ASSERT_TRUE(open(at));
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  umask(was);
}

TEST(DbConnectParams, SqliteFileNamesAreTakenAsTheyAre) {
  auto t = TestDatabase::Reserve(Backend::SQLite);
  ASSERT_TRUE(t) << t.error().text;
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  // Relative names too: this SQLite reads a name that starts with "file:" as a URI otherwise.
  fs::current_path(t->dir());
  for (const std::string& name : {std::string("we?ird&name.db"), std::string("x.db?mode=memory"),
                                  std::string("file:y.db?mode=memory&cache=shared"), std::string("file::memory:"),
                                  t->dir() + "/abs?_busy_timeout=1&x"}) {
    SCOPED_TRACE(name);
    ConnectParams at;
    at.driver = "sqlite3";
    at.path = name;
    {
      auto p = open(at);
      ASSERT_TRUE(p) << p.error().text;
      ASSERT_OK(p->Exec("CREATE TABLE kept (a INTEGER)"));
      ASSERT_OK(p->Exec("INSERT INTO kept (a) VALUES (?)", {7}));
      // A file, not a private in-memory database: more than one connection may be open.
      p->SetMaxOpen(3);
      auto a = p->Acquire();
      auto b = p->Acquire();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(p->stats().open, 2);
    }
    EXPECT_TRUE(fs::is_regular_file(name));
    if (const auto q = name.find('?'); q != std::string::npos) {
      EXPECT_FALSE(fs::exists(name.substr(0, q)));
    }
    auto again = open(at);
    ASSERT_TRUE(again) << again.error().text;
    auto row = again->QueryRow("SELECT a FROM kept");
    ASSERT_TRUE(row) << row.error().text;
    EXPECT_EQ(row->required<std::int64_t>("a").value_or(0), 7);
  }
  fs::current_path(before);
}

TEST(DbConnectParams, TextsAreReadIntoFields) {
  struct Case {
    const char* driver;
    const char* dsn;
    std::string want;  // masked() of the result, or the start of the error text
    bool ok = true;
  };
  const Case cases[] = {
      {"mysql", "u:p@tcp(db:3307)/x?timeout=2s&parseTime=true", "u:*****@tcp(db:3307)/x"},
      {"mysql", "u:p@ss/w@rd@tcp(db)/x", "u:*****@tcp(db:3306)/x"},
      {"mysql", "tcp/x?multiStatements=true&", "tcp(127.0.0.1:3306)/x"},
      {"mysql", "u@tcp([::1]:1)/", "u@tcp([::1]:1)/"},
      {"mysql", "u:p@unix(/run/mysqld/mysqld.sock)/x", "u:*****@unix(/run/mysqld/mysqld.sock)/x"},
      {"mysql", "u:p@tcp(db)/x?timeout=soon",
       "invalid mysql DSN \"u:*****@tcp(db)/x?timeout=soon\": option \"timeout\"", false},
      {"mysql", "u:p@udp(db)/x", "invalid mysql DSN \"u:*****@udp(db)/x\": unknown network", false},
      {"sqlite3", "/a/b.db?_fk=true&_busy_timeout=250&cache=shared", "/a/b.db"},
      {"sqlite3", "/a/b.db?_busy_timeout=x", "invalid sqlite3 DSN", false},
      {"postgres", "postgres://h/x", "unknown database driver \"postgres\"", false},
  };
  for (const Case& c : cases) {
    auto p = ParseDsn(c.driver, c.dsn);
    ASSERT_EQ(static_cast<bool>(p), c.ok) << c.dsn << (p ? "" : ": " + p.error().text);
    if (!p) {
      EXPECT_EQ(p.error().kind, ErrorKind::Argument) << c.dsn;
      EXPECT_THAT(p.error().text, StartsWith(c.want)) << c.dsn;
      continue;
    }
    EXPECT_EQ(p->driver, c.driver);
    EXPECT_EQ(p->masked(), c.want) << c.dsn;
  }
  auto my = ParseDsn("mysql", "u:p@ss/w@rd@tcp(db:3307)/x?timeout=2s");
  ASSERT_TRUE(my);
  EXPECT_EQ(my->user, "u");
  EXPECT_EQ(my->password, "p@ss/w@rd");
  EXPECT_EQ(my->host, "db");
  EXPECT_EQ(my->port, 3307u);
  EXPECT_EQ(my->database, "x");
  EXPECT_EQ(my->connect_timeout, seconds(2));
  auto lite = ParseDsn("sqlite3", "/a/b.db?_busy_timeout=250");
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->path, "/a/b.db");
  EXPECT_EQ(lite->busy_timeout, milliseconds(250));
}

TEST(DbConnectParams, MaskedFormsNeverHoldThePassword) {
  for (const std::string password : {"pw", "p@/?;&)x", "tcp(evil:1)/x?timeout=1s&", "*****"}) {
    ConnectParams at;
    at.driver = "mysql";
    at.host = "db";
    at.user = "u:@/";
    at.password = password;
    at.database = "x";
    EXPECT_EQ(at.masked(), "u:@/:*****@tcp(db:3306)/x");
    at.password.clear();
    EXPECT_EQ(at.masked(), "u:@/@tcp(db:3306)/x");
  }
  ConnectParams socket;
  socket.driver = "mysql";
  socket.socket = "/run/my.sock";
  socket.host = "ignored";
  EXPECT_EQ(socket.masked(), "unix(/run/my.sock)/");
}

TEST(DbOpen, MariaDbLoginWithDelimitersConnectsFromFields) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(Backend::MySQL);
  auto t = TestDatabase::Create(Backend::MySQL);
  ASSERT_TRUE(t) << t.error().text;
  const std::string suffix = t->database().substr(t->database().rfind('_') + 1);
  const std::string password = "p@/?;&)w:rd'\\x";
  auto login = t->AddUser("u:@/?)" + suffix, password);
  ASSERT_TRUE(login) << login.error().text;

  auto p = open(*login);
  ASSERT_TRUE(p) << p.error().text;
  auto row = p->QueryRow("SELECT CURRENT_USER() AS u, DATABASE() AS db");
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->required<std::string>("u").value_or(""), login->user + "@%");
  EXPECT_EQ(row->required<std::string>("db").value_or(""), t->database());

  // A wrong password is refused by the server, and neither password is named.
  ConnectParams wrong = *login;
  wrong.password = "x" + password;
  auto refused = connect(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Connection);
  EXPECT_THAT(refused.error().text, HasSubstr("Access denied"));
  EXPECT_THAT(refused.error().text, HasSubstr(login->user + ":*****@"));
  EXPECT_THAT(refused.error().text, Not(HasSubstr("p@/?")));
}

TEST(DbPool, InMemorySqliteIsOneSharedConnection) {
  auto p = open("sqlite3", ":memory:");
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_OK(p->Exec("CREATE TABLE m (a INTEGER)"));
  ASSERT_OK(p->Exec("INSERT INTO m (a) VALUES (?)", {1}));
  auto row = p->QueryRow("SELECT a FROM m");
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(p->stats().open, 1);
}

}  // namespace
}  // namespace datastore
