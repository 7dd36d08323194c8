// Concurrent updates of 8 records by 8 writers: each writer rewrites the records in turn, one after
// the other starting from its own, with a name of its own, so that every record has writers
// queueing on it. Prints the updates per second over the whole run, how many writes failed (none
// should), and how the writers fared: the median and the slowest write, and the fewest writes one
// writer finished. With --compare=N it runs one writer and then the many, N times in turns in one
// process, and prints the ratio of their rates.
//
// --kind=users (the default): 8 people through the user family (CreateOrUpdateUser, with groups
// of the writer's own), at the store's level, hook-less.
// --kind=devices: 8 devices through the devices service's registered UpdateDevice, as the API
// runs it for an administrator: the record frame's locked write (lock, read, the row's hooks and
// the store's write in one transaction of the product's store). Only the token check and the
// caller's loading, reads that every call makes, are left out: the call carries the caller.
//
// --warm=MS (500 by default): the writers write that long before the run is timed, and those
// writes are left out of its figures (the slowest of them is printed apart): a connection's first
// writes open it and prepare its statements, a cost of a fresh pool and not of writers queueing.
//
// --dir=PATH: where the SQLite file goes (tmpfs: /dev/shm; the disk: /work/tmp, say); by default
// the system's temporary directory ($TMPDIR, else /tmp).
//
//   build/bench/bench_concurrent_writes [sqlite|mysql] [--kind=users|devices] [--dir=PATH]
//                                       [--seconds=5] [--writers=8] [--compare=N] [--warm=MS]
//   (mysql: STORE_TEST_MYSQL="user:password@tcp(host:port)/" as scripts/mariadb prints it)
//
// bench/concurrent_writes.sh runs it from two builds (the tree before a change and after) on the
// same server, in turns, with one writer and with eight, and prints the ratios.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Rurove/api/devices/devices.pb.h"
#include "Rurove/model/device.pb.h"
#include "Rurove/model/user.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "api/devices/devices.h"
#include "bench/help.h"
#include "datastore/device.h"
#include "datastore/family.h"
#include "datastore/permission.h"
#include "datastore/pool.h"
#include "datastore/store.h"
#include "datastore/update/update.h"
#include "datastore/user.h"
#include "datastore/usergroup.h"
#include "pkg/server/dispatcher.h"

namespace {

constexpr int kRecords = 8;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_concurrent_writes: %s\n", why.c_str());
  std::exit(1);
}

// One write of writer `w` (its `i`th) to record `r`: the failure's text, or nothing.
using WriteFn = std::function<std::optional<std::string>(int w, int r, long i)>;

// One run of `writer_count` writers for `seconds`.
struct Run {
  double rate = 0;
  long failed = 0;
  double median_ms = 0, slowest_ms = 0;
  double p999_ms = 0;  // the write that 999 of 1000 are quicker than
  long fewest = 0;
  double warm_slowest_ms = 0;  // the slowest write while warming, not in the figures above
};

Run Write(const WriteFn& write, int writer_count, int seconds, int warm_ms) {
  std::atomic<bool> stop{false}, timed{warm_ms == 0};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::int64_t> warm_slowest(writer_count, 0);
  std::latch start(writer_count + 1);
  std::vector<std::thread> writers;
  // Each writer's write times in microseconds, failed writes included: a write that only waited
  // and then failed waited all the same.
  std::vector<std::vector<std::int64_t>> took(writer_count);
  std::vector<long> wrote(writer_count, 0);
  for (int w = 0; w < writer_count; ++w)
    writers.emplace_back([&, w] {
      start.arrive_and_wait();
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const int r = static_cast<int>((w + i) % kRecords);
        const bool counted = timed.load(std::memory_order_relaxed);
        const auto from = std::chrono::steady_clock::now();
        const std::optional<std::string> failure = write(w, r, i);
        const std::int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from).count();
        if (!counted) {
          warm_slowest[w] = std::max(warm_slowest[w], us);
          if (failure && failed.fetch_add(1) < 3) std::fprintf(stderr, "write failed: %s\n", failure->c_str());
          continue;
        }
        took[w].push_back(us);
        if (!failure) {
          done.fetch_add(1, std::memory_order_relaxed);
          ++wrote[w];
        } else if (failed.fetch_add(1) < 3) {
          std::fprintf(stderr, "write failed: %s\n", failure->c_str());
        }
      }
    });
  start.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(warm_ms));
  timed = true;
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : writers) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::vector<std::int64_t> all;
  for (const auto& t : took) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  Run run;
  run.rate = done.load() / elapsed;
  run.failed = failed.load();
  run.median_ms = all.empty() ? 0 : all[all.size() / 2] / 1000.0;
  run.slowest_ms = all.empty() ? 0 : all.back() / 1000.0;
  run.p999_ms = all.empty() ? 0 : all[all.size() * 999 / 1000] / 1000.0;
  run.fewest = *std::min_element(wrote.begin(), wrote.end());
  run.warm_slowest_ms = *std::max_element(warm_slowest.begin(), warm_slowest.end()) / 1000.0;
  return run;
}

void Print(const char* dialect, int writer_count, const Run& run) {
  std::printf(
      "%s updates/s %.1f failed %ld writers %d median_ms %.3f slowest_ms %.1f fewest %ld p999_ms %.2f "
      "warming_slowest_ms %.1f\n",
      dialect, run.rate, run.failed, writer_count, run.median_ms, run.slowest_ms, run.fewest, run.p999_ms,
      run.warm_slowest_ms);
}

// The people of the user family's writes, on a pool of the bench's own, and their writes.
struct Users {
  datastore::Pool pool;
  std::vector<std::uint32_t> groups, people;

  Users(const std::string& driver, const std::string& dsn, const datastore::ConnectParams& params, int writer_count) {
    if (auto s = datastore::update::Ensure(driver, dsn, "", dsn); !s) die(s.error().text);
    auto opened = datastore::open(params, {.max_open = writer_count + 2, .max_idle = writer_count + 2});
    if (!opened) die(opened.error().text);
    pool = std::move(*opened);
    if (auto s = datastore::update::Update(0, pool); !s) die(s.error().text);
    for (int i = 0; i < std::max(writer_count, 2); ++i) {
      Rurove::model::UserGroup g;
      g.set_code("g" + std::to_string(i));
      g.set_name(g.code());
      auto written = datastore::WriteRecord(pool, datastore::UserGroupFamily(), g);
      if (!written) die(written.error().text);
      groups.push_back(written->id());
    }
    for (int i = 0; i < kRecords; ++i) {
      Rurove::model::User u;
      u.set_code("p" + std::to_string(i));
      auto written = datastore::CreateOrUpdateUser(pool, u, std::nullopt);
      if (!written) die(written.error().text);
      people.push_back(written->id());
    }
  }

  std::optional<std::string> operator()(int w, int p, long i) {
    Rurove::model::User u;
    u.set_code("p" + std::to_string(p));
    u.set_name_first("w" + std::to_string(w) + "-" + std::to_string(i));
    u.add_groups_id(groups[w % groups.size()]);
    u.add_groups_id(groups[(w + 1) % groups.size()]);
    auto written = datastore::CreateOrUpdateUser(pool, u, people[p]);
    if (!written) return written.error().text;
    return std::nullopt;
  }
};

// The devices of the devices service's updates, on the product's store, and their writes.
struct Devices {
  std::shared_ptr<datastore::Store> store = std::make_shared<datastore::Store>();
  server::Dispatcher dispatcher{{}};
  const server::Method* update = nullptr;
  model::Caller admin;
  std::vector<std::uint32_t> devices;

  Devices(const std::string& driver, const std::string& dsn, const datastore::ConnectParams& params) {
    if (auto s = store->Open(params, {driver, dsn, "", dsn}); !s) die(s.error().text);
    if (auto s = store->Update(); !s) die(s.error().text);  // the seed: the administrator is person 1
    api::devices::Register(dispatcher, store);
    update = dispatcher.Find("/Rurove.api.devices.Devices/UpdateDevice");
    if (update == nullptr) die("UpdateDevice is not registered");
    auto map = datastore::GetPermissionMap(store->db(), 1);
    if (!map) die(map.error().text);
    admin = {.user_id = 1, .permissions = std::move(*map)};
    for (int i = 0; i < kRecords; ++i) {
      Rurove::model::Device d;
      d.set_code("d" + std::to_string(i));
      auto written = datastore::CreateOrUpdateDevice(store->db(), d, std::nullopt);
      if (!written) die(written.error().text);
      devices.push_back(written->id());
    }
  }

  std::optional<std::string> operator()(int w, int d, long i) const {
    Rurove::api::devices::UpdateDeviceRequest request;
    request.set_id(devices[d]);
    request.mutable_data()->set_code("d" + std::to_string(d));
    request.mutable_data()->set_name("w" + std::to_string(w) + "-" + std::to_string(i));
    server::Call call;
    call.method = update->name;
    call.caller = admin;
    Rurove::api::devices::UpdateDeviceResponse reply;
    if (grpc::Status s = update->handler(call, request, reply); !s.ok()) return s.error_message();
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::HelpIfAsked(
      argc, argv, "[mysql] [--kind=users|devices] [--dir=DIR] [--seconds=N] [--writers=N] [--compare=N] [--warm=MS]");
  bool mysql = false;
  bool devices = false;
  int seconds = 5;
  int writer_count = 8;
  int compare = 0;
  int warm_ms = 500;
  std::filesystem::path under = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "mysql") mysql = true;
    if (a.rfind("--kind=", 0) == 0) {
      if (a != "--kind=users" && a != "--kind=devices") die("unknown " + a);
      devices = a == "--kind=devices";
    }
    if (a.rfind("--dir=", 0) == 0) under = a.substr(6);
    if (a.rfind("--seconds=", 0) == 0) seconds = std::stoi(a.substr(10));
    if (a.rfind("--writers=", 0) == 0) writer_count = std::max(1, std::stoi(a.substr(10)));
    if (a.rfind("--compare=", 0) == 0) compare = std::max(1, std::stoi(a.substr(10)));
    if (a.rfind("--warm=", 0) == 0) warm_ms = std::max(0, std::stoi(a.substr(7)));
  }
  const std::string driver = mysql ? "mysql" : "sqlite3";
  std::string dsn;
  const std::filesystem::path dir = under / ("bench_cw_" + std::to_string(getpid()));
  if (mysql) {
    const char* server = std::getenv("STORE_TEST_MYSQL");
    if (server == nullptr || *server == '\0') die("STORE_TEST_MYSQL is not set");
    dsn = std::string(server) + "bench_cw_" + std::to_string(getpid());
  } else {
    std::filesystem::create_directories(dir);
    dsn = (dir / "store.db").string();
  }
  auto params = datastore::ParseDsn(driver, dsn);
  if (!params) die(params.error().text);

  std::optional<Users> users;
  std::optional<Devices> things;
  WriteFn write;
  if (devices) {
    things.emplace(driver, dsn, *params);
    write = std::cref(*things);
  } else {
    users.emplace(driver, dsn, *params, writer_count);
    write = std::ref(*users);
  }

  const char* dialect = mysql ? "mysql" : "sqlite";
  if (!compare) {
    Print(dialect, writer_count, Write(write, writer_count, seconds, warm_ms));
  } else {
    // One writer and then the many, in turns on the same store, each for `seconds`; the ratio
    // of the many's rate to one writer's over all the turns.
    double one = 0, many = 0;
    for (int round = 0; round < compare; ++round) {
      const Run alone = Write(write, 1, seconds, warm_ms);
      const Run together = Write(write, writer_count, seconds, warm_ms);
      Print(dialect, 1, alone);
      Print(dialect, writer_count, together);
      one += alone.rate;
      many += together.rate;
      std::printf("%s round %d: %d writers over one %.3f; slowest over median %.1f\n", dialect, round + 1, writer_count,
                  together.rate / alone.rate, together.slowest_ms / together.median_ms);
    }
    std::printf("%s: %d writers over one, %d rounds of %d s: %.3f\n", dialect, writer_count, compare, seconds,
                many / one);
  }

  if (users) {
    if (mysql) (void)users->pool.ExecScript("DROP DATABASE " + params->database);
    users->pool.close();
  } else {
    (void)things->store->Drop();
  }
  if (!mysql) std::filesystem::remove_all(dir);
  return 0;
}
