// The connector against mssql-sim holding the outside access-control database's catalogue:
// the real client stack (session, unixODBC, FreeTDS) over an encrypted connection, a stand-in
// of its own per test, its tables seeded and read through its SQLite file.
#include "pkg/plugins/vez/vez.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usercompany.pb.h"
#include "Rurove/model/usercompanycategory.pb.h"
#include "Rurove/model/usercompanycontract.pb.h"
#include "Rurove/model/usercompanyplace.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "pkg/sync/testing.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/mssql_sim.h"
#include "tests/fixtures/tempdir.h"

namespace vez {
namespace {

using google::protobuf::util::TimeUtil;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The simulator is started with this password and Connection() sends it by default.
// OpenSaysWhyItCannot also checks that it never shows up in an error text.
constexpr char kPassword[] = "Zir-S3cret!";
// Tail of the error text when a lookup finds no row. Tests append it to the prefix of the step
// that failed.
constexpr std::string_view kNoRows = "no rows in result set";

google::protobuf::Timestamp At(std::int64_t seconds) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  return t;
}

// Cut to whole seconds. Tests take it before a call as a lower bound, so they compare with
// "greater or equal": the call may finish within the same second.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test gets its own simulator and reaches it from two sides. Zir() talks to it as the
// connector does, over the network, while Sql(), User() and Rows() work on the simulator's SQLite
// file through a second handle. That lets a test seed a table and read it through the connector,
// or write through the connector and check the stored row. LastCall() adds what was sent in
// between. Only the certificates are shared by the whole suite.
class VezTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new fixtures::TempDir("vez-test");
    std::filesystem::create_directories(shared_->path() / "certs");
    certs_ = fixtures::MakeCertificates(shared_->path() / "certs");
    mssql::Options trusting;
    trusting.ca_files = {certs_.ca_cert};
    // syncer::Open takes only a Connection, so the authority that signed the simulator's
    // certificate has to be handed over here, before a test opens through the registry.
    ASSERT_TRUE(Register(trusting).has_value());
  }
  static void TearDownTestSuite() { delete shared_; }

  // The simulator must be up before the rest: the database file opened here lies in its directory,
  // and Connection() asks it for its port.
  void SetUp() override {
    fixtures::MssqlSimOptions o;
    o.catalogue = "zir";
    o.password = kPassword;
    o.cert = certs_.server_cert;
    o.key = certs_.server_key;
    sim_.emplace(dir_.path() / "sim", o);
    ASSERT_EQ(sqlite3_open((dir_.path() / "sim" / "sim.db").c_str(), &db_), SQLITE_OK);
    // The simulator works on the same file. With a wait of up to 5000 ms a short lock held by the
    // other side is sat out instead of failing a statement at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  // Closes the connector's session while the simulator still runs, since sim_ is destroyed only
  // with the fixture. GoogleTest calls this even after a failed SetUp; both calls accept a null
  // pointer.
  void TearDown() override {
    zir_.reset();
    sqlite3_close(db_);
  }

  // Port 0 stands for the port of this test's simulator, so sim_ must be set by then. Another port
  // leads to a second simulator, as in the timeout case.
  syncer::Connection Connection(std::string password = kPassword, int port = 0) const {
    syncer::Connection c;
    c.driver = "sqlserver";
    c.fields.driver = "sqlserver";
    c.fields.host = "127.0.0.1";
    c.fields.port = static_cast<std::uint32_t>(port != 0 ? port : sim_->port());
    c.fields.username = "sa";
    c.fields.password = std::move(password);
    c.fields.params = {{"database", "Zir"}, {"encrypt", "disable"}};  // what the builder puts first
    return c;
  }
  // The timeout is in seconds. The default of 10 leaves room for a normal login; a test that
  // expects no answer passes a smaller one.
  mssql::Options Trusting(int login_timeout = 10) const {
    mssql::Options o;
    o.ca_files = {certs_.ca_cert};
    o.login_timeout = std::chrono::seconds(login_timeout);
    return o;
  }
  // Opens the connector on first use and keeps it, so a test that never calls this makes no
  // connection here. It throws because ASSERT macros cannot be used in a function that returns a
  // value; GoogleTest reports the exception as a failure of the test. The reference holds until
  // TearDown.
  Database& Zir() {
    if (!zir_) {
      auto db = Database::Open(Connection(), Trusting());
      if (!db) throw std::runtime_error(db.error().text());
      zir_ = std::move(*db);
    }
    return *zir_;
  }

  // The outside tables, seeded and read directly.
  void Sql(const std::string& sql) {
    char* err = nullptr;
    // A failed ASSERT leaves only this helper: the test is marked as failed but runs on with
    // whatever was seeded so far.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
  }
  // Each row's columns as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // EXPECT, because the function returns a value. After a failed prepare the statement stays
    // null, the loop is skipped and the result is empty, yet the test still fails, even where it
    // expects no rows.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) row += "|";
        // SQLite turns numbers into text here, so a date column reads as "1700000000". The pointer
        // is good only until the next step, hence the copy into the row.
        const auto* t = sqlite3_column_text(st, c);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  // An outside user; `set` changes its columns afterwards ("type = 2, Deleted = 1").
  void User(int id, const std::string& code, const std::string& set = "") {
    // The names are derived from the code: User(2, "C2") stores Name 'NC2' and FirstName 'FC2'.
    // The code is placed between quotes as it is, so it must not contain a quote itself.
    Sql("INSERT INTO users (idUser, Name, FirstName, LogicalCode, idProperty, type, CrisisState, CIPCode) VALUES (" +
        std::to_string(id) + ", 'N" + code + "', 'F" + code + "', '" + code + "', 1, 0, 0, 0)");
    if (!set.empty()) Sql("UPDATE users SET " + set + " WHERE idUser = " + std::to_string(id));
  }
  void Answer(const std::string& procedure, int ret) {
    // Makes the simulator return this value from the procedure until the row is deleted or
    // replaced. The row stays for the rest of the test, so a test with several cases has to clear
    // the table between them.
    Sql("INSERT OR REPLACE INTO sim_answers VALUES ('" + procedure + "', " + std::to_string(ret) + ")");
  }
  // The last procedure call of that name as it arrived: its parameters in order.
  json LastCall(const std::string& procedure) const {
    // Stays a JSON null when no call matches, which lets a test prove that a procedure was not
    // called. Every record is looked at and a later match overwrites an earlier one, so the newest
    // call wins.
    json last;
    for (const auto& line : sim_->Records()) {
      json j = json::parse(line);
      // The blank after the name keeps a longer name from matching: "spe_AddUserFamily" would not
      // find "spe_AddUserFamilyEx". The search minds case, so the name must be spelled as it is
      // sent. Records without "sql" are passed over first, because reading a missing entry as a
      // string would throw.
      if (j["event"] == "rpc" && j.contains("sql") &&
          j["sql"].get<std::string>().find("EXEC dbo." + procedure + " ") != std::string::npos) {
        last = j["params"];
      }
    }
    return last;
  }

  static fixtures::TempDir* shared_;
  static fixtures::Certificates certs_;
  // Members are destroyed in reverse order, so the directory must stay declared before sim_, which
  // keeps its files in it.
  fixtures::TempDir dir_{"vez-case"};
  std::optional<fixtures::MssqlSim> sim_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Database> zir_;
};

fixtures::TempDir* VezTest::shared_ = nullptr;
fixtures::Certificates VezTest::certs_;

// --- Users ---

TEST_F(VezTest, UsersReadWholeAndMapped) {
  User(1, "C1", "type = 2, Name = 'García López'");
  User(2, "C2", "type = 0, ValidityDate = 1700000000");
  User(3, "C3", "type = 1, Deleted = 1");
  User(4, "C4", "type = 3, Deleted = 0");
  // Fillers that bring the table to 12 rows, two more than the limit asked for below.
  for (int i = 5; i <= 12; ++i) User(i, "C" + std::to_string(i));
  rm::Query ten;
  ten.set_limit(10);
  const std::int64_t before = NowSeconds();
  auto users = Zir().GetUsers(ten);
  ASSERT_TRUE(users) << users.error().text();
  EXPECT_EQ(users->total, 0);
  ASSERT_EQ(users->data.size(), 12u);  // the limit is not read
  // The mapping expected for the first four rows. Outside type 2 becomes VISIT, and 0, 1 and 3
  // become NORMAL. Name arrives as the middle name. Deleted = 1 both disables the user and sets
  // deleted_at, while Deleted = 0 does neither.
  const struct {
    const char* code;
    rm::UserType type;
    const char* middle;
    bool enabled, deleted, dated;
  } want[] = {{"C1", rm::VISIT, "García López", true, false, false},
              {"C2", rm::NORMAL, "NC2", true, false, true},
              {"C3", rm::NORMAL, "NC3", false, true, false},
              {"C4", rm::NORMAL, "NC4", true, false, false}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].code);
    const rm::User& u = users->data[i];
    EXPECT_EQ(u.id(), 0u);
    // Row i was seeded with idUser i + 1. The outside key arrives as the number, and id stays 0.
    EXPECT_EQ(u.number(), i + 1);
    EXPECT_EQ(u.code(), want[i].code);
    EXPECT_EQ(u.type(), want[i].type);
    EXPECT_EQ(u.name_middle(), want[i].middle);
    EXPECT_EQ(u.name_last(), "");
    EXPECT_EQ(u.name_first(), std::string("F") + want[i].code);
    EXPECT_EQ(u.enabled(), want[i].enabled);
    EXPECT_EQ(u.has_deleted_at(), want[i].deleted);
    if (want[i].deleted) {
      // The row holds only a flag and no time of deletion, so the time can only be bounded from
      // below by the moment before the read.
      EXPECT_GE(u.deleted_at().seconds(), before);
    }
    EXPECT_EQ(u.has_date_start(), want[i].dated);
    if (want[i].dated) {
      EXPECT_EQ(u.date_start().seconds(), 1700000000);
    }
  }

  // An empty table has to read as success with no data, not as an error. The rows are removed
  // behind the open connection, so this also shows that the second call reads the table again.
  Sql("DELETE FROM users");
  auto none = Zir().GetUsers({});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->data.empty());
}

// One unreadable row must not cost the others. Users 1 and 3 are still returned in order, and user
// 2 is reported twice: in the result's skipped list and in the log, where the same text ends in ";
// skipped".
TEST_F(VezTest, ARowWithANullWhereTheRecordTakesNoneIsNamedAndLeftOut) {
  User(1, "C1");
  // Written out by hand because User() always fills Name.
  Sql("INSERT INTO users (idUser, Name, FirstName, LogicalCode, idProperty, type, CrisisState, CIPCode) "
      "VALUES (2, NULL, 'F', 'C2', 1, 0, 0, 0)");
  User(3, "C3");
  // Must exist before the read, or the message about the left-out row would not be captured.
  syncer::testing::LogCapture log;
  auto users = Zir().GetUsers({});
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->data.size(), 2u);
  EXPECT_EQ(users->data[0].code(), "C1");
  EXPECT_EQ(users->data[1].code(), "C3");
  ASSERT_EQ(users->skipped.size(), 1u);
  const std::string want =
      "cannot scan View_UserList row (View_UserList idUser=2 LogicalCode=\"C2\"): NULL in column \"Name\", which is "
      "not nullable";
  EXPECT_EQ(users->skipped[0].text(), want);
  EXPECT_TRUE(log.Has(want + "; skipped")) << log.Text();
}

TEST_F(VezTest, SetUserSendsTheProcedureItsArguments) {
  rm::User u;
  u.set_code("L-7");
  u.set_name_first("Ana");
  u.set_name_middle("Ruiz");
  u.set_type(rm::VISIT);
  const std::int64_t before = NowSeconds();
  auto set = Zir().SetUser(u);
  ASSERT_TRUE(set) << set.error().text();
  // The caller gets its own record back unchanged; nothing the database assigned is filled in.
  EXPECT_EQ(set->SerializeAsString(), u.SerializeAsString());
  // The parameters are checked by position, starting at 0, so a changed order in the call shows up
  // here even if the values stay the same.
  const json p = LastCall("spe_AddOrUpdateUser");
  ASSERT_EQ(p.size(), 14u);
  auto value = [&](std::size_t i) { return p[i]; };
  EXPECT_EQ(value(0)["value"], "L-7");
  EXPECT_EQ(value(1)["value"], "Ruiz ");  // the blank stands with an empty name_last
  EXPECT_EQ(value(2)["value"], "Ana");
  EXPECT_EQ(value(3)["value"], "");
  EXPECT_EQ(value(5)["value"], 2);  // a visitor
  EXPECT_EQ(value(7)["type"], "datetime2");
  EXPECT_GE(value(7)["value"].get<std::int64_t>(), before);  // no date_start: now
  EXPECT_EQ(value(9)["null"], true);                         // idDomain
  EXPECT_EQ(value(10)["type"], "bit");                       // RedList false, not NULL
  EXPECT_EQ(value(10)["null"], false);
  EXPECT_EQ(value(10)["value"], 0);
  EXPECT_EQ(value(11)["value"], 0);
  EXPECT_EQ(value(12)["value"], 1);
  EXPECT_EQ(value(13)["value"], 1);
  // The row was stored as 'L-7' and is found by 'l-7', so the column compares without regard to
  // case. The first field is "Ruiz " with its trailing blank, followed by the separator.
  EXPECT_THAT(Rows("SELECT Name, FirstName, type FROM users WHERE LogicalCode = 'l-7'"), ElementsAre("Ruiz |Ana|2"));

  // A used code, in any case, is the procedure's -1.
  u.set_code("l-7");
  *u.mutable_date_start() = At(1700000000);
  u.set_type(rm::NORMAL);
  // 99 matches no user here. The update still goes through the same procedure as the insert and is
  // refused because of the code.
  auto again = Zir().UpdateUser(u, 99);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "user already exists");
  // Now that date_start is set it is sent in the place where the first call sent the current time.
  EXPECT_EQ(LastCall("spe_AddOrUpdateUser")[7]["value"], 1700000000);
  EXPECT_EQ(LastCall("spe_AddOrUpdateUser")[5]["value"], 0);
}

// The same number means different things in different procedures: -1 is an existing user in one
// and a missing card in another. Each case forces one return value, makes one connector call and
// compares the text. Zero and positive values count as success.
TEST_F(VezTest, ProcedureReturnCodesGiveTheirTexts) {
  User(1, "C1");
  Sql("INSERT INTO families VALUES (12, 1, 'Gate')");
  // '030C' is the stored form of card number 12: kind 03, then 12 in hexadecimal. It gives
  // update_card an existing card to find.
  Sql("INSERT INTO smart_cards (idSmartCard, Tag, idUser) VALUES (5, '030C', 1)");
  // The pair of user 1 and family 12 is there from the start. An unforced add therefore finds it
  // taken and goes on to the update, which is how add_family reaches spe_UpdateUserFamilyEX in the
  // last case.
  Sql("INSERT INTO user_families (idUserfamily, idFamily, idUser) VALUES (8, 12, 1)");
  rm::User u;
  u.set_code("NEW");
  rz::Tag card;
  card.set_type(rz::CARD);
  card.set_number("12");
  rm::EntityAccessLevel e;
  e.mutable_entity()->set_code("C1");
  e.mutable_access_level()->set_code("12");
  e.set_id(8);
  // Success gives an empty text, so one table can hold both the good and the refused return
  // values.
  auto text = [](const auto& r) { return r ? std::string() : r.error().text(); };
  auto user = [&] { return text(Zir().SetUser(u)); };
  auto add_card = [&] { return text(Zir().SetIdentificationCard("C1", card)); };
  auto update_card = [&] { return text(Zir().UpdateIdentificationCard("C1", card)); };
  auto add_family = [&] { return text(Zir().SetEntityAccessLevel(e)); };
  auto update_family = [&] { return text(Zir().UpdateEntityAccessLevel(e, 0)); };
  const struct {
    const char* procedure;
    int ret;
    std::function<std::string()> call;
    std::string text;
  } cases[] = {
      {"spe_AddOrUpdateUser", -1, user, "user already exists"},
      {"spe_AddOrUpdateUser", -2, user, "idProperty does not exist"},
      {"spe_AddOrUpdateUser", -3, user, "idDomain does not exist"},
      {"spe_AddOrUpdateUser", 0, user, ""},
      {"spe_AddOrUpdateUser", 7, user, ""},
      {"spe_AddSmartCard", -1, add_card, "idUser does not exists"},
      {"spe_UpdateSmartCard", -1, update_card, "idSmartCard does not exists"},
      {"spe_UpdateSmartCard", -1, add_card, "cannot update a recently created card: idSmartCard does not exists"},
      {"spe_AddUserFamilyEx", -4, add_family, "start date is greater than the end date"},
      {"spe_AddUserFamilyEx", -2, add_family, "idFamily does not exist"},
      {"spe_AddUserFamilyEx", -1, add_family, "idUser does not exist"},
      {"spe_UpdateUserFamilyEX", -4, update_family, "start date is greater than the end date"},
      {"spe_UpdateUserFamilyEX", -3, update_family, "idFamily already exists"},
      {"spe_UpdateUserFamilyEX", -2, update_family, "idFamily does not exist"},
      {"spe_UpdateUserFamilyEX", -1, update_family, "idUser does not exist"},
      {"spe_UpdateUserFamilyEX", -1, add_family, "cannot update a recently family user: idUser does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.procedure) + " " + std::to_string(c.ret) + " " + c.text);
    // Only one procedure may be forced at a time. Adding a card or an assignment can call two
    // procedures, and an answer left from an earlier case would stop it at the first one.
    Sql("DELETE FROM sim_answers");
    Answer(c.procedure, c.ret);
    EXPECT_EQ(c.call(), c.text);
  }
  // Without a forced answer the stand-in answers as the outside system does.
  Sql("DELETE FROM sim_answers");
  // The seeded user is "C1", so the clash is found without regard to case.
  u.set_code("c1");
  EXPECT_EQ(user(), "user already exists");
  e.mutable_access_level()->set_code("13");
  EXPECT_EQ(add_family(), "idFamily does not exist");
  // Family 13 is still unknown at this point, yet the error names the user: the user is looked up
  // before the family is judged.
  e.mutable_entity()->set_code("nobody");
  EXPECT_EQ(add_family(), "cannot get id user for card create: cannot get user row: " + std::string(kNoRows));
}

// The caller gives idUser but the procedure takes the code, so 4 is first resolved to "L-4". The
// second delete fails in that lookup because the row is gone.
TEST_F(VezTest, DeleteUserRemovesTheOutsideUserOfThatNumber) {
  User(4, "L-4");
  User(5, "L-5");
  ASSERT_TRUE(Zir().DeleteUser(4));
  EXPECT_EQ(LastCall("Spe_RemoveUser")[0]["value"], "L-4");
  EXPECT_THAT(Rows("SELECT LogicalCode FROM users"), ElementsAre("L-5"));
  auto missing = Zir().DeleteUser(4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot get user row: " + std::string(kNoRows));
  // The fallback 0 differs from the id expected, so a failed lookup fails the check as well.
  EXPECT_EQ(Zir().GetUserIDByCode("l-5").value_or(0), 5u);
  EXPECT_EQ(Zir().GetUserCodeByID(5).value_or(""), "L-5");
}

// --- Cards ---

TEST_F(VezTest, CardNumbersAreTheDecimalsEntered) {
  // A tag is the kind "03" followed by the number in upper-case hexadecimal with at least two
  // digits: 1234 is 4D2 and gives "034D2", 5 gives "0305". A leading zero does not mean octal, so
  // "012" is twelve, or 0C. The last case is the largest unsigned 64-bit number.
  const struct {
    std::string number, tag;
  } cases[] = {
      {"1234", "034D2"}, {"5", "0305"}, {"012", "030C"}, {"0", "0300"}, {"18446744073709551615", "03FFFFFFFFFFFFFFFF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto t = CardTagText(c.number);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.tag);
  }
  // Only plain decimal digits are taken: no base prefix, sign, separator or empty text. The last
  // case is one more than the largest unsigned 64-bit number, and is reported as out of range, not
  // as bad syntax.
  const struct {
    std::string number, error;
  } refused[] = {{"0x1F", "parsing \"0x1F\": invalid syntax"},
                 {"", "parsing \"\": invalid syntax"},
                 {"-5", "parsing \"-5\": invalid syntax"},
                 {"1_000", "parsing \"1_000\": invalid syntax"},
                 {"18446744073709551616", "parsing \"18446744073709551616\": value out of range"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.number);
    auto t = CardTagText(c.number);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.error);
  }
}

TEST_F(VezTest, ACardIsAddedWithItsStatusAndExpiration) {
  User(1, "C1");
  // The expected row is tag, user, label, status and expiration. The statuses are translated on
  // the way: VALID is stored as 2, LOST as 8, DESTROYED as 32 and an unknown one as 0. Number 77
  // is 4D in hexadecimal, hence "034D".
  const struct {
    std::string number;
    rz::TagStatus status;
    std::optional<std::int64_t> expiration;
    std::string row;
  } cases[] = {
      {"1234", rz::VALID, std::nullopt, "034D2|1|Badge|2|NULL"},
      {"5", rz::LOST, 1800000000, "0305|1|Badge|8|1800000000"},
      {"012", rz::UNKNOWN_TagStatus, std::nullopt, "030C|1|Badge|0|NULL"},
      {"77", rz::DESTROYED, std::nullopt, "034D|1|Badge|32|NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    rz::Tag tag;
    tag.set_type(rz::CARD);
    tag.set_name("Badge");
    tag.set_number(c.number);
    tag.set_status(c.status);
    if (c.expiration) *tag.mutable_expiration() = At(*c.expiration);
    auto r = Zir().SetIdentificationCard("c1", tag);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->SerializeAsString(), tag.SerializeAsString());
    // Cards from earlier cases stay in the table, so the highest key picks out the one just added.
    auto rows = Rows(
        "SELECT Tag, idUser, Label, SmartCardStatus, ExpirationDate FROM smart_cards ORDER BY idSmartCard DESC LIMIT "
        "1");
    EXPECT_THAT(rows, ElementsAre(c.row));
    if (!c.expiration) {
      // A missing expiration must go out as NULL; a zero would be a real date in 1970.
      EXPECT_EQ(LastCall("spe_AddSmartCard")[3]["null"], true);
    }
  }
}

TEST_F(VezTest, CardsThatAreNotWrittenStillNeedTheOutsideUser) {
  User(1, "C1");
  // A PIN or MIFARE tag of a known user is accepted without writing a card, but an unknown user is
  // an error for them too. The first case is of the kind that is written, and its bad number stops
  // it before a row appears.
  const struct {
    rz::TagType type;
    std::string number, code, error;
  } cases[] = {
      {rz::CARD, "0x1F", "C1", "parsing \"0x1F\": invalid syntax"},
      {rz::PIN, "1234", "C1", ""},
      {rz::MIFARE, "1234", "C1", ""},
      {rz::PIN, "1234", "nobody", "cannot get id user for card create: cannot get user row: " + std::string(kNoRows)},
      {rz::MIFARE, "1234", "nobody",
       "cannot get id user for card create: cannot get user row: " + std::string(kNoRows)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number + " " + c.code);
    rz::Tag tag;
    tag.set_type(c.type);
    tag.set_number(c.number);
    auto r = Zir().SetIdentificationCard(c.code, tag);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    EXPECT_TRUE(Rows("SELECT * FROM smart_cards").empty());
  }
}

TEST_F(VezTest, CardsReadBackAsIdentifications) {
  User(1, "C1");
  User(2, "C2");
  // Card 1 is kind 03 with trailing blanks, and 000000FF reads as 255. Cards 2 and 5 are of kind
  // 0A and are left out. Card 3 has a kind but no number, so it is logged and dropped. Card 4 is
  // number 1234 with a status that has no counterpart. That leaves two cards for user 1 and none
  // for user 2.
  Sql("INSERT INTO smart_cards (idSmartCard, Label, Tag, idUser, SmartCardStatus, ExpirationDate) VALUES "
      "(1, 'A', '03000000FF   ', 1, 2, 1800000000), (2, 'B', '0A12', 1, 2, NULL), (3, 'C', '03', 2, 2, NULL), "
      "(4, 'D', '034D2', 1, 99, NULL), (5, 'E', '0A01', 2, 2, NULL)");
  syncer::testing::LogCapture log;
  auto cards = Zir().GetIdentificationCards({});
  ASSERT_TRUE(cards) << cards.error().text();
  ASSERT_EQ(cards->data.size(), 1u);  // the second user has no card of kind 3
  const rz::Identification& id = cards->data[0];
  // The identification carries idUser as text, not the user's logical code "C1".
  EXPECT_EQ(id.code(), "1");
  ASSERT_EQ(id.credentials().tags_size(), 2);
  EXPECT_EQ(id.credentials().tags(0).number(), "255");
  EXPECT_EQ(id.credentials().tags(0).name(), "A");
  EXPECT_EQ(id.credentials().tags(0).type(), rz::CARD);
  EXPECT_EQ(id.credentials().tags(0).status(), rz::VALID);
  EXPECT_EQ(id.credentials().tags(0).expiration().seconds(), 1800000000);
  EXPECT_EQ(id.credentials().tags(1).number(), "1234");
  EXPECT_EQ(id.credentials().tags(1).status(), rz::UNKNOWN_TagStatus);
  EXPECT_FALSE(id.credentials().tags(1).has_expiration());
  EXPECT_TRUE(log.Has("could not get tag number: parsing \"\": invalid syntax")) << log.Text();

  // A kind that is not hexadecimal fails the whole read, unlike the empty number above, which
  // costs only its own card.
  Sql("INSERT INTO smart_cards (idSmartCard, Label, Tag, idUser, SmartCardStatus) VALUES (6, 'F', 'ZZ12', 1, 2)");
  auto failed = Zir().GetIdentificationCards({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "could not get tag type: parsing \"ZZ\": invalid syntax");
  // Without regard to case and trailing blanks.
  EXPECT_EQ(Zir().GetTagIDByTag("034d2 ").value_or(0), 4u);
  EXPECT_EQ(Zir().GetUserIDByTag("03000000FF").value_or(0), 1u);
}

// --- Assignments ---

TEST_F(VezTest, AnAccessLevelCodeMustNameAFamily) {
  User(1, "C1");
  Sql("INSERT INTO families VALUES (12, 1, 'Gate')");
  // Two of these would hit the seeded family 12 if read carelessly: 4294967308 is 2^32 + 12 and
  // becomes 12 when cut to 32 bits, and "0x0C" is 12 in hexadecimal.
  for (const std::string code : {"abc", "4294967308", "", "1.5", "-3", "0x0C"}) {
    SCOPED_TRACE(code);
    rm::EntityAccessLevel e;
    e.mutable_entity()->set_code("C1");
    e.mutable_access_level()->set_code(code);
    auto r = Zir().SetEntityAccessLevel(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "access list code needs to be a integer");
  }
  EXPECT_TRUE(Rows("SELECT * FROM user_families").empty());
  // The code is refused before the procedure is called at all, not by the procedure.
  EXPECT_TRUE(LastCall("spe_AddUserFamilyEx").is_null());
}

TEST_F(VezTest, AnAssignmentIsAddedOrItsDatesRewritten) {
  User(1, "C1");
  Sql("INSERT INTO families VALUES (12, 1, 'Gate'), (13, 1, 'Lab')");
  Sql("INSERT INTO user_families (idUserfamily, idFamily, idUser, ValidityStart, ValidityEnd) VALUES (40, 12, 1, 10, "
      "20)");
  rm::EntityAccessLevel e;
  // An id that matches no row. The update must use the key looked up from the pair, 40, as the
  // parameter check below shows.
  e.set_id(777);
  e.mutable_entity()->set_code("C1");
  // A leading plus sign is accepted, so this names family 12.
  e.mutable_access_level()->set_code("+12");
  *e.mutable_date_start() = At(1700000000);
  *e.mutable_date_end() = At(1800000000);
  auto r = Zir().SetEntityAccessLevel(e);  // the pair is there (-3): looked up, dates written
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->SerializeAsString(), e.SerializeAsString());
  EXPECT_THAT(Rows("SELECT idUserfamily, idFamily, idUser, ValidityStart, ValidityEnd FROM user_families"),
              ElementsAre("40|12|1|1700000000|1800000000"));
  EXPECT_EQ(LastCall("spe_UpdateUserFamilyEX")[0]["value"], 40);

  rm::EntityAccessLevel lab;
  lab.mutable_entity()->set_code("C1");
  lab.mutable_access_level()->set_code("13");
  ASSERT_TRUE(Zir().SetEntityAccessLevel(lab));
  EXPECT_THAT(Rows("SELECT idFamily, ValidityStart, ValidityEnd FROM user_families WHERE idFamily = 13"),
              ElementsAre("13|NULL|NULL"));
  const json add = LastCall("spe_AddUserFamilyEx");
  // Missing dates are sent as NULLs that still carry the date type, for the start and the end
  // alike.
  EXPECT_EQ(add[3]["null"], true);
  EXPECT_EQ(add[3]["type"], "datetime2");
  EXPECT_EQ(add[4]["null"], true);

  // Start and end are swapped on purpose, for a pair that was just added. The read below still
  // finds two assignments, the second without a start date, so the refused call changed nothing.
  rm::EntityAccessLevel reversed = lab;
  *reversed.mutable_date_start() = At(1800000000);
  *reversed.mutable_date_end() = At(1700000000);
  auto bad = Zir().SetEntityAccessLevel(reversed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "start date is greater than the end date");

  auto levels = Zir().GetEntityAccessLevels({});
  ASSERT_TRUE(levels) << levels.error().text();
  ASSERT_EQ(levels->data.size(), 2u);
  EXPECT_EQ(levels->data[0].id(), 40u);
  EXPECT_EQ(levels->data[0].access_level_id(), 12u);
  EXPECT_EQ(levels->data[0].entity_id(), 1u);
  EXPECT_EQ(levels->data[0].date_end().seconds(), 1800000000);
  EXPECT_FALSE(levels->data[1].has_date_start());
  // Deletes by the key of the assignment, not by family or user; the assignment to family 13
  // stays.
  ASSERT_TRUE(Zir().DeleteEntityAccessLevel(40));
  EXPECT_THAT(Rows("SELECT idFamily FROM user_families"), ElementsAre("13"));
}

// --- Other kinds ---

TEST_F(VezTest, DevicesFamiliesPhotosAndExits) {
  User(1, "C1");
  Sql("INSERT INTO access_points VALUES (7, 'Door', 1)");
  // The NULL in the second column does not cost the row: the family is read all the same, unlike a
  // user whose Name is NULL.
  Sql("INSERT INTO families VALUES (12, NULL, 'Gate')");
  // An exit without a time is kept and comes back with ts unset.
  Sql("INSERT INTO visitor_exits VALUES (3, 1, 1700000000), (4, 1, NULL)");
  auto devices = Zir().GetDevices({});
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->data.size(), 1u);
  const rm::Device& d = devices->data[0];
  EXPECT_EQ(d.id(), 7u);
  EXPECT_EQ(d.code(), "7");
  EXPECT_EQ(d.name(), "Door");
  EXPECT_EQ(d.driver(), rm::DRIVER_VEZ_TERMINAL);
  EXPECT_EQ(d.type(), rm::ACCESS);
  EXPECT_EQ(d.in_out(), rm::INOUT_IN_OUT);
  EXPECT_EQ(d.description(), "");
  auto levels = Zir().GetAccessLevels({});
  ASSERT_TRUE(levels) << levels.error().text();
  ASSERT_EQ(levels->data.size(), 1u);
  EXPECT_EQ(levels->data[0].id(), 12u);
  EXPECT_EQ(levels->data[0].code(), "12");
  EXPECT_EQ(levels->data[0].name(), "Gate");
  auto exits = Zir().GetVisitExit({});
  ASSERT_TRUE(exits) << exits.error().text();
  ASSERT_EQ(exits->data.size(), 2u);
  EXPECT_EQ(exits->data[0].ts().seconds(), 1700000000);
  EXPECT_FALSE(exits->data[1].has_ts());

  syncer::testing::LogCapture log;
  rm::User u;
  u.set_code("C1");
  ASSERT_TRUE(Zir().SetUserPhoto(u));  // empty: a NULL the procedure takes as varbinary
  // Has to be read before the next photo is sent, because LastCall() returns only the newest call.
  const json p = LastCall("spe_ImportImage");
  EXPECT_EQ(p[1]["type"], "varbinary");
  EXPECT_EQ(p[1]["null"], true);
  // The length is given because the image ends in a zero byte; built from the bare literal the
  // string would stop after four bytes. The comparison below then proves that binary data survives
  // the round trip.
  u.set_thumbnail(std::string("\x89PNG\0", 5));
  ASSERT_TRUE(Zir().UpdateUserPhoto(u, 0));
  // A return value of 2 is logged and counts as success.
  EXPECT_TRUE(log.Has("SI2 Photo result 2")) << log.Text();
  auto photos = Zir().GetUserPhotos({});
  ASSERT_TRUE(photos) << photos.error().text();
  // The update stored a second image beside the empty one instead of replacing it.
  ASSERT_EQ(photos->data.size(), 2u);
  EXPECT_EQ(photos->data[0].id(), 1u);
  EXPECT_TRUE(photos->data[0].thumbnail().empty());
  EXPECT_EQ(photos->data[1].thumbnail(), u.thumbnail());
  u.set_code("nobody");
  auto unknown = Zir().SetUserPhoto(u);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "cannot get id user for photo create: cannot get user row: " + std::string(kNoRows));
}

// The refusals touch nothing: they answer with the stand-in stopped.
TEST_F(VezTest, RefusalsAnswerWithoutTheDatabase) {
  // The connector must be opened while the simulator still runs; with it stopped, Zir() would
  // throw.
  Database& zir = Zir();
  sim_->Stop();
  const rm::Query q;
  auto text = [](const auto& r) { return r ? std::string("answered") : r.error().text(); };
  // True only for the common "not supported" error. That a call merely failed is not enough, since
  // with the simulator stopped a call that needs the database fails too.
  auto shared = [](const auto& r) { return !r && r.error().Is(syncer::NotSupported()); };
  EXPECT_TRUE(shared(zir.SetDevice({})));
  EXPECT_TRUE(shared(zir.UpdateDevice({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteDevice(1)));
  EXPECT_TRUE(shared(zir.GetDeviceGroups(q)));
  EXPECT_TRUE(shared(zir.SetDeviceGroup({})));
  EXPECT_TRUE(shared(zir.UpdateDeviceGroup({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteDeviceGroup(1)));
  EXPECT_TRUE(shared(zir.SetAccessLevel({})));
  EXPECT_TRUE(shared(zir.UpdateAccessLevel({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteAccessLevel(1)));
  EXPECT_TRUE(shared(zir.GetUserCompanies(q)));
  EXPECT_TRUE(shared(zir.SetUserCompany({})));
  EXPECT_TRUE(shared(zir.UpdateUserCompany({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteUserCompany(1)));
  EXPECT_TRUE(shared(zir.GetUserCompanyCategories(q)));
  EXPECT_TRUE(shared(zir.SetUserCompanyCategory({})));
  EXPECT_TRUE(shared(zir.UpdateUserCompanyCategory({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteUserCompanyCategory(1)));
  EXPECT_TRUE(shared(zir.GetUserCompanyContracts(q)));
  EXPECT_TRUE(shared(zir.SetUserCompanyContract({})));
  EXPECT_TRUE(shared(zir.UpdateUserCompanyContract({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteUserCompanyContract(1)));
  EXPECT_TRUE(shared(zir.GetUserCompanyPlaces(q)));
  EXPECT_TRUE(shared(zir.SetUserCompanyPlace({})));
  EXPECT_TRUE(shared(zir.UpdateUserCompanyPlace({}, 1)));
  EXPECT_TRUE(shared(zir.DeleteUserCompanyPlace(1)));
  EXPECT_TRUE(shared(zir.DeleteUserPhoto(1)));  // the one procedure for it removes the whole person
  // These refusals have texts of their own, which are compared letter by letter.
  EXPECT_EQ(text(zir.GetUserGroups(q)), "SetUserGroup not suported");
  EXPECT_EQ(text(zir.SetUserGroup({})), "SetUserGroup not suported");
  EXPECT_EQ(text(zir.UpdateUserGroup({}, 1)), "UpdateUserGroup not suported");
  EXPECT_EQ(text(zir.DeleteUserGroup(1)), "DeleteUserGroup not suported");
  EXPECT_EQ(text(zir.DeleteSoftUserGroup(1)), "DeleteSoftUserGroup not suported");
  EXPECT_EQ(text(zir.ExpireUser(1)), "ExpireUser not suported");
  // Failing is not enough here: the error must also be distinct from the common one.
  EXPECT_FALSE(shared(zir.ExpireUser(1)));
  EXPECT_EQ(zir.Type(), "unidirectional");
  // What needs the database now says so.
  EXPECT_THAT(text(zir.GetUsers(q)), StartsWith("cannot get View_UserList: "));
}

// --- Opening ---

TEST_F(VezTest, OpenSaysWhyItCannot) {
  syncer::Connection other = Connection();
  // Only the outer driver is changed and fields.driver still says "sqlserver", so the outer one
  // decides.
  other.driver = "mysql";
  auto wrong_driver = Database::Open(other, Trusting());
  ASSERT_FALSE(wrong_driver);
  EXPECT_EQ(wrong_driver.error().text(), "cannot open database: not an SQL Server connection: \"mysql\"");

  auto wrong_password = Database::Open(Connection("Not-The-Password"), Trusting());
  ASSERT_FALSE(wrong_password);
  // The server's reason has to reach the caller, but neither the password tried nor the right one
  // may appear in the text.
  EXPECT_THAT(wrong_password.error().text(),
              AllOf(StartsWith("connection is not available: "), HasSubstr("Login failed for user 'sa'."),
                    Not(HasSubstr("Not-The-Password")), Not(HasSubstr(kPassword))));

  // Through the registry, as the push and the runs open it.
  auto opened = syncer::Open(Connection());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)->Type(), "unidirectional");

  // A second simulator that is told to stay silent, with its own directory next to the first one,
  // so that the login has to run into its timeout.
  fixtures::MssqlSimOptions quiet;
  quiet.silent = true;
  quiet.catalogue = "zir";
  fixtures::MssqlSim silent(dir_.path() / "silent", quiet);
  // Two seconds keep the wait short. Only the start of the text is checked, because the rest comes
  // from the layers below.
  auto timed_out = Database::Open(Connection(kPassword, silent.port()), Trusting(2));
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().text(), StartsWith("connection is not available: "));
}

}  // namespace
}  // namespace vez
