/*
 * Keeps in database tables what runs over the log need to go on where an earlier one stopped: a
 * mark per file path and, per run name, a cursor, the noted keys, the log ranges to wait for and
 * the logs already written. The functions share no memory, only these tables. In a waiting range
 * the sign of last_id is state: positive stands, negative is taken by a run. ClaimErpWaits takes,
 * NoteErpEdit and AddErpWaits make a range stand again, and DropErpWaits deletes only what is
 * still taken. No function opens a transaction, so grouping calls into one is the caller's part.
 */
#include "datastore/erpfile.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Rurove/model/entity.pb.h"
#include "datastore/error.h"
#include "datastore/logwriting.h"

namespace datastore {
namespace {

// Ids bound per statement, well below either dialect's limit of parameters.
constexpr std::size_t kChunk = 500;

// `group` `n` times, joined by ", ".
std::string Placeholders(std::size_t n, std::string_view group) {
  // Three times "?" gives "?, ?, ?", and twice "(?, ?)" gives "(?, ?), (?, ?)". For n = 0 the text
  // is empty, which leaves no valid list; the chunk loops below never ask for that, as they run
  // only while ids remain.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += group;
  }
  return out;
}

// Writes the row of `table` whose first column, its key, holds the first of `values`, the other
// columns taking the others.
Status upsert(Executor& db, std::string_view table, std::initializer_list<std::string_view> columns,
              std::vector<Value> values) {
  // Table and column names go into the SQL as they are, so they must be fixed names from the code;
  // only the values are bound, in the order of the columns. At least two columns are needed, or
  // nothing would follow SET.
  std::string names, updates;
  for (std::string_view c : columns) {
    if (!names.empty()) names += ", ";
    names += c;
    // The key column finds the row and is not updated. For erp_cursor with name and log_id,
    // SQLite's update part becomes "log_id = excluded.log_id".
    if (c == *columns.begin()) continue;
    if (!updates.empty()) updates += ", ";
    updates += std::string(c) + (db.dialect() == Dialect::SQLite ? " = excluded." + std::string(c)
                                                                 : " = VALUES(" + std::string(c) + ")");
  }
  std::string sql =
      "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + Placeholders(columns.size(), "?") + ") ";
  // SQLite needs a unique key on exactly the column named here; MariaDB takes a clash on any
  // unique key of the table as the row to update.
  sql += db.dialect() == Dialect::SQLite ? "ON CONFLICT (" + std::string(*columns.begin()) + ") DO UPDATE SET "
                                         : "ON DUPLICATE KEY UPDATE ";
  auto written = db.Exec(sql + updates, values);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

Result<std::optional<ErpFileMark>> GetErpFileMark(Executor& db, std::string_view path) {
  auto row = db.QueryRow("SELECT identity, length, pending FROM erp_file WHERE path = ?", {Value(path)});
  if (!row) {
    // A path without a row was never marked. That is an empty answer, not a failure, so the caller
    // can tell a new file from a database error.
    if (row.error().kind == ErrorKind::NoRows) return std::nullopt;
    return WrapError(row, "cannot get the ERP file's mark");
  }
  auto identity = row->required<std::string>("identity");
  if (!identity) return WrapError(identity, "cannot get the ERP file's mark");
  auto length = row->required<std::int64_t>("length");
  if (!length) return WrapError(length, "cannot get the ERP file's mark");
  auto pending = row->required<bool>("pending");
  if (!pending) return WrapError(pending, "cannot get the ERP file's mark");
  return ErpFileMark{std::move(*identity), *length, *pending};
}

Status SetErpFileMark(Executor& db, std::string_view path, const ErpFileMark& mark) {
  auto written = upsert(db, "erp_file", {"path", "identity", "length", "pending"},
                        {Value(path), Value(mark.identity), Value(mark.length), Value(mark.pending)});
  if (!written) return WrapError(written, "cannot write the ERP file's mark");
  return {};
}

Result<ErpCursor> GetErpCursor(Executor& db, std::string_view name) {
  auto row = db.QueryRow("SELECT log_id FROM erp_cursor WHERE name = ?", {Value(name)});
  if (!row) {
    // A name without a row gets the default cursor, so a first run needs nothing written
    // beforehand.
    if (row.error().kind == ErrorKind::NoRows) return ErpCursor{};
    return WrapError(row, "cannot get where the ERP runs stand");
  }
  auto id = row->required<std::int64_t>("log_id");
  if (!id) return WrapError(id, "cannot get where the ERP runs stand");
  return ErpCursor{static_cast<std::uint32_t>(*id)};
}

// The row written here also enrols the name for edits: NoteErpEdit adds its waits for the names
// found in erp_cursor, so a name without a cursor gets none.
Status SetErpCursorLog(Executor& db, std::string_view name, std::uint32_t log) {
  auto written = upsert(db, "erp_cursor", {"name", "log_id"}, {Value(name), Value(log)});
  if (!written) return WrapError(written, "cannot write where the ERP runs stand");
  return {};
}

namespace {

constexpr std::string_view kKeysText = "cannot get the records the ERP runs saw";

Result<std::vector<ErpKey>> readKeys(Executor& db, std::string_view sql, std::span<const Value> args) {
  auto rows = db.Query(sql, args);
  if (!rows) return WrapError(rows, kKeysText);
  std::vector<ErpKey> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto kind = row.required<std::string>("kind");
    if (!kind) return WrapError(kind, kKeysText);
    auto code = row.required<std::string>("code");
    if (!code) return WrapError(code, kKeysText);
    auto id = row.required<std::int64_t>("row_id");
    if (!id) return WrapError(id, kKeysText);
    out.push_back({std::move(*kind), std::move(*code), *id});
  }
  // The stored keys and the current ones both pass through here and are put in ErpKey's own order,
  // whatever order or collation the database used, so the two lists can be compared side by side.
  std::sort(out.begin(), out.end());
  return out;
}

// number → code of the rows `sql` (ending in "IN (") selects for `numbers`, a chunk at a time.
Result<std::unordered_map<std::uint32_t, std::string>> codesByNumber(Executor& db, std::string_view sql,
                                                                     std::vector<Value> first,
                                                                     std::span<const std::uint32_t> numbers,
                                                                     std::string_view text) {
  // Repeated numbers are bound once. 1200 distinct numbers take three queries, of 500, 500 and
  // 200; an empty input runs none and gives an empty map.
  std::vector<std::uint32_t> distinct(numbers.begin(), numbers.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::unordered_map<std::uint32_t, std::string> out;
  for (std::size_t at = 0; at < distinct.size(); at += kChunk) {
    const auto chunk = std::span<const std::uint32_t>(distinct).subspan(at, std::min(kChunk, distinct.size() - at));
    // The leading parameters are copied afresh for every chunk, because their placeholders stand
    // before the IN list in each statement.
    std::vector<Value> args = first;
    for (std::uint32_t n : chunk) args.emplace_back(n);
    auto rows = db.Query(std::string(sql) + Placeholders(chunk.size(), "?") + ")", args);
    if (!rows) return WrapError(rows, text);
    for (const Row& row : *rows) {
      auto number = row.required<std::int64_t>("number");
      if (!number) return WrapError(number, text);
      auto code = row.required<std::string>("code");
      if (!code) return WrapError(code, text);
      // A number without a matching row is simply missing from the map, so callers must look it up
      // rather than expect an entry. Should two rows share a number, the one read last stays.
      out[static_cast<std::uint32_t>(*number)] = std::move(*code);
    }
  }
  return out;
}

}  // namespace

// A number that belongs to an entity of another sync source, or to one that is not a person, is
// left out of the map without an error.
Result<std::unordered_map<std::uint32_t, std::string>> GetErpPersonCodes(Executor& db,
                                                                         std::span<const std::uint32_t> numbers) {
  // As the person list reads them: an identity record of a person's type.
  return codesByNumber(db,
                       "SELECT entity.number AS number, entity.code AS code FROM entity INNER JOIN identity ON "
                       "identity.id = entity.id WHERE identity.type = 1 AND entity.sync = ? AND entity.number IN (",
                       {Value(std::int64_t{Rurove::model::SYNC_SAP})}, numbers, "cannot get the persons of the logs");
}

Result<std::unordered_map<std::uint32_t, std::string>> GetWorkcodeCodes(Executor& db,
                                                                        std::span<const std::uint32_t> numbers) {
  return codesByNumber(db, "SELECT number, code FROM workcode WHERE number IN (", {}, numbers,
                       "cannot get the work codes of the logs");
}

// Lists the persons, devices and work codes as they are now, in the shape GetErpKeys returns the
// noted ones. The bound on persons is exclusive: with persons_below = 1000, number 999 is listed
// and 1000 is not. Devices and work codes are not bounded.
Result<std::vector<ErpKey>> GetErpKeysNow(Executor& db, std::uint32_t persons_below) {
  // The numbers as text on both dialects, as the noted keys hold them.
  const std::string number = db.dialect() == Dialect::SQLite ? "CAST(%s AS TEXT)" : "CAST(%s AS CHAR)";
  auto text = [&](std::string_view column) {
    // Fills the column into the cast, so "entity.number" on SQLite gives "CAST(entity.number AS
    // TEXT)". Both patterns must keep their %s, as the result of find is used unchecked.
    std::string out = number;
    out.replace(out.find("%s"), 2, column);
    return out;
  };
  // The kind column keeps equal codes apart: person 7 and work code 7 are two keys. Only the first
  // of the three selects has placeholders, so the arguments are the sync source and then the
  // bound.
  const std::string sql = "SELECT 'person' AS kind, " + text("entity.number") +
                          " AS code, entity.id AS row_id FROM entity INNER JOIN identity ON identity.id = entity.id "
                          "WHERE entity.sync = ? AND entity.number < ? AND identity.type = 1 "
                          "UNION ALL SELECT 'device' AS kind, code, id AS row_id FROM device "
                          "UNION ALL SELECT 'workcode' AS kind, " +
                          text("number") + " AS code, id AS row_id FROM workcode";
  const Value args[] = {Value(std::int64_t{Rurove::model::SYNC_SAP}), Value(persons_below)};
  return readKeys(db, sql, args);
}

Result<std::vector<ErpKey>> GetErpKeys(Executor& db, std::string_view name) {
  const Value args[] = {Value(name)};
  return readKeys(db, "SELECT kind, code, row_id FROM erp_key WHERE name = ?", args);
}

Status SetErpKeys(Executor& db, std::string_view name, std::span<const ErpKey> add, std::span<const ErpKey> drop) {
  constexpr std::string_view text = "cannot note the records the ERP runs saw";
  // Drops run before adds, so a key in both lists ends up noted. The row id is part of the match:
  // when code 12 moves from row 5 to row 9, the old key is dropped and the new one added without
  // touching each other.
  for (const ErpKey& k : drop) {
    auto gone = db.Exec("DELETE FROM erp_key WHERE name = ? AND kind = ? AND code = ? AND row_id = ?",
                        {Value(name), Value(k.kind), Value(k.code), Value(k.row)});
    if (!gone) return WrapError(gone, text);
  }
  // A key that clashes with one already noted is passed over instead of failing, so the same
  // additions can be sent again.
  const char* insert = db.dialect() == Dialect::SQLite ? "INSERT OR IGNORE INTO erp_key" : "INSERT IGNORE INTO erp_key";
  for (const ErpKey& k : add) {
    auto noted = db.Exec(std::string(insert) + " (name, kind, code, row_id) VALUES (?, ?, ?, ?)",
                         {Value(name), Value(k.kind), Value(k.code), Value(k.row)});
    if (!noted) return WrapError(noted, text);
  }
  return {};
}

Result<std::vector<std::uint32_t>> GetLogIdsAfter(Executor& db, std::uint32_t after, std::size_t limit) {
  // The bound is exclusive, so the last id returned is the next `after`. With rows 41, 42, 45 and
  // 46, after = 40 and limit = 3 give 41, 42, 45, and the next call starts from 45. The gap at 43
  // and 44 does not tell whether those ids may still be committed; GetOpenLogRanges is there for
  // that.
  auto rows = db.Query("SELECT id FROM log WHERE id > ? ORDER BY id LIMIT ?", {Value(after), Value(limit)});
  if (!rows) return WrapError(rows, "cannot get the ids of the new logs");
  std::vector<std::uint32_t> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto id = row.required<std::int64_t>("id");
    if (!id) return WrapError(id, "cannot get the ids of the new logs");
    out.push_back(static_cast<std::uint32_t>(*id));
  }
  return out;
}

// Picks the ranges in which logs may still appear, by two tests: first the range's mark against
// the oldest write still noted, then, on MariaDB, a locking read for the ranges the first test did
// not settle. SQLite has no such read, so there the marks alone decide, and the answer keeps the
// order of the input.
Result<std::vector<LogRange>> GetOpenLogRanges(Executor& db, std::span<const LogRange> ranges) {
  std::vector<LogRange> open;
  // Those held by a write of logs that another node may still commit there.
  std::vector<LogRange> unmarked;
  if (std::ranges::any_of(ranges, [](const LogRange& r) { return r.mark != 0; })) {
    auto oldest = OldestLogWriting(db);
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    // An oldest of 0 holds no range open. With an oldest of 7, a range marked 9 is open, since 7
    // <= 9; one marked 5 goes to `unmarked` with those that have no mark, to be tested by lock.
    for (const LogRange& r : ranges) (r.mark != 0 && *oldest != 0 && *oldest <= r.mark ? open : unmarked).push_back(r);
    // From here `ranges` views the local vector, which must not change any more. Ranges already
    // found open are not in it, so none is listed twice.
    ranges = unmarked;
  }
  if (db.dialect() == Dialect::SQLite) return open;
  // A locking read of a row that an open transaction inserted waits for that transaction; asked
  // not to wait, it fails at once. Committed rows and ids that hold nothing read without a wait.
  auto locked = [&db](std::span<const LogRange> some) -> Result<bool> {
    // `some` must not be empty, or the WHERE clause would have no condition. Both ends of a range
    // are included, and each range binds two values, so a full chunk binds 1000.
    std::vector<Value> args;
    std::string where;
    for (const LogRange& r : some) {
      if (!where.empty()) where += " OR ";
      where += "id BETWEEN ? AND ?";
      args.emplace_back(r.first);
      args.emplace_back(r.last);
    }
    auto read = db.Query("SELECT id FROM log WHERE " + where + " LOCK IN SHARE MODE NOWAIT", args);
    // The rows themselves do not matter, only whether the read got through: success means no lock
    // in these ranges, Busy means at least one.
    if (read) return false;
    if (read.error().kind == ErrorKind::Busy) return true;
    return WrapError(read, "cannot ask which logs are still being written");
  };
  for (std::size_t at = 0; at < ranges.size(); at += kChunk) {
    const auto chunk = ranges.subspan(at, std::min(kChunk, ranges.size() - at));
    auto any = locked(chunk);
    if (!any) return std::unexpected(std::move(any.error()));
    // One read clears a whole chunk in the usual case, and only a chunk with a lock is asked again
    // range by range. For 1200 ranges with one locked in the second chunk that makes 3 + 500 reads
    // instead of 1200.
    if (!*any) continue;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // A chunk of one range has its answer already. Otherwise a transaction may end between the
      // two reads, and then its range is rightly not listed.
      auto one = chunk.size() == 1 ? any : locked(chunk.subspan(i, 1));
      if (!one) return std::unexpected(std::move(one.error()));
      if (*one) open.push_back(chunk[i]);
    }
  }
  // Ranges found by mark came first and those found by lock after them; sorting merges the two
  // groups by first id.
  std::ranges::sort(open, {}, &LogRange::first);
  return open;
}

// Standing and taken ranges are returned alike, so those a run had claimed when it stopped come
// back to the next run instead of being lost.
Result<std::vector<LogRange>> GetErpWaits(Executor& db, std::string_view name) {
  constexpr std::string_view text = "cannot get the logs the ERP runs wait for";
  // A range a run has taken holds its last id negated (ClaimErpWaits): the same range.
  auto rows =
      db.Query("SELECT first_id, ABS(last_id) AS last_id, mark_id FROM erp_wait WHERE name = ? ORDER BY first_id",
               {Value(name)});
  if (!rows) return WrapError(rows, text);
  std::vector<LogRange> out;
  for (const Row& row : *rows) {
    auto first = row.required<std::int64_t>("first_id");
    if (!first) return WrapError(first, text);
    auto last = row.required<std::int64_t>("last_id");
    if (!last) return WrapError(last, text);
    auto mark = row.required<std::int64_t>("mark_id");
    if (!mark) return WrapError(mark, text);
    out.push_back(
        {static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last), static_cast<std::uint64_t>(*mark)});
  }
  return out;
}

Status AddErpWaits(Executor& db, std::string_view name, std::span<const LogRange> ranges) {
  // A range noted where one starts already (a run stopped before its cursor moved, an edited log)
  // keeps the one row, standing, over both ranges and up to the newer mark.
  const std::string sql =
      db.dialect() == Dialect::SQLite
          ? "INSERT INTO erp_wait (name, first_id, last_id, mark_id) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (name, first_id) DO UPDATE SET last_id = max(abs(last_id), excluded.last_id), "
            "mark_id = max(mark_id, excluded.mark_id)"
          : "INSERT INTO erp_wait (name, first_id, last_id, mark_id) VALUES (?, ?, ?, ?) "
            "ON DUPLICATE KEY UPDATE last_id = GREATEST(ABS(erp_wait.last_id), VALUES(last_id)), "
            "mark_id = GREATEST(erp_wait.mark_id, VALUES(mark_id))";
  // Say a run has taken 10 to 20 with mark 5, stored as 10 and -20. Adding 10 to 15 with mark 8
  // leaves one row, 10 to 20 with mark 8, positive again. Only the first id is compared, so ranges
  // that overlap but start elsewhere stay separate rows.
  for (const LogRange& r : ranges) {
    auto noted = db.Exec(sql, {Value(name), Value(r.first), Value(r.last), Value(r.mark)});
    if (!noted) return WrapError(noted, "cannot note the logs the ERP runs wait for");
  }
  return {};
}

Status NoteErpEdit(Executor& db, std::uint32_t log) {
  // The one log as a range the runs wait for: a committed row ends the wait at the first read. A
  // range starting at the log that a run has taken stands again, whole, so that the run, which may
  // have read the row before this edit, leaves it to the next one.
  const std::string sql =
      db.dialect() == Dialect::SQLite
          ? "INSERT INTO erp_wait (name, first_id, last_id) SELECT name, ?, ? FROM erp_cursor WHERE true "
            "ON CONFLICT (name, first_id) DO UPDATE SET last_id = abs(last_id)"
          : "INSERT INTO erp_wait (name, first_id, last_id) SELECT name, ?, ? FROM erp_cursor "
            "ON DUPLICATE KEY UPDATE last_id = ABS(erp_wait.last_id)";
  // The select yields one row per name with a cursor, so two names and log 30 give two rows, each
  // 30 to 30. Where 30 to 34 was taken, stored as -34, it becomes 34 again and is not cut down to
  // 30. An edit of log 32 inside that range gets its own row, 32 to 32, which survives when the
  // run drops the range starting at 30.
  auto noted = db.Exec(sql, {Value(log), Value(log)});
  if (!noted) return WrapError(noted, "cannot note the edited log for the ERP runs");
  return {};
}

// To be called before the run reads the log rows: an edit made after the claim turns the sign back
// and so outlives DropErpWaits, while one made between an earlier read and the claim would be
// dropped unseen.
Status ClaimErpWaits(Executor& db, std::string_view name) {
  // The test for a positive last id lets the claim be repeated: without it a range left at -20 by
  // a stopped run would turn back to 20 and count as standing.
  auto taken = db.Exec("UPDATE erp_wait SET last_id = -last_id WHERE name = ? AND last_id > 0", {Value(name)});
  if (!taken) return WrapError(taken, "cannot note the logs the ERP runs wait for");
  return {};
}

Status DropErpWaits(Executor& db, std::string_view name, std::span<const LogRange> ranges) {
  for (const LogRange& range : ranges) {
    // Only while still taken: an edit since made it stand again.
    auto gone = db.Exec("DELETE FROM erp_wait WHERE name = ? AND first_id = ? AND last_id < 0",
                        {Value(name), Value(range.first)});
    if (!gone) return WrapError(gone, "cannot note the logs the ERP runs wait for");
  }
  return {};
}

Result<std::unordered_set<std::uint32_t>> GetErpFileLogs(Executor& db, std::string_view name,
                                                         std::span<const std::uint32_t> logs) {
  // Returns those of `logs` already noted under this name; what is missing from the set is still
  // to be written. Repeated ids are not removed first but fall together in the set, and an empty
  // input asks nothing.
  std::unordered_set<std::uint32_t> out;
  for (std::size_t at = 0; at < logs.size(); at += kChunk) {
    const auto chunk = logs.subspan(at, std::min(kChunk, logs.size() - at));
    std::vector<Value> args{Value(name)};
    for (std::uint32_t id : chunk) args.emplace_back(id);
    auto rows = db.Query(
        "SELECT log_id FROM erp_log WHERE name = ? AND log_id IN (" + Placeholders(chunk.size(), "?") + ")", args);
    if (!rows) return WrapError(rows, "cannot get the logs written to the ERP file");
    for (const Row& row : *rows) {
      auto id = row.required<std::int64_t>("log_id");
      if (!id) return WrapError(id, "cannot get the logs written to the ERP file");
      out.insert(static_cast<std::uint32_t>(*id));
    }
  }
  return out;
}

Status AddErpFileLogs(Executor& db, std::string_view name, std::span<const std::uint32_t> logs) {
  if (logs.empty()) return {};
  // Pairs noted before are passed over, so a batch can be noted again after a run that stopped
  // halfway.
  const char* insert = db.dialect() == Dialect::SQLite ? "INSERT OR IGNORE INTO erp_log (name, log_id) VALUES "
                                                       : "INSERT IGNORE INTO erp_log (name, log_id) VALUES ";
  // Every whole chunk runs through one statement prepared once; the rest, if any, through
  // another.
  std::unique_ptr<Statement> whole;
  std::vector<Value> args;
  // Two values per log, so at most 1000 for a full chunk; clear() below keeps this room from one
  // chunk to the next.
  args.reserve(2 * std::min(kChunk, logs.size()));
  for (std::size_t at = 0; at < logs.size(); at += kChunk) {
    const auto chunk = logs.subspan(at, std::min(kChunk, logs.size() - at));
    args.clear();
    for (std::uint32_t log : chunk) {
      args.emplace_back(name);
      args.emplace_back(log);
    }
    std::unique_ptr<Statement> rest;
    // The reference picks where the prepared statement is kept. With 1200 logs, the first chunk of
    // 500 prepares `whole`, the second finds it ready, and the last 200 prepare `rest`, which is
    // freed at the end of its pass because its number of placeholders fits no other chunk.
    std::unique_ptr<Statement>& st = chunk.size() == kChunk ? whole : rest;
    if (!st) {
      auto prepared = db.Prepare(insert + Placeholders(chunk.size(), "(?, ?)"));
      if (!prepared) return WrapError(prepared, "cannot note the logs written to the ERP file");
      st = std::move(*prepared);
    }
    auto written = st->Exec(std::span<const Value>(args));
    if (!written) return WrapError(written, "cannot note the logs written to the ERP file");
  }
  return {};
}

}  // namespace datastore
