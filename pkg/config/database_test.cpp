/*
 * Follows the way from the [database] section to an open store, first piece by piece and then
 * through the real program. The early tests decode the section, try the limits of the cache size
 * and place the SQLite file. The OpenStore tests use stores of their own on temporary SQLite
 * files, on a loopback port that refuses connections, and on a MySQL server where one is
 * available. The last group writes an app.toml into a fresh folder, runs the program there and
 * judges it by exit code, output, log and files.
 */
#include "pkg/config/database.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Rurove/model/database.pb.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/config.h"
#include "pkg/config/reader.h"
#include "pkg/config/tls.h"
#include "pkg/version/version.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using Rurove::model::Database;

// Reads the bytes unchanged. A file that cannot be opened gives an empty text and no error, so a
// check that something is absent from it means little unless another check finds something
// present.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Database mysqlRecord(std::string host, std::uint32_t port, std::string database, std::string user, std::string password,
                     std::string params = "") {
  Database d;
  d.set_type(Rurove::model::MYSQL);
  d.set_host(std::move(host));
  d.set_port(port);
  d.set_database(std::move(database));
  d.set_username(std::move(user));
  d.set_password(std::move(password));
  d.set_params(std::move(params));
  return d;
}

// A loopback port that refuses connections: bound, never listening, held while in use.
class ClosedPort {
 public:
  // Port 0 in the zeroed address asks the system for a free port, and getsockname tells which one
  // it gave. As long as the socket stays bound, no other process can easily take the port and
  // start answering on it.
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::uint32_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint32_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------

TEST(ReadDatabase, Section) {
  struct Case {
    const char* name;
    std::string toml;
    int type;
    std::uint32_t port;
    std::string database;
  };
  // A quoted and a bare port both end up as a number. In the last case there is no [database]
  // section, which is a success with type 0, port 0 and an empty name, and not an error.
  const Case cases[] = {
      {"port as text", "[database]\ntype = 2\nport = \"3307\"\ndatabase = \"x\"", 2, 3307, "x"},
      {"port as number", "[database]\ntype = 1\nport = 3308", 1, 3308, ""},
      {"keys in any case", "[DATABASE]\nTYPE = 2\nDatabase = \"y\"", 2, 0, "y"},
      {"no section", "[server]\naddress = \"x\"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    // A new reader for each case, because Merge adds to what a reader already holds.
    Reader reader;
    ASSERT_TRUE(reader.Merge(c.toml, "test")) << c.name;
    auto record = ReadDatabase(reader);
    ASSERT_TRUE(record) << c.name << ": " << record.error().text;
    EXPECT_EQ(record->type(), c.type) << c.name;
    EXPECT_EQ(record->port(), c.port) << c.name;
    EXPECT_EQ(record->database(), c.database) << c.name;
  }

  Reader all;
  ASSERT_TRUE(
      all.Merge("[database]\ntype = 2\nhost = \"h\"\nport = \"1\"\ndatabase = \"d\"\nusername = \"u\"\n"
                "password = \"p@/?\"\nparams = \"a=1\"",
                "test"));
  auto record = ReadDatabase(all);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host(), "h");
  EXPECT_EQ(record->username(), "u");
  // The characters that separate the parts of a connection text are ordinary ones in the record.
  EXPECT_EQ(record->password(), "p@/?");
  EXPECT_EQ(record->params(), "a=1");

  // The merge takes the text as it is; that it is no number comes out only when the section is
  // decoded.
  Reader bad;
  ASSERT_TRUE(bad.Merge("[database]\nport = \"x\"", "test"));
  auto failed = ReadDatabase(bad);
  ASSERT_FALSE(failed);
  // The message does not name the section. SetDatabase puts "cannot unmarshal database" in front
  // of it.
  EXPECT_EQ(failed.error().text, "cannot decode \"port\": text \"x\" is not an unsigned 32-bit integer");
}

TEST(ReadCacheMib, TheBuiltInDefaultAndItsBounds) {
  // The default box can be looked up only after the boxes are loaded.
  ASSERT_TRUE(LoadBoxes());
  Reader defaults;
  ASSERT_TRUE(defaults.Merge(*GetConfigBox("default").Find("conf/app.toml"), "default"));
  auto mib = ReadCacheMib(defaults);
  ASSERT_TRUE(mib) << mib.error().text;
  // The built-in layer sets 16 MiB, unlike a configuration without the key, which gives 0 in the
  // table below.
  EXPECT_EQ(*mib, 16);
  struct Case {
    std::string toml;
    std::int64_t want;  // -1: refused
  };
  // The limits themselves are allowed: 0 and 1048576 pass, while -1 and 1048577, one step outside
  // on either side, are refused. The first case leaves the key out. A want of -1 can mark refusal
  // because no accepted size is negative.
  const Case cases[] = {{"", 0},
                        {"cache_mib = 0", 0},
                        {"cache_mib = 1048576", 1048576},
                        {"cache_mib = -1", -1},
                        {"cache_mib = 1048577", -1}};
  {
    // The full message is compared once, here; the loop after it looks only for the name of the
    // key.
    Reader reader;
    ASSERT_TRUE(reader.Merge("[database]\ncache_mib = 1048577", "test"));
    auto got = ReadCacheMib(reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "database.cache_mib must be 0 or more, at most 1048576");
  }
  for (const auto& c : cases) {
    Reader reader;
    ASSERT_TRUE(reader.Merge("[database]\n" + c.toml, "test"));
    auto got = ReadCacheMib(reader);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.toml;
      EXPECT_THAT(got.error().text, ::testing::HasSubstr("database.cache_mib")) << c.toml;
    } else {
      ASSERT_TRUE(got) << c.toml << ": " << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(StoreRecord, SQLiteFileGoesIntoTheDataFolder) {
  struct Case {
    std::string database, want;
  };
  // The ending is added before the path is tidied: "sub/./x" becomes "sub/./x.db" and then
  // "sub/x.db". An empty name leaves just the ending, which gives a file called ".db".
  const Case cases[] = {
      {"rurove", "/srv/data/rurove.db"},
      {"/abs/store", "/srv/data/abs/store.db"},  // joined, not replaced
      {"sub/./x", "/srv/data/sub/x.db"},
      {"", "/srv/data/.db"},
  };
  for (const auto& c : cases) {
    Database configured;
    configured.set_type(Rurove::model::SQLITE3);
    configured.set_database(c.database);
    EXPECT_EQ(StoreRecord(configured, "/srv/data").database(), c.want) << c.database;
    EXPECT_EQ(configured.database(), c.database) << "the record given is not changed";
  }
  const Database mysql = mysqlRecord("h", 1, "rurove", "u", "p");
  // Comparing the serialised records covers all their fields at once: a MySQL database name is no
  // file name, so nothing may change.
  EXPECT_EQ(StoreRecord(mysql, "/srv/data").SerializeAsString(), mysql.SerializeAsString());
}

// ---------------------------------------------------------------------------------------------
// Stores of the test's own (the process-wide one can be opened only once)

std::uint32_t storedVersion(datastore::Store& store) {
  // max() over an empty table still returns one row, holding NULL. That is why the value is
  // unwrapped twice below, once for the read and once for NULL; if either has nothing, the result
  // is 0.
  auto row = store.db().QueryRow("SELECT max(db) AS db FROM version");
  EXPECT_TRUE(row) << row.error().text;
  if (!row) return 0;
  auto db = row->get<std::uint32_t>("db");
  return db && *db ? **db : 0;
}

TEST(OpenStore, SQLiteReachesTheLastStepOnce) {
  const fixtures::TempDir tmp("database_test");
  const fs::path& dir = tmp.path();
  Database configured;
  configured.set_type(Rurove::model::SQLITE3);
  configured.set_database("rurove");
  const Database record = StoreRecord(configured, dir.string());
  {
    // The inner block closes this store before the next one opens the same file.
    datastore::Store store;
    auto opened = OpenStore(store, record);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(store.formated_dsn().dsn, (dir / "rurove.db").string() + "?_fk=true&");
    EXPECT_EQ(storedVersion(store), datastore::update::LastStep(datastore::Dialect::SQLite));
    // If the lowest and the highest app number both equal this build's, then so do all rows in
    // between. The row count is kept to compare with after the second start-up.
    auto app = store.db().QueryRow("SELECT min(app) AS lo, max(app) AS hi, count(*) AS n FROM version");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->required<std::uint32_t>("lo").value(), version::GetAppVersion().version_number());
    EXPECT_EQ(app->required<std::uint32_t>("hi").value(), version::GetAppVersion().version_number());
    const auto rows = app->required<std::int64_t>("n").value();

    // A second start-up on the same texts only brings the store up to date.
    ASSERT_TRUE(OpenStore(store, record));
    auto again = store.db().QueryRow("SELECT count(*) AS n FROM version");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->required<std::int64_t>("n").value(), rows);
  }
  {
    // A new store object on the existing file: this time Open does run, on a schema that is
    // already at the last step.
    datastore::Store reopened;
    ASSERT_TRUE(OpenStore(reopened, record));
    EXPECT_EQ(storedVersion(reopened), datastore::update::LastStep(datastore::Dialect::SQLite));
  }
}

TEST(OpenStore, TheCacheSettingSizesEverySQLiteConnection) {
  const fixtures::TempDir tmp("database_test");
  Database configured;
  configured.set_type(Rurove::model::SQLITE3);
  configured.set_database("rurove");
  const Database record = StoreRecord(configured, tmp.path().string());
  // 0 leaves SQLite's own 2,000 KiB; a size in MiB is each connection's, in KiB.
  for (const auto& [mib, pragma] : {std::pair<std::int64_t, std::int64_t>{0, -2000}, {3, -3072}}) {
    datastore::Store store;
    ASSERT_TRUE(OpenStore(store, record, mib));
    // Two connections at once: the second is a new one, set up the same way.
    auto tx = store.db().Begin();
    ASSERT_TRUE(tx) << tx.error().text;
    // The transaction and the pool share the base Executor, so one loop body can question both.
    // The casts give the two list elements the same type, which the braces require.
    for (datastore::Executor* on :
         {static_cast<datastore::Executor*>(&*tx), static_cast<datastore::Executor*>(&store.db())}) {
      auto row = on->QueryRow("PRAGMA cache_size");
      ASSERT_TRUE(row) << row.error().text;
      EXPECT_EQ(row->at(0).as_int64(), pragma) << mib;
    }
  }
}

TEST(OpenStore, RefusedBeforeTheStore) {
  // Only what cannot stand where the store puts it: a MySQL database name goes into the DDL
  // that creates the database, and an option needs a value its driver can read.
  struct Case {
    const char* name;
    Database record;
    std::string want;
  };
  Database sqlite;
  sqlite.set_type(Rurove::model::SQLITE3);
  sqlite.set_database("/tmp/x.db");
  // An option of an SQLite record goes through the same parsing as MySQL's. The file named above
  // is not created, because the refusal comes before the store is opened.
  sqlite.set_params("_busy_timeout=-1");
  // "d?timeout=1s" fails on its "?" and "=", the empty name on being empty. The other two have
  // acceptable names and fail on the value of an option.
  const Case cases[] = {
      {"database with options", mysqlRecord("h", 1, "d?timeout=1s", "u", "pw"),
       "cannot format DSN: the database name \"d?timeout=1s\" must be letters, digits, \"_\" or \"$\""},
      {"empty database", mysqlRecord("h", 1, "", "u", "pw"), "cannot format DSN: the database name \"\""},
      {"connect timeout that is no duration", mysqlRecord("h", 1, "d", "u", "pw", "timeout=soon"),
       "cannot format DSN: option \"timeout\": bad duration \"soon\""},
      {"sqlite busy timeout below zero", sqlite,
       "cannot format DSN: option \"_busy_timeout\": \"-1\" is not a number of milliseconds"},
  };
  for (const auto& c : cases) {
    datastore::Store store;
    auto opened = OpenStore(store, c.record);
    ASSERT_FALSE(opened) << c.name;
    // For the empty name only the first part of the message is given, so the comparison covers the
    // length of want and no more.
    EXPECT_EQ(opened.error().text.substr(0, c.want.size()), c.want) << c.name << ": " << opened.error().text;
    // No database handle exists afterwards, which shows that the error arose while the parameters
    // were built and not from an attempt to open.
    EXPECT_FALSE(static_cast<bool>(store.db())) << c.name;
  }
}

TEST(OpenStore, FieldsReachTheServerAsTheyAre) {
  // Values that a connection text would read as another user, server, database or option:
  // each goes to the driver as its own field, so every attempt still goes to the configured
  // address (which refuses it) and names the user as configured.
  ClosedPort closed;
  // The address that every error below must show, with the port the closed socket was given.
  const std::string at = "@tcp(127.0.0.1:" + std::to_string(closed.port()) + ")/";
  struct Case {
    const char* name;
    Database record;
  };
  // The record without a host has to arrive at the same loopback address as the others, since the
  // loop looks for one address in all cases.
  const Case cases[] = {
      {"user name with a colon", mysqlRecord("127.0.0.1", closed.port(), "rurove", "a:b", "pw")},
      {"user name with an address", mysqlRecord("127.0.0.1", closed.port(), "rurove", "u@tcp(evil:1)/x?", "pw")},
      {"no host, password with ) then /", mysqlRecord("", closed.port(), "rurove", "u", "x)/y")},
      {"password with every delimiter", mysqlRecord("127.0.0.1", closed.port(), "rurove", "root", "s3cr@t/?;&x)")},
      {"parameters with a slash and a parenthesis",
       mysqlRecord("127.0.0.1", closed.port(), "rurove", "u", "pw", "loc=Europe/Berlin;charset=a)b")},
  };
  for (const auto& c : cases) {
    datastore::Store store;
    auto opened = OpenStore(store, c.record);
    ASSERT_FALSE(opened) << c.name;
    const std::string& text = opened.error().text;
    // The prefix includes the database name, so it also shows that no part of a user name or
    // password was taken for the database.
    EXPECT_EQ(text.rfind("cannot open database: cannot ensure database: cannot ensure database rurove with driver "
                         "mysql: mysql connection is not available: ",
                         0),
              0u)
        << c.name << ": " << text;
    // The user name has to appear whole in front of the mask: for "a:b" the text is "a:b:*****"
    // followed by the address.
    EXPECT_NE(text.find(c.record.username() + ":*****" + at), std::string::npos) << c.name << ": " << text;
    // The password may not occur anywhere in the message. For the cases that use "pw" this means
    // that the wording of the error cannot contain these two letters either.
    EXPECT_EQ(text.find(c.record.password()), std::string::npos) << c.name << ": " << text;
  }
}

TEST(OpenStore, SQLiteFileNameIsTakenAsItIs) {
  const fixtures::TempDir tmp("database_test");
  const fs::path& dir = tmp.path();
  // Names that look like a file followed by options. Read that way, the ones with mode=memory
  // would name a database in memory and leave no file on disk.
  for (const std::string name : {"we?ird&name", "x?mode=memory", "file:y?cache=shared&mode=memory"}) {
    Database configured;
    configured.set_type(Rurove::model::SQLITE3);
    configured.set_database(name);
    const Database record = StoreRecord(configured, dir.string());
    {
      // Closed at the end of the block, so the second store further down reads what was really
      // written to the file.
      datastore::Store store;
      auto opened = OpenStore(store, record);
      ASSERT_TRUE(opened) << name << ": " << opened.error().text;
    }
    EXPECT_TRUE(fs::is_regular_file(dir / (name + ".db"))) << name;
    // The name up to the "?", for example "we" for the first one, is the file that would appear if
    // the rest were taken for options.
    EXPECT_FALSE(fs::exists(dir / name.substr(0, name.find('?')))) << name;
    // The file holds the store: a second start finds it at the last step.
    datastore::Store again;
    ASSERT_TRUE(OpenStore(again, record)) << name;
    EXPECT_EQ(storedVersion(again), datastore::update::LastStep(datastore::Dialect::SQLite)) << name;
  }
}

TEST(OpenStore, DriversTheStoreDoesNotServe) {
  // storeParams passes these types on without looking at their options, so the refusal comes from
  // the store and starts with "cannot open database", not with "cannot format DSN".
  for (auto type : {Rurove::model::UNKNOWN_DatabaseType, Rurove::model::MSSQL, Rurove::model::ORACLE}) {
    Database record = mysqlRecord("h", 1, "d", "u", "pw");
    record.set_type(type);
    datastore::Store store;
    auto opened = OpenStore(store, record);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text.rfind("cannot open database: cannot ensure database: ", 0), 0u)
        << opened.error().text;
    // The trailing "d" is the database name from the record.
    EXPECT_NE(opened.error().text.find(" is not a compatible database d"), std::string::npos) << opened.error().text;
  }
}

TEST(OpenStore, UnreachableMariaDBHidesThePassword) {
  ClosedPort closed;
  const std::string password = "s3cr@t/?;&x";
  datastore::Store store;
  auto opened = OpenStore(store, mysqlRecord("127.0.0.1", closed.port(), "rurove", "root", password));
  ASSERT_FALSE(opened);
  const std::string& text = opened.error().text;
  EXPECT_EQ(text.rfind("cannot open database: cannot ensure database: ", 0), 0u) << text;
  EXPECT_NE(text.find("root:*****@tcp(127.0.0.1:" + std::to_string(closed.port()) + ")"), std::string::npos) << text;
  // Searches for the part of the password before its first delimiter. That also finds a password
  // that was cut at the "@" and shown only in part.
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
}

TEST(OpenStore, MariaDBReachesTheLastStep) {
  // Ends the test as skipped where there is no such server to test with.
  DATASTORE_SKIP_UNLESS_AVAILABLE(datastore::testing::Backend::MySQL);
  auto reserved = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::MySQL);
  ASSERT_TRUE(reserved) << reserved.error().text;
  // "user:password@tcp(host:port)/", as the test server's connection text is given.
  const std::string& server = reserved->server_dsn();
  // The user ends at the first colon, the port starts after the last one, and the last "@tcp(" is
  // taken because a password may contain "@". In "root:pw@tcp(db:3306)/" these are at 4, 14 and 7.
  const std::size_t at = server.rfind("@tcp(");
  const std::size_t colon = server.find(':');
  const std::size_t portColon = server.rfind(':');
  ASSERT_TRUE(at != std::string::npos && colon < at && portColon > at) << server;
  // With those positions the host is the 14 - 7 - 5 = 2 characters from 12, "db", and the password
  // the 7 - 4 - 1 = 2 characters from 5. stoul reads "3306)/" and stops at the parenthesis.
  Database record = mysqlRecord(
      server.substr(at + 5, portColon - at - 5), static_cast<std::uint32_t>(std::stoul(server.substr(portColon + 1))),
      reserved->database(), server.substr(0, colon), server.substr(colon + 1, at - colon - 1));
  datastore::Store store;
  auto opened = OpenStore(store, record);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(storedVersion(store), datastore::update::LastStep(datastore::Dialect::MySQL));
  // The second call takes the path for a store that is already open, here with the MySQL driver.
  ASSERT_TRUE(OpenStore(store, record));
}

TEST(OpenStore, MariaDBLoginWithDelimitersReachesTheLastStep) {
  DATASTORE_SKIP_UNLESS_AVAILABLE(datastore::testing::Backend::MySQL);
  auto reserved = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::MySQL);
  ASSERT_TRUE(reserved) << reserved.error().text;
  // A user of this database only, whose name and password hold what a connection text is
  // made of.
  const std::string suffix = reserved->database().substr(reserved->database().rfind('_') + 1);
  // Accounts belong to the server and not to one database, so the ending of the reserved
  // database's name is added to keep this user apart from those of other runs.
  auto login = reserved->AddUser("u:@/?" + suffix, "p@/?;&)w:rd");
  ASSERT_TRUE(login) << login.error().text;
  const datastore::ConnectParams& server = reserved->server_params();
  // Takes the server's host and port as separate values, so unlike the test before it this one
  // does not have to take a connection text apart.
  const Database record = mysqlRecord(server.host, server.port, reserved->database(), login->user, login->password);
  datastore::Store store;
  auto opened = OpenStore(store, record);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(storedVersion(store), datastore::update::LastStep(datastore::Dialect::MySQL));
  // Asks the server which account it matched. The answer shows that the name arrived there whole,
  // with its delimiters; the part after the last "@" is the host pattern, where "%" stands for any
  // host.
  auto who = store.db().QueryRow("SELECT CURRENT_USER() AS u");
  ASSERT_TRUE(who) << who.error().text;
  EXPECT_EQ(who->required<std::string>("u").value_or(""), login->user + "@%");
  ASSERT_TRUE(OpenStore(store, record));
}

// ---------------------------------------------------------------------------------------------
// The real program in a fresh working folder: `rurove version` runs the whole start-up.

class StartUpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start-up creates the brand's own folders before the working folder's file moves them;
    // without the rights for that no command gets past start-up.
    ASSERT_TRUE(LoadBoxes());
    Reader reader;
    ASSERT_TRUE(reader.Merge(*GetConfigBox(Brand).Find("conf/app.toml"), "brand"));
    PathSettings paths;
    // Skipping in SetUp also keeps the test body from running. The trial uses the brand layer
    // alone, since those are the folders in question.
    if (!ConfigPaths(reader, paths)) GTEST_SKIP() << "cannot create the brand's folders here";
  }

  // app.toml in the working folder: every folder inside it, then `extra`.
  void configure(std::string_view extra) {
    // The subfolders carry the names of the keys, so the certificate is later found under sslCert
    // and the database under data. Because the text starts inside the [path] table, extra has to
    // open a section of its own. The stream closes when the function returns, before the program
    // is run.
    std::ofstream out(dir_ / "app.toml");
    out << "[path." << Platform << "]\n";
    for (const char* key : {"config", "sslCert", "sslKey", "log", "data"})
      out << key << " = \"" << (dir_ / key).string() << "\"\n";
    out << extra;
  }

  // The program in the working folder, without input.
  fixtures::RunResult run(const std::vector<std::string>& args) {
    // The program finds its app.toml through the working folder, so the child process is started
    // in dir_.
    return fixtures::Run(RUROVE_BINARY, args, {.cwd = dir_});
  }

  // Gives an empty text when the program ended before it wrote a log. The tests also put it into
  // their failure messages.
  std::string logFile() const { return slurp(dir_ / "log" / "error.log"); }

  fixtures::TempDir tmp_{"startup_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(StartUpProgram, FreshFolderGetsItsStoreAndCertificatePair) {
  configure("");
  auto got = run({"version"});
  // On failure the output, the error output and the log are all printed, because a start-up error
  // may be in any of them.
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
  EXPECT_NE(got.out.find("version: " + version::GetAppVersion().version()), std::string::npos) << got.out;

  // The configuration written here has no [database] section, so both the type and the file name
  // come from the built-in layers.
  const fs::path db = dir_ / "data" / "rurove.db";
  ASSERT_TRUE(fs::exists(db));
  const fs::path cert = dir_ / "sslCert" / kLocalhostCertFile, key = dir_ / "sslKey" / kLocalhostKeyFile;
  ASSERT_TRUE(fs::exists(cert));
  ASSERT_TRUE(fs::exists(key));
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits. 0600 means that the
  // owner may read and write the private key and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opens the file through a pool of its own, which is closed again on return, so the test does
  // not hold the database open while the program runs a second time. The pair holds the highest
  // schema step and the number of version rows.
  auto versions = [&]() -> std::pair<std::int64_t, std::int64_t> {
    auto pool = datastore::open("sqlite3", db.string());
    EXPECT_TRUE(pool) << pool.error().text;
    auto row = pool->QueryRow("SELECT max(db) AS db, count(*) AS n FROM version");
    EXPECT_TRUE(row) << row.error().text;
    return {row->required<std::int64_t>("db").value(), row->required<std::int64_t>("n").value()};
  };
  const auto first = versions();
  EXPECT_EQ(first.first, datastore::update::LastStep(datastore::Dialect::SQLite));

  // The next start uses the same pair and finds nothing to do in the store.
  const std::string certText = slurp(cert), keyText = slurp(key);
  got = run({"version"});
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err << logFile();
  // A newly generated pair would have other bytes, so equal contents show that the files were
  // reused.
  EXPECT_EQ(slurp(cert), certText);
  EXPECT_EQ(slurp(key), keyText);
  // Both numbers must be the same: an added row would mean that a step had run again.
  EXPECT_EQ(versions(), first);
}

TEST_F(StartUpProgram, BothListenersOffStopsBeforeTheStore) {
  // The texts are quoted because an unquoted boolean is dropped in the merge, and https would then
  // stay on.
  configure("[server.http]\nenable = \"false\"\n[server.https]\nenable = \"false\"\n");
  auto got = run({"version"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_NE(logFile().find("initConfig.NewContext error: must have http or https enabled"), std::string::npos)
      << got.out << logFile();
  // With start-up failed, the command itself must not have run.
  EXPECT_EQ(got.out.find("version: "), std::string::npos) << got.out;
  EXPECT_TRUE(fs::exists(dir_ / "sslCert" / kLocalhostCertFile)) << "the certificates are read first";
  // Together with the certificate check above this fixes the order of start-up: certificate files,
  // then the check of the listeners, then the store.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "rurove.db"));
}

TEST_F(StartUpProgram, UnreachableMariaDBEndsWithTheErrorChain) {
  ClosedPort closed;
  const std::string password = "s3cr@t/?;&x";
  // The password contains neither a double quote nor a backslash, so it can stand in a TOML string
  // without escapes.
  configure("[database]\ntype = 2\nhost = \"127.0.0.1\"\nport = \"" + std::to_string(closed.port()) +
            "\"\ndatabase = \"rurove\"\nusername = \"root\"\npassword = \"" + password + "\"\n");
  // Debug output is wanted here because OpenStore writes its connection line at that level. The
  // search for the password at the end of the test then covers that line as well.
  auto got = run({"version", "--terminal", "--level", "Debug"});
  EXPECT_EQ(got.exit_code, 1);
  // Each level puts its own words in front: "cannot open database" comes from OpenStore,
  // "setDatabase error" and the part before it from the callers above, and what follows it from
  // the store.
  const std::string chain =
      "initConfig.NewContext error: setDatabase error: cannot open database: cannot ensure database: "
      "cannot ensure database rurove with driver mysql: ";
  // Read once, after the program has ended, so that all the checks below look at the same text.
  const std::string logText = logFile();
  EXPECT_NE(logText.find(chain), std::string::npos) << logText;
  EXPECT_NE(got.out.find(chain), std::string::npos) << got.out;
  EXPECT_NE(logText.find("root:*****@tcp(127.0.0.1:" + std::to_string(closed.port()) + ")"), std::string::npos)
      << logText;
  EXPECT_EQ(got.out.find("version: "), std::string::npos) << got.out;
  // Not in the debug lines either.
  for (const std::string* text : std::initializer_list<const std::string*>{&got.out, &got.err, &logText})
    EXPECT_EQ(text->find("s3cr"), std::string::npos) << *text;
}

}  // namespace
}  // namespace config
