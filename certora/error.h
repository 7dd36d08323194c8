// Errors of the certificate routine: a text that each layer prefixes with its own context, with
// the cause kept reachable beneath it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/pkg/result/result.h"

namespace certora {

struct Error {
  std::string text;
  // 7100..7500 for a failed signing call (the text is then {"code":...,"message":...}); 0 else.
  int code = 0;
  std::error_code sys;                 // the system's reason, when one is known
  std::shared_ptr<const Error> cause;  // what this error wraps

  // The first error in the chain (this one, then its causes) with the signing-call code.
  const Error* Find(int api_code) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get()) {
      if (e->code == api_code) return e;
    }
    return nullptr;
  }
  // The system reason of the innermost error that has one.
  std::error_code System() const {
    std::error_code found;
    for (const Error* e = this; e != nullptr; e = e->cause.get()) {
      if (e->sys) found = e->sys;
    }
    return found;
  }
};

// A value or the error in its place, which a caller cannot drop quietly.
template <class T>
using Result = result::Kept<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text), 0, {}, nullptr}); }

// "context: cause", the cause kept.
inline Error Wrapped(std::string_view context, Error cause) {
  Error e;
  e.text = std::string(context) + ": " + cause.text;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected(Wrapped(context, std::move(cause)));
}

}  // namespace certora
