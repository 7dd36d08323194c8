// What a list may cost: a reply past what its transport carries stops being built there, an
// export file larger than a plain reply still reaches a REST client, and a bare `id` filter is
// the listed record's own, whatever the joins. Through the real listener tree, dispatcher and
// store, on both dialects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
  EXPECT_TRUE(rest.message.ends_with(" vs. 4194304)")) << rest.message;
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

DATASTORE_INSTANTIATE_STORE_TEST(ReplyLimits);

}  // namespace
}  // namespace api::record
