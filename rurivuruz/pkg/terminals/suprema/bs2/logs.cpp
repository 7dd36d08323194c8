// The event log and the work codes of a BioStar 2 terminal; the work codes are the 16 labels of
// its T&A configuration.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/pkg/text/text.h"
#include "rurivuruz/pkg/plugins/log.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/records.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

using plugins::Error;
using plugins::Result;
using plugins::Status;

// "2024-01-15 11:00:00 +0100 CET": the instant in the local zone.
std::string LocalText(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, n);
}

rm::Log LogFrom(const EventRecord& event, DeviceTimeline& timeline) {
  rm::Log log;
  // A user id that is empty or not a number is no user.
  if (auto entity = ParseInteger(event.info)) log.set_entity(static_cast<std::uint32_t>(*entity));
  // The device stamps its events by its clock, which counts local wall time.
  const Time at = timeline.Next(event.date_time, event.info, event.event, event.param);
  log.mutable_ts()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  log.set_event(static_cast<rm::Event>(event.event));
  log.set_workcode(event.param);
  return log;
}

}  // namespace

Result<std::vector<rm::Log>> Terminal::GetLogs(std::optional<Time> since) {
  Trace("GetLogs");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("GetLogs"); !connected) return std::unexpected(connected.error());
  const std::int64_t start =
      since ? std::chrono::duration_cast<std::chrono::seconds>(since->time_since_epoch()).count() : 0;
  // The device filters by its own clock: the start as the local wall time it counts, bounded to
  // what the count can hold (a start before the count's first second takes every event).
  const std::uint32_t from =
      since ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(DeviceSeconds(*since), 0, UINT32_MAX)) : 0;
  plugins::Log().info("Getting logs since {}, {}", LocalText(start), start);

  Held events;
  if (const std::int32_t r = sdk().GetFilteredLog(context(), iid_, nullptr, 0, from, 0, 0, &events); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not GetFilteredLog", r));
  }
  // Every event from the start second on, that second included: the log import drops what it
  // already holds, and an event left out here would be lost.
  const auto* bytes = static_cast<const std::uint8_t*>(events.get());
  std::vector<rm::Log> logs;
  DeviceTimeline timeline;
  for (const EventRecord& event :
       DecodeEvents({bytes, bytes == nullptr ? 0 : events.count() * kEventSize}, events.count())) {
    logs.push_back(LogFrom(event, timeline));
  }
  return logs;
}

Status Terminal::DeleteLogs() {
  Trace("DeleteLogs");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("DeleteLogs"); !connected) return connected;
  if (const std::int32_t r = sdk().ClearLog(context(), iid_); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not BS2_ClearLog", r));
  }
  return {};
}

Status Terminal::EditTnaConfig(const std::function<void(TnaConfig&)>& edit) {
  TnaConfig config;
  if (const std::int32_t r = sdk().GetTNAConfig(context(), iid_, &config); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not BS2_GetTNAConfig", r));
  }
  edit(config);
  if (const std::int32_t r = sdk().SetTNAConfig(context(), iid_, config); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not BS2_SetTNAConfig", r));
  }
  return {};
}

Result<std::vector<rm::Workcode>> Terminal::GetWorkcodes() {
  Trace("GetWorkcodes");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("GetWorkcodes"); !connected) return std::unexpected(connected.error());
  TnaConfig config;
  if (const std::int32_t r = sdk().GetTNAConfig(context(), iid_, &config); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not BS2_GetTNAConfig", r));
  }
  std::vector<rm::Workcode> workcodes;
  for (std::size_t i = 0; i < kTnaLabels; ++i) {
    std::string name = FieldText(config.tna_label[i]);
    if (name.empty()) continue;
    rm::Workcode& workcode = workcodes.emplace_back();
    workcode.set_id(static_cast<std::uint32_t>(i + 1));
    workcode.set_name(std::move(name));
    workcode.set_enabled(true);
  }
  return workcodes;
}

Status Terminal::SetWorkcodes(const std::vector<rm::Workcode>& workcodes) {
  Trace("SetWorkcodes");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("SetWorkcodes"); !connected) return connected;
  // By label: the enabled work codes with ids 1 to 16, the later of two with one id winning.
  std::map<std::size_t, const rm::Workcode*> by_label;
  for (const rm::Workcode& workcode : workcodes) {
    if (workcode.enabled() && workcode.id() >= 1 && workcode.id() <= kTnaLabels)
      by_label[workcode.id() - 1] = &workcode;
  }
  return EditTnaConfig([&](TnaConfig& config) {
    for (std::size_t i = 0; i < kTnaLabels; ++i) {
      config.tna_label[i].fill(0);
      if (auto it = by_label.find(i); it != by_label.end()) {
        const Bytes label = TextField(text::CutUtf8(it->second->name(), kTnaLabelSize), kTnaLabelSize);
        std::copy(label.begin(), label.end(), config.tna_label[i].begin());
      }
    }
    config.tna_mode = 1;
    config.tna_required = false;
  });
}

Status Terminal::DeleteWorkcodes() {
  Trace("DeleteWorkcodes");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("DeleteWorkcodes"); !connected) return connected;
  return EditTnaConfig([](TnaConfig& config) {
    for (TnaLabel& label : config.tna_label) label.fill(0);
    config.tna_mode = 0;
    config.tna_required = false;
  });
}

}  // namespace rurivuruz::terminals::suprema::bs2
