// A value or the error in its place, for every package's error vocabulary: std::expected that a
// caller cannot drop quietly. A caller that means to ignore one writes (void).
//
//   template <class T>
//   using Result = result::Kept<T, Error>;
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace result {

template <class T, class E>
class [[nodiscard]] Kept : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Kept() = default;
  Kept(const Base& r) : Base(r) {}
  Kept(Base&& r) : Base(std::move(r)) {}

  // Another result (a std::expected or a Kept) compares whole, value or error, as the base's do:
  // without this the base's value form would take the other result for a value.
  friend bool operator==(const Kept& r, const Base& other) { return static_cast<const Base&>(r) == other; }
  // A value compares with what it holds, as the base's does; spelled out so that the compiler
  // does not also weigh the base's reversed forms.
  template <class U>
  requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>) friend bool operator==(const Kept& r, const U& v) {
    return r.has_value() && *r == v;
  }
};

}  // namespace result
