// The errors of the driver layer.
//
// An Error is a text with an identity: copies of one value are that value, so a caller can tell
// a package's fixed errors from any other error that happens to read the same:
//
//   if (!r && r.error().Is(terminals::NotImplemented())) ...
//
// Wrapping makes a new value that reads "context: cause" and keeps the cause, so Is and As look
// through any number of wraps. An error may also carry a value of its own, such as an SDK
// result code, which As gives back from however deep it sits:
//
//   auto e = Error::Wrap("failed to connect to terminal", Error::Of(bs2::ResultCode(-102)));
//   if (const bs2::ResultCode* code = e.As<bs2::ResultCode>()) ...
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/result/result.h"

namespace rurivuruz::plugins {

class Error {
 public:
  // A new value, distinct from every other one whatever its text.
  explicit Error(std::string text);
  // A new value with this text that wraps cause; for a message that does not simply end in the
  // cause's text (Wrap is the usual form).
  Error(std::string text, const Error& cause);

  // "context: cause", wrapping cause.
  static Error Wrap(std::string_view context, const Error& cause);

  // A new value that carries value: its text is value.Error(), and As<T>() finds value again.
  template <class T>
  static Error Of(T value);
  // "context: cause", wrapping cause and carrying value, which As<T>() finds again: for a
  // failure that hands back what it had made before it stopped.
  template <class T>
  static Error Wrap(std::string_view context, const Error& cause, T value);

  const std::string& text() const noexcept;
  // The error this one wraps, or null.
  const Error* Unwrap() const noexcept;
  // Whether this value, or one it wraps at any depth, is target itself.
  bool Is(const Error& target) const noexcept;
  // The first value of type T carried along the chain of wraps, from this one down; or null.
  template <class T>
  const T* As() const noexcept;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::any value;
};

template <class T>
Error Error::Of(T value) {
  std::string text = value.Error();
  return Error(std::make_shared<const Node>(Node{std::move(text), std::nullopt, std::any(std::move(value))}));
}

template <class T>
Error Error::Wrap(std::string_view context, const Error& cause, T value) {
  return Error(std::make_shared<const Node>(Node{Wrap(context, cause).text(), cause, std::any(std::move(value))}));
}

template <class T>
const T* Error::As() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (const T* value = std::any_cast<T>(&e->node_->value)) return value;
  }
  return nullptr;
}

template <class T>
using Result = result::Kept<T, Error>;
using Status = result::Kept<void, Error>;

}  // namespace rurivuruz::plugins
