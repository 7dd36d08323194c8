/*
 * Checks reading, writing, listing and deleting records through a small family over a single
 * table, `stamped`, on a real database per backend. The fixture makes a fresh database, opens a
 * pool and creates the table; the tests then send messages through `Write` and look at what `Get`,
 * `List` or plain SQL gives back, exact error texts included. Further tests need no such table:
 * they fill `PageRecords` by hand to compare a page's own vector with a reply's field, build
 * families from table shapes, and hold the published number ranges against what the column check
 * accepts.
 */
#include "datastore/family.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rurove/model/user.pb.h"
#include "datastore/columns.h"
#include "datastore/families.h"
#include "datastore/testdata/family_test.pb.h"
#include "datastore/testing.h"

namespace datastore {
namespace {

using Rurove::model::Filter;
using Rurove::model::Query;
using Stamped = ::datastore::testdata::Stamped;
using testing::Backend;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kColumns[] = {"id", "name", "grp", "seen_at", "created_at", "updated_at"};
// The id is left out: an insert gets it from the database, and an update names its row in the
// WHERE clause that the write adds.
constexpr std::string_view kWritten[] = {"name", "grp", "seen_at", "created_at", "updated_at"};
// A `#search` filter looks in these columns, so a search for "1" below can match "a1" but not a
// row whose grp is 1.
constexpr std::string_view kSearch[] = {"name"};
const KnownNames::Table kTables[] = {{"stamped", "", kColumns}};

// A name "bad" fails the family's own conversion step.
Status refuse_bad(const Row&, google::protobuf::Message& msg) {
  // The downcast is unchecked, so this hook fits only a family whose records are `Stamped`. Its
  // text comes out behind "cannot marshal json stamp row: ", which `HooksOfTheFamily` compares
  // word for word.
  if (static_cast<Stamped&>(msg).name() == "bad") return fail(ErrorKind::Conversion, "a bad name");
  return {};
}

// Group 0 is stored as NULL.
Status null_group(const google::protobuf::Message& msg, Params& params) {
  // The bind hook runs after the message's own values are in `params`, so this NULL replaces the 0
  // put there for grp.
  if (static_cast<const Stamped&>(msg).grp() == 0) params.set("grp", nullptr);
  return {};
}

// Built once and shared as a const reference. A test that needs another setting copies the family
// and changes the copy, as `ImplicitFiltersComeBehindTheCallers` does, so the other tests keep
// seeing this one.
const Family& stamped_family() {
  static const Family f = [] {
    Family f;
    f.fields = kColumns;
    f.from = "FROM stamped";
    f.search = kSearch;
    f.known = KnownNames(kTables, kColumns);
    f.get_sql = SelectWhere(kColumns, f.from, "", "stamped.id = ?");
    f.insert_sql = InsertNamed("stamped", kWritten);
    // No WHERE clause here: `Write` appends " WHERE id = :id" to this text, and a second one would
    // break the statement.
    f.update_sql = UpdateNamed("stamped", kWritten);
    f.delete_sql = "DELETE FROM stamped where id = ?";
    // These are the columns the table lets be NULL. id and name are NOT NULL there and stay out of
    // the list.
    f.scan.nullable = {"seen_at", "created_at", "updated_at", "grp"};
    // Makes a write set created_at and updated_at itself, which requires both to be Timestamp
    // fields of the message.
    f.stamped = true;
    f.texts = FamilyTexts::For("stamp", "stamps");
    f.after_read = refuse_bad;
    f.bind = null_group;
    return f;
  }();
  return f;
}

// Rounds down to whole seconds exactly as the write does. Without that, a time of 10.9 taken
// before a write stamped 10 would look later than the stamp.
std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Stamped S(std::string name, std::uint32_t grp) {
  Stamped s;
  s.set_name(std::move(name));
  s.set_grp(grp);
  return s;
}

// Runs its tests against the backend given as parameter, with a database and table made anew for
// each test, so ids and names never carry over from one test to the next.
class FamilyEngine : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto db = testing::TestDatabase::Create(GetParam());
    ASSERT_TRUE(db) << db.error().text;
    db_.emplace(std::move(*db));
    auto pool = db_->Open();
    ASSERT_TRUE(pool) << pool.error().text;
    pool_ = std::move(*pool);
    // The two dialects differ in how they number ids and name their types, but the columns and
    // their NULL rules match. name is UNIQUE, so rows created within one test need different
    // names.
    const char* ddl = GetParam() == Backend::SQLite
                          ? "CREATE TABLE stamped (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT "
                            "NULL UNIQUE, grp INTEGER, seen_at DATETIME, created_at DATETIME, updated_at "
                            "DATETIME)"
                          : "CREATE TABLE stamped (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name "
                            "VARCHAR(64) NOT NULL UNIQUE, grp INT UNSIGNED NULL, seen_at DATETIME NULL, "
                            "created_at DATETIME NULL, updated_at DATETIME NULL)";
    auto r = pool_.Exec(ddl);
    ASSERT_TRUE(r) << r.error().text;
  }
  void TearDown() override {
    // GoogleTest calls `TearDown` even when `SetUp` skipped or failed, and then there may be no
    // open pool to close.
    if (pool_) pool_.close();
  }

  // Takes a copy and returns it as the write left it, with the new id and both stamps filled in.
  // It reports failure with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  Stamped create(Stamped s) {
    auto r = Write(pool_, stamped_family(), s, std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return s;
  }

  // Gives the names in the order the list answers them. A failed list is reported and gives an
  // empty result, with `*total` left as it was, so a total from an earlier call would still be
  // there.
  std::vector<std::string> names(const Query& q, const Scope& scope = std::nullopt, std::int32_t* total = nullptr) {
    auto r = List<Stamped>(pool_, stamped_family(), q, scope);
    EXPECT_TRUE(r) << r.error().text;
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& s : r->data) out.push_back(s.name());
    if (total) *total = r->total;
    return out;
  }

  // Declared before the pool so that it is destroyed after it: members go in reverse order, and
  // the pool's connections belong to this database.
  std::optional<testing::TestDatabase> db_;
  Pool pool_;
};

TEST_P(FamilyEngine, CreateStampsBothTimesInWholeSeconds) {
  const auto before = now_seconds();
  Stamped s = create(S("a", 1));
  const auto after = now_seconds();
  // 0 is what an unset id reads as, so this shows that the write put the database's id into the
  // message.
  ASSERT_NE(s.id(), 0u);
  EXPECT_GE(s.created_at().seconds(), before);
  EXPECT_LE(s.created_at().seconds(), after);
  EXPECT_EQ(s.created_at().nanos(), 0);
  EXPECT_EQ(s.created_at().seconds(), s.updated_at().seconds());
  EXPECT_EQ(s.updated_at().nanos(), 0);

  auto read = Get<Stamped>(pool_, stamped_family(), s.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->created_at().seconds(), s.created_at().seconds());
  EXPECT_EQ(read->updated_at().seconds(), s.updated_at().seconds());
  // seen_at was never set, and the NULL stored for it reads back as an absent field rather than as
  // the epoch.
  EXPECT_FALSE(read->has_seen_at());
}

TEST_P(FamilyEngine, UpdateKeepsTheStoredCreationTime) {
  Stamped s = create(S("a", 1));
  // An old, fixed time goes in behind the store's back. Left at the moment of creation, the stored
  // time could equal the update's own clock and the check would prove nothing.
  ASSERT_TRUE(pool_.Exec("UPDATE stamped SET created_at = '2001-02-03 04:05:06' WHERE id = ?", {s.id()}));
  Stamped changed = S("b", 2);
  changed.mutable_created_at()->set_seconds(5);  // whatever the message says
  auto r = Write(pool_, stamped_family(), changed, s.id());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(changed.id(), s.id()) << "the written id goes into the message";
  EXPECT_EQ(changed.created_at().seconds(), 981173106);  // 2001-02-03 04:05:06 UTC
  // Not strictly greater, because the create and the update may fall within the same second.
  EXPECT_GE(changed.updated_at().seconds(), s.updated_at().seconds());

  auto read = Get<Stamped>(pool_, stamped_family(), s.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->name(), "b");
  EXPECT_EQ(read->created_at().seconds(), 981173106);

  // A stored row without a creation time gives the Unix epoch.
  ASSERT_TRUE(pool_.Exec("UPDATE stamped SET created_at = NULL WHERE id = ?", {s.id()}));
  Stamped again = S("c", 2);
  ASSERT_TRUE(Write(pool_, stamped_family(), again, s.id()));
  EXPECT_EQ(again.created_at().seconds(), 0);
  // Zero alone would not tell a field set to the epoch from an unset one, so presence is checked
  // as well.
  EXPECT_TRUE(again.has_created_at());
}

TEST_P(FamilyEngine, UpdateOfAMissingRowFailsWithNoRowsInside) {
  Stamped s = S("x", 1);
  // The table is empty, so no row has this id.
  auto r = Write(pool_, stamped_family(), s, 4242);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NoRows));
  // The outer part comes from the update and the inner one from reading the stored row. The
  // failure therefore arises at the read, before any UPDATE is sent.
  EXPECT_EQ(r.error().text, "cannot update stamp 4242: cannot get stamp row: " + std::string(kNoRowsText));
  // The id is put into the message only once the stored row has been read, so a failed update
  // leaves it unset here.
  EXPECT_EQ(s.id(), 0u);
}

// Every statement run through it, as its text, then run by the executor it wraps.
class Recording : public Executor {
 public:
  // Keeps only a reference, so the wrapped executor must outlive this object.
  explicit Recording(Executor& inner) : inner_(inner) {}
  Dialect dialect() const override { return inner_.dialect(); }
  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) override {
    run.emplace_back(sql);
    return inner_.Prepare(sql);
  }
  Status ExecScript(std::string_view script) override {
    run.emplace_back(script);
    return inner_.ExecScript(script);
  }
  Status Write(const std::function<Status(Executor&)>& fn, std::string_view begin_text,
               std::string_view commit_text) override {
    // Hands `fn` this object in place of the executor the inner one offers; otherwise the
    // statements run inside the block would go unrecorded. The texts for begin and commit are
    // passed on and do not appear in `run`.
    return inner_.Write([&](Executor&) { return fn(*this); }, begin_text, commit_text);
  }
  std::vector<std::string> run;

 private:
  Executor& inner_;
};

// A caller that locked and read the record in its transaction hands it over: the update is its
// statement alone, and keeps the creation time read.
TEST_P(FamilyEngine, AnUpdateOverTheRecordItsCallerLockedAndReadOnlyWrites) {
  Stamped s = create(S("a", 1));
  auto tx = pool_.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  // The lock comes before the read, so that the record read cannot be changed by another writer
  // before the update.
  ASSERT_TRUE(LockRecord(*tx, stamped_family(), s.id(), "lock"));
  auto stored = Get<Stamped>(*tx, stamped_family(), s.id());
  ASSERT_TRUE(stored) << stored.error().text;
  // Changed in memory only; the row still holds its real creation time. Finding this value after
  // the update proves that it came from the record handed over and not from a second read.
  stored->mutable_created_at()->set_seconds(981173106);
  Recording recording(*tx);
  Stamped changed = S("b", 2);
  auto r = Write(recording, stamped_family(), changed, s.id(), &*stored);
  ASSERT_TRUE(r) << r.error().text;
  // Committed before the pool reads the row again, since another connection does not see an open
  // transaction's changes.
  ASSERT_TRUE(tx->Commit());
  // One statement means that the update neither locked nor read the row again.
  ASSERT_EQ(recording.run.size(), 1u);
  EXPECT_THAT(recording.run[0], ::testing::StartsWith("UPDATE stamped SET "));
  EXPECT_EQ(changed.created_at().seconds(), 981173106);

  auto read = Get<Stamped>(pool_, stamped_family(), s.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->name(), "b");
  EXPECT_EQ(read->created_at().seconds(), 981173106);
}

TEST_P(FamilyEngine, InvalidTimestampIsWrittenAsNull) {
  Stamped s = S("t", 1);
  // One second past 9999-12-31 23:59:59 UTC, which is 253402300799, so the year no longer has four
  // digits.
  s.mutable_seen_at()->set_seconds(253402300800);  // year 10000
  ASSERT_TRUE(Write(pool_, stamped_family(), s, std::nullopt));
  EXPECT_EQ(s.seen_at().seconds(), 253402300800) << "the message is returned as given";
  auto read = Get<Stamped>(pool_, stamped_family(), s.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(read->has_seen_at());

  Stamped ok = S("u", 1);
  ok.mutable_seen_at()->set_seconds(1700000000);
  // The column keeps whole seconds, so the 500 nanoseconds are gone when the row is read back.
  ok.mutable_seen_at()->set_nanos(500);
  ASSERT_TRUE(Write(pool_, stamped_family(), ok, std::nullopt));
  read = Get<Stamped>(pool_, stamped_family(), ok.id());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->seen_at().seconds(), 1700000000);
  EXPECT_EQ(read->seen_at().nanos(), 0);
}

TEST_P(FamilyEngine, HooksOfTheFamily) {
  Stamped s = create(S("g0", 0));
  // Asked in plain SQL because reading through the family would not tell a stored NULL from a
  // stored 0.
  auto row = pool_.QueryRow("SELECT grp IS NULL AS n FROM stamped WHERE id = ?", {s.id()});
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->required<bool>("n").value_or(false), true);

  // Writing it succeeds: the hook that refuses the name runs when a row is read, not when it is
  // written.
  Stamped bad = create(S("bad", 1));
  auto one = Get<Stamped>(pool_, stamped_family(), bad.id());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text, "cannot marshal json stamp row: a bad name");
  Query q;
  q.set_limit(10);
  auto all = List<Stamped>(pool_, stamped_family(), q);
  ASSERT_FALSE(all) << "one bad row fails the whole list";
  EXPECT_EQ(all.error().text, "cannot marshal json stamp row: a bad name");
}

TEST_P(FamilyEngine, DeleteIsHardAndAMissingIdSucceeds) {
  Stamped s = create(S("d", 1));
  ASSERT_TRUE(Delete(pool_, stamped_family(), s.id()));
  auto read = Get<Stamped>(pool_, stamped_family(), s.id());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::NoRows));
  // The second delete finds no row and still succeeds, because only a failing statement counts as
  // an error.
  EXPECT_TRUE(Delete(pool_, stamped_family(), s.id()));
}

TEST_P(FamilyEngine, TheScopeCannotBeWidenedByTheClient) {
  // Two rows lie in group 1 and one each in groups 2 and 3, so a scope of groups 1 and 2 holds
  // three of the four.
  for (auto [name, grp] : {std::pair{"a1", 1u}, {"a2", 1u}, {"b1", 2u}, {"c1", 3u}}) create(S(name, grp));
  // Both filters carry OR, so the scope reads as grp = 1 or grp = 2.
  const Scope groups_1_and_2 = std::vector<Filter>{[] {
                                                     Filter f;
                                                     f.set_property("grp");
                                                     f.set_operator_("=");
                                                     f.set_value("1");
                                                     f.set_condition("OR");
                                                     return f;
                                                   }(),
                                                   [] {
                                                     Filter f;
                                                     f.set_property("grp");
                                                     f.set_operator_("=");
                                                     f.set_value("2");
                                                     f.set_condition("OR");
                                                     return f;
                                                   }()};
  Query q;
  q.set_limit(10);
  q.add_sorters()->set_property("name");
  std::int32_t total = 0;
  EXPECT_THAT(names(q, groups_1_and_2, &total), ElementsAre("a1", "a2", "b1"));
  EXPECT_EQ(total, 3);

  // The client's alternative names a group outside the scope: still only the scope's rows.
  Filter widen;
  // Joined to the scope as one flat list, this OR would let c1 in. The scope has to hold as a
  // whole beside the client's filters, and no row is in group 3 and also in group 1 or 2.
  widen.set_property("grp");
  widen.set_operator_("=");
  widen.set_value("3");
  widen.set_condition("OR");
  *q.add_filters() = widen;
  EXPECT_THAT(names(q, groups_1_and_2, &total), ElementsAre());
  EXPECT_EQ(total, 0);

  // A client search narrows within the scope.
  q.clear_filters();
  Filter search;
  // The names a1, b1 and c1 contain a "1", but c1 is in group 3, outside the scope.
  search.set_property("#search");
  search.set_value("1");
  *q.add_filters() = search;
  EXPECT_THAT(names(q, groups_1_and_2, &total), UnorderedElementsAre("a1", "b1"));

  // No readable group: nothing at all.
  EXPECT_THAT(names(q, std::vector<Filter>{}, &total), ElementsAre());
  // An empty scope is not the same as none: `std::nullopt` leaves the list unrestricted, while an
  // empty vector matches no row.
  EXPECT_EQ(total, 0);
}

TEST_P(FamilyEngine, ImplicitFiltersComeBehindTheCallers) {
  for (auto [name, grp] : {std::pair{"a", 1u}, {"b", 2u}, {"c", 2u}}) create(S(name, grp));
  Family f = stamped_family();
  Filter only2;
  only2.set_property("grp");
  only2.set_operator_("=");
  only2.set_value("2");
  // The implicit filter leaves b and c, and the caller's name != "b" then leaves c alone. The
  // total counts after both filters, so it is 1 too.
  f.implicit_filters.push_back(only2);
  Query q;
  q.set_limit(10);
  q.add_sorters()->set_property("name");
  Filter name_b;
  name_b.set_property("name");
  name_b.set_operator_("!=");
  name_b.set_value("b");
  *q.add_filters() = name_b;
  auto r = List<Stamped>(pool_, f, q);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->data.size(), 1u);
  EXPECT_EQ(r->data[0].name(), "c");
  EXPECT_EQ(r->total, 1);
}

TEST_P(FamilyEngine, ErrorTextsOfTheList) {
  Query q;
  // The name is not among the family's known ones, so the list is refused with the name quoted in
  // the error.
  q.add_sorters()->set_property("nope");
  auto r = List<Stamped>(pool_, stamped_family(), q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stamps: sort property not allowed: \"nope\"");

  // A statement the database refuses fails at the count.
  Family broken = stamped_family();
  // Only the list is built from this clause at run time; `get_sql` was put together earlier and
  // keeps the old table.
  broken.from = "FROM missing_table";
  auto c = List<Stamped>(pool_, broken, Query{});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text, ::testing::StartsWith("cannot count stamps: "));
}

TEST_P(FamilyEngine, AListIntoAReplysFieldAnswersAsTheList) {
  // Thirty rows against a limit of 20, so the total and the number of records on the page differ.
  // The names sort as text: n0, n1, n10, n11 and so on.
  for (int i = 0; i < 30; ++i) create(S("n" + std::to_string(i), 1 + i % 3));
  Query q;
  q.set_limit(20);
  q.add_sorters()->set_property("name");
  // Once without a bound and once with a tight one of 200 bytes. The test does not fix which of
  // them succeeds, only that both ways of listing agree, down to the error text.
  for (const std::size_t bound : {kAnyReplySize, std::size_t{200}}) {
    SCOPED_TRACE(bound);
    auto page = List<Stamped>(pool_, stamped_family(), q, std::nullopt, bound);
    google::protobuf::RepeatedPtrField<Stamped> field;
    auto total = ListInto<Stamped>(pool_, stamped_family(), q, std::nullopt, bound, field);
    ASSERT_EQ(static_cast<bool>(page), static_cast<bool>(total));
    if (!page) {
      EXPECT_EQ(total.error().text, page.error().text);
      continue;
    }
    EXPECT_EQ(*total, page->total);
    ASSERT_EQ(field.size(), static_cast<int>(page->data.size()));
    for (int i = 0; i < field.size(); ++i)
      EXPECT_EQ(field[i].SerializeAsString(), page->data[static_cast<std::size_t>(i)].SerializeAsString()) << i;
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(FamilyEngine);

// A long bounded page keeps its records past the first ones as their bytes; a record whose text
// is not UTF-8 (stored so by an outside writer) must come back as the shorter page gives it.
TEST(PageRecordsTest, ARecordWhoseTextIsNotUtf8ComesBackFromALongPage) {
  // The byte 0xff occurs nowhere in valid UTF-8. The escape ends before the "r", which is not a
  // hex digit.
  const std::string bad = "Ma\xffr";
  std::vector<Rurove::model::User> given;
  for (int i = 0; i < 400; ++i) {
    Rurove::model::User& u = given.emplace_back();
    u.set_id(i + 1);
    // 400 records of 300 bytes make at least 120,000 bytes: a long page, yet far below the bound
    // of 4 MiB, so nothing is refused for its size.
    u.set_name_first(std::string(300, 'a'));
    // In its own field, in a list of texts, and in a record it holds.
    if (i == 300) u.set_name_last(bad);
    if (i == 301) u.add_groups_name(bad);
    if (i == 302) u.add_groups()->set_name(bad);
  }
  PageRecords<Rurove::model::User> records(4 * 1024 * 1024);
  for (const auto& u : given) {
    // `Next` gives the record to fill and `Added` accounts for it afterwards, so the two are
    // called in turn for each record.
    records.Next().CopyFrom(u);
    ASSERT_TRUE(records.Added());
  }
  auto taken = records.Take();
  ASSERT_TRUE(taken) << taken.error().text;
  ASSERT_EQ(taken->size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i)
    EXPECT_EQ((*taken)[i].SerializePartialAsString(), given[i].SerializePartialAsString()) << i;
  EXPECT_EQ((*taken)[300].name_last(), bad);
}

// Read into a reply's own field, a page answers what the page's own vector answers, after what
// the field held: every record in order, the long bounded page's packed ones too, and the same
// refusal, at the same record, when the records pass the reply's bound.
TEST(PageRecordsTest, AReplysFieldGetsWhatThePageWouldAnswer) {
  std::vector<Rurove::model::User> given;
  for (int i = 0; i < 400; ++i) {
    Rurove::model::User& u = given.emplace_back();
    u.set_id(i + 1);
    u.set_name_first(std::string(300, 'a'));
  }
  // The first two bounds let all the records through. The last, 51,200 bytes, does not: at 300
  // bytes of name each, 171 records already come to 51,300.
  for (const std::size_t bound : {kAnyReplySize, std::size_t{4 * 1024 * 1024}, std::size_t{50 * 1024}}) {
    SCOPED_TRACE(bound);
    PageRecords<Rurove::model::User> own(bound);
    google::protobuf::RepeatedPtrField<Rurove::model::User> field;
    // A record already in the field must stay first, so the page's records start at index 1 below.
    field.Add()->set_id(9999);
    PageRecords<Rurove::model::User> into(bound, field);
    own.Reserve(static_cast<std::int32_t>(given.size()), 1000);
    into.Reserve(static_cast<std::int32_t>(given.size()), 1000);
    Status own_added, into_added;
    std::size_t added = 0;
    for (const auto& u : given) {
      own.Next().CopyFrom(u);
      into.Next().CopyFrom(u);
      own_added = own.Added();
      into_added = into.Added();
      ASSERT_EQ(static_cast<bool>(own_added), static_cast<bool>(into_added));
      // Both refused at this same record, since the assertion above compares them after each one;
      // `added` counts the records accepted before it.
      if (!own_added) break;
      ++added;
    }
    if (!own_added) {
      EXPECT_EQ(into_added.error().text, own_added.error().text);
      EXPECT_TRUE(into_added.error().Is(ErrorKind::TooLarge));
      EXPECT_LT(added, given.size());
      continue;
    }
    // The field is complete only after `Finish`, so it is looked at after this call. The page with
    // its own vector ends with `Take` instead.
    ASSERT_TRUE(into.Finish());
    auto taken = own.Take();
    ASSERT_TRUE(taken) << taken.error().text;
    ASSERT_EQ(field.size(), static_cast<int>(given.size()) + 1);
    EXPECT_EQ(field[0].id(), 9999u);
    for (std::size_t i = 0; i < given.size(); ++i) {
      EXPECT_EQ(field[static_cast<int>(i) + 1].SerializePartialAsString(), given[i].SerializePartialAsString()) << i;
      EXPECT_EQ((*taken)[i].SerializePartialAsString(), given[i].SerializePartialAsString()) << i;
    }
  }
}

// A field that a dialect's steps give no column fails the family as it is built, naming the
// field, the table and the dialect, unless the family declares it never stored.
TEST(TableFamilyTest, AFieldWithoutItsColumnFailsTheFamilyUnlessDeclaredNotStored) {
  // Points the test's record at a table of the real schema that has columns for id and name but
  // not for the other four fields.
  const TableShape shape{Stamped::descriptor(), "workcode", "stamped", "stamped"};
  try {
    (void)TableFamily(shape);
    ADD_FAILURE() << "built without the columns of grp and seen_at";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "the MariaDB schema steps give table workcode no column for datastore.testdata.Stamped's grp, "
                 "seen_at, created_at, updated_at; the SQLite schema steps give table workcode no column for "
                 "datastore.testdata.Stamped's grp, seen_at, created_at, updated_at");
  }
  constexpr std::string_view kNotStored[] = {"grp", "seen_at", "created_at", "updated_at"};
  TableShape declared = shape;
  // With the four missing fields declared, the same shape builds and keeps just the two columns
  // the table has.
  declared.not_stored = kNotStored;
  const Family f = TableFamily(declared);
  EXPECT_THAT(f.columns, ElementsAre("id", "name"));
  // Without stored created_at and updated_at the family must not be stamped, or its writes would
  // fill in times that have no column.
  EXPECT_FALSE(f.stamped);
}

// Every family the store registers builds on both dialects: each field of its record has its
// column in both dialects' steps or is declared never stored.
TEST(TableFamilyTest, EveryRegisteredFamilyBuildsOnBothDialects) {
  for (const RegisteredFamily& f : Families()) {
    for (Dialect d : {Dialect::MySQL, Dialect::SQLite}) {
      try {
        (void)f.family(d);
      } catch (const std::logic_error& e) {
        // Reported without stopping, so one run names all the families that do not build.
        ADD_FAILURE() << f.name << ": " << e.what();
      }
    }
  }
  auto built = BuildFamilies();
  EXPECT_TRUE(built) << built.error().text;

  // The store opens only once they all build: a family that does not stops it, in these words.
  const RegisteredFamily unbuilt[] = {
      Families()[0], {"stamped", [](Dialect) -> const Family& {
                        // A static whose initializer throws stays uninitialized, so a further call
                        // would try to build it again and throw again.
                        static const Family f = TableFamily({Stamped::descriptor(), "workcode", "stamped", "stamped"});
                        return f;
                      }}};
  // The first entry is a registered family that builds, so the refusal comes from the second and
  // carries its name.
  auto refused = BuildFamilies(unbuilt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("cannot build the stamped family: the MariaDB schema steps "
                                                          "give table workcode no column for "
                                                          "datastore.testdata.Stamped's grp"));
}

// Every bound the store gives a record's 32-bit number (what the API description states) is one
// its family's write holds it to: the bound passes, one past it is refused by name.
TEST(StoredRanges, EachIsTheBoundItsFamilysWriteHoldsTo) {
  namespace pb = google::protobuf;
  std::size_t checked = 0;
  // Runs for each family with its own record type, which lets the body create that record and set
  // its fields by reflection.
  EachFamily([&]<class F>(const F& row) {
    const std::vector<std::string_view> tables = CheckedTables(row.row.family(Dialect::MySQL));
    const std::vector<FieldRange> stored = StoredRanges();
    for (const FieldRange& r : ColumnCheck(F::Record::descriptor(), tables).Narrowed()) {
      SCOPED_TRACE(r.field->full_name());
      // The description takes the narrowest of every family that writes the record.
      const auto described =
          std::find_if(stored.begin(), stored.end(), [&](const FieldRange& o) { return o.field == r.field; });
      ASSERT_NE(described, stored.end());
      // Another family writing the same record may hold the field to less, so the described range
      // may be narrower than this family's but never wider.
      EXPECT_GE(described->min, r.min);
      EXPECT_LE(described->max, r.max);
      typename F::Record m;
      const pb::Reflection* refl = m.GetReflection();
      const bool is_signed = r.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32;
      auto set = [&](std::int64_t v) {
        if (is_signed)
          refl->SetInt32(&m, r.field, static_cast<std::int32_t>(v));
        else
          refl->SetUInt32(&m, r.field, static_cast<std::uint32_t>(v));
      };
      const std::string name(r.field->name());
      set(static_cast<std::int64_t>(r.max));
      EXPECT_TRUE(CheckColumns(tables, m));
      set(static_cast<std::int64_t>(r.max) + 1);
      // For a largest value of 32767, 32768 is set here and the text must end in "32768, at most
      // 32767".
      auto above = CheckColumns(tables, m);
      ASSERT_FALSE(above);
      EXPECT_EQ(above.error().text,
                name + ": out of range: " + std::to_string(r.max + 1) + ", at most " + std::to_string(r.max));
      // One below INT32_MIN does not fit the field, and an unsigned field cannot go below 0, so
      // neither has a lower bound to try.
      if (is_signed && r.min > INT32_MIN) {
        set(r.min - 1);
        auto below = CheckColumns(tables, m);
        ASSERT_FALSE(below);
        EXPECT_EQ(below.error().text,
                  name + ": out of range: " + std::to_string(r.min - 1) + ", at least " + std::to_string(r.min));
      }
      ++checked;
    }
  });
  // The fields a signed column or a SMALLINT holds: among them the log's, the and the policy's.
  std::set<std::string> names;
  for (const FieldRange& r : StoredRanges()) names.insert(std::string(r.field->full_name()));
  for (const char* f : {"Rurove.model.Log.entity", "Rurove.model.Log.satellites", "Rurove.model.Issue.assigned_id",
                        "Rurove.model.Issue.num_comments", "Rurove.model.Policy.policy_security_id",
                        "Rurove.model.User.number", "Rurove.model.Device.port", "Rurove.model.AccessLevel.id"})
    EXPECT_TRUE(names.contains(f)) << f;
  // A field that several families write is checked once for each of them but named once, hence at
  // least. It also fails if the loop above checked nothing.
  EXPECT_GE(checked, names.size());
}

}  // namespace
}  // namespace datastore
