/*
 * Turns the stored state of a simulated BioStar 2 terminal into a decoded device and back, and
 * keeps decoded devices in memory between calls. DeviceStorage takes a device from its cache or
 * decodes it from the store; Update edits the cached one in place and writes back the state, users
 * and logs that changed. The cached devices and the id index stand for one generation of the
 * store, and Sync drops both when it meets another. Load, Locate and Update hold mu_ throughout,
 * and the private helpers count on that.
 */
#include "rurivuruz/sim/bs2_device.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/pkg/text/text.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"
#include "rurivuruz/sim/failure.h"

namespace sim {
namespace {

namespace bs2 = ::rurivuruz::terminals::suprema::bs2;
using nlohmann::json;

TerminalKey KeyOf(const bs2sim::Address& address) { return {rmodel::BIOSTAR, address.ip, address.port}; }

// A terminal's device id until its state holds one: a hash of its address, never 0.
std::uint32_t FirstDeviceId(const TerminalKey& key) {
  // The 32-bit FNV-1a hash, whose multiplication is meant to wrap. The cast to an unsigned byte
  // keeps characters above 127 from being sign-extended into the upper bits.
  std::uint32_t hash = 2166136261u;
  for (char c : key.ip + ":" + std::to_string(key.port)) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  // The driver uses device id 0 for "no connection", so a hash of 0 becomes 1.
  return hash == 0 ? 1 : hash;
}

template <class Bytes>
std::string Hex(const Bytes& bytes) {
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reverses Hex. A container that can be resized takes the decoded length; a fixed array is filled
// from the front, so a longer text is cut and a shorter one leaves the remaining bytes as they
// were.
template <class Bytes>
void FromHex(const json& j, Bytes& out) {
  const std::optional<std::string> bytes = text::HexDecode(j.get<std::string>());
  if (!bytes) throw Failure(Code::kInternal, "device state holds a bad hex text");
  if constexpr (requires { out.resize(0); }) out.resize(bytes->size());
  std::copy_n(bytes->begin(), std::min(bytes->size(), out.size()), out.begin());
}

template <class Bytes>
std::string Base64(const Bytes& bytes) {
  return text::EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Narrows a log to what the device's record holds: the nanoseconds are dropped and entity 0
// becomes an empty info. The id is given by the caller, from the event's place in the log.
bs2::EventRecord EventOf(const rmodel::Log& log, std::uint32_t id, std::uint32_t device_id) {
  bs2::EventRecord event;
  event.id = id;
  event.date_time = static_cast<std::uint32_t>(log.ts().seconds());
  event.device_id = device_id;
  event.info = log.entity() == 0 ? "" : std::to_string(log.entity());
  event.event = static_cast<std::uint16_t>(log.event());
  event.param = static_cast<std::uint8_t>(log.workcode());
  return event;
}

rmodel::Log LogOf(const bs2::EventRecord& event) {
  rmodel::Log log;
  // An empty or non-numeric info leaves the entity at 0, which EventOf turns back into an empty
  // info.
  if (auto entity = bs2::ParseInteger(event.info)) log.set_entity(static_cast<std::uint32_t>(*entity));
  log.mutable_ts()->set_seconds(event.date_time);
  log.set_event(static_cast<rmodel::Event>(event.event));
  log.set_workcode(event.param);
  return log;
}

// Leaves out id and device_id: DeviceOf derives them from the event's place and the device, so
// they do not tell two events apart.
bool SameEvent(const bs2::EventRecord& a, const bs2::EventRecord& b) {
  return a.date_time == b.date_time && a.info == b.info && a.event == b.event && a.param == b.param;
}

// The device's small state: everything but its users and its log.
json StateJson(const bs2sim::Device& d) {
  // The keys must match those FromStateJson reads. The clock offset is not among them: Update
  // stores it in a field of its own.
  json j;
  j["id"] = d.id;
  j["type"] = d.type_d;
  j["reachable"] = d.reachable;
  j["connected"] = d.connected;
  j["system"] = {{"timezone", d.system.timezone}, {"sync_time", d.system.sync_time}};
  j["display"] = {{"date_format", d.display.date_format}, {"time_format", d.display.time_format}};
  j["auth_schedule"] = d.auth.auth_schedule;
  json labels = json::array();
  for (const bs2::TnaLabel& label : d.tna.tna_label) labels.push_back(Hex(label));
  j["tna"] = {
      {"mode", d.tna.tna_mode}, {"required", d.tna.tna_required}, {"labels", labels}, {"rest", Hex(d.tna.rest)}};
  json operators = json::array();
  for (const bs2::OperatorRecord& o : d.operators) operators.push_back({{"user_id", o.user_id}, {"level", o.level}});
  j["operators"] = operators;
  return j;
}

// The stored form of one user, read back by UserOf; a field added to one has to be added to the
// other.
std::string UserText(const bs2sim::User& u) {
  json fingerprints = json::array();
  for (const bs2::FingerprintRecord& f : u.fingerprints) {
    fingerprints.push_back({{"index", f.index}, {"first", Hex(f.first)}, {"second", Hex(f.second)}});
  }
  json cards = json::array();
  for (const bs2::CardRecord& c : u.cards)
    cards.push_back({{"type", c.type_c}, {"size", c.size}, {"number", c.number}});
  return json{{"id", u.id}, {"name", u.name}, {"pin", Hex(u.pin)}, {"fingerprints", fingerprints}, {"cards", cards}}
      .dump();
}

bs2sim::User UserOf(const std::string& text) {
  // The keys UserText writes have to be present, since operator[] on a const json does not supply
  // a missing one.
  const json u = json::parse(text);
  bs2sim::User user;
  user.id = u["id"];
  user.name = u["name"];
  FromHex(u["pin"], user.pin);
  for (const json& f : u["fingerprints"]) {
    bs2::FingerprintRecord& fingerprint = user.fingerprints.emplace_back();
    fingerprint.index = f["index"];
    FromHex(f["first"], fingerprint.first);
    FromHex(f["second"], fingerprint.second);
  }
  for (const json& c : u["cards"]) {
    bs2::CardRecord& card = user.cards.emplace_back();
    card.type_c = c["type"];
    card.size = c["size"];
    card.number = c["number"];
  }
  return user;
}

// The top-level keys may be missing and then leave a default, so the caller sets the device's
// first id beforehand. Inside system, display and tna the fields are expected to be there.
void FromStateJson(const json& j, bs2sim::Device& d) {
  d.id = j.value("id", d.id);
  d.type_d = j.value("type", d.type_d);
  d.reachable = j.value("reachable", true);
  d.connected = j.value("connected", false);
  if (j.contains("system")) {
    d.system.timezone = j["system"]["timezone"];
    d.system.sync_time = j["system"]["sync_time"];
  }
  if (j.contains("display")) {
    d.display.date_format = j["display"]["date_format"];
    d.display.time_format = j["display"]["time_format"];
  }
  if (j.contains("auth_schedule")) d.auth.auth_schedule = j["auth_schedule"];
  if (j.contains("tna")) {
    d.tna.tna_mode = j["tna"]["mode"];
    d.tna.tna_required = j["tna"]["required"];
    // Stops at the shorter of the two lists, so a state with fewer labels leaves the remaining
    // ones unchanged.
    for (std::size_t i = 0; i < d.tna.tna_label.size() && i < j["tna"]["labels"].size(); ++i) {
      FromHex(j["tna"]["labels"][i], d.tna.tna_label[i]);
    }
    FromHex(j["tna"]["rest"], d.tna.rest);
  }
  // Appends, so the device must come with an empty operator list.
  for (const json& o : j.value("operators", json::array())) d.operators.push_back({o["user_id"], o["level"]});
}

// The id a device answers to, as DeviceOf reads it, without its users or log.
std::uint32_t DeviceIdOf(const TerminalKey& key, const std::string& state) {
  // Has to agree with DeviceOf, or Locate would index a device under an id it does not answer to.
  const std::uint32_t first = FirstDeviceId(key);
  return state.empty() ? first : json::parse(state).value("id", first);
}

}  // namespace

bs2sim::Device DeviceOf(const TerminalKey& key, const TerminalDevice& state) {
  bs2sim::Device device;
  // Set before the state is read, which may replace it, and before the events, which carry the
  // final id.
  device.id = FirstDeviceId(key);
  if (!state.device.empty()) FromStateJson(json::parse(state.device), device);
  for (const std::string& user : state.users) device.users.push_back(UserOf(user));
  device.clock_offset = state.clock_offset;
  for (std::size_t i = 0; i < state.logs.size(); ++i) {
    // Event ids count from 1 in log order: the third stored log becomes event 3.
    device.log.push_back(EventOf(state.logs[i], static_cast<std::uint32_t>(i + 1), device.id));
  }
  return device;
}

json DumpDevice(const bs2sim::Device& d) {
  json users = json::array();
  for (const bs2sim::User& u : d.users) {
    json fingerprints = json::array();
    for (const bs2::FingerprintRecord& f : u.fingerprints) {
      fingerprints.push_back({{"index", f.index}, {"templates", {Base64(f.first), Base64(f.second)}}});
    }
    json cards = json::array();
    // Written as text, so a 64-bit number keeps its digits in readers that hold JSON numbers as
    // doubles.
    for (const bs2::CardRecord& c : u.cards) cards.push_back(std::to_string(c.number));
    // Tells only whether a PIN is set, that is, whether a byte of the hash is not zero; the hash
    // itself stays out of the dump.
    const bool pin = std::any_of(u.pin.begin(), u.pin.end(), [](std::uint8_t b) { return b != 0; });
    users.push_back({{"id", u.id}, {"name", u.name}, {"pin", pin}, {"fingerprints", fingerprints}, {"cards", cards}});
  }
  json operators = json::array();
  for (const bs2::OperatorRecord& o : d.operators) operators.push_back({{"user_id", o.user_id}, {"level", o.level}});
  return {{"id", d.id}, {"type", d.type_d}, {"connected", d.connected}, {"users", users}, {"operators", operators}};
}

// Ends the life of the cached devices, so a reference from Hold must not be used afterwards.
void DeviceStorage::Forget() {
  devices_.clear();
  located_.reset();
}

// Call it with the generation that came with the data, before that data is cached; otherwise
// entries of two generations would mix.
void DeviceStorage::Sync(const Generation& generation) {
  if (generation == generation_) return;
  Forget();
  generation_ = generation;
}

DeviceStorage::Held& DeviceStorage::Hold(const bs2sim::Address& address, const TerminalDevice& state) {
  Held held{DeviceOf(KeyOf(address), state), {}};
  // The last log's stamp is kept with its nanoseconds, which the decoded events lack, for Update's
  // order check.
  if (!state.logs.empty()) held.last_log = {state.logs.back().ts().seconds(), state.logs.back().ts().nanos()};
  return devices_.insert_or_assign(address, std::move(held)).first->second;
}

std::optional<bs2sim::Device> DeviceStorage::Load(const bs2sim::Address& address) {
  std::lock_guard lock(mu_);
  Sync(store_.CurrentGeneration());
  // Returns a copy, so the caller's changes do not reach the cache until they are saved.
  if (auto it = devices_.find(address); it != devices_.end()) return it->second.device;
  const TerminalKey key = KeyOf(address);
  Generation at;
  std::optional<TerminalDevice> state = store_.LoadTerminalDevice(key, &at);
  if (!state) return std::nullopt;
  // The store may have moved on since the first Sync, so the cache is matched to the generation
  // this state was read at.
  Sync(at);
  return Hold(address, *state).device;
}

std::optional<bs2sim::Address> DeviceStorage::Locate(std::uint32_t device_id) {
  std::lock_guard lock(mu_);
  Sync(store_.CurrentGeneration());
  if (!located_) {
    Generation at;
    const std::vector<std::pair<TerminalKey, std::string>> states = store_.TerminalDeviceStates(&at);
    // Must come before the index is made, since a new generation resets located_.
    Sync(at);
    located_.emplace();
    // The first terminal in key order holds an id that several claim.
    for (const auto& [key, state] : states) {
      // An address has a 16-bit port: 70000 would be cut to 4464 and name another terminal.
      if (key.driver != rmodel::BIOSTAR || key.port > 65535) continue;
      located_->emplace(DeviceIdOf(key, state), bs2sim::Address{key.ip, static_cast<std::uint16_t>(key.port)});
    }
  }
  auto it = located_->find(device_id);
  if (it == located_->end()) return std::nullopt;
  return it->second;
}

void DeviceStorage::Save(const bs2sim::Address& address, const bs2sim::Device& device) {
  Update(
      address, [&](bs2sim::Device& stored) { stored = device; }, bs2sim::Change{});
}

// Runs the edit on the cached device within the store's own edit. The change tells which users and
// events may differ; with any_event unset, existing events are taken as untouched and only added
// ones are stored. Returns false when the store does not find the terminal.
bool DeviceStorage::Update(const bs2sim::Address& address, const std::function<void(bs2sim::Device&)>& edit,
                           const bs2sim::Change& change) {
  std::lock_guard lock(mu_);
  const TerminalKey key = KeyOf(address);
  // Set when the decoded device may differ from what the file gives back: it is read again.
  bool reread = false;
  Generation after;
  bool found = false;
  try {
    found = store_.EditTerminalDevice(
        key,
        [&](const Generation& before, const std::function<TerminalDevice()>& load) {
          Sync(before);
          auto it = devices_.find(address);
          // The stored state is loaded and decoded only when the cache has no device for this
          // address.
          Held& held = it != devices_.end() ? it->second : Hold(address, load());
          bs2sim::Device& device = held.device;
          const std::uint32_t id = device.id;
          const std::size_t events = device.log.size();
          std::vector<bs2::EventRecord> loaded;
          // Copied before the edit, which works in place, so the old events can be compared with
          // the new.
          if (change.any_event) loaded = device.log;
          edit(device);

          TerminalDeviceChange out;
          out.clock_offset = device.clock_offset;
          out.device = StateJson(device).dump();
          if (change.any_user) {
            out.all_users.emplace();
            for (const bs2sim::User& user : device.users) out.all_users->emplace_back(user.id, UserText(user));
            reread = true;
          } else {
            for (std::uint32_t user_id : change.users) {
              auto user = std::ranges::find(device.users, user_id, &bs2sim::User::id);
              // A named user no longer on the device is passed without a text, which marks it as
              // gone.
              out.users.emplace_back(
                  user_id, user == device.users.end() ? std::nullopt : std::optional<std::string>(UserText(*user)));
            }
          }
          // The events the device had keep their logs as stored (details included); new ones
          // become logs of their own.
          std::size_t kept = events;
          if (change.any_event) {
            kept = 0;
            // Counts the unchanged events at the front. Five events with the third removed give 2,
            // so the log is rewritten; five with one added give 5, so only the sixth is appended.
            while (kept < loaded.size() && kept < device.log.size() && SameEvent(device.log[kept], loaded[kept])) {
              ++kept;
            }
          }
          if (kept < events) {
            const std::vector<rmodel::Log> stored = load().logs;
            out.all_logs.emplace();
            for (std::size_t i = 0; i < device.log.size(); ++i) {
              // Compared place by place: an event that has moved to another index counts as new
              // unless it equals the one that was there.
              const bool same = i < loaded.size() && i < stored.size() && SameEvent(device.log[i], loaded[i]);
              out.all_logs->push_back(same ? stored[i] : LogOf(device.log[i]));
            }
            reread = true;
          } else {
            for (std::size_t i = events; i < device.log.size(); ++i) {
              const rmodel::Log& log = out.appended.emplace_back(LogOf(device.log[i]));
              const std::pair<int64_t, int32_t> at{log.ts().seconds(), log.ts().nanos()};
              // An earlier stamp than the last may not keep its place at the end when read back.
              // New logs have no nanoseconds, so one in the same second as a last log with some
              // counts as earlier.
              if (at < held.last_log) reread = true;
              held.last_log = at;
              // As the file gives it back.
              device.log[i] = EventOf(log, static_cast<std::uint32_t>(i + 1), device.id);
            }
          }
          // The index still lists the device under its old id, so the next Locate builds it again.
          if (device.id != id) located_.reset();
          return std::optional<TerminalDeviceChange>(std::move(out));
        },
        &after);
  } catch (...) {
    // The decoded device holds the edit the file did not take.
    Forget();
    throw;
  }
  if (!found) return false;
  // This write moved the store's generation on; without taking it over, the next Sync would drop
  // the whole cache.
  generation_ = after;
  // Drops this device alone, so the next use decodes it from the store.
  if (reread) devices_.erase(address);
  return true;
}

}  // namespace sim
