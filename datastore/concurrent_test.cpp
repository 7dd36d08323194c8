// Writers of one record at once, through the real store on both dialects: each thread writes on
// a connection of its own, all of a round start together, and after each round the record is
// one writer's whole write, with no writer refused for having raced.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/accesslevel.h"
#include "datastore/family.h"
#include "datastore/testing.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"

namespace datastore {
namespace {

using Rurove::model::AccessLevel;
using Rurove::model::EntityAccessLevel;
using Rurove::model::User;
using Rurove::model::UserGroup;

// Kept small: the races show within a few rounds, and each round is a handful of writes.
constexpr int kRounds = 12;
constexpr int kWriters = 8;

class ConcurrentWrites : public testing::StoreTest {
 protected:
  // `writers` threads run `write(writer, round)` together, `rounds` times, then `check(round)`
  // reads the result; every failure of either is kept, with its writer and round.
  void Race(int writers, int rounds, const std::function<Status(int writer, int round)>& write,
            const std::function<std::string(int round)>& check) {
    for (int round = 0; round < rounds; ++round) {
      std::latch start(writers);
      std::vector<std::thread> threads;
      for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
          start.arrive_and_wait();
          if (auto s = write(w, round); !s)
            Note("round " + std::to_string(round) + " writer " + std::to_string(w) + ": " + s.error().text);
        });
      for (auto& t : threads) t.join();
      if (std::string wrong = check(round); !wrong.empty()) Note("round " + std::to_string(round) + ": " + wrong);
    }
  }

  void Note(std::string what) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(what));
  }

  void ExpectNoFailures() {
    for (const auto& f : failures_) ADD_FAILURE() << f;
  }

  std::uint32_t Group(const std::string& code) {
    UserGroup g;
    g.set_code(code);
    g.set_name(code);
    auto written = WriteRecord(pool_, UserGroupFamily(), g);
    EXPECT_TRUE(written) << written.error().text;
    return written ? written->id() : 0;
  }

  std::uint32_t Person(const std::string& code, std::vector<std::uint32_t> groups) {
    User u;
    u.set_code(code);
    u.set_name_first(code);
    for (auto g : groups) u.add_groups_id(g);
    auto written = CreateOrUpdateUser(pool_, u, std::nullopt);
    EXPECT_TRUE(written) << written.error().text;
    return written ? written->id() : 0;
  }

  // The person as stored: its name and its set of groups.
  std::pair<std::string, std::set<std::uint32_t>> Stored(std::uint32_t id) {
    auto u = GetUser(pool_, id);
    if (!u) return {"unreadable: " + u.error().text, {}};
    return {u->name_first(), {u->groups_id().begin(), u->groups_id().end()}};
  }

  std::mutex mu_;
  std::vector<std::string> failures_;
};

std::string Show(const std::set<std::uint32_t>& s) {
  std::string out = "[";
  for (auto g : s) out += (out.size() > 1 ? "," : "") + std::to_string(g);
  return out + "]";
}

// Two updates of one person, with other names and other groups: the person ends as one of them
// wrote it, never with one's name and the other's groups.
TEST_P(ConcurrentWrites, TwoUpdatesOfOnePersonEndAsOneOfThem) {
  const std::uint32_t g1 = Group("g1"), g2 = Group("g2"), g3 = Group("g3");
  const std::uint32_t p = Person("p", {g3});
  const std::vector<std::pair<std::string, std::set<std::uint32_t>>> wants = {{"X", {g1, g2}}, {"Y", {g3}}};
  Race(
      2, 3 * kRounds,
      [&](int w, int) -> Status {
        User u;
        u.set_code("p");
        u.set_name_first(wants[w].first);
        for (auto g : wants[w].second) u.add_groups_id(g);
        auto written = CreateOrUpdateUser(pool_, u, p);
        if (!written) return fail(std::move(written.error()));
        return {};
      },
      [&](int) -> std::string {
        auto [name, groups] = Stored(p);
        for (const auto& want : wants)
          if (name == want.first) return groups == want.second ? "" : name + "'s name with groups " + Show(groups);
        return "name " + name;
      });
  ExpectNoFailures();
}

// Many writers of one person, each with groups that overlap its neighbours': none is refused
// (no clash over a membership both add) and the person is one writer's.
TEST_P(ConcurrentWrites, ManyWritersOfOnePerson) {
  std::vector<std::uint32_t> groups;
  for (int i = 0; i < kWriters; ++i) groups.push_back(Group("m" + std::to_string(i)));
  const std::uint32_t p = Person("p", {groups[0]});
  auto set_of = [&](int w) { return std::set<std::uint32_t>{groups[w], groups[(w + 1) % kWriters]}; };
  Race(
      kWriters, kRounds,
      [&](int w, int round) -> Status {
        User u;
        u.set_code("p");
        u.set_name_first("w" + std::to_string(w) + "-" + std::to_string(round));
        for (auto g : set_of(w)) u.add_groups_id(g);
        auto written = CreateOrUpdateUser(pool_, u, p);
        if (!written) return fail(std::move(written.error()));
        return {};
      },
      [&](int round) -> std::string {
        auto [name, stored] = Stored(p);
        for (int w = 0; w < kWriters; ++w)
          if (name == "w" + std::to_string(w) + "-" + std::to_string(round))
            return stored == set_of(w) ? "" : name + " with groups " + Show(stored);
        return "name " + name;
      });
  ExpectNoFailures();
}

// Many writers of one user group, each moving it under a parent of its own: none is refused,
// and the row is one writer's with its nested-set columns as every write leaves them.
TEST_P(ConcurrentWrites, ManyWritersOfOneUserGroup) {
  std::vector<std::uint32_t> parents;
  for (int i = 0; i < kWriters; ++i) parents.push_back(Group("parent" + std::to_string(i)));
  const std::uint32_t g = Group("g");
  Race(
      kWriters, kRounds,
      [&](int w, int round) -> Status {
        UserGroup u;
        u.set_code("g");
        u.set_name("w" + std::to_string(w) + "-" + std::to_string(round));
        u.set_description(u.name());
        u.set_parent_id(parents[w]);
        auto written = WriteRecord(pool_, UserGroupFamily(), u, g);
        if (!written) return fail(std::move(written.error()));
        return {};
      },
      [&](int) -> std::string {
        auto row =
            pool_.QueryRow("SELECT name, description, pid, lvl, lft, rgt FROM identity_group WHERE id = ?", {Value(g)});
        if (!row) return row.error().text;
        const std::string name = row->get<std::string>("name").value_or(std::nullopt).value_or("");
        const std::string description = row->get<std::string>("description").value_or(std::nullopt).value_or("");
        const auto pid = row->get<std::uint32_t>("pid").value_or(std::nullopt).value_or(0);
        const auto lvl = row->get<std::int64_t>("lvl").value_or(std::nullopt).value_or(-1);
        const auto lft = row->get<std::int64_t>("lft").value_or(std::nullopt).value_or(-1);
        const auto rgt = row->get<std::int64_t>("rgt").value_or(std::nullopt).value_or(-1);
        if (name != description || name.size() < 2) return "name " + name + " with description " + description;
        const int w = name[1] - '0';
        if (w < 0 || w >= kWriters || pid != parents[w]) return name + " under " + std::to_string(pid);
        if (lvl != 0 || lft != 0 || rgt != 0) return "nested set " + std::to_string(lft) + ".." + std::to_string(rgt);
        return "";
      });
  ExpectNoFailures();
}

// Many writers of one access level's assignments, creating the same person's assignment (a
// create that repeats it rewrites it) and rewriting it by id: none is refused, and the person
// holds the level once, with one writer's period and position whole.
TEST_P(ConcurrentWrites, ManyWritersOfOneAccessLevelsAssignments) {
  AccessLevel level;
  level.set_code("L");
  level.set_name("L");
  auto l = WriteRecord(pool_, AccessLevelFamily(), level);
  ASSERT_TRUE(l) << l.error().text;
  const std::uint32_t p = Person("p", {});
  auto assignment = [&](int w, int round) {
    EntityAccessLevel e;
    e.set_entity_id(p);
    e.set_access_level_id(l->id());
    e.set_position(w * 100 + round);
    e.mutable_date_start()->set_seconds(1700000000 + w * 100 + round);
    e.mutable_date_end()->set_seconds(1800000000 + w * 100 + round);
    return e;
  };
  auto first = CreateOrUpdateEntityAccessLevel(pool_, assignment(0, 0), std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  Race(
      kWriters, kRounds,
      [&](int w, int round) -> Status {
        // Half create, half rewrite the stored one by its id.
        auto written = CreateOrUpdateEntityAccessLevel(pool_, assignment(w, round),
                                                       w % 2 ? std::optional(first->id()) : std::nullopt);
        if (!written) return fail(std::move(written.error()));
        return {};
      },
      [&](int) -> std::string {
        auto rows = pool_.Query(
            "SELECT id, position, date_start, date_end FROM access_level_entity WHERE entity_id = ? AND "
            "access_level_id = ?",
            {Value(p), Value(l->id())});
        if (!rows) return rows.error().text;
        if (rows->size() != 1) return std::to_string(rows->size()) + " assignments";
        const Row& r = rows->front();
        const auto position = r.get<std::int64_t>("position").value_or(std::nullopt).value_or(-1);
        const auto start = r.get<DateTime>("date_start").value_or(std::nullopt);
        const auto end = r.get<DateTime>("date_end").value_or(std::nullopt);
        if (!start || !end) return "no period";
        if (start->time_since_epoch().count() != 1700000000 + position ||
            end->time_since_epoch().count() != 1800000000 + position)
          return "position " + std::to_string(position) + " with another writer's period";
        return "";
      });
  ExpectNoFailures();
}

// A write that InnoDB ends for a deadlock (1213) or a lock wait time-out (1205) runs again in a
// transaction of its own, up to kWriteAttempts runs; any other failure is the answer at once.
TEST_P(ConcurrentWrites, RacedWritesRunAgainABoundedNumberOfTimes) {
  const Error deadlock{ErrorKind::Busy, "Error 1213 (40001): Deadlock found when trying to get lock", 1213};
  const Error timeout{ErrorKind::Busy, "Error 1205 (HY000): Lock wait timeout exceeded", 1205};
  const Error clash{ErrorKind::Unique, "Error 1062 (23000): Duplicate entry", 1062};
  struct Case {
    std::string what;
    Error error;
    int failing_runs;
    int want_runs;
    bool ok;
  };
  for (const Case& c :
       {Case{"a deadlock, twice", deadlock, 2, 3, true}, Case{"a lock wait time-out, once", timeout, 1, 2, true},
        Case{"a deadlock every time", deadlock, 100, kWriteAttempts, false},
        Case{"a unique clash", clash, 1, 1, false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool_.Exec("DELETE FROM workcode"));
    int runs = 0;
    auto s = pool_.Write(
        [&](Executor& tx) -> Status {
          ++runs;
          // What a failed run wrote goes with its transaction.
          if (auto r =
                  tx.Exec("INSERT INTO workcode (code, number, name, event, type, in_device, open_relay) VALUES (?, "
                          "?, 'w', 0, 0, 0, 0)",
                          {Value("w" + std::to_string(runs)), Value(runs)});
              !r)
            return fail(std::move(r.error()));
          if (runs <= c.failing_runs) return fail(c.error);
          return {};
        },
        "begin", "commit");
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    if (!c.ok) EXPECT_EQ(s.error().text, c.error.text);
    auto n = pool_.QueryRow("SELECT COUNT(*) AS n FROM workcode");
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(n->get<std::int64_t>("n").value_or(std::nullopt).value_or(-1), c.ok ? 1 : 0);
  }
}

// Writes nest, each under a savepoint of its own depth (MariaDB lets a savepoint replace another
// of its name): a failed one takes back its own work and what it nested, and the write around it
// goes on.
TEST_P(ConcurrentWrites, NestedWritesTakeBackOnlyTheirOwn) {
  ASSERT_TRUE(pool_.Exec("DELETE FROM workcode"));
  auto insert = [](Executor& tx, int n) -> Status {
    if (auto r = tx.Exec("INSERT INTO workcode (code, number, name, event, type, in_device, open_relay) VALUES (?, ?, "
                         "'w', 0, 0, 0, 0)",
                         {Value("w" + std::to_string(n)), Value(n)});
        !r)
      return fail(std::move(r.error()));
    return {};
  };
  auto s = pool_.Write(
      [&](Executor& outer) -> Status {
        if (auto r = insert(outer, 1); !r) return r;
        const Status middle = outer.Write(
            [&](Executor& tx) -> Status {
              if (auto r = insert(tx, 2); !r) return r;
              if (auto r = tx.Write([&](Executor& in) { return insert(in, 3); }, "begin", "commit"); !r) return r;
              return fail(ErrorKind::Invalid, "the middle write changed its mind");
            },
            "begin", "commit");
        if (middle || middle.error().text != "the middle write changed its mind")
          return fail(ErrorKind::Other, "the middle write answered otherwise");
        return outer.Write([&](Executor& tx) { return insert(tx, 4); }, "begin", "commit");
      },
      "begin", "commit");
  ASSERT_TRUE(s) << s.error().text;
  auto rows = pool_.Query("SELECT number FROM workcode ORDER BY number");
  ASSERT_TRUE(rows) << rows.error().text;
  std::vector<std::int64_t> numbers;
  for (const Row& r : *rows) numbers.push_back(r.get<std::int64_t>("number").value_or(std::nullopt).value_or(-1));
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 4}));
}

DATASTORE_INSTANTIATE_STORE_TEST(ConcurrentWrites);

}  // namespace
}  // namespace datastore
