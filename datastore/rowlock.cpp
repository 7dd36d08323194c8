// Row locks and the checks of referenced rows.
#include "datastore/rowlock.h"

#include <string>

namespace datastore {

// Looks up one row by id and answers from whether the result is empty. The table name is joined
// into the SQL text, which is why it must be a fixed name; the id is bound as a parameter.
Result<bool> LockRow(Executor& tx, std::string_view table, std::uint32_t id) {
  std::string sql = "SELECT id FROM " + std::string(table) + " WHERE id = ?";
  if (tx.dialect() == Dialect::MySQL) sql += " FOR UPDATE";
  auto rows = tx.Query(sql, {Value(id)});
  if (!rows) return fail(std::move(rows.error()));
  return !rows->empty();
}

Status CheckReferenced(Executor& db, std::string_view table, std::uint32_t id, std::string_view field,
                       std::string_view noun) {
  auto rows = db.Query("SELECT id FROM " + std::string(table) + " WHERE id = ?", {Value(id)});
  // A query that fails keeps its own error, apart from the Invalid one for a missing row.
  if (!rows) return fail(std::move(rows.error()).Wrap("cannot check " + std::string(field)));
  if (!rows->empty()) return {};
  return fail(ErrorKind::Invalid,
              std::string(field) + ": no " + std::string(noun) + " has the id " + std::to_string(id));
}

}  // namespace datastore
