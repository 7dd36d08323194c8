/*
 * Checks the pieces that stores are built on: the shared error values, the default answers of
 * Unimplemented, and the opening of a store through a registered connector. Errors are compared by
 * identity with Is and by wording with text, which are separate properties. The connector tests
 * register a lambda for the life of a ScopedConnector, call Open or OpenDatabase inside that
 * scope, and look at what the lambda received or at the error that came back. The registry is
 * shared by the process, so a test must leave its scope before it expects a driver to be unknown
 * again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Rurivuruz/model/tag.pb.h"
#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "pkg/sync/connector.h"
#include "pkg/sync/data.h"
#include "pkg/sync/error.h"

namespace syncer {
namespace {

TEST(Errors, TheSharedValuesKeepTheirIdentityAndNothingElseHasIt) {
  // A copy still counts as the shared value, so a caller may store or return it and test it later
  // with Is.
  const Error copy = NotSupported();
  EXPECT_TRUE(copy.Is(NotSupported()));
  EXPECT_EQ(copy.text(), "not suported");
  EXPECT_EQ(NotImplemented().text(), "not implemented");
  EXPECT_TRUE(NotImplemented().Is(NotImplemented()));

  EXPECT_FALSE(Error("not suported").Is(NotSupported()));  // the same text is another value
  EXPECT_FALSE(NotImplemented().Is(NotSupported()));
  // Wrapping puts the operation in front of the text and gives a new value, so code that needs to
  // recognise NotSupported must test before it wraps.
  const Error wrapped = NotSupported().Wrap("SetDevice");
  EXPECT_EQ(wrapped.text(), "SetDevice: not suported");
  EXPECT_FALSE(wrapped.Is(NotSupported()));
}

// Reduces a Result of some record type, or a Status, to its error alone, so that operations with
// different return types fit one function type in the table below.
template <class R>
std::optional<Error> error_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(Unimplemented, EveryShapeOfOperationAnswersNotImplementedAndNoRecord) {
  Unimplemented data;
  Rurove::model::Query q;
  q.set_limit(500000);
  Rurivuruz::model::Tag card;
  card.set_number("1234");
  // One or more operations for each form of argument list: an id, a query, a record, a code with a
  // card, and a record with an id. The lambdas capture by reference, so data, q and card must
  // outlive the table.
  const std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> cases = {
      {"DeleteUser", [&] { return error_of(data.DeleteUser(1)); }},
      {"ExpireUser", [&] { return error_of(data.ExpireUser(1)); }},
      {"DeleteSoftUserGroup", [&] { return error_of(data.DeleteSoftUserGroup(1)); }},
      {"GetUsers", [&] { return error_of(data.GetUsers(q)); }},
      {"GetEntityAccessLevels", [&] { return error_of(data.GetEntityAccessLevels(q)); }},
      {"SetUserGroup", [&] { return error_of(data.SetUserGroup({})); }},
      {"SetEntityAccessLevel", [&] { return error_of(data.SetEntityAccessLevel({})); }},
      {"SetIdentificationCard", [&] { return error_of(data.SetIdentificationCard("C1", card)); }},
      {"UpdateAccessLevel", [&] { return error_of(data.UpdateAccessLevel({}, 3)); }},
      {"UpdateUserPhoto", [&] { return error_of(data.UpdateUserPhoto({}, 3)); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    auto err = call();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(NotImplemented()));
  }
  EXPECT_EQ(data.Type(), "");
}

// A store that answers its kind and records what it was opened with.
class StandIn : public Unimplemented {
 public:
  // Keeps the connection it was given, which lets a test check that Open passed it through
  // unchanged.
  explicit StandIn(Connection c) : opened_with(std::move(c)) {}
  std::string Type() const override { return std::string(kUnidirectional); }
  Connection opened_with;
};

// Sets the driver in two places, on the connection itself and in its fields. A test below changes
// only the first to see which one Open goes by.
Connection sqlserver(std::string dsn) {
  Connection c;
  c.driver = "sqlserver";
  c.dsn = std::move(dsn);
  c.fields.driver = "sqlserver";
  c.fields.host = "h";
  return c;
}

TEST(Connectors, OpenReachesTheConnectorOfTheDriverAndNoOther) {
  {
    // No connector is registered at this point, so the error names the driver that was looked up.
    auto none = Open(sqlserver("sqlserver://h"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "cannot open database: no connector for driver \"sqlserver\"");
  }
  // Declared outside the scope because it is checked again after the connector is gone.
  int calls = 0;
  {
    ScopedConnector scoped("sqlserver", [&](const Connection& c) -> Result<std::unique_ptr<Data>> {
      ++calls;
      return std::make_unique<StandIn>(c);
    });
    auto opened = Open(sqlserver("sqlserver://h:1433?database=x"));
    ASSERT_TRUE(opened) << opened.error().text();
    // The cast succeeds only if Open hands back the connector's own object and not one wrapped
    // around it.
    auto* standin = dynamic_cast<StandIn*>(opened->get());
    ASSERT_NE(standin, nullptr);
    EXPECT_EQ(standin->Type(), "unidirectional");
    EXPECT_EQ(standin->opened_with.dsn, "sqlserver://h:1433?database=x");
    EXPECT_EQ(standin->opened_with.fields.host, "h");

    Connection other = sqlserver("x");
    // The fields still say sqlserver, yet Open fails and the count stays at 1: the lookup uses the
    // connection's own driver.
    other.driver = "mysql";
    EXPECT_FALSE(Open(other));
    EXPECT_EQ(calls, 1);
  }
  // The scope put back what was there before: nothing.
  EXPECT_FALSE(Open(sqlserver("sqlserver://h")));
  // A count still at 1 shows that the failed Open did not reach the removed lambda.
  EXPECT_EQ(calls, 1);
}

TEST(Connectors, AConnectorsFailureComesBackAsItsOwnAndANullConnectionIsRefused) {
  {
    ScopedConnector scoped("sqlserver", [](const Connection&) -> Result<std::unique_ptr<Data>> {
      return std::unexpected(Error("dial tcp: refused").Wrap("connection is not available"));
    });
    auto r = Open(sqlserver("d"));
    ASSERT_FALSE(r);
    // The text is exactly what the connector built, with no prefix added by Open.
    EXPECT_EQ(r.error().text(), "connection is not available: dial tcp: refused");
  }
  {
    ScopedConnector scoped("sqlserver",
                           [](const Connection&) -> Result<std::unique_ptr<Data>> { return std::unique_ptr<Data>(); });
    // Here the connector reports success but holds a null pointer. Open turns that into an error,
    // so a caller that got a result need not check for null.
    auto r = Open(sqlserver("d"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot open database: the connector gave no connection");
  }
}

// A driver's text keeps every word of its own; only the password's place in a connection
// string it echoes is masked, however short the password.
TEST(Connectors, OnlyThePasswordsOwnPlaceIsMaskedInAnOpenFailure) {
  // The password in the database record, the text the driver fails with, and that text as the
  // caller should see it.
  struct Case {
    std::string password, echoed, want;
  };
  // A password is masked where it stands as one: after "sync:" up to "@" or the end, or as the
  // value of PWD or password. The x in "expired" and the "pass" in "passive" stay. A braced value
  // keeps its braces, and its semicolon does not end it. In "sync:pwx@h" the value is pwx, not pw,
  // so nothing is masked.
  const std::vector<Case> cases = {
      {"x", "Timeout expired", "Timeout expired"},
      {"x", "login failed for sync:x", "login failed for sync:*****"},
      {"x", "sqlserver://sync:x@h:1433 refused; x marks the spot",
       "sqlserver://sync:*****@h:1433 refused; x marks the spot"},
      {"ex", "DRIVER={FreeTDS};UID=sync;PWD=ex;SERVERNAME=rurove-1 (expired)",
       "DRIVER={FreeTDS};UID=sync;PWD=*****;SERVERNAME=rurove-1 (expired)"},
      {"a;b", "UID=sync;PWD={a;b};", "UID=sync;PWD={*****};"},
      {"pass", "password=pass; passive mode", "password=*****; passive mode"},
      {"pw", "sync:pwx@h", "sync:pwx@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoed);
    // The lambda ignores the connection and fails with the case's text, so the result depends only
    // on the password and that text.
    ScopedConnector scoped("sqlserver", [&](const Connection&) -> Result<std::unique_ptr<Data>> {
      return std::unexpected(Error(c.echoed).Wrap("connection is not available"));
    });
    Rurove::model::Database record;
    record.set_type(Rurove::model::MSSQL);
    record.set_host("h");
    record.set_username("sync");
    record.set_password(c.password);
    // Goes through OpenDatabase because it takes the record that holds the password. A record of
    // type MSSQL must reach the connector registered as sqlserver.
    auto r = OpenDatabase(record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection is not available: " + c.want);
  }
}

}  // namespace
}  // namespace syncer
