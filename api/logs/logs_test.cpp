// The log service through the real dispatcher, gateway and store, over REST and gRPC.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/device.pb.h"
#include "Rurove/model/devicegroup.pb.h"
#include "Rurove/model/log.pb.h"
#include "Rurove/model/user.pb.h"
#include "api/record/testing.h"
#include "datastore/device.h"
#include "datastore/log.h"
#include "datastore/user.h"

namespace api::logs {
namespace {

namespace rm = Rurove::model;
using json = nlohmann::json;
using record::testing::Answer;
using record::testing::kVias;
using record::testing::RecordService;
using record::testing::Via;

// The second name is the one `Register` gives the dispatcher, so a change there has to be made
// here too.
const RecordService kLogs{"logs", "Rurove.api.logs.Logs", "Log", "Logs"};
// These are gRPC status codes. The tests expect the same number whichever way a call went, so a
// REST answer is compared by them as well.
constexpr int kPermissionDenied = 7, kNotFound = 5, kInternal = 13;
constexpr std::int64_t kJune1 = 1622505600;  // 2021-06-01T00:00:00Z

// One punch each for people in the groups 4, 7, 41 (a child of 4) and 9 (outside), and for one
// person in both 4 and 7, an hour apart from 08:00 UTC on 1 June 2021.
class LogsApi : public record::testing::ServiceTest {
 protected:
  // Builds the data in the order its ids are needed: groups, then terminals filed under a device
  // group, then people and their memberships, then the punches, and last the callers. Each later
  // step uses an id the store gave back in an earlier one.
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure or a skip in the base leaves only the base's own function, so it has to be
    // asked for here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The strings are codes; the values kept are the ids of the stored groups. `g4` stands before
    // `g41` because 41 is filed under it.
    const std::uint32_t g4 = Group("4"), g7 = Group("7"), g41 = Group("41", g4), g9 = Group("9");
    // Only the groups the supervisor joins below, not 41 or 9; the filter test builds its "OR"
    // alternatives from these.
    groups_ = {g4, g7};
    // T1 in the device group that pairs with the user group "4" (by its code), T2 in that of "9".
    for (const auto& [code, group] : {std::pair{"T1", "4"}, std::pair{"T2", "9"}}) {
      rm::DeviceGroup dg;
      dg.set_code(group);
      dg.set_name(std::string("Terminals of ") + group);
      const auto filed = datastore::WriteRecord(Db(), datastore::DeviceGroupFamily(), dg);
      ASSERT_TRUE(filed) << filed.error().text;
      rm::Device d;
      d.set_code(code);
      d.set_name("Gate");
      // The device takes the id the store assigned to its group, so the group has to be written
      // first.
      d.set_group_id(filed->id());
      ASSERT_TRUE(datastore::CreateOrUpdateDevice(Db(), d, std::nullopt));
    }
    // The order sets the hours: 401 punches at 08:00, 701 at 09:00, 4101 at 10:00, 901 at 11:00
    // and 4701 at 12:00. The date filter test counts on it, so a new person belongs at the end,
    // and changes the expected lists and totals.
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> people = {
        {401, {g4}}, {701, {g7}}, {4101, {g41}}, {901, {g9}}, {4701, {g4, g7}}};
    std::vector<rm::Log> logs;
    for (std::size_t i = 0; i < people.size(); ++i) {
      rm::User u;
      u.set_code("W" + std::to_string(people[i].first));
      u.set_number(people[i].first);
      auto made = datastore::CreateOrUpdateUser(Db(), u, std::nullopt);
      ASSERT_TRUE(made) << made.error().text;
      // A membership goes by the row id of the person, while a punch carries the person's number;
      // the two are not interchangeable.
      for (const std::uint32_t g : people[i].second) Member(made->id(), g);
      // For 4101, at index 2, this is 1622505600 + 28800 + 7200 = 1622541600, which is 10:00 UTC.
      logs.push_back(Punch(people[i].first, kJune1 + 8 * 3600 + static_cast<std::int64_t>(i) * 3600));
    }
    auto stored = datastore::SetLogs(Db(), std::move(logs));
    ASSERT_TRUE(stored) << stored.error().text;
    // One punch for each person keeps the numbers unique as keys; with a second punch only the
    // later id would remain.
    for (const rm::Log& l : *stored) ids_[l.entity()] = l.id();

    supervisor_ = Person("sup", 2);
    Member(supervisor_, g4);
    Member(supervisor_, g7);
    // Has the supervisor's profile but no membership, so any difference between the two callers
    // comes from the groups alone.
    lone_ = Person("lone", 2);
    nobody_ = Person("p3", 3);
  }

  // Leaves the id unset and names T1; a test that needs another terminal overrides it after the
  // call.
  static rm::Log Punch(std::uint32_t number, std::int64_t at) {
    rm::Log l;
    l.set_entity(number);
    l.mutable_ts()->set_seconds(at);
    l.set_device("T1");
    return l;
  }

  // The person numbers of the listed logs, in order of number.
  static std::vector<std::uint32_t> Numbers(const Answer& a) {
    std::vector<std::uint32_t> out;
    for (const auto& row : a.body["data"]) out.push_back(row["entity"]);
    // Sorting frees the comparison from the order of the page. Duplicates stay, so a join that
    // returned 4701 once for group 4 and once for group 7 would fail the test.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Counts by the total of the page and not by its rows. A failed listing is reported and counted
  // as 0, since a fatal assertion cannot be used in a function that returns a value.
  std::size_t Stored() {
    rm::Query q;
    q.set_limit(1000);
    auto page = datastore::List<Rurove::model::Log>(Db(), datastore::LogFamily(), q);
    EXPECT_TRUE(page) << page.error().text;
    return page ? static_cast<std::size_t>(page->total) : 0;
  }

  // Looked up with `operator[]`, which adds an unknown number with id 0 instead of failing; use
  // only the numbers stored by `SetUp`.
  std::map<std::uint32_t, std::uint32_t> ids_;  // by person number
  std::vector<std::uint32_t> groups_;
  std::uint32_t supervisor_ = 0, lone_ = 0, nobody_ = 0;
};

// Runs each caller over each transport against the same five punches. What a case creates it
// deletes again, so the next one starts from the same rows and the expected lists hold throughout.
TEST_P(LogsApi, CallersReachThePunchesOfThePeopleWithinTheirGroups) {
  // The client's "OR" alternative repeats the supervisor's own groups and names the outside
  // person: it cannot add that person.
  json outside = json::array();
  for (const std::uint32_t g : groups_) {
    // Two groups by two properties make four alternatives, and the outside person below is the
    // fifth.
    for (const char* property : {"identity_group.id", "identity_group.pid"})
      outside.push_back({{"property", property}, {"value", std::to_string(g)}, {"operator", "="}, {"condition", "OR"}});
  }
  outside.push_back({{"property", "entity.number"}, {"value", "901"}, {"operator", "="}, {"condition", "OR"}});
  struct Case {
    const char* name;
    std::uint32_t user;
    int denied;                         // the code of every call, when not 0
    std::vector<std::uint32_t> listed;  // person numbers of the list
    bool reaches_401, reaches_901;
  };
  // The supervisor lists 4101 although it joined only 4 and 7, because 41 is a child of 4. The
  // table reads ids set by `SetUp`, so it cannot be a static constant.
  const Case cases[] = {
      {"the administrator", 1, 0, {401, 701, 901, 4101, 4701}, true, true},
      {"a supervisor of 4 and 7", supervisor_, 0, {401, 701, 4101, 4701}, true, false},
      {"a supervisor in no group", lone_, 0, {}, false, false},
      {"profile 3", nobody_, kPermissionDenied, {}, false, false},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + ": " + c.name);
      const std::size_t before = Stored();
      // The terminal is judged before the person: a caller in no group reaches no terminal.
      const std::string refused_log = c.user == lone_ ? "Device not found" : "Log not found";
      const std::string refused_person = c.user == lone_ ? "Device not found" : "User not found";
      const Answer list = List(via, kLogs, {{"limit", "100"}}, c.user);
      // A denied caller is refused by the right itself, before any log or person is looked at, so
      // the remaining checks do not apply to it.
      if (c.denied != 0) {
        EXPECT_EQ(list.code, c.denied) << list;
        EXPECT_EQ(GetOne(via, kLogs, ids_[401], c.user).code, c.denied);
        EXPECT_EQ(Create(via, kLogs, {{"entity", 401}, {"ts", "2021-06-03T08:00:00Z"}, {"device", "T1"}}, c.user).code,
                  c.denied);
        EXPECT_EQ(Stored(), before);
        continue;
      }
      ASSERT_EQ(list.code, 0) << list;
      EXPECT_EQ(Numbers(list), c.listed);
      // The total is limited like the rows: the supervisor is told 4, not 5, and so learns nothing
      // of the punch outside.
      EXPECT_EQ(list.body["total"], c.listed.size());
      if (c.user == supervisor_) {
        const Answer widened = List(via, kLogs, {{"limit", "100"}, {"filter", outside.dump()}}, c.user);
        EXPECT_EQ(Numbers(widened), c.listed) << widened;
      }

      for (const std::uint32_t number : {401u, 901u}) {
        const bool reaches = number == 401 ? c.reaches_401 : c.reaches_901;
        SCOPED_TRACE("the punch of " + std::to_string(number));
        const std::uint32_t id = ids_[number];
        const Answer got = GetOne(via, kLogs, id, c.user);
        if (reaches) {
          EXPECT_EQ(got.code, 0) << got;
          EXPECT_EQ(got.body["data"]["id"], id);
          continue;
        }
        // The same answer as for an id that does not exist, so the caller cannot tell that the log
        // is there.
        EXPECT_EQ(got.code, kNotFound) << got;
        EXPECT_EQ(got.message, "Log not found");
        const Answer update = Update(
            via, kLogs, id,
            {{"entity", number}, {"ts", "2021-06-01T09:00:00Z"}, {"device", "T1"}, {"message", "moved"}}, c.user);
        EXPECT_EQ(update.code, kNotFound) << update;
        EXPECT_EQ(update.message, refused_log);
        const Answer removed = Delete(via, kLogs, id, c.user);
        // Deleting a log of a person out of reach answers like deleting a missing one, with
        // success and an empty object (`OutsideDelete::Nothing`). The answer proves nothing, so
        // the store is read next.
        EXPECT_EQ(removed.code, 0) << removed;
        EXPECT_EQ(removed.body, json::object());
        auto kept = datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), id);
        ASSERT_TRUE(kept) << kept.error().text;
        // The refused update carried the message "moved"; an empty one shows that it was not
        // written.
        EXPECT_EQ(kept->message(), "");
      }

      // A punch for a person outside the caller's groups is refused and nothing is stored.
      if (!c.reaches_901) {
        const Answer made =
            Create(via, kLogs, {{"entity", 901}, {"ts", "2021-06-03T08:00:00Z"}, {"device", "T1"}}, c.user);
        EXPECT_EQ(made.code, kNotFound) << made;
        EXPECT_EQ(made.message, refused_person);
        if (c.reaches_401) {
          // The log is within reach here and only the person it would move to is not.
          // `CheckPerson` judges the number being written, hence an answer about the user and not
          // about the log.
          const Answer moved = Update(via, kLogs, ids_[401],
                                      {{"entity", 901}, {"ts", "2021-06-01T08:00:00Z"}, {"device", "T1"}}, c.user);
          EXPECT_EQ(moved.code, kNotFound) << moved;
          EXPECT_EQ(moved.message, "User not found");
          EXPECT_EQ(datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), ids_[401])->entity(), 401u);
        }
        EXPECT_EQ(Stored(), before);
      }
      if (c.reaches_401) {
        const Answer made =
            Create(via, kLogs, {{"entity", 401}, {"ts", "2021-06-03T08:00:00Z"}, {"device", "T1"}}, c.user);
        EXPECT_EQ(made.code, 0) << made;
        EXPECT_EQ(Stored(), before + 1);
        // Removes the new punch so that the count and the lists of the next caller are unchanged.
        EXPECT_EQ(Delete(via, kLogs, made.body["data"]["id"], c.user).code, 0);
        EXPECT_EQ(Stored(), before);
      }
    }
  }
}

// A log names its terminal by code: a caller writes logs only of terminals within its device
// groups, as a terminal command reaches one; a code no device has, only a caller that reaches
// every device. The log's person is judged after its terminal.
TEST_P(LogsApi, AWrittenLogNamesOnlyATerminalWithinTheCallersReach) {
  struct Case {
    const char* name;
    std::uint32_t user;
    const char* device;
    int code;
  };
  // T1 and T2 differ only in their device group, and T7 has no device at all. An empty code names
  // no terminal, so there is none to refuse.
  const Case cases[] = {
      {"the supervisor, its terminal", supervisor_, "T1", 0},
      {"the supervisor, a terminal of group 9", supervisor_, "T2", kNotFound},
      {"the supervisor, a terminal without a record", supervisor_, "T7", kNotFound},
      {"the supervisor, no terminal", supervisor_, "", 0},
      {"the administrator, a terminal of group 9", 1, "T2", 0},
      {"the administrator, a terminal without a record", 1, "T7", 0},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + ": " + c.name);
      // The stored log on the supervisor's terminal again, wherever a case before moved it.
      auto on_t1 = datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), ids_[401]);
      ASSERT_TRUE(on_t1) << on_t1.error().text;
      on_t1->set_device("T1");
      // Written straight to the store, where no caller's reach is judged. The last case leaves the
      // log on T7, and without this the supervisor's first case of the next transport would be
      // refused for the stored terminal.
      ASSERT_TRUE(datastore::CreateOrUpdateLog(Db(), *on_t1, ids_[401]));
      const std::size_t before = Stored();
      const Answer made =
          Create(via, kLogs, {{"entity", 401}, {"ts", "2021-06-03T08:00:00Z"}, {"device", c.device}}, c.user);
      EXPECT_EQ(made.code, c.code) << made;
      const Answer moved = Update(via, kLogs, ids_[401],
                                  {{"entity", 401}, {"ts", "2021-06-01T08:00:00Z"}, {"device", c.device}}, c.user);
      EXPECT_EQ(moved.code, c.code) << moved;
      if (c.code != 0) {
        EXPECT_EQ(made.message, "Device not found");
        // Taken after both calls: neither the refused create nor the refused update may add a row.
        EXPECT_EQ(Stored(), before);
        EXPECT_EQ(datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), ids_[401])->device(), "T1");
        continue;
      }
      EXPECT_EQ(Delete(via, kLogs, made.body["data"]["id"], c.user).code, 0);
    }
  }
}

// A stored log is judged by the terminal it is on as well as the one a write names: a caller
// whose device groups do not hold that terminal cannot move the log to one of its own, nor
// remove it, and is answered as a write naming that terminal is. The log stays as it was.
TEST_P(LogsApi, AStoredLogOnATerminalOutsideTheCallersReachIsNeitherMovedNorRemoved) {
  struct Case {
    const char* name;
    std::uint32_t user;
    const char* stored_on;
    int code;
  };
  const Case cases[] = {
      {"the supervisor, a log on its terminal", supervisor_, "T1", 0},
      {"the supervisor, a log on a terminal of group 9", supervisor_, "T2", kNotFound},
      {"the supervisor, a log on a terminal without a record", supervisor_, "GONE", kNotFound},
      {"the administrator, a log on a terminal of group 9", 1, "T2", 0},
  };
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + ": " + c.name);
      // 22:00 is an hour no punch of `SetUp` has, and the update below repeats it, so only the
      // terminal would change.
      rm::Log on = Punch(401, kJune1 + 22 * 3600);
      on.set_device(c.stored_on);
      // Goes through the store because the supervisor could not create a log on T2 or GONE through
      // the service.
      auto stored = datastore::SetLogs(Db(), {on});
      ASSERT_TRUE(stored) << stored.error().text;
      const std::uint32_t id = stored->front().id();
      // The write names T1, which both callers reach, so a refusal can come only from the terminal
      // the log is stored on.
      const Answer moved =
          Update(via, kLogs, id, {{"entity", 401}, {"ts", "2021-06-01T22:00:00Z"}, {"device", "T1"}}, c.user);
      EXPECT_EQ(moved.code, c.code) << moved;
      const Answer removed = Delete(via, kLogs, id, c.user);
      // Unlike a person out of reach, a terminal out of reach makes the delete fail openly.
      EXPECT_EQ(removed.code, c.code) << removed;
      auto now = datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), id);
      if (c.code == 0) {
        // `!now` is tested first, because the error may be read only when there is no value.
        EXPECT_TRUE(!now && now.error().Is(datastore::ErrorKind::NoRows)) << (now ? now->DebugString() : "");
        continue;
      }
      EXPECT_EQ(moved.message, "Device not found");
      EXPECT_EQ(removed.message, "Device not found");
      ASSERT_TRUE(now) << now.error().text;
      EXPECT_EQ(now->device(), c.stored_on);
      EXPECT_EQ(now->ts().seconds(), kJune1 + 22 * 3600);
      // The caller's delete was refused, so the row is removed through the store before the next
      // case.
      ASSERT_TRUE(datastore::Delete(Db(), datastore::LogFamily(), id));
    }
  }
}

TEST_P(LogsApi, WritesStampAndAnswerTheStoredRecord) {
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const std::size_t before = Stored();
    // A new row whatever id the body carries; the stamps are the store's; `deletedAt` is stored
    // empty, and the reply is the record as stored.
    const Answer made = Create(via, kLogs,
                               {{"id", 99},
                                {"entity", 401},
                                {"ts", "2021-06-02T08:00:00Z"},
                                {"device", "T1"},
                                {"createdAt", "2000-01-01T00:00:00Z"},
                                {"updatedAt", "2000-01-01T00:00:00Z"},
                                {"deletedAt", "2020-01-01T00:00:00Z"}});
    ASSERT_EQ(made.code, 0) << made;
    const std::uint32_t id = made.body["data"]["id"];
    EXPECT_NE(id, 99u);
    EXPECT_NE(made.body["data"]["createdAt"], "2000-01-01T00:00:00Z");
    EXPECT_EQ(made.body["data"]["createdAt"], made.body["data"]["updatedAt"]);
    // Either form is accepted: the field left out or set to null. `contains` has to come first,
    // since reading a missing key of a constant JSON object is undefined.
    EXPECT_TRUE(!made.body["data"].contains("deletedAt") || made.body["data"]["deletedAt"].is_null()) << made;
    auto stored = datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), id);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_FALSE(stored->has_deleted_at());

    // Without a time the table refuses the row.
    const Answer untimed = Create(via, kLogs, {{"entity", 401}, {"device", "T1"}});
    EXPECT_EQ(untimed.code, kInternal) << untimed;
    // Only the prefix is compared; what follows it is the reason for the failure.
    EXPECT_TRUE(untimed.message.starts_with("cannot create log: ")) << untimed.message;
    if (via == Via::Rest) {
      const auto empty = Rest("POST", "/api/v1/logs", "");
      EXPECT_EQ(empty.status, 500) << empty.body;
      EXPECT_TRUE(empty.json["message"].get<std::string>().starts_with("cannot create log: ")) << empty.body;
    }
    // One more than before: the creation with a time counts, the refused ones left nothing.
    EXPECT_EQ(Stored(), before + 1);

    // The path's id names the row; the reply keeps the body's id.
    const Answer updated =
        Update(via, kLogs, id, {{"id", 0}, {"entity", 401}, {"ts", "2021-06-02T09:00:00Z"}, {"device", "T1"}});
    ASSERT_EQ(updated.code, 0) << updated;
    EXPECT_EQ(updated.body["data"]["id"], 0);
    // The body named no creation time, yet the first one is kept: an update does not reset it.
    EXPECT_EQ(updated.body["data"]["createdAt"], made.body["data"]["createdAt"]);
    // 2 June at 09:00 is one day and nine hours after the base: 1622505600 + 86400 + 32400 =
    // 1622624400.
    EXPECT_EQ(datastore::Get<Rurove::model::Log>(Db(), datastore::LogFamily(), id)->ts().seconds(),
              kJune1 + 86400 + 9 * 3600);

    const std::uint32_t missing = id + 1000;
    const Answer gone = GetOne(via, kLogs, missing);
    EXPECT_EQ(gone.code, kNotFound) << gone;
    EXPECT_EQ(gone.message, "Log not found");
    const Answer no_row = Update(via, kLogs, missing, {{"entity", 401}, {"ts", "2021-06-02T09:00:00Z"}});
    EXPECT_EQ(no_row.code, kNotFound) << no_row;
    EXPECT_EQ(no_row.message, "Log not found");
    EXPECT_EQ(Delete(via, kLogs, missing).body, json::object());
    EXPECT_EQ(Delete(via, kLogs, id).body, json::object());
    EXPECT_EQ(Stored(), before);
  }
}

TEST_P(LogsApi, TheExportIsThePageWithTheFixedColumns) {
  // The literals are split because a hex escape takes every hex digit after it: the "d" of "digo"
  // would be read as part of `\xB3`.
  const json headers = {
      "C\xC3\xB3"
      "digo",
      "Nombre",
      "Primer Apellido",
      "Segundo Apellido",
      "Marcaje",
      "Incidencia N\xC3\xBA"
      "mero",
      "Incidencia Nombre",
      "Terminal"};
  struct Case {
    const char* kind;
    const char* limit;
    std::size_t rows;  // under the header
  };
  // The limit cuts the rows of the sheet but not the total, which stays 5: limit 2 gives three
  // lines with the header, and limit 0 the header alone.
  const Case cases[] = {{"PDF", "100", 5}, {"EXCEL", "2", 2}, {"EXCEL", "0", 0}};
  for (const Via via : kVias) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(record::testing::Name(via)) + " " + c.kind + " limit " + c.limit);
      // REST passes the columns as one string and gRPC as a list. Either way the request for
      // "code" alone leaves the eight fixed columns as they are.
      const json columns = via == Via::Rest ? json("code") : json::array({"code"});
      const Answer a = List(via, kLogs, {{"export", c.kind}, {"limit", c.limit}, {"columns", columns}});
      ASSERT_EQ(a.code, 0) << a;
      EXPECT_EQ(a.body["total"], 5);
      EXPECT_TRUE(a.body["data"].empty());
      // Holds for the PDF case too: the file is a spreadsheet whichever kind was asked for.
      EXPECT_EQ(a.body["export"]["filename"], "list.logs.xlsx");
      const json sheet = FirstSheet(a.body["export"]["data"]);
      ASSERT_EQ(sheet.size(), c.rows + 1) << sheet.dump();
      EXPECT_EQ(sheet[0], headers);
      if (c.rows > 0) {
        // Index 7 is the eighth column, "Terminal". Every punch of `SetUp` is on T1, so the check
        // does not depend on which row comes first.
        EXPECT_EQ(sheet[1][7], "T1");
      }
    }
  }
}

TEST_P(LogsApi, DateFiltersReadEveryFormOfTheTime) {
  // From 10:00 UTC on: the punches of 10:00, 11:00 and 12:00.
  const std::vector<std::string> forms = {"2021-06-01T10:00:00", "2021-06-01 10:00:00", "2021-06-01T12:00:00+02:00",
                                          "2021-06-01T10:00:00Z"};
  // A form without a zone is read as UTC, and 12:00+02:00 is the same moment as 10:00Z. The
  // operator includes the bound, so 4101's punch at exactly 10:00 is listed.
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const json filter = json::array({{{"property", "log.ts"}, {"operator", ">="}, {"value", form}}});
    const Answer a = List(Via::Rest, kLogs, {{"limit", "100"}, {"filter", filter.dump()}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Numbers(a), (std::vector<std::uint32_t>{901, 4101, 4701}));
  }
}

TEST_P(LogsApi, ALogOfNobodyOrOfNoTerminalIsFoundButNeverListed) {
  rm::Log of_nobody = Punch(999, kJune1 + 20 * 3600);
  // The person exists and only the terminal lacks a record; the log above is the reverse, on T1
  // but with a number nobody has. Each tests one missing side.
  rm::Log of_no_terminal = Punch(401, kJune1 + 21 * 3600);
  of_no_terminal.set_device("GONE");
  auto stored = datastore::SetLogs(Db(), {of_nobody, of_no_terminal});
  ASSERT_TRUE(stored) << stored.error().text;
  for (const Via via : kVias) {
    SCOPED_TRACE(record::testing::Name(via));
    const Answer list = List(via, kLogs, {{"limit", "100"}});
    ASSERT_EQ(list.code, 0) << list;
    EXPECT_EQ(Numbers(list), (std::vector<std::uint32_t>{401, 701, 901, 4101, 4701}));
    EXPECT_EQ(list.body["total"], 5);
    const Answer exported = List(via, kLogs, {{"limit", "100"}, {"export", "EXCEL"}});
    ASSERT_EQ(exported.code, 0) << exported;
    EXPECT_EQ(exported.body["total"], 5);
    // Five listed punches and the header: the export leaves out the same two logs as the list.
    EXPECT_EQ(FirstSheet(exported.body["export"]["data"]).size(), 6u);
    for (const rm::Log& l : *stored) {
      const Answer got = GetOne(via, kLogs, l.id());
      EXPECT_EQ(got.code, 0) << got;
      EXPECT_EQ(got.body["data"]["entity"], l.entity());
    }
  }
}

// A `TEST_P` body runs only for the parameters it is instantiated with, so the tests above depend
// on this line.
DATASTORE_INSTANTIATE_STORE_TEST(LogsApi);

}  // namespace
}  // namespace api::logs
