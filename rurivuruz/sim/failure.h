// The one error type of the simulator. Store and codec code throw it; every RPC turns it into
// its status at the call boundary, and every control subcommand into its exit message, so a
// failure always reaches the caller with its kind and text.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

enum class Code {
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kFailedPrecondition,
  kUnavailable,
  kUnimplemented,
  kInternal,
};

class Failure : public std::runtime_error {
 public:
  Failure(Code code, const std::string& text) : std::runtime_error(text), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

}  // namespace sim
