// The answers that the chain and the services write alike, so that a code and its text read
// the same wherever the decision is taken.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "pkg/server/workers.h"

namespace server {

// The text of a call that reaches a handler without the caller the chain resolves.
inline constexpr std::string_view kNoPermissionMap = "the permission map is not available";

// A caller without the right the call needs.
[[nodiscard]] inline grpc::Status PermissionDenied() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
}

// What a caller not yet known (no token, or one whose caller the store could not look up) is told
// of a failure of the server's own or of what it calls: that text may name the store's or a
// service's address, login or database, so only the log has it. The texts below name nothing of
// the site and go out as they are.
inline constexpr std::string_view kInternalFailure = "internal error";
inline constexpr std::string_view kNoStore = "database has not been instanciated";

// A failure of the server's own or of what it calls: INTERNAL with the error's whole text.
[[nodiscard]] inline grpc::Status Internal(std::string error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(error));
}

// A slot of the calling thread's workers for waiting outside (Workers::WaitOutside), held as long
// as the returned hold lives; UNAVAILABLE (kOutsideBusy) when none is free. The hold a client of
// an outside service is handed (rurivuruz::SetOutsideHold).
[[nodiscard]] inline std::expected<std::shared_ptr<void>, grpc::Status> HoldOutside() {
  auto slot = Workers::WaitOutside();
  if (!slot) return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kOutsideBusy)));
  return std::make_shared<Workers::Outside>(std::move(slot));
}

}  // namespace server
