// The simulator's state: one SQLite file in its data folder. Every call reads and writes the
// file, nothing is cached, so the control subcommands (another process on the same file) and
// the running server always see the same state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Rurivuruz/model/fingerprint.pb.h"
#include "Rurivuruz/model/identification.pb.h"
#include "Rurivuruz/model/log.pb.h"
#include "Rurivuruz/model/tag.pb.h"
#include "Rurivuruz/model/terminal.pb.h"
#include "Rurivuruz/model/user.pb.h"
#include "Rurivuruz/model/workcode.pb.h"

struct sqlite3;

namespace sim {

// The service's model; the product's own "model" namespace (its JSON printer) is another.
namespace rmodel = ::Rurivuruz::model;

// The three credential lists of an identification.
enum class Kind { kFingerprint = 1, kTag = 2, kPassword = 3 };

// One stored credential: the serialized message (a password without its text) and, for a
// password, the PBKDF2 hash of its text (empty: no password was given, it never matches).
struct Entry {
  std::string record;
  std::string secret;
};

// An identification ready to be written: the message without credentials, and its lists.
struct PreparedIdentification {
  std::string code;
  std::string record;
  std::vector<Entry> fingerprints, tags, passwords;
};

// A terminal's key. Only BIOSTAR terminals exist; the driver is part of the key all the same.
struct TerminalKey {
  int driver = 0;
  std::string ip;
  uint32_t port = 0;
  std::string Text() const;  // "BIOSTAR 10.0.0.5:51211"
};

struct TerminalInfo {
  TerminalKey key;
  int64_t clock_offset = 0;  // seconds between the terminal's clock and the real one
};

// What a terminal's device keeps beside the users as they were sent and its work codes: its
// clock, its small state as text of the device's own (empty for a terminal just added), its
// users one text each in the device's order, and its log in time order.
struct TerminalDevice {
  int64_t clock_offset = 0;
  std::string device;
  std::vector<std::string> users;
  std::vector<rmodel::Log> logs;
};

// A change to a device's stored state: its clock and small state always; its users and log
// as far as given, so that enrolling one user writes one user.
struct TerminalDeviceChange {
  int64_t clock_offset = 0;
  std::string device;
  // Users written (a text) or removed (none), by number; a user new to the device goes last.
  std::vector<std::pair<uint32_t, std::optional<std::string>>> users;
  // When set, the device's users are these, in this order (users is then not used).
  std::optional<std::vector<std::pair<uint32_t, std::string>>> all_users;
  // When set, the log is this; else appended goes after what is stored.
  std::optional<std::vector<rmodel::Log>> all_logs;
  std::vector<rmodel::Log> appended;
};

// Changes with every commit to the file, by this store or by any other connection, so that a
// holder of decoded state knows whether it still holds what the file does.
struct Generation {
  int64_t others = 0;  // SQLite's data_version
  uint64_t own = 0;    // this store's commits
  friend bool operator==(const Generation&, const Generation&) = default;
};

class Store {
 public:
  // Opens the data folder, creating it (mode 0700) and its database when missing.
  explicit Store(const std::filesystem::path& folder);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The only folder SaveImage2File writes into.
  std::filesystem::path FilesFolder() const { return folder_ / "files"; }

  // Identifications, with their credentials; password texts are never part of them.
  std::vector<rmodel::Identification> Identifications();
  std::optional<rmodel::Identification> FindIdentification(const std::string& code);
  // Creates or overwrites each one, its credential lists replaced; all or none.
  void PutIdentifications(const std::vector<PreparedIdentification>& list);
  bool DeleteIdentification(const std::string& code);

  // The entries of one list; nullopt when the identification does not exist.
  std::optional<std::vector<Entry>> Credentials(const std::string& code, Kind kind);
  // Runs edit on one list inside a write transaction and stores what it leaves. A missing
  // identification is created when create is set, else it fails with NOT_FOUND. What edit
  // throws rolls the change back.
  void EditCredentials(const std::string& code, Kind kind, bool create,
                       const std::function<void(std::vector<Entry>&)>& edit);

  // Terminals. Each call on a terminal that was never added fails with UNAVAILABLE, as a
  // terminal that does not answer.
  void AddTerminal(const TerminalKey& key, std::optional<int64_t> clock_offset);
  TerminalInfo Terminal(const TerminalKey& key);
  std::vector<TerminalInfo> Terminals();
  // Keeps the users as they were sent, by their number, without password texts; the device's
  // own log records the enrolment.
  void PutTerminalUsers(const TerminalKey& key, const std::vector<rmodel::User>& users);
  // A terminal's device state; none for a terminal never added. at, when given, gets the
  // generation the state was read at.
  std::optional<TerminalDevice> LoadTerminalDevice(const TerminalKey& key, Generation* at = nullptr);
  // Every terminal's small device state (without users and log), and the generation it was
  // read at.
  std::vector<std::pair<TerminalKey, std::string>> TerminalDeviceStates(Generation* at);
  Generation CurrentGeneration();
  // Runs edit in one write transaction: it gets the generation before it and a reader of the
  // stored state, and answers the change to keep (none: nothing changes). What it throws rolls
  // back. False for a terminal never added; else *after is the generation once it committed.
  using DeviceEdit = std::function<std::optional<TerminalDeviceChange>(const Generation& before,
                                                                       const std::function<TerminalDevice()>& load)>;
  bool EditTerminalDevice(const TerminalKey& key, const DeviceEdit& edit, Generation* after);
  std::vector<rmodel::User> TerminalUsers(const TerminalKey& key);
  void PutWorkcodes(const TerminalKey& key, const std::vector<rmodel::Workcode>& workcodes);
  std::vector<rmodel::Workcode> Workcodes(const TerminalKey& key);
  // The terminal's clock now.
  int64_t TerminalNow(const TerminalKey& key);
  void AddLogs(const TerminalKey& key, const std::vector<rmodel::Log>& logs);
  // Logs strictly after since (all without since), in time order.
  std::vector<rmodel::Log> Logs(const TerminalKey& key, const std::optional<std::pair<int64_t, int32_t>>& since);
  uint32_t ClearLogs(const TerminalKey& key);
  // Captures wait in a queue per terminal, oldest first.
  void QueueFingerprint(const TerminalKey& key, const rmodel::Fingerprint& fp);
  void QueueCard(const TerminalKey& key, const rmodel::Tag& tag);
  std::optional<rmodel::Fingerprint> TakeFingerprint(const TerminalKey& key);
  std::optional<rmodel::Tag> TakeCard(const TerminalKey& key);
  // The queued captures of a terminal, for the state dump: kind 1 fingerprint, 2 card.
  std::vector<std::pair<int, std::string>> Captures(const TerminalKey& key);

 private:
  class Tx;
  void Exec(const char* sql);
  void RequireTerminal(const TerminalKey& key);
  int64_t ClockOffsetLocked(const TerminalKey& key);
  std::optional<TerminalDevice> LoadTerminalDeviceLocked(const TerminalKey& key);
  Generation GenerationLocked();
  void AppendLogLocked(const TerminalKey& key, const rmodel::Log& log);
  std::optional<std::string> TakeCaptureLocked(const TerminalKey& key, int kind);
  std::vector<Entry> ReadEntriesLocked(const std::string& code, Kind kind);
  void WriteEntriesLocked(const std::string& code, Kind kind, const std::vector<Entry>& entries);
  bool IdentificationExistsLocked(const std::string& code);
  rmodel::Identification AssembleLocked(const std::string& code, const std::string& record);

  std::filesystem::path folder_;
  sqlite3* db_ = nullptr;
  // One connection serves every thread of the server; a call holds it for its transaction.
  std::recursive_mutex mu_;
  uint64_t commits_ = 0;
};

// The real time, whole seconds since the epoch.
int64_t NowSeconds();

}  // namespace sim
