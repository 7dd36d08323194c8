/*
 * Names a gRPC status code by using its number as an index into a fixed table, with a numeric
 * fallback.
 */
#include "model/status_name.h"

#include <array>
#include <string_view>

namespace model {
namespace {

// Position is the code's number, so order matters: 5 gives "NotFound", 16 "Unauthenticated", and
// 17 falls through to "Code(17)".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

}  // namespace

std::string CodeName(grpc::StatusCode code) {
  const auto n = static_cast<int>(code);
  if (n >= 0 && static_cast<std::size_t>(n) < kCodeNames.size()) return std::string(kCodeNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

}  // namespace model
