// Writers of one record at once through the services, on a seeded store of each dialect: the
// calls go over the real gRPC port, each on a worker and a store connection of its own, all of a
// round together. What a write's checks judge is the record it writes over, and what it keeps
// of the stored record (an account's lock-out count) is what the store holds when it writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/record/testing.h"
#include "datastore/accountlock.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"

namespace api::record {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::RecordService;
using testing::Via;

const RecordService kUsers{"users", "Rurove.api.users.Users", "User", "Users"};
const RecordService kAccounts{"useraccounts", "Rurove.api.useraccounts.UserAccounts", "UserAccount", "UserAccounts"};

constexpr int kNotFound = static_cast<int>(grpc::StatusCode::NOT_FOUND);
// Kept small: the races show within a few rounds.
constexpr int kRounds = 15;

class Races : public testing::ServiceTest {
 protected:
  // Runs the calls together, `rounds` times, each round followed by `check(round)`; keeps every
  // failure with its round.
  void Race(int rounds, const std::vector<std::function<std::string(int round)>>& calls,
            const std::function<std::string(int round)>& check) {
    for (int round = 0; round < rounds; ++round) {
      std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < calls.size(); ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          if (std::string wrong = calls[i](round); !wrong.empty())
            Note("round " + std::to_string(round) + " call " + std::to_string(i) + ": " + wrong);
        });
      for (auto& t : threads) t.join();
      if (std::string wrong = check(round); !wrong.empty()) Note("round " + std::to_string(round) + ": " + wrong);
    }
    for (const auto& f : failures_) ADD_FAILURE() << f;
  }

  void Note(std::string what) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(what));
  }

  std::mutex mu_;
  std::vector<std::string> failures_;
};

std::string Failed(const Answer& a, std::set<int> allowed = {0}) {
  if (allowed.contains(a.code)) return "";
  std::ostringstream os;
  os << a;
  return os.str();
}

// Failed logins counted while the administrator saves the account: every failure stays
// counted, since the save keeps the count the store holds when it writes.
TEST_P(Races, AccountSavesKeepTheLockOutCount) {
  // No threshold and no reset: each failure adds one.
  ASSERT_TRUE(Db().Exec("UPDATE policy_account SET lock_threshold = 0, lock_reset = 0"));
  const std::uint32_t p = Person("p", 2);
  constexpr int kFailures = 3, kSaves = 3;
  std::vector<std::function<std::string(int)>> calls;
  for (int i = 0; i < kFailures; ++i)
    calls.push_back([&](int) -> std::string {
      auto counted = datastore::RecordLoginFailure(
          Store()->db(), p, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      return counted ? "" : counted.error().text;
    });
  for (int i = 0; i < kSaves; ++i)
    calls.push_back([&, i](int round) {
      return Failed(Update(Via::Grpc, kAccounts, p,
                           {{"id", p},
                            {"profileId", 2},
                            {"policyId", 1},
                            {"username", "loginp-" + std::to_string(round) + "-" + std::to_string(i)}}));
    });
  Race(kRounds, calls, [&](int round) -> std::string {
    auto account = datastore::GetUserAccount(Db(), p);
    if (!account) return account.error().text;
    const std::uint32_t want = static_cast<std::uint32_t>(kFailures * (round + 1));
    if (account->lock_tries() != want)
      return std::to_string(account->lock_tries()) + " failures counted of " + std::to_string(want);
    return "";
  });
}

// A supervisor saving a person of its group while the administrator moves that person into a
// group the supervisor does not reach: the supervisor's save goes through only before the move,
// so the person always ends as the administrator wrote it.
TEST_P(Races, ReachCheckedOnTheRecordWrittenOver) {
  const std::uint32_t g1 = Group("G1"), g2 = Group("G2");
  const std::uint32_t supervisor = Person("sup", 2);
  Member(supervisor, g1);
  const std::uint32_t p = PersonWithoutAccount("p", g1);
  auto data = [&](const std::string& name, std::uint32_t group) {
    return json{{"code", "p"}, {"nameFirst", name}, {"groupsId", {group}}};
  };
  Race(kRounds,
       {
           [&](int round) { return Failed(Update(Via::Grpc, kUsers, p, data("A" + std::to_string(round), g2))); },
           [&](int round) {
             return Failed(Update(Via::Grpc, kUsers, p, data("S" + std::to_string(round), g1), supervisor),
                           {0, kNotFound});
           },
       },
       [&](int round) -> std::string {
         auto u = datastore::GetUser(Db(), p);
         if (!u) return u.error().text;
         std::string got = u->name_first() + " in";
         for (auto g : u->groups_id()) got += " " + std::to_string(g);
         std::string wrong;
         if (u->name_first() != "A" + std::to_string(round) || u->groups_id_size() != 1 || u->groups_id(0) != g2)
           wrong = "ended as " + got;
         // The next round starts with the person in the supervisor's group again.
         Rurove::model::User back = *u;
         back.set_name_first("start");
         back.clear_groups_id();
         back.add_groups_id(g1);
         if (auto reset = datastore::CreateOrUpdateUser(Db(), back, p); !reset) return reset.error().text;
         return wrong;
       });
}

DATASTORE_INSTANTIATE_STORE_TEST(Races);

}  // namespace
}  // namespace api::record
