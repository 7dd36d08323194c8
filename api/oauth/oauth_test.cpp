// The login through the dispatcher, against the simulator on the fixed address (own network
// namespace) and a real SQLite store.
#include "api/oauth/oauth.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/authz.h"
#include "api/oauth/login_budget.h"
#include "api/oauth/login_turns.h"
#include "datastore/accountlock.h"
#include "datastore/lease.h"
#include "datastore/policy.h"
#include "datastore/store.h"
#include "datastore/testing.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/rurivuruz/conn.h"
#include "pkg/server/status.h"
#include "pkg/server/token.h"
#include "pkg/server/workers.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace api::oauth {
namespace {

using Rurove::api::oauth::LoginRequest;
using Rurove::api::oauth::LoginResponse;

constexpr const char* kKey = "0F4B1D7C-2E55-4C1A-9E7B-6A0D3C8E5F21";
constexpr std::int64_t kStart = 1714550400;  // 2024-05-01T08:00:00Z

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One store for the whole program: the process-wide store cannot be opened twice.
class Login : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = datastore::testing::TestDatabase::Reserve(datastore::testing::Backend::SQLite);
    ASSERT_TRUE(db) << db.error().text;
    database_ = new datastore::testing::TestDatabase(std::move(*db));
    auto store = datastore::New();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Open(database_->params(), {database_->driver(), database_->database(), "", database_->dsn()}));
    ASSERT_TRUE(store->Update());
    // A short lock for the seeded administrator's policy: 3 failures, 60 s, cleared after 120 s.
    auto policy = datastore::Get<Rurove::model::Policy>(store->db(), datastore::PolicyFamily(), 1);
    ASSERT_TRUE(policy);
    Rurove::model::PolicyAccount lock = policy->policy_account();
    lock.set_lock_threshold(3);
    lock.set_lock_duration(60);
    lock.set_lock_reset(120);
    ASSERT_TRUE(datastore::WriteRecord(store->db(), datastore::PolicyAccountFamily(), lock, lock.id()));
  }
  static void TearDownTestSuite() {
    if (auto store = datastore::Instance()) (void)store->Close();
    delete database_;
  }

  void SetUp() override {
    certs_ = fixtures::MakeCertificates(dir_.path());
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs_.ca_cert)));
    sim_ = std::make_unique<fixtures::Simulator>(certs_, dir_ / "sim", "");
    ASSERT_EQ(sim_->Control({"password", "set", "1", "admin"}, "s3cret\n").exit_code, 0);
    ASSERT_TRUE(datastore::RecordLoginSuccess(datastore::Instance()->db(), 1));
    dispatcher_.Keep(std::make_unique<Oauth>(datastore::Instance(), kKey, [this] { return now_.load(); }))
        .Register(dispatcher_);
  }
  void TearDown() override { config::server_settings.https.cert_pool.reset(); }

  static server::Dispatcher::Options options() {
    server::Dispatcher::Options o;
    o.token_key = kKey;
    o.rules.assign(AuthzTable().begin(), AuthzTable().end());
    return o;
  }

  server::CallReply login(const std::string& username, const std::string& password,
                          const std::string& grant = "password", const std::string& peer = "ipv4:127.0.0.1:5000",
                          server::Deadline deadline = std::nullopt) {
    LoginRequest request;
    request.set_grant_type(grant);
    request.set_username(username);
    request.set_password(password);
    server::Metadata md;
    md.emplace("authorization", "Bearer forged.or.expired");  // never examined
    return dispatcher_.Invoke("/Rurove.api.oauth.Oauth/Login", request, std::move(md), peer, deadline);
  }
  // Sets the seeded policy's lock threshold; the one it had.
  static std::uint32_t setThreshold(std::uint32_t threshold) {
    datastore::Pool& db = datastore::Instance()->db();
    auto policy = datastore::Get<Rurove::model::Policy>(db, datastore::PolicyFamily(), 1);
    EXPECT_TRUE(policy);
    if (!policy) return 0;
    Rurove::model::PolicyAccount lock = policy->policy_account();
    const std::uint32_t was = lock.lock_threshold();
    lock.set_lock_threshold(threshold);
    EXPECT_TRUE(datastore::WriteRecord(db, datastore::PolicyAccountFamily(), lock, lock.id()));
    return was;
  }
  int checksAtTheService() const { return countOf(sim_->Log(), "PasswordCheckCode"); }
  std::uint32_t tries() const { return datastore::GetAccountLock(datastore::Instance()->db(), 1).value().tries; }

  static datastore::testing::TestDatabase* database_;
  fixtures::TempDir dir_{"oauth"};
  fixtures::Certificates certs_;
  std::unique_ptr<fixtures::Simulator> sim_;
  server::Dispatcher dispatcher_{options()};
  std::atomic<std::int64_t> now_{kStart};
};
datastore::testing::TestDatabase* Login::database_ = nullptr;

TEST_F(Login, RightWrongUnknownAndEmpty) {
  struct Case {
    const char* what;
    std::string username, password;
    bool asksTheService;
    std::uint32_t triesAfter;
  } cases[] = {
      {"wrong password", "admin", "guess", true, 1},
      // The road of a wrong password: the service is asked, under a code no account has.
      {"unknown user name", "nobody", "s3cret", true, 1},
      {"empty password", "admin", "", false, 1},
      {"right password", "admin", "s3cret", true, 0},
      // The account is found by its canonical name, and the service asked with the stored one.
      {"right password, other case", "ADMIN", "s3cret", true, 0},
      {"right password, spaced", " Admin ", "s3cret", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = checksAtTheService();
    const server::CallReply reply = login(c.username, c.password);
    if (c.password == "s3cret" && c.triesAfter == 0) {
      ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
      const auto& got = static_cast<const LoginResponse&>(*reply.message);
      EXPECT_EQ(got.token_type(), "Bearer");
      EXPECT_EQ(got.expires_in(), 0);
      EXPECT_EQ(got.refresh_token(), "");
      auto verified = server::VerifyToken(got.access_token(), kKey, kStart + 1);
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(verified->claims.sub, "1");
      EXPECT_EQ(verified->claims.iss, "grpc_auth");
      EXPECT_EQ(verified->claims.exp, kStart + 36000);
    } else {
      EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(reply.status.error_message(), kRefused);
    }
    EXPECT_EQ(checksAtTheService() - before, c.asksTheService ? 1 : 0);
    EXPECT_EQ(tries(), c.triesAfter);
  }
  // Whatever grant type is named.
  for (const char* grant : {"", "client_credentials"})
    EXPECT_TRUE(login("admin", "s3cret", grant).status.ok()) << grant;
}

TEST_F(Login, LocksAtTheThresholdAndReleasesAfterTheDuration) {
  for (int i = 0; i < 3; ++i) {
    now_ += 1;
    EXPECT_EQ(login("admin", "guess").status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  // Locked: the right password gets the same answer, and the account's password is not
  // checked. The service is asked all the same, under a code no account has, so that a locked
  // account answers in the time of a wrong password.
  const int before = checksAtTheService();
  const std::size_t logged = sim_->Log().size();
  now_ += 59;
  const server::CallReply locked = login("admin", "s3cret");
  EXPECT_EQ(locked.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(locked.status.error_message(), kRefused);
  EXPECT_EQ(checksAtTheService(), before + 1);
  EXPECT_EQ(countOf(sim_->Log().substr(logged), "PasswordCheckCode OK"), 0) << sim_->Log().substr(logged);
  EXPECT_EQ(tries(), 3u);

  now_ += 1;  // 60 s after the third failure
  EXPECT_TRUE(login("admin", "s3cret").status.ok());
  EXPECT_EQ(tries(), 0u);
}

// Concurrent logins of one account past its threshold: right passwords are all let in, since a
// check in progress is no failure, each in its turn however long the checks before it take,
// from addresses of their own or all from one (which no right login uses up); wrong ones still
// lock the account at the threshold, no further, and the right password is refused then.
TEST_F(Login, ConcurrentLoginsOfOneAccount) {
  struct Case {
    std::string name, password;
    int logins, let_in;
    std::uint32_t tries;  // after them
    bool own_addresses;
  };
  const Case cases[] = {{"right passwords", "s3cret", 12, 12, 0, true},
                        {"right passwords from one address", "s3cret", 12, 12, 0, false},
                        {"wrong passwords", "guess", 20, 0, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> let_in{0}, refused{0};
    std::latch start(c.logins);
    std::vector<std::thread> logins;
    for (int i = 0; i < c.logins; ++i) {
      logins.emplace_back([&, i] {
        const std::string peer = c.own_addresses ? "ipv4:10.0.1." + std::to_string(i) + ":5000" : "ipv4:127.0.0.1:5000";
        start.arrive_and_wait();
        const server::CallReply reply = login("admin", c.password, "password", peer);
        if (reply.status.ok()) ++let_in;
        if (reply.status.error_code() == grpc::StatusCode::PERMISSION_DENIED &&
            reply.status.error_message() == kRefused)
          ++refused;
      });
    }
    for (auto& t : logins) t.join();
    EXPECT_EQ(let_in.load(), c.let_in);
    EXPECT_EQ(refused.load(), c.logins - c.let_in);
    EXPECT_EQ(tries(), c.tries);
  }
  EXPECT_EQ(login("admin", "s3cret").status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << "locked";
  EXPECT_EQ(tries(), 3u);
}

// A login waiting for a turn of its account (its room held by another server's checks) answers
// at its deadline, counting nothing; one that waits within its deadline goes on once that
// server's check has ended, which only looking at the store again shows.
TEST_F(Login, AWaitForTheAccountsTurnEndsAtTheDeadline) {
  datastore::Pool& db = datastore::Instance()->db();
  const datastore::DateTime at{std::chrono::seconds(now_.load())};
  // Another server, whose lease lives.
  ASSERT_TRUE(db.Exec("INSERT INTO server_lease (holder, expires) VALUES ('elsewhere', " +
                      std::string(datastore::StoreNowMs(db.dialect())) + " + 600000)"));
  std::vector<std::uint64_t> elsewhere;
  for (int i = 0; i < 3; ++i) {  // the threshold's worth
    auto taken = datastore::ReserveLoginCheck(db, 1, std::chrono::seconds(60), "elsewhere", at);
    ASSERT_TRUE(taken && taken->state == datastore::LoginCheck::kTaken);
    elsewhere.push_back(taken->id);
  }
  const int before = checksAtTheService();
  const server::CallReply late = login("admin", "s3cret", "password", "ipv4:127.0.0.1:5000",
                                       std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << late.status.error_message();
  EXPECT_EQ(checksAtTheService(), before);

  std::optional<server::CallReply> waited;
  std::thread waiting([&] {
    waited = login("admin", "s3cret", "password", "ipv4:127.0.0.1:5000",
                   std::chrono::system_clock::now() + std::chrono::seconds(60));
  });
  ASSERT_TRUE(datastore::EndLoginCheck(db, 1, elsewhere.back(), datastore::CheckEnd::kNone, at));
  elsewhere.pop_back();
  waiting.join();
  EXPECT_TRUE(waited->status.ok()) << waited->status.error_message();
  for (std::uint64_t id : elsewhere) ASSERT_TRUE(datastore::EndLoginCheck(db, 1, id, datastore::CheckEnd::kNone, at));
  EXPECT_EQ(tries(), 0u);
}

// A flood of wrong and unknown-name logins from one address runs out of its budget: its logins
// are then refused before anything is looked up or checked, known name or not, with the time to
// come back, while a right login from another address gets its token.
TEST_F(Login, FailedLoginsAreBudgetedPerAddress) {
  const std::uint32_t threshold = setThreshold(0);  // the account's lock-out stays out of the way

  const std::string flood = "ipv6:[2001:db8::7]:4000";
  std::atomic<int> wrong{0}, exhausted{0}, other{0};
  std::atomic<bool> checked{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const server::CallReply reply = login(t % 2 ? "admin" : "nobody", "guess", "password", flood);
        if (reply.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          EXPECT_EQ(reply.status.error_message(), kTooManyFailures);
          EXPECT_GE(reply.retry_after.count(), 1);
          ++exhausted;
          // The address is refused whatever it sends, and its right password never reaches the
          // service (the flood's checks, still running, never pass there).
          const int before = countOf(sim_->Log(), "PasswordCheckCode OK");
          const server::CallReply right = login("admin", "s3cret", "password", "ipv6:[2001:db8::7]:4001");
          if (right.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
            EXPECT_EQ(countOf(sim_->Log(), "PasswordCheckCode OK"), before);
            checked = true;
          }
          return;
        }
        if (reply.status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
          ++wrong;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Another address still logs in while this one is refused. (After the flood: a right login
  // beside it would be counted among the checks the flooding address must not reach.)
  const server::CallReply beside = login("admin", "s3cret", "password", "ipv4:10.0.2.1:5000");
  EXPECT_TRUE(beside.status.ok()) << beside.status.error_message();
  setThreshold(threshold);

  EXPECT_EQ(exhausted.load(), 8);
  EXPECT_GE(wrong.load(), 10);  // the budget at once
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(checked.load());
}

// Only failures already spent refuse an address: a login beyond what is left while earlier ones
// are checked waits for them, and goes on when they ended right or is refused when they spent
// the rest (at once for an address already failing). A few of one address are checked at once, one while it is failing,
// never more than its share of the slots for waiting outside; the next waits its turn (here past its deadline), while
// another address is never behind it.
TEST(LoginBudget, OnlySpentFailuresRefuseAndAFailingAddressHasOneCheckAtATime) {
  using Admission = LoginBudget::Admission;
  const auto t0 = LoginBudget::Clock::now();
  const auto later = t0 + std::chrono::seconds(60);
  {
    LoginBudget budget(2, 10, 100);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(budget.Admit("a", t0, later).state, Admission::kIn) << i;
    // The eleventh waits for a check to end; a right end lets it in.
    EXPECT_EQ(budget.Admit("a", t0, t0).state, Admission::kDeadline);
    Admission eleventh;
    std::thread waiting([&] { eleventh = budget.Admit("a", t0, later); });
    budget.Done("a", false, t0);
    waiting.join();
    EXPECT_EQ(eleventh.state, Admission::kIn);
    EXPECT_EQ(budget.Admit("b", t0, t0).state, Admission::kIn) << "another address is behind the first";
    // The next waits again; the ten in progress all failing refuse it, and the address.
    Admission twelfth;
    std::thread refused([&] { twelfth = budget.Admit("a", t0, later); });
    for (int i = 0; i < 10; ++i) budget.Done("a", true, t0);
    refused.join();
    EXPECT_EQ(twelfth.state, Admission::kRefused);
    EXPECT_GT(twelfth.wait.count(), 0);
    const auto spent = budget.Admit("a", t0, later);
    EXPECT_EQ(spent.state, Admission::kRefused);
    EXPECT_GE(spent.wait, std::chrono::milliseconds(500));
    EXPECT_EQ(budget.Admit("a", t0 + std::chrono::milliseconds(500), t0).state, Admission::kIn) << "earned back";
  }
  {
    // A failing address past what it has left, every check before it counted as a failure, is
    // refused at once rather than held waiting.
    LoginBudget budget(2, 10, 4);
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(budget.Admit("a", t0, later).state, Admission::kIn);
      budget.Done("a", true, t0);
    }
    EXPECT_EQ(budget.Admit("a", t0, later).state, Admission::kIn);
    EXPECT_EQ(budget.Admit("a", t0, later).state, Admission::kRefused);
    budget.Done("a", false, t0);
    EXPECT_EQ(budget.Admit("a", t0, later).state, Admission::kIn);
    // Nor does one wait past its share with those before it.
    EXPECT_EQ(budget.Admit("b", t0, later, 1).state, Admission::kIn);
    budget.Done("b", true, t0);
    EXPECT_EQ(budget.Admit("b", t0, later, 1).state, Admission::kIn);
    EXPECT_EQ(budget.Admit("b", t0, later, 1).state, Admission::kRefused);
  }
  struct Case {
    const char* what;
    int failed_before;  // failures the address spent first
    std::size_t share;
    int at_once;  // admitted at once before the next must wait
  } cases[] = {
      {"a quiet address", 0, 100, 4},
      {"a failing address", 1, 100, 1},
      {"a quiet address with a share of two slots", 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginBudget budget(2, 10, 4);
    for (int i = 0; i < c.failed_before; ++i) {
      ASSERT_EQ(budget.Admit("a", t0, later).state, Admission::kIn);
      budget.Done("a", true, t0);
    }
    for (int i = 0; i < c.at_once; ++i) ASSERT_EQ(budget.Admit("a", t0, t0, c.share).state, Admission::kIn) << i;
    EXPECT_EQ(budget.Admit("a", t0, t0, c.share).state, Admission::kDeadline);
    EXPECT_EQ(budget.Admit("b", t0, t0, c.share).state, Admission::kIn);
    budget.Done("a", false, t0);
    EXPECT_EQ(budget.Admit("a", t0, t0, c.share).state, Admission::kIn);
  }
}

// The logins of one account in one process take their turns in the order they came, each up to
// its deadline; the first in line looks at the store again when a check of this process ends,
// and on its own only while the store counts checks of another process.
TEST(LoginTurns, InArrivalOrderUpToTheDeadlineLookingAgainOnlyForOtherProcesses) {
  // A store with room for one check; `others` of them held by another process.
  struct Store {
    std::mutex mutex;
    int held = 0, others = 0, looks = 0;
    LoginTurns::Look look() {
      std::lock_guard lock(mutex);
      ++looks;
      LoginTurns::Look l;
      l.running = held + others;
      l.mark = static_cast<std::uint64_t>(looks);
      if (held + others < 1) {
        ++held;
        l.taken = l.reserved = true;
      }
      return l;
    }
    void end() {
      std::lock_guard lock(mutex);
      --held;
    }
    int looked() {
      std::lock_guard lock(mutex);
      return looks;
    }
  };
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  {
    LoginTurns turns({std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
    Store store;
    const auto look = [&] { return store.look(); };
    std::optional<LoginTurns::Turn> first = turns.Take(7, look, later);
    ASSERT_EQ(first->state, LoginTurns::kTaken);
    EXPECT_EQ(turns.Take(7, look, std::chrono::steady_clock::now()).state, LoginTurns::kDeadline);
    EXPECT_EQ(turns.Take(7, look, later, [] { return false; }).state, LoginTurns::kBusy);
    // Two more, each in line before the next comes.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> takers;
    for (int n = 1; n <= 2; ++n) {
      std::latch in_line(1);
      takers.emplace_back([&, n] {
        LoginTurns::Turn turn = turns.Take(7, look, later, [&] {
          in_line.count_down();
          return true;
        });
        {
          std::lock_guard lock(mutex);
          order.push_back(turn.state == LoginTurns::kTaken ? n : -n);
        }
        store.end();
      });
      in_line.wait();
    }
    // Only checks of this process run: nobody looks again until one ends, however soon the
    // pause would have passed.
    const int looked = store.looked();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(store.looked(), looked);
    store.end();
    first.reset();
    for (auto& t : takers) t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Another account is never behind this one.
    const auto room = [] {
      LoginTurns::Look l;
      l.taken = true;
      return l;
    };
    EXPECT_EQ(turns.Take(8, room, later).state, LoginTurns::kTaken);
  }
  // A check of another process is seen by looking again: the first in line takes its turn once
  // that one ended, with nothing of this process to wake it.
  LoginTurns turns({std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
  Store store;
  store.others = 1;
  std::latch in_line(1);
  std::thread waiter([&] {
    const LoginTurns::Turn turn = turns.Take(
        9, [&] { return store.look(); }, later,
        [&] {
          in_line.count_down();
          return true;
        });
    EXPECT_EQ(turn.state, LoginTurns::kTaken);
  });
  in_line.wait();
  {
    std::lock_guard lock(store.mutex);
    store.others = 0;
  }
  waiter.join();
  EXPECT_GE(store.looked(), 2);
}

// The budget's address is the connection's, without its port.
TEST(ClientAddress, IsThePeersHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"ipv4:10.0.0.1:5000", "10.0.0.1"},
      {"ipv6:[2001:db8::1]:443", "[2001:db8::1]"},
      {"ipv6:%5B::1%5D:5000", "%5B::1%5D"},
      {"unix:/run/socket", "unix:/run/socket"},
  };
  for (const auto& [peer, address] : cases) EXPECT_EQ(ClientAddress(peer), address) << peer;
}

// A name without an account takes the road of a wrong password to its end: with the service
// stopped it fails as a known name does, and whatever the service answers, it never gets in.
TEST_F(Login, AnUnknownNameAnswersAsAWrongPasswordDoes) {
  // The service would accept this pair under the code the login asks for unknown names.
  ASSERT_EQ(sim_->Control({"password", "set", "0", "nobody"}, "pw\n").exit_code, 0);
  const std::size_t logged = sim_->Log().size();
  const server::CallReply accepted = login("nobody", "pw");
  EXPECT_EQ(accepted.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(accepted.status.error_message(), kRefused);
  EXPECT_EQ(countOf(sim_->Log().substr(logged), "PasswordCheckCode OK"), 1) << sim_->Log().substr(logged);

  sim_->Stop();
  const server::CallReply known = login("admin", "guess");
  const server::CallReply unknown = login("nobody", "guess");
  EXPECT_EQ(known.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unknown.status.error_code(), known.status.error_code());
  // Nothing of the service's address: the log has the client's rendering of its status.
  EXPECT_EQ(unknown.status.error_message(), server::kInternalFailure);
  EXPECT_EQ(known.status.error_message(), unknown.status.error_message());
  EXPECT_EQ(tries(), 0u);
}

TEST_F(Login, StoppedServiceIsAnInternalFailureAndARestartHeals) {
  sim_->Stop();
  // More logins than the address's budget holds: a failure of the service is none of the caller's,
  // and never counts against its address.
  for (int i = 0; i < 12; ++i) {
    const server::CallReply down = login("admin", "s3cret");
    EXPECT_EQ(down.status.error_code(), grpc::StatusCode::INTERNAL);
    // Not a deadline that ran out; the transport's status, with the service's address, is the log's.
    EXPECT_EQ(down.status.error_message(), server::kInternalFailure);
  }
  EXPECT_EQ(tries(), 0u);  // a failure of the service is not a wrong password

  sim_ = std::make_unique<fixtures::Simulator>(certs_, dir_ / "sim", "");
  EXPECT_TRUE(login("admin", "s3cret").status.ok());
}

// Logins against a hung service (stopped, its port still taking connections) hold at most the
// workers' slots for waiting outside: the logins beyond answer at once, and other work runs
// while the held ones wait.
TEST_F(Login, LoginsOnAHungServiceLeaveWorkersForTheRest) {
  const std::uint32_t threshold = setThreshold(100);  // no attempt is refused by the lock-out

  ASSERT_EQ(kill(sim_->pid(), SIGSTOP), 0);
  std::mutex mutex;
  std::vector<std::string> order;
  std::latch done(5);
  rurivuruz::SetOutsideHold(server::HoldOutside);  // as the program hands it in
  {
    server::Workers workers(4, 2);
    auto note = [&](std::string what) {
      std::lock_guard lock(mutex);
      order.push_back(std::move(what));
      done.count_down();
    };
    for (int i = 0; i < 4; ++i) {
      // Each from an address of its own: one address holds at most its share of the slots.
      workers.Post([&, i] {
        const server::CallReply reply =
            login("admin", "s3cret", "password", "ipv4:10.0.3." + std::to_string(i) + ":5000");
        const bool busy = reply.status.error_code() == grpc::StatusCode::UNAVAILABLE &&
                          reply.status.error_message() == server::kOutsideBusy;
        note(busy ? "busy" : "waited on the service");
      });
    }
    workers.Post([&] { note("other work"); });
    done.wait();
  }
  rurivuruz::SetOutsideHold({});
  kill(sim_->pid(), SIGCONT);
  setThreshold(threshold);

  EXPECT_EQ(std::count(order.begin(), order.end(), "busy"), 2);
  const auto other = std::find(order.begin(), order.end(), "other work");
  const auto waited = std::find(order.begin(), order.end(), "waited on the service");
  EXPECT_LT(other, waited) << "the other work waited for a login";
  EXPECT_EQ(std::count(order.begin(), order.end(), "waited on the service"), 2);
  EXPECT_EQ(tries(), 0u);  // a failure of the service is not a wrong password
}

}  // namespace
}  // namespace api::oauth
