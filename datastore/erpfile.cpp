#include "datastore/erpfile.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Rurove/model/entity.pb.h"

namespace datastore {
namespace {

// Ids bound per statement, well below either dialect's limit of parameters.
constexpr std::size_t kChunk = 500;

// `group` `n` times, joined by ", ".
std::string Placeholders(std::size_t n, std::string_view group) {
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
  std::string names, updates;
  for (std::string_view c : columns) {
    if (!names.empty()) names += ", ";
    names += c;
    if (c == *columns.begin()) continue;
    if (!updates.empty()) updates += ", ";
    updates += std::string(c) + (db.dialect() == Dialect::SQLite ? " = excluded." + std::string(c)
                                                                 : " = VALUES(" + std::string(c) + ")");
  }
  std::string sql =
      "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + Placeholders(columns.size(), "?") + ") ";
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
  auto row = db.QueryRow("SELECT log_id, settled FROM erp_cursor WHERE name = ?", {Value(name)});
  if (!row) {
    if (row.error().kind == ErrorKind::NoRows) return ErpCursor{};
    return WrapError(row, "cannot get where the ERP runs stand");
  }
  auto id = row->required<std::int64_t>("log_id");
  if (!id) return WrapError(id, "cannot get where the ERP runs stand");
  auto settled = row->get<DateTime>("settled");
  if (!settled) return WrapError(settled, "cannot get where the ERP runs stand");
  return ErpCursor{static_cast<std::uint32_t>(*id), *settled};
}

Status SetErpCursorLog(Executor& db, std::string_view name, std::uint32_t log) {
  auto written = upsert(db, "erp_cursor", {"name", "log_id"}, {Value(name), Value(log)});
  if (!written) return WrapError(written, "cannot write where the ERP runs stand");
  return {};
}

Status SetErpCursorSettled(Executor& db, std::string_view name, DateTime settled) {
  auto written = upsert(db, "erp_cursor", {"name", "settled"}, {Value(name), Value(settled)});
  if (!written) return WrapError(written, "cannot write where the ERP runs stand");
  return {};
}

Result<std::vector<std::uint32_t>> GetErpPersonsChangedSince(Executor& db, DateTime since) {
  auto rows = db.Query("SELECT number FROM entity WHERE sync = ? AND updated_at >= ? ORDER BY number",
                       {Value(std::int64_t{Rurove::model::SYNC_SAP}), Value(since)});
  if (!rows) return WrapError(rows, "cannot get the persons changed since the last ERP run");
  std::vector<std::uint32_t> out;
  for (const Row& row : *rows) {
    auto number = row.required<std::int64_t>("number");
    if (!number) return WrapError(number, "cannot get the persons changed since the last ERP run");
    out.push_back(static_cast<std::uint32_t>(*number));
  }
  return out;
}

Result<std::unordered_set<std::uint32_t>> GetErpFileLogs(Executor& db, std::string_view name,
                                                         std::span<const std::uint32_t> logs) {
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
  const char* insert = db.dialect() == Dialect::SQLite ? "INSERT OR IGNORE INTO erp_log (name, log_id) VALUES "
                                                       : "INSERT IGNORE INTO erp_log (name, log_id) VALUES ";
  // Every whole chunk runs through one statement prepared once; the rest, if any, through
  // another.
  std::unique_ptr<Statement> whole;
  std::vector<Value> args;
  args.reserve(2 * std::min(kChunk, logs.size()));
  for (std::size_t at = 0; at < logs.size(); at += kChunk) {
    const auto chunk = logs.subspan(at, std::min(kChunk, logs.size() - at));
    args.clear();
    for (std::uint32_t log : chunk) {
      args.emplace_back(name);
      args.emplace_back(log);
    }
    std::unique_ptr<Statement> rest;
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
