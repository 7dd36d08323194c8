// The password check of the login, made by the biometric identity service.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/rurivuruz/conn.h"

namespace rurivuruz {

// Asks the service whether `password` is the password of `username` under the identification
// `code` (the user id in decimal), on a connection of its own:
//   the service accepts              -> true
//   it answers NOT_FOUND             -> false (a refused password)
//   any other status, or no dial     -> that error, unchanged
// The call ends at kCallDeadline, or at `caller` when that is earlier.
Result<bool> GetLoginID(std::string_view code, std::string_view username, std::string_view password,
                        std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

}  // namespace rurivuruz
