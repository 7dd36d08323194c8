/*
 * Checks how logs are written, listed, read singly and fed to reports, with each test run against
 * the database backend that the test parameter names. A test first fills tables through the
 * fixture's helpers, which use plain SQL for people and groups and the store's own functions for
 * terminals, work codes and logs. It then goes through the store under test and compares ids,
 * totals, error texts or whole messages. Expected lists are built from the ids that the writes
 * returned, so no test depends on a fixed id for a stored log.
 */
#include "datastore/log.h"
#include "datastore/logkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "datastore/device.h"
#include "datastore/families.h"
#include "datastore/testing.h"
#include "datastore/update/update.h"
#include "datastore/workcode.h"

namespace datastore {
namespace {

using Rurove::model::Device;
using Rurove::model::Filter;
using Rurove::model::Log;
using Rurove::model::Query;
using Rurove::model::Workcode;
using testing::EqualsProto;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Entities made by the fixture's person() carry this moment as created_at too. Several tests write
// dates near it as text, such as 2024-06-03T09:00:00+02:00, which is this same instant, so those
// texts have to move along if the number changes.
constexpr std::int64_t kMonday = 1717398000;  // 2024-06-03 07:00:00 UTC

// A punch of person `number` at terminal `device` with work code `workcode`.
Log Punch(std::uint32_t number, std::string device, std::int64_t ts, std::uint32_t workcode = 0) {
  // Only whole seconds are set, since the store drops fractions and a read would otherwise differ
  // from what was written. Work code 0 is a number like any other: it matches a work code record
  // with number 0 if there is one, and otherwise gives an empty detail.
  Log l;
  l.set_entity(number);
  l.set_device(std::move(device));
  l.mutable_ts()->set_seconds(ts);
  l.set_api(Rurove::model::DEVICE);
  l.set_type(Rurove::model::ATTENDANCE);
  l.set_event(Rurove::model::VERIFY_SUCCESS_CARD);
  l.set_workcode(workcode);
  l.set_in_out(Rurove::model::INOUT_IN_OUT);
  return l;
}

// Sorting by log id gives the order in which a test added its logs, so expected ids can be listed
// in that order. Tests that page or read more than 100 logs change the limit on the copy they get.
Query all_by_id() {
  Query q;
  q.set_limit(100);
  auto* s = q.add_sorters();
  s->set_property("log.id");
  s->set_direction("asc");
  return q;
}

// The defaults give a plain equality. Scopes pass "OR" as the condition, so that a log matching
// one of several filters is enough; filters added to a query leave it empty and must all hold.
Filter filter(std::string property, std::string value, std::string op = "=", std::string condition = "") {
  Filter f;
  f.set_property(std::move(property));
  f.set_value(std::move(value));
  f.set_operator_(std::move(op));
  f.set_condition(std::move(condition));
  return f;
}

// Helpers that return a value note a failed write with EXPECT and then give back 0, -1 or an empty
// message, because ASSERT cannot be used in a function that returns something. A test therefore
// runs on after a broken setup, and the first failure reported is the one to look at.
class LogStore : public testing::StoreTest {
 protected:
  // A person (entity and identity rows), its id.
  std::uint32_t person(const std::string& code, std::uint32_t number, const std::string& first, const std::string& last,
                       const std::string& comments = "", const std::string& id_card = "") {
    // A fixed creation time instead of the clock's lets a test filter on entity.created_at and
    // know which rows match.
    const DateTime now{std::chrono::seconds{kMonday}};
    auto e = pool_.Exec(
        "INSERT INTO entity (type, sync, code, number, created_at, updated_at) "
        "VALUES (1, 0, ?, ?, ?, ?)",
        {code, number, now, now});
    EXPECT_TRUE(e) << e.error().text;
    if (!e) return 0;
    const auto id = static_cast<std::uint32_t>(e->last_insert_id);
    // The identity row takes the id that the entity insert produced; the two rows make one person
    // only through this shared id. An empty card is stored as NULL, not as empty text.
    auto i = pool_.Exec(
        "INSERT INTO identity (id, name_first, name_last, id_card, gender, enabled, type, comments) "
        "VALUES (?, ?, ?, ?, 0, 1, 1, ?)",
        {id, first, last, id_card.empty() ? Value() : Value(id_card), comments});
    EXPECT_TRUE(i) << i.error().text;
    return id;
  }
  // A parent of 0 is stored as NULL, which makes a top group. The level and the left and right
  // bounds stay 0 for every group, so tests built on this helper can select by id or by pid but
  // not by a position in the tree.
  std::uint32_t group(const std::string& code, std::uint32_t parent = 0) {
    auto r = pool_.Exec("INSERT INTO identity_group (pid, lvl, lft, rgt, code, name) VALUES (?, 0, 0, 0, ?, ?)",
                        {parent == 0 ? Value() : Value(parent), code, "Group " + code});
    EXPECT_TRUE(r) << r.error().text;
    return r ? static_cast<std::uint32_t>(r->last_insert_id) : 0;
  }
  void join(std::uint32_t person, std::uint32_t group) {
    auto r =
        pool_.Exec("INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)", {person, group});
    EXPECT_TRUE(r) << r.error().text;
  }
  // Each call inserts a new category whose code and name are the same text, then ties the person
  // to it under the person's own id. A failing ASSERT here leaves only this helper, not the test
  // that called it.
  void categorise(std::uint32_t person, const std::string& category) {
    auto c = pool_.Exec("INSERT INTO identity_company_category (code, name) VALUES (?, ?)", {category, category});
    ASSERT_TRUE(c) << c.error().text;
    auto r = pool_.Exec("INSERT INTO identity_company (id, category_id) VALUES (?, ?)", {person, c->last_insert_id});
    ASSERT_TRUE(r) << r.error().text;
  }
  // The description and the port are set because tests use them to tell the whole terminal record
  // of a single read from the short one of a list, and a filled detail from an empty one.
  Device terminal(const std::string& code) {
    Device d;
    d.set_code(code);
    d.set_name("Terminal " + code);
    d.set_description("at the gate");
    d.set_timezone("Europe/Madrid");
    d.set_ip("10.0.0.7");
    d.set_port(51211);
    d.set_connection(Rurove::model::CONNECTION_IP);
    d.set_driver(Rurove::model::DRIVER_SUPREMA);
    d.set_in_out(Rurove::model::INOUT_IN);
    d.set_type(Rurove::model::ATTENDANCE_ACCESS);
    auto r = CreateOrUpdateDevice(pool_, d, std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Device{};
  }
  // Logs refer to the number, not to the returned id; the id is needed only to delete the record.
  // The name and the event are what tests look for in workcode_detail.
  Workcode workcode(std::uint32_t number, const std::string& name) {
    Workcode w;
    w.set_code("WC" + std::to_string(number));
    w.set_number(number);
    w.set_name(name);
    w.set_color("#336699");
    w.set_event(Rurove::model::CHECK_IN);
    w.set_type(Rurove::model::PRODUCTIVE);
    auto r = WriteRecord(pool_, WorkcodeFamily(), w);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Workcode{};
  }
  // Without an id the write is a create, so the returned message carries the new id that tests
  // compare with later.
  Log add(Log l) {
    auto r = CreateOrUpdateLog(pool_, std::move(l), std::nullopt);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Log{};
  }
  // A scope of nullopt sets no limit, while a scope holding an empty vector lets nothing through.
  // The two must not be mixed up: leaving the argument out lists everything, passing {} as a
  // vector of filters lists nothing.
  Page<Log> list(const Query& q, const Scope& scope = std::nullopt) {
    auto r = List<Rurove::model::Log>(pool_, LogFamily(), q, scope);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Page<Log>{};
  }
  Log read(std::uint32_t id) {
    auto r = Get<Rurove::model::Log>(pool_, LogFamily(), id);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Log{};
  }
  // Counts the rows of the table itself, so it also sees logs that the list leaves out for want of
  // a person or terminal. The -1 given on failure can never equal an expected count.
  std::int64_t count_logs() {
    auto row = pool_.QueryRow("SELECT count(*) AS n FROM log");
    EXPECT_TRUE(row) << row.error().text;
    if (!row) return -1;
    auto n = row->required<std::int64_t>("n");
    return n ? *n : -1;
  }
};

// Keeps the order of the page, so comparing the result with a vector checks the sorting as well as
// the selection.
std::vector<std::uint32_t> ids_of(const Page<Log>& page) {
  std::vector<std::uint32_t> out;
  for (const Log& l : page.data) out.push_back(l.id());
  return out;
}

TEST_P(LogStore, APersonInThreeGroupsHasEachLogListedAndCountedOnce) {
  // Ana is in three groups and has two logs, so a join that kept one row per membership would give
  // 6 rows for her and, with one each for Bo and Cy, 8 in place of 4. Cy is in no group and shows
  // that a log without any membership is still listed when no scope is set.
  const std::uint32_t top = group("TOP");
  const std::uint32_t a = group("A", top), b = group("B", top), c = group("C");
  const std::uint32_t ana = person("E-1", 101, "Ana", "Ruiz");
  join(ana, a);
  join(ana, b);
  join(ana, c);
  const std::uint32_t bo = person("E-2", 102, "Bo", "Lind");
  join(bo, c);
  person("E-3", 103, "Cy", "Moss");  // in no group
  terminal("T1");
  const Log l1 = add(Punch(101, "T1", kMonday));
  const Log l2 = add(Punch(101, "T1", kMonday + 3600));
  const Log l3 = add(Punch(102, "T1", kMonday + 60));
  const Log l4 = add(Punch(103, "T1", kMonday + 120));

  Page<Log> all = list(all_by_id());
  EXPECT_EQ(all.total, 4);
  EXPECT_EQ(ids_of(all), (std::vector{l1.id(), l2.id(), l3.id(), l4.id()}));

  // The log service's scope: the groups the caller may read, by id or by parent.
  struct Case {
    const char* name;
    std::vector<Filter> scope;
    std::vector<std::uint32_t> want;
  };
  // Under TOP, Ana matches twice for each log, since both A and B have TOP as their pid, yet each
  // log may appear once. Nobody is in TOP itself, so the id filter finds nothing there and the pid
  // filter does the work. The last case is a scope with no filters, which must read nothing.
  const Case cases[] = {
      {"group A", {filter("identity_group.id", std::to_string(a), "=", "OR")}, {l1.id(), l2.id()}},
      {"children of TOP",
       {filter("identity_group.id", std::to_string(top), "=", "OR"),
        filter("identity_group.pid", std::to_string(top), "=", "OR")},
       {l1.id(), l2.id()}},
      {"group C", {filter("identity_group.id", std::to_string(c), "=", "OR")}, {l1.id(), l2.id(), l3.id()}},
      {"no readable group", {}, {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Page<Log> page = list(all_by_id(), cs.scope);
    EXPECT_EQ(ids_of(page), cs.want);
    EXPECT_EQ(page.total, static_cast<std::int32_t>(cs.want.size()));
  }

  // A page of one still counts every log once.
  Query one = all_by_id();
  // Pages count from 1, so page 2 with a limit of 1 is the second log. The total still describes
  // the whole result and not the page.
  one.set_limit(1);
  one.set_page(2);
  Page<Log> second = list(one);
  EXPECT_EQ(ids_of(second), std::vector{l2.id()});
  EXPECT_EQ(second.total, 4);
}

// A page far longer than what is kept of it as messages while it is read (the rest waits as its
// bytes) holds the same records, whole and in order, as the short pages that make it up.
TEST_P(LogStore, ALongPageHoldsTheRecordsOfItsShortPages) {
  const std::uint32_t ana = person("E-1", 101, "Ana", "Ruiz", "night shift", "ID-1");
  join(ana, group("A"));
  person("E-2", 102, "Bo", "Lind");
  terminal("T1");
  workcode(7, "Lunch");
  std::vector<Log> batch;
  for (int i = 0; i < 1200; ++i) {
    // Person and work code change in a pattern that repeats every six rows: 0 is Bo with lunch, 1
    // Ana without, 2 Ana with, 3 Bo without. Neighbouring records therefore differ in their
    // details, and with the numbered message a record that took over a part of another one would
    // show.
    Log l = Punch(i % 3 == 0 ? 102 : 101, "T1", kMonday + i * 60, i % 2 == 0 ? 7 : 0);
    l.set_message("punch " + std::to_string(i));
    batch.push_back(std::move(l));
  }
  ASSERT_TRUE(SetLogs(pool_, std::move(batch)));

  Query whole = all_by_id();
  whole.set_limit(5000);
  const Page<Log> long_page = list(whole);
  ASSERT_EQ(long_page.data.size(), 1200u);
  std::size_t bytes = 0;
  for (const Log& l : long_page.data) bytes += l.ByteSizeLong();
  // Guards the test itself: if the records were too small to pass the amount kept as messages, the
  // comparison below would succeed without ever touching the other way of keeping them. Should the
  // constant grow, the batch has to grow too.
  ASSERT_GT(bytes, 2 * detail::kKeptBytes);

  Query part = all_by_id();
  part.set_limit(20);
  for (int page = 1; page <= 60; ++page) {
    part.set_page(page);
    const Page<Log> short_page = list(part);
    ASSERT_EQ(short_page.data.size(), 20u) << page;
    for (int i = 0; i < 20; ++i) {
      // Maps a place on a short page to its place on the long one: page 3, entry 5 is (3 - 1) * 20
      // + 5 = 45. Sixty pages of 20 cover all 1200 records, so none goes unchecked.
      const std::size_t at = static_cast<std::size_t>((page - 1) * 20 + i);
      ASSERT_THAT(long_page.data[at], EqualsProto(short_page.data[static_cast<std::size_t>(i)])) << at;
    }
  }
}

TEST_P(LogStore, AnOrphanWorkcodeLeavesItsLogListedWithAnEmptyDetail) {
  person("E-1", 101, "Ana", "Ruiz");
  terminal("T1");
  // Number 0 is what a log carries when no work code is given, so this record is the one joined to
  // such logs. Work code 5 is used by neither log and must not turn up in place of the missing 99.
  const Workcode work = workcode(0, "Work");
  workcode(5, "Lunch");
  const Log kept = add(Punch(101, "T1", kMonday, 0));
  const Log orphan = add(Punch(101, "T1", kMonday + 60, 99));  // no work code has number 99

  Page<Log> page = list(all_by_id());
  ASSERT_EQ(ids_of(page), (std::vector{kept.id(), orphan.id()}));
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(page.data[0].workcode_detail().name(), "Work");
  EXPECT_EQ(page.data[0].workcode_detail().event(), Rurove::model::CHECK_IN);
  // The detail has to be present and equal to a default message; an absent field would fail here
  // even though its getters return the same values.
  EXPECT_TRUE(page.data[1].has_workcode_detail());
  EXPECT_THAT(page.data[1].workcode_detail(), EqualsProto(Workcode{}));
  EXPECT_EQ(page.data[1].workcode(), 99u) << "the log keeps the number it was given";
  EXPECT_EQ(page.data[1].identity_detail().code(), "E-1") << "the other details are filled";
  EXPECT_EQ(page.data[1].device_detail().code(), "T1");

  // Deleting the work code that most logs use does not break the list either.
  ASSERT_TRUE(Delete(pool_, WorkcodeFamily(), work.id()));
  // The deletion removes only the work code record. The log still holds number 0, which now
  // matches nothing, so the list and the single read must both fall back to the empty detail
  // instead of dropping the log.
  page = list(all_by_id());
  ASSERT_EQ(page.data.size(), 2u);
  EXPECT_THAT(page.data[0].workcode_detail(), EqualsProto(Workcode{}));
  EXPECT_THAT(read(kept.id()).workcode_detail(), EqualsProto(Workcode{}));
}

TEST_P(LogStore, ALogOfNobodyOrOfNoTerminalIsReadButNeverListed) {
  person("E-1", 101, "Ana", "Ruiz");
  terminal("T1");
  workcode(0, "Work");
  struct Case {
    const char* name;
    Log log;
    bool listed;
    bool person, device, workcode;  // which details the single read fills
  };
  // Each of the middle cases takes away one partner of the join. A missing person or terminal
  // removes the log from the list, while a missing work code only empties its detail; the single
  // read reaches all five.
  const Case cases[] = {
      {"everything there", Punch(101, "T1", kMonday, 0), true, true, true, true},
      {"no such person", Punch(999, "T1", kMonday, 0), false, false, true, true},
      {"no such terminal", Punch(101, "GONE", kMonday, 0), false, true, false, true},
      {"no such work code", Punch(101, "T1", kMonday, 42), true, true, true, false},
      {"nothing matches", Punch(999, "GONE", kMonday, 42), false, false, false, false},
  };
  std::vector<std::uint32_t> listed;
  std::vector<std::uint32_t> ids;
  for (const Case& c : cases) {
    // The ids are collected in the order of the cases, because the loop further down pairs ids[i]
    // with cases[i]. The listed ones are cases 0 and 3, which is why the second entry of the page
    // is the log without a work code.
    ids.push_back(add(c.log).id());
    if (c.listed) listed.push_back(ids.back());
  }
  Page<Log> page = list(all_by_id());
  EXPECT_EQ(ids_of(page), listed);
  EXPECT_EQ(page.total, static_cast<std::int32_t>(listed.size()));
  ASSERT_EQ(page.data.size(), listed.size());
  EXPECT_EQ(page.data[1].identity_detail().code(), "E-1");
  EXPECT_THAT(page.data[1].workcode_detail(), EqualsProto(Workcode{}));
  // Nor do they count, whatever the filters, the search and the paging; a filter naming the
  // missing person finds nothing.
  Query paged = all_by_id();
  paged.set_limit(1);
  // Start is a number of rows to skip, counted from 0, unlike the page number. With a limit of 1
  // it gives the second listed log, and the total stays 2 although five logs are stored.
  paged.set_start(1);
  page = list(paged);
  EXPECT_EQ(ids_of(page), std::vector<std::uint32_t>{listed[1]});
  EXPECT_EQ(page.total, 2);
  Query named = all_by_id();
  *named.add_filters() = filter("log.entity", "999");
  EXPECT_EQ(list(named).total, 0);
  Query searched = all_by_id();
  auto* search = searched.add_filters();
  search->set_property("#search");
  search->set_value("E-1");
  EXPECT_EQ(list(searched).total, 2);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = Get<Rurove::model::Log>(pool_, LogFamily(), ids[i]);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->entity(), c.log.entity());
    EXPECT_EQ(r->device(), c.log.device());
    EXPECT_EQ(r->identity_detail().code(), c.person ? "E-1" : "");
    EXPECT_EQ(r->identity_detail().number(), c.person ? 101u : 0u);
    EXPECT_EQ(r->device_detail().code(), c.device ? "T1" : "");
    EXPECT_EQ(r->device_detail().port(), c.device ? 51211u : 0u);
    EXPECT_EQ(r->workcode_detail().name(), c.workcode ? "Work" : "");
    EXPECT_TRUE(r->has_identity_detail() && r->has_device_detail() && r->has_workcode_detail() &&
                r->has_operator_detail())
        << "every read carries all four details";
    // Such a log can be changed like any other.
    Log changed = c.log;
    // The copy still names the missing person or terminal, so the update shows that a whole-row
    // write does not ask for the partners to exist any more than a create does.
    changed.set_message("seen");
    auto u = CreateOrUpdateLog(pool_, changed, ids[i]);
    EXPECT_TRUE(u) << u.error().text;
  }

  // An entity row without its identity is no person either.
  const DateTime now{std::chrono::seconds{kMonday}};
  ASSERT_TRUE(
      pool_.Exec("INSERT INTO entity (type, sync, code, number, created_at, updated_at) "
                 "VALUES (1, 0, 'E-2', 102, ?, ?)",
                 {now, now}));
  // The list needs both the entity and the identity row, so this log stays out of it. The single
  // read takes what there is, and the code comes from the entity row alone.
  const Log half = add(Punch(102, "T1", kMonday));
  EXPECT_EQ(ids_of(list(all_by_id())), listed);
  EXPECT_EQ(read(half.id()).identity_detail().code(), "E-2");
}

TEST_P(LogStore, TheListShowsTheCompanyCategoryWhereTheReadShowsTheComments) {
  const std::uint32_t ana = person("E-1", 101, "Ana", "Ruiz", "prefers mornings");
  // Ana's own comment and her category differ, so the same field comments tells which source was
  // read. Bo has a comment but no category: his list entry must be empty instead of falling back
  // to the comment.
  categorise(ana, "Contractors");
  person("E-2", 102, "Bo", "Lind", "no category");
  terminal("T1");
  const Log a = add(Punch(101, "T1", kMonday));
  const Log b = add(Punch(102, "T1", kMonday));

  Page<Log> page = list(all_by_id());
  ASSERT_EQ(page.data.size(), 2u);
  EXPECT_EQ(page.data[0].identity_detail().comments(), "Contractors");
  EXPECT_EQ(page.data[1].identity_detail().comments(), "");
  EXPECT_EQ(read(a.id()).identity_detail().comments(), "prefers mornings");
  EXPECT_EQ(read(b.id()).identity_detail().comments(), "no category");
  // The list's terminal is the short record, the single read's the whole one.
  EXPECT_EQ(page.data[0].device_detail().description(), "");
  EXPECT_EQ(read(a.id()).device_detail().description(), "at the gate");
}

TEST_P(LogStore, ASearchLooksAtThePersonOnly) {
  person("ZX-17", 4242, "Ana", "Ruiz", "", "ID-555");
  person("E-2", 102, "Bo", "Lind");
  terminal("T-ANA");
  workcode(7, "Bo's break");
  // Both logs share the terminal and the work code, whose names resemble those of the two persons.
  // A search that also looked there would return Bo's log as well, or find something for the last
  // two texts. Number 4242 is matched by the piece "424", so the number is compared as text.
  const Log ana = add(Punch(4242, "T-ANA", kMonday, 7));
  add(Punch(102, "T-ANA", kMonday, 7));

  struct Case {
    const char* text;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"ZX-1", {ana.id()}},   // code
      {"424", {ana.id()}},    // number, as text
      {"Ruiz", {ana.id()}},   // last name
      {"na", {ana.id()}},     // first name
      {"ID-55", {ana.id()}},  // identity card
      {"T-AN", {}},           // the terminal's code is not searched
      {"break", {}},          // nor the work code's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Query q = all_by_id();
    auto* f = q.add_filters();
    f->set_property("#search");
    f->set_value(c.text);
    Page<Log> page = list(q);
    EXPECT_EQ(ids_of(page), c.want);
    EXPECT_EQ(page.total, static_cast<std::int32_t>(c.want.size()));
  }
}

TEST_P(LogStore, ABatchWithABadSecondTimeStampStoresNothing) {
  struct Case {
    const char* name;
    void (*spoil)(Log&);
  };
  // The two dates lie one second outside the range that can be stored: 253402300799 is the last
  // second of year 9999, and -62135596800 is the first of year 1. In the last case the seconds are
  // fine, but a time stamp may not have negative nanoseconds.
  const Case cases[] = {
      {"no time stamp", [](Log& l) { l.clear_ts(); }},
      {"after year 9999", [](Log& l) { l.mutable_ts()->set_seconds(253402300800); }},
      {"before year 1", [](Log& l) { l.mutable_ts()->set_seconds(-62135596801); }},
      {"bad nanoseconds", [](Log& l) { l.mutable_ts()->set_nanos(-1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Log> batch = {Punch(101, "T1", kMonday), Punch(101, "T1", kMonday + 1), Punch(101, "T1", kMonday + 2)};
    c.spoil(batch[1]);
    auto r = SetLogs(pool_, batch);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith("cannot create log: "));
    // Without a list of misfits the bad time is written as NULL and the table refuses it, hence a
    // constraint error. The test after this one, which passes the list, sees the same fault as
    // Invalid, since there the log is set aside before it is written.
    EXPECT_TRUE(r.error().Is(ErrorKind::Constraint)) << KindName(r.error().kind);
    EXPECT_EQ(count_logs(), 0) << "the first log of the batch went back with the rest";
  }
  // The same single log is refused as well.
  Log bad = Punch(101, "T1", kMonday);
  bad.clear_ts();
  auto one = CreateOrUpdateLog(pool_, bad, std::nullopt);
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().text, StartsWith("cannot create log: "));
}

// A log a column cannot hold is refused alike on both dialects: with the list of misfits it is
// named by its place and left out while the others go in; without, the batch stores nothing.
TEST_P(LogStore, ABatchLeavesOutTheLogsItsColumnsCannotHoldAndStoresTheRest) {
  struct Case {
    const char* name;
    void (*spoil)(Log&);
    const char* why;
  };
  const Case cases[] = {
      {"a terminal name of 40 characters", [](Log& l) { l.set_device(std::string(40, 'D')); },
       "device: too long: 40 characters, at most 32"},
      {"a terminal name that is not UTF-8",
       [](Log& l) {
         // The literal is split because a hex escape takes in all the hex digits that follow:
         // written as one piece, the 7 would become part of the escape and not a character of its
         // own. The byte FF never occurs in valid UTF-8.
         l.set_device(
             "T\xFF"
             "7");
       },
       "device: not valid UTF-8"},
      {"an event beyond 16 bits", [](Log& l) { l.set_event(static_cast<Rurove::model::Event>(70000)); },
       "event: out of range: 70000, at most 65535"},
      {"a time zone of 33 characters", [](Log& l) { l.set_timezone(std::string(33, 'z')); },
       "timezone: too long: 33 characters, at most 32"},
      {"no time stamp", [](Log& l) { l.clear_ts(); }, "ts: no time stamp the store can keep"},
  };
  std::vector<Log> batch;
  for (int i = 0; i < 7; ++i) batch.push_back(Punch(101, "T1", kMonday + i));
  // The five spoiled logs take places 1 to 5 of seven, leaving a good one at each end. That shows
  // that the index of a misfit is its place in the list as given, and that a good log after the
  // last misfit is still stored.
  for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].spoil(batch[i + 1]);

  std::vector<LogMisfit> misfits;
  auto r = SetLogs(pool_, batch, &misfits);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(misfits.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(misfits[i].index, i + 1);
    EXPECT_EQ(misfits[i].error.text, cases[i].why);
    EXPECT_TRUE(misfits[i].error.Is(ErrorKind::Invalid));
  }
  // The first and the last are stored, in order, with their ids.
  ASSERT_EQ(r->size(), 2u);
  // The two kept logs were at places 0 and 6 of the batch, so their times are kMonday and kMonday
  // + 6; the result closes the gap and has no empty entries for the misfits.
  EXPECT_EQ((*r)[0].ts().seconds(), kMonday);
  EXPECT_EQ((*r)[1].ts().seconds(), kMonday + 6);
  EXPECT_GT((*r)[1].id(), (*r)[0].id());
  EXPECT_EQ(count_logs(), 2);

  // Without the list, one misfit refuses the batch before anything is written.
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The good log comes first, so an unchanged count of 2 shows that it was not stored either.
    // The loop leaves out the last case, the missing time stamp, because without the list that one
    // is refused by the table and has another error text.
    auto whole = SetLogs(pool_, {Punch(101, "T1", kMonday), batch[i + 1]});
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text, std::string("cannot create log: ") + cases[i].why);
    EXPECT_EQ(count_logs(), 2);
  }
}

TEST_P(LogStore, ABatchGivesAscendingIdsAndOneCreationTime) {
  // An empty batch is a success with an empty result, so callers need not test for it first.
  auto empty = SetLogs(pool_, {});
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());

  std::vector<Log> batch;
  // The times run backwards while the ids must rise, so ids handed out in time order instead of
  // list order would fail the checks below.
  for (int i = 0; i < 5; ++i) batch.push_back(Punch(101, "T1", kMonday - i * 60));
  batch[2].mutable_deleted_at()->set_seconds(kMonday);  // never stored
  auto r = SetLogs(pool_, batch);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), batch.size());
  for (std::size_t i = 0; i < r->size(); ++i) {
    SCOPED_TRACE(i);
    const Log& l = (*r)[i];
    if (i > 0) {
      EXPECT_GT(l.id(), (*r)[i - 1].id());
    }
    EXPECT_EQ(l.created_at().seconds(), (*r)[0].created_at().seconds());
    EXPECT_EQ(l.created_at().nanos(), 0);
    EXPECT_THAT(l.updated_at(), EqualsProto(l.created_at()));
    EXPECT_FALSE(l.has_deleted_at());
    EXPECT_EQ(l.ts().seconds(), batch[i].ts().seconds());
    // What is stored is what came back.
    Log stored = read(l.id());
    // The single read always fills in the four details, empty or not, whereas the written logs had
    // none and came back as they were. They are cleared here so that the comparison covers only
    // the columns of the log itself.
    stored.clear_identity_detail();
    stored.clear_device_detail();
    stored.clear_workcode_detail();
    stored.clear_operator_detail();
    EXPECT_THAT(stored, EqualsProto(l));
  }
  EXPECT_EQ(count_logs(), 5);
}

TEST_P(LogStore, ABatchAndASingleWriteStoreTheSameRow) {
  Log full = Punch(101, "T1", kMonday);
  full.mutable_ts()->set_nanos(500000000);  // the fraction is dropped
  full.set_timezone("+02:00");
  full.set_api(Rurove::model::SYNC);
  full.set_type(Rurove::model::EVENTED);
  full.set_event(Rurove::model::MANUAL_ATTENDANCE_OPERATOR);  // 0xF002, above 16 bits signed
  full.set_event_time(17);
  full.set_workcode(3);
  full.set_in_out(Rurove::model::INOUT_OUT);
  full.set_checked(true);
  full.set_operator_(9);
  full.set_message("entered by hand");
  full.set_gps_valid(Rurove::model::VALID_STORED);
  full.set_gps_indicator(Rurove::model::AUTONOMUS);
  full.set_satellites(7);
  full.set_latitude(40.416775);
  full.set_longitude(-3.70379);
  // This value and those of speed, course and mdcourse have an exact binary form, so comparing
  // them after the round trip does not hinge on rounding.
  full.set_altitude(667.5f);
  full.set_speed(12.25f);
  full.set_course(123.75f);
  full.set_mdcourse(0.5f);
  full.set_details(R"({"Card":"0012345"})");
  full.mutable_identity_detail()->mutable_date_start()->set_seconds(253402300800);  // ignored

  auto single = CreateOrUpdateLog(pool_, full, std::nullopt);
  ASSERT_TRUE(single) << single.error().text;
  EXPECT_EQ(single->identity_detail().date_start().seconds(), 253402300800) << "the details go back as they came";
  auto batch = SetLogs(pool_, {full});
  ASSERT_TRUE(batch) << batch.error().text;
  ASSERT_EQ(batch->size(), 1u);

  Log a = read(single->id()), b = read((*batch)[0].id());
  // The id and the two stamps belong to each write and may differ between the single one and the
  // batch. Everything else has to be equal.
  for (Log* l : {&a, &b}) {
    l->clear_id();
    l->clear_created_at();
    l->clear_updated_at();
  }
  EXPECT_THAT(a, EqualsProto(b));

  Log want = full;
  // This is how the input looks after storing: the half second is gone, and the details are
  // present but empty, since no person, terminal, work code or operator was created in this test.
  want.mutable_ts()->set_nanos(0);
  want.clear_identity_detail();
  want.mutable_identity_detail();
  want.mutable_device_detail();
  want.mutable_workcode_detail();
  want.mutable_operator_detail();
  EXPECT_THAT(a, EqualsProto(want));
}

TEST_P(LogStore, ABatchInACallersTransactionGoesBackAloneToItsSavepoint) {
  auto tx = pool_.Begin();
  ASSERT_TRUE(tx) << tx.error().text;
  auto first = CreateOrUpdateLog(*tx, Punch(101, "T1", kMonday), std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  // The bad log stands second, so a good one goes before it in the same call. Only that batch may
  // be undone: the caller's earlier log and the transaction itself must remain usable.
  Log bad = Punch(101, "T1", kMonday);
  bad.clear_ts();
  EXPECT_FALSE(SetLogs(*tx, {Punch(101, "T1", kMonday), bad}));
  auto later = SetLogs(*tx, {Punch(101, "T1", kMonday + 5)});
  ASSERT_TRUE(later) << later.error().text;
  ASSERT_TRUE(tx->Commit());
  // Read straight from the table, because neither person 101 nor terminal T1 exists here and the
  // list would show nothing. Two rows mean that the good log of the failed batch is gone, while
  // the ones written before and after it are there.
  auto rows = pool_.Query("SELECT id FROM log ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*rows->at(0).required<std::uint32_t>("id"), first->id());
  EXPECT_EQ(*rows->at(1).required<std::uint32_t>("id"), (*later)[0].id());
}

TEST_P(LogStore, TheLastLogOfATerminalIsItsLatestTimeOrTheEpoch) {
  Device t1, t2, t3;
  t1.set_code("T1");
  t2.set_code("T2");
  t3.set_code("NONE");
  // T1's latest time stands in the middle of its logs, so neither the first nor the last row
  // written gives the right answer. No terminal record is created: the lookup goes by the code in
  // the logs alone.
  ASSERT_TRUE(SetLogs(pool_, {Punch(101, "T1", kMonday + 60), Punch(101, "T1", kMonday + 7200),
                              Punch(101, "T1", kMonday), Punch(102, "T2", kMonday - 86400)}));
  const DateTime epoch{};
  const DateTime t1_last{std::chrono::seconds{kMonday + 7200}};
  const DateTime t2_last{std::chrono::seconds{kMonday - 86400}};

  struct Case {
    Device device;
    DateTime want;
  };
  for (const Case& c : {Case{t1, t1_last}, Case{t2, t2_last}, Case{t3, epoch}}) {
    SCOPED_TRACE(c.device.code());
    auto r = GetLogLastByDevice(pool_, c.device);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (std::map<std::string, DateTime>{{c.device.code(), c.want}}));
  }

  // A code without logs cannot appear here, as the codes come from the logs; T3, for which the
  // single lookup gives the epoch, is simply absent.
  auto every = GetLogLastGroupDevice(pool_);
  ASSERT_TRUE(every) << every.error().text;
  EXPECT_EQ(*every, (std::map<std::string, DateTime>{{"T1", t1_last}, {"T2", t2_last}}));
}

TEST_P(LogStore, TheKeysOfATerminalsLogsPassOverARowWithoutAPerson) {
  ASSERT_TRUE(SetLogs(pool_, {Punch(101, "T1", kMonday), Punch(102, "T1", kMonday + 60), Punch(103, "T2", kMonday)}));
  // A row written from outside may leave the person empty.
  ASSERT_TRUE(pool_.Exec("UPDATE log SET entity = NULL WHERE entity = ?", {std::uint32_t{102}}));
  // The range runs from one second before the first punch to an hour after it, so the log whose
  // person was emptied, at kMonday + 60, lies inside. Only its missing person can keep it out, as
  // the third log is kept out by its terminal.
  const DateTime from{std::chrono::seconds{kMonday - 1}};
  const DateTime to{std::chrono::seconds{kMonday + 3600}};
  auto keys = GetLogKeysByDevice(pool_, "T1", from, to);
  ASSERT_TRUE(keys) << keys.error().text;
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().entity, 101u);
  EXPECT_EQ(keys->front().ts, DateTime{std::chrono::seconds{kMonday}});
}

// Each bound the API description gives a log's number (the store's, from its columns) is what
// both dialects take: the bound itself is stored and read back, one past it refused by name.
TEST_P(LogStore, EachNumbersBoundIsStoredAndOnePastItRefused) {
  person("E-1", 101, "Ana", "Ruiz");
  terminal("T1");
  std::set<std::string> bounded;
  for (const FieldRange& r : StoredRanges()) {
    // The ranges cover other messages too, so those are passed over. The id is skipped because a
    // create gets it from the database and not from the message.
    if (r.field->containing_type() != Log::descriptor() || r.field->name() == "id") continue;
    const std::string name(r.field->name());
    SCOPED_TRACE(name);
    bounded.insert(name);
    Log l = Punch(101, "T1", kMonday);
    l.GetReflection()->SetUInt32(&l, r.field, static_cast<std::uint32_t>(r.max));
    const Log created = add(l);
    EXPECT_EQ(read(created.id()).GetReflection()->GetUInt32(read(created.id()), r.field), r.max);
    // The cast to 32 bits works only while a bound lies below 4294967295; one past that would wrap
    // to 0, which is accepted, and the refusal expected here would not come. For a 16-bit column
    // the pair would be 65535 stored and 65536 refused.
    l.GetReflection()->SetUInt32(&l, r.field, static_cast<std::uint32_t>(r.max + 1));
    auto refused = CreateOrUpdateLog(pool_, l, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "cannot create log: " + name + ": out of range: " + std::to_string(r.max + 1) +
                                        ", at most " + std::to_string(r.max));
  }
  // Names the fields that the loop must have visited. Without this an empty list of ranges would
  // pass unnoticed, and a log field that gains or loses a bound has to be entered here.
  EXPECT_EQ(bounded, (std::set<std::string>{"entity", "event_time", "operator", "satellites", "workcode"}));
}

TEST_P(LogStore, AnUpdateReplacesTheRowAndKeepsItsCreation) {
  person("E-1", 101, "Ana", "Ruiz");
  terminal("T1");
  Log l = Punch(101, "T1", kMonday);
  l.set_message("first");
  const Log created = add(l);
  ASSERT_NE(created.id(), 0u);
  // Sets by hand what the store would not write itself: a creation time far from now, so that a
  // fresh stamp cannot pass for the kept one, and a deletion time that the update has to clear.
  ASSERT_TRUE(pool_.Exec(
      "UPDATE log SET created_at = ?, deleted_at = ? WHERE id = ?",
      {DateTime{std::chrono::seconds{1600000000}}, DateTime{std::chrono::seconds{1600000001}}, created.id()}));

  // The message of the first write is left out on purpose. An update replaces the whole row, so
  // the stored text must become empty and not survive from before.
  Log changed = Punch(101, "T1", kMonday + 30);
  changed.set_checked(true);
  changed.mutable_deleted_at()->set_seconds(kMonday);
  auto u = CreateOrUpdateLog(pool_, changed, created.id());
  ASSERT_TRUE(u) << u.error().text;
  EXPECT_EQ(u->id(), 0u) << "an update leaves the message's id as given";
  EXPECT_EQ(u->created_at().seconds(), 1600000000);
  EXPECT_FALSE(u->has_deleted_at());

  const Log stored = read(created.id());
  EXPECT_EQ(stored.created_at().seconds(), 1600000000);
  EXPECT_THAT(stored.updated_at(), EqualsProto(u->updated_at()));
  EXPECT_FALSE(stored.has_deleted_at());
  EXPECT_EQ(stored.ts().seconds(), kMonday + 30);
  EXPECT_EQ(stored.message(), "") << "the whole row is the message's";
  EXPECT_TRUE(stored.checked());

  // The update has to find the stored row in order to keep its creation time, so a missing id
  // fails at that read; this is why the error text holds the read's message inside the update's.
  auto missing = CreateOrUpdateLog(pool_, changed, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot update log 999: cannot get log row: " + std::string(kNoRowsText));
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));

  ASSERT_TRUE(Delete(pool_, LogFamily(), created.id()));
  ASSERT_TRUE(Delete(pool_, LogFamily(), created.id())) << "a missing id succeeds";
  auto gone = Get<Rurove::model::Log>(pool_, LogFamily(), created.id());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NoRows));
  EXPECT_THAT(gone.error().text, StartsWith("cannot get log row: "));
}

TEST_P(LogStore, FiltersMayNameJoinedColumnsButNothingElse) {
  person("E-1", 101, "Ana", "Ruiz");
  terminal("T1");
  const Log early = add(Punch(101, "T1", kMonday));
  add(Punch(101, "T1", kMonday + 86400));

  // The first log is at 07:00 on 3 June and the second exactly a day later, past the bound of
  // midnight on 4 June. Both are from T1, so the terminal filter shows that a joined column is
  // accepted, and the time filter makes the choice.
  Query q = all_by_id();
  *q.add_filters() = filter("log.ts", "2024-06-04 00:00:00", "<");
  *q.add_filters() = filter("device.code", "T1");
  EXPECT_EQ(ids_of(list(q)), std::vector{early.id()});

  Query bad = all_by_id();
  *bad.add_filters() = filter("log.ts; DROP TABLE log", "1");
  // Calls List directly, because the fixture's list() would count the expected error as a test
  // failure.
  auto r = List<Rurove::model::Log>(pool_, LogFamily(), bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("logs: "));
  EXPECT_THAT(r.error().text, HasSubstr("property not allowed"));
}

TEST_P(LogStore, ATimeFilterComparesInstantsInEveryAcceptedForm) {
  person("E-1", 101, "Ana", "Ruiz");
  terminal("T1");
  const std::int64_t june = 1622505600;  // 2021-06-01 00:00:00 UTC
  // One second before, exactly at and twelve hours after midnight: the first shows whether a bound
  // is off by a second, the second whether it is inclusive.
  add(Punch(101, "T1", june - 1));
  const Log midnight = add(Punch(101, "T1", june));
  const Log noon = add(Punch(101, "T1", june + 12 * 3600));
  const std::vector<std::uint32_t> from_june = {midnight.id(), noon.id()};

  // The same instant written every way a filter may write it.
  for (const char* at :
       {"2021-06-01", "2021-06-01 00:00:00", "2021-06-01T00:00:00", "2021-06-01T00:00:00Z", "2021-06-01T00:00:00.75",
        "2021-06-01T02:00:00+02:00", "2021-05-31T20:00:00-04:00", "2021-06-01T00:00:00.999999Z"}) {
    SCOPED_TRACE(at);
    Query q = all_by_id();
    *q.add_filters() = filter("log.ts", at, ">=");
    // Offsets are worked out to UTC, so 02:00 at +02:00 and 20:00 the evening before at -04:00 are
    // both midnight. Fractions are cut off and not rounded: .999999 taken upwards would become
    // 00:00:01, and the midnight log would drop out of this list and of the equality below.
    EXPECT_EQ(ids_of(list(q)), from_june);
    Query before = all_by_id();
    *before.add_filters() = filter("ts", at, "<");
    EXPECT_EQ(list(before).total, 1);
    Query exact = all_by_id();
    *exact.add_filters() = filter("log.ts", at, "=");
    EXPECT_EQ(ids_of(list(exact)), std::vector{midnight.id()});
  }
  Query other = all_by_id();
  *other.add_filters() = filter("log.ts", "2021-06-01 00:00:00", "<>");
  EXPECT_EQ(list(other).total, 2);
  // A joined table's time, and "like", which stays a text match.
  Query joined = all_by_id();
  *joined.add_filters() = filter("entity.created_at", "2024-06-03T09:00:00+02:00", "=");
  // 09:00 at +02:00 is 07:00 UTC, the creation time that person() writes. All three logs belong to
  // that one person, so all of them match.
  EXPECT_EQ(list(joined).total, 3);
  Query like = all_by_id();
  *like.add_filters() = filter("log.ts", "2021-06-01 12:", "like");
  EXPECT_EQ(ids_of(list(like)), std::vector{noon.id()});

  // A day-first date, a time without seconds, month 13, a zone written as a name and a plain word.
  // Each must be refused with the value quoted, instead of being compared as text and giving a
  // wrong selection.
  for (const char* bad : {"01/06/2021", "2021-06-01T00:00", "2021-13-01", "2021-06-01 00:00:00 UTC", "yesterday"}) {
    SCOPED_TRACE(bad);
    Query q = all_by_id();
    *q.add_filters() = filter("log.ts", bad, "<=");
    auto r = List<Rurove::model::Log>(pool_, LogFamily(), q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("logs: filter value is not a date and time: \"") + bad + "\"");
  }
}

TEST_P(LogStore, AReportReadsEveryLogOfAPersonInNumberTimeAndIdOrder) {
  // Bo is stored before Ana and his log before hers, so neither the order of the person rows nor
  // that of the log ids gives the expected result; only the person's number does.
  person("E-2", 102, "Bo", "Lind", "", "ID-2");
  person("E-1", 101, "Ana", "Ruiz", "", "ID-1");
  terminal("T1");
  std::string long_details(64 * 1024, 'd');
  Log with_details = Punch(102, "T1", kMonday);
  with_details.set_details(long_details);
  const Log b1 = add(with_details);
  const Log a2 = add(Punch(101, "T1", kMonday + 60));
  const Log a1 = add(Punch(101, "T1", kMonday));
  const Log a3 = add(Punch(101, "T1", kMonday));
  add(Punch(0, "T1", kMonday));    // nobody
  add(Punch(555, "T1", kMonday));  // a number of nobody
  // A report keeps a log whose terminal has no record, which the list would leave out. Only the
  // two logs without a person are missing, so 5 of the 7 stored ones are visited.
  const Log gone = add(Punch(101, "GONE", kMonday + 120));

  Query q;
  // Limit, start and sort are set to show that a report does not follow them: if it did, one log
  // at most would be visited, or the ids would run downwards.
  q.set_limit(1);
  q.set_start(1);
  q.set_sort(R"([{"property":"log.id","direction":"desc"}])");
  std::vector<std::uint32_t> ids;
  std::vector<std::string> cards;
  auto n = EachReportLog(pool_, q, std::nullopt, [&](Log& l) -> Status {
    ids.push_back(l.id());
    cards.push_back(l.identity_detail().id_card());
    if (l.id() == b1.id()) {
      EXPECT_EQ(l.details(), long_details);
    }
    return {};
  });
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 5);
  // Ana's number 101 comes before 102. Among her logs a1 and a3 have the same time and follow by
  // id, and a2 comes after them although its id is lower.
  EXPECT_EQ(ids, (std::vector{a1.id(), a3.id(), a2.id(), gone.id(), b1.id()}));
  EXPECT_EQ(cards, (std::vector<std::string>{"ID-1", "ID-1", "ID-1", "ID-1", "ID-2"}));

  // An empty scope reads nothing; the visitor's failure comes back as it is and the pool goes on.
  int seen = 0;
  auto none = EachReportLog(pool_, q, std::vector<Filter>{}, [&](Log&) -> Status {
    ++seen;
    return {};
  });
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(seen, 0);
  // With a single connection allowed, the count at the end can succeed only if the read that was
  // stopped midway has given its connection back.
  pool_.SetMaxOpen(1);
  auto stopped = EachReportLog(pool_, q, std::nullopt, [&](Log&) -> Status { return fail(ErrorKind::Other, "full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "full");
  EXPECT_EQ(count_logs(), 7);
}

// A report's punches come person by person in number, time and id order, persons without a log
// or logs without a person left out; on SQLite each person's logs are read by log(entity, ts) in
// that order, as EXPLAIN shows, so the month's logs are never sorted as a whole.
TEST_P(LogStore, AReportsPunchesComePersonByPersonWithoutASortOfTheWholeRange) {
  person("E-3", 103, "Cy", "Mora", "", "ID-3");  // no log
  person("E-2", 102, "Bo", "Lind", "", "ID-2");
  person("E-1", 101, "Ana", "Ruiz", "", "ID-1");
  terminal("T1");
  // Bo's punch is the earliest of all, so an order by time alone would put it first; it has to
  // come last because his number is the higher one.
  const Log b1 = add(Punch(102, "T1", kMonday - 60));
  const Log a2 = add(Punch(101, "T1", kMonday + 60));
  const Log a1 = add(Punch(101, "T1", kMonday));
  const Log a3 = add(Punch(101, "T1", kMonday));
  add(Punch(555, "T1", kMonday));  // a number of nobody
  Query q;
  *q.add_filters() = filter("log.ts", "2024-06-01 00:00:00", ">=");
  std::vector<std::int64_t> ids;
  auto n = EachReportRow(
      pool_, q, std::nullopt,
      [&](const Row& row) -> Status {
        ids.push_back(row.find("id")->as_int64());
        return {};
      },
      ReportColumns::kPunches);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a1.id(), a3.id(), a2.id(), b1.id()}));
  // The order of the rows is checked on both dialects, the plan only on SQLite, since its wording
  // is particular to that database.
  if (GetParam() != testing::Backend::SQLite) return;
  auto exe = ReportLogQuery(q, std::nullopt, ReportColumns::kPunches);
  ASSERT_TRUE(exe) << exe.error().text;
  // Explains the very statement and parameters that the report runs, so the plan cannot drift away
  // from the query in use.
  auto plan = pool_.QueryNamed("EXPLAIN QUERY PLAN " + exe->query, exe->bind);
  ASSERT_TRUE(plan) << plan.error().text;
  std::string steps;
  for (const Row& row : *plan) steps += row.find("detail")->as_text() + "\n";
  // The index is entered by one person and a lower bound of time, which yields that person's logs
  // already in time order. SQLite names a sort step "TEMP B-TREE" in its plan, so the next check
  // fails as soon as any sort comes back.
  EXPECT_THAT(steps, HasSubstr("INDEX log__entity__ts__INDEX (entity=? AND ts>?)"));
  EXPECT_THAT(steps, Not(HasSubstr("TEMP B-TREE")));
}

// Every DATETIME column of the schema is known as one to the query builder, and nothing else is.
TEST_P(LogStore, TheBuilderKnowsEveryDateTimeColumnOfTheSchema) {
  // SQLite keeps a column's type as it was declared, so it is put in upper case before comparing.
  // The other dialect looks only at the current database, as its catalogue covers all databases on
  // the server.
  const char* sql = GetParam() == testing::Backend::SQLite
                        ? "SELECT m.name AS t, p.name AS c FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                          "WHERE m.type = 'table' AND upper(p.type) IN ('DATETIME', 'TIMESTAMP', 'DATE')"
                        : "SELECT table_name AS t, column_name AS c FROM information_schema.columns "
                          "WHERE table_schema = DATABASE() AND data_type IN ('datetime', 'timestamp', 'date')";
  auto rows = pool_.Query(sql);
  ASSERT_TRUE(rows) << rows.error().text;
  std::map<std::string, std::set<std::string>> schema;
  for (const Row& r : *rows) schema[*r.required<std::string>("t")].insert(*r.required<std::string>("c"));
  // If the catalogue query found nothing, every table would be compared with an empty set, so this
  // stops the test before such a hollow result.
  ASSERT_FALSE(schema.empty());
  auto tables =
      pool_.Query(GetParam() == testing::Backend::SQLite
                      ? "SELECT name AS t FROM sqlite_master WHERE type = 'table'"
                      : "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE()");
  ASSERT_TRUE(tables) << tables.error().text;
  for (const Row& r : *tables) {
    const std::string t = *r.required<std::string>("t");
    SCOPED_TRACE(t);
    auto known = DateTimeColumns(t);
    // Looking up a table without date columns in the map creates an empty set, so the builder must
    // know none for it either. Thus a column it knows wrongly fails just like one it has missed.
    EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), schema[t]);
  }
}

// TEST_P only describes the tests; this line makes them run and supplies the backend that GetParam
// returns.
DATASTORE_INSTANTIATE_STORE_TEST(LogStore);

}  // namespace
}  // namespace datastore
