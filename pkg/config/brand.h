// The brand word, fixed when the program is built (CMake cache variable BRAND). It names the
// brand's configuration box and, with "web" appended, its web box.
#pragma once

#include <string_view>

namespace config {

extern const std::string_view Brand;

}  // namespace config
