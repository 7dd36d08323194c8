/*
 * Drives one terminal through the SDK, keeps a registry of terminals, and converts between real
 * instants and the device clock, which counts local wall time as if it were UTC. The registry keys
 * each terminal by an id derived from its connection string and hands out shared handles over one
 * session. Connecting, disconnecting, the alive check and the clock calls take the terminal's own
 * mutex and then run helpers named Locked, which expect it to be held. Clock calls first make sure
 * of the connection, reconnecting when that is enabled, and an SDK result other than success
 * becomes an error naming the step that failed.
 */
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"

#include <time.h>

#include <optional>
#include <utility>

#include "internal/pkg/text/text.h"
#include "rurivuruz/pkg/plugins/identifier.h"
#include "rurivuruz/pkg/plugins/log.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

using plugins::Error;
using plugins::Result;
using plugins::Status;

// Device types whose display takes time format 0; every other one takes 1.
bool TakesTimeFormatZero(std::uint16_t type_d) { return type_d == 8 || type_d == 12 || type_d == 18; }

// Seconds to add to UTC to get local time at instant t, so 3600 in a zone one hour ahead. It
// depends on t because summer time changes it.
std::int64_t ZoneOffset(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

template <class T>
Result<T> NotImplementedResult() {
  return std::unexpected(NotImplemented());
}

}  // namespace

// Uses the offset in force at that instant, not today's: at UTC+2, instant 1000000 gives 1007200.
// The sum stays 64-bit; narrowing it to the device's counter is left to the caller.
std::int64_t DeviceSeconds(Time time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  return static_cast<std::int64_t>(t) + ZoneOffset(t);
}

// Gives the earlier and the later instant at which the device clock could show count. They differ
// only when the wall time occurs twice, as when clocks go back.
std::pair<Time, Time> DeviceClockInstants(std::uint32_t count) {
  const std::time_t wall = static_cast<std::time_t>(count);
  // The zone's offsets a day before and a day after: an instant is the wall time less one of
  // them, the one that holds at that instant. In the repeated hour both do; a zone changes its
  // offset at most once within two days.
  const std::int64_t before = ZoneOffset(wall - 86400), after = ZoneOffset(wall + 86400);
  std::optional<std::time_t> earlier, later;
  // Example: clocks go back from UTC+2 to UTC+1 at 03:00. A reading of 02:30 gives 00:30 UTC with
  // 7200 and 01:30 UTC with 3600; each offset holds at its own instant, so both are kept.
  for (const std::int64_t offset : {before, after}) {
    const std::time_t t = wall - static_cast<std::time_t>(offset);
    // Drops a candidate whose offset was not in force then. Without this, every reading within a
    // day of a change would look ambiguous.
    if (ZoneOffset(t) != offset) continue;
    if (!earlier || t < *earlier) earlier = t;
    if (!later || t > *later) later = t;
    if (before == after) break;
  }
  // A wall time the change to summer time skips has no instant: the C library's reading.
  if (!earlier) {
    // gmtime_r splits the count into plain wall fields with no zone applied; mktime then reads
    // those as local time, and -1 leaves it to decide whether summer time holds.
    std::tm fields{};
    gmtime_r(&wall, &fields);
    fields.tm_isdst = -1;
    earlier = later = mktime(&fields);
  }
  return {std::chrono::system_clock::from_time_t(*earlier), std::chrono::system_clock::from_time_t(*later)};
}

// In a repeated hour this picks the first pass; a sequence of events is placed better by
// DeviceTimeline.
Time FromDeviceClock(std::uint32_t count) { return DeviceClockInstants(count).first; }

// Resolves the repeated hour from the order of events, so events must be passed in the order the
// device logged them. Each call depends on the instant chosen for the one before.
Time DeviceTimeline::Next(std::uint32_t count, std::string_view info, std::uint16_t event, std::uint8_t param) {
  const auto [earlier, later] = DeviceClockInstants(count);
  Time t = earlier;
  // Only an ambiguous reading with a predecessor needs a decision; otherwise the earlier instant
  // stands.
  if (earlier != later && last_) {
    const bool again = count == last_count_ && info == last_info_ && event == last_event_ && param == last_param_;
    // With clocks going back from UTC+2 to UTC+1, 02:50 is first placed at 00:50 UTC. A following
    // 02:10 could be 00:10 or 01:10 UTC; the first would run backwards, so 01:10 is taken. If even
    // the later instant precedes the last one, order cannot help and the earlier is kept.
    if ((earlier < *last_ || (earlier == *last_ && !again)) && later >= *last_) t = later;
  }
  last_ = t;
  last_count_ = count;
  last_info_.assign(info);
  last_event_ = event;
  last_param_ = param;
  return t;
}

Error SdkFailure(std::string_view context, std::int32_t result) {
  return Error::Wrap(context, Error::Of(ResultCode(result)));
}

namespace {

Error SyntaxError(std::string_view text, std::string_view why) {
  return Error("parsing " + text::Quote(text) + ": " + std::string(why));
}

}  // namespace

// Accepts decimal digits alone: no sign, no spaces, not empty. It stops at the first problem, so
// an overflow is reported even if a bad character follows it.
Result<std::uint64_t> ParseUnsigned(std::string_view digits) {
  if (digits.empty()) return std::unexpected(SyntaxError(digits, "invalid syntax"));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(SyntaxError(digits, "invalid syntax"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit 5 just reaches the maximum and passes; a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(SyntaxError(digits, "value out of range"));
    value = value * 10 + digit;
  }
  return value;
}

// Takes one optional sign and leaves the rest to ParseUnsigned, so a second sign or a lone one is
// a syntax error.
Result<std::int64_t> ParseInteger(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = !text.empty() && (text.front() == '-' || text.front() == '+') ? text.substr(1) : text;
  auto magnitude = ParseUnsigned(digits);
  // The error is built again to quote the whole text with its sign. Its kind is recognised by the
  // ending of ParseUnsigned's message, so the two wordings must change together.
  if (!magnitude)
    return std::unexpected(
        SyntaxError(text, magnitude.error().text().ends_with("range") ? "value out of range" : "invalid syntax"));
  // The negative side reaches one further: 9223372036854775808 is valid only with a minus.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (*magnitude > limit) return std::unexpected(SyntaxError(text, "value out of range"));
  // Negating while still unsigned keeps the lowest value from overflowing; the cast then yields
  // the signed number.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// Manager

Result<std::shared_ptr<terminals::Terminal>> Manager::Add(const rm::Terminal& terminal) {
  auto text = ConnectionString(&terminal);
  if (!text) return std::unexpected(Error::Wrap("could not add terminal", text.error()));
  std::string id = plugins::DerivedId(*text);
  std::lock_guard lock(mu_);
  auto it = terminals_.find(id);
  // Adding the same connection string again returns the existing terminal, and the new description
  // is dropped. Lookup and insertion share one lock, so concurrent adds cannot create two.
  if (it != terminals_.end()) return it->second;
  auto made = std::make_shared<Terminal>(id, terminal, session_);
  terminals_.emplace(std::move(id), made);
  return made;
}

int Manager::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(terminals_.size());
}

// Removing a terminal that was never added succeeds.
Status Manager::Remove(const rm::Terminal& terminal) {
  auto text = ConnectionString(&terminal);
  if (!text) return std::unexpected(Error::Wrap("could not remove terminal", text.error()));
  std::shared_ptr<terminals::Terminal> removed;
  {
    std::lock_guard lock(mu_);
    auto it = terminals_.find(plugins::DerivedId(*text));
    if (it == terminals_.end()) return {};
    // The handle is moved out so that disconnecting happens after the registry lock is released; a
    // slow device or a busy terminal then does not block other registry calls. A failed disconnect
    // is ignored and the terminal stays removed.
    removed = std::move(it->second);
    terminals_.erase(it);
  }
  (void)removed->Disconnect();
  return {};
}

Result<TerminalMap> Manager::Terminals() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so later adds and removes do not show in it.
  return terminals_;
}

// Terminal

Terminal::Terminal(std::string id, rm::Terminal terminal, std::shared_ptr<const Session> session)
    : id_(std::move(id)), terminal_(std::move(terminal)), session_(std::move(session)) {}

void Terminal::Trace(std::string_view operation) const {
  plugins::Log().debug("Suprema BS2 terminal {} {} ", operation, id_);
}

Status Terminal::Connect() {
  // Traced before locking, so a call waiting for the terminal is already in the log.
  Trace("Connect");
  std::lock_guard lock(mu_);
  return ConnectLocked();
}

Status Terminal::ConnectLocked() {
  if (connected_) return {};
  // The SDK takes a zero-terminated address; the copy lives until the call has returned.
  const std::string ip = terminal_.ip();
  const std::uint16_t port = terminal_.port() == 0 ? kDefaultPort : static_cast<std::uint16_t>(terminal_.port());
  std::uint32_t device_id = 0;
  if (const std::int32_t r = sdk().ConnectDeviceViaIP(context(), ip.c_str(), port, &device_id); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("failed to connect to terminal", r));
  }
  iid_ = device_id;
  // The device type read here later decides the time format in SetTime.
  if (const std::int32_t r = sdk().GetDeviceInfo(context(), iid_, &device_info_); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("error getting BS2_GetDeviceInfo", r));
  }
  connected_ = true;
  return {};
}

Status Terminal::Disconnect() {
  Trace("Disconnect");
  std::lock_guard lock(mu_);
  return DisconnectLocked();
}

Status Terminal::DisconnectLocked() {
  if (!connected_) return {};
  // On failure the connection state is left as it was, so a later Disconnect tries again.
  if (const std::int32_t r = sdk().DisconnectDevice(context(), iid_); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("failed to disconect from terminal", r));
  }
  connected_ = false;
  iid_ = 0;
  return {};
}

Result<bool> Terminal::IsAlive() {
  Trace("IsAlive");
  std::lock_guard lock(mu_);
  return IsAliveLocked();
}

Result<bool> Terminal::IsAliveLocked() {
  // Zero means no device id is held, so the answer is false without asking the SDK.
  if (iid_ == 0) return false;
  std::int32_t flag = 0;
  if (const std::int32_t r = sdk().IsConnected(context(), iid_, &flag); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("failed to check terminal is connected", r));
  }
  // A connection that has gone is no longer taken for open, so the next connect really connects.
  if (flag != 1) connected_ = false;
  return flag == 1;
}

Status Terminal::AutoConnectLocked() {
  auto alive = IsAliveLocked();
  // This tests whether the check itself failed; the next line tests its answer.
  if (!alive) return std::unexpected(Error::Wrap("could not autoConnect to device", alive.error()));
  if (*alive) return {};
  if (!reconnect_) return std::unexpected(NotConnected());
  if (auto connected = ConnectLocked(); !connected) {
    return std::unexpected(Error::Wrap("could not autoConnect to device", connected.error()));
  }
  return {};
}

Status Terminal::ReconnectFor(std::string_view operation) {
  if (auto connected = AutoConnectLocked(); !connected) {
    return std::unexpected(Error::Wrap("could not " + std::string(operation), connected.error()));
  }
  return {};
}

// Without a time the current one is set; the text form is ignored. The steps are not undone on
// failure: if a configuration call fails, the new clock stays set.
Status Terminal::SetTime(std::optional<Time> time, std::string_view /*text*/) {
  Trace("SetTime");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("SetTime"); !connected) return connected;
  // The device keeps the low 32 bits of the count.
  const auto clock = static_cast<std::uint32_t>(DeviceSeconds(time.value_or(std::chrono::system_clock::now())));
  if (const std::int32_t r = sdk().SetDeviceTime(context(), iid_, clock); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not set time", r));
  }

  // Each configuration is read, changed and written back whole, so its other settings survive.
  SystemConfig system;
  if (const std::int32_t r = sdk().GetSystemConfig(context(), iid_, &system); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not get systemConfig", r));
  }
  // The count just written already includes the local offset, so the device's own timezone is set
  // to zero.
  system.timezone = 0;
  system.sync_time = false;
  if (const std::int32_t r = sdk().SetSystemConfig(context(), iid_, system); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not set systemConfig", r));
  }

  DisplayConfig display;
  if (const std::int32_t r = sdk().GetDisplayConfig(context(), iid_, &display); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not get displayConfig", r));
  }
  display.date_format = 2;
  display.time_format = TakesTimeFormatZero(device_info_.type_d) ? 0 : 1;
  if (const std::int32_t r = sdk().SetDisplayConfig(context(), iid_, display); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not set displayConfig", r));
  }
  return {};
}

Result<Time> Terminal::GetTime() {
  Trace("GetTime");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("GetTime"); !connected) return std::unexpected(connected.error());
  std::uint32_t count = 0;
  if (const std::int32_t r = sdk().GetDeviceTime(context(), iid_, &count); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not get time", r));
  }
  return FromDeviceClock(count);
}

// The operations this driver does not carry out: the Debug line, then "not implemented",
// without the lock and without touching the terminal.
#define BS2_NOT_IMPLEMENTED(Result, Operation, ...) \
  Result Terminal::Operation(__VA_ARGS__) {         \
    Trace(#Operation);                              \
    return std::unexpected(NotImplemented());       \
  }

// The return type stands before the Terminal:: qualifier, so Status there still means the result
// type although the class has an operation of that name.
BS2_NOT_IMPLEMENTED(Status, CancelEnroll)
BS2_NOT_IMPLEMENTED(Status, DeleteSchedules)
BS2_NOT_IMPLEMENTED(Status, Disable)
BS2_NOT_IMPLEMENTED(Status, Enable)
BS2_NOT_IMPLEMENTED(Result<rm::Scanning>, Enroll)
BS2_NOT_IMPLEMENTED(Status, FactoryDefault)
BS2_NOT_IMPLEMENTED(Result<rm::Network>, GetNetwork)
BS2_NOT_IMPLEMENTED(Result<rm::Scanning>, GetScannerState)
BS2_NOT_IMPLEMENTED(Result<std::vector<rm::Schedule>>, GetSchedules)
BS2_NOT_IMPLEMENTED(Result<rm::TerminalInformation>, GetSystemInformation)
BS2_NOT_IMPLEMENTED(Result<std::vector<rm::User>>, GetUser, const UserIds&)
BS2_NOT_IMPLEMENTED(Result<rm::UserInformation>, GetUserInformation)
BS2_NOT_IMPLEMENTED(Result<std::vector<rm::User>>, GetUsers)
BS2_NOT_IMPLEMENTED(Result<std::vector<rm::Log>>, ImportLogs, std::optional<Time>)
BS2_NOT_IMPLEMENTED(Status, OpenRelay, std::optional<Duration>)
BS2_NOT_IMPLEMENTED(Status, ReSetUser, const std::vector<rm::User>&)
BS2_NOT_IMPLEMENTED(Status, ReSetUsers, const std::vector<rm::User>&)
BS2_NOT_IMPLEMENTED(Status, Restart)
BS2_NOT_IMPLEMENTED(Result<std::vector<std::string>>, SearchDevices)
BS2_NOT_IMPLEMENTED(Status, SetLog, const rm::Log&)
BS2_NOT_IMPLEMENTED(Status, SetNetwork, const rm::Network&)
BS2_NOT_IMPLEMENTED(Status, SetSchedules, const std::vector<rm::Schedule>&)
BS2_NOT_IMPLEMENTED(Status, SetSystemInformation, const rm::TerminalInformation&)
BS2_NOT_IMPLEMENTED(Status, ShutDown)
BS2_NOT_IMPLEMENTED(Status, StartEnroll)
BS2_NOT_IMPLEMENTED(Result<rm::TerminalStatus>, Status)
BS2_NOT_IMPLEMENTED(Status, SyncUsers, const std::vector<rm::User>&)

#undef BS2_NOT_IMPLEMENTED

}  // namespace rurivuruz::terminals::suprema::bs2
