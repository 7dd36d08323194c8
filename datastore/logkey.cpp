/*
 * Reads the keys of one device's stored logs in a time span, row by row, and gives up with the
 * wrapped error at the first column that fails.
 */
#include "datastore/logkey.h"

#include <string>

namespace datastore {

Result<std::vector<LogKey>> GetLogKeysByDevice(Executor& db, std::string_view device, DateTime from, DateTime to) {
  constexpr std::string_view kText = "cannot get log keys";
  // A row without a person (written from outside) can match no fetched punch.
  auto rows =
      db.Query("SELECT entity, ts, event FROM log WHERE device = ? AND ts >= ? AND ts <= ? AND entity IS NOT NULL",
               {Value(device), Value(from), Value(to)});
  if (!rows) return WrapError(rows, kText);
  std::vector<LogKey> keys;
  keys.reserve(rows->size());
  for (const Row& row : *rows) {
    auto entity = row.required<std::uint32_t>("entity");
    if (!entity) return WrapError(entity, kText);
    auto ts = row.required<DateTime>("ts");
    if (!ts) return WrapError(ts, kText);
    // The event may be NULL, and then counts as 0, so such a row's key equals that of a row
    // storing 0.
    auto event = row.get<std::int32_t>("event");
    if (!event) return WrapError(event, kText);
    keys.push_back(LogKey{*entity, *ts, event->value_or(0)});
  }
  return keys;
}

}  // namespace datastore
