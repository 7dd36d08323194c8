// The BioStar 2 driver's terminal manager and terminal object.
//
// A terminal keeps its connection in iid (the SDK's device id, 0 for none) and connected:
//   new        iid 0, not connected        Add
//   open       the device id, connected    Connect with both SDK steps done
//   half-open  the device id, not connected Connect whose device-information step failed, or
//                                          IsAlive finding the connection gone
//   closed     iid 0, not connected        Disconnect of an open terminal
// The working operations hold the terminal's lock from start to end, the reconnection step
// included, so the SDK sees one call at a time per terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rurivuruz/pkg/plugins/error.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/sdk.h"
#include "rurivuruz/pkg/terminals/terminals.h"

namespace rurivuruz::terminals::suprema::bs2 {

// The port a terminal record without one connects on.
inline constexpr std::uint16_t kDefaultPort = 51211;

// What a manager and its terminals share: the SDK and the context it made, given back when the
// last of them goes.
struct Session {
  std::shared_ptr<Sdk> sdk;
  Held context;
};

// The device clock and its event stamps count local wall-clock seconds (the process's zone), so
// that the terminal shows the local time: SetTime writes that count, and GetTime and GetLogs
// read it back as the instant it stands for, so a clock set and read back, or an event stamped
// by it, is the same instant in any zone.
// The instant's local wall time as seconds since 1970-01-01 00:00:00 (not kept to 32 bits).
std::int64_t DeviceSeconds(Time time);
// The instant whose local wall time the count is. In the hour that the change back from summer
// time repeats, the count stands for either of two instants: it is taken for the earlier (the
// one still in summer time). A count in the hour the change to summer time skips stands for no
// instant and is read as the C library normalises it.
Time FromDeviceClock(std::uint32_t count);
// Both instants of a count: the earlier and the later, the same one outside the repeated hour.
std::pair<Time, Time> DeviceClockInstants(std::uint32_t count);

// The instants of a terminal's events, read in the terminal's own order (the order it recorded
// them). A count of the repeated hour takes its earlier instant unless that would put the event
// before the one recorded just before it: the terminal records its events as they happen, so
// once its clock has gone back, the repeated hour's counts are the later ones. A count equal to
// that of the event before, which took the earlier instant, is the later one too, unless it is
// the same punch again (same person, event and work code): the terminal takes two different
// punches at least a second apart. An event stamped before the one before it outside that hour
// (a punch entered with a past time) keeps its earlier instant.
class DeviceTimeline {
 public:
  Time Next(std::uint32_t count, std::string_view info, std::uint16_t event, std::uint8_t param);

 private:
  std::optional<Time> last_;
  std::uint32_t last_count_ = 0;
  std::string last_info_;
  std::uint16_t last_event_ = 0;
  std::uint8_t last_param_ = 0;
};

// "context: <the result code's error>", carrying the code.
plugins::Error SdkFailure(std::string_view context, std::int32_t result);

// A decimal integer with an optional sign, within 64 bits; the error reads
// `parsing "12a": invalid syntax` or `parsing "..." : value out of range`.
plugins::Result<std::int64_t> ParseInteger(std::string_view text);
// An unsigned decimal integer within 64 bits, digits only; errors as ParseInteger's.
plugins::Result<std::uint64_t> ParseUnsigned(std::string_view text);

class Manager final : public terminals::Manager {
 public:
  explicit Manager(std::shared_ptr<const Session> session) : session_(std::move(session)) {}

  plugins::Result<std::shared_ptr<terminals::Terminal>> Add(const rm::Terminal& terminal) override;
  int Count() override;
  plugins::Status Remove(const rm::Terminal& terminal) override;
  plugins::Result<TerminalMap> Terminals() override;

 private:
  const std::shared_ptr<const Session> session_;
  std::mutex mu_;
  TerminalMap terminals_;
};

class Terminal final : public terminals::Terminal {
 public:
  Terminal(std::string id, rm::Terminal terminal, std::shared_ptr<const Session> session);

  plugins::Status CancelEnroll() override;
  plugins::Status Connect() override;
  plugins::Status DeleteLogs() override;
  plugins::Status DeleteSchedules() override;
  plugins::Status DeleteUser(const UserIds& ids) override;
  plugins::Status DeleteUsers() override;
  plugins::Status DeleteWorkcodes() override;
  plugins::Status Disable() override;
  plugins::Status Disconnect() override;
  plugins::Status Enable() override;
  plugins::Result<rm::Scanning> Enroll() override;
  plugins::Status FactoryDefault() override;
  // The events from the start second of since on (all without since), that second included.
  plugins::Result<std::vector<rm::Log>> GetLogs(std::optional<Time> since) override;
  plugins::Result<rm::Network> GetNetwork() override;
  plugins::Result<rm::Scanning> GetScannerState() override;
  plugins::Result<std::vector<rm::Schedule>> GetSchedules() override;
  plugins::Result<rm::TerminalInformation> GetSystemInformation() override;
  // The device clock read as local wall time.
  plugins::Result<Time> GetTime() override;
  plugins::Result<std::vector<rm::User>> GetUser(const UserIds& ids) override;
  plugins::Result<rm::UserInformation> GetUserInformation() override;
  plugins::Result<std::vector<rm::User>> GetUsers() override;
  plugins::Result<std::vector<rm::Workcode>> GetWorkcodes() override;
  plugins::Result<std::vector<rm::Log>> ImportLogs(std::optional<Time> since) override;
  plugins::Result<bool> IsAlive() override;
  plugins::Status OpenRelay(std::optional<Duration> duration) override;
  plugins::Status ReSetUser(const std::vector<rm::User>& users) override;
  plugins::Status ReSetUsers(const std::vector<rm::User>& users) override;
  plugins::Status Restart() override;
  plugins::Result<std::vector<std::string>> SearchDevices() override;
  plugins::Status SetLog(const rm::Log& log) override;
  plugins::Status SetNetwork(const rm::Network& network) override;
  plugins::Status SetSchedules(const std::vector<rm::Schedule>& schedules) override;
  plugins::Status SetSystemInformation(const rm::TerminalInformation& information) override;
  // Sets the device clock to the local wall time of time (now when none), the device's zone to 0
  // without time sync, and its display formats. The text is not used.
  plugins::Status SetTime(std::optional<Time> time, std::string_view text) override;
  // Enrols the users in order with name, fingerprints, default cards and PIN, then brings the
  // operator list in line with their admin levels. A user beyond the device's bounds (more than
  // 10 fingerprints or 8 default cards, a SUPREMA template not of 384 to 768 bytes, a card number
  // that is no unsigned 64-bit decimal) refuses the whole list before anything is written.
  plugins::Status SetUsers(const std::vector<rm::User>& users) override;
  plugins::Status SetWorkcodes(const std::vector<rm::Workcode>& workcodes) override;
  plugins::Status ShutDown() override;
  plugins::Status StartEnroll() override;
  plugins::Result<rm::TerminalStatus> Status() override;
  plugins::Status SyncUsers(const std::vector<rm::User>& users) override;

 private:
  // The Debug line every operation starts with.
  void Trace(std::string_view operation) const;

  // The inner forms of Connect, Disconnect and IsAlive, for a caller holding the lock.
  plugins::Status ConnectLocked();
  plugins::Status DisconnectLocked();
  plugins::Result<bool> IsAliveLocked();
  // The reconnection step: connects again a terminal that is not alive.
  plugins::Status AutoConnectLocked();
  // The reconnection step of an operation, its failure reading "could not <operation>: ...".
  plugins::Status ReconnectFor(std::string_view operation);
  // The T&A configuration changed by edit and written back.
  plugins::Status EditTnaConfig(const std::function<void(TnaConfig&)>& edit);

  Sdk& sdk() const { return *session_->sdk; }
  Context context() const { return session_->context.get(); }

  std::mutex mu_;
  const std::string id_;
  // A copy of the record given to Add; its ip and port are read at every connect.
  const rm::Terminal terminal_;
  const std::shared_ptr<const Session> session_;
  std::uint32_t iid_ = 0;
  DeviceInfo device_info_;
  const bool reconnect_ = true;
  bool connected_ = false;
};

}  // namespace rurivuruz::terminals::suprema::bs2
