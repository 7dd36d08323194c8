/*
 * Checks that rows fill protobuf messages, and messages fill named parameters, with the same
 * values, presence and error texts whichever path does the work. The database tests take a backend
 * as parameter: the fixture makes a table, `insert` binds a message into it and `read` scans it
 * back. The remaining tests need no database, as `make_row` builds a row from labels and values by
 * hand. Expected messages are set up with the generated setters and compared field by field
 * through reflection, so a difference in presence counts as much as one in value.
 */
#include "datastore/rowmap.h"

#include <gmock/gmock.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>

#include "datastore/testdata/rowmap_test.pb.h"
#include "datastore/testing.h"

namespace datastore {
namespace {

using testing::Backend;
using ::testing::HasSubstr;
using testing::TestDatabase;
using Sample = ::datastore::testdata::Sample;
using google::protobuf::util::MessageDifferencer;

// Labels and values pair up by position, so both lists must have the same length. Each call makes
// a label list of its own, so two rows built with equal labels still do not share one.
Row make_row(std::vector<std::string> labels, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(labels)), std::move(values));
}

// Fills the fields the tables below store with values that a careless conversion would change:
// numbers near the 64-bit limits, a fraction with no exact binary form, text with quotes and a
// colon that could be taken for a parameter, and bytes that begin with zero. The nested time stamp
// is the earliest second the codec takes.
Sample full_sample() {
  Sample s;
  s.set_small(-123456);
  s.set_big(-9000000000000000000LL);
  s.set_ubig(9000000000000000000ULL);
  s.set_ratio(0.1);
  s.set_weight(2.5f);
  s.set_flag(true);
  s.set_colour(datastore::testdata::COLOUR_BLUE);
  s.set_name("Zoë's \"name\" :x");
  s.set_data(std::string("\0\x01\xfe", 3));
  s.mutable_created_at()->set_seconds(1700000000);
  s.mutable_parent()->set_code("p-1");
  s.mutable_parent()->mutable_seen_at()->set_seconds(-62135596800);  // 0001-01-01 00:00:00
  s.set_gitversion("v1.2.3");
  s.add_list(5);  // lists are not columns: neither bound nor read
  return s;
}

// Each test gets a new database with an empty `sample` table, so the first id is 1 and row counts
// start from zero. `pool_` is declared after `db_` and is therefore destroyed before it.
class RowMapDbTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The availability check must come first, since the steps after it need the backend. A skip or a
  // failed ASSERT here keeps the test body from running, so the bodies can use `pool_` without
  // checking it.
  void SetUp() override {
    DATASTORE_SKIP_UNLESS_AVAILABLE(GetParam());
    auto t = TestDatabase::Create(GetParam());
    ASSERT_TRUE(t) << t.error().text;
    db_.emplace(std::move(*t));
    auto p = db_->Open();
    ASSERT_TRUE(p) << p.error().text;
    pool_ = std::move(*p);
    // The two schemas hold the same columns under the same names, so one INSERT and one SELECT
    // serve both. Only `data`, `created_at` and `parent_seen` accept NULL, which are the columns a
    // message with empty bytes or absent time stamps binds as NULL. The nested record is flattened
    // into `parent_code` and `parent_seen`.
    const bool my = GetParam() == Backend::MySQL;
    auto r = pool_.Exec(
        my ? "CREATE TABLE sample (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, small INT NOT NULL, "
             "big BIGINT NOT NULL, ubig BIGINT UNSIGNED NOT NULL, ratio DOUBLE NOT NULL, weight FLOAT NOT NULL, "
             "flag TINYINT(1) NOT NULL, colour INT NOT NULL, name VARCHAR(64) NOT NULL, data LONGBLOB NULL, "
             "created_at DATETIME NULL, parent_code VARCHAR(20) NOT NULL, parent_seen DATETIME NULL, "
             "gitversion VARCHAR(20) NOT NULL)"
           : "CREATE TABLE sample (id INTEGER PRIMARY KEY AUTOINCREMENT, small INTEGER NOT NULL, "
             "big INTEGER NOT NULL, ubig INTEGER NOT NULL, ratio REAL NOT NULL, weight REAL NOT NULL, "
             "flag INTEGER NOT NULL, colour INTEGER NOT NULL, name TEXT NOT NULL, data BLOB NULL, "
             "created_at DATETIME NULL, parent_code TEXT NOT NULL, parent_seen DATETIME NULL, "
             "gitversion TEXT NOT NULL)");
    ASSERT_TRUE(r) << r.error().text;
  }

  // A message that cannot be bound returns its error before any SQL runs. `id` is bound too but
  // the statement does not name it, so the database assigns it and the caller gets it back. The
  // dotted names reach into the nested record, and `:gitVersion` uses the field's own spelling
  // where the other placeholders are lower-case.
  Result<std::uint64_t> insert(const Sample& s) {
    auto params = MessageParams(s);
    if (!params) return fail(std::move(params.error()));
    auto r = pool_.ExecNamed(
        "INSERT INTO sample (small, big, ubig, ratio, weight, flag, colour, name, data, created_at, "
        "parent_code, parent_seen, gitversion) VALUES (:small, :big, :ubig, :ratio, :weight, :flag, "
        ":colour, :name, :data, :created_at, :parent.code, :parent.seen_at, :gitVersion)",
        *params);
    if (!r) return fail(std::move(r.error()));
    return r->last_insert_id;
  }

  // The aliases turn the flat columns back into dotted labels, which is what makes the scan fill
  // the nested message. `gitversion` comes back in lower case and must still find its field.
  Result<Sample> read(std::uint64_t id) {
    auto row = pool_.QueryRow(
        "SELECT id, small, big, ubig, ratio, weight, flag, colour, name, data, created_at, "
        "parent_code AS `parent.code`, parent_seen AS `parent.seen_at`, gitversion FROM sample WHERE id = ?",
        {id});
    if (!row) return fail(std::move(row.error()).Wrap("cannot get sample row"));
    Sample s;
    // `parent.*` covers `parent.seen_at`, which is NULL when the nested time stamp is absent. A
    // NULL in a column not listed here would fail the read.
    ScanOptions opts{.nullable = {"data", "created_at", "parent.*"}};
    if (auto st = ScanRow(*row, s, opts); !st) return fail(std::move(st.error()).Wrap("cannot get sample row"));
    return s;
  }

  std::optional<TestDatabase> db_;
  Pool pool_;
};

TEST_P(RowMapDbTest, MessagesRoundTripThroughRows) {
  // The largest fraction the codec takes: it must be cut off, not rounded up, so 1700000000 s and
  // 999999999 ns reads back as 1700000000 s.
  Sample with_nanos = full_sample();
  with_nanos.mutable_created_at()->set_nanos(999999999);
  Sample sparse;                                                    // zero values, no time stamps, no bytes, no parent
  sparse.set_colour(static_cast<datastore::testdata::Colour>(42));  // undeclared numbers survive
  const struct {
    const char* name;
    Sample in;
  } cases[] = {{"full", full_sample()}, {"fraction dropped", with_nanos}, {"sparse", sparse}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = insert(c.in);
    ASSERT_TRUE(id) << id.error().text;
    auto got = read(*id);
    ASSERT_TRUE(got) << got.error().text;

    // The expected message is the input with what a trip through the table changes: the id the
    // database chose, no list, whole seconds. The `has_created_at` check matters, because calling
    // `mutable_created_at` on the sparse message would create the time stamp and make the
    // comparison fail.
    Sample want = c.in;
    want.set_id(static_cast<std::uint32_t>(*id));
    want.clear_list();
    if (want.has_created_at()) want.mutable_created_at()->set_nanos(0);
    // The row has columns for the parent, so the parent is there even when they are empty.
    want.mutable_parent();
    // `Compare` fills `diff` only with the differences it finds, so a failure names the fields at
    // fault.
    std::string diff;
    MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(want, *got)) << diff;
  }
}

TEST_P(RowMapDbTest, OutOfRangeTimeStampIsRefusedNotStoredAsNull) {
  // Each value is one second outside the range: -62135596801 lies just before 0001-01-01 00:00:00,
  // and 253402300800 is 10000-01-01 00:00:00, just after the last second of year 9999.
  for (std::int64_t seconds : {-62135596801LL, 253402300800LL}) {
    Sample s = full_sample();
    s.mutable_created_at()->set_seconds(seconds);
    auto id = insert(s);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, ErrorKind::Argument);
    EXPECT_THAT(id.error().text, HasSubstr("field \"created_at\": timestamp"));
  }
  // The error alone would not show that the table was left untouched, so the rows are counted. A
  // count that cannot be read becomes -1 and cannot pass for zero.
  auto n = pool_.QueryRow("SELECT COUNT(*) AS n FROM sample");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->required<std::int64_t>("n").value_or(-1), 0);
}

TEST_P(RowMapDbTest, NullInRequiredColumnFailsTheRead) {
  auto id = insert(full_sample());
  ASSERT_TRUE(id);
  // The table's `name` column refuses NULL, so the query makes one up; the inserted row is there
  // only to give the SELECT a row to return. `ScanRow` gets no options, which leaves every column
  // required.
  auto row = pool_.QueryRow("SELECT id, NULL AS name FROM sample");
  ASSERT_TRUE(row);
  Sample s;
  auto st = ScanRow(*row, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Conversion);
  EXPECT_THAT(st.error().text, HasSubstr("column \"name\" is NULL"));
}

// Rows are mapped where the driver holds them; rows kept out of the read hold copies. Both must
// give the same messages, for values that pass the MariaDB driver's first buffer and grow it row
// by row, and after the statement has moved on.
TEST_P(RowMapDbTest, RowsMapInPlaceAsTheirKeptCopiesDo) {
  Sample sparse;
  Sample long_blob = full_sample();
  // 70 * 1024 filler bytes and 4 more, 71684 in all. The zero byte before "end" shows up any step
  // that treats the value as a C string, as the last three bytes would be lost.
  long_blob.set_data(std::string(70 * 1024, '\x07') + std::string("\0end", 4));
  const Sample stored[] = {full_sample(), sparse, long_blob, full_sample()};
  std::vector<Sample> want;
  for (const Sample& in : stored) {
    auto id = insert(in);
    ASSERT_TRUE(id) << id.error().text;
    Sample w = in;
    // The ids are 1 to 4 in the order of insertion, and the query sorts by id, so `want[i]`
    // belongs to row i. The long text is computed by the query and replaces the stored
    // `gitversion`, whose column holds 20 characters at most.
    w.set_id(static_cast<std::uint32_t>(*id));
    w.clear_list();
    w.mutable_parent();
    // 100, 1100, 2100, 3100 characters: the first within the first buffer, each later one beyond
    // what the one before left.
    w.set_gitversion(std::string(static_cast<std::size_t>(*id) * 1000 - 900, '0'));
    want.push_back(std::move(w));
  }
  // In the second form `hex` writes two '0' characters for each zero byte, so `id * 500` bytes
  // give `id * 1000` characters and `substr` cuts them to length: for id 2, 1000 bytes become 2000
  // characters, of which 1100 are kept.
  const std::string long_text = GetParam() == Backend::MySQL ? "REPEAT('0', id * 1000 - 900)"
                                                             : "substr(hex(zeroblob(id * 500)), 1, id * 1000 - 900)";
  const std::string sql =
      "SELECT id, small, big, ubig, ratio, weight, flag, colour, name, data, created_at, "
      "parent_code AS `parent.code`, parent_seen AS `parent.seen_at`, " +
      long_text + " AS gitversion FROM sample ORDER BY id";
  const ScanOptions opts{.nullable = {"data", "created_at", "parent.*"}};

  // One scanner serves all four rows, so the later rows go through the plan made for the first
  // while their value lengths change.
  RowScanner scanner(opts);
  std::vector<Sample> in_place;
  Rows copied, moved;
  // The order of the steps matters: the scan and the copy both read the row, and the move hands
  // its contents over, so the move comes last. A failed scan is returned and ends the test through
  // the surrounding ASSERT.
  ASSERT_TRUE(pool_.Each(sql, std::vector<Value>{}, [&](Row& row) -> Status {
    if (auto st = scanner.Scan(row, in_place.emplace_back()); !st) return st;
    copied.push_back(row);
    moved.push_back(std::move(row));
    return {};
  }));
  // The sizes are checked before the loop, which indexes all three lists by the position in
  // `want`.
  ASSERT_EQ(in_place.size(), want.size());
  ASSERT_EQ(copied.size(), want.size());
  ASSERT_EQ(moved.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // By now `Each` has returned, so both kept rows must hold their values on their own.
    Sample from_copy, from_moved;
    ASSERT_TRUE(ScanRow(copied[i], from_copy, opts));
    ASSERT_TRUE(ScanRow(moved[i], from_moved, opts));
    for (const Sample* got : {&in_place[i], &from_copy, &from_moved}) {
      std::string diff;
      MessageDifferencer d;
      d.ReportDifferencesToString(&diff);
      EXPECT_TRUE(d.Compare(want[i], *got)) << diff;
    }
  }
}

// One column at a time, read in place and from a kept copy: the same value or the same error.
TEST_P(RowMapDbTest, ColumnsReadInPlaceConvertAsKeptValuesDo) {
  const bool my = GetParam() == Backend::MySQL;
  // One expected message for each successful conversion, with a single field set, so that a value
  // landing in another field is noticed as well.
  Sample blob, numeric, decimal, fraction, empty, at;
  // The length is given because a plain literal would end at its leading zero byte.
  blob.set_data(std::string("\0\xff\x01", 3));
  numeric.set_big(-12);
  decimal.set_ubig(42);
  fraction.set_ratio(2.5);
  at.mutable_created_at()->set_seconds(1709208000);  // 2024-02-29 12:00:00
  // An empty `error` means that the scan must succeed and give `want`; otherwise `want` is ignored
  // and the whole error text must match. Where the backends differ in types, the expression is
  // chosen to give the same result: the decimal 42 is a DECIMAL on one and text on the other, and
  // both must read as 42.
  const struct {
    const char* name;
    std::string expr;
    const char* label;
    Sample want;        // when `error` is empty
    std::string error;  // the whole error text
  } cases[] = {
      {"null into nullable", "NULL", "data", Sample{}, ""},
      {"null into required", "NULL", "name", Sample{},
       "column \"name\" is NULL, but field \"datastore.testdata.Sample.name\" is not nullable"},
      {"blob with a zero byte", "X'00FF01'", "data", blob, ""},
      {"empty text", "''", "name", empty, ""},
      {"numeric text", "'-12'", "big", numeric, ""},
      {"decimal", my ? "CAST(42 AS DECIMAL(10,0))" : "CAST(42 AS TEXT)", "ubig", decimal, ""},
      {"fraction as text", "'2.5'", "ratio", fraction, ""},
      {"text not a number", "'12abc'", "big", Sample{}, "column \"big\": cannot read \"12abc\" (text) as int64"},
      {"time", my ? "CAST('2024-02-29 12:00:00' AS DATETIME)" : "'2024-02-29 12:00:00'", "created_at", at, ""},
      {"time text not a time", "'yesterday'", "created_at", Sample{},
       "column \"created_at\": could not parse timestamp \"yesterday\""},
  };
  const ScanOptions opts{.nullable = {"data", "created_at"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowScanner scanner(opts);
    Sample in_place;
    Status scanned;
    Rows kept;
    // The scan's status is stored and not returned, because an error from the callback would fail
    // the query itself. The row is kept even when its scan fails, so the copy can be tried for the
    // same error.
    ASSERT_TRUE(pool_.Each("SELECT " + c.expr + " AS " + c.label, std::vector<Value>{}, [&](Row& row) -> Status {
      scanned = scanner.Scan(row, in_place);
      kept.push_back(row);
      return {};
    }));
    ASSERT_EQ(kept.size(), 1u);
    Sample from_copy;
    const Status again = ScanRow(kept[0], from_copy, opts);
    // Both paths are held to the full text and not to a part of it, so they cannot differ in
    // wording.
    if (!c.error.empty()) {
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().text, c.error);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(scanned) << scanned.error().text;
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(MessageDifferencer::Equals(c.want, in_place)) << in_place.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(c.want, from_copy)) << from_copy.DebugString();
  }
}

INSTANTIATE_TEST_SUITE_P(DbLayer, RowMapDbTest, testing::AllBackends(), testing::BackendName);

// A label and a value that must not be accepted, with a part of the error text that is expected.
// `PrintTo` is found by GoogleTest through the argument type and prints the case name in place of
// the raw bytes of the struct.
struct BadRow {
  const char* name;
  std::string label;
  Value value;
  const char* want;
  friend void PrintTo(const BadRow& c, std::ostream* os) { *os << c.name; }
};

class ScanRowFails : public ::testing::TestWithParam<BadRow> {};

TEST_P(ScanRowFails, WithAnErrorThatNamesTheColumn) {
  const BadRow& c = GetParam();
  Sample s;
  // The leading `id` of 1 is valid, so the error has to come from the second column and name it.
  // In the `negative_unsigned` case both columns are `id`: the first value fits and the second,
  // -1, must still be refused.
  auto st = ScanRow(make_row({"id", c.label}, {Value(1), c.value}), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Conversion);
  EXPECT_THAT(st.error().text, HasSubstr("column \"" + c.label + "\""));
  EXPECT_THAT(st.error().text, HasSubstr(c.want));
}

// The number cases sit outside what the field can hold: 2^40 is 1099511627776 against an int32
// limit of 2147483647, and 1e300 is far above the largest float, about 3.4e38. Enumerations are
// read as int32, which is why that error names int32. The last argument turns the case names into
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    DbLayer, ScanRowFails,
    ::testing::Values(
        BadRow{"unknown_column", "nope", Value(1), "matches no field of datastore.testdata.Sample"},
        BadRow{"unknown_nested", "parent.nope", Value(1), "matches no field of datastore.testdata.Parent"},
        BadRow{"negative_unsigned", "id", Value(-1), "as uint32"},
        BadRow{"too_big_for_int32", "small", Value(std::int64_t{1} << 40), "as int32"},
        BadRow{"too_big_for_uint64", "ubig", Value(-5), "as uint64"},
        BadRow{"enum_too_big", "colour", Value(std::int64_t{1} << 40), "as int32"},
        BadRow{"text_not_number", "big", Value("12abc"), "as int64"},
        BadRow{"fraction_into_integer", "big", Value(1.5), "as int64"},
        BadRow{"not_a_double", "ratio", Value("abc"), "as double"},
        BadRow{"float_overflow", "weight", Value(1e300), "does not fit float field"},
        BadRow{"bool_not_0_1", "flag", Value(2), "as bool"},
        BadRow{"null_required", "name", Value(), "is NULL, but field \"datastore.testdata.Sample.name\""},
        BadRow{"list_field", "list", Value(1), "is a list"},
        BadRow{"message_field", "parent", Value(1), "names message field"},
        BadRow{"dotted_scalar", "name.x", Value(1), "is not a nested record"},
        BadRow{"dotted_timestamp", "created_at.seconds", Value(1), "is not a nested record"},
        BadRow{"bad_time_text", "created_at", Value("yesterday"), "could not parse timestamp"},
        BadRow{"time_year_10000", "created_at", Value("10000-01-01 00:00:00"), "could not parse timestamp"},
        BadRow{"blob_into_time", "created_at", Value(Blob{"x"}), "as datetime"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DbScanRow, MatchesLabelsWithoutRegardToCaseAndFillsNestedRecords) {
  Sample s;
  // Labels and values correspond by position. Numbers may come as text: "18446744073709551615" is
  // 2^64 - 1, which only an unsigned 64-bit read can hold, and "1" fills a bool. The two time
  // stamps cover both accepted forms, a DateTime of 86400 s and a text one minute after the epoch,
  // read as 60.
  const auto row = make_row({"ID", "GitVersion", "Name", "parent.CODE", "parent.parent.code", "big", "ubig", "flag",
                             "created_at", "parent.seen_at"},
                            {Value(std::uint64_t{7}), Value("g"), Value("n"), Value("c1"), Value("c2"), Value("-12"),
                             Value("18446744073709551615"), Value("1"), Value(DateTime{std::chrono::seconds{86400}}),
                             Value("1970-01-01 00:01:00")});
  auto st = ScanRow(row, s);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(s.id(), 7u);
  EXPECT_EQ(s.gitversion(), "g");
  EXPECT_EQ(s.name(), "n");
  EXPECT_EQ(s.parent().code(), "c1");
  EXPECT_EQ(s.parent().parent().code(), "c2");
  EXPECT_EQ(s.big(), -12);
  EXPECT_EQ(s.ubig(), 18446744073709551615ULL);
  EXPECT_TRUE(s.flag());
  EXPECT_EQ(s.created_at().seconds(), 86400);
  EXPECT_EQ(s.parent().seen_at().seconds(), 60);
}

TEST(DbScanRow, NullableColumnsLeaveDefaultsAndNestedRecordsExist) {
  Sample s;
  s.mutable_created_at()->set_seconds(5);  // a NULL clears what was there
  const auto row =
      make_row({"created_at", "parent.code", "parent.seen_at", "data"}, {Value(), Value(), Value(), Value()});
  // The upper-case entry must match the lower-case label, and `parent.*` must cover both nested
  // columns.
  ASSERT_TRUE(ScanRow(row, s, ScanOptions{.nullable = {"CREATED_AT", "parent.*", "data"}}));
  EXPECT_FALSE(s.has_created_at());
  EXPECT_TRUE(s.has_parent());
  EXPECT_EQ(s.parent().code(), "");
  EXPECT_FALSE(s.parent().has_seen_at());

  // With `parent.*` left out, the NULL in `parent.code` is an error. The same message is then
  // scanned again with every column nullable; only the status is checked, since the failed scan
  // may have left part of the row in it.
  Sample t;
  EXPECT_FALSE(ScanRow(row, t, ScanOptions{.nullable = {"created_at", "data"}}));
  EXPECT_TRUE(ScanRow(row, t, ScanOptions{.nullable = {}, .all_nullable = true}));
}

// Rows into messages of every number width, presence and choice: a row is read as the message's
// wire form where it can be, and set field by field where it cannot (text that is not UTF-8, a
// field named twice); either way the message is the one its setters give.
TEST(DbScanRow, FillsEveryKindOfFieldAsItsSettersDo) {
  using datastore::testdata::Widths;
  // Held as 64-bit numbers so that they can be passed to `Value` as they are; the 32-bit setters
  // cast them back.
  constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  Widths negative, extremes, far, empty_kept, right, left, prefilled, replaced, nested;
  negative.set_zig32(-5);
  negative.set_zig64(-(std::int64_t{1} << 40));
  negative.set_sf32(-7);
  negative.set_sf64(-9);
  negative.set_i32(-1);
  negative.set_colour(static_cast<datastore::testdata::Colour>(-3));
  negative.set_f(-1.5f);
  extremes.set_zig32(static_cast<std::int32_t>(kMin32));
  extremes.set_zig64(kMin64);
  extremes.set_i32(static_cast<std::int32_t>(kMin32));
  extremes.set_f32(std::numeric_limits<std::uint32_t>::max());
  extremes.set_f64(std::numeric_limits<std::uint64_t>::max());
  extremes.set_sf32(std::numeric_limits<std::int32_t>::max());
  extremes.set_sf64(kMin64);
  far.set_far("x");
  far.mutable_parent()->set_code("p");
  empty_kept.set_maybe("");
  right.set_right(5);
  left.set_left("a");
  // `prefilled` is the message before the scan and `replaced` the one after. NULL clears `zig32`,
  // `maybe` and the nested `seen_at`, empty text clears `far`, `left` pushes out `right` as the
  // two share a choice, and the nested code goes from "p" to "q".
  prefilled.set_zig32(1);
  prefilled.set_far("old");
  prefilled.set_maybe("m");
  prefilled.set_right(9);
  prefilled.mutable_parent()->set_code("p");
  prefilled.mutable_parent()->mutable_seen_at()->set_seconds(60);
  replaced.set_left("new");
  replaced.mutable_parent()->set_code("q");
  nested.set_far("f");
  nested.mutable_parent()->set_code("c");
  nested.mutable_parent()->set_id(3);
  nested.mutable_parent()->mutable_parent()->set_code("pp");
  // A setter stores these bytes unchecked, whereas parsing a proto3 string field refuses text that
  // is not UTF-8. The row must therefore be filled without going through the parser.
  Widths not_utf8;
  not_utf8.set_far("\xff\xfe");
  not_utf8.set_zig32(2);

  // `start` is the message as it stands before the scan, and `want` the one after it. `appends` is
  // false where bytes alone cannot stand for the row, such as two columns for one choice or one
  // field, or nested columns with another column between them.
  const struct {
    const char* name;
    std::vector<std::string> labels;
    std::vector<Value> values;
    Widths start;
    Widths want;
    bool appends = true;  // RowScanner::Append writes the row's bytes
  } cases[] = {
      {"negative numbers of every width",
       {"zig32", "zig64", "sf32", "sf64", "i32", "colour", "f"},
       {Value(-5), Value(-(std::int64_t{1} << 40)), Value(-7), Value(-9), Value(-1), Value(-3), Value(-1.5)},
       {},
       negative},
      {"extremes",
       {"zig32", "zig64", "i32", "f32", "f64", "sf32", "sf64"},
       {Value(kMin32), Value(kMin64), Value(kMin32), Value(std::uint64_t{4294967295}),
        Value(std::numeric_limits<std::uint64_t>::max()), Value(2147483647), Value(kMin64)},
       {},
       extremes},
      {"field numbers of several bytes", {"far", "parent.code"}, {Value("x"), Value("p")}, {}, far},
      {"empty text where presence is kept", {"maybe", "far"}, {Value(""), Value("")}, {}, empty_kept},
      {"of a choice, the later column wins", {"left", "right"}, {Value("a"), Value(5)}, {}, right, false},
      {"of a choice, a NULL leaves the other", {"left", "right"}, {Value("a"), Value()}, {}, left, false},
      {"a filled message: NULL and empty text clear, the rest is replaced",
       {"zig32", "far", "maybe", "left", "parent.code", "parent.seen_at"},
       {Value(), Value(""), Value(), Value("new"), Value("q"), Value()},
       prefilled,
       replaced},
      {"nested records, apart and together",
       {"parent.code", "far", "parent.id", "parent.parent.code"},
       {Value("c"), Value("f"), Value(3), Value("pp")},
       {},
       nested,
       false},
      {"the same field twice, the later NULL", {"zig32", "ZIG32"}, {Value(5), Value()}, {}, Widths{}, false},
      {"text that is not UTF-8, kept as it is", {"far", "zig32"}, {Value("\xff\xfe"), Value(2)}, {}, not_utf8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Widths got = c.start;
    auto st = ScanRow(make_row(c.labels, c.values), got, ScanOptions{.nullable = {}, .all_nullable = true});
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(MessageDifferencer::Equals(c.want, got)) << got.ShortDebugString();
    // A scanner kept from row to row gives the same for the next row, planned once.
    RowScanner scanner(ScanOptions{.nullable = {}, .all_nullable = true});
    // The row is built once and scanned twice, so the label list is the same both times and the
    // second pass relies on the plan made by the first. Each pass starts from a fresh copy of
    // `start`.
    const Row row = make_row(c.labels, c.values);
    for (int i = 0; i < 2; ++i) {
      Widths again = c.start;
      ASSERT_TRUE(scanner.Scan(row, again));
      EXPECT_TRUE(MessageDifferencer::Equals(c.want, again)) << again.ShortDebugString();
    }
    // The row's bytes, where they stand for it, parse to the message and are as many as it
    // serialises to; elsewhere nothing is written.
    if (c.start.ByteSizeLong() > 0) continue;
    // `Append` has no message to begin from, so cases with a filled `start` were skipped above.
    // The six characters already in `bytes` show that output is added after them and that they
    // stay untouched when nothing is written.
    std::string bytes = "before";
    bool written = false;
    ASSERT_TRUE(scanner.Append(row, Widths::descriptor(), row.size(), bytes, written));
    EXPECT_EQ(written, c.appends);
    if (!written) {
      EXPECT_EQ(bytes, "before");
      continue;
    }
    Widths parsed;
    // Skips the six characters of "before". The fields follow the order of the columns, which need
    // not be that of the serialiser, so the result is compared as a parsed message and by size,
    // not byte by byte.
    ASSERT_TRUE(parsed.ParseFromString(bytes.substr(6)));
    EXPECT_TRUE(MessageDifferencer::Equals(c.want, parsed)) << parsed.ShortDebugString();
    EXPECT_EQ(bytes.size() - 6, c.want.ByteSizeLong());
  }
}

// The bytes of defaults, NULLs and time stamps are those the message serialises to.
TEST(DbScanRow, AppendsTheBytesTheMessageSerialisesTo) {
  Sample want;
  want.set_name("n");
  want.mutable_created_at();  // the epoch: present, with no member written
  want.mutable_parent()->mutable_seen_at()->set_seconds(60);
  // Only `name`, `created_at` and the nested `seen_at` leave bytes here; the zeros, the empty text
  // and the NULLs add none. The columns that do are listed in the order the message serialises
  // them, which the exact comparison below depends on.
  const auto row = make_row(
      {"id", "name", "flag", "big", "created_at", "parent.code", "parent.seen_at", "data"},
      {Value(0), Value("n"), Value(0), Value(), Value(DateTime{}), Value(""), Value("1970-01-01 00:01:00"), Value()});
  RowScanner scanner(ScanOptions{.nullable = {}, .all_nullable = true});
  std::string bytes;
  bool written = false;
  ASSERT_TRUE(scanner.Append(row, Sample::descriptor(), row.size(), bytes, written));
  ASSERT_TRUE(written);
  EXPECT_EQ(bytes, want.SerializeAsString());
}

TEST(DbScanRows, FailsOnTheFirstRowThatDoesNotFit) {
  // The second row holds -1 for an unsigned field. One bad row fails the whole call, and the good
  // row before it is not returned; scanning that row alone then shows that it was not the cause.
  Rows rows{make_row({"id"}, {Value(1)}), make_row({"id"}, {Value(-1)})};
  auto all = ScanRows<Sample>(rows);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, ErrorKind::Conversion);
  auto first = ScanRows<Sample>(Rows{rows[0]});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].id(), 1u);
}

TEST(DbBindMessage, NamesEveryScalarAndNestedField) {
  Sample s = full_sample();
  s.clear_data();
  auto p = MessageParams(s);
  ASSERT_TRUE(p) << p.error().text;
  // `colour` binds as its number, and 2.5 is exact in both float and double, so `weight` compares
  // equal after widening. The absent `parent.parent` still adds its names with default values, so
  // a statement that mentions them finds them bound.
  const struct {
    const char* name;
    Value want;
  } cases[] = {
      {"id", Value(std::uint32_t{0})},
      {"small", Value(-123456)},
      {"big", Value(-9000000000000000000LL)},
      {"ubig", Value(9000000000000000000ULL)},
      {"ratio", Value(0.1)},
      {"weight", Value(2.5)},
      {"flag", Value(1)},
      {"colour", Value(7)},
      {"name", Value("Zoë's \"name\" :x")},
      {"data", Value()},  // empty bytes bind as NULL
      {"created_at", Value(DateTime{std::chrono::seconds{1700000000}})},
      {"parent.id", Value(std::uint32_t{0})},
      {"parent.code", Value("p-1")},
      {"parent.seen_at", Value(DateTime{std::chrono::seconds{-62135596800}})},
      {"parent.parent.id", Value(std::uint32_t{0})},  // absent: its defaults
      {"parent.parent.seen_at", Value()},
      {"gitVersion", Value("v1.2.3")},
      {"gitversion", Value("v1.2.3")},  // the lower-cased record-form key
  };
  for (const auto& c : cases) {
    // `find` gives a null pointer for a name that was not added, which is a different outcome from
    // a name bound to NULL such as `data`.
    const Value* v = p->find(c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(*v, c.want) << c.name << ": " << v->DebugString();
  }
  EXPECT_EQ(p->find("list"), nullptr);
  // The absent grandparent's own nested record is not followed.
  EXPECT_EQ(p->find("parent.parent.parent.id"), nullptr);
}

TEST(DbBindMessage, RefusesTimeStampsOutsideTheStoredRange) {
  // Two cases lie one second outside the range of years and two lie just outside the nanoseconds,
  // at -1 and at 1000000000. The bad value sits in the nested record, so the error must give the
  // full dotted name.
  const struct {
    std::int64_t seconds;
    std::int32_t nanos;
  } cases[] = {{-62135596801LL, 0}, {253402300800LL, 0}, {0, -1}, {0, 1000000000}};
  for (const auto& c : cases) {
    Sample s;
    s.mutable_parent()->mutable_seen_at()->set_seconds(c.seconds);
    s.mutable_parent()->mutable_seen_at()->set_nanos(c.nanos);
    auto p = MessageParams(s);
    ASSERT_FALSE(p) << c.seconds << " " << c.nanos;
    EXPECT_EQ(p.error().kind, ErrorKind::Argument);
    EXPECT_THAT(p.error().text, HasSubstr("field \"parent.seen_at\""));
  }
}

TEST(DbBindMessage, PrefixAndEmptyBytesOption) {
  Sample s;
  Params p;
  // With the option off, the empty bytes field binds as an empty blob, a value distinct from NULL.
  // The prefix takes part in the name, so the bare `data` must not be found.
  ASSERT_TRUE(BindMessage(s, p, "sample.", BindOptions{.empty_bytes_as_null = false}));
  ASSERT_NE(p.find("sample.data"), nullptr);
  EXPECT_EQ(*p.find("sample.data"), Value(Blob{}));
  EXPECT_EQ(p.find("data"), nullptr);
}

}  // namespace
}  // namespace datastore
