/*
 * Turns the text arguments of the control subcommands into records and hands them to the store.
 * The functions that change data check and convert their input first, throwing Failure through
 * Invalid, and call the store to write only once the whole record or batch is built, so bad input
 * leaves nothing half done. Captures, and a punch given without a time, are stamped by the
 * terminal's clock, not the host's. DumpState goes the other way and reads the store's records
 * back into one JSON text.
 */
#include "rurivuruz/sim/control.h"

#include <google/protobuf/util/time_util.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"
#include "rurivuruz/sim/bs2_device.h"
#include "rurivuruz/sim/failure.h"
#include "rurivuruz/sim/password_hash.h"
#include "rurivuruz/sim/plainjson.h"

namespace sim {
namespace {

// Being noreturn, it lets EnumValue end on a call to it without returning a value.
[[noreturn]] void Invalid(const std::string& text) { throw Failure(Code::kInvalidArgument, text); }

// Accepts an optional minus sign and at least one digit: "-5" passes, while "" and "-" alone fail
// because no character is left after the sign. The digits are taken as unsigned char because
// isdigit is undefined for negative values.
bool IsNumber(const std::string& s) {
  const size_t first = !s.empty() && s[0] == '-' ? 1 : 0;
  return first < s.size() &&
         std::all_of(s.begin() + first, s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// An enumeration value by its exact name or by a declared number.
int EnumValue(const google::protobuf::EnumDescriptor* e, const std::string& text) {
  if (const auto* v = e->FindValueByName(text)) return v->number();
  // At most nine characters reach stoi, so the largest value is 999999999, which fits an int and
  // cannot make it throw out of range. Longer text falls through to the error below.
  if (IsNumber(text) && text.size() < 10) {
    if (const auto* v = e->FindValueByNumber(std::stoi(text))) return v->number();
  }
  Invalid("\"" + text + "\" is no value of " + e->name());
}

// Parses the text form back into a JSON value, so that a record nests in the dump as an object and
// not as a quoted string.
nlohmann::json Plain(const google::protobuf::Message& m) { return nlohmann::json::parse(PlainJson(m)); }

}  // namespace

bool SetPersonPassword(Store& store, const std::string& code, const std::string& username,
                       const std::string& password) {
  if (code.empty()) Invalid("code is required");
  if (username.empty()) Invalid("username is required");
  if (password.empty()) Invalid("an empty password would never match; give one");
  // Hashed once, before the edit starts, so both branches below store the same secret and its
  // matching digest.
  const std::string secret = HashPassword(password);
  bool added = false;
  store.EditCredentials(code, Kind::kPassword, true, [&](std::vector<Entry>& list) {
    const auto now = NowSeconds();
    for (Entry& e : list) {
      rmodel::Password p;
      // A record that does not parse counts as no match and stays as it is. A matching one is
      // edited from its parsed form, so its created_at and other fields survive the new password.
      if (p.ParseFromString(e.record) && p.username() == username) {
        p.mutable_updated_at()->set_seconds(now);
        p.set_digest(StoredDigest(secret));
        // Record and secret are replaced together, because the digest inside the record is derived
        // from this secret.
        e = {p.SerializeAsString(), secret};
        return;
      }
    }
    rmodel::Password p;
    p.set_username(username);
    p.mutable_created_at()->set_seconds(now);
    p.mutable_updated_at()->set_seconds(now);
    p.set_digest(StoredDigest(secret));
    list.push_back({p.SerializeAsString(), secret});
    added = true;
  });
  return added;
}

int ParseDriver(const std::string& text) {
  // A declared driver other than BIOSTAR gets past EnumValue and is refused by the next check, so
  // an unknown name and an unsupported driver give different messages.
  const int d = EnumValue(rmodel::Driver_descriptor(), text);
  if (d != rmodel::BIOSTAR) Invalid("driver " + text + " is not supported: only BIOSTAR");
  return d;
}

void QueueFingerprintCapture(Store& store, const TerminalKey& key, const CaptureFingerprint& capture) {
  rmodel::Fingerprint f;
  f.set_algorithm(static_cast<rmodel::Algorithm>(EnumValue(rmodel::Algorithm_descriptor(), capture.algorithm)));
  if (!capture.finger.empty())
    f.set_finger(static_cast<rmodel::Finger>(EnumValue(rmodel::Finger_descriptor(), capture.finger)));
  std::string t = capture.template_bytes;
  if (t.empty()) {
    // What a terminal sends is opaque to everyone but its matcher: random bytes stand for it.
    t.resize(384);
    // RAND_bytes returns 1 on success; any other result means the buffer must not be used as a
    // template.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(t.data()), static_cast<int>(t.size())) != 1) {
      throw Failure(Code::kInternal, "no random bytes for a template");
    }
  }
  // The trailing underscore comes from protobuf, since template is a C++ keyword.
  f.set_template_(t);
  f.mutable_created_at()->set_seconds(store.TerminalNow(key));
  store.QueueFingerprint(key, f);
}

void QueueCardCapture(Store& store, const TerminalKey& key, const CaptureCard& capture) {
  // The number is checked but kept as text, so leading zeros survive: "0077" is stored as given.
  // The empty string needs its own test because all_of is true for no characters.
  if (capture.number.empty() || !std::all_of(capture.number.begin(), capture.number.end(),
                                             [](unsigned char c) { return std::isdigit(c) != 0; })) {
    Invalid("card number \"" + capture.number + "\" must be decimal digits");
  }
  rmodel::Tag t;
  t.set_type(static_cast<rmodel::TagType>(EnumValue(rmodel::TagType_descriptor(), capture.type)));
  t.set_number(capture.number);
  t.set_name(capture.name);
  t.set_status(rmodel::VALID);
  t.mutable_created_at()->set_seconds(store.TerminalNow(key));
  store.QueueCard(key, t);
}

size_t AddPunches(Store& store, const TerminalKey& key, const Punches& punches) {
  if (punches.user == 0) Invalid("user number is required (the terminal user's id, not 0)");
  rmodel::Log base;
  base.set_entity(punches.user);
  base.set_event(static_cast<rmodel::Event>(EnumValue(rmodel::Event_descriptor(), punches.event)));
  base.set_workcode(punches.workcode);
  base.set_details(punches.details);
  // Punches gather here and reach the store in one call at the end, so a bad third time leaves the
  // first two unstored as well.
  std::vector<rmodel::Log> logs;
  if (punches.repeat == 0) Invalid("repeat must be at least 1");
  for (const std::string& when : punches.times) {
    rmodel::Log log = base;
    if (!google::protobuf::util::TimeUtil::FromString(when, log.mutable_ts())) {
      Invalid("time \"" + when + "\" is not RFC 3339 (as 2024-05-01T08:30:00Z)");
    }
    // The terminal stamps a punch by its clock, which counts local wall time.
    const int64_t stamp = rurivuruz::terminals::suprema::bs2::DeviceSeconds(std::chrono::system_clock::time_point(
        std::chrono::seconds(google::protobuf::util::TimeUtil::TimestampToSeconds(log.ts()))));
    // Copies lie one second apart: with repeat 3, a stamp of 1000 gives 1000, 1001 and 1002.
    for (uint32_t i = 0; i < punches.repeat; ++i) {
      logs.push_back(log);
      logs.back().mutable_ts()->set_seconds(stamp + i);
    }
  }
  // As repeat is at least 1 here, an empty list means that no times were given.
  if (logs.empty()) {
    logs.push_back(base);
    logs.back().mutable_ts()->set_seconds(store.TerminalNow(key));
  }
  store.AddLogs(key, logs);
  return logs.size();
}

std::string DumpState(Store& store) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json ids = nlohmann::json::array();
  auto all = store.Identifications();
  // Sorted by code, so the order in the dump does not depend on the order the store returns.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.code() < b.code(); });
  for (const auto& id : all) ids.push_back(Plain(id));
  out["identifications"] = std::move(ids);
  nlohmann::json terminals = nlohmann::json::array();
  for (const TerminalInfo& t : store.Terminals()) {
    nlohmann::json j;
    j["driver"] = t.key.driver;
    j["ip"] = t.key.ip;
    j["port"] = t.key.port;
    j["clock_offset"] = t.clock_offset;
    if (auto state = store.LoadTerminalDevice(t.key)) j["device"] = DumpDevice(DeviceOf(t.key, *state));
    // Each list starts as an empty array, so a terminal with no users shows [] instead of lacking
    // the key.
    j["users"] = nlohmann::json::array();
    for (const auto& u : store.TerminalUsers(t.key)) j["users"].push_back(Plain(u));
    j["workcodes"] = nlohmann::json::array();
    for (const auto& w : store.Workcodes(t.key)) j["workcodes"].push_back(Plain(w));
    j["logs"] = nlohmann::json::array();
    for (const auto& l : store.Logs(t.key, std::nullopt)) j["logs"].push_back(Plain(l));
    j["captures"] = nlohmann::json::array();
    for (const auto& [kind, record] : store.Captures(t.key)) {
      // The kind decides which message the bytes are parsed as: 1 is a fingerprint, and the rest
      // are read as cards.
      if (kind == 1) {
        rmodel::Fingerprint f;
        f.ParseFromString(record);
        j["captures"].push_back({{"fingerprint", Plain(f)}});
      } else {
        rmodel::Tag tag;
        tag.ParseFromString(record);
        j["captures"].push_back({{"card", Plain(tag)}});
      }
    }
    terminals.push_back(std::move(j));
  }
  out["terminals"] = std::move(terminals);
  return out.dump(2);
}

}  // namespace sim
