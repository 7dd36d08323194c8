// Opening SQLite files, their errors and the statements their connections keep.
#include "datastore/sqlitefile.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "datastore/bound.h"
#include "datastore/connection.h"

namespace datastore::detail {

namespace {

bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// A kept statement for `sql`, or one prepared now; null with an error for a text that is not
// exactly one statement.
Result<sqlite3_stmt*> prepare_one(sqlite3* db, SqliteStatements& kept, std::string_view sql) {
  // A kept statement was checked to be a single one when it was first prepared.
  if (sqlite3_stmt* st = kept.Take(sql)) return st;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  if (!st) return fail(ErrorKind::Argument, "empty statement");
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (!only_blanks(rest)) {
    // Comments alone prepare to no statement; anything else is a second statement.
    sqlite3_stmt* second = nullptr;
    const int rc2 = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &second, nullptr);
    sqlite3_finalize(second);
    if (rc2 != SQLITE_OK || second) {
      sqlite3_finalize(st);
      return fail(ErrorKind::Argument, "more than one statement in one prepare; use exec_script for scripts");
    }
  }
  return st;
}

}  // namespace

Error sqlite_error(sqlite3* db, int rc, std::string_view context) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  const int code = (rc & 0xff) == (ext & 0xff) ? ext : rc;
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: kind = ErrorKind::Unique; break;
    case SQLITE_CONSTRAINT_FOREIGNKEY: kind = ErrorKind::ForeignKey; break;
    default:
      switch (code & 0xff) {
        case SQLITE_CONSTRAINT: kind = ErrorKind::Constraint; break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: kind = ErrorKind::Busy; break;
        case SQLITE_CANTOPEN:
        case SQLITE_NOTADB: kind = ErrorKind::Connection; break;
        case SQLITE_FULL: kind = ErrorKind::Full; break;
        case SQLITE_RANGE:
        case SQLITE_TOOBIG: kind = ErrorKind::Argument; break;
        default: break;
      }
  }
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += kind == ErrorKind::Full ? std::string(kFull) : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error e = MakeError(kind, std::move(text), code);
  // A write's statement that found no room: SQLite takes back the statement, and its write
  // answers as failed, so nothing of it stays.
  if (kind == ErrorKind::Full && Writing()) e = NotStored(std::move(e));
  Faults::Note(e);
  return e;
}

Status exec_on(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    if (msg && !e.Is(ErrorKind::Full)) e.text = msg;
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

namespace {

// A connection that finds a new file being set up by another process is answered SQLITE_BUSY by
// the switch to WAL without SQLite's busy handler (both hold the file's read lock), so it waits
// here instead, as long as the handler would.
Status switch_to_wal(sqlite3* db, std::chrono::milliseconds busy) {
  const auto until = std::chrono::steady_clock::now() + busy;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    Status s = exec_on(db, "PRAGMA journal_mode = WAL;");
    if (s || !s.error().Is(ErrorKind::Busy) || std::chrono::steady_clock::now() + pause >= until) return s;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

Result<sqlite3*> open_file(const FileSetup& setup) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(setup.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc, "cannot open \"" + setup.path + "\"");
    e.kind = ErrorKind::Connection;
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(setup.busy.count()));
  // Foreign keys are off by default in SQLite and are set per connection; WAL lets readers
  // run beside the one writer. A negative cache size is KiB rather than pages, whatever the
  // page size.
  std::string pragmas = "PRAGMA foreign_keys = ON;";
  if (setup.cache_kib > 0) pragmas += " PRAGMA cache_size = -" + std::to_string(setup.cache_kib) + ";";
  Status s = exec_on(db, pragmas);
  if (s) s = switch_to_wal(db, setup.busy);
  if (!s) {
    sqlite3_close_v2(db);
    return fail(std::move(s.error()).Wrap("cannot set up \"" + setup.path + "\""));
  }
  return db;
}

void sqlite_ready_again(sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}
void sqlite_finalize(sqlite3_stmt* st) { sqlite3_finalize(st); }

Result<sqlite3_stmt*> prepare_current(sqlite3* db, SqliteStatements& kept, std::string_view sql) {
  auto st = prepare_one(db, kept, sql);
  if (st || st.error().kind == ErrorKind::Argument) return st;
  if (!exec_on(db, "SELECT count(*) FROM sqlite_schema")) return st;
  return prepare_one(db, kept, sql);
}

std::string file_name(const ConnectParams& params) {
  const std::string& path = params.path;
  return path.starts_with("file:") ? "./" + path : path;
}

}  // namespace datastore::detail
