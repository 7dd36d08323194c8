// The password check of the login, made by the biometric identity service.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "Rurivuruz/model/password.pb.h"

#include "pkg/rurivuruz/conn.h"

namespace rurivuruz {

// Asks the service whether `password` is the password of `username` under the identification
// `code` (the user id in decimal), on the process's kept connection (New, GetConnection):
//   the service accepts              -> true
//   it answers NOT_FOUND             -> false (a refused password)
//   any other status, or no ping     -> that error, unchanged
// The call ends at kLoginDeadline, or at `caller` when that is earlier: a login waits no longer
// on a service that holds its call, whatever the state of the kept connection.
Result<bool> GetLoginID(std::string_view code, std::string_view username, std::string_view password,
                        std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

// GetLoginID, and when the service accepts, on the same connection, the passwords stored under
// `code` with that user name (any domain), as the service answers them (their digests, no
// texts), in their order there; nullopt for a refused password. The login judges which of them
// may act (api::accountrights::PasswordsCovered).
Result<std::optional<std::vector<Rurivuruz::model::Password>>> CheckLogin(
    std::string_view code, std::string_view username, std::string_view password,
    std::optional<std::chrono::system_clock::time_point> caller = std::nullopt);

}  // namespace rurivuruz
