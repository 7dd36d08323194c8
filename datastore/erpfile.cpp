#include "datastore/erpfile.h"

namespace datastore {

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

}  // namespace datastore
