#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace datastore::update {

// One numbered schema step of a dialect. Its statements run in one execute call, inside the
// transaction that also writes the step's `version` row.
struct Step {
  std::uint32_t number;
  // Context of the step's error ("cannot create version table"); the database's error follows.
  std::string_view error_context;
  // Every statement of the step, ';'-separated; empty when the dialect has nothing to change.
  std::string_view sql;
};

}  // namespace datastore::update
