// What a list may cost: a reply past what its transport carries stops being built there, an
// export file larger than a plain reply still reaches a REST client, and a bare `id` filter is
// the listed record's own, whatever the joins. Through the real listener tree, dispatcher and
// store, on both dialects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/issue.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/user.pb.h"
#include "api/record/testing.h"
#include "datastore/device.h"
#include "datastore/issue.h"
#include "datastore/log.h"
#include "datastore/user.h"
#include "pkg/export/export.h"

namespace api::record {
namespace {

using json = nlohmann::json;
using testing::Answer;
using testing::Via;

constexpr int kOk = 0, kInternal = 13, kResourceExhausted = 8;
const testing::RecordService kWorkcodes{"workcodes", "Rurove.api.workcodes.Workcodes", "Workcode", "Workcodes"};

// Text that compresses poorly, so that a workbook of it is about as large as the text.
std::string Noise(std::mt19937& gen, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uniform_int_distribution<int> pick(0, 63);
  std::string out(n, ' ');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

class ReplyLimits : public testing::ServiceTest {};

// 700 work codes of 8,000 bytes each pass the gateway's 4 MiB; the last one stored cannot be read
// (its number is negative). A list that read every row before refusing the reply would meet that
// row and fail on it; one that stops once the reply passes its limit never gets there. gRPC
// carries far larger replies, so there the whole page is read and the bad row is met.
TEST_P(ReplyLimits, AListStopsOnceItsReplyPassesWhatTheTransportCarries) {
  std::mt19937 gen(7);
  for (int i = 0; i < 700; ++i) {
    auto made = Db().Exec(
        "INSERT INTO workcode (code, number, name, event, type, in_device, open_relay, description) "
        "VALUES (?, ?, ?, 0, 0, 0, 0, ?)",
        {datastore::Value("W" + std::to_string(i)), datastore::Value(i + 1), datastore::Value("n"),
         datastore::Value(Noise(gen, 8000))});
    ASSERT_TRUE(made) << made.error().text;
  }
  ASSERT_TRUE(
      Db().Exec("INSERT INTO workcode (code, number, name, event, type, in_device, open_relay) "
                "VALUES ('bad', -1, 'n', 0, 0, 0, 0)"));
  const json query = {{"limit", 100000}, {"sort", R"([{"property":"id","direction":"ASC"}])"}};

  const Answer rest = List(Via::Rest, kWorkcodes, query);
  EXPECT_EQ(rest.code, kResourceExhausted) << rest;
  EXPECT_TRUE(rest.message.starts_with("grpc: received message larger than max (")) << rest.message;
  EXPECT_TRUE(rest.message.ends_with(
      " vs. 4194304): page it with `limit` and `start`, export it, or raise server.max_reply_bytes"))
      << rest.message;
  EXPECT_EQ(Rest("GET", "/api/v1/workcodes?limit=100000").status, 429);

  const Answer grpc = List(Via::Grpc, kWorkcodes, query);
  EXPECT_EQ(grpc.code, kInternal) << grpc;
  EXPECT_NE(grpc.message.find("cannot get workcode row"), std::string::npos) << grpc.message;

  // Within the limit the page is what it always was.
  const Answer page = List(
      Via::Rest, kWorkcodes,
      {{"limit", 3}, {"sort", query["sort"]}, {"filter", R"([{"property":"code","value":"W","operator":"like"}])"}});
  ASSERT_EQ(page.code, kOk) << page;
  EXPECT_EQ(page.body["total"], 700);
  ASSERT_EQ(page.body["data"].size(), 3u);
  EXPECT_EQ(page.body["data"][0]["code"], "W0");
}

// An export is a file the client asked for: a workbook of more than 6 MiB reaches a REST client
// whole, while the plain list of the same records keeps the gateway's limit.
TEST_P(ReplyLimits, AnExportLargerThanAPlainReplyReachesARestClient) {
  std::mt19937 gen(11);
  std::vector<std::string> contents;
  const std::uint32_t poster = PersonWithoutAccount("POSTER");
  for (int i = 0; i < 280; ++i) {
    Rurove::model::Issue issue;
    issue.set_poster_id(poster);
    issue.set_name("E" + std::to_string(i));
    issue.set_content(Noise(gen, 32000));
    contents.push_back(issue.content());
    auto made = datastore::CreateOrUpdateIssue(Db(), issue, std::nullopt);
    ASSERT_TRUE(made) << made.error().text;
  }
  const std::string list =
      "/api/v1/issues?limit=1000&sort=" + QueryValue(R"([{"property":"issue.name","direction":"ASC"}])");

  const auto plain = Rest("GET", list);
  EXPECT_EQ(plain.status, 429) << plain.body.substr(0, 300);

  const auto exported = Rest("GET", list + "&export=EXCEL&columns=name&columns=content");
  ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 300);
  const json& file = exported.json["export"];
  EXPECT_GT(std::stoll(file["length"].get<std::string>()), 6 << 20);
  const json sheet = FirstSheet(file["data"].get<std::string>());
  ASSERT_TRUE(sheet.is_array());
  ASSERT_EQ(sheet.size(), 281u);  // the header and one row an issue
  // Names sort as text: E0, E1, E10, E100, ...; each row holds its issue's name and content.
  for (const auto& [row, n] : {std::pair{1, 0}, std::pair{2, 1}}) {
    const json& cells = sheet[row];
    EXPECT_NE(std::find(cells.begin(), cells.end(), json("E" + std::to_string(n))), cells.end()) << row;
    EXPECT_NE(std::find(cells.begin(), cells.end(), json(contents[n])), cells.end()) << row;
  }
}

// A bare "id" names the listed record's id, though every one of these lists joins other tables
// that have an id too.
TEST_P(ReplyLimits, ABareIdFilterIsTheListedRecordsOwn) {
  const std::uint32_t group = Group("G");
  const std::uint32_t person = PersonWithoutAccount("P1", group);
  ASSERT_EQ(
      Create(Via::Rest, {"usercompanies", "Rurove.api.usercompanies.UserCompanies", "UserCompany", "UserCompanies"},
             {{"id", person}})
          .code,
      kOk);
  auto who = datastore::GetUser(Db(), person);
  ASSERT_TRUE(who) << who.error().text;
  // A log is listed only with its person and its terminal.
  Rurove::model::Device gate;
  gate.set_code("T1");
  ASSERT_TRUE(datastore::CreateOrUpdateDevice(Db(), gate, std::nullopt));
  Rurove::model::Log punch;
  punch.set_entity(who->number());
  punch.set_device("T1");
  punch.mutable_ts()->set_seconds(1622534400);
  auto stored = datastore::SetLogs(Db(), {punch, punch});
  ASSERT_TRUE(stored) << stored.error().text;
  const testing::RecordService issues{"issues", "Rurove.api.issues.Issues", "Issue", "Issues"};
  const Answer issue = Create(Via::Rest, issues, {{"name", "first"}});
  ASSERT_EQ(issue.code, kOk) << issue;
  ASSERT_EQ(Create(Via::Rest, issues, {{"name", "second"}}).code, kOk);
  const std::uint32_t issue_id = issue.body["data"]["id"];
  const testing::RecordService comments{"issuecomments", "Rurove.api.issuecomments.IssueComments", "IssueComment",
                                        "IssueComments"};
  const Answer comment = Create(Via::Rest, comments, {{"issueId", issue_id}, {"content", "c"}});
  ASSERT_EQ(comment.code, kOk) << comment;
  ASSERT_EQ(Create(Via::Rest, comments, {{"issueId", issue_id}, {"content", "d"}}).code, kOk);

  struct Case {
    std::string route;
    std::uint32_t id;
  };
  const Case cases[] = {
      {"usercompanies", person},
      {"logs", stored->back().id()},
      {"issues", issue_id},
      {"issuecomments", comment.body["data"]["id"].get<std::uint32_t>()},
  };
  for (const Case& c : cases) {
    const std::string filter =
        json::array({{{"property", "id"}, {"value", std::to_string(c.id)}, {"operator", "="}}}).dump();
    const auto got = Rest("GET", "/api/v1/" + c.route + "?limit=10&filter=" + QueryValue(filter));
    ASSERT_EQ(got.status, 200) << c.route << ": " << got.body;
    EXPECT_EQ(got.json["total"], 1) << c.route << ": " << got.body;
    ASSERT_EQ(got.json["data"].size(), 1u) << c.route;
    EXPECT_EQ(got.json["data"][0]["id"], c.id) << c.route;
  }
}

// A query past one of its bounds answers INVALID_ARGUMENT naming the bound, on both transports,
// before the store builds any statement of it (the builder's own test shows that part): 50,000
// alternatives made SQLite give up on the expression and a long pattern made it refuse the LIKE.
TEST_P(ReplyLimits, AQueryPastItsBoundsIsRefusedNamingTheBound) {
  constexpr int kInvalidArgument = 3;
  const auto alternatives = [](int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i)
      out.push_back({{"property", "code"}, {"value", "W" + std::to_string(i)}, {"condition", "OR"}});
    return out;
  };
  json sorters = json::array();
  for (int i = 0; i < 21; ++i) sorters.push_back({{"property", "code"}, {"direction", "ASC"}});
  const std::string long_value(4097, 'x');
  struct Case {
    std::string name;
    Via via;
    json query;
    std::string bound;
  };
  const Case cases[] = {
      {"filter text",
       Via::Rest,
       {{"limit", 5}, {"filter", alternatives(201).dump()}},
       "the query has more than 200 filters (server.max_query_filters)"},
      {"filter list",
       Via::Grpc,
       {{"limit", 5}, {"filters", alternatives(50000)}},
       "the query has more than 200 filters (server.max_query_filters)"},
      {"sort text",
       Via::Rest,
       {{"limit", 5}, {"sort", sorters.dump()}},
       "the query has more than 20 sorters (server.max_query_sorters)"},
      {"sort list",
       Via::Grpc,
       {{"limit", 5}, {"sorters", sorters}},
       "the query has more than 20 sorters (server.max_query_sorters)"},
      {"long value",
       Via::Rest,
       {{"limit", 5}, {"filter", json::array({{{"property", "code"}, {"value", long_value}}}).dump()}},
       "a filter value is longer than 4096 bytes (server.max_filter_value_bytes)"},
      {"long pattern",
       Via::Grpc,
       {{"limit", 5}, {"filters", json::array({{{"property", "code"}, {"value", std::string(60000, 'x')}}})}},
       "a filter value is longer than 4096 bytes (server.max_filter_value_bytes)"},
  };
  for (const Case& c : cases) {
    const Answer a = List(c.via, kWorkcodes, c.query);
    EXPECT_EQ(a.code, kInvalidArgument) << c.name << ": " << a;
    EXPECT_TRUE(a.message.ends_with(c.bound)) << c.name << ": " << a.message.substr(0, 300);
  }
  // At the bounds the list answers.
  const Answer within = List(Via::Rest, kWorkcodes, {{"limit", 5}, {"filter", alternatives(200).dump()}});
  EXPECT_EQ(within.code, kOk) << within;
}

// Exports are written a few at a time: one beyond waits for its turn and is then written; one
// whose wait passes its bound fails, naming the bound.
TEST_P(ReplyLimits, ExportsBeyondTheBoundWaitTheirTurn) {
  const testing::RecordService groups{"usergroups", "Rurove.api.usergroups.UserGroups", "UserGroup", "UserGroups"};
  Group("G1");
  exporter::SetExportBounds(1, 1, std::chrono::seconds(60));
  auto held = exporter::WaitTurn(std::nullopt);
  ASSERT_TRUE(held) << held.error();
  auto waiting = std::async(std::launch::async, [this, &groups] {
    return List(Via::Rest, groups, {{"limit", 5}, {"export", "EXCEL"}});
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "an export ran beside the one holding the only turn";
  *held = exporter::Turn();  // given up
  const Answer written = waiting.get();
  ASSERT_EQ(written.code, kOk) << written;
  EXPECT_GE(FirstSheet(written.body["export"]["data"].get<std::string>()).size(), 2u) << "the header and a group";

  exporter::SetExportBounds(1, 1, std::chrono::milliseconds(50));
  held = exporter::WaitTurn(std::nullopt);
  ASSERT_TRUE(held) << held.error();
  for (const Via via : testing::kVias) {
    const Answer refused = List(via, groups, {{"limit", 5}, {"export", "EXCEL"}});
    EXPECT_EQ(refused.code, kResourceExhausted) << testing::Name(via) << ": " << refused;
    EXPECT_TRUE(refused.message.starts_with(
        "too many exports at once: 1 are being written (server.max_concurrent_exports); gave up after "))
        << refused.message;
  }
  *held = exporter::Turn();
  exporter::SetExportBounds(0, 0, std::chrono::milliseconds(0));
}

DATASTORE_INSTANTIATE_STORE_TEST(ReplyLimits);

}  // namespace
}  // namespace api::record
