/*
 * Runs the raw and typed configuration operations against a test store and checks the answers, the
 * stored bytes and the error texts. A typical test writes through one family and reads the same
 * row back through the other, so that the raw read shows what a typed write put into `data`, and
 * the typed read shows how that text is understood. The fixture sets the process-wide sealing key
 * before a test body runs and clears it afterwards; tests that need another key, or none, change
 * it midway. Several tests name rows by literal ids, which holds because the store starts empty
 * and the rows are written in a fixed order.
 */
#include "datastore/configuration.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datastore/secret.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

using Rurove::model::Configuration;
using Rurove::model::Database;
using Rurove::model::Query;
using Rurove::model::Synchronization;
using testing::EqualsProto;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Kept as a std::string so that the expected error texts below can be put together with +.
const std::string kNoRows(kNoRowsText);

// With the default port of 0 the stored data has no port at all, since zero values are left out:
// Db(MYSQL, "duv") is stored as {"type":2,"code":"duv","host":"db.example"}.
Database Db(Rurove::model::DatabaseType type, std::string code, std::string host = "db.example",
            std::uint32_t port = 0) {
  Database d;
  d.set_type(type);
  d.set_code(std::move(code));
  d.set_host(std::move(host));
  d.set_port(port);
  return d;
}

// Direction, conflict and repeat are fixed and appear in the data as 1, 2 and 30. Only an enabled
// definition has an `enabled` field there, because false is a zero value.
Synchronization Sync(std::string code, std::uint32_t source, std::uint32_t target, bool enabled) {
  Synchronization s;
  s.set_code(std::move(code));
  s.set_direction(Rurove::model::ONE_WAY);
  s.set_conflict(Rurove::model::PRESERVE_TARGET);
  s.set_source(source);
  s.set_target(target);
  s.set_repeat(30);
  s.set_enabled(enabled);
  return s;
}

// Leaves the id unset: whether a write creates or updates is decided by the separate id argument,
// not by the message.
Configuration Raw(Rurove::model::ConfigurationType type, Rurove::model::ConfigurationMode mode, std::string code,
                  std::string data) {
  Configuration c;
  c.set_type(type);
  c.set_mode(mode);
  c.set_code(std::move(code));
  c.set_data(std::move(data));
  return c;
}

// Sorting on id gives the rows in the order they were written, so tests may index into a page. An
// empty filter text filters nothing; page and start stay 0, which reads from the first row.
Query with_filter_text(std::string filter, std::uint32_t limit) {
  Query q;
  q.set_filter(std::move(filter));
  q.set_limit(limit);
  q.add_sorters()->set_property("id");
  return q;
}

// The filter compares with the stored rows' mode. The own store's pseudo row has mode
// DATA_SOURCE_TARGET, so it is in the answer because the text asks for "102", not because it
// matches the condition.
constexpr const char* kTargets = R"([{"property":"mode","value":"102","operator":"="}])";

// The helpers report a failed operation as a test failure and then answer an empty message or -1,
// so the calling test goes on and its own comparisons fail too.
class ConfigurationStore : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    // Has to come before any write of a non-empty password, which is refused while no key is set.
    // The key is given as text; other tests pass an empty path with theirs.
    auto k = SetSecretKey("configuration test key", db_->dir() + "/unused.key");
    ASSERT_TRUE(k) << k.error().text;
  }
  void TearDown() override {
    // The key belongs to the process and not to the store, so it would otherwise stay set for
    // whichever test runs next.
    ClearSecretKey();
    StoreTest::TearDown();
  }

  Configuration raw(Configuration c) {
    auto r = CreateOrUpdateConfiguration(pool_, std::move(c), std::nullopt);
    // EXPECT and not ASSERT: a gtest ASSERT returns from the function without a value, which a
    // function that answers a message cannot do.
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Configuration{};
  }
  Configuration row(std::uint32_t id) {
    auto r = GetConfiguration(pool_, id);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Configuration{};
  }
  std::int64_t rows() {
    auto r = pool_.QueryRow("SELECT count(*) AS n FROM configuration");
    EXPECT_TRUE(r) << r.error().text;
    // A count that cannot be read becomes -1, which no real count equals.
    return r ? r->required<std::int64_t>("n").value_or(-1) : -1;
  }
};

// --- The record form of data ---

TEST_P(ConfigurationStore, TypedWritesStoreTheirKindAndTheRecordFormByteForByte) {
  Database zir = Db(Rurove::model::MSSQL, "zir", "sql/inst", 1433);
  zir.set_database("acs");
  zir.set_username("sa");
  Database duvivuv = Db(Rurove::model::MYSQL, "duv", "h<1>&co", 3306);
  duvivuv.set_params("a=1;b=\"2\"");
  Database migration = Db(Rurove::model::SQLITE3, "mig", "");
  migration.set_id(5);                // written into data as it stands; the row's id is what reads back
  migration.set_database("old\xff");  // not UTF-8: written as U+FFFD
  Synchronization on = Sync("s-on", kLocalStoreID, 7, true);
  Synchronization off = Sync("s-off", 3, kLocalStoreID, false);

  struct Case {
    const char* name;
    std::function<Result<std::uint32_t>()> write;
    int type, mode;
    std::string data;
  };
  // Brings a Result of either record kind down to the id alone, so that databases and
  // synchronisations fit one table of cases.
  auto id_of = [](auto r) -> Result<std::uint32_t> {
    if (!r) return fail(r.error());
    return r->id();
  };
  // The order of the cases matters: the rows get the ids 1 to 5 in this order, and the reads after
  // the loop ask for 1 (ZIR), 3 (migration) and 5 (the synchronisation not enabled).
  const Case cases[] = {
      {"ZIR database", [&] { return id_of(CreateOrUpdateVezDB(pool_, zir, std::nullopt)); }, 120, 101,
       R"({"type":3,"code":"zir","host":"sql/inst","port":1433,"database":"acs","username":"sa"})"},
      {"Duvivuv database", [&] { return id_of(CreateOrUpdateDuvivuvDatabase(pool_, duvivuv, std::nullopt)); }, 510, 0,
       R"({"type":2,"code":"duv","host":"h\u003c1\u003e\u0026co","port":3306,"params":"a=1;b=\"2\""})"},
      {"Duvivuv migration", [&] { return id_of(CreateOrUpdateDuvivuvMigration(pool_, migration, std::nullopt)); }, 511,
       0, R"({"id":5,"type":1,"code":"mig","database":"old\ufffd"})"},
      {"enabled synchronisation", [&] { return id_of(CreateOrUpdateSync(pool_, on, std::nullopt)); }, 50, 0,
       R"({"code":"s-on","direction":1,"conflict":2,"source":999999,"target":7,"repeat":30,"enabled":true})"},
      {"synchronisation not enabled", [&] { return id_of(CreateOrUpdateSync(pool_, off, std::nullopt)); }, 50, 0,
       R"({"code":"s-off","direction":1,"conflict":2,"source":3,"target":999999,"repeat":30})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = c.write();
    ASSERT_TRUE(id) << id.error().text;
    // Read through the raw family, which answers `data` as it is stored; a typed read would only
    // show that the text can be parsed again.
    const Configuration stored = row(*id);
    EXPECT_EQ(stored.type(), c.type);
    EXPECT_EQ(stored.mode(), c.mode);
    EXPECT_EQ(stored.data(), c.data);
  }

  // And back: every field as written, the id the row's.
  auto zir_back = GetVezDBs(pool_, with_filter_text("", 10));
  ASSERT_TRUE(zir_back) << zir_back.error().text;
  // Five rows are stored by now, but only one of them has the ZIR type.
  ASSERT_EQ(zir_back->data.size(), 1u);
  Database want = zir;
  want.set_id(1);
  EXPECT_THAT(zir_back->data[0], EqualsProto(want));
  auto mig_back = GetDuvivuvMigration(pool_, 3);
  ASSERT_TRUE(mig_back) << mig_back.error().text;
  EXPECT_EQ(mig_back->id(), 3u);
  EXPECT_EQ(mig_back->database(), "old\xEF\xBF\xBD");
  auto off_back = GetSync(pool_, 5);
  ASSERT_TRUE(off_back) << off_back.error().text;
  Synchronization off_want = off;
  off_want.set_id(5);
  EXPECT_THAT(*off_back, EqualsProto(off_want));
  // The data of this row has no `enabled` field, so the false comes from the field's default.
  EXPECT_FALSE(off_back->enabled());
}

// Row 1 shows what the parser still accepts and row 2 what it refuses. Since one bad row fails the
// whole list, the readable row 1 does not come through GetVezDBs either.
TEST_P(ConfigurationStore, DataIsReadStrictlyAndARowThatDoesNotReadFailsTheWholeList) {
  raw(Raw(Rurove::model::PLUGIN_VEZ, Rurove::model::DATA_SOURCE, "a", R"({"type":"MSSQL","port":"1433"})"));
  raw(Raw(Rurove::model::PLUGIN_VEZ, Rurove::model::DATA_SOURCE, "b", R"({"source":1})"));
  // Enumeration names and quoted numbers are protobuf JSON too.
  auto a = GetVezDB(pool_, 1);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->type(), Rurove::model::MSSQL);
  EXPECT_EQ(a->port(), 1433u);

  // `source` is a field of a synchronisation and not of a database, and an unknown field is an
  // error rather than being skipped.
  auto b = GetVezDB(pool_, 2);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().text, StartsWith("cannot unmarshal smi database: "));
  auto list = GetVezDBs(pool_, with_filter_text("", 10));
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().text, StartsWith("cannot unmarshal smi database: "));
  // Empty text, an unclosed object, and a complete object followed by more text: each must fail,
  // so `data` has to be exactly one JSON document.
  for (const char* data : {"", "{", R"({"type":3} x)"}) {
    SCOPED_TRACE(data);
    // The raw write takes all three texts, because unreadable data is refused only when it holds a
    // password. The code "b" may be repeated, as the update writes to the row that already has it.
    ASSERT_TRUE(
        CreateOrUpdateConfiguration(pool_, Raw(Rurove::model::PLUGIN_VEZ, Rurove::model::DATA_SOURCE, "b", data), 2));
    auto r = GetVezDB(pool_, 2);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith("cannot unmarshal smi database: "));
  }
}

// --- The password ---

TEST_P(ConfigurationStore, APasswordIsStoredSealedAndEveryTypedReaderGetsItOpen) {
  // Holds &, < and >, which the record form escapes, so a leaked password could appear in two
  // spellings.
  const std::string password = "p&ss<w>rd";
  Database zir = Db(Rurove::model::MSSQL, "zir", "sql", 1433);
  zir.set_password(password);
  auto written = CreateOrUpdateVezDB(pool_, zir, std::nullopt);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->password(), password);  // the caller's record as given

  const Configuration stored = row(written->id());
  // MatchesRegex must match the whole text, so this also proves that nothing follows the sealed
  // password and that the other fields stay readable.
  EXPECT_THAT(stored.data(), MatchesRegex(R"(\{"type":3,"code":"zir","host":"sql","port":1433,)"
                                          R"("password":"aes256gcm:[A-Za-z0-9+/=]+"\})"));
  // Looks for the escaped spelling of a clear password and the next check for the plain one;
  // either alone could miss a leak.
  EXPECT_THAT(stored.data(), Not(HasSubstr("p\\u0026ss")));
  EXPECT_THAT(stored.data(), Not(HasSubstr(password)));
  auto raw_list = GetConfigurations(pool_, with_filter_text("", 10));
  ASSERT_TRUE(raw_list) << raw_list.error().text;
  EXPECT_EQ(raw_list->data.at(0).data(), stored.data());  // the raw family answers it sealed

  auto one = GetVezDB(pool_, written->id());
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->password(), password);
  auto list = GetVezDBs(pool_, with_filter_text("", 10));
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->data.at(0).password(), password);

  // An update seals the new one.
  zir.set_password("second");
  // The record itself carries no id here; the id argument alone makes this an update of the
  // existing row.
  ASSERT_TRUE(CreateOrUpdateVezDB(pool_, zir, written->id()));
  EXPECT_EQ(GetVezDB(pool_, written->id())->password(), "second");

  // Under another key the password does not open: the reads answer the record with an empty
  // password (a list goes on past it), and a read to connect with it fails with the reason.
  ASSERT_TRUE(SetSecretKey("another key", ""));
  auto other = GetVezDB(pool_, written->id());
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->password(), "");
  // Only the password is emptied when it does not open. The rest of the record still reads, so the
  // connection can be shown and its password entered again.
  EXPECT_EQ(other->host(), "sql");
  auto listed = GetVezDBs(pool_, with_filter_text("", 10));
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->data.size(), 1u);
  EXPECT_EQ(listed->data.at(0).password(), "");
  auto to_connect = GetVezDBToConnect(pool_, written->id());
  ASSERT_FALSE(to_connect);
  // The message names both the row id and the code, so that whoever reads it can tell which
  // connection needs a new password.
  EXPECT_THAT(to_connect.error().text,
              StartsWith("cannot unmarshal smi database: the password of database connection " +
                         std::to_string(written->id()) + " (zir) cannot be opened and must be entered again: "));
}

// Both families must refuse a clear password while no key is set, each under its own error prefix,
// and neither may leave a row behind. An empty password is not sealed and therefore needs no key.
TEST_P(ConfigurationStore, WithoutAKeyNoPasswordIsStoredAndAnEmptyOneNeedsNone) {
  ClearSecretKey();
  Database d = Db(Rurove::model::MYSQL, "duv");
  d.set_password("pw");
  auto r = CreateOrUpdateDuvivuvDatabase(pool_, d, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("cannot marshal json duvivuv database: no secret key is set"));
  auto raw_write =
      CreateOrUpdateConfiguration(pool_,
                                  Raw(Rurove::model::PLUGIN_DUVIVUV, Rurove::model::UNKNOWN_ConfigurationMode, "raw",
                                      R"({"code":"raw","password":"pw"})"),
                                  std::nullopt);
  ASSERT_FALSE(raw_write);
  EXPECT_THAT(raw_write.error().text, StartsWith("cannot create configuration: no secret key is set"));
  EXPECT_EQ(rows(), 0);

  d.clear_password();
  auto plain = CreateOrUpdateDuvivuvDatabase(pool_, d, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text;
  // The password field is missing altogether, rather than being stored as an empty or sealed text.
  EXPECT_EQ(row(plain->id()).data(), R"({"type":2,"code":"duv","host":"db.example"})");
}

// Sealing a raw row means reading its data as a Database and writing it again, so the test covers
// three outcomes: data that is rewritten, data left byte for byte, and data that is refused.
TEST_P(ConfigurationStore, TheRawFamilySealsAClearPasswordOfADatabaseRowAndLeavesOtherDataAlone) {
  const Configuration zir = raw(Raw(Rurove::model::PLUGIN_VEZ, Rurove::model::DATA_SOURCE, "zir",
                                    R"({"type":"MSSQL","code":"zir","password":"clear pw"})"));
  // The type went in as "MSSQL" and comes out as 3: once a password has to be sealed, the whole
  // document is written anew in the record form.
  EXPECT_THAT(zir.data(), MatchesRegex(R"(\{"type":3,"code":"zir","password":"aes256gcm:[^"]+"\})"));
  // The write answers the message as it was stored, not as the caller gave it.
  EXPECT_EQ(row(zir.id()).data(), zir.data());
  EXPECT_EQ(GetVezDB(pool_, zir.id())->password(), "clear pw");

  // Written back as read (sealed), it is not sealed twice.
  ASSERT_TRUE(CreateOrUpdateConfiguration(pool_, row(zir.id()), zir.id()));
  EXPECT_EQ(row(zir.id()).data(), zir.data());
  EXPECT_EQ(GetVezDB(pool_, zir.id())->password(), "clear pw");

  // The first two rows hold a password but are not of a Database type; the third is of such a type
  // but is not JSON and holds no password that could be found. All three must stay as given.
  for (const auto& [type, data] : std::vector<std::pair<Rurove::model::ConfigurationType, std::string>>{
           {Rurove::model::PLUGIN_SYNC, R"({"code":"s","password":"x"})"},
           {Rurove::model::PLUGIN_SAP, R"({"password":"x"})"},
           {Rurove::model::PLUGIN_VEZ, "not json"}}) {
    SCOPED_TRACE(data);
    // The row count makes each code unique: one row exists before the loop, so the codes are c1,
    // c2 and c3.
    const Configuration c = raw(Raw(type, Rurove::model::DATA_SOURCE, "c" + std::to_string(rows()), data));
    EXPECT_EQ(row(c.id()).data(), data);
  }
  // A password in data that no typed reader would take is not stored in clear either.
  const std::int64_t before = rows();
  // The unknown field `extra` keeps the data from reading as a Database, so there is no record in
  // which to seal the password. Unlike the plain unreadable text above, this is refused, since
  // storing it as given would leave the password in clear.
  auto odd = CreateOrUpdateConfiguration(pool_,
                                         Raw(Rurove::model::PLUGIN_DUVIVUV, Rurove::model::UNKNOWN_ConfigurationMode,
                                             "odd", R"({"password":"clear pw","extra":1})"),
                                         std::nullopt);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Is(ErrorKind::Argument));
  EXPECT_THAT(odd.error().text, StartsWith("cannot create configuration: data holds a password but does not read "
                                           "as a database connection: "));
  EXPECT_EQ(rows(), before);
}

// --- The own store's pseudo row ---

TEST_P(ConfigurationStore, TheLocalRowCountsOnceAndStandsAfterTheLastStoredRow) {
  // Puts 25 target rows at positions 0 to 24, which leaves position 25 for the pseudo row. The
  // source row added afterwards must neither be counted nor move it.
  for (int i = 0; i < 25; ++i)
    raw(Raw(Rurove::model::PLUGIN_SAP, Rurove::model::DATA_TARGET, "t" + std::to_string(i), "{}"));
  raw(Raw(Rurove::model::PLUGIN_SAP, Rurove::model::DATA_SOURCE, "source", "{}"));

  // `stored` is the number of stored rows expected on the page and `local` whether the pseudo row
  // follows them.
  struct Case {
    std::uint32_t page, start, limit;
    std::size_t stored;
    bool local;
  };
  // The pseudo row belongs to the page that covers position 25. Page 3 of 10 covers 20 to 29, so
  // it holds five stored rows and the pseudo row; page 4 starts at 30 and is empty. With page 0
  // the start counts instead: start 25 with limit 5 gives the pseudo row alone. A limit of 0 gives
  // no rows, though the total is still 26. In the last case the offset is about 1.8e19, beyond the
  // signed 64-bit maximum of about 9.2e18, and must not wrap round to a small position.
  const Case cases[] = {
      {1, 0, 10, 10, false},
      {2, 0, 10, 10, false},
      {3, 0, 10, 5, true},
      {4, 0, 10, 0, false},
      {0, 20, 10, 5, true},
      {0, 25, 5, 0, true},
      {6, 0, 5, 0, true},
      {1, 0, 0, 0, false},
      {1, 0, 100, 25, true},
      // (page - 1) * limit beyond 63 bits: far past every row, the pseudo row included.
      {4294967295u, 0, 4294967295u, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " start " << c.start << " limit " << c.limit);
    Query q = with_filter_text(kTargets, c.limit);
    q.set_page(c.page);
    q.set_start(c.start);
    auto r = GetConfigurations(pool_, q);
    ASSERT_TRUE(r) << r.error().text;
    // 25 targets and the pseudo row, whichever page is asked for, even one past the end.
    EXPECT_EQ(r->total, 26);
    ASSERT_EQ(r->data.size(), c.stored + (c.local ? 1 : 0));
    for (std::size_t i = 0; i < c.stored; ++i) EXPECT_EQ(r->data[i].mode(), Rurove::model::DATA_TARGET);
    if (c.local) {
      EXPECT_THAT(r->data.back(), EqualsProto(LocalConfiguration()));
    }
  }
  EXPECT_EQ(LocalConfiguration().id(), 999999u);
  EXPECT_EQ(LocalConfiguration().code(), "Local");
  EXPECT_EQ(LocalConfiguration().type(), Rurove::model::INTERNAL);
  EXPECT_EQ(LocalConfiguration().mode(), Rurove::model::DATA_SOURCE_TARGET);
  EXPECT_EQ(LocalConfiguration().data(), "");
}

// With one target and one source stored, the totals tell the cases apart: the text for "102" gives
// the target and the pseudo row, the same condition in the filter list gives the target alone, and
// no filter gives the two stored rows.
TEST_P(ConfigurationStore, OnlyTheFilterTextAskingForTargetsAddsTheLocalRow) {
  raw(Raw(Rurove::model::PLUGIN_SAP, Rurove::model::DATA_TARGET, "t", "{}"));
  raw(Raw(Rurove::model::PLUGIN_SAP, Rurove::model::DATA_SOURCE, "s", "{}"));

  // The same condition as kTargets, but placed in the filter list, with the filter text left
  // empty.
  Query in_list = with_filter_text("", 10);
  auto* f = in_list.add_filters();
  f->set_property("mode");
  f->set_operator_("=");
  f->set_value("102");
  const struct {
    const char* name;
    Query query;
    int total;
    bool local;
  } cases[] = {
      {"mode 102 in the text", with_filter_text(kTargets, 10), 2, true},
      {"mode 101 in the text", with_filter_text(R"([{"property":"mode","value":"101","operator":"="}])", 10), 1, false},
      {"mode 102 in the list", in_list, 1, false},
      {"no filter", with_filter_text("", 10), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that the call leaves the caller's query as it was, although it treats this
    // filter text specially.
    const Query before = c.query;
    auto r = GetConfigurations(pool_, c.query);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->total, c.total);
    // The pseudo row can only be the last one. The limit of 10 is larger than any of these lists,
    // so its absence is never due to paging.
    EXPECT_EQ(!r->data.empty() && r->data.back().id() == kLocalStoreID, c.local);
    EXPECT_THAT(c.query, EqualsProto(before));
  }

  auto bad = GetConfigurations(pool_, with_filter_text("[{", 10));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, StartsWith("cannot unmarshal filter: "));

  // The id is listed but has no stored row behind it, so reading it by id fails as for any missing
  // row.
  auto local = GetConfiguration(pool_, kLocalStoreID);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(local.error().text, "cannot get configuration row: " + kNoRows);
}

// The raw list adds the pseudo row for the filter text used first here; the typed list must answer
// nothing at all. The second filter, mode not 102, matches the synchronisation through its mode 0.
TEST_P(ConfigurationStore, ATypedListNeverCarriesTheLocalRow) {
  ASSERT_TRUE(CreateOrUpdateVezDB(pool_, Db(Rurove::model::MSSQL, "zir"), std::nullopt));
  ASSERT_TRUE(CreateOrUpdateSync(pool_, Sync("s", 1, kLocalStoreID, true), std::nullopt));
  auto zir = GetVezDBs(pool_, with_filter_text(kTargets, 10));
  ASSERT_TRUE(zir) << zir.error().text;
  EXPECT_EQ(zir->total, 0);  // ZIR rows are sources
  EXPECT_TRUE(zir->data.empty());
  auto syncs = GetSyncs(pool_, with_filter_text(R"([{"property":"mode","value":"102","operator":"!="}])", 10));
  ASSERT_TRUE(syncs) << syncs.error().text;
  EXPECT_EQ(syncs->total, 1);
  ASSERT_EQ(syncs->data.size(), 1u);
  EXPECT_EQ(syncs->data[0].code(), "s");
}

// --- Type checks ---

TEST_P(ConfigurationStore, ATypedOperationTreatsARowOfAnotherTypeAsMissing) {
  Database base = Db(Rurove::model::MSSQL, "");
  // One typed family as a set of closures, so that the same checks run over all four. `name` is
  // the wording the family uses in its error texts, which the expected messages are built from.
  struct Kind {
    const char* name;
    std::function<Result<std::uint32_t>(const std::string& code)> create;
    std::function<Status(std::uint32_t)> get;
    std::function<Status(std::uint32_t, const std::string& code)> update;
    std::function<Status(std::uint32_t)> remove;
    int type;
  };
  // Drops the record and keeps only success or the error, so that reads and updates of both record
  // kinds share one signature.
  auto status = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  auto with_code = [&](const std::string& code) {
    Database d = base;
    d.set_code(code);
    return d;
  };
  const Kind kinds[] = {
      {"smi database",
       [&](const std::string& c) -> Result<std::uint32_t> {
         auto r = CreateOrUpdateVezDB(pool_, with_code(c), std::nullopt);
         if (!r) return fail(r.error());
         return r->id();
       },
       [&](std::uint32_t id) { return status(GetVezDB(pool_, id)); },
       [&](std::uint32_t id, const std::string& c) { return status(CreateOrUpdateVezDB(pool_, with_code(c), id)); },
       [&](std::uint32_t id) { return DeleteVezDB(pool_, id); }, 120},
      {"duvivuv database",
       [&](const std::string& c) -> Result<std::uint32_t> {
         auto r = CreateOrUpdateDuvivuvDatabase(pool_, with_code(c), std::nullopt);
         if (!r) return fail(r.error());
         return r->id();
       },
       [&](std::uint32_t id) { return status(GetDuvivuvDatabase(pool_, id)); },
       [&](std::uint32_t id, const std::string& c) {
         return status(CreateOrUpdateDuvivuvDatabase(pool_, with_code(c), id));
       },
       [&](std::uint32_t id) { return DeleteDuvivuvDatabase(pool_, id); }, 510},
      {"duvivuv migration",
       [&](const std::string& c) -> Result<std::uint32_t> {
         auto r = CreateOrUpdateDuvivuvMigration(pool_, with_code(c), std::nullopt);
         if (!r) return fail(r.error());
         return r->id();
       },
       [&](std::uint32_t id) { return status(GetDuvivuvMigration(pool_, id)); },
       [&](std::uint32_t id, const std::string& c) {
         return status(CreateOrUpdateDuvivuvMigration(pool_, with_code(c), id));
       },
       [&](std::uint32_t id) { return DeleteDuvivuvMigration(pool_, id); }, 511},
      {"sync",
       [&](const std::string& c) -> Result<std::uint32_t> {
         auto r = CreateOrUpdateSync(pool_, Sync(c, 1, 2, true), std::nullopt);
         if (!r) return fail(r.error());
         return r->id();
       },
       [&](std::uint32_t id) { return status(GetSync(pool_, id)); },
       [&](std::uint32_t id, const std::string& c) {
         return status(CreateOrUpdateSync(pool_, Sync(c, 1, 2, true), id));
       },
       [&](std::uint32_t id) { return DeleteSync(pool_, id); }, 50},
  };
  // Runs parallel to `kinds`: ids[i] is the row that kinds[i] created.
  std::vector<std::uint32_t> ids;
  for (const Kind& k : kinds) {
    auto id = k.create(std::string("row of ") + k.name);
    ASSERT_TRUE(id) << id.error().text;
    ids.push_back(*id);
  }
  // Tries every family on the rows of the three others, which makes 12 pairs.
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const Kind& k = kinds[i];
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (i == j) continue;
      SCOPED_TRACE(std::string(k.name) + " on the row of " + kinds[j].name);
      // Compared at the end of the pair, to prove that the refused update and delete left the row
      // untouched.
      const Configuration before = row(ids[j]);
      const std::string id = std::to_string(ids[j]);
      // The innermost text is the same for all three operations and each adds its own prefix. An
      // update of row 2 as "smi database" gives "cannot update smi database: cannot update
      // configuration 2: " followed by this text.
      const std::string missing = "cannot get configuration row: " + kNoRows;

      auto g = k.get(ids[j]);
      ASSERT_FALSE(g);
      EXPECT_TRUE(g.error().Is(ErrorKind::NoRows));
      EXPECT_EQ(g.error().text, "cannot get " + std::string(k.name) + ": " + missing);

      auto u = k.update(ids[j], "taken over");
      ASSERT_FALSE(u);
      EXPECT_TRUE(u.error().Is(ErrorKind::NoRows));
      EXPECT_EQ(u.error().text,
                "cannot update " + std::string(k.name) + ": cannot update configuration " + id + ": " + missing);

      // Deleting a row of another type is an error, while deleting an id that does not exist
      // succeeds; the second loop checks that other half.
      auto d = k.remove(ids[j]);
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Is(ErrorKind::NoRows));
      EXPECT_EQ(d.error().text, "cannot delete " + std::string(k.name) + " " + id + ": " + missing);

      EXPECT_THAT(row(ids[j]), EqualsProto(before));
    }
  }
  // On their own rows they work, and a missing row is no error for a delete.
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    // Works on the rows the first loop tried to take over, so it also relies on every one of them
    // having survived.
    SCOPED_TRACE(kinds[i].name);
    EXPECT_TRUE(kinds[i].get(ids[i]));
    ASSERT_TRUE(kinds[i].update(ids[i], std::string("renamed ") + kinds[i].name));
    EXPECT_EQ(row(ids[i]).code(), std::string("renamed ") + kinds[i].name);
    EXPECT_EQ(row(ids[i]).type(), kinds[i].type);
    ASSERT_TRUE(kinds[i].remove(ids[i]));
    EXPECT_FALSE(GetConfiguration(pool_, ids[i]));
    EXPECT_TRUE(kinds[i].remove(ids[i]));
    // An update never creates the row: after the delete above, the same id answers NoRows.
    auto missing = kinds[i].update(ids[i], "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  }
}

// The clash is between a synchronisation and a ZIR database, which shows that a code is unique
// over the whole table and not just within a type.
TEST_P(ConfigurationStore, CodesAreUniqueOverEveryTypeAndTheRowIdIsTheRecordId) {
  ASSERT_TRUE(CreateOrUpdateSync(pool_, Sync("same", 1, 2, false), std::nullopt));
  auto second = CreateOrUpdateVezDB(pool_, Db(Rurove::model::MSSQL, "same"), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::Unique)) << second.error().text;
  // The typed prefix wraps the raw one, and the error kind Unique survives the wrapping, so
  // callers can test the kind instead of the text.
  EXPECT_THAT(second.error().text, StartsWith("cannot create smi database: cannot create configuration: "));

  Database d = Db(Rurove::model::MYSQL, "nine");
  d.set_id(5);
  auto nine = CreateOrUpdateConfiguration(
      pool_, Raw(Rurove::model::PLUGIN_DUVIVUV, Rurove::model::UNKNOWN_ConfigurationMode, "nine", R"({"id":5})"),
      std::nullopt);
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_EQ(GetDuvivuvDatabase(pool_, nine->id())->id(), nine->id());
  // Makes sure that the row's id differs from the 5 in its data; if they were equal, the check
  // above could not tell which of the two was answered.
  EXPECT_NE(nine->id(), 5u);
}

// --- The raw family ---

TEST_P(ConfigurationStore, RawRowsAreWrittenAsGivenAndAnUpdateMayChangeTheType) {
  Configuration c = raw(Raw(Rurove::model::PLUGIN_LDAP_DB, Rurove::model::AUTHORIZATION, "ldap", R"({"x":1})"));
  EXPECT_EQ(c.id(), 1u);
  EXPECT_THAT(row(1), EqualsProto(c));

  // Replaces type, mode, code and data together, after which the row belongs to the
  // synchronisation family and GetSync finds it.
  Configuration changed = Raw(Rurove::model::PLUGIN_SYNC, Rurove::model::UNKNOWN_ConfigurationMode, "now a sync",
                              R"({"code":"now a sync"})");
  auto u = CreateOrUpdateConfiguration(pool_, changed, 1);
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->id(), 1u);
  EXPECT_EQ(GetSync(pool_, 1)->code(), "now a sync");

  auto missing = CreateOrUpdateConfiguration(pool_, changed, 77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot update configuration 77: cannot get configuration row: " + kNoRows);

  ASSERT_TRUE(DeleteConfiguration(pool_, 1));
  // The row is already gone, and the repeated delete still succeeds.
  EXPECT_TRUE(DeleteConfiguration(pool_, 1));
  EXPECT_EQ(rows(), 0);
}

// One row with bad bytes fails the raw list as a whole, with the same text as the read of that row
// alone.
TEST_P(ConfigurationStore, ARowThatIsNotUtf8FailsItsReadAndTheList) {
  // The bad bytes cover the different ways UTF-8 can be broken: C0 AF and E0 80 AF are longer
  // forms of the slash, ED A0 80 would be the surrogate U+D800, F4 90 80 80 would be U+110000,
  // just past the last code point, and E2 82 lacks its third byte.
  const struct {
    const char* name;
    std::string data;
    bool valid;
  } cases[] = {
      {"accents, symbols, emoji", "{\"a\":\"\xC3\xA9\xE2\x98\x83\xF0\x9F\x94\x91\"}", true},
      {"a stray byte", "{\"a\":\"\xFF\"}", false},
      {"an overlong slash", "{\"a\":\"\xC0\xAF\"}", false},
      {"an overlong three-byte form", "{\"a\":\"\xE0\x80\xAF\"}", false},
      {"a surrogate", "{\"a\":\"\xED\xA0\x80\"}", false},
      {"above U+10FFFF", "{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {"cut short", "{\"a\":\"\xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool_.Exec("DELETE FROM configuration"));
    // Inserted with plain SQL, past the write functions of the store, and as a Blob because most
    // of these values are not valid text.
    ASSERT_TRUE(pool_.Exec("INSERT INTO configuration (code, type, mode, data) VALUES (?, 110, 0, ?)",
                           {Value("row"), Value(Blob{c.data})}));
    auto list = GetConfigurations(pool_, with_filter_text("", 10));
    if (c.valid) {
      ASSERT_TRUE(list) << list.error().text;
      EXPECT_EQ(list->data.at(0).data(), c.data);
      continue;
    }
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text, "cannot marshal json configuration row: data is not valid UTF-8");
    // Asks for the id instead of assuming 1, since deleting the rows of the case before need not
    // restart the numbering.
    const std::uint32_t id = static_cast<std::uint32_t>(
        pool_.QueryRow("SELECT max(id) AS id FROM configuration")->required<std::int64_t>("id").value_or(0));
    auto one = GetConfiguration(pool_, id);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text, "cannot marshal json configuration row: data is not valid UTF-8");
  }
}

// --- The sealing key ---

// The store keeps the check value of the first key it meets; a server with another key is
// refused, whatever the store already holds. A store from before the check value takes the key
// of its sealed passwords, or any key while it has none.
TEST_P(ConfigurationStore, AStoreKeepsTheKeyItsPasswordsAreSealedUnder) {
  struct Case {
    const char* name;
    bool sealed_before;  // a password sealed under the first key, no check value yet
    const char* second;  // the key of the server that opens the store next
    bool starts;
  };
  // The last case differs from the second in what is left behind: no check value exists yet when
  // the wrong key arrives, and the refused server must not write its own. The table then stays
  // empty, so a server with the right key can still take the store.
  const Case cases[] = {
      {"a new store, the same key", false, "configuration test key", true},
      {"a new store, another key", false, "another key", false},
      {"sealed before, the same key", true, "configuration test key", true},
      {"sealed before, another key", true, "another key", false},
  };
  // Answers the check value only if there is exactly one row; otherwise it answers the count, such
  // as "0 rows", so that one comparison covers both the value and the number of rows.
  auto check_row = [&]() -> std::string {
    auto r = pool_.Query("SELECT check_value FROM sealing_key");
    EXPECT_TRUE(r) << r.error().text;
    if (!r || r->size() != 1) return r ? std::to_string(r->size()) + " rows" : "";
    return r->at(0).required<std::string>("check_value").value_or("");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check value and the sealed passwords are cleared together, because the outcome of a case
    // depends on both.
    ASSERT_TRUE(pool_.Exec("DELETE FROM sealing_key"));
    ASSERT_TRUE(pool_.Exec("DELETE FROM configuration"));
    ASSERT_TRUE(SetSecretKey("configuration test key", ""));
    // Computed while the first key is set; after the switch below, SecretCheck would answer for
    // the second key.
    const std::string first = SecretCheck().value();
    EXPECT_THAT(first, Not(HasSubstr("configuration test key")));
    if (c.sealed_before) {
      Database zir = Db(Rurove::model::MSSQL, "zir", "sql");
      zir.set_password("outside password");
      // Stands for a store from before the check value: writing a sealed password does not record
      // one, so only the password shows which key was used.
      ASSERT_TRUE(CreateOrUpdateVezDB(pool_, zir, std::nullopt));
    } else {
      ASSERT_TRUE(CheckSealingKey(pool_));  // the first server writes its check value
      EXPECT_EQ(check_row(), first);
    }

    // From here on the process acts as the second server, working on what the first one left in
    // the store.
    ASSERT_TRUE(SetSecretKey(c.second, ""));
    auto checked = CheckSealingKey(pool_);
    EXPECT_EQ(static_cast<bool>(checked), c.starts) << (checked ? "" : checked.error().text);
    if (!checked) EXPECT_EQ(checked.error().text, kOtherSealingKey);
    // Whoever starts, the value is the first key's, and only the first key's: never a key.
    EXPECT_EQ(check_row(), c.starts ? first : (c.sealed_before ? "0 rows" : first));
    EXPECT_THAT(kOtherSealingKey, HasSubstr("database.secret_key"));
    // Starting again changes nothing.
    EXPECT_EQ(static_cast<bool>(CheckSealingKey(pool_)), c.starts);
  }
}

// Value-parameterised tests run only when instantiated, so without this line none of the tests
// above would be executed.
DATASTORE_INSTANTIATE_STORE_TEST(ConfigurationStore);

}  // namespace
}  // namespace datastore
