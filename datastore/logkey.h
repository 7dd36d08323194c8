// What tells one stored log from another when a terminal hands the same punch over again:
// the person's number, the time stamp (whole seconds, as stored) and the event.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "datastore/db.h"

namespace datastore {

struct LogKey {
  std::uint32_t entity = 0;
  DateTime ts{};
  std::int32_t event = 0;
  friend auto operator<=>(const LogKey&, const LogKey&) = default;
};

// The keys of the stored logs of the terminal with code `device` whose `ts` lies in
// [from, to], in no particular order. Failure: "cannot get log keys: ...".
Result<std::vector<LogKey>> GetLogKeysByDevice(Executor& db, std::string_view device, DateTime from, DateTime to);

}  // namespace datastore
