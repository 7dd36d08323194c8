// Errors of the host's set-up: a text that each layer prefixes with its own context, so a
// start-up failure reads as one chain ("loadConfig error: cannot load config: open ...").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace config {

struct Error {
  std::string text;
};

template <class T>
using Result = result::Kept<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// "context: cause".
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text;
  return std::unexpected(Error{std::move(text)});
}

}  // namespace config
