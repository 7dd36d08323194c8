// What ordering the writers of people costs, through the in-process REST path on an SQLite store
// with the biometric service's simulator on its fixed address:
//   - the administrator's update of a person, alone and beside a stream of rises of another
//     login (its profile raised and lowered again) each within the second its login issued a
//     token: the ratio of the mean latencies (beside / alone);
//   - 8 writers updating 8 people in turn, without and with one password write a second among
//     them: the ratio of the updates per second (with / without);
//   - the login with the judgement of its password's writer over the same login without it:
//     what the judgement adds (the passwords the check answered judged against their notes) over
//     the password check, and over a whole login through the REST path.
// The two halves of each of the last two figures are measured in turns, three times each, in
// one run.
//
//   tests/sandbox --net build/bench/bench_rights   (or: unshare -n, with lo up)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "api/accountrights/judge.h"
#include "api/authz.h"
#include "api/permissions.h"
#include "api/services.h"
#include "api/testing/rest.h"
#include "bench/help.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"
#include "pkg/config/tls.h"
#include "pkg/rurivuruz/credentials.h"
#include "pkg/rurivuruz/login.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/token.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/rurivuruz_sim.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "bench-rights-key";
constexpr int kPeople = 8;
constexpr int kTurns = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_rights: %s\n", what.c_str());
  std::exit(1);
}

struct Site {
  fixtures::TempDir dir{"bench-rights"};
  fixtures::Certificates certs = [this] {
    fs::create_directories(dir.path() / "certs");
    return fixtures::MakeCertificates(dir.path() / "certs");
  }();
  std::optional<fixtures::Simulator> sim;
  std::shared_ptr<datastore::Store> store = std::make_shared<datastore::Store>();
  std::unique_ptr<server::Dispatcher> dispatcher;
  std::unique_ptr<api::testing::RestClient> rest;
  std::string admin;
  std::uint32_t target = 0, risen = 0, login = 0;
  std::vector<std::uint32_t> people;

  Site() {
    config::log.SetLevel(config::LogLevel::Error);
    sim.emplace(certs, dir.path() / "sim", "");
    config::server_settings.https.cert_pool =
        std::make_shared<const config::TLSCertPool>(config::CertPoolFromPem(fixtures::ReadFile(certs.ca_cert)));
    const std::string file = (dir.path() / "store.db").string();
    datastore::ConnectParams params;
    params.driver = "sqlite3";
    params.path = file;
    if (auto s = store->Open(params, {"sqlite3", file, "", file}); !s) die(s.error().text);
    if (auto s = store->Update(); !s) die(s.error().text);
    target = Person("target");
    risen = Person("risen");
    Rurove::model::UserAccount a;
    a.set_id(risen);
    a.set_profile_id(2);
    a.set_policy_id(1);
    a.set_username("risen");
    if (auto s = datastore::CreateOrUpdateUserAccount(store->db(), a, std::nullopt); !s) die(s.error().text);
    for (int i = 0; i < kPeople; ++i) people.push_back(Person("p" + std::to_string(i)));
    login = Person("login");
    a.set_id(login);
    a.set_username("login");
    if (auto s = datastore::CreateOrUpdateUserAccount(store->db(), a, std::nullopt); !s) die(s.error().text);

    server::Dispatcher::Options o;
    o.token_key = kKey;
    o.rules.assign(api::AuthzTable().begin(), api::AuthzTable().end());
    o.permissions = api::StorePermissions(store);
    dispatcher = std::make_unique<server::Dispatcher>(std::move(o));
    api::Register(*dispatcher, {.token_key = kKey, .store = store});
    rest = std::make_unique<api::testing::RestClient>(dispatcher.get());
    admin = "Bearer " + server::IssueToken("1", kKey).value();
  }
  ~Site() {
    dispatcher.reset();
    (void)store->Close();
  }

  std::uint32_t Person(const std::string& code) {
    Rurove::model::User u;
    u.set_code(code);
    auto made = datastore::CreateOrUpdateUser(store->db(), u, std::nullopt);
    if (!made) die(made.error().text);
    return made->id();
  }

  void Send(const std::string& method, const std::string& target_path, const json& body) {
    const auto a = rest->Send(admin, method, target_path, body.dump());
    if (a.status != 200) die(method + " " + target_path + " answered " + std::to_string(a.status) + ": " + a.body);
  }
  void Rename(std::uint32_t id, int n) {
    Send("PUT", "/api/v1/users/" + std::to_string(id),
         {{"id", id}, {"code", "c" + std::to_string(id)}, {"nameFirst", "n" + std::to_string(n)}});
  }
};

// The administrator's mean update latency over `n` updates, in milliseconds.
double AdminLatency(Site& site, int n) {
  Clock::duration spent{};
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    site.Rename(site.target, i);
    spent += Clock::now() - t0;
  }
  return std::chrono::duration<double, std::milli>(spent).count() / n;
}

// Raises and lowers the login, each rise within the second of a token it issued, until stopped.
std::thread RiseStream(Site& site, std::atomic<bool>& stop) {
  return std::thread([&site, &stop] {
    for (int profile = 1; !stop.load(); profile = profile == 1 ? 2 : 1) {
      if (profile == 1) {
        if (auto s = datastore::NoteTokenIssued(site.store->db(), site.risen, datastore::UnixNow()); !s)
          die(s.error().text);
      }
      site.Send("PUT", "/api/v1/useraccounts/" + std::to_string(site.risen),
                {{"id", site.risen}, {"profileId", profile}, {"policyId", 1}, {"username", "risen"}});
    }
  });
}

// Updates per second of 8 writers over 8 people for `seconds`; with `passwords`, one password write
// a second among them.
double UpdateRate(Site& site, double seconds, bool passwords) {
  std::atomic<bool> stop{false};
  std::atomic<long> updates{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kPeople; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        site.Rename(site.people[static_cast<std::size_t>((w + i) % kPeople)], i);
        ++updates;
      }
    });
  std::optional<std::thread> setter;
  if (passwords)
    setter.emplace([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::uint32_t id = site.people[static_cast<std::size_t>(i % kPeople)];
        site.Send("POST", "/api/v1/identifications/" + std::to_string(id) + "/passwords",
                  {{"username", "p" + std::to_string(id)}, {"password", "pw-" + std::to_string(i)}});
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : writers) t.join();
  if (setter) setter->join();
  return static_cast<double>(updates.load()) / seconds;
}

constexpr char kLoginPassword[] = "Login-pw-1";

// The median of `samples`, in milliseconds.
double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double Since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The login's figures, as medians in milliseconds: its password check at the service (the
// hash, which dominates, varies with the machine's load), what the judgement adds to it (the
// judgement of the passwords the check answered, against their notes: a login whose passwords
// all act reads nothing more from the service), and a whole login through the REST path as a
// client sees it, which judges. Each part is measured on its own, `n` times for the check and
// the login and 10 times as often for the judgement.
struct LoginFigures {
  double check = 0, added = 0, whole = 0;
};
LoginFigures LoginLatencies(Site& site, int n) {
  const std::string code = std::to_string(site.login);
  std::vector<double> check, judged, whole;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto alone = rurivuruz::GetLoginID(code, "login", kLoginPassword);
    if (!alone || !*alone) die("the login's password is refused");
    check.push_back(Since(t0));
    t0 = Clock::now();
    const auto a = site.rest->Send("", "POST", "/api/oauth/token",
                                   json{{"username", "login"}, {"password", kLoginPassword}}.dump());
    if (a.status != 200) die("the login answered " + std::to_string(a.status) + ": " + a.body);
    whole.push_back(Since(t0));
  }
  auto checked = rurivuruz::CheckLogin(code, "login", kLoginPassword);
  if (!checked || !*checked) die("the login's password is refused");
  for (int i = 0; i < 10 * n; ++i) {
    const auto t0 = Clock::now();
    auto covered = api::accountrights::PasswordsCovered(*site.store, site.login, std::nullopt, **checked);
    if (!covered || *covered != api::accountrights::Covered::kAll) die("the login's password is not covered");
    judged.push_back(Since(t0));
  }
  return {Median(check), Median(judged), Median(whole)};
}

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(argc, argv, "(no arguments)");
  Site site;
  site.Send("POST", "/api/v1/identifications/" + std::to_string(site.login) + "/passwords",
            {{"username", "login"}, {"password", kLoginPassword}});
  const LoginFigures login = LoginLatencies(site, 30);
  std::printf(
      "login: password check %.2f ms, the judgement adds %.2f ms, ratio %.3f; whole login %.2f ms over %.2f ms "
      "without the judgement, ratio %.3f (goal <= 1.05)\n",
      login.check, login.added, (login.check + login.added) / login.check, login.whole, login.whole - login.added,
      login.whole / (login.whole - login.added));
  double alone = 0, beside = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    alone += AdminLatency(site, 200);
    std::atomic<bool> stop{false};
    std::thread stream = RiseStream(site, stop);
    beside += AdminLatency(site, 200);
    stop = true;
    stream.join();
  }
  std::printf("admin update: alone %.2f ms, beside rises %.2f ms, ratio %.2f (goal <= 1.5)\n", alone / kTurns,
              beside / kTurns, beside / alone);
  double without = 0, with = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    without += UpdateRate(site, 3, false);
    with += UpdateRate(site, 3, true);
  }
  std::printf("8 writers: %.0f updates/s, with a password write a second %.0f, ratio %.2f (goal >= 0.8)\n",
              without / kTurns, with / kTurns, with / without);
  return 0;
}
