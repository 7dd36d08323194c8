#include "datastore/erpfile.h"

#include <algorithm>
#include <memory>
#include <vector>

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
  const char* sql = db.dialect() == Dialect::SQLite
                        ? "INSERT INTO erp_file (path, identity, length, pending) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT (path) DO UPDATE SET identity = excluded.identity, length = excluded.length, "
                          "pending = excluded.pending"
                        : "INSERT INTO erp_file (path, identity, length, pending) VALUES (?, ?, ?, ?) "
                          "ON DUPLICATE KEY UPDATE identity = VALUES(identity), length = VALUES(length), "
                          "pending = VALUES(pending)";
  auto written = db.Exec(sql, {Value(path), Value(mark.identity), Value(mark.length), Value(mark.pending)});
  if (!written) return WrapError(written, "cannot write the ERP file's mark");
  return {};
}

Result<std::unordered_set<std::uint32_t>> GetErpFileLogs(Executor& db, std::string_view path,
                                                         std::span<const std::uint32_t> logs) {
  std::unordered_set<std::uint32_t> out;
  for (std::size_t at = 0; at < logs.size(); at += kChunk) {
    const auto chunk = logs.subspan(at, std::min(kChunk, logs.size() - at));
    std::vector<Value> args{Value(path)};
    for (std::uint32_t id : chunk) args.emplace_back(id);
    auto rows = db.Query(
        "SELECT l.log_id AS log_id FROM erp_file_log l JOIN erp_file f ON f.id = l.file_id WHERE f.path = ? AND "
        "l.log_id IN (" +
            Placeholders(chunk.size(), "?") + ")",
        args);
    if (!rows) return WrapError(rows, "cannot get the logs written to the ERP file");
    for (const Row& row : *rows) {
      auto id = row.required<std::int64_t>("log_id");
      if (!id) return WrapError(id, "cannot get the logs written to the ERP file");
      out.insert(static_cast<std::uint32_t>(*id));
    }
  }
  return out;
}

Status AddErpFileLogs(Executor& db, std::string_view path, std::span<const std::uint32_t> logs) {
  if (logs.empty()) return {};
  auto file = db.QueryRow("SELECT id FROM erp_file WHERE path = ?", {Value(path)});
  if (!file) return WrapError(file, "cannot note the logs written to the ERP file");
  auto id = file->required<std::int64_t>("id");
  if (!id) return WrapError(id, "cannot note the logs written to the ERP file");
  const char* insert = db.dialect() == Dialect::SQLite ? "INSERT OR IGNORE INTO erp_file_log (file_id, log_id) VALUES "
                                                       : "INSERT IGNORE INTO erp_file_log (file_id, log_id) VALUES ";
  // Every whole chunk runs through one statement prepared once; the rest, if any, through
  // another.
  std::unique_ptr<Statement> whole;
  std::vector<Value> args;
  args.reserve(2 * std::min(kChunk, logs.size()));
  for (std::size_t at = 0; at < logs.size(); at += kChunk) {
    const auto chunk = logs.subspan(at, std::min(kChunk, logs.size() - at));
    args.clear();
    for (std::uint32_t log : chunk) {
      args.emplace_back(*id);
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
