// Saving a file so that it ends up holding exactly the given bytes, and is left untouched
// (contents and modification time) when it already does.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/pkg/result/result.h"

namespace storix {

struct Error {
  std::string text;
  std::error_code code;  // the system's reason, when there is one
};

template <class T>
using Result = result::Kept<T, Error>;

// Creates path with data, or rewrites it when its content differs. The file's permission bits
// end up as mode, also when it already existed (a key file rewritten with 0600 is narrowed
// before the new bytes go in). Failures name the path and the system's reason.
Result<void> Save(const std::string& path, std::string_view data, mode_t mode);

}  // namespace storix
