#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace datastore::update {

// One numbered schema step of a dialect. On SQLite its statements run in one execute call, inside
// the transaction that also writes the step's `version` row. On MariaDB, where each schema
// statement commits by itself, they run one by one and each may run again after any prefix of
// them (a start cut short runs the whole step again); the data statements after the last schema
// statement commit with the version row.
struct Step {
  std::uint32_t number;
  // Context of the step's error ("cannot create version table"); the database's error follows.
  std::string_view error_context;
  // Every statement of the step, ';'-separated; empty when the dialect has nothing to change.
  std::string_view sql;
};

}  // namespace datastore::update
