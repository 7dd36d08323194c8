// Every record family's list, read page first (ids, then their rows), against the builder's own
// grouped statements run as they are: the same replies, total and errors, on a store whose
// joins multiply rows (people in several groups, several phones, issues with comments, a log's
// person in several groups).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "datastore/accesslevel.h"
#include "datastore/columns.h"
#include "datastore/company.h"
#include "datastore/configuration.h"
#include "datastore/device.h"
#include "datastore/families.h"
#include "datastore/field.h"
#include "datastore/issue.h"
#include "datastore/log.h"
#include "datastore/policy.h"
#include "datastore/querybuilder.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "datastore/workcode.h"
#include "model/json_writer.h"
#include "model/testing.h"

namespace datastore {
namespace {

namespace rm = Rurove::model;
using rm::Filter;
using rm::Query;
using testing::EqualsProto;

// The value is text whatever the column's type, so numbers, ids and dates are passed as strings
// too. Filters meant as alternatives each carry "OR" as their condition; for example
// `F("name_first", "=", "Bea", "OR")` next to `F("name_last", "=", "Ruiz", "OR")`.
Filter F(std::string property, std::string op, std::string value, std::string condition = "") {
  Filter f;
  f.set_property(std::move(property));
  f.set_operator_(std::move(op));
  f.set_value(std::move(value));
  f.set_condition(std::move(condition));
  return f;
}

// One list request: filters, sort keys ("name" or "name desc"), paging, and the caller's scope.
struct Case {
  // Only a label: it goes to SCOPED_TRACE so that a failure names its case, and never reaches the
  // query.
  std::string what;
  std::vector<Filter> filters;
  std::vector<std::string> sorts;
  // The cases are written as positional braces, so the order of these members matters: limit,
  // page, start, then scope. `{"scope, paged", {}, {id + " desc"}, 2, 2, 0, scope}` reads as limit
  // 2, page 2, start 0. A member put in between would shift the numbers of the existing cases
  // without a compile error.
  std::uint32_t limit = 100;
  std::uint32_t page = 0;
  std::uint32_t start = 0;
  // No scope at all is `nullopt`. That is a different request from a scope holding an empty list
  // of filters, which the case "scope of nothing" asks for.
  Scope scope = std::nullopt;
};

// Limit, page and start are set even when zero, so a case with limit 0 does ask for zero records
// and does not fall back to a message default. Filters and sorters keep the order of the case,
// which makes the first sort key the leading one.
Query QueryOf(const Case& c) {
  Query q;
  q.set_limit(c.limit);
  q.set_page(c.page);
  q.set_start(c.start);
  for (const auto& f : c.filters) *q.add_filters() = f;
  for (const auto& s : c.sorts) {
    auto* sort = q.add_sorters();
    // "name_first desc" splits at its first space into the property "name_first" and the direction
    // "desc". Without a space `find` gives `npos`, `substr(0, npos)` is then the whole text, and
    // the direction stays unset.
    auto space = s.find(' ');
    sort->set_property(s.substr(0, space));
    if (space != std::string::npos) sort->set_direction(s.substr(space + 1));
  }
  return q;
}

// The scope of a caller who reads these groups, as the services build it.
Scope Groups(std::vector<std::uint32_t> groups) {
  // Two filters for each group, one on its own id and one on its parent's, all joined by OR.
  // `Groups({7, 30})` gives four: id = 7, pid = 7, id = 30, pid = 30. The caller therefore reads
  // the groups named and their direct children, but not grandchildren.
  std::vector<Filter> out;
  for (auto g : groups)
    for (const char* p : {"identity_group.id", "identity_group.pid"}) out.push_back(F(p, "=", std::to_string(g), "OR"));
  return out;
}

// One signature for the lists under test. The lambdas passed as a `Lister` leave out the optional
// arguments of the functions they call, and some leave out the scope as well.
template <class M>
using Lister = std::function<Result<Page<M>>(Executor&, const Query&, const Scope&)>;

// The paged reply and the builder's, compared record by record. SQLite's grouped page meets its
// groups in id order and sorts them keeping that order among equal keys; MariaDB's leaves records
// that sort the same in whatever order its sort gives, so there the reference sorts by `id` last.
template <class M>
void ExpectSameReplies(Executor& db, const Lister<M>& list, const std::string& id, const std::vector<Case>& cases) {
  // Each case is read twice with the same function. The first read takes the normal path and the
  // second runs under `BuilderStatementsOnThisThread`; the second is the expected result, so no
  // counts or records are written out in the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Query q = QueryOf(c);
    auto now = list(db, q, c.scope);
    Query reference_query = q;
    // The extra key goes after the ones requested, so it only decides between records equal on all
    // of those. It is added to the reference alone; the query under test has to give the id order
    // among ties by itself. A query without sorters is left as it is.
    if (db.dialect() == Dialect::MySQL && q.sorters_size() > 0) reference_query.add_sorters()->set_property(id);
    Result<Page<M>> before;
    {
      // It has a block of its own so that it is destroyed right after this one call. If it lived
      // until the end of the loop body's work, the two modes would no longer be kept apart by
      // scope, and the comparison means something only while the first read runs without it.
      detail::BuilderStatementsOnThisThread reference;
      before = list(db, reference_query, c.scope);
    }
    // The message is built only when the two disagree, and then exactly one of them holds an
    // error. The conditional picks that one, since asking the successful side for its error would
    // be invalid.
    ASSERT_EQ(now.has_value(), before.has_value()) << (now ? before.error().text : now.error().text);
    if (!now) {
      EXPECT_EQ(now.error().text, before.error().text);
      EXPECT_EQ(now.error().kind, before.error().kind);
      // Both reads failed, which is the expected result of cases such as "refused sort". Text and
      // kind have been compared and there is no page to look at.
      continue;
    }
    EXPECT_EQ(now->total, before->total);
    // This has to be an ASSERT, because the loop below indexes both pages with the same `i`. On a
    // mismatch it leaves the whole function, so the remaining cases of this call are not run.
    ASSERT_EQ(now->data.size(), before->data.size());
    for (std::size_t i = 0; i < now->data.size(); ++i) EXPECT_THAT(now->data[i], EqualsProto(before->data[i])) << i;
  }
}

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMonday = 1704067200;  // 2024-01-01 00:00:00 UTC

// The small store the reply comparisons share. Its rows are chosen so that joins repeat records
// and sort keys tie, since those are the situations in which choosing ids first could give a
// different page or total. SetUpStore saves groups first, then people, then the records that refer
// to people by the ids kept in `users_`.
class ListPaging : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    // The size is read before the push, so the codes run G0 to G3 and the position in `groups_` is
    // the number used in the membership table below.
    for (const char* name : {"North", "South", "East", "West"}) groups_.push_back(group(name, groups_.size()));
    // South's parent is North.
    ASSERT_TRUE(pool_.Exec("UPDATE identity_group SET pid = ? WHERE id = ?", {groups_[0], groups_[1]}));
    // Names repeat, so that sorts meet ties; memberships range from none to three.
    const char* firsts[] = {"Ana", "Bea", "Ana", "Cruz", "bea", "Ana", "Dan", "Eva", "Ana", "Bea", "Fer", "Gil"};
    // Entry i lists the positions in `groups_` that person i belongs to. Person 3 is in 0, 1 and 2
    // and so joins to three rows; persons 1 and 7 are in none and have to survive the joins of an
    // unscoped list.
    const std::vector<std::vector<std::size_t>> member = {{0, 1}, {}, {2},    {0, 1, 2}, {3}, {1},
                                                          {0, 3}, {}, {2, 3}, {1},       {0}, {1, 2, 3}};
    for (std::size_t i = 0; i < 12; ++i) {
      rm::User u;
      // Starting at 10 keeps the codes at two digits, U10 to U21, so their text order is also
      // their order of creation.
      u.set_code("U" + std::to_string(10 + i));
      // Numbers run from 101 to 112. The logs refer to people by this number and not by id, and
      // they use 113 for a person who does not exist.
      u.set_number(static_cast<std::uint32_t>(101 + i));
      u.set_name_first(firsts[i]);
      u.set_name_last(i % 3 == 0 ? "Ruiz" : "Lind");
      u.set_enabled(i % 4 != 0);
      u.set_type(rm::NORMAL);
      // Integer division puts two people on each start day: persons 0 and 1 on the first, 10 and
      // 11 on the sixth. Date filters therefore meet equal values at their bounds.
      u.mutable_date_start()->set_seconds(kMonday + static_cast<std::int64_t>(i / 2) * kDay);
      for (std::size_t g : member[i]) u.add_groups_id(groups_[g]);
      auto saved = CreateOrUpdateUser(pool_, u, std::nullopt);
      ASSERT_TRUE(saved) << saved.error().text;
      users_.push_back(saved->id());
    }
    // These run after the loop because they index `users_` by position. An ASSERT inside one of
    // them returns from that helper only, so after a failure the next helper still runs and may
    // report errors that follow from the first.
    people();
    terminals();
    issues();
    accounts();
  }

  // Inserts the row with plain SQL, leaving the tree columns at zero and the parent unset. It
  // returns a value, so it can't use ASSERT macros, which need a void function; a failed insert is
  // reported by the EXPECT and gives id 0.
  std::uint32_t group(const std::string& name, std::size_t i) {
    auto r = pool_.Exec("INSERT INTO identity_group (lvl, lft, rgt, code, name) VALUES (0, 0, 0, ?, ?)",
                        {"G" + std::to_string(i), name});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }

  // Phones (several for some), companies, access-level assignments.
  void people() {
    for (std::size_t i = 0; i < users_.size(); ++i) {
      // Person i gets i % 3 phones: none for 0, one for 1, two for 2, and so on, twelve in total.
      // Only the first of each person is the default, so eight are default and four are not, which
      // gives the sort on `as_default` long runs of ties.
      for (std::size_t k = 0; k < i % 3; ++k) {
        rm::FieldPhone p;
        p.set_object_type(rm::IDENTITY1);
        p.set_object_id(users_[i]);
        p.set_phone("6000000" + std::to_string(i) + std::to_string(k));
        p.set_as_default(k == 0);
        ASSERT_TRUE(WriteRecord(pool_, FieldPhoneFamily(), p));
      }
    }
    rm::UserCompanyCategory cat;
    cat.set_code("C1");
    cat.set_name("Staff");
    auto c = WriteRecord(pool_, UserCompanyCategoryFamily(), cat);
    ASSERT_TRUE(c) << c.error().text;
    for (std::size_t i = 0; i < users_.size(); i += 2) {
      rm::UserCompany co;
      // A company record takes the person's own id, so there is at most one for each person.
      // Persons 0, 4 and 8 get category C1, while 2, 6 and 10 are saved with category 0 and meet
      // no category row in the join.
      co.set_id(users_[i]);
      co.set_category_id(i % 4 == 0 ? c->id() : 0);
      ASSERT_TRUE(CreateOrUpdateUserCompany(pool_, co, std::nullopt));
    }
    rm::AccessLevel level;
    level.set_code("L1");
    level.set_name("Doors");
    auto l = WriteRecord(pool_, AccessLevelFamily(), level);
    ASSERT_TRUE(l) << l.error().text;
    // Persons 0, 3, 6 and 9 get the access level. Their positions alternate 0, 1, 0, 1, so a sort
    // by position has two ties, and person 3's start day is exactly the bound of the "date" case,
    // which uses `>=`.
    for (std::size_t i = 0; i < users_.size(); i += 3) {
      rm::EntityAccessLevel e;
      e.set_entity_id(users_[i]);
      e.set_access_level_id(l->id());
      e.set_position(static_cast<std::uint32_t>(i % 2));
      e.mutable_date_start()->set_seconds(kMonday + static_cast<std::int64_t>(i) * kDay);
      auto w = CreateOrUpdateEntityAccessLevel(pool_, e, std::nullopt);
      ASSERT_TRUE(w) << w.error().text;
    }
  }

  // Device groups, devices, work codes and logs (some of a person or terminal without a record).
  void terminals() {
    rm::DeviceGroup g;
    g.set_code("DG1");
    g.set_name("Gates");
    auto dg = WriteRecord(pool_, DeviceGroupFamily(), g);
    ASSERT_TRUE(dg) << dg.error().text;
    for (const char* code : {"T1", "T2", "T3"}) {
      rm::Device d;
      d.set_code(code);
      d.set_name(std::string("Terminal ") + code);
      d.set_timezone("UTC");
      // `code[1]` is the digit, so T1 and T2 join the group and T3 stays outside it. Logs on T3
      // then have a device but no device group.
      if (code[1] != '3') d.set_group_id(dg->id());
      ASSERT_TRUE(CreateOrUpdateDevice(pool_, d, std::nullopt));
    }
    for (int n = 1; n <= 2; ++n) {
      rm::Workcode w;
      w.set_code("W" + std::to_string(n));
      w.set_number(static_cast<std::uint32_t>(n));
      w.set_name(n == 1 ? "Lunch" : "Visit");
      ASSERT_TRUE(WriteRecord(pool_, WorkcodeFamily(), w));
    }
    // Forty logs whose fields repeat at different periods, so that the filters cut across each
    // other. Log 10, for instance, is from person number 111 on T9 with work code 1, and log 6 is
    // from the missing person 113 on T1 with work code 0.
    for (int i = 0; i < 40; ++i) {
      rm::Log l;
      // 113 and "T9" have no record.
      l.set_entity(static_cast<std::uint32_t>(i % 7 == 6 ? 113 : 101 + i % 12));
      l.set_device(i % 11 == 10 ? "T9" : (i % 3 == 0 ? "T1" : i % 3 == 1 ? "T2" : "T3"));
      // The day repeats after nine logs, but the added minutes differ for each log and stay under
      // an hour, so no two logs share a time. A sort on `ts` therefore has a single right order,
      // unlike the sorts on joined names.
      l.mutable_ts()->set_seconds(kMonday + (i % 9) * kDay + i * 60);
      l.set_api(rm::DEVICE);
      l.set_type(rm::ATTENDANCE);
      l.set_event(rm::VERIFY_SUCCESS_CARD);
      // Work codes exist for numbers 1 and 2 only. A log with 0 finds no row in that join and
      // still has to appear in an unfiltered list.
      l.set_workcode(static_cast<std::uint32_t>(i % 3));
      l.set_in_out(i % 2 ? rm::INOUT_IN : rm::INOUT_OUT);
      auto saved = CreateOrUpdateLog(pool_, l, std::nullopt);
      ASSERT_TRUE(saved) << saved.error().text;
    }
  }

  void issues() {
    for (std::size_t i = 0; i < 6; ++i) {
      rm::Issue is;
      // The posters are persons 0, 2, 4, 6, 8 and 10. Only the odd issues have a receiver, so a
      // sort by the receiver's name meets issues that have none.
      is.set_poster_id(users_[i * 2 % users_.size()]);
      if (i % 2) is.set_receiver_id(users_[i]);
      is.set_name(i % 2 ? "Door" : "Clock");
      is.set_content("about " + std::to_string(i));
      is.set_priority(static_cast<rm::IssuePriority>(i % 3));
      auto saved = CreateOrUpdateIssue(pool_, is, std::nullopt);
      ASSERT_TRUE(saved) << saved.error().text;
      // One, two or three comments for each issue, twelve in total, so joining comments repeats an
      // issue up to three times. The texts are six times "fixed" and six times "seen"; both
      // contain an "e", so the case "content, ties" matches all of them and sorts on two values.
      for (std::size_t k = 0; k < 1 + i % 3; ++k) {
        rm::IssueComment c;
        c.set_issue_id(saved->id());
        c.set_poster_id(users_[(i + k) % users_.size()]);
        c.set_content(k ? "seen" : "fixed");
        auto added = CreateOrUpdateIssueComment(pool_, c, std::nullopt);
        ASSERT_TRUE(added) << added.error().text;
      }
    }
  }

  // Two policies over sub-policies of their own, and logins for some of the people.
  void accounts() {
    std::vector<std::uint32_t> policies;
    for (const char* name : {"Strict", "Loose"}) {
      rm::PolicyAccount a;
      a.set_name(std::string(name) + " lock");
      rm::PolicyPassword w;
      w.set_name(std::string(name) + " password");
      rm::PolicySecurity x;
      x.set_name(std::string(name) + " idle");
      // The three parts are saved before the policy because the policy stores their ids.
      auto sa = WriteRecord(pool_, PolicyAccountFamily(), a);
      auto sw = WriteRecord(pool_, PolicyPasswordFamily(), w);
      auto sx = WriteRecord(pool_, PolicySecurityFamily(), x);
      ASSERT_TRUE(sa && sw && sx);
      rm::Policy p;
      p.set_code(std::string("P") + name);
      p.set_name(name);
      p.set_policy_account_id(sa->id());
      p.set_policy_password_id(sw->id());
      p.set_policy_security_id(sx->id());
      auto saved = WriteRecord(pool_, PolicyFamily(), p);
      ASSERT_TRUE(saved) << saved.error().text;
      policies.push_back(saved->id());
    }
    ASSERT_TRUE(pool_.Exec("INSERT INTO profile (code, name, description) VALUES ('PR', 'staff', NULL)"));
    for (std::size_t i = 0; i < users_.size(); i += 2) {
      rm::UserAccount a;
      a.set_id(users_[i]);
      // Relies on the profile inserted above having got id 1, so no other profile may be inserted
      // before it.
      a.set_profile_id(1);
      // Evaluated from left to right as `(i % 4) / 2`. For the even positions 0, 2, 4, 6, 8, 10
      // this gives 0, 1, 0, 1, 0, 1, three logins for each policy.
      a.set_policy_id(policies[i % 4 / 2]);
      a.set_username("login" + std::to_string(i));
      auto saved = CreateOrUpdateUserAccount(pool_, a, std::nullopt);
      ASSERT_TRUE(saved) << saved.error().text;
    }
  }

  // Ids in order of creation. Tests refer to a group or person by position here and not by a
  // literal id.
  std::vector<std::uint32_t> groups_, users_;
};

// What every family meets: paging, totals, the scope, and a refused or broken request.
std::vector<Case> CommonCases(const std::string& id, const Scope& scope) {
  // `id` is the id column under the name the family's filters and sorters know it by, such as
  // "log.id" or plain "id". The last two cases are meant to be refused, and what is compared for
  // them is the error. Cases with `scope` make sense only for a list function that passes its
  // scope on.
  return {
      {"all", {}, {}},
      {"a page", {}, {}, 3, 2},
      {"from an offset", {}, {}, 4, 0, 5},
      {"past the end", {}, {}, 5, 9},
      {"by id, descending, paged", {}, {id + " desc"}, 3, 2},
      {"id below", {F(id, "<", "4")}, {}},
      {"scope", {}, {}, 100, 0, 0, scope},
      {"scope, paged", {}, {id + " desc"}, 2, 2, 0, scope},
      // A grouped list whose total its ids give (AllIdsOnce): the page is cut from all of them.
      {"scope, from an offset", {}, {}, 3, 0, 1, scope},
      {"scope, past the end", {}, {}, 5, 40, 0, scope},
      {"scope, none asked", {}, {}, 0, 0, 0, scope},
      {"scope of nothing", {}, {}, 100, 0, 0, Scope(std::vector<Filter>{})},
      {"refused property", {F("nope", "=", "1")}, {}},
      {"refused sort", {}, {"nope"}},
  };
}

// Both lists are taken by value, so the cases of `more` are moved onto the end of `cases`. The
// common cases run first, in their own order.
std::vector<Case> With(std::vector<Case> cases, std::vector<Case> more) {
  for (auto& c : more) cases.push_back(std::move(c));
  return cases;
}

TEST_P(ListPaging, UsersReadTheSameReplies) {
  const auto g = [&](std::size_t i) { return std::to_string(groups_[i]); };
  // North and East, and through its parent also South. That leaves nine of the twelve people:
  // person 4 is only in West, and 1 and 7 are in no group. Person 3 qualifies through three
  // memberships and so is the one most easily counted or listed more than once.
  const Scope scope = Groups({groups_[0], groups_[2]});
  // The record type has to be written out, because a lambda is not a `std::function` and the
  // compiler can't deduce `M` from it.
  ExpectSameReplies<rm::User>(
      pool_, [](Executor& db, const Query& q, const Scope& s) { return GetUsers(db, q, s); }, "entity.id",
      With(CommonCases("entity.id", scope),
           {
               {"equal", {F("name_first", "=", "Ana")}, {}},
               {"like", {F("name_first", "like", "a")}, {}},
               {"prefix", {F("name_first", "LIKE", "An%")}, {}},
               {"number below", {F("entity.number", "<", "106")}, {}},
               {"date from", {F("date_start", ">=", "2024-01-03")}, {}},
               {"date range", {F("date_start", ">", "2024-01-02"), F("date_start", "<", "2024-01-05T10:00:00Z")}, {}},
               {"flag", {F("enabled", "=", "true")}, {}, 100, 0, 0, {}},
               {"search", {F("#search", "", "Ana")}, {}},
               {"search, paged", {F("#search", "", "a")}, {"name_first"}, 2, 2},
               {"alternatives", {F("name_first", "=", "Bea", "OR"), F("name_last", "=", "Ruiz", "OR")}, {}},
               {"a group", {F("identity_group.id", "=", g(1))}, {}},
               {"a group by name", {F("identity_group.name", "like", "st")}, {}},
               {"two groups", {F("identity_group.id", "=", g(0), "OR"), F("identity_group.id", "=", g(3), "OR")}, {}},
               {"a group, paged", {F("identity_group.id", "=", g(1))}, {"name_first desc"}, 2, 2},
               {"own column, ties", {}, {"name_first"}},
               {"own column descending, ties", {}, {"name_first desc"}},
               {"two keys", {}, {"name_last", "name_first desc"}},
               {"ties, paged", {}, {"name_last"}, 5, 2},
               {"joined column", {}, {"identity_group.id desc"}},
               {"joined column with its filter", {F("identity_group.id", ">", g(0))}, {"identity_group.id"}},
               {"alias", {}, {"groups_ids desc"}},
               {"alias, paged", {}, {"groups_ids"}, 4, 2},
               {"scope and search", {F("#search", "", "a")}, {"name_first"}, 100, 0, 0, scope},
               {"scope and a group", {F("identity_group.id", "=", g(0))}, {}, 100, 0, 0, scope},
               {"a filter on an alias", {F("groups_ids", "like", "1")}, {}},
               {"not a date", {F("date_start", ">", "soon")}, {}},
           }));
}

// Logs reach people through the person's number, so both missing people and missing terminals
// occur in the joins. "A person's month" asks for number 102 and finds logs 1, 25 and 37; log 13
// would be the same person's by position but was given to 113. Its sort is on the time, which has
// no ties.
TEST_P(ListPaging, LogsReadTheSameReplies) {
  const Scope scope = Groups({groups_[1]});
  ExpectSameReplies<rm::Log>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) { return List<Rurove::model::Log>(db, LogFamily(), q, s); },
      "log.id",
      With(CommonCases("log.id", scope),
           {
               {"a person's month",
                {F("log.entity", "=", "102"), F("ts", ">=", "2024-01-01"), F("ts", "<", "2024-02-01")},
                {"ts desc"}},
               {"from and to", {F("from", ">=", "2024-01-03"), F("to", "<=", "2024-01-06 12:00:00")}, {"log.ts"}},
               {"a terminal", {F("device.code", "=", "T2")}, {}},
               {"a terminal group", {F("device_group.name", "like", "ate")}, {"device.code desc"}},
               {"a work code", {F("workcode.name", "=", "Lunch")}, {}},
               {"a person's name", {F("identity.name_first", "=", "Ana")}, {"entity.number"}},
               {"a person's group", {F("identity_group.id", "=", std::to_string(groups_[3]))}, {}},
               {"search", {F("#search", "", "bea")}, {"log.id desc"}, 5, 2},
               {"alternatives", {F("log.entity", "=", "101", "OR"), F("device.code", "=", "T3", "OR")}, {}},
               {"joined sort, ties", {}, {"workcode.name"}},
               {"alias sort", {}, {"identity_detail.name_first desc"}, 7, 2},
               {"category", {F("identity_company_category.code", "=", "C1")}, {}},
           }));
}

// Both lists join more than one record to a row: an issue has a poster, perhaps a receiver, and
// several comments, and a comment has its issue and its poster. The filters and sorts go through
// these joins under their own names, such as `receiver_identity.name_first`.
TEST_P(ListPaging, IssuesAndCommentsReadTheSameReplies) {
  const Scope scope = Groups({groups_[0]});
  ExpectSameReplies<rm::Issue>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) { return List<Rurove::model::Issue>(db, IssueFamily(), q, s); },
      "issue.id",
      With(CommonCases("issue.id", scope),
           {
               {"name", {F("issue.name", "=", "Door")}, {"priority desc"}},
               {"search", {F("#search", "", "about")}, {}, 2, 2},
               {"poster", {F("identity.name_first", "like", "an")}, {"receiver_identity.name_first"}},
               {"alias sort", {}, {"poster.code desc"}},
           }));
  ExpectSameReplies<rm::IssueComment>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) {
        return List<Rurove::model::IssueComment>(db, IssueCommentFamily(), q, s);
      },
      "issue_comment.id",
      With(CommonCases("issue_comment.id", scope),
           {
               {"of an issue", {F("issue_id", "=", "2")}, {}},
               {"content, ties", {F("issue_comment.content", "like", "e")}, {"issue_comment.content"}},
               {"issue's name", {F("issue.name", "=", "Clock")}, {"issue.priority"}, 3, 2},
           }));
}

// Phones, companies and access levels hang on a person, so here the scope acts through that
// person's groups and a person in both South and West can repeat the row. Some of these families
// name their id plain "id" and one qualifies it with its table; each call passes the name its
// family accepts.
TEST_P(ListPaging, PeopleDetailsReadTheSameReplies) {
  const Scope scope = Groups({groups_[1], groups_[3]});
  ExpectSameReplies<rm::FieldPhone>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) {
        return List<Rurove::model::FieldPhone>(db, FieldPhoneFamily(), q, s);
      },
      "id",
      With(CommonCases("id", scope), {
                                         {"of a person", {F("object_id", "=", std::to_string(users_[5]))}, {}},
                                         {"default, ties", {}, {"as_default desc"}},
                                         {"search", {F("#search", "", "600")}, {"phone desc"}, 3, 1},
                                     }));
  ExpectSameReplies<rm::UserCompany>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) {
        return List<Rurove::model::UserCompany>(db, UserCompanyFamily(), q, s);
      },
      "identity_company.id",
      With(CommonCases("identity_company.id", scope),
           {
               {"of a category", {F("identity_company_category.code", "=", "C1")}, {}},
               {"joined sort", {}, {"identity_company_category.name desc"}},
           }));
  ExpectSameReplies<rm::EntityAccessLevel>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) {
        return List<Rurove::model::EntityAccessLevel>(db, EntityAccessLevelFamily(), q, s);
      },
      "id",
      With(CommonCases("id", scope), {
                                         {"position, ties", {}, {"position"}},
                                         {"date", {F("date_start", ">=", "2024-01-04")}, {}},
                                     }));
}

// These lists are read without a scope, so the common cases are not used. The work code lambda
// ignores its scope altogether, and a scoped case given to it would only compare two unscoped
// lists. In "a parent" the group table is joined to itself, and South is the one group with a
// parent.
TEST_P(ListPaging, CataloguesReadTheSameReplies) {
  ExpectSameReplies<rm::Device>(
      pool_, [](Executor& db, const Query& q, const Scope& s) { return GetDevices(db, q, s); }, "device.id",
      {
          {"all", {}, {}},
          {"a group", {F("device_group.code", "=", "DG1")}, {"device.name desc"}, 1, 2},
          {"group sort", {}, {"device_group.name"}},
          {"search", {F("#search", "", "Terminal")}, {}},
      });
  ExpectSameReplies<rm::UserGroup>(pool_,
                                   [](Executor& db, const Query& q, const Scope& s) {
                                     return List<Rurove::model::UserGroup>(db, UserGroupFamily(), q, s);
                                   },
                                   "identity_group.id",
                                   {
                                       {"all", {}, {}},
                                       {"parent sort", {}, {"parent.name desc"}, 2, 1},
                                       {"a parent", {F("parent.name", "=", "North")}, {}},
                                       {"name prefix", {F("identity_group.name", "LIKE", "S%")}, {}},
                                   });
  ExpectSameReplies<rm::Workcode>(
      pool_,
      [](Executor& db, const Query& q, const Scope&) { return List<Rurove::model::Workcode>(db, WorkcodeFamily(), q); },
      "workcode.id",
      {
          {"all", {}, {}},
          {"name", {F("name", "=", "Visit")}, {}},
          {"paged", {}, {"name desc"}, 1, 2},
      });
}

// With three logins for each policy, the first page of three under "a policy, ties" consists of
// logins that all tie on the sort key, so only the order among ties decides how they are listed.
// The policy list has no scope to pass and therefore keeps to cases of its own.
TEST_P(ListPaging, AccountsAndPoliciesReadTheSameReplies) {
  const Scope scope = Groups({groups_[1]});
  ExpectSameReplies<rm::UserAccount>(
      pool_,
      [](Executor& db, const Query& q, const Scope& s) {
        return List<Rurove::model::UserAccount>(db, UserAccountFamily(), q, s);
      },
      "id",
      With(CommonCases("id", scope), {
                                         {"a policy, ties", {}, {"policy_id desc"}, 3, 1},
                                         {"a policy", {F("policy_id", "=", "1")}, {}},
                                         {"search", {F("#search", "", "login")}, {"username"}},
                                     }));
  ExpectSameReplies<rm::Policy>(
      pool_,
      [](Executor& db, const Query& q, const Scope&) { return List<Rurove::model::Policy>(db, PolicyFamily(), q); },
      "policy.id",
      {
          {"all", {}, {}},
          {"a sub-policy's name", {F("policy_password.name", "like", "Loose")}, {}},
          {"sub-policy sort", {}, {"policy_security.name"}, 1, 2},
      });
}

// A list as the wire form of its reply (ListWire) against the list of messages: the bytes are
// `data` elements (field 2) that parse to the same records, each as many bytes as its message
// serialises to, with the same total, and the same errors, a reply too large among them; and the
// REST reply written from the bytes is the text of the reply that carries the messages.
template <class M>
using WireLister =
    std::function<Result<std::int32_t>(Executor&, const Query&, const Scope&, std::size_t, std::string&)>;
// Like `Lister`, with a last argument that bounds the size of the reply in bytes.
template <class M>
using BoundedLister = std::function<Result<Page<M>>(Executor&, const Query&, const Scope&, std::size_t)>;

// For each common case the list is read as messages and as bytes, and the messages are the
// expected result. The checks go from the outside in: success or error, total, the JSON text, then
// the bytes record by record, and last a bound too small for the reply.
template <class M>
void ExpectSameWire(Executor& db, const BoundedLister<M>& list, const WireLister<M>& wire, const std::string& id,
                    const Scope& scope) {
  std::vector<Case> cases = CommonCases(id, scope);
  model::testing::ListReply& reply = model::testing::ListReply::Of(M::descriptor());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Query q = QueryOf(c);
    auto page = list(db, q, c.scope, kAnyReplySize);
    std::string bytes;
    auto total = wire(db, q, c.scope, kAnyReplySize, bytes);
    ASSERT_EQ(page.has_value(), total.has_value()) << (page ? total.error().text : page.error().text);
    if (!page) {
      EXPECT_EQ(total.error().text, page.error().text);
      EXPECT_EQ(total.error().kind, page.error().kind);
      continue;
    }
    EXPECT_EQ(*total, page->total);
    // Both ways of writing names are checked. The first text comes from a reply that holds the
    // records; the second from a reply that holds only the total, with the records handed over as
    // bytes.
    for (const model::JsonWriteOptions& form : {model::kRestJson, model::kRestProtoNames}) {
      std::string from_messages, from_bytes;
      ASSERT_TRUE(model::AppendJson(from_messages, *reply.With(page->total, page->data), form));
      ASSERT_TRUE(model::AppendJson(from_bytes, *reply.New(*total), bytes, form));
      EXPECT_EQ(from_bytes, from_messages);
    }
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    std::size_t i = 0, used = 0;
    // The loop runs to the end of the bytes and not to the number of records expected, so surplus
    // records are noticed by the first ASSERT inside it. Missing ones are noticed by the
    // comparison of `i` after it.
    for (; !in.ExpectAtEnd(); ++i) {
      ASSERT_LT(i, page->data.size());
      // A tag is the field number shifted by three bits plus the wire type. Field 2 with type 2,
      // length-delimited, gives 2 * 8 + 2 = 18. After it come the length as a varint and then that
      // many bytes of the record.
      ASSERT_EQ(in.ReadTag(), 2u << 3 | 2);
      std::uint32_t size = 0;
      ASSERT_TRUE(in.ReadVarint32(&size));
      std::string record;
      ASSERT_TRUE(in.ReadString(&record, static_cast<int>(size)));
      M m;
      ASSERT_TRUE(m.ParseFromString(record));
      EXPECT_THAT(m, EqualsProto(page->data[i])) << i;
      // Parsing alone would accept a longer encoding of the same record, for example one that
      // writes a field twice or spells out a default value. Equal sizes rule that out.
      EXPECT_EQ(size, page->data[i].ByteSizeLong()) << i;
      // The position after the record, so at the end `used` includes the tags and lengths as well
      // as the records themselves.
      used = static_cast<std::size_t>(in.CurrentPosition());
    }
    EXPECT_EQ(i, page->data.size());
    // An empty page leaves `used` at 0, and half of a few bytes is no useful bound. From 4 on, the
    // bound below is at least 2.
    if (used < 4) continue;
    // A reply of half the bytes is refused at the same record, in the same words.
    auto cut = list(db, q, c.scope, used / 2);
    // A string of its own, so the refused call does not append to the complete reply in `bytes`.
    // What it holds after the failure is not checked.
    std::string part;
    auto cut_wire = wire(db, q, c.scope, used / 2, part);
    ASSERT_FALSE(cut);
    ASSERT_FALSE(cut_wire);
    EXPECT_EQ(cut_wire.error().text, cut.error().text);
    EXPECT_EQ(cut_wire.error().kind, cut.error().kind);
  }
}

// A family's list through the engine, both ways.
template <class M>
void ExpectSameWire(Executor& db, const Family& f, const std::string& id, const Scope& scope = std::nullopt) {
  SCOPED_TRACE(M::descriptor()->full_name());
  // The lambdas hold `f` by reference, which is enough because they are called only before this
  // function returns. The 2 is the field number of `data`, the same one the tag check above
  // expects, and the default instance tells the untyped `ListWire` which message to write.
  ExpectSameWire<M>(
      db, [&](Executor& e, const Query& q, const Scope& s, std::size_t max) { return List<M>(e, f, q, s, max); },
      [&](Executor& e, const Query& q, const Scope& s, std::size_t max, std::string& out) {
        return ListWire(e, f, q, s, max, M::default_instance(), 2, out);
      },
      id, scope);
}

TEST_P(ListPaging, EveryFamilysWireFormParsesToItsListAndWritesItsJson) {
  const Scope scope = Groups({groups_[0], groups_[2]});
  // People and devices are also read through functions of their own, GetUsers and GetDevices, so
  // these are compared in addition to the families' plain lists below.
  ExpectSameWire<rm::User>(
      pool_, [](Executor& e, const Query& q, const Scope& s, std::size_t max) { return GetUsers(e, q, s, max); },
      [](Executor& e, const Query& q, const Scope& s, std::size_t max, std::string& out) {
        return GetUsersWire(e, q, s, max, 2, out);
      },
      "entity.id", scope);
  ExpectSameWire<rm::Device>(
      pool_, [](Executor& e, const Query& q, const Scope& s, std::size_t max) { return GetDevices(e, q, s, max); },
      [](Executor& e, const Query& q, const Scope& s, std::size_t max, std::string& out) {
        return GetDevicesWire(e, q, s, max, 2, out);
      },
      "device.id", std::nullopt);
  // Every registered family's own list, the scope for those that take it, in the id order of
  // its main table.
  EachFamily([&]<class F>(const F& family) {
    // The family is chosen by the store's dialect. A family that can't be scoped gets `nullopt`,
    // so for it the scoped common cases repeat unscoped requests.
    const Family& f = family.row.family(pool_.dialect());
    ExpectSameWire<typename F::Record>(pool_, f, std::string(detail::FromWord(f.from)) + ".id",
                                       f.scopable ? scope : std::nullopt);
  });
}

// Tests written with TEST_P run only for a suite that is instantiated, so each fixture in use
// needs a line like this one.
DATASTORE_INSTANTIATE_STORE_TEST(ListPaging);

// A name's prefix counted as its index range counts what LIKE finds: names in every case, with
// the wildcards and the escape character among their letters, letters beyond ASCII (which LIKE
// and the index compare as they are on SQLite), and the bytes around the letters' ranges.
class PrefixCounts : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    // In ASCII, "@" comes just before "A" and "[" just after "Z"; "`" and "{" stand in the same
    // places around the lower-case letters. A range for a prefix like "M" that is off by one at
    // either end would take in or lose one of these names.
    const char* names[] = {
        "Mar",        "mar",       "MAR",       "Mario",      "mARTA",      "Mas",   "Maq",        "Ma",
        "M",          "Mz",        "Ma r",      "Ma%r",       "Ma_r",       "MaXr",  "Ma\\r",      "Ma\\%r",
        "M@x",        "m@x",       "M[x",       "M`x",        "m{",         "m\x7f", "Zo\xc3\xab", "zo\xc3\xab",
        "ZO\xc3\x8b", "\xc3\xa9l", "\xc3\x89L", "M\xc3\xa4r", "M\xc3\x84R", "_x",    "%x"};
    std::uint32_t number = 1;
    for (const char* name : names) {
      rm::User u;
      u.set_code("P" + std::to_string(number));
      // The increment comes after the code has used the number, so code P1 belongs to number 1.
      u.set_number(number++);
      u.set_name_first(name);
      u.set_type(rm::NORMAL);
      auto saved = CreateOrUpdateUser(pool_, u, std::nullopt);
      ASSERT_TRUE(saved) << name << ": " << saved.error().text;
    }
  }
};

TEST_P(PrefixCounts, APrefixCountsWhatLikeFinds) {
  // Besides plain prefixes there are patterns that are not a simple prefix: a second wildcard
  // inside ("Ma%r%"), a leading wildcard, none at all ("Mar"), and one that matches nobody ("Q%").
  // The C++ text "Ma\\%%" is the pattern with one backslash before the first percent sign.
  const char* patterns[] = {"Mar%",       "mar%",   "MAR%",    "ma%",         "M%",          "Ma%r%",     "Ma_%",
                            "Ma\\%",      "Ma\\%%", "Ma\\\\%", "M@%",         "m@%",         "M[%",       "M`%",
                            "m{%",        "m\x7f%", "Zo%",     "ZO\xc3\xab%", "zo\xc3\x8b%", "\xc3\xa9%", "\xc3\x89%",
                            "M\xc3\xa4%", "_%",     "\\_%",    "%x",          "%",           "Mar",       "Q%"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    for (const char* op : {"LIKE", "like"}) {
      // The limit is far above the number of names, so the page holds all matches and its length
      // must equal the total, which is counted by a separate statement. Both spellings of the
      // operator are tried.
      Query q = QueryOf({"", {F("name_first", op, pattern)}, {}, 1000});
      auto page = GetUsers(pool_, q, std::nullopt, kAnyReplySize);
      ASSERT_TRUE(page) << page.error().text;
      EXPECT_EQ(page->total, static_cast<std::int32_t>(page->data.size())) << op;
    }
    // The expected count is asked of the store itself, because the dialects read a backslash
    // differently: in MariaDB it escapes the next character by default, while SQLite has no escape
    // character unless the statement declares one. The same pattern may thus rightly give
    // different counts.
    auto direct =
        pool_.QueryRow("SELECT count(*) FROM identity WHERE name_first LIKE ?", {Value(std::string(pattern))});
    ASSERT_TRUE(direct) << direct.error().text;
    // With a page of at most one record, the total can't be taken from the length of the page and
    // has to be counted.
    Query q = QueryOf({"", {F("name_first", "LIKE", pattern)}, {}, 1});
    auto page = GetUsers(pool_, q, std::nullopt, kAnyReplySize);
    ASSERT_TRUE(page) << page.error().text;
    // A count that can't be read becomes -1, which no total equals, so the check fails instead of
    // passing by chance.
    EXPECT_EQ(page->total, direct->required<std::int64_t>("count(*)").value_or(-1));
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(PrefixCounts);

// The plans of the statements a list runs, on a store large enough that an index pays.
class ListPlans : public testing::StoreTest {
 protected:
  void SetUpStore() override {
    // The whole store, 3000 people with 12,000 logs and their groups, is written in one
    // transaction and visible to the tests only after the commit at the end.
    auto tx = pool_.Begin();
    ASSERT_TRUE(tx) << tx.error().text;
    const DateTime stamp{std::chrono::seconds{kMonday}};
    const char* names[] = {"Ana", "Bea", "Cruz", "Dan", "Eva", "Fer", "Gil", "Hugo", "Ines", "Juan"};
    for (std::uint32_t i = 0; i < 3000; ++i) {
      auto e =
          tx->Exec("INSERT INTO entity (type, sync, code, number, created_at, updated_at) VALUES (1, 0, ?, ?, ?, ?)",
                   {"P" + std::to_string(i), 1000 + i, stamp, stamp});
      ASSERT_TRUE(e) << e.error().text;
      // The identity row reuses the id of its entity. That one-to-one match is what lets the plans
      // below read `identity` in place of `entity`.
      const auto id = static_cast<std::uint32_t>(e->last_insert_id);
      // Ten first names, each with a counter from 0 to 299: row 0 is "Ana0", row 10 "Ana1", row
      // 2990 "Ana299". A prefix such as "A%" thus matches 300 people, a tenth of the table, and
      // "Ana1%" matches 111.
      ASSERT_TRUE(
          tx->Exec("INSERT INTO identity (id, name_first, name_last, gender, enabled, type) "
                   "VALUES (?, ?, ?, 0, 1, 1)",
                   {id, std::string(names[i % 10]) + std::to_string(i / 10), "Last"}));
      // Four logs an hour apart on a single day, day i % 90 from the start. Person number 1010 is
      // row 10, so all of that person's logs fall on the eleventh day, inside the month the plan
      // test asks for.
      for (std::uint32_t d = 0; d < 4; ++d)
        ASSERT_TRUE(
            tx->Exec("INSERT INTO log (entity, ts, timezone, api, device, type, event, in_out, checked, "
                     "created_at, updated_at) VALUES (?, ?, 'UTC', 0, 'T1', 0, 0, 0, 0, ?, ?)",
                     {1000 + i, DateTime{std::chrono::seconds{kMonday + (i % 90) * kDay + d * 3600}}, stamp, stamp}));
    }
    // 100 groups, each the parent of the next, every person in one of them.
    for (std::uint32_t g = 1; g <= 100; ++g)
      ASSERT_TRUE(
          tx->Exec("INSERT INTO identity_group (id, pid, lvl, lft, rgt, code, name) VALUES (?, ?, 0, 0, 0, ?, ?)",
                   {g, g > 1 ? Value(g - 1) : Value(), "G" + std::to_string(g), "Group " + std::to_string(g)}));
    // The ids modulo 100 spread 3000 consecutive ids evenly, 30 people in each group. The totals
    // expected of scoped lists rest on this.
    ASSERT_TRUE(
        tx->Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) "
                 "SELECT entity.id, 1 + entity.id % 100 FROM entity"));
    ASSERT_TRUE(tx->Commit());
    // Done after the commit so that MariaDB's statistics describe the rows the plans will read.
    // The SQLite plans are checked without such a step.
    if (pool_.dialect() == Dialect::MySQL)
      ASSERT_TRUE(pool_.ExecScript("ANALYZE TABLE entity, identity, log, identity_group, identity_group_map"));
  }

  // One text per step of the plan: SQLite's detail, MariaDB's "table type key extra".
  std::vector<std::string> Plan(const std::string& sql, const Params& bind) {
    // The statement is explained with the same named values it would run with, so the caller has
    // to supply a value for each name in it. If the store refuses it, the failure is recorded here
    // and the result is empty.
    const bool lite = pool_.dialect() == Dialect::SQLite;
    auto rows = pool_.QueryNamed((lite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, bind);
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::string> out;
    if (!rows) return out;
    // A column that is not text, such as the NULL MariaDB gives when no key is used, reads as an
    // empty string, so a step always has the same number of parts.
    auto text = [](const Row& r, std::size_t i) {
      const Value& v = r.at(i);
      return v.type() == Value::Type::Text ? std::string(v.as_text()) : std::string();
    };
    for (const Row& r : *rows) {
      // SQLite's EXPLAIN QUERY PLAN has its description in column 3. MariaDB's EXPLAIN has the
      // table in 2, the access type in 3, the key in 5 and the extra remarks in 9. Joined with
      // single spaces they read like "log range log__entity__ts__INDEX ...", which is the form the
      // tests match.
      if (lite)
        out.push_back(text(r, 3));
      else
        out.push_back(text(r, 2) + " " + text(r, 3) + " " + text(r, 5) + " " + text(r, 9));
    }
    return out;
  }

  // Builds and plans a list without reading any record, and hands back the texts a real request
  // would use: the count, the choice of ids, the rows for a number of ids, and the values bound to
  // them.
  detail::ListStatements Statements(const Family& f, const Query& q, const Scope& scope = std::nullopt) {
    auto built = detail::BuildList(f, q, scope);
    EXPECT_TRUE(built) << built.error().text;
    auto plan = detail::PlanList(f, *built);
    EXPECT_TRUE(plan) << plan.error().text;
    return *plan;
  }
};

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST_P(ListPlans, ANamePrefixSearchReadsTheNameIndex) {
  // The count and the ids read the index alone: it carries the type every person list holds to.
  // The builder wraps a "like" value in '%'; the upper-case operator takes the pattern as given.
  const auto s = Statements(UserFamily(pool_.dialect()), QueryOf({"", {F("name_first", "LIKE", "Ana1%")}, {}, 50}));
  for (const std::string* sql : {&s.count, &s.ids}) {
    SCOPED_TRACE(*sql);
    if (pool_.dialect() == Dialect::SQLite)
      EXPECT_THAT(Plan(*sql, s.bind),
                  Contains(HasSubstr("USING COVERING INDEX identity__name_first__type__INDEX (name_first>?")));
    else
      EXPECT_THAT(Plan(*sql, s.bind), Contains(AllOf(HasSubstr("identity range identity__name_first__type__INDEX"),
                                                     HasSubstr("Using index"))));
  }
  if (pool_.dialect() == Dialect::SQLite) {
    // The count as a range of the index, without LIKE.
    Params bind = s.bind;
    auto built = detail::BuildList(UserFamily(pool_.dialect()),
                                   QueryOf({"", {F("name_first", "LIKE", "Ana1%")}, {}, 50}), std::nullopt);
    ASSERT_TRUE(built);
    const std::string ranged = RangedNamePrefixes(s.count, built->likes, bind);
    SCOPED_TRACE(ranged);
    EXPECT_THAT(ranged, Not(HasSubstr("LIKE")));
    EXPECT_THAT(
        Plan(ranged, bind),
        Contains(HasSubstr("USING COVERING INDEX identity__name_first__type__INDEX (name_first>? AND name_first<?)")));
  }
  auto page = GetUsers(pool_, QueryOf({"", {F("name_first", "LIKE", "Ana1%")}, {}, 50}), std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  // Ana1, Ana10 .. Ana19, Ana100 .. Ana199 and ten each of those.
  EXPECT_EQ(page->total, 111);
  EXPECT_EQ(page->data.size(), 50u);
}

TEST_P(ListPlans, AValueIsBoundWithItsColumnsTypeAndOtherTextAsBefore) {
  // The person type every person list holds to, a group and a number are integers; a number
  // written otherwise ("01000") stays the text it is, and finds what it always found.
  const auto s = Statements(UserFamily(pool_.dialect()),
                            QueryOf({"", {F("identity_group.id", "=", "4"), F("entity.number", "=", "01000")}, {}, 50}),
                            std::vector<Filter>{F("identity_group.pid", "=", "3")});
  // A bound name is the column plus the filter's position: the request's two filters take 0 and 1,
  // and the person type added by the family takes 2. The scope counts from 0 again under a
  // "scope_" prefix, so its names can't collide with those of the request.
  std::map<std::string, Value> bound(s.bind.values().begin(), s.bind.values().end());
  EXPECT_THAT(bound, ::testing::IsSupersetOf({std::pair<const std::string, Value>{"identity.type_2", std::int64_t{1}},
                                              {"identity_group.id_0", std::int64_t{4}},
                                              {"entity.number_1", "01000"},
                                              {"scope_identity_group.pid_0", std::int64_t{3}}}));
  // One person has number 1000, and both spellings must find them. The integer column makes the
  // database compare the text "01000" as a number.
  for (const char* number : {"1000", "01000"}) {
    auto page = GetUsers(pool_, QueryOf({"", {F("entity.number", "=", number)}, {}, 50}), std::nullopt);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->total, 1) << number;
  }
}

// Every column of the store's tables, as each dialect's schema declares it, against the types the
// builder binds filter values with.
class ColumnTypes : public testing::StoreTest {};

TEST_P(ColumnTypes, TheBuildersAreTheSchemas) {
  const bool lite = pool_.dialect() == Dialect::SQLite;
  auto rows = pool_.Query(lite ? "SELECT m.name AS t, c.name AS c, upper(c.type) AS type FROM sqlite_master m, "
                                 "pragma_table_info(m.name) c WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'"
                               : "SELECT table_name AS t, column_name AS c, upper(data_type) AS type FROM "
                                 "information_schema.columns WHERE table_schema = DATABASE() "
                                 // the store's lock (ClusterLock), which no list reads
                                 "AND table_name <> 'store_lock'");
  ASSERT_TRUE(rows) << rows.error().text;
  // Guards against a query that finds little or nothing, with which the loop below would pass
  // without comparing anything.
  ASSERT_GT(rows->size(), 100u);
  auto holds = [](std::span<const std::string_view> list, const std::string& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  for (const Row& r : *rows) {
    const std::string t(r.at(0).as_text()), c(r.at(1).as_text()), type(r.at(2).as_text());
    // SQLite's schema declares all whole numbers as INTEGER, while MariaDB has several widths, and
    // the builder treats these alike.
    const bool integer =
        lite ? type == "INTEGER"
             : type == "TINYINT" || type == "SMALLINT" || type == "MEDIUMINT" || type == "INT" || type == "BIGINT";
    // The one column whose type differs between the dialects is text to the builder.
    const bool text_elsewhere = t == "identity_account" && c == "lock_tries";
    // Equality checks both directions: an integer column absent from the builder's list fails, and
    // so does a listed column whose declared type is something else.
    EXPECT_EQ(holds(IntegerColumns(t), c), integer && !text_elsewhere) << t << "." << c << " " << type;
    EXPECT_EQ(holds(DateTimeColumns(t), c), type == "DATETIME") << t << "." << c << " " << type;
  }
}

DATASTORE_INSTANTIATE_STORE_TEST(ColumnTypes);

// "from" and "to" are two names for the log's time. The plan has to use both as the ends of one
// index range under the person's number, not as conditions tested on each of that person's logs.
TEST_P(ListPlans, APersonsMonthOfLogsReadsThePersonAndDateIndex) {
  const auto s = Statements(
      LogFamily(), QueryOf({"",
                            {F("log.entity", "=", "1010"), F("from", ">=", "2024-01-01"), F("to", "<", "2024-02-01")},
                            {"log.ts desc"},
                            50}));
  for (const std::string* sql : {&s.count, &s.ids}) {
    SCOPED_TRACE(*sql);
    if (pool_.dialect() == Dialect::SQLite)
      EXPECT_THAT(Plan(*sql, s.bind),
                  Contains(HasSubstr("USING INDEX log__entity__ts__INDEX (entity=? AND ts>? AND ts<?)")));
    else
      EXPECT_THAT(Plan(*sql, s.bind), Contains(HasSubstr("log range log__entity__ts__INDEX")));
  }
}

TEST_P(ListPlans, APageWithoutFiltersWalksTheIdsInOrder) {
  const auto s = Statements(UserFamily(pool_.dialect()), QueryOf({"", {}, {}, 50, 3}));
  const auto plan = Plan(s.ids, s.bind);
  if (pool_.dialect() == Dialect::SQLite) {
    // ElementsAre demands that the scan be the only step. A sort would show up as a further step
    // in SQLite's plan, so its absence shows that the table is already read in id order.
    EXPECT_THAT(plan, ElementsAre("SCAN identity"));
  } else {
    EXPECT_THAT(plan, Contains(HasSubstr("identity index PRIMARY")));
    EXPECT_THAT(plan, Not(Contains(AnyOf(HasSubstr("filesort"), HasSubstr("temporary")))));
  }
  // Neither the groups nor their memberships are joined to choose the ids, nor the entities,
  // which the identities stand for.
  for (const std::string* sql : {&s.count, &s.ids}) {
    // As a substring this also excludes `identity_group_map`.
    EXPECT_THAT(*sql, Not(HasSubstr("identity_group")));
    EXPECT_THAT(*sql, AllOf(HasSubstr("FROM identity"), Not(HasSubstr("FROM entity")), Not(HasSubstr("JOIN entity"))));
  }
}

TEST_P(ListPlans, AScopeOfFewGroupsStartsFromTheGroups) {
  const auto s = Statements(UserFamily(pool_.dialect()), QueryOf({"", {}, {}, 50}), Groups({7, 30}));
  // The scope's comparisons drop every person without such a group: inner joins, in any order.
  EXPECT_THAT(s.count, HasSubstr("INNER JOIN identity_group_map ON"));
  EXPECT_THAT(s.count, HasSubstr("INNER JOIN identity_group ON"));
  for (const std::string* sql : {&s.count, &s.ids}) {
    SCOPED_TRACE(*sql);
    const auto plan = Plan(*sql, s.bind);
    // Needed because the negative checks below would hold for an empty plan as well.
    ASSERT_FALSE(plan.empty());
    // The identities stand for their entities.
    if (pool_.dialect() == Dialect::SQLite) {
      EXPECT_THAT(plan, Contains(HasSubstr("SEARCH identity_group USING COVERING INDEX identity_group__pid__INDEX")));
      EXPECT_THAT(plan, Contains(HasSubstr("SEARCH identity_group_map USING INDEX")));
      EXPECT_THAT(plan, Not(Contains(HasSubstr("SEARCH entity"))));
    } else {
      // The space after the name matters: without it `identity_group_map` would match too. "entity
      // " below is written the same way.
      EXPECT_THAT(plan.front(), HasSubstr("identity_group "));
      EXPECT_THAT(plan, Not(Contains(StartsWith("entity "))));
    }
    // Matches a scan of `identity` and also of `identity_group` or `identity_group_map`, so none
    // of the three may be read from end to end.
    EXPECT_THAT(plan, Not(Contains(HasSubstr("SCAN identity"))));
  }
  auto page = GetUsers(pool_, QueryOf({"", {}, {}, 50}), Groups({7, 30}));
  ASSERT_TRUE(page) << page.error().text;
  // Groups 7, 8, 30 and 31 (the children of the two), 30 people each.
  EXPECT_EQ(page->total, 120);
}

TEST_P(ListPlans, APageInTheOrderOfItsIdsReadsItsRowsWithoutSortingThem) {
  const auto in_order = Statements(UserFamily(pool_.dialect()), QueryOf({"", {}, {}, 600}));
  const auto sorted = Statements(UserFamily(pool_.dialect()), QueryOf({"", {}, {"name_first"}, 600}));
  EXPECT_THAT(in_order.Details(3), Not(HasSubstr("CASE")));
  EXPECT_THAT(sorted.Details(3), HasSubstr("CASE"));
  Params bind = in_order.bind;
  // The rows statement takes one value for each id, and the list's own values don't include them.
  // Ids 7, 9 and 11 are used here; for the plan only their number matters, which has to agree with
  // `Details(3)`.
  for (std::size_t i = 0; i < 3; ++i) bind.set(detail::ListStatements::IdName(i), 7 + 2 * i);
  const auto plan = Plan(in_order.Details(3), bind);
  ASSERT_FALSE(plan.empty());
  // SQLite reports a sort as the use of a temporary B-tree. For MariaDB the test only requires
  // that there is a plan.
  if (pool_.dialect() == Dialect::SQLite) EXPECT_THAT(plan, Not(Contains(HasSubstr("TEMP B-TREE"))));
}

TEST_P(ListPlans, ARowsStatementHoldsToTheWhereOnlyWhereItNarrowsWhatAPersonsRowsGather) {
  const Family& users = UserFamily(pool_.dialect());
  // The people's own columns: every row of a person passes or fails alike, and the ids held
  // each person to them already.
  EXPECT_THAT(Statements(users, QueryOf({"", {F("name_first", "LIKE", "Ana1%")}, {}, 50})).Details(2),
              Not(HasSubstr("LIKE")));
  // A group's name, or the scope: only the rows of those groups are gathered.
  EXPECT_THAT(Statements(users, QueryOf({"", {F("identity_group.name", "=", "G7")}, {}, 50})).Details(2),
              HasSubstr("identity_group.name ="));
  EXPECT_THAT(Statements(users, QueryOf({"", {}, {}, 50}), Groups({7})).Details(2), HasSubstr("identity_group.id"));
}

TEST_P(ListPlans, ADensePageMayWalkTheTableInIdOrder) {
  const Family& users = UserFamily(pool_.dialect());
  // A tenth of the people: the walk reads their table in id order, no index, no sort.
  const auto dense = Statements(users, QueryOf({"", {F("name_first", "LIKE", "A%")}, {}, 10}));
  // NOT INDEXED is SQLite's way to forbid an index for a table, which keeps the planner from going
  // back to the name index and sorting. The statement is planned here only on that dialect.
  ASSERT_THAT(dense.ids_in_id_order, HasSubstr("FROM identity NOT INDEXED WHERE"));
  if (pool_.dialect() == Dialect::SQLite)
    EXPECT_THAT(Plan(dense.ids_in_id_order, dense.bind), ElementsAre("SCAN identity"));
  auto span = pool_.QueryRow(dense.id_span, {});
  ASSERT_TRUE(span) << span.error().text;
  // The result has two layers: the conversion may fail, and a value read without error may still
  // be NULL. Both are checked before `**read` unwraps them.
  auto read = ConvertValue<std::int64_t>(span->at(0), "span");
  ASSERT_TRUE(read && *read) << (read ? "NULL" : read.error().text);
  const std::int64_t ids = **read;
  EXPECT_GE(ids, 3000);
  // Its first pages are walked; a page far into the matches, or a table of few of them, is not.
  EXPECT_TRUE(detail::WalkInIdOrder(300, 0, 10, ids));
  // Of 300 matches among some 3000 ids, a page at 200 with 50 records ends at match 250, so a walk
  // would pass about 2500 ids to reach its end. The first ten matches need only about 100.
  EXPECT_FALSE(detail::WalkInIdOrder(300, 200, 50, ids));
  EXPECT_FALSE(detail::WalkInIdOrder(90, 0, 10, ids));
  // A sort of its own or a joined table keep the statement they had.
  for (const Case& c : std::vector<Case>{{"sorted", {F("name_first", "LIKE", "A%")}, {"name_first"}, 10},
                                         {"joined", {F("identity_group.id", "=", "4")}, {}, 10}}) {
    SCOPED_TRACE(c.what);
    // An empty text means that there is no walk to choose for this list.
    EXPECT_THAT(Statements(users, QueryOf(c)).ids_in_id_order, ::testing::IsEmpty());
  }
}

TEST(WalkInIdOrder, ChoosesTheWalkOnlyForALargeShareOfTheTable) {
  // If matches are spread evenly, a walk reads about span * (start + limit) / count ids, against
  // `count` index entries. The first row gives 100,000 * 150 / 5000 = 3000 against 5000, so the
  // walk wins; the second also gives 3000, but against 500. The last two rows have no match or ask
  // for no record, so there is nothing to walk for.
  struct {
    std::int64_t count, start, limit, span;
    bool walk;
  } cases[] = {
      {5000, 100, 50, 100000, true},    // one person in twenty of 100,000, the third page
      {500, 100, 50, 10000, false},     // the same of 10,000: the index reads less
      {50000, 1000, 50, 100000, true},  // half of them, far in
      {6000, 5000, 50, 100000, false},  // far into a twentieth: the walk reads most of the table
      {3000, 0, 50, 200000, false},     // below a 32nd of the table
      {200, 0, 50, 200, false},         // too few matches to matter
      {0, 0, 50, 100000, false},       {5000, 0, 0, 100000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::WalkInIdOrder(c.count, c.start, c.limit, c.span), c.walk)
        << c.count << " " << c.start << " " << c.limit << " " << c.span;
}

DATASTORE_INSTANTIATE_STORE_TEST(ListPlans);

// Pages of more rows than one statement of them reads, on the same store: the same replies as the
// builder's single grouped statement, in id order and in another.
class LongPages : public ListPlans {};

TEST_P(LongPages, ReadTheSameRowsChunkAfterChunk) {
  // Holds the test to its purpose at compile time: the cases for 1100 records and more need at
  // least two statements of rows only while a chunk stays below 1000. With larger chunks they
  // would still pass, but no longer cross a boundary.
  static_assert(detail::kListChunk < 1000);
  // The page numbers are chosen against 3000 people and 300 matches of "A%". Page 5 of 50 begins
  // after 200 matches, the request the walk test above declines, while page 3 of 10 begins after
  // 20. Page 60 of 50 holds the last people of all.
  ExpectSameReplies<rm::User>(pool_, [](Executor& db, const Query& q, const Scope& s) { return GetUsers(db, q, s); },
                              "entity.id",
                              {
                                  {"all, in id order", {}, {}, 3000},
                                  {"all, by name", {}, {"name_first desc"}, 3000},
                                  {"from an offset, across chunks", {}, {}, 1200, 0, 700},
                                  {"by id descending, from an offset", {}, {"entity.id desc"}, 1100, 0, 450},
                                  {"ties across chunks", {}, {"name_last"}, 1500, 0, 10},
                                  {"a filter", {F("name_first", "LIKE", "A%")}, {}, 2000},
                                  // Pages of many matches, some walked in id order and some not.
                                  {"a dense prefix, first pages", {F("name_first", "LIKE", "A%")}, {}, 10, 3},
                                  {"a dense prefix, far in", {F("name_first", "LIKE", "A%")}, {}, 50, 5},
                                  {"a dense prefix, sorted", {F("name_first", "LIKE", "A%")}, {"name_first"}, 10, 3},
                                  {"everybody by last name", {F("name_last", "=", "Last")}, {}, 50, 7},
                                  {"everybody, the last page", {F("name_last", "=", "Last")}, {}, 50, 60},
                              });
}

// LongPages inherits the store of ListPlans but not its tests, so it needs an instantiation of its
// own.
DATASTORE_INSTANTIATE_STORE_TEST(LongPages);

}  // namespace
}  // namespace datastore
