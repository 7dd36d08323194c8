// The real client stack (this session, unixODBC, FreeTDS) against mssql-sim, a stand-in that
// speaks the server's wire protocol: one stand-in per test, certificates made per run.
#include "internal/pkg/mssql/mssql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "tests/fixtures/certs.h"
#include "tests/fixtures/mssql_sim.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace mssql {
namespace {

using datastore::Blob;
using datastore::DateTime;
using datastore::Value;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own folder and server, while the certificates and the driver's configuration
// file serve the whole suite. Call Start before Fields, Connect or Events, since those read the
// port or the records through sim_, which is empty until then. Tests judge a connection from both
// ends: by what the session returns, and by what the server recorded about the login and the bound
// parameters.
class MssqlTest : public ::testing::Test {
 protected:
  // Makes two unrelated certificate sets: certs_ is the one Trusting() accepts, other_ plays the
  // foreign authority. Setup comes last here but before any test body, because Open fails until it
  // has run.
  static void SetUpTestSuite() {
    shared_ = new fixtures::TempDir("mssql-test");
    std::filesystem::create_directories(shared_->path() / "certs");
    std::filesystem::create_directories(shared_->path() / "other");
    certs_ = fixtures::MakeCertificates(shared_->path() / "certs");
    other_ = fixtures::MakeCertificates(shared_->path() / "other");
    ASSERT_TRUE(mssql::Setup().has_value());
  }
  static void TearDownTestSuite() { delete shared_; }

  // Certificate and key are what make the server offer encryption; with default options it refuses
  // it.
  fixtures::MssqlSimOptions Encrypted() const {
    fixtures::MssqlSimOptions o;
    o.cert = certs_.server_cert;
    o.key = certs_.server_key;
    return o;
  }

  // A stand-in of its own: a new folder, so no record of an earlier one remains.
  fixtures::MssqlSim& Start(const fixtures::MssqlSimOptions& o) {
    // The old server must be gone before its folder is removed. Leaving that to emplace would
    // destroy it only after remove_all. A reference returned by an earlier Start dangles from here
    // on.
    sim_.reset();
    std::filesystem::remove_all(dir_ / "sim");
    sim_.emplace(dir_ / "sim", o);
    return *sim_;
  }

  // Reads the port of the running server, so take new fields after each Start.
  dsn::Fields Fields(const std::string& user = "sa", const std::string& password = "Secret1!") const {
    dsn::Fields f;
    f.driver = "sqlserver";
    f.host = "127.0.0.1";
    f.port = static_cast<std::uint32_t>(sim_->port());
    f.database = "Zir";
    f.username = user;
    f.password = password;
    // This leading "encrypt" does not count as the record's own wish: ConnectsEncryptedAndPings
    // uses these very fields and expects an encrypted login. A test that wants clear text appends
    // a second "encrypt" pair.
    f.params = {{"database", "Zir"}, {"encrypt", "disable"}};  // what the builder puts first
    return f;
  }

  Options Trusting() const {
    Options o;
    o.ca_files = {certs_.ca_cert};
    return o;
  }

  // Reports a failed Open as a non-fatal failure and returns null, because ASSERT macros cannot be
  // used in a function that returns a value. Callers must therefore check the pointer before using
  // it.
  std::unique_ptr<Session> Connect() {
    auto s = Open(Fields(), Trusting());
    EXPECT_TRUE(s.has_value()) << s.error().text;
    return s ? std::move(*s) : nullptr;
  }

  // The records of one kind of event.
  std::vector<json> Events(const std::string& kind) const {
    // Keeps the server's order, so back() is the latest event of its kind. Records pile up until
    // the next Start, which is why tests that count logins depend on how many Opens came before.
    std::vector<json> out;
    for (const auto& line : sim_->Records()) {
      json j = json::parse(line);
      if (j["event"] == kind) out.push_back(j);
    }
    return out;
  }

  static fixtures::TempDir* shared_;
  static fixtures::Certificates certs_, other_;
  // Declared before sim_, so it is destroyed after it: the server stops while its folder still
  // exists.
  fixtures::TempDir dir_{"mssql-case"};
  std::optional<fixtures::MssqlSim> sim_;
};

fixtures::TempDir* MssqlTest::shared_ = nullptr;
fixtures::Certificates MssqlTest::certs_, MssqlTest::other_;

TEST_F(MssqlTest, ConnectsEncryptedAndPings) {
  Start(Encrypted());
  auto s = Connect();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Ping().has_value());
  auto logins = Events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["encrypted"], true);
  EXPECT_EQ(logins[0]["database"], "Zir");
  // Close ends the connection but not the object, so a later Ping must return an error.
  s->Close();
  EXPECT_FALSE(s->Ping().has_value());
}

TEST_F(MssqlTest, WrongLoginIsRefusedWithoutThePassword) {
  Start(Encrypted());
  auto s = Open(Fields("sa", "Wrong-Secret"), Trusting());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text, HasSubstr("Login failed for user 'sa'."));
  EXPECT_THAT(s.error().text, Not(HasSubstr("Wrong-Secret")));
  // The server's own error number is passed through as the code, here the one for a failed login.
  EXPECT_EQ(s.error().code, 18456);
}

TEST_F(MssqlTest, UserNamesAndPasswordsArriveExactly) {
  // Each case strains the quoting of the connection text: separators and braces inside, blanks
  // that would be trimmed if left bare, non-ASCII text, a brace at one end only, and an empty
  // value. For example "ends}" has to be written as "{ends}};" and still arrive without the outer
  // braces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sa", "p;w}d{=@x"},
      {"sa", " blank at both ends "},
      {"sa", "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC"},
      {"sa", "ends}"},
      {"sa", "{starts"},
      {"us;er", "plain"},
      {"sa", ""},
  };
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(user + " / " + password);
    auto o = Encrypted();
    o.user = user;
    o.password = password;
    // The accepted account is fixed in the server's options, so each case needs a new server. That
    // also empties the records, which keeps the expected login count at one.
    Start(o);
    auto s = Open(Fields(user, password), Trusting());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    auto logins = Events("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["user"], user);
    EXPECT_EQ(logins[0]["password"], password);
  }
}

TEST_F(MssqlTest, ValuesTheDriverCannotTakeAreRefusedBeforeConnecting) {
  Start(Encrypted());
  // "};" would end a braced value early, so neither field may hold it. The error must not quote
  // the password it rejects.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{{"sa", "a};b"}, {"x};", "p"}}) {
    auto s = Open(Fields(user, password), Trusting());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, datastore::ErrorKind::Argument);
    EXPECT_THAT(s.error().text, Not(HasSubstr("a};b")));
  }
  // The host goes into texts with a syntax of their own: "h;Server=x" would add a keyword to a
  // connection text, and the one with a line break would add a line to a configuration file. The
  // others are simply not host names.
  for (const std::string host : {"", "a b", "h;Server=x", "host\nport = 1", "-bad", "x..y"}) {
    auto f = Fields();
    f.host = host;
    auto s = Open(f, Trusting());
    ASSERT_FALSE(s.has_value()) << host;
    EXPECT_EQ(s.error().kind, datastore::ErrorKind::Argument);
  }
  EXPECT_TRUE(Events("prelogin").empty());  // nothing reached the server
}

TEST_F(MssqlTest, EncryptionIsRequiredAndTheCertificateChecked) {
  // A server that refuses encryption.
  Start(fixtures::MssqlSimOptions{});
  auto refused = Open(Fields(), Trusting());
  ASSERT_FALSE(refused.has_value());
  // The login follows the encryption handshake, so no login record means the user name and
  // password were never sent.
  EXPECT_TRUE(Events("login").empty());
  // Another authority's certificate.
  auto o = Encrypted();
  // Replace certificate and key together, as a key only works with its own certificate.
  o.cert = other_.server_cert;
  o.key = other_.server_key;
  Start(o);
  auto foreign = Open(Fields(), Trusting());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(Events("login").empty());
  // The driver only says it could not connect; the error says why.
  EXPECT_THAT(foreign.error().text, HasSubstr("; the server's certificate is refused: "));
  EXPECT_THAT(foreign.error().text, Not(HasSubstr("Secret1!")));
  // A record that says to trust the server's certificate.
  auto f = Fields();
  // Drops the certificate check only. The same foreign server is now accepted, yet the login must
  // still be encrypted. The count of one below also confirms that the refused attempt sent no
  // login.
  f.params.emplace_back("trustservercertificate", "true");
  auto trusted = Open(f, Trusting());
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text;
  auto logins = Events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["encrypted"], true);
}

// The certificate pool given as text (the server's own pool) is trusted as files are.
TEST_F(MssqlTest, APoolGivenAsTextIsTrusted) {
  Start(Encrypted());
  Options pool;
  // Only ca_pem is filled and ca_files stays empty, so the trust can come from the text alone.
  pool.ca_pem = fixtures::ReadFile(certs_.ca_cert);
  auto s = Open(Fields(), pool);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto logins = Events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["encrypted"], true);
  // Same host and port as before but no pool: trust given to one Open must not carry over to the
  // next. The login count stays at one.
  auto none = Open(Fields(), Options{});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().text, HasSubstr("; the server's certificate is refused: "));
  EXPECT_EQ(Events("login").size(), 1u);
}

TEST_F(MssqlTest, EncryptDisableSendsTheLoginInClear) {
  // Covers a server without encryption and one that offers it; even the offer must not bring
  // encryption back.
  for (bool server_offers : {false, true}) {
    SCOPED_TRACE(server_offers);
    Start(server_offers ? Encrypted() : fixtures::MssqlSimOptions{});
    auto f = Fields();
    // Comes after the pair that Fields puts first, and so counts as the record's own parameter.
    f.params.emplace_back("encrypt", "disable");
    auto s = Open(f, Trusting());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_TRUE((*s)->Ping().has_value());
    auto logins = Events("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["encrypted"], false);
  }
}

TEST_F(MssqlTest, OtherParametersNeverReachTheDriver) {
  Start(Encrypted());
  auto f = Fields();
  f.params.emplace_back("Server", "192.0.2.1");
  f.params.emplace_back("encryption", "off");
  f.params.emplace_back("ClientCharset", "ISO-8859-1");
  auto s = Open(f, Trusting());
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto logins = Events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["encrypted"], true);
  auto rows = (*s)->Query("SELECT @p1 AS v", {std::string("\xC3\xA9")});
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  EXPECT_EQ(rows->at(0).at(0), Value("\xC3\xA9"));
}

TEST_F(MssqlTest, TheDriverFileHoldsNoPassword) {
  Start(Encrypted());
  auto s = Open(Fields("sa", "Secret1!"), Trusting());
  ASSERT_TRUE(s.has_value()) << s.error().text;
  const char* path = std::getenv("FREETDSCONF");
  ASSERT_NE(path, nullptr);
  // Read after Open, once the section for this target has been written.
  const std::string content = fixtures::ReadFile(path);
  EXPECT_THAT(content, HasSubstr("check certificate hostname = yes"));
  EXPECT_THAT(content, Not(HasSubstr("Secret1!")));
  // An exact comparison: any extra bit for group or others fails it, and so does a missing owner
  // bit.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(MssqlTest, LoginToASilentServerTimesOut) {
  auto o = Encrypted();
  o.silent = true;
  Start(o);
  Options options = Trusting();
  // Well under the default of 10 seconds, to keep the test short.
  options.login_timeout = std::chrono::seconds(2);
  auto s = Open(Fields(), options);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, datastore::ErrorKind::Connection);
}

TEST_F(MssqlTest, ADelayedStatementEndsAtItsTimeOutAndTheSessionGoesOn) {
  auto o = Encrypted();
  // The server waits 5 seconds and the statement may take 1, so the time-out comes first. Only
  // statements matching delay_match are held back, which lets the Ping at the end answer at once.
  o.delay = std::chrono::milliseconds(5000);
  o.delay_match = "dbo.Items";
  Start(o);
  Options options = Trusting();
  options.statement_timeout = std::chrono::seconds(1);
  auto s = Open(Fields(), options);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto rows = (*s)->Query("SELECT k, name FROM dbo.Items ORDER BY k");
  ASSERT_FALSE(rows.has_value());
  // An attention is the protocol's cancel message. It shows the statement was cancelled on the
  // same connection, which then has to remain usable.
  EXPECT_FALSE(Events("attention").empty());
  EXPECT_TRUE((*s)->Ping().has_value());
}

TEST_F(MssqlTest, TypedNullsArriveWithTheirTypes) {
  Start(Encrypted());
  auto s = Connect();
  ASSERT_TRUE(s);
  const std::vector<std::pair<Type, std::string>> cases = {
      {Type::kVarBinary, "varbinary"}, {Type::kDateTime2, "datetime2"}, {Type::kBigInt, "bigint"}, {Type::kBit, "bit"},
      {Type::kNVarChar, "nvarchar"},
  };
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(name);
    // An untyped NULL would go as nvarchar, so the other types arrive only if the session binds
    // the type it was given.
    auto rows = s->Query("SELECT @p1 AS v", {Null(type)});
    ASSERT_TRUE(rows.has_value()) << rows.error().text;
    EXPECT_TRUE(rows->at(0).at(0).is_null());
    // Records of earlier cases are still there, so the last one belongs to this query.
    auto rpc = Events("rpc");
    ASSERT_FALSE(rpc.empty());
    EXPECT_EQ(rpc.back()["params"][0]["type"], name);
    EXPECT_EQ(rpc.back()["params"][0]["null"], true);
  }
}

TEST_F(MssqlTest, ValuesRoundTrip) {
  Start(Encrypted());
  auto s = Connect();
  ASSERT_TRUE(s);
  std::string long_text;
  // Each round adds 9 bytes of UTF-8 but 4 UTF-16 units, as the emoji takes two. That makes 54,000
  // bytes and 24,000 units, far beyond the 4,000 an nvarchar of fixed limit can hold, so lengths
  // counted in the wrong unit or cut at that limit would show.
  for (int i = 0; i < 6000; ++i) long_text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € and an emoji
  const DateTime utc = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::hours(23) +
                       std::chrono::minutes(59) + std::chrono::seconds(58);
  // What comes back is listed apart from what is sent, since they can differ in type: a bit is
  // read as the integer 0 or 1.
  struct Case {
    std::string name;
    Arg arg;
    std::string type;
    Value want;
  };
  // The edges matter here: 4294967295 would turn into -1 in 32 signed bits, empty bytes must not
  // come back as NULL, and the byte string gives its length because it starts with a zero byte.
  const std::vector<Case> cases = {
      {"bigint max", Arg(INT64_MAX), "bigint", Value(INT64_MAX)},
      {"bigint min", Arg(INT64_MIN), "bigint", Value(INT64_MIN)},
      {"unsigned 32-bit", Arg(std::uint32_t{4294967295u}), "bigint", Value(std::int64_t{4294967295})},
      {"bit on", Bit(true), "bit", Value(std::int64_t{1})},
      {"bit off", Bit(false), "bit", Value(std::int64_t{0})},
      {"long text", Arg(long_text), "nvarchar", Value(long_text)},
      {"empty bytes", Arg(Blob{}), "varbinary", Value(Blob{})},
      {"bytes", Arg(Blob{std::string("\0\xFF\x01", 3)}), "varbinary", Value(Blob{std::string("\0\xFF\x01", 3)})},
      {"utc time", Arg(utc), "datetime2", Value(utc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = s->Query("SELECT @p1 AS v", {c.arg});
    ASSERT_TRUE(rows.has_value()) << rows.error().text;
    EXPECT_EQ(rows->at(0).at(0), c.want);
    EXPECT_EQ(Events("rpc").back()["params"][0]["type"], c.type);
  }
  // A date before 1970, read back as the date alone.
  const DateTime old = std::chrono::sys_days(std::chrono::year(1931) / 5 / 17) + std::chrono::hours(13);
  auto rows = s->Query("SELECT CAST(@p1 AS date) AS d", {old});
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  auto d = rows->at(0).get<DateTime>("d");
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_EQ(**d, DateTime(std::chrono::sys_days(std::chrono::year(1931) / 5 / 17)));
  // A number that does not fit.
  EXPECT_FALSE(s->Query("SELECT @p1 AS v", {std::uint64_t{1} << 63}).has_value());
}

TEST_F(MssqlTest, MarkersAreBoundByNumber) {
  Start(Encrypted());
  auto s = Connect();
  ASSERT_TRUE(s);
  // The values differ in type, so binding them in order of appearance instead of by number would
  // fail both reads.
  auto swapped = s->Query("SELECT @p2 AS a, @p1 AS b", {std::int64_t{1}, std::string("two")});
  ASSERT_TRUE(swapped.has_value()) << swapped.error().text;
  EXPECT_EQ(*swapped->at(0).get<std::string>("a"), "two");
  EXPECT_EQ(*swapped->at(0).get<std::int64_t>("b"), 1);

  std::vector<Arg> ten;
  std::string sql = "SELECT ";
  // Ten markers make sure "@p10" is read as number 10 and not as "@p1" followed by a zero: c10
  // must be 1000, c1 must be 100.
  for (int i = 1; i <= 10; ++i) {
    ten.emplace_back(std::int64_t{i * 100});
    sql += (i > 1 ? ", @p" : "@p") + std::to_string(i) + " AS c" + std::to_string(i);
  }
  auto tenth = s->Query(sql, ten);
  ASSERT_TRUE(tenth.has_value()) << tenth.error().text;
  EXPECT_EQ(*tenth->at(0).get<std::int64_t>("c10"), 1000);
  EXPECT_EQ(*tenth->at(0).get<std::int64_t>("c1"), 100);

  // Only the second "@p1" is a marker, so exactly one value is bound and the quoted one stays
  // text.
  auto literal = s->Query("SELECT '@p1' AS a, @p1 AS b", {std::string("x")});
  ASSERT_TRUE(literal.has_value()) << literal.error().text;
  EXPECT_EQ(*literal->at(0).get<std::string>("a"), "@p1");
  EXPECT_EQ(*literal->at(0).get<std::string>("b"), "x");
}

TEST_F(MssqlTest, ProceduresGiveTheirOutput) {
  Start(Encrypted());
  auto s = Connect();
  ASSERT_TRUE(s);
  // Zero alone would prove little, as the output variable starts there; -1 and 42 show that the
  // procedure's value is read back.
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}}) {
    auto ret = s->Call("dbo.spe_Echo", {{"value", v}});
    ASSERT_TRUE(ret.has_value()) << ret.error().text;
    EXPECT_EQ(*ret, v);
  }
  auto untouched = s->Call("dbo.spe_Nothing", {});
  ASSERT_TRUE(untouched.has_value()) << untouched.error().text;
  EXPECT_EQ(*untouched, 0);
  // The typed NULL has to reach the procedure as varbinary. Sent as nvarchar, it would meet the
  // conversion error that the text argument gets below.
  auto null_bytes = s->Call("dbo.spe_Blob", {{"data", Null(Type::kVarBinary)}});
  ASSERT_TRUE(null_bytes.has_value()) << null_bytes.error().text;
  EXPECT_EQ(*null_bytes, -1);
  auto bytes = s->Call("dbo.spe_Blob", {{"data", Blob{"abc"}}});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_EQ(*bytes, 3);
  auto text = s->Call("dbo.spe_Blob", {{"data", std::string("abc")}});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, 257);
  EXPECT_THAT(text.error().text, HasSubstr("Implicit conversion from data type nvarchar to varbinary"));
  // Procedure and argument names become part of the statement text and cannot be bound as values,
  // so anything but a plain identifier is refused.
  EXPECT_FALSE(s->Call("dbo.x; DROP TABLE t", {}).has_value());
  EXPECT_FALSE(s->Call("dbo.spe_Echo", {{"value = 1, @x", 1}}).has_value());
}

TEST_F(MssqlTest, WritesCountRowsAndUnknownObjectsFail) {
  Start(Encrypted());
  auto s = Connect();
  ASSERT_TRUE(s);
  for (std::int64_t k : {1, 2}) {
    auto r = s->Exec("INSERT INTO dbo.Items (k, name) VALUES (@p1, @p2)", {k, "item " + std::to_string(k)});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->affected_rows, 1u);
  }
  auto gone = s->Exec("DELETE FROM dbo.Items WHERE k = @p1", {std::int64_t{1}});
  ASSERT_TRUE(gone.has_value()) << gone.error().text;
  EXPECT_EQ(gone->affected_rows, 1u);
  // Two rows went in and the one with k = 1 was deleted, so "item 2" alone must remain.
  auto rows = s->Query("SELECT k, name FROM dbo.Items ORDER BY k");
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*rows->at(0).get<std::string>("name"), "item 2");
  auto unknown = s->Query("SELECT a FROM dbo.Nowhere");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, 208);
  EXPECT_THAT(unknown.error().text, HasSubstr("Invalid object name 'dbo.Nowhere'."));
  // A failed statement must leave the session usable.
  EXPECT_TRUE(s->Ping().has_value());
}

TEST_F(MssqlTest, IsqlLogsIn) {
  auto& sim = Start(Encrypted());
  fixtures::TempDir home;  // isql keeps a history file in the home folder
  auto r = fixtures::Run("isql",
                         {"-b", "-k",
                          "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(sim.port()) +
                              ";UID=sa;PWD=Secret1!;TDS_Version=7.4;Encryption=require"},
                         {.input = "SELECT 1\n", .env = {"HOME=" + home.path().string()}, .merge_stderr = true});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("1 rows fetched"));
}

TEST(Markers, RewriteSkipsQuotesAndComments) {
  struct Case {
    std::string in, out;
    std::vector<std::size_t> order;
  };
  // Markers count from 1 but order holds indexes from 0, so "@p2, @p1" gives {1, 0}. A doubled
  // quote does not end a literal, a line comment ends at its line break, and "@@p1", "@p1x" and
  // "x@p1" are not markers because of the characters next to them.
  const std::vector<Case> cases = {
      {"SELECT @p2, @p1", "SELECT ?, ?", {1, 0}},
      {"SELECT '@p1', [@p1], \"@p1\", @p1", "SELECT '@p1', [@p1], \"@p1\", ?", {0}},
      {"SELECT 'it''s @p1' -- @p1\n, @p1 /* @p2 */", "SELECT 'it''s @p1' -- @p1\n, ? /* @p2 */", {0}},
      {"SELECT @@p1, @p1x, x@p1, @P1", "SELECT @@p1, @p1x, x@p1, ?", {0}},
      {"SELECT @p10", "SELECT ?", {9}},
  };
  for (const Case& c : cases) {
    auto p = RewriteMarkers(c.in, 10);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().text;
    EXPECT_EQ(p->sql, c.out);
    EXPECT_EQ(p->order, c.order);
  }
  // With two arguments, @p3 is beyond the end and @p0 is below the first number. An unclosed quote
  // or comment is an error too, not text running to the end.
  for (const std::string bad : {"SELECT @p3", "SELECT @p0", "SELECT 'open", "SELECT /* open"}) {
    EXPECT_FALSE(RewriteMarkers(bad, 2).has_value()) << bad;
  }
}

TEST(ConnectionText, ValuesAreBareOrBraced) {
  // A closing brace inside a value is not doubled: "x}" becomes "{x}};". The value therefore ends
  // at the first "};", which is why one that holds this pair cannot be written at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "PWD=plain;"}, {"a;b", "PWD={a;b};"}, {" x", "PWD={ x};"},
      {"x}", "PWD={x}};"},     {"{x", "PWD={{x};"},   {"", "PWD=;"},
  };
  for (const auto& [in, out] : cases) {
    auto v = ConnectionValue("PWD", in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, out);
  }
  EXPECT_FALSE(ConnectionValue("PWD", "a};b").has_value());
}

}  // namespace
}  // namespace mssql
