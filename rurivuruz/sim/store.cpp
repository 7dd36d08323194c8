/*
 * Keeps the simulator's identifications, credentials and terminals, with their users, work codes,
 * logs and queued captures, in one SQLite file. The constructor opens or creates that file and
 * brings its schema up to date before anything else can use it. After that, each public operation
 * opens a Tx, which holds the store's mutex and an SQLite transaction, then runs its SQL through
 * short-lived Stmt objects; a write lasts only if it reaches Commit. The helpers named Locked, and
 * RequireTerminal, open no transaction and count on the caller's. Most records are stored as
 * serialized protobuf messages, with the fields needed for lookup or sorting repeated in columns
 * of their own.
 */
#include "rurivuruz/sim/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>

#include "rurivuruz/sim/failure.h"

namespace sim {
namespace {

// Stamped into the file as user_version once all upgrades have run. A file with a higher number is
// refused on opening, not downgraded.
constexpr int kSchemaVersion = 3;
// The version kSchema makes; the upgrades take a new file on from there.
constexpr int kBaseVersion = 2;

// Foreign keys tie every row of a terminal or an identification to it, so a delete takes
// everything that belongs to it along.
constexpr const char* kSchema = R"sql(
CREATE TABLE identification (
  code TEXT PRIMARY KEY,
  record BLOB NOT NULL
);
CREATE TABLE credential (
  code TEXT NOT NULL REFERENCES identification(code) ON DELETE CASCADE,
  kind INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  record BLOB NOT NULL,
  secret TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (code, kind, pos)
);
CREATE TABLE terminal (
  driver INTEGER NOT NULL,
  ip TEXT NOT NULL,
  port INTEGER NOT NULL,
  clock_offset INTEGER NOT NULL DEFAULT 0,
  device TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (driver, ip, port)
);
CREATE TABLE terminal_user (
  driver INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL,
  id INTEGER NOT NULL,
  record BLOB NOT NULL,
  PRIMARY KEY (driver, ip, port, id),
  FOREIGN KEY (driver, ip, port) REFERENCES terminal(driver, ip, port) ON DELETE CASCADE
);
CREATE TABLE terminal_workcode (
  driver INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL,
  id INTEGER NOT NULL,
  record BLOB NOT NULL,
  PRIMARY KEY (driver, ip, port, id),
  FOREIGN KEY (driver, ip, port) REFERENCES terminal(driver, ip, port) ON DELETE CASCADE
);
CREATE TABLE terminal_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  driver INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL,
  ts_seconds INTEGER NOT NULL,
  ts_nanos INTEGER NOT NULL,
  record BLOB NOT NULL,
  FOREIGN KEY (driver, ip, port) REFERENCES terminal(driver, ip, port) ON DELETE CASCADE
);
CREATE INDEX terminal_log__terminal_ts__INDEX ON terminal_log (driver, ip, port, ts_seconds, ts_nanos);
CREATE TABLE capture (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  driver INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  record BLOB NOT NULL,
  FOREIGN KEY (driver, ip, port) REFERENCES terminal(driver, ip, port) ON DELETE CASCADE
);
)sql";

// From each schema version to the next.
constexpr const char* kUpgrades[] = {
    // 1 to 2: the state a BioStar 2 device keeps beside its users, work codes and log.
    "ALTER TABLE terminal ADD COLUMN device TEXT NOT NULL DEFAULT ''",
    // 2 to 3: a device's users one row each, in the device's order, so that enrolling one
    // writes one row instead of the whole device.
    R"sql(
CREATE TABLE terminal_device_user (
  driver INTEGER NOT NULL, ip TEXT NOT NULL, port INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  id INTEGER NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY (driver, ip, port, pos),
  FOREIGN KEY (driver, ip, port) REFERENCES terminal(driver, ip, port) ON DELETE CASCADE
);
CREATE INDEX terminal_device_user__terminal_id__INDEX ON terminal_device_user (driver, ip, port, id);
INSERT INTO terminal_device_user (driver, ip, port, id, pos, state)
  SELECT t.driver, t.ip, t.port, json_extract(u.value, '$.id'), u.key, u.value
  FROM terminal t, json_each(t.device, '$.users') u WHERE t.device != '';
UPDATE terminal SET device = json_remove(device, '$.users') WHERE device != '';
)sql",
};
// Entry i leads from version i + 1 to i + 2, so reaching version 3 from version 1 takes two
// entries. Raising the version without adding its upgrade stops the build here.
static_assert(std::size(kUpgrades) == kSchemaVersion - 1);

// sqlite3_errmsg describes the latest call on the connection, so this has to run before any other
// call on db replaces the message.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw Failure(Code::kInternal, what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Owns one prepared statement and finalizes it on scope exit. Binding positions count from 1 and
// result columns from 0, as in SQLite itself. Failures throw, so callers chain binds without
// checking them. SQL passed in must be a single statement, since preparing compiles only the
// first; scripts go through Exec.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // The destructor does not run when this throws, but nothing leaks: SQLite sets the statement
    // pointer to null when preparing fails.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) Fail(db, "cannot prepare statement");
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, int64_t v) {
    Check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Stmt& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary that is
    // gone before Step.
    Check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Blob(int i, const std::string& v) {
    // An empty string still has a non-null data pointer, so it is bound as a zero-length blob and
    // not as NULL. A message with no fields set serializes to zero bytes and thus still satisfies
    // the NOT NULL record columns.
    Check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Binds the three key columns at positions first .. first+2.
  Stmt& Key(int first, const TerminalKey& k) {
    // Uses three positions: Key(3, k) fills 3, 4 and 5, and the next free one is 6.
    return Int(first, k.driver).Text(first + 1, k.ip).Int(first + 2, k.port);
  }

  // True while there is a row.
  bool Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Lands here on every other result, including SQLITE_BUSY and broken constraints. The
    // exception then unwinds through the caller's Tx, which rolls back.
    Fail(db_, "cannot run statement");
  }
  void Run() {
    // Rows, if there are any, are dropped; the loop is there to take the statement to its end.
    while (Step()) {
    }
  }

  int64_t GetInt(int col) { return sqlite3_column_int64(s_, col); }
  std::string GetText(int col) {
    // The pointer is fetched before the length because asking for text may convert the value and
    // change its byte count. A NULL column gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p != nullptr ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
  }
  std::string GetBlob(int col) {
    // SQLite returns a null pointer for a zero-length blob too, so an empty message comes back as
    // the empty string it was stored from.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p != nullptr ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, "cannot bind value");
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Turns a stored record back into its message type; bytes that do not parse are reported as an
// internal failure instead of yielding a half-filled message.
template <class T>
T Parse(const std::string& bytes) {
  T m;
  if (!m.ParseFromString(bytes)) throw Failure(Code::kInternal, "stored " + m.GetTypeName() + " is damaged");
  return m;
}

// Terminals never give a password back, so none is kept in clear with a terminal user.
void StripPasswords(rmodel::User& user) {
  // Without this test mutable_credentials would create an empty credentials message in a user that
  // had none. Password entries themselves stay in the list; only their password field is cleared.
  if (!user.has_credentials()) return;
  for (auto& p : *user.mutable_credentials()->mutable_passwords()) p.clear_password();
}

}  // namespace

// Names the terminal in error messages. A driver number the enum does not know is printed as the
// number.
std::string TerminalKey::Text() const {
  const auto* d = rmodel::Driver_descriptor()->FindValueByNumber(driver);
  return (d != nullptr ? d->name() : std::to_string(driver)) + " " + ip + ":" + std::to_string(port);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A transaction on the store's connection; rolled back unless committed. Writers take the
// write lock at BEGIN, so a control subcommand and the server never interleave half-writes;
// readers get one snapshot for all their statements.
class Store::Tx {
 public:
  // The mutex is taken before BEGIN. It is recursive, so a second Tx on the same thread would get
  // past it, but SQLite refuses a BEGIN inside a transaction and the constructor throws. That is
  // why the Locked helpers must not open one.
  explicit Tx(Store& s, bool write = true) : s_(s), lock_(s.mu_) { s_.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  ~Tx() {
    // Also the normal end of a read, which has nothing to commit. The lock_ member is destroyed
    // after this body, so the rollback still runs under the mutex.
    if (!done_) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    // If COMMIT throws, done_ stays false and the destructor rolls back. The counter moves only
    // after success, still under the mutex, and GenerationLocked depends on that.
    s_.Exec("COMMIT");
    done_ = true;
    ++s_.commits_;
  }

 private:
  Store& s_;
  std::lock_guard<std::recursive_mutex> lock_;
  bool done_ = false;
};

Store::Store(const std::filesystem::path& folder) : folder_(folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder_, ec)) {
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw Failure(Code::kInternal, "cannot create data folder " + folder_.string() + ": " + ec.message());
    // Only a folder created here gets owner-only access; one that already existed keeps its
    // permissions.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  } else if (!std::filesystem::is_directory(folder_, ec)) {
    throw Failure(Code::kInvalidArgument, "data folder " + folder_.string() + " is not a folder");
  }
  const std::filesystem::path file = folder_ / "rurivuruz-sim.db";
  // Templates and password hashes live here: the file is the owner's alone from its first byte.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure(Code::kInternal, "cannot open " + file.string() + ": " + std::strerror(errno));
  ::close(fd);
  // NOMUTEX turns off SQLite's own locking of the connection, so the mutex in Tx is what keeps
  // threads apart. The file was created just above, hence no CREATE flag.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // The message belongs to the connection and must be copied before closing. SQLite may hand out
    // a connection even when opening fails, and that one needs closing as well.
    std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw Failure(Code::kInternal, "cannot open " + file.string() + ": " + text);
  }
  // The destructor does not run for a constructor that throws: close the file here then.
  try {
    // Waits up to 10 seconds when another process holds a lock. Set first, so the statements below
    // wait too instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
    // With a write-ahead log, readers keep their snapshot while a writer in another process
    // commits.
    Exec("PRAGMA journal_mode = WAL");
    // A commit per enrolled user is the terminal's own pace; syncing the log at checkpoints
    // only keeps the file whole and spares a disk flush per user (a push of a thousand people
    // waited seconds on them). A power cut may lose the last commits, never the file.
    Exec("PRAGMA synchronous = NORMAL");
    // The setting belongs to the connection, not the file, and SQLite ignores it inside a
    // transaction, so it must come before the Tx below. Without it the ON DELETE CASCADE clauses
    // do nothing.
    Exec("PRAGMA foreign_keys = ON");
    // The write lock is taken before the version is read, so two processes opening a new file
    // together cannot both create the tables: the second waits and then finds the finished
    // version.
    Tx tx(*this);
    Stmt v(db_, "PRAGMA user_version");
    // A file that has never been stamped reports 0, which is taken to mean it has no tables yet.
    int version = v.Step() ? static_cast<int>(v.GetInt(0)) : 0;
    if (version == 0) {
      Exec(kSchema);
      version = kBaseVersion;
    }
    if (version < kSchemaVersion) {
      // A version 1 file runs kUpgrades[0] and then kUpgrades[1]. A new file starts at 2 and runs
      // only kUpgrades[1], because kSchema already has the device column that the first entry
      // adds.
      for (int from = version; from < kSchemaVersion; ++from) Exec(kUpgrades[from - 1]);
      // The number is part of the same transaction as the table changes, so a failed upgrade
      // leaves both the old tables and the old version.
      Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    } else if (version != kSchemaVersion) {
      throw Failure(Code::kFailedPrecondition, file.string() + " has schema version " + std::to_string(version) +
                                                   ", this simulator knows " + std::to_string(kSchemaVersion));
    }
    tx.Commit();
  } catch (...) {
    // By now unwinding has finalized the version statement and rolled back the transaction. The
    // order matters, since sqlite3_close refuses a connection that still has open statements.
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

// Runs every statement in the text, which the schema and upgrade scripts need, and drops any rows.
// The error text is allocated by SQLite and must go back through sqlite3_free.
void Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Failure(Code::kInternal, "sqlite: " + text);
  }
}

// ---- identifications ----

bool Store::IdentificationExistsLocked(const std::string& code) {
  Stmt s(db_, "SELECT 1 FROM identification WHERE code = ?");
  s.Text(1, code);
  return s.Step();
}

// Returns the entries in pos order, so an entry's index is the position it was written at. An
// unknown code gives an empty list, the same as a known one without entries; callers that care
// check existence first.
std::vector<Entry> Store::ReadEntriesLocked(const std::string& code, Kind kind) {
  Stmt s(db_, "SELECT record, secret FROM credential WHERE code = ? AND kind = ? ORDER BY pos");
  s.Text(1, code).Int(2, static_cast<int>(kind));
  std::vector<Entry> out;
  while (s.Step()) out.push_back({s.GetBlob(0), s.GetText(1)});
  return out;
}

// Replaces all entries of one kind and numbers them again from 0: dropping the middle one of three
// leaves positions 0 and 1. Other kinds are untouched. The identification row must exist already,
// or the foreign key rejects the inserts.
void Store::WriteEntriesLocked(const std::string& code, Kind kind, const std::vector<Entry>& entries) {
  Stmt del(db_, "DELETE FROM credential WHERE code = ? AND kind = ?");
  del.Text(1, code).Int(2, static_cast<int>(kind)).Run();
  for (size_t i = 0; i < entries.size(); ++i) {
    Stmt ins(db_, "INSERT INTO credential (code, kind, pos, record, secret) VALUES (?, ?, ?, ?, ?)");
    ins.Text(1, code).Int(2, static_cast<int>(kind)).Int(3, static_cast<int64_t>(i));
    ins.Blob(4, entries[i].record).Text(5, entries[i].secret).Run();
  }
}

// Rebuilds the full message from the identification's record and its credential rows. The code
// comes from the key column, whatever the record holds, and the secret column is not copied into
// the result.
rmodel::Identification Store::AssembleLocked(const std::string& code, const std::string& record) {
  auto id = Parse<rmodel::Identification>(record);
  id.set_code(code);
  auto* creds = id.mutable_credentials();
  for (const Entry& e : ReadEntriesLocked(code, Kind::kFingerprint))
    *creds->add_fingerprints() = Parse<rmodel::Fingerprint>(e.record);
  for (const Entry& e : ReadEntriesLocked(code, Kind::kTag)) *creds->add_tags() = Parse<rmodel::Tag>(e.record);
  for (const Entry& e : ReadEntriesLocked(code, Kind::kPassword))
    *creds->add_passwords() = Parse<rmodel::Password>(e.record);
  return id;
}

// The rows come in no promised order. One read transaction covers the list and the credential
// queries made for each row, so they all show the same state.
std::vector<rmodel::Identification> Store::Identifications() {
  Tx read(*this, false);
  Stmt s(db_, "SELECT code, record FROM identification");
  std::vector<rmodel::Identification> out;
  while (s.Step()) out.push_back(AssembleLocked(s.GetText(0), s.GetBlob(1)));
  return out;
}

std::optional<rmodel::Identification> Store::FindIdentification(const std::string& code) {
  Tx read(*this, false);
  Stmt s(db_, "SELECT record FROM identification WHERE code = ?");
  s.Text(1, code);
  if (!s.Step()) return std::nullopt;
  return AssembleLocked(code, s.GetBlob(0));
}

void Store::PutIdentifications(const std::vector<PreparedIdentification>& list) {
  Tx tx(*this);
  // The whole list is one transaction, so a failure on any item stores none of them. If a code
  // appears twice, the later item wins.
  for (const PreparedIdentification& p : list) {
    // Updates an existing row in place. INSERT OR REPLACE would delete it first and cascade to its
    // credentials.
    Stmt s(db_,
           "INSERT INTO identification (code, record) VALUES (?, ?) ON CONFLICT (code) DO UPDATE SET record = "
           "excluded.record");
    s.Text(1, p.code).Blob(2, p.record).Run();
    // Each kind is rewritten even when its list is empty, so credentials missing from the prepared
    // identification are removed.
    WriteEntriesLocked(p.code, Kind::kFingerprint, p.fingerprints);
    WriteEntriesLocked(p.code, Kind::kTag, p.tags);
    WriteEntriesLocked(p.code, Kind::kPassword, p.passwords);
  }
  tx.Commit();
}

bool Store::DeleteIdentification(const std::string& code) {
  Tx tx(*this);
  Stmt s(db_, "DELETE FROM identification WHERE code = ?");
  s.Text(1, code).Run();
  // Rows removed by a cascade are not counted, so this is true exactly when the identification
  // itself existed.
  bool deleted = sqlite3_changes(db_) > 0;
  tx.Commit();
  return deleted;
}

// Nullopt means there is no such identification; an empty list means it exists but has no entries
// of this kind.
std::optional<std::vector<Entry>> Store::Credentials(const std::string& code, Kind kind) {
  Tx read(*this, false);
  if (!IdentificationExistsLocked(code)) return std::nullopt;
  return ReadEntriesLocked(code, kind);
}

// Reads one kind's entries, lets the callback change them and writes them back under a single
// write lock, so no other change can slip in between. If the callback throws, everything is rolled
// back, including an identification created here. The callback must not call store methods that
// open a transaction of their own.
void Store::EditCredentials(const std::string& code, Kind kind, bool create,
                            const std::function<void(std::vector<Entry>&)>& edit) {
  Tx tx(*this);
  if (!IdentificationExistsLocked(code)) {
    if (!create) throw Failure(Code::kNotFound, "identification " + code + " not found");
    rmodel::Identification empty;
    Stmt s(db_, "INSERT INTO identification (code, record) VALUES (?, ?)");
    s.Text(1, code).Blob(2, empty.SerializeAsString()).Run();
  }
  std::vector<Entry> entries = ReadEntriesLocked(code, kind);
  edit(entries);
  WriteEntriesLocked(code, kind, entries);
  tx.Commit();
}

// ---- terminals ----

void Store::RequireTerminal(const TerminalKey& key) {
  // An unregistered terminal is reported like a device that cannot be reached. Callers that write
  // run this first, so the error appears before the foreign key would reject their insert.
  Stmt s(db_, "SELECT 1 FROM terminal WHERE driver = ? AND ip = ? AND port = ?");
  s.Key(1, key);
  if (!s.Step()) throw Failure(Code::kUnavailable, "terminal " + key.Text() + " does not answer");
}

int64_t Store::ClockOffsetLocked(const TerminalKey& key) {
  Stmt s(db_, "SELECT clock_offset FROM terminal WHERE driver = ? AND ip = ? AND port = ?");
  s.Key(1, key);
  if (!s.Step()) throw Failure(Code::kUnavailable, "terminal " + key.Text() + " does not answer");
  return s.GetInt(0);
}

void Store::AddTerminal(const TerminalKey& key, std::optional<int64_t> clock_offset) {
  Tx tx(*this);
  // Adding a known terminal again keeps its users and logs. Its offset changes only if one is
  // given: with 3600 stored, passing nothing keeps 3600, while passing 0 sets it to 0. The fifth
  // value is the flag that tells these apart.
  Stmt s(db_,
         "INSERT INTO terminal (driver, ip, port, clock_offset) VALUES (?, ?, ?, ?) "
         "ON CONFLICT (driver, ip, port) DO UPDATE SET clock_offset = CASE WHEN ? THEN excluded.clock_offset ELSE "
         "clock_offset END");
  s.Key(1, key).Int(4, clock_offset.value_or(0)).Int(5, clock_offset.has_value() ? 1 : 0).Run();
  tx.Commit();
}

TerminalInfo Store::Terminal(const TerminalKey& key) {
  Tx read(*this, false);
  return {key, ClockOffsetLocked(key)};
}

std::vector<TerminalInfo> Store::Terminals() {
  Tx read(*this, false);
  Stmt s(db_, "SELECT driver, ip, port, clock_offset FROM terminal ORDER BY driver, ip, port");
  std::vector<TerminalInfo> out;
  while (s.Step()) {
    out.push_back({{static_cast<int>(s.GetInt(0)), s.GetText(1), static_cast<uint32_t>(s.GetInt(2))}, s.GetInt(3)});
  }
  return out;
}

// The offset is in seconds and may be negative: 3600 puts the terminal's clock an hour ahead of
// the host's, -60 a minute behind.
int64_t Store::TerminalNow(const TerminalKey& key) {
  Tx read(*this, false);
  return NowSeconds() + ClockOffsetLocked(key);
}

// The timestamp is repeated in columns so that sorting and the filter in Logs can use the index
// without parsing records. The seq that SQLite assigns keeps insertion order among equal
// timestamps.
void Store::AppendLogLocked(const TerminalKey& key, const rmodel::Log& log) {
  Stmt s(db_, "INSERT INTO terminal_log (driver, ip, port, ts_seconds, ts_nanos, record) VALUES (?, ?, ?, ?, ?, ?)");
  s.Key(1, key).Int(4, log.ts().seconds()).Int(5, log.ts().nanos()).Blob(6, log.SerializeAsString()).Run();
}

void Store::PutTerminalUsers(const TerminalKey& key, const std::vector<rmodel::User>& users) {
  Tx tx(*this);
  RequireTerminal(key);
  // Taken by value because the passwords are stripped from the copy. Users already on the terminal
  // but not in the list stay as they are.
  for (rmodel::User user : users) {
    StripPasswords(user);
    Stmt put(db_,
             "INSERT INTO terminal_user (driver, ip, port, id, record) VALUES (?, ?, ?, ?, ?) "
             "ON CONFLICT (driver, ip, port, id) DO UPDATE SET record = excluded.record");
    put.Key(1, key).Int(4, user.id()).Blob(5, user.SerializeAsString()).Run();
  }
  tx.Commit();
}

// Identifies the state of the file as a pair. SQLite's data_version moves when another connection
// commits but not for this connection's own commits, which commits_ counts instead. Values can be
// compared only within one open store, as data_version means nothing across connections.
Generation Store::GenerationLocked() {
  Stmt s(db_, "PRAGMA data_version");
  if (!s.Step()) Fail(db_, "cannot read the data version");
  return {s.GetInt(0), commits_};
}

Generation Store::CurrentGeneration() {
  Tx read(*this, false);
  return GenerationLocked();
}

// Collects the device's state, its users in stored position order and its logs by time, with seq
// breaking ties. Nullopt means the terminal is not registered.
std::optional<TerminalDevice> Store::LoadTerminalDeviceLocked(const TerminalKey& key) {
  Stmt s(db_, "SELECT clock_offset, device FROM terminal WHERE driver = ? AND ip = ? AND port = ?");
  s.Key(1, key);
  if (!s.Step()) return std::nullopt;
  TerminalDevice device{s.GetInt(0), s.GetText(1), {}, {}};
  Stmt users(db_, "SELECT state FROM terminal_device_user WHERE driver = ? AND ip = ? AND port = ? ORDER BY pos");
  users.Key(1, key);
  while (users.Step()) device.users.push_back(users.GetText(0));
  Stmt logs(db_,
            "SELECT record FROM terminal_log WHERE driver = ? AND ip = ? AND port = ? "
            "ORDER BY ts_seconds, ts_nanos, seq");
  logs.Key(1, key);
  while (logs.Step()) device.logs.push_back(Parse<rmodel::Log>(logs.GetBlob(0)));
  return device;
}

std::optional<TerminalDevice> Store::LoadTerminalDevice(const TerminalKey& key, Generation* at) {
  Tx read(*this, false);
  // Read in the same transaction as the device, so the generation describes exactly the state
  // returned. It is filled in even when the terminal is unknown.
  if (at != nullptr) *at = GenerationLocked();
  return LoadTerminalDeviceLocked(key);
}

// Returns only the device text of each terminal, without users or logs; the text is empty where
// none has been stored. Here the generation pointer is required.
std::vector<std::pair<TerminalKey, std::string>> Store::TerminalDeviceStates(Generation* at) {
  Tx read(*this, false);
  *at = GenerationLocked();
  Stmt s(db_, "SELECT driver, ip, port, device FROM terminal ORDER BY driver, ip, port");
  std::vector<std::pair<TerminalKey, std::string>> out;
  while (s.Step()) {
    out.emplace_back(TerminalKey{static_cast<int>(s.GetInt(0)), s.GetText(1), static_cast<uint32_t>(s.GetInt(2))},
                     s.GetText(3));
  }
  return out;
}

// Runs the callback under the write lock and applies the change it returns. An unknown terminal
// gives false and leaves *after unset. Returning no change writes nothing, but the transaction is
// still committed and counted, so the generation moves on regardless.
bool Store::EditTerminalDevice(const TerminalKey& key, const DeviceEdit& edit, Generation* after) {
  Tx tx(*this);
  {
    Stmt s(db_, "SELECT 1 FROM terminal WHERE driver = ? AND ip = ? AND port = ?");
    s.Key(1, key);
    if (!s.Step()) return false;
  }
  // Nobody else commits while this transaction holds the write lock: after the commit the file
  // is what it was plus this change.
  const Generation before = GenerationLocked();
  // The callback gets a loader, not the device, so nothing is read unless it asks. The dereference
  // relies on the existence check above, made in this same transaction. The callback must not open
  // another transaction on the store.
  const std::optional<TerminalDeviceChange> change = edit(before, [&] { return *LoadTerminalDeviceLocked(key); });
  if (change) {
    Stmt s(db_, "UPDATE terminal SET clock_offset = ?, device = ? WHERE driver = ? AND ip = ? AND port = ?");
    s.Int(1, change->clock_offset).Text(2, change->device).Key(3, key).Run();
    // Adds one user row. Without a position, parameter 5 stays unbound and reads as NULL, so
    // COALESCE takes the highest position plus one: after 0, 1 and 4 comes 5. On a terminal
    // without users MAX is NULL as well, and the final 0 applies.
    const auto insert = [&](uint32_t id, const std::string& state, std::optional<int64_t> pos) {
      Stmt put(
          db_,
          "INSERT INTO terminal_device_user (driver, ip, port, id, pos, state) VALUES (?, ?, ?, ?, "
          "COALESCE(?, (SELECT MAX(pos) + 1 FROM terminal_device_user WHERE driver = ? AND ip = ? AND port = ?), 0), "
          "?)");
      put.Key(1, key).Int(4, id);
      if (pos) put.Int(5, *pos);
      put.Key(6, key).Text(9, state).Run();
    };
    // A full list takes precedence and change->users is then not looked at. Old rows go first,
    // since the new ones are numbered from 0 and would collide with them on the primary key.
    if (change->all_users) {
      Stmt del(db_, "DELETE FROM terminal_device_user WHERE driver = ? AND ip = ? AND port = ?");
      del.Key(1, key).Run();
      int64_t pos = 0;
      for (const auto& [id, state] : *change->all_users) insert(id, state, pos++);
    } else {
      // An entry with a state updates or adds that user; one without removes it. Removal leaves a
      // gap in the positions, which does no harm because they serve only for ordering.
      for (const auto& [id, state] : change->users) {
        if (state) {
          Stmt update(db_,
                      "UPDATE terminal_device_user SET state = ? WHERE driver = ? AND ip = ? AND port = ? AND id = ?");
          update.Text(1, *state).Key(2, key).Int(5, id).Run();
          // SQLite counts matched rows even if the state is unchanged, so zero means the id is not
          // there yet. An updated user keeps its place; a new one goes to the end.
          if (sqlite3_changes(db_) == 0) insert(id, *state, std::nullopt);
        } else {
          Stmt del(db_, "DELETE FROM terminal_device_user WHERE driver = ? AND ip = ? AND port = ? AND id = ?");
          del.Key(1, key).Int(4, id).Run();
        }
      }
    }
    // Same choice for logs: a full list replaces the stored ones, otherwise the appended ones are
    // added to them.
    if (change->all_logs) {
      Stmt del(db_, "DELETE FROM terminal_log WHERE driver = ? AND ip = ? AND port = ?");
      del.Key(1, key).Run();
      for (const rmodel::Log& log : *change->all_logs) AppendLogLocked(key, log);
    } else {
      for (const rmodel::Log& log : change->appended) AppendLogLocked(key, log);
    }
  }
  // The commit raises commits_, so the generation is built afterwards: from {7, 4} it becomes {7,
  // 5}. The mutex is still held, so no other thread's commit can be counted in.
  tx.Commit();
  *after = {before.others, commits_};
  return true;
}

std::vector<rmodel::User> Store::TerminalUsers(const TerminalKey& key) {
  Tx read(*this, false);
  RequireTerminal(key);
  Stmt s(db_, "SELECT record FROM terminal_user WHERE driver = ? AND ip = ? AND port = ? ORDER BY id");
  s.Key(1, key);
  std::vector<rmodel::User> out;
  while (s.Step()) out.push_back(Parse<rmodel::User>(s.GetBlob(0)));
  return out;
}

void Store::PutWorkcodes(const TerminalKey& key, const std::vector<rmodel::Workcode>& workcodes) {
  std::set<uint32_t> seen;
  for (const rmodel::Workcode& w : workcodes) {
    // Checked before the transaction, so a bad list never takes the write lock and gets a clear
    // error instead of a primary key failure. With ids 5, 7, 5 the third insert reports false.
    if (!seen.insert(w.id()).second) {
      throw Failure(Code::kInvalidArgument, "work code " + std::to_string(w.id()) + " is given twice");
    }
  }
  Tx tx(*this);
  RequireTerminal(key);
  // The list replaces the terminal's work codes as a whole, so an empty list clears them.
  Stmt del(db_, "DELETE FROM terminal_workcode WHERE driver = ? AND ip = ? AND port = ?");
  del.Key(1, key).Run();
  for (const rmodel::Workcode& w : workcodes) {
    Stmt s(db_, "INSERT INTO terminal_workcode (driver, ip, port, id, record) VALUES (?, ?, ?, ?, ?)");
    s.Key(1, key).Int(4, w.id()).Blob(5, w.SerializeAsString()).Run();
  }
  tx.Commit();
}

std::vector<rmodel::Workcode> Store::Workcodes(const TerminalKey& key) {
  Tx read(*this, false);
  RequireTerminal(key);
  Stmt s(db_, "SELECT record FROM terminal_workcode WHERE driver = ? AND ip = ? AND port = ? ORDER BY id");
  s.Key(1, key);
  std::vector<rmodel::Workcode> out;
  while (s.Step()) out.push_back(Parse<rmodel::Workcode>(s.GetBlob(0)));
  return out;
}

void Store::AddLogs(const TerminalKey& key, const std::vector<rmodel::Log>& logs) {
  Tx tx(*this);
  RequireTerminal(key);
  // Logs are appended without looking for duplicates: the same log given twice is stored twice.
  for (const rmodel::Log& log : logs) AppendLogLocked(key, log);
  tx.Commit();
}

std::vector<rmodel::Log> Store::Logs(const TerminalKey& key, const std::optional<std::pair<int64_t, int32_t>>& since) {
  Tx read(*this, false);
  RequireTerminal(key);
  // Returns logs strictly later than since. For (100, 5), a log at (100, 5) is left out, while
  // (100, 6) and (101, 0) are returned.
  Stmt s(db_,
         "SELECT record FROM terminal_log WHERE driver = ? AND ip = ? AND port = ? "
         "AND (? = 0 OR ts_seconds > ? OR (ts_seconds = ? AND ts_nanos > ?)) "
         "ORDER BY ts_seconds, ts_nanos, seq");
  s.Key(1, key).Int(4, since.has_value() ? 1 : 0);
  // Without since, the flag bound at 4 is 0 and the filter passes every row, so these zeros have
  // no effect.
  const int64_t secs = since ? since->first : 0;
  s.Int(5, secs).Int(6, secs).Int(7, since ? since->second : 0);
  std::vector<rmodel::Log> out;
  while (s.Step()) out.push_back(Parse<rmodel::Log>(s.GetBlob(0)));
  return out;
}

uint32_t Store::ClearLogs(const TerminalKey& key) {
  Tx tx(*this);
  RequireTerminal(key);
  Stmt s(db_, "DELETE FROM terminal_log WHERE driver = ? AND ip = ? AND port = ?");
  s.Key(1, key).Run();
  // Number of logs removed, zero if there were none.
  auto n = static_cast<uint32_t>(sqlite3_changes(db_));
  tx.Commit();
  return n;
}

void Store::QueueFingerprint(const TerminalKey& key, const rmodel::Fingerprint& fp) {
  Tx tx(*this);
  RequireTerminal(key);
  // Kind 1 marks a fingerprint and 2 a card; TakeFingerprint and TakeCard ask for the same
  // numbers, so they must change together.
  Stmt s(db_, "INSERT INTO capture (driver, ip, port, kind, record) VALUES (?, ?, ?, 1, ?)");
  s.Key(1, key).Blob(4, fp.SerializeAsString()).Run();
  tx.Commit();
}

void Store::QueueCard(const TerminalKey& key, const rmodel::Tag& tag) {
  Tx tx(*this);
  RequireTerminal(key);
  Stmt s(db_, "INSERT INTO capture (driver, ip, port, kind, record) VALUES (?, ?, ?, 2, ?)");
  s.Key(1, key).Blob(4, tag.SerializeAsString()).Run();
  tx.Commit();
}

// Removes and returns the oldest queued capture of one kind, leaving the other kind's queue alone.
// It needs a write transaction: the lock keeps two callers from reading the same row before either
// deletes it.
std::optional<std::string> Store::TakeCaptureLocked(const TerminalKey& key, int kind) {
  Stmt s(db_,
         "SELECT seq, record FROM capture WHERE driver = ? AND ip = ? AND port = ? AND kind = ? ORDER BY seq LIMIT 1");
  s.Key(1, key).Int(4, kind);
  if (!s.Step()) return std::nullopt;
  const int64_t seq = s.GetInt(0);
  std::string record = s.GetBlob(1);
  Stmt del(db_, "DELETE FROM capture WHERE seq = ?");
  del.Int(1, seq).Run();
  return record;
}

std::optional<rmodel::Fingerprint> Store::TakeFingerprint(const TerminalKey& key) {
  Tx tx(*this);
  RequireTerminal(key);
  auto record = TakeCaptureLocked(key, 1);
  // Committed before parsing, so a damaged record raises an error once and is gone, instead of
  // blocking the captures queued behind it.
  tx.Commit();
  if (!record) return std::nullopt;
  return Parse<rmodel::Fingerprint>(*record);
}

std::optional<rmodel::Tag> Store::TakeCard(const TerminalKey& key) {
  Tx tx(*this);
  RequireTerminal(key);
  auto record = TakeCaptureLocked(key, 2);
  // Also committed when the queue was empty; nullopt then tells the caller that no card is
  // waiting.
  tx.Commit();
  if (!record) return std::nullopt;
  return Parse<rmodel::Tag>(*record);
}

// Lists the waiting captures without taking them, both kinds together in the order they were
// queued. The records stay serialized, and the kind number tells which message type to parse.
std::vector<std::pair<int, std::string>> Store::Captures(const TerminalKey& key) {
  Tx read(*this, false);
  RequireTerminal(key);
  Stmt s(db_, "SELECT kind, record FROM capture WHERE driver = ? AND ip = ? AND port = ? ORDER BY seq");
  s.Key(1, key);
  std::vector<std::pair<int, std::string>> out;
  while (s.Step()) out.emplace_back(static_cast<int>(s.GetInt(0)), s.GetBlob(1));
  return out;
}

}  // namespace sim
