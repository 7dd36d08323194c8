/*
 * Table and property tests for the texts and fields built from a connection record. The helper
 * record() fills a Database message from plain arguments, and each test hands such a message to
 * FormatDSN, MaskedDSN or ConnectionFields and compares the result with literal values. The
 * numeric type picks the form: 1 SQLite, 2 MySQL, 3 SQL Server, 4 Oracle, and another number gives
 * an empty driver name. The expected strings are the exact texts, down to a trailing "&", so a
 * change of parameter order or punctuation fails here.
 */
#include "internal/pkg/dsn/dsn.h"

#include <gtest/gtest.h>

#include "Rurove/model/database.pb.h"

namespace dsn {
namespace {

using Rurove::model::Database;

// The type is a plain int so that a case can pass a number outside the enum, such as 42. Own
// parameters are separated by ";" in the record, and id and code get fixed values that the
// expected texts do not contain.
Database record(int type, std::string host, std::uint32_t port, std::string database, std::string user,
                std::string password, std::string params = "") {
  Database d;
  d.set_type(static_cast<Rurove::model::DatabaseType>(type));
  d.set_host(std::move(host));
  d.set_port(port);
  d.set_database(std::move(database));
  d.set_username(std::move(user));
  d.set_password(std::move(password));
  d.set_params(std::move(params));
  d.set_id(7);
  d.set_code("c");
  return d;
}

TEST(FormatDSN, Texts) {
  struct Case {
    const char* name;
    Database in;
    FormatedDSN want;
  };
  // Expected values stand in the order driver, database, dsn_conn, dsn. The last case shows how
  // items are joined: ";a=1;;" splits into "", "a=1", "" and "", which gives "&a=1&&" after the
  // "?". Oracle has no fixed parameters, so with an empty list its text has no "?" at all.
  const Case cases[] = {
      {"sqlite", record(1, "h", 5, "/data/f.db", "u", "p"), {"sqlite3", "/data/f.db", "", "/data/f.db?_fk=true&"}},
      {"sqlite with own params",
       record(1, "", 0, "f.db", "", "", "_busy_timeout=100"),
       {"sqlite3", "f.db", "", "f.db?_fk=true&_busy_timeout=100"}},
      {"mysql",
       record(2, "h", 3306, "d", "u", "p"),
       {"mysql", "d", "u:p@tcp(h:3306)", "u:p@tcp(h:3306)/d?multiStatements=true&parseTime=true&"}},
      {"mysql without host",
       record(2, "", 3306, "d", "u", "p"),
       {"mysql", "d", "u:p@tcp", "u:p@tcp/d?multiStatements=true&parseTime=true&"}},
      {"mysql with own params",
       record(2, "h", 3306, "d", "u", "p", "charset=utf8mb4;loc=Local"),
       {"mysql", "d", "u:p@tcp(h:3306)",
        "u:p@tcp(h:3306)/d?multiStatements=true&parseTime=true&charset=utf8mb4&loc=Local"}},
      {"mysql, no user",
       record(2, "db", 3306, "x", "", ""),
       {"mysql", "x", "tcp(db:3306)", "tcp(db:3306)/x?multiStatements=true&parseTime=true&"}},
      {"mysql, password without user is left out",
       record(2, "h", 1, "d", "", "p"),
       {"mysql", "d", "tcp(h:1)", "tcp(h:1)/d?multiStatements=true&parseTime=true&"}},
      {"mysql, user without password",
       record(2, "h", 3306, "d", "u", ""),
       {"mysql", "d", "u@tcp(h:3306)", "u@tcp(h:3306)/d?multiStatements=true&parseTime=true&"}},
      {"mysql, port 0",
       record(2, "h", 0, "d", "u", "p"),
       {"mysql", "d", "u:p@tcp(h)", "u:p@tcp(h)/d?multiStatements=true&parseTime=true&"}},
      {"mysql, no database",
       record(2, "h", 0, "", "u", "p"),
       {"mysql", "", "u:p@tcp(h)", "u:p@tcp(h)?multiStatements=true&parseTime=true&"}},
      {"sql server with instance",
       record(3, "h/i", 1433, "d", "u", "p"),
       {"sqlserver", "d", "sqlserver://u:p@h:1433/i", "sqlserver://u:p@h:1433/i?database=d&encrypt=disable&"}},
      {"sql server, further pieces dropped",
       record(3, "h/i/x", 1433, "d", "u", "p"),
       {"sqlserver", "d", "sqlserver://u:p@h:1433/i", "sqlserver://u:p@h:1433/i?database=d&encrypt=disable&"}},
      {"sql server without instance",
       record(3, "h", 1433, "d", "u", "p"),
       {"sqlserver", "d", "sqlserver://u:p@h:1433", "sqlserver://u:p@h:1433?database=d&encrypt=disable&"}},
      {"sql server, no user, port 0",
       record(3, "h/inst", 0, "x", "", ""),
       {"sqlserver", "x", "sqlserver://h/inst", "sqlserver://h/inst?database=x&encrypt=disable&"}},
      {"oracle", record(4, "h", 1521, "d", "u", "p"), {"goracle", "d", "u/p@h:1521", "u/p@h:1521/d"}},
      {"oracle with params",
       record(4, "h", 1521, "d", "u", "p", "a=1;b=2"),
       {"goracle", "d", "u/p@h:1521", "u/p@h:1521/d?a=1&b=2"}},
      {"unknown type", record(0, "h", 9, "d", "u", "p"), {"", "d", "u:p@h:9", "u:p@h:9/d"}},
      {"type outside the list", record(42, "h", 0, "", "", ""), {"", "", "h", "h"}},
      {"empty items are written", record(4, "h", 0, "d", "", "", ";a=1;;"), {"goracle", "d", "h", "h/d?&a=1&&"}},
  };
  for (const auto& c : cases) {
    const Database before = c.in;
    EXPECT_EQ(FormatDSN(c.in), c.want) << c.name;
    // Comparing the serialized bytes covers every field of the record at once, not just those the
    // text uses.
    EXPECT_EQ(c.in.SerializeAsString(), before.SerializeAsString()) << c.name << ": record changed";
  }
}

// A fixed parameter that found its way back into the record would show up as a second "_fk=true"
// in the later text.
TEST(FormatDSN, SameRecordTwiceGivesTheSameText) {
  const Database d = record(1, "", 0, "f.db", "", "");
  EXPECT_EQ(FormatDSN(d), FormatDSN(d));
  EXPECT_EQ(FormatDSN(d).dsn, "f.db?_fk=true&");
}

TEST(FormatDSN, MaskedFormHidesThePassword) {
  // Passwords holding the text's own delimiters: the masked form is built, not cut out.
  for (const std::string password : {"Pw1", "s3cr@t/?;&x", "a:b@c", "tcp(evil:1)/x?timeout=1s&"}) {
    // SQLite is left out because its text carries no password to mask.
    for (int type : {2, 3, 4, 0}) {
      const Database d = record(type, "h/i", 3306, "d", "u", password);
      const FormatedDSN plain = FormatDSN(d), masked = MaskedDSN(d);
      EXPECT_EQ(masked.dsn.find(password), std::string::npos) << masked.dsn;
      EXPECT_EQ(masked.dsn_conn.find(password), std::string::npos) << masked.dsn_conn;
      std::string want = plain.dsn;
      want.replace(want.find(password), password.size(), kPasswordMask);
      EXPECT_EQ(masked.dsn, want);
      EXPECT_EQ(masked.driver, plain.driver);
      EXPECT_EQ(masked.database, plain.database);
    }
  }
  // Without a password no mask is written, and without a user neither password nor mask appears,
  // so the masked text does not suggest a password that is not there.
  EXPECT_EQ(MaskedDSN(record(2, "h", 1, "d", "u", "")).dsn, "u@tcp(h:1)/d?multiStatements=true&parseTime=true&");
  EXPECT_EQ(MaskedDSN(record(2, "h", 1, "d", "", "p")).dsn, "tcp(h:1)/d?multiStatements=true&parseTime=true&");
}

// User name and password hold delimiters and must come out unchanged. In the parameters the empty
// item between ";;" disappears, and "x", which has no "=", becomes a name with an empty value.
TEST(ConnectionFields, FieldsAsTheTextDescribesThem) {
  Fields f = ConnectionFields(record(3, "h/i/x", 1433, "d", "u@x", "p/?&;", "app name=a b;;x"));
  EXPECT_EQ(f.driver, "sqlserver");
  EXPECT_EQ(f.host, "h");
  EXPECT_EQ(f.instance, "i");
  EXPECT_EQ(f.port, 1433u);
  EXPECT_EQ(f.database, "d");
  EXPECT_EQ(f.username, "u@x");
  EXPECT_EQ(f.password, "p/?&;");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(f.params, (std::vector<P>{{"database", "d"}, {"encrypt", "disable"}, {"app name", "a b"}, {"x", ""}}));

  f = ConnectionFields(record(2, "db", 3306, "x", "", ""));
  EXPECT_EQ(f.driver, "mysql");
  EXPECT_EQ(f.params, (std::vector<P>{{"multiStatements", "true"}, {"parseTime", "true"}}));
  f = ConnectionFields(record(1, "", 0, "/a/b.db", "", ""));
  EXPECT_EQ(f.database, "/a/b.db");
  EXPECT_EQ(f.params, (std::vector<P>{{"_fk", "true"}}));
}

}  // namespace
}  // namespace dsn
