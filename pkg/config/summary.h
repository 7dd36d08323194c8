// The one line a job command ends with, saying what it did:
//
//   config::Summary("imported " + config::Counted(logs, "log") + " from " + config::Counted(n, "terminal"));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace config {

// "1 log", "7 logs": a count and its noun (plural by an "s").
std::string Counted(std::size_t n, std::string_view noun);

// Writes `message` as an Info entry where Info goes, and on the console as well when the outputs
// in force would not show it there (the file alone, or a threshold above Info): the operator ran
// the command to see it.
void Summary(std::string_view message);

}  // namespace config
