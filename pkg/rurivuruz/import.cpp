#include "pkg/rurivuruz/import.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "Rurivuruz/api/terminals/terminals.grpc.pb.h"
#include "Rurivuruz/model/log.pb.h"
#include "Rurivuruz/model/terminal.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/device.h"
#include "datastore/log.h"
#include "datastore/logkey.h"
#include "datastore/logwriting.h"
#include "datastore/rowmap.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/config/reader.h"
#include "pkg/config/summary.h"
#include "pkg/sap/sap.h"

namespace rurivuruz {
namespace {

using Rurove::model::Log;

constexpr std::uint32_t kTcpConnected = 0x3B00;
constexpr std::uint32_t kTcpDisconnected = 0x3C00;

Error plain(const datastore::Error& e) { return Error::Plain(e.text); }

// A time in the form "2006-01-02 15:04:05 +0000 UTC"; the store's times are whole seconds.
std::string timeText(datastore::DateTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d +0000 UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// The store's second of a log's time stamp; nullopt when it has none the store could keep.
std::optional<datastore::DateTime> storedSecond(const Log& l) {
  if (!l.has_ts()) return std::nullopt;
  auto t = datastore::ToDateTime(l.ts());
  if (!t) return std::nullopt;
  return *t;
}

// Drops the logs at or before `newest` that the store already holds for the device, one stored
// log for one fetched punch.
datastore::Status dropStored(datastore::Executor& db, const std::string& device, datastore::DateTime newest,
                             std::vector<Log>& logs) {
  std::optional<datastore::DateTime> from;
  for (const Log& l : logs) {
    auto t = storedSecond(l);
    if (t && *t <= newest && (!from || *t < *from)) from = t;
  }
  if (!from) return {};
  auto keys = datastore::GetLogKeysByDevice(db, device, *from, newest);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (keys->empty()) return {};
  datastore::StoredKeys stored(*keys);
  std::erase_if(logs, [&](const Log& l) {
    auto t = storedSecond(l);
    return t && *t <= newest && stored.Take(datastore::LogKey{l.entity(), *t, static_cast<std::int32_t>(l.event())});
  });
  return {};
}

constexpr std::uint32_t kClockSetGroup = 0x32;  // time, time zone, summer time

// Whether `logs` hold a setting of the terminal's clock that the store does not hold yet.
datastore::Result<bool> clockSets(datastore::Executor& db, const std::string& device, datastore::DateTime newest,
                                  const std::vector<Log>& logs) {
  std::vector<Log> sets;
  for (const Log& l : logs)
    if (((static_cast<std::uint32_t>(l.event()) >> 8) & 0xFFu) == kClockSetGroup) sets.push_back(l);
  if (sets.empty()) return false;
  if (auto dropped = dropStored(db, device, newest, sets); !dropped) return std::unexpected(std::move(dropped.error()));
  return !sets.empty();
}

// Says so when the terminal stamped a punch further ahead of this server's clock than the window;
// at Error, as the clock wants setting and the default threshold would hide a warning.
void warnAhead(const std::string& device, const std::vector<Log>& logs, std::chrono::seconds overlap) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::optional<datastore::DateTime> ahead;
  for (const Log& l : logs)
    if (auto t = storedSecond(l); t && *t > now + overlap && (!ahead || *t > *ahead)) ahead = t;
  if (ahead)
    config::log.Error("terminal ", device, ": a log stamped ", timeText(*ahead),
                      ": its clock is ahead of this server's by more than the window");
}

}  // namespace

Rurove::model::Type LogType(std::uint32_t event, Rurove::model::Type device_type) {
  switch ((event >> 8) & 0xFFu) {
    case 0x10:  // verified
    case 0x12:  // verified under duress
    case 0x13:  // identified
    case 0x15:  // identified under duress
    case 0x16:  // dual authentication
    case 0x19:  // access denied or excused
      switch (device_type) {
        case Rurove::model::ATTENDANCE:
        case Rurove::model::ACCESS:
        case Rurove::model::ATTENDANCE_ACCESS: return device_type;
        default: return Rurove::model::TYPE_UNDEFINED;
      }
    default: return Rurove::model::EVENTED;
  }
}

namespace {

bool tcpEvent(const Rurivuruz::model::Log& in) {
  const auto event = static_cast<std::uint32_t>(in.event());
  return event == kTcpConnected || event == kTcpDisconnected;
}

void convert(const Rurivuruz::model::Log& in, const Rurove::model::Device& device, Log& l) {
  const auto event = static_cast<std::uint32_t>(in.event());
  l.set_entity(in.entity());
  if (in.has_ts()) *l.mutable_ts() = in.ts();
  l.set_api(Rurove::model::DEVICE);
  // Both enumerations number their events alike.
  l.set_event(static_cast<Rurove::model::Event>(in.event()));
  l.set_type(LogType(event, device.type()));
  l.set_workcode(in.workcode());
  l.set_in_out(Rurove::model::INOUT_IN_OUT);
  l.set_device(device.code());
  l.set_details(in.details());
}

}  // namespace

std::vector<Log> ConvertLogs(const Rurivuruz::api::GetLogsResponse& reply, const Rurove::model::Device& device) {
  std::vector<Log> out;
  out.reserve(static_cast<std::size_t>(reply.data_size()));
  for (const auto& in : reply.data())
    if (!tcpEvent(in)) convert(in, device, out.emplace_back());
  return out;
}

Result<Imported> ImportLogs(datastore::Store* store, const Rurove::model::Device& device,
                            std::chrono::seconds overlap) {
  auto channel = Connect();
  if (!channel) return std::unexpected(channel.error());
  auto terminal = SetDevice(device);
  if (!terminal) return std::unexpected(terminal.error().Wrap("could not set device in ImportLogs"));
  if (store == nullptr)
    return std::unexpected(Error::Plain("cannot get instance: " + std::string(datastore::kNotInstantiated)));
  datastore::Executor& db = store->db();

  auto last = datastore::GetLogLastByDevice(db, device);
  if (!last) return std::unexpected(Error::Plain("could not get last logs: " + last.error().text));

  Rurivuruz::api::GetLogsRequest request;
  *request.mutable_terminal() = *terminal;
  std::optional<datastore::DateTime> newest, since;
  if (auto it = last->find(device.code()); it != last->end()) {
    if (!datastore::DateTimeInRange(it->second))
      return std::unexpected(
          Error::Plain("could not parse date " + timeText(it->second) + ": the time lies outside years 1 to 9999"));
    newest = it->second;
    since = Since(it->second, device, overlap);
  }

  // The terminal gives its log by time alone, with no number of its own to go on from, so a
  // punch stamped before the window (a clock that was behind, a punch entered with a past time)
  // is seen only in its whole log: that is asked for, and what lies before the window is only
  // held against the store's keys of it, to be counted and named.
  Rurivuruz::api::GetLogsResponse reply;
  grpc::ClientContext context;
  SetDeadline(context, kCallDeadline);
  const grpc::Status status = Rurivuruz::api::Terminals::NewStub(*channel)->GetLogs(&context, request, &reply);
  if (!status.ok()) return std::unexpected(Error::FromStatus(status));
  if (reply.total() == 0) return Imported{};
  Imported done;
  std::vector<Log> logs;
  if (!since) {
    logs = ConvertLogs(reply, device);
  } else {
    // Of what lies before the window only the keys are made, and held against the store's.
    std::vector<const Rurivuruz::model::Log*> early;
    std::vector<datastore::LogKey> keys;
    logs.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& in : reply.data()) {
      if (tcpEvent(in)) continue;
      std::optional<datastore::DateTime> t;
      if (in.has_ts()) {
        if (auto at = datastore::ToDateTime(in.ts())) t = *at;
      }
      if (t && *t < *since) {
        early.push_back(&in);
        keys.push_back(datastore::LogKey{in.entity(), *t, static_cast<std::int32_t>(in.event())});
      } else {
        convert(in, device, logs.emplace_back());
      }
    }
    std::vector<const Rurivuruz::model::Log*> unheld;
    std::optional<datastore::DateTime> oldest;
    if (!early.empty()) {
      const datastore::DateTime from = std::ranges::min(keys, {}, &datastore::LogKey::ts).ts;
      auto held = datastore::GetLogKeysByDevice(db, device.code(), from, *since - std::chrono::seconds(1));
      if (!held) return std::unexpected(plain(held.error()));
      datastore::StoredKeys stored(*held);
      for (std::size_t i = 0; i < early.size(); ++i)
        if (!stored.Take(keys[i])) {
          unheld.push_back(early[i]);
          if (!oldest || keys[i].ts < *oldest) oldest = keys[i].ts;
        }
    }
    // Once the clock is set, the terminal's own event says so, and the import that first sees
    // it takes the punches stamped before the window by the slow clock. Otherwise they are left
    // on the terminal, and said: a wider window takes them.
    auto reset = clockSets(db, device.code(), *newest, logs);
    if (!reset) return std::unexpected(plain(reset.error()));
    if (*reset && !unheld.empty()) {
      config::log.Error("terminal ", device.code(), ": its clock was set, and ", config::Counted(unheld.size(), "log"),
                        " stamped before ", timeText(*since),
                        " came in with its whole log: its clock was behind this server's by more than the window");
      std::vector<Log> taken(unheld.size());
      for (std::size_t i = 0; i < unheld.size(); ++i) convert(*unheld[i], device, taken[i]);
      logs.insert(logs.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    } else if (!unheld.empty()) {
      done.older = unheld.size();
      // The window, in whole hours, that reaches back to the oldest of them.
      const auto reach = std::chrono::ceil<std::chrono::hours>(*since + overlap - *oldest);
      config::log.Error("terminal ", device.code(), ": ", config::Counted(unheld.size(), "log"), " stamped before ",
                        timeText(*since), " left on it, older than the window of ", overlap.count() / 3600,
                        " hours: [terminal] log_overlap_hours = ", reach.count(), " takes ",
                        unheld.size() == 1 ? "it" : "them");
    }
  }
  reply.Clear();
  warnAhead(device.code(), logs, overlap);

  // Store, record and export as one. The export notes where its lines start before the store
  // is written, and the transaction that stores the logs also writes the file's length after
  // them: a crash before the commit leaves lines the next import cuts off again.
  // The other nodes of a cluster see the write coming before its transaction begins (logwriting.h).
  auto writing = store->log_writes().Begin();
  if (!writing) return std::unexpected(plain(writing.error()));
  auto file = sap::Export::Open(store->db());
  if (!file) return std::unexpected(plain(file.error()));
  if (file->cut() > 0)
    config::log.Warnf("cut %d bytes of an unconfirmed export off %s", static_cast<long long>(file->cut()),
                      std::string(sap::kFileName));
  // Run again from the logs as fetched, should the store end the write for a lost race.
  std::vector<datastore::LogMisfit> misfits;
  std::vector<Log> stored;
  if (auto exported = file->Write(
          store->db(),
          [&](datastore::Executor& tx, std::string& text, std::vector<std::uint32_t>& written) -> datastore::Status {
            misfits.clear();
            if (newest) {
              if (auto dropped = dropStored(tx, device.code(), *newest, logs); !dropped) return dropped;
            }
            // A punch the store cannot hold is named and left on the terminal; the others go in.
            auto kept = datastore::SetLogs(tx, logs, &misfits);
            if (!kept) return std::unexpected(std::move(kept.error()));
            stored = std::move(*kept);
            if (auto seen = datastore::UpdateDeviceLastConnection(tx, device.id()); !seen) return seen;
            auto lines = sap::Lines(tx, stored, &written);
            if (!lines) return std::unexpected(std::move(lines.error()));
            text = std::move(*lines);
            return datastore::Status{};
          });
      !exported)
    return std::unexpected(plain(exported.error()));
  writing->End();
  for (const datastore::LogMisfit& m : misfits) {
    const Log& l = m.log;
    config::log.Error("log of terminal ", device.code(), " (person ", l.entity(), ", ",
                      storedSecond(l) ? timeText(*storedSecond(l)) : std::string("no time"), ", event ",
                      static_cast<int>(l.event()), ") not stored: ", m.error.text);
  }
  done.refused = misfits.size();
  for (const Log& l : stored)
    if (((static_cast<std::uint32_t>(l.event()) >> 8) & 0xFFu) == kClockSetGroup) ++done.clock;
  done.stored = stored.size() - done.clock;
  return done;
}

datastore::DateTime Since(datastore::DateTime newest, const Rurove::model::Device& device,
                          std::chrono::seconds overlap) {
  if (newest <= datastore::DateTime{}) return newest;
  datastore::DateTime from = newest;
  // A terminal whose clock ran ahead stamped its punches past the time they were fetched; once
  // its clock is set right, its new punches lie before the newest stored one but after the
  // import that fetched that one.
  if (device.has_last_connection()) {
    if (auto seen = datastore::ToDateTime(device.last_connection()); seen && *seen < from) from = *seen;
  }
  from -= overlap;
  return std::max(from, datastore::DateTime{});
}

std::chrono::seconds LogOverlap(const config::Reader& reader) {
  std::int64_t hours = kLogOverlap.count() / 3600;
  const config::Field fields[] = {{"log_overlap_hours", &hours}};
  if (auto read = reader.Decode("terminal", fields); !read) {
    config::log.Warn("terminal.log_overlap_hours: ", read.error().text, "; ", kLogOverlap.count() / 3600,
                     " hours are used");
    return kLogOverlap;
  }
  return std::chrono::hours(std::clamp<std::int64_t>(hours, 0, 24 * 366 * 10));
}

bool ImportLogsAll(datastore::Store& store) {
  const std::chrono::seconds overlap = LogOverlap(config::Merged());
  Imported all;
  auto import = [&store, &all, overlap](const Rurove::model::Device& device) -> Status {
    auto imported = ImportLogs(&store, device, overlap);
    if (!imported) return std::unexpected(imported.error());
    all.stored += imported->stored;
    all.refused += imported->refused;
    all.clock += imported->clock;
    all.older += imported->older;
    return {};
  };
  const DeviceTally tally = ForEachIPDevice(store.db(), "ImportLogs", import);
  std::string summary = "imported " + config::Counted(all.stored, "log") + " from " +
                        config::Counted(tally.done, "terminal") + ", " + std::to_string(tally.failed) + " failed";
  if (all.clock > 0) summary += ", " + config::Counted(all.clock, "clock setting");
  if (all.refused > 0) summary += ", " + config::Counted(all.refused, "log") + " not stored";
  if (all.older > 0)
    summary += ", " + config::Counted(all.older, "log") + " older than the window left on the terminals";
  config::Summary(summary);
  return tally.ok() && all.refused == 0;
}

}  // namespace rurivuruz
