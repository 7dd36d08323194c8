// The five plugin record services through the real dispatcher, gateway and store (both
// dialects), over REST and gRPC: the frame's shared answers, the raw rows with their passwords,
// the synchronisation run, and the connection tests against real servers (SQLite files, the
// test MariaDB, mssql-sim).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/authz.h"
#include "api/record/testing.h"
#include "api/services.h"
#include "datastore/configuration.h"
#include "datastore/secret.h"
#include "datastore/user.h"
#include "pkg/plugins/vez/vez.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"
#include "pkg/sync/testing.h"
#include "tests/fixtures/mssql_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::record::testing {
namespace {

namespace fs = std::filesystem;
namespace rm = Rurove::model;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// gRPC status numbers. REST answers are compared with the same numbers, so one expectation serves
// both ways of calling.
constexpr int kOk = 0, kNotFound = 5, kInvalid = 3, kDenied = 7, kInternal = 13;
// Put into the connection records and then searched for in answers and in the log, so it has to be
// a text that nothing else would print.
constexpr char kPassword[] = "Pl-ugin-S3cret";

// The fields are the route below /api/v1/, the gRPC service name, and the singular and plural from
// which method names are built: here SetConfiguration and GetConfigurations.
const RecordService kConfigurations{"configurations", "Rurove.api.configurations.Configurations", "Configuration",
                                    "Configurations"};
const RecordService kSyncs{"plugins/syncs", "Rurove.api.syncs.Syncs", "Sync", "Syncs"};
const RecordService kDuvivuv{"plugins/duvivuv/databases", "Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases",
                             "DuvivuvDatabase", "DuvivuvDatabases"};
const RecordService kMigrations{"plugins/duvivuv/migrations", "Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations",
                                "DuvivuvMigration", "DuvivuvMigrations"};
const RecordService kVez{"plugins/vez/databases", "Rurove.api.databases.VezDBs", "VezDB", "VezDBs"};

// What the tests expect of one service. `extra` is the gRPC name of its additional method and
// `suffix` the last path segment of the same call over REST. An empty `extra` means there is no
// such call, and the loops skip it.
struct Svc {
  RecordService s;
  std::string not_found, extra, suffix;
  bool empty_writes;  // create and update answer "{}"
  json record;        // a record of the kind, without code
};
// The order matters: tests take the syncs as kAll[1] and the three connection services as kAll[2]
// to kAll[4]. Add a new service at the end, or correct those indexes.
const Svc kAll[] = {
    {kConfigurations, "Configuration not found", "", "", false, {{"type", "PLUGIN_SAP"}, {"data", "x"}}},
    {kSyncs, "synchronization not found", "SynchronizeSync", "sync", true, {{"source", 999999}, {"target", 999999}}},
    {kDuvivuv, "Databases not found", "TestDuvivuvDatabase", "test", false, {{"type", "MYSQL"}, {"host", "h"}}},
    {kMigrations, "Migrations not found", "TestDuvivuvMigration", "test", false, {{"type", "MYSQL"}, {"host", "h"}}},
    {kVez, "Vez database not found", "TestVezDB", "test", true, {{"type", "MSSQL"}, {"host", "h"}}},
};

// A list query that gets every row (a list without a limit gets none).
const json kAllRows = {{"limit", 100}};

// Takes the record by value, so the shared one in kAll keeps having no code.
json With(json record, const std::string& code) {
  record["code"] = code;
  return record;
}

// The tests act through the API and check through the store: Rows reads the table directly, and
// Connection writes a row without passing through a service. This way a wrong answer and a wrong
// row can be told apart.
class PluginServices : public ServiceTest {
 protected:
  // The connector is registered once for the suite. Its login limit of three seconds bounds the
  // wait on the silent port, which the connection tests try once for each of three services.
  static void SetUpTestSuite() {
    mssql::Options quick;
    quick.login_timeout = std::chrono::seconds(3);
    ASSERT_TRUE(vez::Register(quick));
  }
  // The registration is not tied to a fixture object, so it is replaced by a null connector once
  // the suite is done.
  static void TearDownTestSuite() { syncer::RegisterConnector("sqlserver", nullptr); }

  // Rows of the configuration table as id|code|type|mode|data.
  std::vector<std::string> Rows() {
    // Ordering by id makes two snapshots comparable line by line. A failed query comes back as one
    // line holding the error text, so a check for an empty table fails instead of passing by
    // mistake.
    auto rows = Db().Query("SELECT id, code, type, mode, data FROM configuration ORDER BY id");
    std::vector<std::string> out;
    if (!rows) return {rows.error().text};
    for (const auto& r : *rows) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const auto& v = r.at(i);
        // A blob is taken as its bare bytes and other values through DebugString, which quotes
        // text. A line therefore looks like 7|"one"|50|0|{"code":"one"}, and its id is what stands
        // before the first bar.
        line += (i ? "|" : "") + (v.type() == datastore::Value::Type::Blob ? v.as_blob().bytes : v.DebugString());
      }
      out.push_back(line);
    }
    return out;
  }
  // Stores a connection of the kind that belongs to the service. A service other than Vez or
  // Duvivuv databases falls through to the migrations, so pass one of the three connection
  // services only.
  std::uint32_t Connection(const RecordService& s, rm::Database d) {
    datastore::Result<rm::Database> r =
        s.service == kVez.service       ? datastore::CreateOrUpdateVezDB(Db(), d, std::nullopt)
        : s.service == kDuvivuv.service ? datastore::CreateOrUpdateDuvivuvDatabase(Db(), d, std::nullopt)
                                        : datastore::CreateOrUpdateDuvivuvMigration(Db(), d, std::nullopt);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. On failure the caller gets id 0 and the test goes on, already
    // marked as failed.
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->id() : 0;
  }
  // Calls the additional method of a service. Over gRPC the id travels in the request, over REST
  // in the path, with a GET and no body. Use it only where `extra` is set.
  Answer Extra(Via via, const Svc& s, std::uint32_t id, std::uint32_t user = 1) {
    if (via == Via::Grpc) return GrpcJson("/" + s.s.service + "/" + s.extra, {{"id", id}}, TokenOf(user));
    return RestJson("GET", "/api/v1/" + s.s.route + "/" + std::to_string(id) + "/" + s.suffix, "", TokenOf(user));
  }

  // A fatal failure or a skip in the base only leaves the base's own SetUp, so it has to be asked
  // about here before going on. The key file lies in the directory of this test, since GoogleTest
  // builds a new fixture object for each test.
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(datastore::SetSecretKey("", (dir_.path() / "secret.key").string()));
  }
  // The secret key is set through a free function and not held by the fixture, so it must be
  // cleared here or it would still be set after the test.
  void TearDown() override {
    datastore::ClearSecretKey();
    ServiceTest::TearDown();
  }

  // Holds the key file, the SQLite files and the data of the simulated servers. The servers are
  // locals of the test bodies, so they are gone before this directory is destroyed.
  fixtures::TempDir dir_{"plugins-case"};
};

// --- The frame, over the five services ---

TEST_P(PluginServices, MissingIdsAnswerTheirTextsAndADeleteSucceeds) {
  // The table is empty, so 4242 is missing for every service. The update carries a complete
  // record, which leaves the missing row as the only reason to refuse it.
  for (const Via via : kVias) {
    for (const Svc& s : kAll) {
      SCOPED_TRACE(std::string(Name(via)) + " " + s.s.service);
      const Answer get = GetOne(via, s.s, 4242);
      EXPECT_EQ(get.code, kNotFound) << get;
      EXPECT_EQ(get.message, s.not_found);
      const Answer update = Update(via, s.s, 4242, With(s.record, "u"));
      EXPECT_EQ(update.code, kNotFound) << update;
      EXPECT_EQ(update.message, s.not_found);
      const Answer remove = Delete(via, s.s, 4242);
      EXPECT_EQ(remove.code, kOk) << remove;
      EXPECT_EQ(remove.body, json::object());
      if (!s.extra.empty()) {
        const Answer extra = Extra(via, s, 4242);
        EXPECT_EQ(extra.code, kNotFound) << extra;
        // The synchronisation run has a not-found text of its own, "Sync not found", while get and
        // update of the same service say "synchronization not found".
        EXPECT_EQ(extra.message, s.s.service == kSyncs.service ? "Sync not found" : s.not_found);
      }
    }
  }
  // An update of a missing id must not have created the row.
  EXPECT_TRUE(Rows().empty());
}

// A typed service sees the rows of its own kind only: a delete of another kind's row answers
// as its get does, and the row stays.
TEST_P(PluginServices, ATypedDeleteOfAnotherKindsRowIsNotFoundAndTheRowStays) {
  for (const Svc& owner : kAll) {
    // The configurations service is left out as owner and as visitor because it works on the raw
    // rows of the other kinds: other tests here delete connections through it.
    if (owner.s.service == kConfigurations.service) continue;
    SCOPED_TRACE("a row of " + owner.s.service);
    ASSERT_EQ(Create(Via::Rest, owner.s, With(owner.record, "theirs")).code, kOk);
    const auto stored = Rows();
    ASSERT_EQ(stored.size(), 1u);
    // The id is cut from the stored line, because the create call of some services answers "{}"
    // and tells no id.
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(stored[0].substr(0, stored[0].find('|'))));
    for (const Svc& s : kAll) {
      if (s.s.service == owner.s.service || s.s.service == kConfigurations.service) continue;
      for (const Via via : kVias) {
        SCOPED_TRACE(std::string(Name(via)) + " " + s.s.service);
        const Answer get = GetOne(via, s.s, id);
        EXPECT_EQ(get.code, kNotFound) << get;
        const Answer remove = Delete(via, s.s, id);
        EXPECT_EQ(remove.code, kNotFound) << remove;
        EXPECT_EQ(remove.message, s.not_found);
      }
    }
    // Whole lines are compared, so a refused delete that still changed the row would show up as
    // well.
    EXPECT_EQ(Rows(), stored);
    ASSERT_EQ(Delete(Via::Rest, owner.s, id).code, kOk);
    EXPECT_TRUE(Rows().empty());
  }
}

// 0x10 is 16 and 010 is octal for 8. No such rows exist, so "not found" on the get and success on
// the delete show that the id was parsed; a parse error would give the invalid code instead.
TEST_P(PluginServices, PathIdsReadAsIntegerLiterals) {
  for (const Svc& s : kAll) {
    SCOPED_TRACE(s.s.service);
    const std::string base = "/api/v1/" + s.s.route + "/";
    const Answer hex = RestJson("GET", base + "0x10");
    EXPECT_EQ(hex.code, kNotFound) << hex;
    const Answer octal = RestJson("DELETE", base + "010");
    EXPECT_EQ(octal.code, kOk) << octal;
    // 4294967296 is 2^32, one more than the largest 32-bit id, so it must be refused and not
    // wrapped round to 0.
    for (const std::string bad : {"4294967296", "abc"}) {
      const Answer a = RestJson("GET", base + bad);
      EXPECT_EQ(a.code, kInvalid) << a;
      EXPECT_THAT(a.message, StartsWith("type mismatch, parameter: id, error: parsing \"" + bad + "\": ")) << a;
    }
  }
}

// An empty body is no record; "{}" is a record of defaults. A body's id is not the row's.
TEST_P(PluginServices, AnEmptyBodyIsNoRecordAndABodyIdIsIgnored) {
  for (const Svc& s : kAll) {
    SCOPED_TRACE(s.s.service);
    const std::string route = "/api/v1/" + s.s.route;
    for (const auto& [method, target] : {std::pair{"POST", route}, std::pair{"PUT", route + "/4242"}}) {
      const Answer a = RestJson(method, target, "");
      // Only the configurations look the row up before they ask for data, so their PUT to 4242
      // answers "not found". The others set update_without_data_looks_up to false and complain
      // about the data first. `method` is a plain C string, hence the std::string for the
      // comparison.
      EXPECT_EQ(a.code, s.s.service == kConfigurations.service && std::string(method) == "PUT" ? kNotFound : kInternal)
          << method << a;
      if (a.code == kInternal) EXPECT_EQ(a.message, "the request has no data");
    }
    const Answer none = GrpcJson("/" + s.s.service + "/Set" + s.s.kind, json::object());
    EXPECT_EQ(none.code, kInternal) << none;
    EXPECT_TRUE(Rows().empty());

    Answer defaults = RestJson("POST", route, "{}");
    ASSERT_EQ(defaults.code, kOk) << defaults;
    const auto stored = Rows();
    ASSERT_EQ(stored.size(), 1u);
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(stored[0].substr(0, stored[0].find('|'))));
    // "{}" makes a row in every service, but those with empty_writes do not say which, so the id
    // in the answer can be checked only for the rest.
    if (s.empty_writes) {
      EXPECT_EQ(defaults.body, json::object());
    } else {
      EXPECT_EQ(defaults.body["data"]["id"], id);
    }
    ASSERT_EQ(Delete(Via::Rest, s.s, id).code, kOk);

    // The 5 in the body must not become the row's id. If ids count up without reuse, the rows made
    // here get 2, 4, 6, 8 and 10; one more create before the loop would make them 3, 5 and so on,
    // and the check below would fail by coincidence.
    json with_id = With(s.record, "C1");
    with_id["id"] = 5;
    ASSERT_EQ(Create(Via::Rest, s.s, with_id).code, kOk);
    Answer listed = List(Via::Rest, s.s, kAllRows);
    ASSERT_EQ(listed.code, kOk) << listed;
    ASSERT_EQ(listed.body.value("total", 0), 1) << listed;
    // Stops the test before data[0] is read from an answer that has no rows.
    ASSERT_TRUE(listed.body["data"].is_array() && !listed.body["data"].empty()) << listed;
    const auto new_id = listed.body["data"][0].value("id", 0u);
    EXPECT_NE(new_id, 5u);
    const Answer renamed = Update(Via::Grpc, s.s, new_id, With(s.record, "C2"));
    EXPECT_EQ(renamed.code, kOk) << renamed;
    EXPECT_EQ(GetOne(Via::Grpc, s.s, new_id).body["data"]["code"], "C2");
    ASSERT_EQ(Delete(Via::Grpc, s.s, new_id).code, kOk);
  }
}

// One synchronisation takes the code, and then each service, the synchronisations included, is
// refused the same code. The kinds share one table, so tests that store several records must give
// them different codes.
TEST_P(PluginServices, ACodeIsUniqueOverEveryKind) {
  ASSERT_EQ(Create(Via::Rest, kSyncs, With(kAll[1].record, "shared")).code, kOk);
  for (const Svc& s : kAll) {
    SCOPED_TRACE(s.s.service);
    const Answer a = Create(Via::Grpc, s.s, With(s.record, "shared"));
    EXPECT_EQ(a.code, kInternal) << a;
    // Only the beginning of the text is fixed here; what follows it is left open, as the test runs
    // on both database dialects.
    EXPECT_THAT(a.message, HasSubstr("cannot create configuration: "));
  }
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_P(PluginServices, OnlyTheRightsOfTheTableReachThem) {
  const std::uint32_t viewer = Person("viewer", 3);
  // A Vez row is there, but for the other typed services this id is not one of theirs. That they
  // still answer "denied" and not "not found" shows that rights are checked before the row is
  // looked up.
  const std::uint32_t id = Connection(kVez, [] {
    rm::Database d;
    d.set_code("v");
    return d;
  }());
  for (const Via via : kVias) {
    for (const Svc& s : kAll) {
      SCOPED_TRACE(std::string(Name(via)) + " " + s.s.service);
      std::vector<Answer> refused = {List(via, s.s, json::object(), viewer), GetOne(via, s.s, id, viewer),
                                     Create(via, s.s, With(s.record, "x"), viewer),
                                     Update(via, s.s, id, With(s.record, "x"), viewer), Delete(via, s.s, id, viewer)};
      if (!s.extra.empty()) refused.push_back(Extra(via, s, id, viewer));
      for (const Answer& a : refused) EXPECT_EQ(a.code, kDenied) << a;
      // The same list call succeeds for the default user, so the refusals above come from the
      // viewer's rights and not from the request.
      EXPECT_EQ(List(via, s.s, kAllRows).code, kOk);
    }
  }
  EXPECT_EQ(Rows().size(), 1u);
}

// --- Configurations ---

TEST_P(PluginServices, TheLocalRowComesWithTheModeFilterText) {
  for (const auto& [code, mode] :
       {std::pair{"t1", "DATA_TARGET"}, std::pair{"t2", "DATA_TARGET"}, std::pair{"s1", "DATA_SOURCE"}}) {
    ASSERT_EQ(Create(Via::Rest, kConfigurations, {{"code", code}, {"type", "PLUGIN_SAP"}, {"mode", mode}}).code, kOk);
  }
  for (const Via via : kVias) {
    SCOPED_TRACE(Name(via));
    // The filter keeps the two DATA_TARGET rows and drops s1. The Local row is then added after
    // them, which makes a total of 3 from a table where only 2 rows match.
    const Answer local =
        List(via, kConfigurations, {{"filter", R"([{"property":"mode","value":"102"}])"}, {"limit", 10}});
    ASSERT_EQ(local.code, kOk) << local;
    EXPECT_EQ(local.body["total"], 3);
    ASSERT_EQ(local.body["data"].size(), 3u);
    EXPECT_EQ(local.body["data"][2]["id"], 999999);
    EXPECT_EQ(local.body["data"][2]["code"], "Local");
    EXPECT_EQ(local.body["data"][2]["type"], "INTERNAL");
    EXPECT_EQ(local.body["data"][2]["mode"], "DATA_SOURCE_TARGET");
    // The same condition sent as structured `filters` gives the 2 stored rows alone: the Local row
    // comes only with the text form.
    const Answer listed = GrpcJson("/" + kConfigurations.service + "/GetConfigurations",
                                   {{"filters", {{{"property", "mode"}, {"value", "102"}}}}});
    EXPECT_EQ(listed.body["total"], 2) << listed;
    // The Local row exists in that list only and has no row in the table, so reading it by its id
    // finds nothing.
    EXPECT_EQ(GetOne(via, kConfigurations, 999999).message, "Configuration not found");
    // `data` is not accepted as a property to filter on; the list fails instead of ignoring the
    // condition.
    const Answer on_data = List(via, kConfigurations, {{"filter", R"([{"property":"data","value":"x"}])"}});
    EXPECT_EQ(on_data.code, kInternal) << on_data;
  }
}

TEST_P(PluginServices, ConnectionPasswordsNeverLeaveAndStayWithTheirServer) {
  for (const auto& [type, s] : {std::pair{"PLUGIN_VEZ", kVez}, std::pair{"PLUGIN_DUVIVUV", kDuvivuv},
                                std::pair{"PLUGIN_DUVIVUV_MIGRATION", kMigrations}}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(Rows().empty());
    // This is the content of the data column as text, in which the database type is a number. The
    // typed services take and give the name, such as MYSQL.
    const json data = {{"type", 2}, {"code", "db"}, {"host", "h1"}, {"port", 3306}, {"password", kPassword}};
    const Answer created = Create(Via::Rest, kConfigurations, {{"code", "db"}, {"type", type}, {"data", data.dump()}});
    ASSERT_EQ(created.code, kOk) << created;
    const std::uint32_t id = created.body["data"]["id"];
    // Reads through the datastore, since the answers of the API never show the password. The three
    // getters match the three kinds of connection.
    auto stored_password = [&] {
      rm::Database d = s.service == kVez.service       ? *datastore::GetVezDB(Db(), id)
                       : s.service == kDuvivuv.service ? *datastore::GetDuvivuvDatabase(Db(), id)
                                                       : *datastore::GetDuvivuvMigration(Db(), id);
      return d.password();
    };
    EXPECT_EQ(stored_password(), kPassword);
    // Raw rows carry no password at all (sealed or not); typed records an empty one.
    for (const Answer& a : {created, GetOne(Via::Rest, kConfigurations, id), GetOne(Via::Grpc, kConfigurations, id),
                            List(Via::Rest, kConfigurations, kAllRows)}) {
      EXPECT_EQ(a.code, kOk) << a;
      // A get answers one object and a list an array, so both are brought to an array. The
      // conditional yields a new json value, and binding it to the reference keeps it alive for
      // the loop.
      const json& rows = a.body["data"].is_array() ? a.body["data"] : json::array({a.body["data"]});
      for (const json& row : rows) EXPECT_THAT(row["data"].get<std::string>(), Not(HasSubstr("password"))) << a;
    }
    for (const Answer& a : {GetOne(Via::Rest, s, id), List(Via::Grpc, s, kAllRows)}) {
      EXPECT_EQ(a.code, kOk) << a;
      const json& rows = a.body["data"].is_array() ? a.body["data"] : json::array({a.body["data"]});
      // A missing key and an empty string count the same here.
      for (const json& row : rows) EXPECT_EQ(row.value("password", ""), "") << a;
    }
    // Raw and typed edits: an empty password keeps the stored one for the same server only.
    json same = data;
    // With no password in the data and only the database name changed, the server is still the
    // same, so the stored password must survive the raw edit.
    same.erase("password");
    same["database"] = "other";
    ASSERT_EQ(Update(Via::Rest, kConfigurations, id, {{"code", "db"}, {"type", type}, {"data", same.dump()}}).code,
              kOk);
    EXPECT_EQ(stored_password(), kPassword);
    ASSERT_EQ(Update(Via::Grpc, s, id, {{"code", "db"}, {"type", "MYSQL"}, {"host", "h1"}, {"port", 3306}}).code, kOk);
    EXPECT_EQ(stored_password(), kPassword);
    ASSERT_EQ(Update(Via::Rest, s, id,
                     {{"code", "db"}, {"type", "MYSQL"}, {"host", "h1"}, {"port", 3306}, {"password", "new"}})
                  .code,
              kOk);
    EXPECT_EQ(stored_password(), "new");
    // The host goes from h1 to h2 with no password given, so "new" is dropped and not carried over
    // to the other server.
    ASSERT_EQ(Update(Via::Rest, s, id, {{"code", "db"}, {"type", "MYSQL"}, {"host", "h2"}, {"port", 3306}}).code, kOk);
    EXPECT_EQ(stored_password(), "");
    ASSERT_EQ(Update(Via::Rest, s, id, {{"code", "db"}, {"type", "MYSQL"}, {"host", "h2"}, {"password", "p"}}).code,
              kOk);
    // The same rule through the raw row: the password "p" was set for h2, and the move to h3
    // without one must leave it empty.
    same["host"] = "h3";
    ASSERT_EQ(Update(Via::Rest, kConfigurations, id, {{"code", "db"}, {"type", type}, {"data", same.dump()}}).code,
              kOk);
    EXPECT_EQ(stored_password(), "");
    // The next kind uses the code "db" again and starts by checking that the table is empty.
    ASSERT_EQ(Delete(Via::Rest, kConfigurations, id).code, kOk);
  }
}

// The stored password goes only where it went before: an edit that turns the encryption off or
// stops the certificate check drops it, as a new host does, through every connection service
// and the raw rows alike.
TEST_P(PluginServices, AnEditThatWeakensOrChangesTheLoginsProtectionDropsThePassword) {
  // Each case edits the params from `before` to `after` without sending a password. Going back
  // from a weaker setting drops it too, so the change itself counts, not its direction. A
  // different letter case of the same setting is no change, and neither is a parameter that has
  // nothing to do with the login's protection.
  const struct {
    std::string before, after;
    bool kept;
  } cases[] = {
      {"", "encrypt=disable", false},
      {"", "trustservercertificate=true", false},
      {"", "TrustServerCertificate=TRUE", false},
      {"encrypt=disable", "", false},
      {"trustservercertificate=true", "", false},
      {"encrypt=disable", "Encrypt=Disable", true},
      {"", "app=reports", true},
  };
  for (const auto& [type, s] : {std::pair{"PLUGIN_VEZ", kVez}, std::pair{"PLUGIN_DUVIVUV", kDuvivuv},
                                std::pair{"PLUGIN_DUVIVUV_MIGRATION", kMigrations}}) {
    for (const bool raw : {false, true}) {
      // Three services, two ways of editing and seven cases make 42 rounds. Each stores a fresh
      // row under the same code, so the delete at the end of the round is needed for the next one.
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(type) + (raw ? " raw " : " typed ") + "\"" + c.before + "\" -> \"" + c.after + "\"");
        rm::Database d;
        d.set_type(rm::MSSQL);
        d.set_code("db");
        d.set_host("h1");
        d.set_port(1433);
        d.set_username("sa");
        d.set_password(kPassword);
        d.set_params(c.before);
        const std::uint32_t id = Connection(s, d);
        const json edit = {{"code", "db"}, {"type", "MSSQL"},  {"host", "h1"},
                           {"port", 1433}, {"username", "sa"}, {"params", c.after}};
        json data = edit;
        data["type"] = 3;  // the stored form
        const Answer a =
            raw ? Update(Via::Rest, kConfigurations, id, {{"code", "db"}, {"type", type}, {"data", data.dump()}})
                : Update(Via::Rest, s, id, edit);
        ASSERT_EQ(a.code, kOk) << a;
        rm::Database now = s.service == kVez.service       ? *datastore::GetVezDB(Db(), id)
                           : s.service == kDuvivuv.service ? *datastore::GetDuvivuvDatabase(Db(), id)
                                                           : *datastore::GetDuvivuvMigration(Db(), id);
        // The edit itself is accepted in every case and its params are stored; only the password
        // may be lost.
        EXPECT_EQ(now.params(), c.after);
        EXPECT_EQ(now.password(), c.kept ? kPassword : "");
        ASSERT_EQ(Delete(Via::Rest, kConfigurations, id).code, kOk);
      }
    }
  }
}

// --- Syncs ---
// --- Syncs ---

TEST_P(PluginServices, DefinitionsAreStoredInTheirRecordFormAndRun) {
  const Answer created =
      Create(Via::Rest, kSyncs,
             {{"code", "one"}, {"direction", "ONE_WAY"}, {"source", 999999}, {"target", 999999}, {"enabled", false}});
  ASSERT_EQ(created.code, kOk) << created;
  EXPECT_EQ(created.body, json::object());
  ASSERT_EQ(Create(Via::Grpc, kSyncs, {{"code", "bare"}}).code, kOk);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Values equal to their default are left out of the stored text: `enabled` was sent as false and
  // does not appear, and the second row keeps nothing but its code. ONE_WAY is stored as the
  // number 1.
  EXPECT_THAT(rows[0], HasSubstr(R"(|"one"|50|0|{"code":"one","direction":1,"source":999999,"target":999999})"));
  EXPECT_THAT(rows[1], HasSubstr(R"(|"bare"|50|0|{"code":"bare"})"));
  const Answer listed = List(Via::Rest, kSyncs, kAllRows);
  ASSERT_EQ(listed.body["total"], 2) << listed;
  EXPECT_EQ(listed.body["data"][0]["direction"], "ONE_WAY");
  // Relies on the list giving the rows in the order they were created.
  const std::uint32_t one = listed.body["data"][0]["id"], bare = listed.body["data"][1]["id"];

  const Svc& syncs = kAll[1];
  for (const Via via : kVias) {
    SCOPED_TRACE(Name(via));
    const Answer ran = Extra(via, syncs, one);  // disabled, and run all the same
    EXPECT_EQ(ran.code, kOk) << ran;
    EXPECT_EQ(ran.body, json::object());
    // The definition is found but names no source, so the failure comes from the run itself. The
    // "Sync Data: " in front, added by the service, tells it from a missing definition.
    const Answer no_source = Extra(via, syncs, bare);
    EXPECT_EQ(no_source.code, kNotFound) << no_source;
    EXPECT_EQ(no_source.message, "Sync Data: Source not found");
  }
  // The connection's id is a real row of the same table but of another kind, so the run must treat
  // it as missing.
  const std::uint32_t connection = Connection(kVez, [] {
    rm::Database d;
    d.set_code("zir");
    return d;
  }());
  EXPECT_EQ(Extra(Via::Rest, syncs, connection).message, "Sync not found");
  // The path is written out in full here, so a change of the public route is noticed even if
  // kSyncs is changed along with it.
  EXPECT_EQ(RestJson("GET", "/api/v1/plugins/syncs/" + std::to_string(one) + "/sync").code, kOk);
}

TEST_P(PluginServices, ARunFromTheOutsideSystemCreatesPeople) {
  fixtures::MssqlSimOptions o;
  o.catalogue = "zir";
  o.password = kPassword;
  fixtures::MssqlSim sim(dir_.path() / "zir", o);
  sqlite3* zir = nullptr;
  // The simulated server must be built first, because this opens its database file to add a
  // person. Without it SQLite would start a new empty database, and the insert would fail for want
  // of the table.
  ASSERT_EQ(sqlite3_open((dir_.path() / "zir" / "sim.db").c_str(), &zir), SQLITE_OK);
  // The server may be using the file at the same moment; SQLite then waits up to five seconds for
  // the lock instead of failing at once.
  sqlite3_busy_timeout(zir, 5000);
  ASSERT_EQ(sqlite3_exec(zir,
                         "INSERT INTO users (idUser, Name, FirstName, LogicalCode, idProperty, type, CrisisState, "
                         "CIPCode) VALUES (501, 'Ruiz', 'Ana', 'Z-501', 1, 0, 0, 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(zir);
  rm::Database d;
  d.set_type(rm::MSSQL);
  d.set_code("zir");
  d.set_host("127.0.0.1");
  d.set_port(static_cast<std::uint32_t>(sim.port()));
  d.set_username("sa");
  d.set_password(kPassword);
  d.set_params("encrypt=disable");
  const std::uint32_t source = Connection(kVez, d);
  ASSERT_EQ(Create(Via::Rest, kSyncs, {{"code", "from zir"}, {"source", source}, {"target", 999999}}).code, kOk);
  // Creating a synchronisation answers "{}", so the id comes from the list. The connection stored
  // above is of another kind and is not listed, which leaves the definition at index 0.
  const std::uint32_t run = List(Via::Rest, kSyncs, kAllRows).body["data"][0]["id"];
  const Answer ran = Extra(Via::Rest, kAll[1], run);
  ASSERT_EQ(ran.code, kOk) << ran;
  // The run happens inside the call, so its result can be read straight away. LogicalCode Z-501
  // has become the code and idUser 501 the number.
  auto rows = Db().Query("SELECT number FROM entity WHERE code = 'Z-501'");
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at(0).DebugString(), "501");
}

// --- Connection tests ---

TEST_P(PluginServices, ConnectionTestsOpenWithoutCreatingAndSayWhy) {
  const fs::path missing = dir_.path() / "missing.db", existing = dir_.path() / "existing.db";
  {
    // Creating a table makes SQLite write a real database to the file before it is used as the
    // existing one.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(existing.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  fixtures::MssqlSimOptions o;
  o.catalogue = "zir";
  o.password = kPassword;
  fixtures::MssqlSim zir(dir_.path() / "zir", o);
  fixtures::MssqlSimOptions quiet = o;
  quiet.silent = true;
  fixtures::MssqlSim silent(dir_.path() / "silent", quiet);

  // Each record starts with the password, even where the database type has no use for it, so the
  // search for leaks at the end covers those cases too.
  auto record = [](rm::DatabaseType type, const std::string& code) {
    rm::Database d;
    d.set_type(type);
    d.set_code(code);
    d.set_password(kPassword);
    return d;
  };
  struct Case {
    std::string name;
    rm::Database d;
    int code;
    std::string message;  // a part of it
  };
  std::vector<Case> cases;
  rm::Database sqlite_missing = record(rm::SQLITE3, "missing");
  sqlite_missing.set_database(missing.string());
  cases.push_back({"missing file", sqlite_missing, kNotFound, "Open: cannot open database: "});
  rm::Database sqlite_there = record(rm::SQLITE3, "there");
  sqlite_there.set_database(existing.string());
  cases.push_back({"existing file", sqlite_there, kOk, ""});
  cases.push_back({"unknown type", record(rm::UNKNOWN_DatabaseType, "unknown"), kNotFound,
                   "Open: cannot open database: no connector for driver \"\""});
  rm::Database outside = record(rm::MSSQL, "zir");
  outside.set_host("127.0.0.1");
  outside.set_port(static_cast<std::uint32_t>(zir.port()));
  outside.set_username("sa");
  outside.set_params("encrypt=disable");
  cases.push_back({"mssql-sim", outside, kOk, ""});
  // A copy of the working connection that differs only in its code and port, so the failure can
  // come only from the server that does not answer.
  rm::Database quiet_one = outside;
  quiet_one.set_code("quiet");
  quiet_one.set_port(static_cast<std::uint32_t>(silent.port()));
  cases.push_back({"silent port", quiet_one, kNotFound, "Open: connection is not available: "});
  // This case is added only when the variable is set and not empty; otherwise the test runs
  // without a MariaDB.
  if (const char* mysql = std::getenv("STORE_TEST_MYSQL"); mysql != nullptr && *mysql != '\0') {
    // user:password@tcp(host:port)/
    std::cmatch m;
    // For example user:pw@tcp(db:3306)/ gives user, pw, db and 3306. A text of another form adds
    // no case and raises no error.
    if (std::regex_search(mysql, m, std::regex(R"(^([^:]*):([^@]*)@tcp\(([^:]+):(\d+)\))"))) {
      rm::Database my = record(rm::MYSQL, "mariadb");
      my.set_username(m[1].str());
      my.set_password(m[2].str());
      my.set_host(m[3].str());
      my.set_port(static_cast<std::uint32_t>(std::stoul(m[4].str())));
      cases.push_back({"the test MariaDB", my, kOk, ""});
    }
  }

  // Has to exist before the first call, so that the check after the loop sees what all the
  // connection tests logged.
  syncer::testing::LogCapture log;
  for (const Svc& s : {kAll[2], kAll[3], kAll[4]}) {
    // Taken by value, because the code gets a suffix below. With a reference the suffixes would
    // pile up from one service to the next.
    for (Case c : cases) {
      SCOPED_TRACE(s.s.service + " " + c.name);
      // Codes are unique across kinds, and rows stay until the test ends, so the method name is
      // added: zir-TestVezDB beside zir-TestDuvivuvDatabase.
      c.d.set_code(c.d.code() + "-" + s.extra);
      const std::uint32_t id = Connection(s.s, c.d);
      const Answer a = Extra(Via::Rest, s, id);
      EXPECT_EQ(a.code, c.code) << a;
      EXPECT_THAT(a.message, HasSubstr(c.message));
      // A failure begins with the name of the method that was called, for example "TestVezDB Open:
      // cannot open database: ".
      if (c.code != kOk) EXPECT_THAT(a.message, StartsWith(s.extra + " Open: "));
      if (c.code == kOk) EXPECT_EQ(a.body, json::object());
      EXPECT_THAT(a.message, Not(HasSubstr(kPassword)));
    }
  }
  // The failed attempt on the missing file must not have created it, as a plain SQLite open would
  // do.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPassword)));
}

DATASTORE_INSTANTIATE_STORE_TEST(PluginServices);

// Without a store every method answers so.
TEST(PluginFrame, WithoutAStoreEveryMethodSaysSo) {
  server::Dispatcher::Options o;
  o.token_key = std::string(kTokenKey);
  o.rules.assign(AuthzTable().begin(), AuthzTable().end());
  // Grants the same rights to whichever user asks. 15 sets the four lowest bits, and the three
  // keys are enough for the five services. Without them the calls would end in a refusal and never
  // get as far as the missing store.
  o.permissions = [](std::uint32_t, std::int64_t) -> std::expected<model::PermissionMap, server::CallerError> {
    model::PermissionMap map;
    for (const char* key : {"syncs", "duvivuvdatabases", "vez"}) map.api[key] = 15;
    return map;
  };
  server::Dispatcher dispatcher(std::move(o));
  // No store is given here, which is the condition under test. The token key must be the one in
  // the dispatcher's options and the one that signs the token below.
  api::Register(dispatcher, {.token_key = std::string(kTokenKey)});
  for (const Svc& s : kAll) {
    std::vector<std::string> methods = {"Get" + s.s.plural, "Get" + s.s.kind, "Set" + s.s.kind, "Update" + s.s.kind,
                                        "Delete" + s.s.kind};
    if (!s.extra.empty()) methods.push_back(s.extra);
    for (const std::string& name : methods) {
      const std::string full = "/" + s.s.service + "/" + name;
      // Each name must be registered even without a store. Five methods for each of five services
      // and four additional ones make 29 lookups.
      const server::Method* m = dispatcher.Find(full);
      ASSERT_NE(m, nullptr) << full;
      server::Metadata md;
      md.emplace("authorization", "Bearer " + server::IssueToken("7", std::string(kTokenKey)).value());
      // The request is empty, yet the answer is about the store and not about missing data, so the
      // store is checked before the content.
      const auto reply = dispatcher.Invoke(*m, *m->NewRequest(), std::move(md), "ipv4:127.0.0.1:5000", std::nullopt);
      EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL) << full;
      EXPECT_EQ(reply.status.error_message(), "database has not been instanciated") << full;
    }
  }
}

}  // namespace
}  // namespace api::record::testing
