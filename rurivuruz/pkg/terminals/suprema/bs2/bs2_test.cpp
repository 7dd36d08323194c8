// The BioStar 2 driver on the simulated SDK: the plugin's start, the manager, the terminal's
// connection states, its clock and the operations it does not carry out.
#include "rurivuruz/pkg/terminals/suprema/bs2/bs2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rurivuruz/pkg/plugins/identifier.h"
#include "rurivuruz/pkg/plugins/log.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/records.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/sim/simulated_sdk.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/unavailable_sdk.h"

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

namespace rm = ::Rurivuruz::model;
using Strings = std::vector<std::string>;

// SetUp puts a device with this id at kAddress, so it is the one most cases talk to.
constexpr std::uint32_t kDeviceId = 541000001;
const sim::Address kAddress{"10.0.0.5", 51211};

// Seconds since the epoch of a UTC date and time.
std::int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  // timegm reads the fields as UTC, so the result does not depend on the zone a case has set. A tm
  // counts years from 1900 and months from 0: January 2024 is year 124, month 0.
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return timegm(&fields);
}

// The type decides which time format SetTime writes to the device; the default of 7 gets format 1.
sim::Device DeviceWith(std::uint32_t id, std::uint16_t type_d = 7) {
  sim::Device device;
  device.id = id;
  device.type_d = type_d;
  return device;
}

// The inverse of Seconds for whole seconds.
Time At(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// The cast drops the fraction of a second, so a reading of the system clock becomes the second it
// falls in.
std::int64_t Seconds(Time time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Driver, address and port together are what the manager tells terminals apart by, so two equal
// records mean one terminal.
rm::Terminal Record(const std::string& ip, std::uint32_t port, rm::Driver driver = rm::BIOSTAR) {
  rm::Terminal terminal;
  terminal.set_driver(driver);
  terminal.set_ip(ip);
  terminal.set_port(port);
  return terminal;
}

// The drivers' log lines, for as long as it lives; a test can wait for a line.
class LogLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The process-wide drivers' logger shares ownership of the sink, so it goes on collecting after
  // the case lets go of it. Each case that attaches one therefore calls RemoveLogSink.
  static std::shared_ptr<LogLines> Attach() {
    auto sink = std::make_shared<LogLines>();
    plugins::AddLogSink(sink);
    return sink;
  }
  Strings Lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  // Waits without a time limit for exactly this text. A line that was logged before the call
  // counts too, because the condition is checked before the first wait.
  void AwaitLine(const std::string& line) {
    std::unique_lock lock(lines_mu_);
    cv_.wait(lock, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mu_);
    // The payload is the formatted message alone, without time, level or logger name, so lines can
    // be compared as they are.
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
    cv_.notify_all();
  }
  // The lines are stored at once and there is nothing to flush, but base_sink leaves this method
  // pure virtual.
  void flush_() override {}

 private:
  // The base class guards sink_it_ with a mutex that Lines and AwaitLine do not take. This one is
  // what all three share, and the condition variable waits on it.
  std::mutex lines_mu_;
  std::condition_variable cv_;
  Strings lines_;
};

// Gives each case a fresh simulated SDK with one device, a registry of its own and a plugin over
// both. Only what belongs to the process, such as the time zone and the drivers' logger, passes
// from one case to the next.
class Bs2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device counts local wall time, so the expected counts depend on the zone. Madrid is 3600
    // seconds ahead of UTC in winter and 7200 in summer. tzset makes the C library take up the new
    // TZ.
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    sdk_->AddDevice(kAddress, DeviceWith(kDeviceId));
  }

  std::shared_ptr<terminals::Manager> Start() {
    auto manager = plugin_.Init();
    EXPECT_TRUE(manager.has_value()) << manager.error().text();
    // EXPECT_TRUE reports a failure but goes on, so the function has to leave before it reads a
    // value that is not there.
    if (!manager) return nullptr;
    // any_cast needs the exact type the plugin stored, a shared_ptr to terminals::Manager; a
    // shared_ptr to the concrete class would make it throw.
    return std::any_cast<std::shared_ptr<terminals::Manager>>(manager->manager);
  }

  // A terminal of a started plugin; the calls made so far are forgotten.
  std::shared_ptr<terminals::Terminal> AddTerminal(const rm::Terminal& record = Record("10.0.0.5", 51211)) {
    // The manager is started by the first call and kept, so the terminals of one case share it,
    // and asking again for an equal record gives the same terminal.
    if (!manager_) manager_ = Start();
    auto terminal = manager_->Add(record);
    EXPECT_TRUE(terminal.has_value());
    sdk_->ClearCalls();
    return *terminal;
  }

  // The calls of the connection are forgotten, so a case sees only those of the operation it runs,
  // beginning with the IsConnected check.
  std::shared_ptr<terminals::Terminal> Connected() {
    auto terminal = AddTerminal();
    EXPECT_TRUE(terminal->Connect().has_value());
    sdk_->ClearCalls();
    return terminal;
  }

  // The order of these members matters: plugin_ takes the SDK and keeps a reference to managers_,
  // so both have to be made before it and destroyed after it.
  std::shared_ptr<sim::SimulatedSdk> sdk_ = std::make_shared<sim::SimulatedSdk>();
  ManagerRegistry managers_;
  Plugin plugin_{sdk_, managers_};
  std::shared_ptr<terminals::Manager> manager_;
};

// Plugin

TEST_F(Bs2Test, AFailedStartIsAnErrorAndTheNextInitTriesAgain) {
  // One row for each failing call: what the simulated SDK answers there, and the text the plugin
  // has to show for it.
  struct Case {
    std::string function;
    std::int32_t result;
    std::string error;
  };
  // The 0 from AllocateContext means no context. The two rows for Initialize show that a positive
  // result fails the start as a negative one does.
  for (const Case& c : std::vector<Case>{
           {"AllocateContext", 0, "out of memory"},
           {"Initialize", -10001, "could not inicialize. (error code : -10001)"},
           {"Initialize", 2, "could not inicialize. (error code : 2)"},
       }) {
    SCOPED_TRACE(c.function);
    auto sdk = std::make_shared<sim::SimulatedSdk>();
    ManagerRegistry managers;
    Plugin plugin(sdk, managers);
    // The 1 picks the next call of the function. Calls after that behave normally, which is why
    // the second Init below can succeed.
    sdk->Inject(c.function, 1, c.result);

    auto failed = plugin.Init();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), c.error);
    if (c.function == "Initialize") {
      // The "out of memory" error carries no result code, so the code is looked for only where
      // Initialize failed.
      EXPECT_EQ(*failed.error().As<ResultCode>(), ResultCode(c.result));
    }
    EXPECT_EQ(plugin.Details().status(), rm::STATUS_ERROR);
    EXPECT_EQ(plugin.Details().message(), c.error);
    EXPECT_EQ(managers.Size(), 0u);
    // After a failed Initialize the context had been allocated already, so 0 means that it was
    // given back.
    EXPECT_EQ(sdk->LiveContexts(), 0);

    auto started = plugin.Init();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    auto manager = std::any_cast<std::shared_ptr<terminals::Manager>>(started->manager);
    ASSERT_NE(manager, nullptr);
    const rm::Plugin details = plugin.Details();
    EXPECT_EQ(details.type(), rm::PLUGIN_TERMINAL);
    EXPECT_EQ(details.status(), rm::STATUS_OK);
    EXPECT_EQ(details.name(), "bs2");
    EXPECT_EQ(details.message(), "all good and fine");
    EXPECT_EQ(details.version(), "2.9.6-sim");
    EXPECT_EQ(managers.Find("bs2"), manager);
    // Exactly one: the context of the failed attempt is gone, and the new one belongs to the
    // manager.
    EXPECT_EQ(sdk->LiveContexts(), 1);
  }
}

TEST_F(Bs2Test, StartsOnceAndExitKeepsTheManager) {
  EXPECT_EQ(plugin_.Details().status(), rm::STATUS_NOT_INITIALIZED);
  EXPECT_EQ(plugin_.Details().message(), "not initialized");
  const auto first = Start();
  const auto second = Start();
  EXPECT_EQ(first, second);
  EXPECT_EQ(managers_.Size(), 1u);
  EXPECT_EQ(managers_.Find("bs2"), first);
  // Two starts but one round of calls, because the second Init returns the stored manager before
  // it reaches the SDK.
  EXPECT_EQ(sdk_->Calls(), (Strings{"Version", "AllocateContext", "Initialize"}));

  ASSERT_TRUE(plugin_.Exit().has_value());
  EXPECT_EQ(plugin_.Details().status(), rm::STATUS_NOT_INITIALIZED);
  EXPECT_EQ(plugin_.Details().message(), "not initialized");
  EXPECT_EQ(Start(), first);
  // The manager is handed out again, but Init does not touch the record once the driver is
  // started, so what Exit wrote stays.
  EXPECT_EQ(plugin_.Details().status(), rm::STATUS_NOT_INITIALIZED);
  EXPECT_EQ(sdk_->LiveContexts(), 1);
}

TEST_F(Bs2Test, TwoThreadsStartingAtOnceStartTheSdkOnce) {
  std::vector<std::shared_ptr<terminals::Manager>> got(2);
  std::vector<std::thread> threads;
  // The vector has its two elements before the threads start, and each thread writes to its own,
  // so the writes need no lock.
  for (auto& manager : got) threads.emplace_back([&] { manager = Start(); });
  for (auto& thread : threads) thread.join();
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  const Strings calls = sdk_->Calls();
  // Init holds its lock for the whole start: the second thread waits and then finds the driver
  // started.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Initialize"), 1);
}

TEST_F(Bs2Test, TheContextIsGivenBackWhenTheManagerAndItsTerminalsGo) {
  {
    // These locals hide nothing of the fixture: plugin_ has not been started here, so the only
    // context is the one made inside this block.
    ManagerRegistry managers;
    Plugin plugin(sdk_, managers);
    auto manager = std::any_cast<std::shared_ptr<terminals::Manager>>(plugin.Init()->manager);
    auto terminal = *manager->Add(Record("10.0.0.5", 51211));
    ASSERT_TRUE(terminal->Connect().has_value());
    EXPECT_EQ(sdk_->LiveContexts(), 1);
  }
  // Leaving the block destroys the terminal, the manager, the plugin and the registry. With the
  // last of them the session goes, and with it the context.
  EXPECT_EQ(sdk_->LiveContexts(), 0);
  EXPECT_EQ(sdk_->Calls().back(), "ReleaseContext");
}

TEST(Bs2Plugin, WithoutTheVendorLibraryInitSaysTheSdkIsUninitialised) {
  ManagerRegistry managers;
  Plugin plugin(std::make_shared<UnavailableSdk>(), managers);
  // Two rounds, because a failed start is not remembered as done: the second Init has to try again
  // and fail in the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = plugin.Init();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), "could not inicialize. (error code : -10001)");
    EXPECT_EQ(started.error().As<ResultCode>()->String(), "BS_SDK_ERROR_UNINITIALIZED");
    EXPECT_EQ(plugin.Details().status(), rm::STATUS_ERROR);
    // Init reads the version first but stores it only after a successful start, so the record of a
    // failed one shows none.
    EXPECT_EQ(plugin.Details().version(), "");
    EXPECT_EQ(managers.Size(), 0u);
  }

  // The process's one plugin runs on it and starts in the frame's state.
  EXPECT_EQ(New(), New());
  const rm::Plugin details = New()->Details();
  EXPECT_EQ(details.type(), rm::PLUGIN_TERMINAL);
  EXPECT_EQ(details.name(), "bs2");
  EXPECT_EQ(details.status(), rm::STATUS_NOT_INITIALIZED);
  EXPECT_EQ(details.message(), "not initialized");
}

// Manager

TEST_F(Bs2Test, AddKeysTerminalsByTheirConnectionTextAndMakesNoCall) {
  // The calls of the start are cleared, so the last check speaks for Add, Count and Terminals
  // alone.
  manager_ = Start();
  sdk_->ClearCalls();
  EXPECT_EQ(manager_->Count(), 0);
  const auto a = *manager_->Add(Record("10.0.0.5", 51211));
  EXPECT_EQ(*manager_->Add(Record("10.0.0.5", 51211)), a);
  const auto other_port = *manager_->Add(Record("10.0.0.5", 51212));
  const auto other_ip = *manager_->Add(Record("10.0.0.6", 51211));
  // The driver is part of the key: the same address and port under ZK make a terminal of their
  // own.
  const auto other_driver = *manager_->Add(Record("10.0.0.5", 51211, rm::ZK));
  EXPECT_NE(other_port, a);
  EXPECT_NE(other_ip, a);
  EXPECT_NE(other_driver, a);
  EXPECT_EQ(manager_->Count(), 4);
  // The map's keys are identifiers derived from driver, address and port joined with semicolons,
  // so a caller can work out a terminal's key without asking the manager.
  const TerminalMap map = *manager_->Terminals();
  EXPECT_EQ(map.at(plugins::DerivedId("BIOSTAR;10.0.0.5;51211")), a);
  EXPECT_EQ(map.at(plugins::DerivedId("ZK;10.0.0.5;51211")), other_driver);
  EXPECT_TRUE(sdk_->Calls().empty());
}

TEST_F(Bs2Test, PortZeroConnectsOnTheDefaultPortAndALargePortIsCutForConnecting) {
  struct Case {
    std::uint32_t port;
    std::uint16_t connects_on;
  };
  // Port 0 connects on 51211. A port above 65535 keeps its low 16 bits: 70000 - 65536 = 4464.
  for (const Case& c : std::vector<Case>{{0, 51211}, {70000, 4464}, {51211, 51211}}) {
    SCOPED_TRACE(c.port);
    const sim::Address address{"10.0.0.9", c.connects_on};
    sdk_->AddDevice(address, DeviceWith(541000100u + c.port));
    // The plugin starts only once, so each round gets the same manager and the terminals of the
    // three rounds gather in it.
    manager_ = Start();
    const auto terminal = *manager_->Add(Record("10.0.0.9", c.port));
    const TerminalMap map = *manager_->Terminals();
    // The key holds the port as it was given, "0" or "70000", and not the one the terminal
    // connects on. So port 0 and port 51211 at one address are two terminals.
    EXPECT_EQ(map.at(plugins::DerivedId("BIOSTAR;10.0.0.9;" + std::to_string(c.port))), terminal);
    ASSERT_TRUE(terminal->Connect().has_value());
    EXPECT_TRUE(sdk_->DeviceAt(address)->connected);
    ASSERT_TRUE(terminal->Disconnect().has_value());
  }
}

TEST_F(Bs2Test, RemoveForgetsTheTerminalAndDisconnectsOnlyAConnectedOne) {
  manager_ = Start();
  sdk_->ClearCalls();
  // Removing a terminal that was never added is a success and makes no SDK call.
  EXPECT_TRUE(manager_->Remove(Record("10.0.0.7", 51211)).has_value());
  (void)*manager_->Add(Record("10.0.0.5", 51211));
  EXPECT_TRUE(manager_->Remove(Record("10.0.0.5", 51211)).has_value());
  EXPECT_EQ(manager_->Count(), 0);
  EXPECT_TRUE(sdk_->Calls().empty());

  const auto terminal = *manager_->Add(Record("10.0.0.5", 51211));
  ASSERT_TRUE(terminal->Connect().has_value());
  sdk_->ClearCalls();
  EXPECT_TRUE(manager_->Remove(Record("10.0.0.5", 51211)).has_value());
  EXPECT_EQ(sdk_->Calls(), (Strings{"DisconnectDevice"}));
  EXPECT_FALSE(sdk_->DeviceAt(kAddress)->connected);
  // The old terminal is still held here, so its memory cannot be reused and a different pointer
  // really means a new object.
  EXPECT_NE(*manager_->Add(Record("10.0.0.5", 51211)), terminal);
}

// Connection states

TEST_F(Bs2Test, CallsOnlyWhenTheStateAsksForThem) {
  const auto terminal = AddTerminal();
  // IsAlive gives a Result, and comparing it with a bool holds only for a success with that value,
  // so an error would fail the check too.
  EXPECT_EQ(terminal->IsAlive(), false);
  EXPECT_TRUE(terminal->Disconnect().has_value());
  EXPECT_TRUE(sdk_->Calls().empty());

  ASSERT_TRUE(terminal->Connect().has_value());
  EXPECT_EQ(sdk_->Calls(), (Strings{"ConnectDeviceViaIP", "GetDeviceInfo"}));
  sdk_->ClearCalls();
  ASSERT_TRUE(terminal->Connect().has_value());
  // An open terminal answers Connect from its own state, without asking the device.
  EXPECT_TRUE(sdk_->Calls().empty());
  EXPECT_EQ(terminal->IsAlive(), true);

  ASSERT_TRUE(terminal->Disconnect().has_value());
  EXPECT_FALSE(sdk_->DeviceAt(kAddress)->connected);
  sdk_->ClearCalls();
  // Closed: the device id is gone, so nothing is asked.
  EXPECT_EQ(terminal->IsAlive(), false);
  EXPECT_TRUE(sdk_->Calls().empty());
}

TEST_F(Bs2Test, AFailedDeviceInformationStepLeavesTheTerminalHalfOpen) {
  const auto terminal = AddTerminal();
  // ConnectDeviceViaIP has gone through by the time this step fails, so the terminal already has
  // its device id.
  sdk_->Inject("GetDeviceInfo", 1, -601);
  auto connected = terminal->Connect();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "error getting BS2_GetDeviceInfo: -601: BS_SDK_ERROR_TIMEOUT");
  sdk_->ClearCalls();

  // The device id is kept, so IsAlive asks; Disconnect has nothing open to close.
  EXPECT_EQ(terminal->IsAlive(), true);
  EXPECT_TRUE(terminal->Disconnect().has_value());
  EXPECT_EQ(sdk_->Calls(), (Strings{"IsConnected"}));
  // Connect connects again.
  sdk_->ClearCalls();
  ASSERT_TRUE(terminal->Connect().has_value());
  EXPECT_EQ(sdk_->Calls(), (Strings{"ConnectDeviceViaIP", "GetDeviceInfo"}));
}

TEST_F(Bs2Test, ADroppedConnectionIsConnectedAgain) {
  sdk_->SetClock([] { return Utc(2024, 1, 15, 10, 0, 0); });
  const auto terminal = Connected();
  // The device drops the connection on its side. The terminal is not told and still takes itself
  // for connected.
  sdk_->Edit(kAddress, [](sim::Device& device) { device.connected = false; });

  auto time = terminal->GetTime();
  ASSERT_TRUE(time.has_value()) << time.error().text();
  // The check finds the connection gone, both connection steps run again, and only then is the
  // time asked for.
  EXPECT_EQ(sdk_->Calls(), (Strings{"IsConnected", "ConnectDeviceViaIP", "GetDeviceInfo", "GetDeviceTime"}));

  // Gone from the network: the operation fails in its reconnection step, and the next one after
  // the device is back connects.
  sdk_->Edit(kAddress, [](sim::Device& device) { device.connected = device.reachable = false; });
  auto failed = terminal->SetTime(std::nullopt, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "could not SetTime: could not autoConnect to device: failed to connect to terminal: -102: "
            "BS_SDK_ERROR_CANNOT_CONNECT_SOCKET");
  // As reaches the code below three wraps: those of SetTime, of the reconnection and of the
  // connection.
  EXPECT_EQ(*failed.error().As<ResultCode>(), ResultCode(-102));
  sdk_->Edit(kAddress, [](sim::Device& device) { device.reachable = true; });
  // The failed operation leaves nothing behind that blocks the next: once the device answers
  // again, the same terminal reconnects by itself.
  EXPECT_TRUE(terminal->SetTime(std::nullopt, "").has_value());
  EXPECT_TRUE(sdk_->DeviceAt(kAddress)->connected);
}

// The errors of the connection steps, each with the SDK's result inside.
TEST_F(Bs2Test, ResultCodesAreKeptInsideTheErrors) {
  struct Case {
    std::string function;
    std::function<plugins::Status(terminals::Terminal&)> run;
    std::string error;
  };
  // Drops the value of a success, so that operations with different results fit the one signature
  // of the table.
  const auto get_time = [](terminals::Terminal& t) -> plugins::Status {
    if (auto r = t.GetTime(); !r) return std::unexpected(r.error());
    return {};
  };
  const auto is_alive = [](terminals::Terminal& t) -> plugins::Status {
    if (auto r = t.IsAlive(); !r) return std::unexpected(r.error());
    return {};
  };
  for (const Case& c : std::vector<Case>{
           {"IsConnected", is_alive, "failed to check terminal is connected: -601: BS_SDK_ERROR_TIMEOUT"},
           {"IsConnected", get_time,
            "could not GetTime: could not autoConnect to device: failed to check terminal is connected: -601: "
            "BS_SDK_ERROR_TIMEOUT"},
           {"GetDeviceTime", get_time, "could not get time: -601: BS_SDK_ERROR_TIMEOUT"},
           {"DisconnectDevice", [](terminals::Terminal& t) { return t.Disconnect(); },
            "failed to disconect from terminal: -601: BS_SDK_ERROR_TIMEOUT"},
       }) {
    SCOPED_TRACE(c.error);
    const auto terminal = Connected();
    // Injected after the connection is made, so the failure meets the operation of this row and
    // not the steps of Connect.
    sdk_->Inject(c.function, 1, -601);
    auto result = c.run(*terminal);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    // Whatever text the wraps add, the SDK's own result can still be read from the error.
    EXPECT_EQ(*result.error().As<ResultCode>(), ResultCode(-601));
    // The rounds share one terminal, so it is closed for the next. The injected result is used up
    // by now and this Disconnect goes through.
    ASSERT_TRUE(terminal->Disconnect().has_value());
  }

  // No device was added at this address, so the very first connection step fails.
  const auto unreachable = AddTerminal(Record("10.0.0.99", 51211));
  auto connected = unreachable->Connect();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "failed to connect to terminal: -102: BS_SDK_ERROR_CANNOT_CONNECT_SOCKET");
  EXPECT_EQ(connected.error().As<ResultCode>()->code(), -102);
}

// Time

TEST_F(Bs2Test, SetTimeAndGetTimeRoundTripInLocalWallTime) {
  struct Case {
    std::int64_t instant;
    std::int64_t offset;  // Madrid's at that instant
  };
  // One instant in winter and one in summer: 10:30:05 UTC is 11:30:05 in Madrid in January and
  // 12:30:05 in July.
  for (const Case& c : std::vector<Case>{{Utc(2024, 1, 15, 10, 30, 5), 3600}, {Utc(2024, 7, 15, 10, 30, 5), 7200}}) {
    SCOPED_TRACE(c.instant);
    sdk_->SetClock([] { return Utc(2025, 3, 1, 0, 0, 0); });
    const auto terminal = AddTerminal();
    ASSERT_TRUE(terminal->SetTime(At(c.instant), "ignored").has_value());
    sim::Device device = *sdk_->DeviceAt(kAddress);
    // The device shows the simulated clock plus clock_offset. That sum has to be the local wall
    // time, which in January is the instant plus 3600.
    EXPECT_EQ(Utc(2025, 3, 1, 0, 0, 0) + device.clock_offset, c.instant + c.offset);
    auto time = terminal->GetTime();
    ASSERT_TRUE(time.has_value()) << time.error().text();
    // GetTime takes the zone's offset off again, so the caller gets the instant that was set and
    // not the wall time.
    EXPECT_EQ(Seconds(*time), c.instant);
  }
}

TEST_F(Bs2Test, SetTimeWithoutATimeSetsTheLocalTimeNow) {
  // With the simulated clock at 0, clock_offset is itself the count that SetTime wrote.
  sdk_->SetClock([] { return 0; });
  const auto terminal = AddTerminal();
  // The clock is read before and after the call, so the bounds hold even when the second changes
  // in between.
  const std::int64_t before = Seconds(std::chrono::system_clock::now());
  ASSERT_TRUE(terminal->SetTime(std::nullopt, "").has_value());
  const std::int64_t after = Seconds(std::chrono::system_clock::now());
  std::time_t now = before;
  std::tm local{};
  localtime_r(&now, &local);
  const std::int64_t count = sdk_->DeviceAt(kAddress)->clock_offset;
  // tm_gmtoff is the number of seconds the zone is ahead of UTC, and adding it turns the instants
  // into the wall time the device counts.
  EXPECT_GE(count, before + local.tm_gmtoff);
  EXPECT_LE(count, after + local.tm_gmtoff);
}

TEST_F(Bs2Test, SetTimeWritesTheZoneAndTheDisplayFormatsByDeviceType) {
  // Types 8, 12 and 18 get time format 0, while 7 and 0 get format 1. A change to the list of
  // types in the driver has to be matched here.
  for (const auto& [type_d, time_format] :
       std::vector<std::pair<std::uint16_t, std::uint8_t>>{{8, 0}, {12, 0}, {18, 0}, {7, 1}, {0, 1}}) {
    SCOPED_TRACE(type_d);
    // An address for each type, so that every round has a device and a terminal of its own.
    const sim::Address address{"10.0.1." + std::to_string(type_d), 51211};
    sim::Device seeded = DeviceWith(541000200u + type_d, type_d);
    // The seeded values differ from the expected ones, zone 3600 against 0 and date format 1
    // against 2, so a step that is left out shows.
    seeded.system = {.timezone = 3600, .sync_time = true};
    seeded.display = {.date_format = 1, .time_format = 7};
    sdk_->AddDevice(address, seeded);
    const auto terminal = AddTerminal(Record(address.ip, 51211));
    ASSERT_TRUE(terminal->SetTime(At(Utc(2024, 1, 15, 10, 0, 0)), "").has_value());
    const sim::Device device = *sdk_->DeviceAt(address);
    // The zone ends at 0 and synchronisation is off, whatever they were before; the device already
    // counts local time and no offset is to be added to it.
    EXPECT_EQ(device.system.timezone, 0);
    EXPECT_FALSE(device.system.sync_time);
    EXPECT_EQ(device.display.date_format, 2);
    EXPECT_EQ(device.display.time_format, time_format);
  }
}

TEST_F(Bs2Test, TheStepsOfSetTimeBeforeAFailingOneStayDone) {
  // SetTime's calls in their order, after the connection check. The texts in errors follow the
  // same order, so one index serves both.
  const Strings steps{"SetDeviceTime", "GetSystemConfig", "SetSystemConfig", "GetDisplayConfig", "SetDisplayConfig"};
  const Strings errors{"could not set time", "could not get systemConfig", "could not set systemConfig",
                       "could not get displayConfig", "could not set displayConfig"};
  for (std::size_t failing = 0; failing < steps.size(); ++failing) {
    SCOPED_TRACE(steps[failing]);
    sdk_->SetClock([] { return 1000; });
    // The rounds share the device, so what the previous round wrote is put back first; otherwise a
    // step would look done that was not.
    sdk_->Edit(kAddress, [](sim::Device& device) {
      device.clock_offset = 0;
      device.system = {.timezone = 3600, .sync_time = true};
      device.display = {};
    });
    const auto terminal = Connected();
    // Result 2 has SUCCESS in its name, yet SetTime takes it as an error, like the negative
    // results.
    sdk_->Inject(steps[failing], 1, 2);
    auto set = terminal->SetTime(At(Utc(2024, 1, 15, 10, 0, 0)), "");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), errors[failing] + ": 2: BS_SDK_DURESS_SUCCESS");
    Strings made{"IsConnected"};
    // The connection check and then the steps up to and including the failing one: for index 2
    // that is SetDeviceTime, GetSystemConfig and SetSystemConfig.
    made.insert(made.end(), steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(failing) + 1);
    EXPECT_EQ(sdk_->Calls(), made);
    const sim::Device device = *sdk_->DeviceAt(kAddress);
    // Step 0 sets the clock and step 2 writes the zone, so the clock has changed when a later step
    // than 0 fails, and the zone when a later one than 2 does. Nothing is rolled back.
    EXPECT_EQ(device.clock_offset != 0, failing > 0);
    EXPECT_EQ(device.system.timezone == 0, failing > 2);
    ASSERT_TRUE(terminal->Disconnect().has_value());
  }
}

// Operations not carried out, the log lines, the lock

TEST_F(Bs2Test, EveryOperationNotCarriedOutAnswersNotImplementedWithoutTouchingTheTerminal) {
  const auto lines = LogLines::Attach();
  // No device answers at this address, so an operation that tried to connect would give another
  // error and leave a call behind.
  const auto t = AddTerminal(Record("10.0.0.99", 51211));
  const std::string id = plugins::DerivedId("BIOSTAR;10.0.0.99;51211");
  // Generic, because the operations give Results of different types. An unexpected success becomes
  // an error of its own, which the comparison below then reports with its text.
  const auto status = [](auto result) { return result.has_value() ? plugins::Error("no error") : result.error(); };
  // The elements of a braced list are evaluated from left to right, so the operations run in this
  // order and their log lines can be compared in sequence.
  const std::vector<std::pair<std::string, plugins::Error>> answers{
      {"CancelEnroll", status(t->CancelEnroll())},
      {"DeleteSchedules", status(t->DeleteSchedules())},
      {"Disable", status(t->Disable())},
      {"Enable", status(t->Enable())},
      {"Enroll", status(t->Enroll())},
      {"FactoryDefault", status(t->FactoryDefault())},
      {"GetNetwork", status(t->GetNetwork())},
      {"GetScannerState", status(t->GetScannerState())},
      {"GetSchedules", status(t->GetSchedules())},
      {"GetSystemInformation", status(t->GetSystemInformation())},
      {"GetUser", status(t->GetUser({1, 2}))},
      {"GetUserInformation", status(t->GetUserInformation())},
      {"GetUsers", status(t->GetUsers())},
      {"ImportLogs", status(t->ImportLogs(std::nullopt))},
      {"OpenRelay", status(t->OpenRelay(std::chrono::seconds(3)))},
      {"ReSetUser", status(t->ReSetUser({rm::User()}))},
      {"ReSetUsers", status(t->ReSetUsers({rm::User()}))},
      {"Restart", status(t->Restart())},
      {"SearchDevices", status(t->SearchDevices())},
      {"SetLog", status(t->SetLog(rm::Log()))},
      {"SetNetwork", status(t->SetNetwork(rm::Network()))},
      {"SetSchedules", status(t->SetSchedules({rm::Schedule()}))},
      {"SetSystemInformation", status(t->SetSystemInformation(rm::TerminalInformation()))},
      {"ShutDown", status(t->ShutDown())},
      {"StartEnroll", status(t->StartEnroll())},
      {"Status", status(t->Status())},
      {"SyncUsers", status(t->SyncUsers({rm::User()}))},
  };
  // Taken off before the checks, so the operations' own lines are the last it collects and the
  // process-wide logger lets go of it.
  plugins::RemoveLogSink(lines);
  ASSERT_EQ(answers.size(), 27u);
  Strings expected_lines;
  for (const auto& [operation, error] : answers) {
    // Is compares identity and not text, so an operation has to return the error that
    // NotImplemented gives; a new one with the same words would not do.
    EXPECT_TRUE(error.Is(NotImplemented())) << operation << ": " << error.text();
    expected_lines.push_back("Suprema BS2 terminal " + operation + " " + id + " ");
  }
  EXPECT_EQ(lines->Lines(), expected_lines);
  EXPECT_TRUE(sdk_->Calls().empty());
}

TEST_F(Bs2Test, WorkingOperationsWriteTheirDebugLine) {
  const auto t = AddTerminal();
  const std::string id = plugins::DerivedId("BIOSTAR;10.0.0.5;51211");
  const auto lines = LogLines::Attach();
  (void)t->Connect();
  (void)t->IsAlive();
  (void)t->SetTime(std::nullopt, "");
  (void)t->GetTime();
  (void)t->Disconnect();
  plugins::RemoveLogSink(lines);
  Strings expected;
  // One line for each call, in the order of the calls. The connection check inside SetTime and
  // GetTime writes none of its own.
  for (const char* operation : {"Connect", "IsAlive", "SetTime", "GetTime", "Disconnect"}) {
    expected.push_back("Suprema BS2 terminal " + std::string(operation) + " " + id + " ");
  }
  EXPECT_EQ(lines->Lines(), expected);
}

TEST_F(Bs2Test, TwoOperationsOnOneTerminalRunOneAfterTheOther) {
  const auto terminal = Connected();
  const std::string id = plugins::DerivedId("BIOSTAR;10.0.0.5;51211");
  const auto lines = LogLines::Attach();
  // Stops the first SetDeviceTime inside the SDK until Release, so that the first thread has the
  // terminal for as long as the case needs.
  const auto gate = sdk_->Hold("SetDeviceTime");
  std::thread first([&] { EXPECT_TRUE(terminal->SetTime(std::nullopt, "").has_value()); });
  // Without this wait the second thread could get the terminal first and the order of the calls
  // would be open.
  gate->AwaitArrival();
  // GetTime writes its debug line before it waits for the terminal, so the line can appear while
  // SetTime still holds it.
  std::thread second([&] { EXPECT_TRUE(terminal->GetTime().has_value()); });
  // The second has begun; it waits for the terminal, reconnection step included.
  lines->AwaitLine("Suprema BS2 terminal GetTime " + id + " ");
  gate->Release();
  first.join();
  second.join();
  plugins::RemoveLogSink(lines);
  // The second IsConnected comes after the last step of SetTime: an operation keeps the terminal
  // from its connection check to its end.
  EXPECT_EQ(sdk_->Calls(), (Strings{"IsConnected", "SetDeviceTime", "GetSystemConfig", "SetSystemConfig",
                                    "GetDisplayConfig", "SetDisplayConfig", "IsConnected", "GetDeviceTime"}));
}

// Users

rm::Fingerprint Finger(rm::Finger finger, std::size_t size, rm::Algorithm algorithm = rm::SUPREMA) {
  rm::Fingerprint fingerprint;
  fingerprint.set_finger(finger);
  fingerprint.set_algorithm(algorithm);
  std::string bytes(size, '\0');
  // The pattern runs from 1 to 251 and repeats. It holds no zero, so filling can be told from
  // template bytes, and since 384 is no multiple of 251 the second half differs from the first:
  // byte 384 is 134.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + i % 251);
  fingerprint.set_template_(bytes);
  return fingerprint;
}

// The default mark matters to SetUsers: cards and PINs without it are not sent to the device.
rm::Tag Tag(rm::TagType type, const std::string& number, bool is_default = true) {
  rm::Tag tag;
  tag.set_type(type);
  tag.set_number(number);
  tag.set_default_(is_default);
  return tag;
}

// A user without credentials, whose name follows from the id: 5 gives "user 5".
rm::User UserOf(std::uint32_t id, rm::AdminLevel level = rm::USER) {
  rm::User user;
  user.set_id(id);
  user.set_name("user " + std::to_string(id));
  user.set_admin_level(level);
  return user;
}

// The bytes of a template slot: the template's bytes from offset, zero-filled to 384.
Template Slot(const std::string& bytes, std::size_t offset) {
  Template slot{};
  // Ends with the template or with the slot, whichever comes first. From offset 384 a template of
  // 500 bytes fills 116 places and the rest keep their zeros.
  for (std::size_t i = offset; i < bytes.size() && i - offset < slot.size(); ++i) slot[i - offset] = bytes[i];
  return slot;
}

// The digest that the simulated device is expected to hold for a PIN of this text.
PinHash Sha256(const std::string& text) {
  PinHash hash{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

// The result points into the device's own list, so the device has to outlive it; callers keep
// theirs in a named variable. Null when no user has the id.
const sim::User* DeviceUser(const sim::Device& device, std::uint32_t id) {
  for (const sim::User& user : device.users) {
    if (user.id == id) return &user;
  }
  return nullptr;
}

TEST_F(Bs2Test, FingerprintTemplatesFillBothSlots) {
  struct Case {
    std::size_t size;
    rm::Algorithm algorithm;
    std::size_t second_from;  // where the second slot's bytes start in the template
  };
  const auto terminal = Connected();
  rm::User user = UserOf(5);
  // A SUPREMA template longer than 384 bytes goes on in the second slot, and one of exactly 384
  // fills both slots with the same bytes. For the ISO and ANSI formats both slots start at byte 0,
  // so the ANSI template of 400 bytes loses its last 16.
  const std::vector<Case> cases{{384, rm::SUPREMA, 0},
                                {768, rm::SUPREMA, 384},
                                {500, rm::SUPREMA, 384},
                                {100, rm::ISO_19794_2, 0},
                                {400, rm::ANSI_378, 0}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    *user.mutable_credentials()->add_fingerprints() =
        Finger(static_cast<rm::Finger>(i + 1), cases[i].size, cases[i].algorithm);
  }
  ASSERT_TRUE(terminal->SetUsers({user}).has_value());
  const sim::Device device = *sdk_->DeviceAt(kAddress);
  const sim::User* stored = DeviceUser(device, 5);
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->fingerprints.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    const std::string& bytes = user.credentials().fingerprints(static_cast<int>(i)).template_();
    // A stored fingerprint's index is the number of its finger, and here the fingers were given
    // the numbers 1 to 5.
    EXPECT_EQ(stored->fingerprints[i].index, i + 1);
    EXPECT_EQ(stored->fingerprints[i].first, Slot(bytes, 0));
    EXPECT_EQ(stored->fingerprints[i].second, Slot(bytes, cases[i].second_from));
  }
  // 500 bytes: the second slot holds the last 116 and then zeros.
  EXPECT_EQ(stored->fingerprints[2].second[115], static_cast<std::uint8_t>(1 + 499 % 251));
  // The template's last byte, number 499, sits at 499 - 384 = 115, so this is the first place the
  // template does not reach.
  EXPECT_EQ(stored->fingerprints[2].second[116], 0);
}

TEST_F(Bs2Test, AUserOutsideTheDevicesBoundsIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(rm::User&)> make;
    std::string error;
  };
  const auto fingers = [](int n, std::size_t size) {
    // Captured by value, since n and size are gone by the time the table runs this function.
    return [=](rm::User& user) {
      for (int i = 0; i < n; ++i) *user.mutable_credentials()->add_fingerprints() = Finger(rm::RIGHT_INDEX, size);
    };
  };
  const auto cards = [](int n, const std::string& number) {
    return [=](rm::User& user) {
      // Tag marks each card as a default one, so all of them count towards the limit.
      for (int i = 0; i < n; ++i) *user.mutable_credentials()->add_tags() = Tag(rm::CARD, number);
    };
  };
  // Each row is one step past a bound: 10 fingerprints, 384 to 768 bytes for a SUPREMA template, 8
  // default cards, and card numbers that are plain digits and fit 64 bits. 18446744073709551616 is
  // 2 to the 64th, one more than fits.
  for (const Case& c : std::vector<Case>{
           {"11 fingerprints", fingers(11, 384), "user 9: 11 fingerprints, a terminal holds at most 10"},
           {"383 bytes", fingers(1, 383), "user 9: a SUPREMA template of 383 bytes, not 384 to 768"},
           {"769 bytes", fingers(1, 769), "user 9: a SUPREMA template of 769 bytes, not 384 to 768"},
           {"9 cards", cards(9, "1"), "user 9: 9 default cards, a terminal holds at most 8"},
           {"letters", cards(1, "12a"), "user 9: could parse card number: parsing \"12a\": invalid syntax"},
           {"sign", cards(1, "-1"), "user 9: could parse card number: parsing \"-1\": invalid syntax"},
           {"over 64 bits", cards(1, "18446744073709551616"),
            "user 9: could parse card number: parsing \"18446744073709551616\": value out of range"},
       }) {
    SCOPED_TRACE(c.name);
    const auto terminal = AddTerminal();
    rm::User bad = UserOf(9);
    c.make(bad);
    // User 8 is valid and comes first, yet it is not written either: the whole list is checked
    // before the terminal is even connected.
    auto set = terminal->SetUsers({UserOf(8), bad});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), "could not SetUsers: " + c.error);
    EXPECT_TRUE(sdk_->Calls().empty());
  }
  // At the bounds it goes through.
  const auto terminal = AddTerminal();
  rm::User full = UserOf(9);
  // Ten fingerprints of 768 bytes and eight cards with the largest 64-bit number, each exactly at
  // its bound.
  fingers(10, 768)(full);
  cards(8, "18446744073709551615")(full);
  ASSERT_TRUE(terminal->SetUsers({full}).has_value());
  const sim::Device device = *sdk_->DeviceAt(kAddress);
  const sim::User* stored = DeviceUser(device, 9);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->fingerprints.size(), 10u);
  ASSERT_EQ(stored->cards.size(), 8u);
  EXPECT_EQ(stored->cards[7].number, UINT64_MAX);
}

TEST_F(Bs2Test, CardsNameIdAndPinAsTheDeviceDecodesThem) {
  // A card record: type, size, 24 zero bytes, then the number most significant byte first.
  CardRecord card;
  // 12345 is 48 * 256 + 57, so the last two of the eight number bytes are 48 and 57.
  card.number = 12345;
  const Bytes bytes = EncodeCards({&card, 1});
  // There is room for eight cards of 34 bytes each, 8 * 34 = 272, however few are given; the
  // unused records are zeros.
  ASSERT_EQ(bytes.size(), 272u);
  Bytes first(bytes.begin(), bytes.begin() + 34);
  Bytes expected{1, 32};
  // Two bytes of type and size and 24 zeros make 26; the eight bytes of the number then complete
  // the 34 of one record.
  expected.resize(26, 0);
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 48, 57}) expected.push_back(b);
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(std::all_of(bytes.begin() + 34, bytes.end(), [](std::uint8_t b) { return b == 0; }));
  // A user id: its decimal digits, zero-filled.
  Bytes zero{'0'};
  zero.resize(32, 0);
  // User 0 is written as the digit character and not as a field of zeros.
  EXPECT_EQ(UserIdField(0), zero);

  const auto terminal = Connected();
  rm::User user = UserOf(0);
  // 191 bytes, then a two-byte letter across byte 192: the name ends before it.
  user.set_name(std::string(191, 'a') + "\xc3\xa9" + std::string(7, 'b'));
  // Of these, the two default cards are stored, in their order. The card without the default mark
  // and the MIFARE tag are left out, and of the two default PINs the later one, "2222", is kept.
  auto* tags = user.mutable_credentials()->mutable_tags();
  *tags->Add() = Tag(rm::CARD, "12345");
  *tags->Add() = Tag(rm::CARD, "777", false);
  *tags->Add() = Tag(rm::PIN, "1111");
  *tags->Add() = Tag(rm::MIFARE, "5");
  *tags->Add() = Tag(rm::CARD, "67890");
  *tags->Add() = Tag(rm::PIN, "2222");
  *tags->Add() = Tag(rm::PIN, "3333", false);
  ASSERT_TRUE(terminal->SetUsers({user}).has_value());
  const sim::Device device = *sdk_->DeviceAt(kAddress);
  const sim::User* stored = DeviceUser(device, 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name, std::string(191, 'a'));
  ASSERT_EQ(stored->cards.size(), 2u);
  EXPECT_EQ(stored->cards[0].number, 12345u);
  EXPECT_EQ(stored->cards[1].number, 67890u);
  EXPECT_EQ(stored->cards[0].type_c, 1);
  EXPECT_EQ(stored->cards[0].size, 32);
  EXPECT_EQ(stored->pin, Sha256("2222"));
  const Strings calls = sdk_->Calls();
  // Both default PINs go through the SDK, the second result replacing the first, while the PIN
  // without the mark is not sent there at all.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "MakePinCode"), 2);
}

TEST_F(Bs2Test, SetUsersTurnsOnTheAuthSchedulesAndEnrolsInOrder) {
  // The eleven schedules start at 5, so the ones SetUsers turns on stand out: those at index 0, 2
  // and 9 become 1 and the others keep their 5.
  sdk_->Edit(kAddress, [](sim::Device& device) { device.auth.auth_schedule = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}; });
  const auto terminal = Connected();
  ASSERT_TRUE(terminal->SetUsers({UserOf(1), UserOf(2)}).has_value());
  const sim::Device device = *sdk_->DeviceAt(kAddress);
  EXPECT_EQ(device.auth.auth_schedule, (std::array<std::uint32_t, 11>{1, 5, 1, 5, 5, 5, 5, 5, 5, 1, 5}));
  // ReleaseObject gives back the list of operators before the first enrolment, so a failing
  // enrolment has no array left to free.
  EXPECT_EQ(sdk_->Calls(), (Strings{"IsConnected", "GetAuthConfig", "SetAuthConfig", "GetAllAuthOperatorLevelEx",
                                    "ReleaseObject", "EnrolUser", "EnrolUser"}));
  ASSERT_EQ(device.users.size(), 2u);
  EXPECT_EQ(device.users[0].name, "user 1");
  // Each enrolment is in the device's log.
  ASSERT_EQ(device.log.size(), 2u);
  EXPECT_EQ(device.log[1].info, "2");
  EXPECT_EQ(device.log[1].event, rm::USER_ENROLL_SUCCESS);
  EXPECT_EQ(sdk_->LiveArrays(), 0);
}

TEST_F(Bs2Test, OperatorsFollowTheUsersAdminLevels) {
  // Shows the device's operators as "id:level" in the device's own order, so additions and
  // removals can be read from one list.
  const auto operators = [&] {
    Strings ids;
    const sim::Device device = *sdk_->DeviceAt(kAddress);
    for (const OperatorRecord& o : device.operators) {
      ids.push_back(o.user_id + ":" + std::to_string(o.level));
    }
    return ids;
  };
  sdk_->Edit(kAddress, [](sim::Device& device) { device.operators = {{"2", 1}, {"3", 1}, {"", 1}}; });
  const auto terminal = Connected();

  // An administrator who is one and a user who is none change nothing.
  ASSERT_TRUE(terminal->SetUsers({UserOf(2, rm::ADMINISTRATOR), UserOf(4)}).has_value());
  Strings calls = sdk_->Calls();
  // User 2 already is an operator and user 4 has no reason to be one. Neither a removal nor an
  // addition is called for, so the enrolments come last.
  EXPECT_EQ(calls.back(), "EnrolUser");
  EXPECT_EQ(operators(), (Strings{"2:1", "3:1", ":1"}));

  // A new administrator is added after every user is enrolled; a user who is one is removed;
  // operators not in the call keep their state.
  sdk_->ClearCalls();
  ASSERT_TRUE(terminal->SetUsers({UserOf(5, rm::ADMINISTRATOR), UserOf(3), UserOf(6)}).has_value());
  calls = sdk_->Calls();
  // Only the last five calls are compared: three enrolments, then the removal of user 3 and last
  // the addition of user 5.
  EXPECT_EQ(Strings(calls.end() - 5, calls.end()),
            (Strings{"EnrolUser", "EnrolUser", "EnrolUser", "RemoveAuthOperatorLevelEx", "SetAuthOperatorLevelEx"}));
  // User 3 is gone and user 5 stands at the end. User 2 was not in the call and is still an
  // operator.
  EXPECT_EQ(operators(), (Strings{"2:1", ":1", "5:1"}));
  // The empty id stands for user 0, who is then an operator to remove.
  sdk_->ClearCalls();
  ASSERT_TRUE(terminal->SetUsers({UserOf(0)}).has_value());
  EXPECT_EQ(sdk_->Calls().back(), "RemoveAuthOperatorLevelEx");
  EXPECT_EQ(sdk_->LiveArrays(), 0);
}

TEST_F(Bs2Test, AnOperatorIdThatIsNoNumberEndsSetUsersBeforeAnyEnrolment) {
  // The second id cannot be read as a number. The operators are read before a user is written, so
  // the whole call ends there.
  sdk_->Edit(kAddress, [](sim::Device& device) { device.operators = {{"2", 1}, {"x1", 1}}; });
  const auto terminal = Connected();
  auto set = terminal->SetUsers({UserOf(1)});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "could not create userID from auth: parsing \"x1\": invalid syntax)");
  const Strings calls = sdk_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EnrolUser"), 0);
  // The array of operators is given back on this path too, although its content could not be used.
  EXPECT_EQ(calls.back(), "ReleaseObject");
  EXPECT_EQ(sdk_->LiveArrays(), 0);
  EXPECT_TRUE(sdk_->DeviceAt(kAddress)->users.empty());
}

TEST_F(Bs2Test, AFailedEnrolmentKeepsTheUsersBeforeItAndChangesNoOperator) {
  const auto terminal = Connected();
  // The 3 lets two enrolments through and fails the third.
  sdk_->Inject("EnrolUser", 3, -706);
  std::vector<rm::User> users;
  for (std::uint32_t id = 1; id <= 5; ++id) users.push_back(UserOf(id, rm::ADMINISTRATOR));
  auto set = terminal->SetUsers(users);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "could not EnrolUser: -706: BS_SDK_ERROR_USER_FULL");
  const sim::Device device = *sdk_->DeviceAt(kAddress);
  ASSERT_EQ(device.users.size(), 2u);
  // Users 1 and 2 stay on the device: a failed enrolment does not take back those before it.
  EXPECT_EQ(device.users[1].id, 2u);
  // The five users are administrators, but operators are changed only after the last enrolment,
  // which is not reached here.
  EXPECT_TRUE(device.operators.empty());
  EXPECT_EQ(sdk_->Calls().back(), "EnrolUser");
}

TEST_F(Bs2Test, EmptyListsMakeNoCallAndRemovalsReachTheDevice) {
  const auto terminal = AddTerminal();
  // The terminal is not connected yet. An empty list returns before the connection step, so it
  // succeeds even without a device.
  EXPECT_TRUE(terminal->SetUsers({}).has_value());
  EXPECT_TRUE(terminal->DeleteUser({}).has_value());
  EXPECT_TRUE(sdk_->Calls().empty());

  ASSERT_TRUE(terminal->SetUsers({UserOf(1), UserOf(2), UserOf(3)}).has_value());
  // The ids need not be in order: removing 3 and 1 leaves user 2.
  ASSERT_TRUE(terminal->DeleteUser({3, 1}).has_value());
  sim::Device device = *sdk_->DeviceAt(kAddress);
  ASSERT_EQ(device.users.size(), 1u);
  EXPECT_EQ(device.users[0].id, 2u);
  ASSERT_TRUE(terminal->DeleteUsers().has_value());
  EXPECT_TRUE(sdk_->DeviceAt(kAddress)->users.empty());

  sdk_->Edit(kAddress, [](sim::Device& d) { d.reachable = d.connected = false; });
  // No device was added at this address, so each operation fails in its connection step. The two
  // removals answer with the same text.
  const auto gone = AddTerminal(Record("10.0.0.98", 51211));
  EXPECT_TRUE(gone->DeleteUsers().error().text().starts_with("could not DeleteUsers: could not autoConnect"));
  EXPECT_TRUE(gone->DeleteUser({1}).error().text().starts_with("could not DeleteUsers: could not autoConnect"));
  EXPECT_TRUE(gone->SetUsers({UserOf(1)}).error().text().starts_with("could not SetUsers: could not autoConnect"));
}

// Logs

EventRecord EventAt(std::uint32_t date_time, const std::string& info, std::uint16_t code = 0x1000,
                    std::uint8_t param = 0) {
  // GetLogs reads info as the person's number and param as the work code, which is why the cases
  // set these two.
  EventRecord event;
  event.date_time = date_time;
  event.info = info;
  event.event = code;
  event.param = param;
  return event;
}

TEST_F(Bs2Test, GetLogsGivesEveryEventFromTheStartSecondOn) {
  // The device counts Madrid's wall time, an hour ahead of UTC in January.
  const std::int64_t t0 = Utc(2024, 1, 15, 10, 0, 0);
  // Madrid is 3600 seconds ahead in January, so count(0) stands for 11:00:00 on the device when t0
  // is 10:00:00 UTC.
  const auto count = [&](std::int64_t after) { return static_cast<std::uint32_t>(t0 + 3600 + after); };
  sdk_->Edit(kAddress, [&](sim::Device& device) {
    device.log = {EventAt(count(0), "7"), EventAt(count(1000), ""), EventAt(count(2000), "1234", 0x1300, 3),
                  EventAt(count(2000), "12ab"), EventAt(count(3000), "5")};
  });
  const auto terminal = AddTerminal();
  struct Case {
    std::optional<Time> since;
    Strings logs;  // entity@seconds after t0/event/workcode
  };
  // The start is an instant, and its own second is included: from t0 + 2000 both events of that
  // second come, from t0 + 3001 none. An info that is no number, "12ab", gives entity 0. Events of
  // one second keep the device's order. 0x1300 is shown as 4864.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, {"7@0/4096/0", "0@1000/4096/0", "1234@2000/4864/3", "0@2000/4096/0", "5@3000/4096/0"}},
           {At(t0 + 2000), {"1234@2000/4864/3", "0@2000/4096/0", "5@3000/4096/0"}},
           {At(t0 + 3001), {}},
           {At(0), {"7@0/4096/0", "0@1000/4096/0", "1234@2000/4864/3", "0@2000/4096/0", "5@3000/4096/0"}},
       }) {
    auto logs = terminal->GetLogs(c.since);
    ASSERT_TRUE(logs.has_value()) << logs.error().text();
    Strings got;
    for (const rm::Log& log : *logs) {
      // The device counts whole seconds, so the timestamps have no fraction.
      EXPECT_EQ(log.ts().nanos(), 0);
      got.push_back(std::to_string(log.entity()) + "@" + std::to_string(log.ts().seconds() - t0) + "/" +
                    std::to_string(log.event()) + "/" + std::to_string(log.workcode()));
    }
    EXPECT_EQ(got, c.logs);
    EXPECT_EQ(sdk_->LiveArrays(), 0);
  }

  // The event code is read least significant byte first.
  Bytes raw(48, 0);
  // The code sits in bytes 44 and 45 of a 48-byte record: 0x00 and 0x10 make 0x1000, or 4096. Read
  // the other way round they would be 16.
  raw[44] = 0x00;
  raw[45] = 0x10;
  EXPECT_EQ(DecodeEvents(raw, 1)[0].event, 4096);
}

TEST_F(Bs2Test, TheLogArrayIsGivenBackOnEveryPath) {
  const auto terminal = Connected();
  sdk_->Inject("GetFilteredLog", 1, -601);
  auto logs = terminal->GetLogs(std::nullopt);
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().text(), "could not GetFilteredLog: -601: BS_SDK_ERROR_TIMEOUT");
  EXPECT_EQ(sdk_->LiveArrays(), 0);
  // The array is released even though the call that should fill it reported an error.
  EXPECT_EQ(sdk_->Calls().back(), "ReleaseObject");

  // Emptying the log first leaves the event of the clock setting as the only one to be read.
  ASSERT_TRUE(terminal->DeleteLogs().has_value());
  ASSERT_TRUE(terminal->SetTime(At(Utc(2024, 1, 15, 10, 0, 0)), "").has_value());
  // The clock setting is in the log.
  auto after = terminal->GetLogs(std::nullopt);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].event(), rm::DEVICE_TIME_SET);
  // The event was stamped with Madrid's wall time, 11:00, and GetLogs has turned it back into
  // 10:00 UTC.
  EXPECT_EQ((*after)[0].ts().seconds(), Utc(2024, 1, 15, 10, 0, 0));
}

// The clock set, read back and stamped on its own event is one instant in every zone, while the
// device counts the zone's wall time.
TEST_F(Bs2Test, TheClockAndItsEventsAreOneInstantInEveryZone) {
  struct Case {
    const char* zone;
    std::int64_t instant;
    std::int64_t offset;  // the zone's at that instant
  };
  const std::int64_t winter = Utc(2024, 1, 15, 10, 0, 0), summer = Utc(2024, 7, 15, 10, 0, 0);
  // Zones at, ahead of and behind UTC, with one offset that is no whole hour: 10:00 UTC in July is
  // 15:30 in Kolkata.
  const Case cases[] = {
      {"UTC", winter, 0},
      {"Europe/Madrid", winter, 3600},
      {"Europe/Madrid", summer, 7200},
      {"America/New_York", winter, -5 * 3600},
      {"Asia/Kolkata", summer, 5 * 3600 + 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.instant));
    // Replaces the zone from SetUp. The last zone of the loop stays set in the process, and the
    // next case's SetUp puts Madrid back.
    setenv("TZ", c.zone, 1);
    tzset();
    sdk_->SetClock([] { return Utc(2025, 3, 1, 0, 0, 0); });
    // The rounds use one device, so the events of the zone before are cleared and the log holds
    // exactly one.
    sdk_->Edit(kAddress, [](sim::Device& device) { device.log.clear(); });
    // The record is the same in each round and so is the terminal, which therefore has to use the
    // zone in force at the time of each operation.
    const auto terminal = AddTerminal();
    ASSERT_TRUE(terminal->SetTime(At(c.instant), "").has_value());
    const sim::Device device = *sdk_->DeviceAt(kAddress);
    ASSERT_EQ(device.log.size(), 1u);
    EXPECT_EQ(device.log[0].date_time, c.instant + c.offset) << "the device shows the local time";

    auto time = terminal->GetTime();
    ASSERT_TRUE(time.has_value()) << time.error().text();
    EXPECT_EQ(Seconds(*time), c.instant);
    // The event is listed from its own second on and no longer one second later, whatever the
    // zone.
    for (const auto& [since, listed] : std::vector<std::pair<std::optional<Time>, bool>>{
             // From the epoch on, which west of UTC comes before the count's first second.
             {std::nullopt, true},
             {At(0), true},
             {At(c.instant), true},
             {At(c.instant + 1), false}}) {
      auto logs = terminal->GetLogs(since);
      ASSERT_TRUE(logs.has_value()) << logs.error().text();
      ASSERT_EQ(logs->size(), listed ? 1u : 0u);
      if (!listed) continue;
      EXPECT_EQ((*logs)[0].event(), rm::DEVICE_TIME_SET);
      EXPECT_EQ((*logs)[0].ts().seconds(), c.instant);
    }
  }
}

// The night summer time ends (in Madrid 27 October 2024, 03:00 CEST back to 02:00 CET; in New
// York 3 November 2024, 02:00 EDT back to 01:00 EST) the wall times of one hour come twice: the
// count stands for its earlier instant. Every other count, the night summer time starts
// included, stands for its one instant.
TEST_F(Bs2Test, ACountOfTheRepeatedHourIsItsEarlierInstant) {
  struct Case {
    const char* zone;
    std::int64_t first, second;  // two instants of one wall time, an hour apart
    std::vector<std::int64_t> single;
  };
  const Case cases[] = {
      {"Europe/Madrid",
       Utc(2024, 10, 27, 0, 40, 0),
       Utc(2024, 10, 27, 1, 40, 0),
       {Utc(2024, 10, 26, 23, 59, 59), Utc(2024, 10, 27, 2, 0, 0), Utc(2024, 3, 31, 0, 59, 59),
        Utc(2024, 3, 31, 1, 0, 0), Utc(2024, 7, 15, 10, 0, 0)}},
      {"America/New_York",
       Utc(2024, 11, 3, 5, 30, 0),
       Utc(2024, 11, 3, 6, 30, 0),
       {Utc(2024, 11, 3, 4, 59, 59), Utc(2024, 11, 3, 7, 0, 0), Utc(2024, 3, 10, 6, 59, 59),
        Utc(2024, 3, 10, 7, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    tzset();
    // 00:40 UTC is 02:40 in Madrid before the change and 01:40 UTC is 02:40 after it, so two
    // instants an hour apart give one count.
    ASSERT_EQ(DeviceSeconds(At(c.first)), DeviceSeconds(At(c.second))) << "one wall time";
    // The count made from the later instant comes back as the earlier one: the count alone does
    // not say which pass of the hour it belongs to.
    EXPECT_EQ(Seconds(FromDeviceClock(static_cast<std::uint32_t>(DeviceSeconds(At(c.second))))), c.first);
    // These include the seconds next to each change. In Madrid 23:59:59 UTC is 01:59:59, just
    // before the repeated hour, and 02:00:00 UTC is 03:00:00, just after it.
    for (const std::int64_t instant : c.single)
      EXPECT_EQ(Seconds(FromDeviceClock(static_cast<std::uint32_t>(DeviceSeconds(At(instant))))), instant) << instant;
  }
}

// The terminal's events keep its order across both changes of the clock: in the repeated hour
// a count is the earlier instant until the clock has gone back, then the later; the same punch
// twice in one second stays one instant; where summer time starts every count has one instant.
TEST_F(Bs2Test, GetLogsKeepsTheTerminalsOrderOfEventsAcrossTheClockChanges) {
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
  // The count a device shows at this instant, which is how its events are stamped.
  const auto wall = [](std::int64_t utc) { return static_cast<std::uint32_t>(DeviceSeconds(At(utc))); };
  struct Case {
    const char* name;
    std::vector<std::tuple<std::int64_t, std::string, std::uint8_t>> events;  // instant, person, work code
    std::vector<std::int64_t> want;                                           // the instants read back
  };
  // 25 October 2026: 03:00 CEST back to 02:00 CET, so 02:30 comes at 00:30Z and at 01:30Z.
  const std::int64_t first = Utc(2026, 10, 25, 0, 30, 0), second = Utc(2026, 10, 25, 1, 30, 0);
  // At one wall time, a different work code marks the second pass, while an identical event is the
  // same instant again. In the second row the wall times are 02:40, 02:05, 02:30 and 03:10: the
  // step back from 02:40 to 02:05 shows that the clock has changed, so the counts from there on
  // take their later instant. In the third row nothing shows a change, so 02:30 and 02:45 are read
  // as the first pass, an hour before the instants they were made from.
  const Case cases[] = {
      {"an entry in the first pass and an exit in the second, at one wall time",
       {{first, "7", 1}, {second, "7", 2}},
       {first, second}},
      {"a clock that went back between two punches",
       {{Utc(2026, 10, 25, 0, 40, 0), "7", 1},
        {Utc(2026, 10, 25, 1, 5, 0), "8", 2},
        {second, "7", 1},
        {Utc(2026, 10, 25, 2, 10, 0), "8", 2}},
       {Utc(2026, 10, 25, 0, 40, 0), Utc(2026, 10, 25, 1, 5, 0), second, Utc(2026, 10, 25, 2, 10, 0)}},
      {"punches of the second pass alone",
       {{second, "7", 1}, {Utc(2026, 10, 25, 1, 45, 0), "8", 2}},
       {first, Utc(2026, 10, 25, 0, 45, 0)}},
      {"the same punch twice in one second", {{first, "7", 1}, {first, "7", 1}}, {first, first}},
      {"a punch entered with a past time keeps its earlier instant",
       {{Utc(2026, 10, 26, 9, 0, 0), "7", 1}, {second, "8", 2}},
       {Utc(2026, 10, 26, 9, 0, 0), first}},
      // 29 March 2026: 02:00 CET on to 03:00 CEST.
      {"the night summer time starts",
       {{Utc(2026, 3, 29, 0, 30, 0), "7", 1}, {Utc(2026, 3, 29, 1, 30, 0), "7", 1}},
       {Utc(2026, 3, 29, 0, 30, 0), Utc(2026, 3, 29, 1, 30, 0)}},
  };
  const auto terminal = AddTerminal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk_->Edit(kAddress, [&](sim::Device& device) {
      device.log.clear();
      // The events enter the log in the order of the row and not by time, since the order is what
      // tells the two passes apart.
      for (const auto& [at, person, key] : c.events) device.log.push_back(EventAt(wall(at), person, 0x1000, key));
    });
    auto logs = terminal->GetLogs(std::nullopt);
    ASSERT_TRUE(logs.has_value()) << logs.error().text();
    std::vector<std::int64_t> got;
    for (const rm::Log& log : *logs) got.push_back(log.ts().seconds());
    // Compared in sequence, so an event that is moved fails as much as one with a wrong instant.
    EXPECT_EQ(got, c.want);
  }
}

// Work codes

rm::Workcode Workcode(std::uint32_t id, const std::string& name, bool enabled = true) {
  rm::Workcode workcode;
  workcode.set_id(id);
  workcode.set_name(name);
  workcode.set_enabled(enabled);
  return workcode;
}

TEST_F(Bs2Test, WorkCodesAreTheLabelsOfTheTnaConfiguration) {
  // Stands for the part of the configuration that does not concern work codes; it has to come back
  // unchanged after each write.
  const std::vector<std::uint8_t> rest{9, 8, 7, 6};
  sdk_->Edit(kAddress, [&](sim::Device& device) {
    device.tna.rest = rest;
    device.tna.tna_required = true;
    device.tna.tna_label[4].fill('x');
  });
  const auto terminal = AddTerminal();
  // Lists the work codes as "id name". Each one read back is enabled, because a disabled one is
  // not written to the device at all.
  const auto listed = [&] {
    Strings got;
    const auto workcodes = terminal->GetWorkcodes();
    EXPECT_TRUE(workcodes.has_value());
    for (const rm::Workcode& w : *workcodes) {
      EXPECT_TRUE(w.enabled());
      got.push_back(std::to_string(w.id()) + " " + w.name());
    }
    return got;
  };
  // 48 bytes, then a three-byte letter across byte 48.
  const std::string long_name = std::string(46, 'n') + "\xe2\x82\xac";
  // Ids from 1 to 16 have a label, so 0 and 17 are left out, as are the disabled 2 and the
  // nameless 5. Of the two entries for 3 the later one stays. long_name has 46 + 3 = 49 bytes; its
  // last letter would be cut in two, so it is dropped whole.
  ASSERT_TRUE(
      terminal
          ->SetWorkcodes({Workcode(0, "zero"), Workcode(17, "seventeen"), Workcode(3, "in"), Workcode(1, "first"),
                          Workcode(3, "out"), Workcode(2, "off", false), Workcode(16, long_name), Workcode(5, "")})
          .has_value());
  EXPECT_EQ(listed(), (Strings{"1 first", "3 out", "16 " + std::string(46, 'n')}));
  sim::Device device = *sdk_->DeviceAt(kAddress);
  // Writing work codes sets the mode to 1 and takes back the requirement that was set above.
  EXPECT_EQ(device.tna.tna_mode, 1);
  EXPECT_FALSE(device.tna.tna_required);
  EXPECT_EQ(device.tna.rest, rest);

  // An empty list clears the labels but still counts as a setting, so the mode stays at 1. Only
  // DeleteWorkcodes brings it to 0.
  ASSERT_TRUE(terminal->SetWorkcodes({}).has_value());
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(sdk_->DeviceAt(kAddress)->tna.tna_mode, 1);

  ASSERT_TRUE(terminal->SetWorkcodes({Workcode(2, "two")}).has_value());
  ASSERT_TRUE(terminal->DeleteWorkcodes().has_value());
  EXPECT_TRUE(listed().empty());
  device = *sdk_->DeviceAt(kAddress);
  EXPECT_EQ(device.tna.tna_mode, 0);
  // The deletion, too, writes back the other bytes as they were read.
  EXPECT_EQ(device.tna.rest, rest);

  sdk_->Inject("SetTNAConfig", 1, -800);
  // The injected result reaches the caller under the name of the SDK function that gave it, and
  // reading fails in the same way below.
  EXPECT_EQ(terminal->SetWorkcodes({}).error().text(), "could not BS2_SetTNAConfig: -800: BS_SDK_ERROR_INVALID_CONFIG");
  sdk_->Inject("GetTNAConfig", 1, -800);
  EXPECT_EQ(terminal->GetWorkcodes().error().text(), "could not BS2_GetTNAConfig: -800: BS_SDK_ERROR_INVALID_CONFIG");
}

}  // namespace
}  // namespace rurivuruz::terminals::suprema::bs2
