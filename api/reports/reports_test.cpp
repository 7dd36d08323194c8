// The report service through the real dispatcher, gateway and store, over REST and gRPC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/user.pb.h"
#include "api/record/testing.h"
#include "datastore/device.h"
#include "datastore/log.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"

namespace api::reports {
namespace {

namespace rm = Rurove::model;
using json = nlohmann::json;
using record::testing::Answer;
using record::testing::kVias;
using record::testing::RecordService;
using record::testing::Via;

// Numbers tells the two reports apart by the address of these objects, so tests pass pointers or
// references to them and never a copy.
const RecordService kPresents{"reports/presents", "reports.Reports", "", "Presents"};
const RecordService kSummaries{"reports/summaries", "reports.Reports", "", "Summaries"};

// Builds the text of the `filter` parameter: a JSON array with the two bounds first and the
// entries of `more` behind them. The bounds carry no operator or condition of their own.
std::string Range(const std::string& from, const std::string& to, const json& more = json::array()) {
  json filter = json::array({{{"property", "from"}, {"value", from}}, {{"property", "to"}, {"value", to}}});
  for (const auto& f : more) filter.push_back(f);
  return filter.dump();
}
// Covers every punch that SetUp stores, 1 to 5 June, with room to spare on the late side.
const std::string kWeek = Range("2021-06-01T00:00:00Z", "2021-06-07T00:00:00Z");

// A week of punches for people in the groups 4, 7, 41 (a child of 4) and 9 (outside), and one
// person in both 4 and 7.
class ReportsApi : public record::testing::ServiceTest {
 protected:
  // Builds the data that both tests count on. Changing a person, a group or a punch here changes
  // the expected rows below: 5 presence rows and 25 summaries for the whole store.
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure or a skip in the base only leaves the base's own SetUp, so it has to be
    // asked for here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    g4_ = Group("4");
    g7_ = Group("7");
    // The parent has to exist first, because its id is handed in. The names "4" and "41" are
    // labels; the tests work with the ids returned.
    g41_ = Group("41", g4_);
    g9_ = Group("9");
    rm::Device d;
    d.set_code("T1");
    d.set_name("Gate");
    ASSERT_TRUE(datastore::CreateOrUpdateDevice(Db(), d, std::nullopt));
    Worker(401, {g4_});
    Worker(701, {g7_});
    Worker(4101, {g41_});
    Worker(901, {g9_});
    // In two groups of the supervisor at once. A report that joined people to groups without care
    // would give this person's rows twice, which the row counts of the first test would show.
    Worker(4701, {g4_, g7_});
    std::vector<rm::Log> logs;
    // 901 comes after 4101 here, while the tests expect ascending numbers, so a reply in the order
    // of insertion fails.
    for (const std::uint32_t number : {401u, 701u, 4101u, 901u, 4701u}) {
      // 1 to 4 June: 08:00 to 16:00; 5 June: in at 08:00 and still there.
      for (int day = 1; day <= 5; ++day) {
        // Day 5 gives 1622505600 + 4 * 86400 = 1622851200, midnight of 5 June; the punch in at
        // 08:00 is then 1622880000.
        const std::int64_t midnight = 1622505600 + (day - 1) * 86400;  // 2021-06-0<day>T00:00:00Z
        logs.push_back(Punch(number, midnight + 8 * 3600, rm::INOUT_IN));
        // Leaving out the last punch keeps one block open for each person, and that block is the
        // person's single presence row. Each person has 4 * 2 + 1 = 9 punches.
        if (day < 5) logs.push_back(Punch(number, midnight + 16 * 3600, rm::INOUT_OUT));
      }
    }
    auto stored = datastore::SetLogs(Db(), std::move(logs));
    ASSERT_TRUE(stored) << stored.error().text;

    supervisor_ = Person("sup", 2);
    Member(supervisor_, g4_);
    Member(supervisor_, g7_);
    // Gets no Member call, unlike the supervisor: the report must then succeed with no rows, not
    // fail and not show everybody.
    lone_ = Person("lone", 2);
    nobody_ = Person("p3", 3);
    // The id is kept after both the account and the person are deleted, so a test can still call
    // as someone the store no longer knows.
    gone_ = Person("gone", 2);
    ASSERT_TRUE(datastore::Delete(Db(), datastore::UserAccountFamily(), gone_));
    ASSERT_TRUE(datastore::DeleteUser(Db(), gone_));
  }

  // The groups are linked through the id the store gave the person, not through `number`, which is
  // what the punches and the reports carry.
  void Worker(std::uint32_t number, const std::vector<std::uint32_t>& groups) {
    rm::User u;
    u.set_code("W" + std::to_string(number));
    u.set_number(number);
    u.set_name_first("Name" + std::to_string(number));
    auto made = datastore::CreateOrUpdateUser(Db(), u, std::nullopt);
    ASSERT_TRUE(made) << made.error().text;
    for (const std::uint32_t g : groups) Member(made->id(), g);
  }

  // `entity` takes the person's number, and the device is named by the code "T1" that SetUp
  // created.
  static rm::Log Punch(std::uint32_t number, std::int64_t at, rm::InOut in_out) {
    rm::Log l;
    l.set_entity(number);
    l.mutable_ts()->set_seconds(at);
    l.set_device("T1");
    l.set_in_out(in_out);
    return l;
  }

  // The person numbers of the reply's rows, each once, in their order.
  static std::vector<std::uint32_t> Numbers(const Answer& a, const RecordService& report) {
    std::vector<std::uint32_t> out;
    for (const auto& row : a.body["data"]) {
      // Presence rows carry the person's number as `entity`, summaries as `number`.
      const std::uint32_t n =
          &report == &kPresents ? row["entity"].get<std::uint32_t>() : row["number"].get<std::uint32_t>();
      // Only neighbours are merged: five summaries of 401 in a row count once, but a person whose
      // rows were split by another's would appear twice and fail the comparison.
      if (out.empty() || out.back() != n) out.push_back(n);
    }
    return out;
  }

  std::uint32_t g4_ = 0, g7_ = 0, g41_ = 0, g9_ = 0;
  std::uint32_t supervisor_ = 0, lone_ = 0, nobody_ = 0, gone_ = 0;
};

// Runs each caller against both reports over each transport. The expected people are the same for
// both reports; only the number of rows per person differs.
TEST_P(ReportsApi, CallersSeeThePeopleWithinTheirGroups) {
  // Every person of the store, by number; the supervisor's "OR" filter names the outside person.
  const std::vector<std::uint32_t> all = {401, 701, 901, 4101, 4701};
  const std::vector<std::uint32_t> within = {401, 701, 4101, 4701};
  // The supervisor's own groups again, and the outside person, all "OR": the client's
  // alternative holds for everybody the supervisor sees and for that person.
  json outside = json::array();
  // The `identity_group.pid` entry reaches 4101, whose group 41 is a child of 4. The values are
  // ids, known only after SetUp, so the filter is built here.
  for (const auto& [property, value] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"identity_group.id", g4_}, {"identity_group.id", g7_}, {"identity_group.pid", g4_}, {"entity.number", 901}})
    outside.push_back(
        {{"property", property}, {"value", std::to_string(value)}, {"operator", "="}, {"condition", "OR"}});
  struct Case {
    const char* name;
    std::uint32_t user;
    std::string filter;
    std::vector<std::uint32_t> people;  // when the call succeeds
    // A gRPC status code: 0 is OK, 7 PERMISSION_DENIED and 16 UNAUTHENTICATED.
    int code = 0;
    std::string message = {};
  };
  const Case cases[] = {
      {"the administrator", 1, kWeek, all},
      {"a supervisor of 4 and 7", supervisor_, kWeek, within},
      {"the same with an OR filter naming an outside person", supervisor_,
       Range("2021-06-01T00:00:00Z", "2021-06-07T00:00:00Z", outside), within},
      {"a supervisor in no group", lone_, kWeek, {}},
      {"profile 3", nobody_, kWeek, {}, 7, "permission denied"},
      {"a deleted user", gone_, kWeek, {}, 16, "user not found"},
  };
  for (const Via via : kVias) {
    for (const RecordService* report : {&kPresents, &kSummaries}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(record::testing::Name(via)) + " " + report->plural + ": " + c.name);
        const Answer a = List(via, *report, {{"filter", c.filter}}, c.user);
        ASSERT_EQ(a.code, c.code) << a;
        // A refused call has no rows to look at, so only its message is compared.
        if (c.code != 0) {
          EXPECT_EQ(a.message, c.message);
          continue;
        }
        EXPECT_EQ(Numbers(a, *report), c.people);
        // One presence row per person (the open block of 5 June), five days of summaries.
        const std::size_t rows = c.people.size() * (report == &kPresents ? 1 : 5);
        EXPECT_EQ(a.body["data"].size(), rows);
        EXPECT_EQ(a.body["total"], rows);
        // A reply without a file may leave the field out or send it as null; both are accepted.
        EXPECT_TRUE(!a.body.contains("export") || a.body["export"].is_null());
      }
    }
  }
}

TEST_P(ReportsApi, RequestsRangePageAndExport) {
  // Without "from": the report's own text.
  for (const RecordService* report : {&kPresents, &kSummaries}) {
    const auto got = Rest("GET", "/api/v1/" + report->route +
                                     "?filter=" + QueryValue(R"([{"property":"to","value":"2021-06-07T00:00:00Z"}])"));
    // The gateway turns gRPC code 13, INTERNAL, into HTTP status 500.
    EXPECT_EQ(got.status, 500) << got.body;
    EXPECT_EQ(got.json["message"], "must select date from");
    EXPECT_EQ(got.json["code"], 13);
  }
  // A range without logs: nothing, and no file.
  const auto empty = Rest(
      "GET", "/api/v1/reports/summaries?filter=" + QueryValue(Range("2020-06-01T00:00:00Z", "2020-06-07T00:00:00Z")));
  EXPECT_EQ(empty.status, 200);
  // Comparing the whole body fixes its shape too: `data` is an empty list and `export` is null,
  // neither left out.
  EXPECT_EQ(empty.json, json::parse(R"({"total":0,"data":[],"export":null})"));

  // Paging selects rows; the total counts them all.
  const Answer page = List(Via::Rest, kSummaries, {{"filter", kWeek}, {"limit", "5"}, {"page", "2"}});
  ASSERT_EQ(page.code, 0) << page;
  EXPECT_EQ(page.body["total"], 25);
  ASSERT_EQ(page.body["data"].size(), 5u);
  for (const auto& row : page.body["data"]) EXPECT_EQ(row["number"], 701);
  // Page 3 of two rows each starts after row 4, so it holds just the fifth and last person.
  const Answer tail = List(Via::Grpc, kPresents, {{"filter", kWeek}, {"limit", 2}, {"page", 3}});
  ASSERT_EQ(tail.code, 0) << tail;
  EXPECT_EQ(tail.body["total"], 5);
  EXPECT_EQ(Numbers(tail, kPresents), std::vector<std::uint32_t>{4701});

  // Any export kind gives the spreadsheet of the page with the fixed columns; `columns` is not
  // looked at.
  struct Case {
    const RecordService* report;
    const char* kind;
    std::string filename;
    std::vector<std::string> headers;
    std::size_t rows;
  };
  const Case cases[] = {
      {&kPresents,
       "EXCEL",
       "report.presents.xlsx",
       {"Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia"},
       5},
      {&kPresents,
       "PDF",
       "report.presents.xlsx",
       {"Nombre", "Primer Apellido", "Segundo Apellido", "Marcaje", "Incidencia"},
       5},
      {&kSummaries, "EXCEL", "report.summaries.xlsx", {"Nombre", "Entrada", "Salida", "Total"}, 25},
      {&kSummaries, "PDF", "report.summaries.xlsx", {"Nombre", "Entrada", "Salida", "Total"}, 25},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + " " + c.report->plural + " " + c.kind);
      // In a query string the column is plain text, while the gRPC message takes a list.
      const json columns = via == Via::Rest ? json("code") : json::array({"code"});
      const Answer a = List(via, *c.report, {{"filter", kWeek}, {"export", c.kind}, {"columns", columns}});
      ASSERT_EQ(a.code, 0) << a;
      EXPECT_EQ(a.body["total"], c.rows);
      // The file replaces the rows, but `total` still counts them.
      EXPECT_TRUE(a.body["data"].empty());
      EXPECT_EQ(a.body["export"]["filename"], c.filename);
      const json sheet = FirstSheet(a.body["export"]["data"]);
      // The header line comes on top of the data: 6 lines for presences, 26 for summaries.
      ASSERT_EQ(sheet.size(), c.rows + 1);
      EXPECT_EQ(sheet[0], json(c.headers));
      // 401 is the lowest number, so the first line under the header carries the first name Worker
      // gave that person.
      EXPECT_EQ(sheet[1][0], "Name401");
    }
  }
}

// The TEST_P bodies above run only through this instantiation.
DATASTORE_INSTANTIATE_STORE_TEST(ReportsApi);

}  // namespace
}  // namespace api::reports
