// The answers that the chain and the services write alike, so that a code and its text read
// the same wherever the decision is taken.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

namespace server {

// The text of a call that reaches a handler without the caller the chain resolves.
inline constexpr std::string_view kNoPermissionMap = "the permission map is not available";

// A caller without the right the call needs.
[[nodiscard]] inline grpc::Status PermissionDenied() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
}

// A failure of the server's own or of what it calls: INTERNAL with the error's whole text.
[[nodiscard]] inline grpc::Status Internal(std::string error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(error));
}

}  // namespace server
