// Values that cross the db layer: bound parameters and column values.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "datastore/error.h"

namespace datastore {

// A time stamp in UTC, whole seconds.
using DateTime = std::chrono::sys_seconds;

// Bytes, kept apart from text so that each is bound with its own type.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  enum class Type { Null, Int64, Uint64, Double, Text, Blob, DateTime };
  using Storage = std::variant<Null, std::int64_t, std::uint64_t, double, std::string, Blob, DateTime>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(Null) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  // clang-format 14 mangles requires-clauses.
  // clang-format off
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  // clang-format on
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(DateTime t) : v_(t) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  const Storage& storage() const { return v_; }

  // Direct access; the caller checks type() first.
  std::int64_t as_int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint64() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Blob& as_blob() const { return std::get<Blob>(v_); }
  DateTime as_datetime() const { return std::get<DateTime>(v_); }

  // A short form for diagnostics and test failure messages; blobs show their length only.
  std::string DebugString() const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

std::string_view TypeName(Value::Type t);

// A cell as a line names a row by it: as DebugString, but an unsigned number in digits alone.
std::string KeyText(const Value& v);

// A column value read where the driver holds it: text and bytes point into the driver's row
// (or into the Value it was taken from) and are valid only while that lasts. Rows hand these
// to the row mapper so that a column goes into a message with no Value in between.
class ValueRef {
 public:
  using Type = Value::Type;

  ValueRef() = default;  // NULL
  static ValueRef Int64(std::int64_t i) { return ValueRef(Type::Int64, i); }
  static ValueRef Uint64(std::uint64_t u) { return ValueRef(Type::Uint64, static_cast<std::int64_t>(u)); }
  static ValueRef Double(double d) {
    ValueRef r(Type::Double, 0);
    r.d_ = d;
    return r;
  }
  static ValueRef Text(std::string_view s) { return ValueRef(Type::Text, s); }
  static ValueRef Bytes(std::string_view s) { return ValueRef(Type::Blob, s); }
  static ValueRef Time(DateTime t) { return ValueRef(Type::DateTime, t.time_since_epoch().count()); }
  // The value as it stands in v.
  static ValueRef Of(const Value& v);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }

  // Direct access; the caller checks type() first.
  std::int64_t as_int64() const { return i_; }
  std::uint64_t as_uint64() const { return static_cast<std::uint64_t>(i_); }
  double as_double() const { return d_; }
  std::string_view as_text() const { return s_; }
  std::string_view as_blob() const { return s_; }
  DateTime as_datetime() const { return DateTime{std::chrono::seconds{i_}}; }

  // A Value of its own, holding copies of text and bytes.
  Value ToValue() const;

 private:
  ValueRef(Type t, std::int64_t i) : type_(t), i_(i) {}
  ValueRef(Type t, std::string_view s) : type_(t), s_(s) {}

  Type type_ = Type::Null;
  std::int64_t i_ = 0;  // Int64, Uint64 (its bits), DateTime (seconds since 1970)
  double d_ = 0;
  std::string_view s_;  // Text, Blob
};

// The stored text form of a time stamp: "YYYY-MM-DD HH:MM:SS" (UTC). SQLite keeps DATETIME
// columns in this form so that text comparison, max() and julianday() agree. Years outside
// 1..9999 have no such form and are refused.
Result<std::string> FormatDateTime(DateTime t);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", each optionally
// followed by a fraction of the second (dropped) and "Z" or a "+HH:MM"/"-HH:MM" offset
// (applied, giving UTC). Anything else is an error, as is a date that does not exist.
Result<DateTime> ParseDateTime(std::string_view text);

// True when t lies in 0001-01-01 00:00:00 .. 9999-12-31 23:59:59 UTC.
bool DateTimeInRange(DateTime t);

}  // namespace datastore
