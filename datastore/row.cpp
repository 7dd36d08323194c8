// Rows and the conversion of their values.
#include "datastore/row.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "internal/pkg/text/text.h"

namespace datastore {

// Keeps a row's values either borrowed through cursor_ or owned in values_, and converts single
// values to C++ types. While cursor_ is set, the column count comes from labels_, so a borrowing
// row needs labels that are not null. Copying, moving and own() all turn a borrowed row into owned
// values through copied(). A read by label goes from index() to a position, then through ref() to
// ConvertValue, where NULL becomes an empty optional and a value that does not fit becomes an
// error.
Row::Row(std::shared_ptr<const std::vector<std::string>> labels, std::vector<Value> values)
    : labels_(std::move(labels)), values_(std::move(values)) {}

Row::Row(std::shared_ptr<const std::vector<std::string>> labels, const detail::RowCursor& cursor)
    : labels_(std::move(labels)), cursor_(&cursor) {}

Row::Row(const Row& other) : labels_(other.labels_), values_(other.cursor_ ? other.copied() : other.values_) {}

// The labels are shared, not moved out: a source that borrows keeps its cursor, and its size()
// still reads labels_. Its cells are copied, since the cursor belongs to the statement.
Row::Row(Row&& other) noexcept
    : labels_(other.labels_), values_(other.cursor_ ? other.copied() : std::move(other.values_)) {}

Row& Row::operator=(const Row& other) {
  if (this != &other) {
    // The values come first: if copying them throws, labels_ and cursor_ still describe the old
    // row.
    values_ = other.cursor_ ? other.copied() : other.values_;
    labels_ = other.labels_;
    // Without this reset a row that borrowed before would go on reading its old cursor instead of
    // the new values_.
    cursor_ = nullptr;
  }
  return *this;
}

Row& Row::operator=(Row&& other) noexcept {
  if (this != &other) {
    values_ = other.cursor_ ? other.copied() : std::move(other.values_);
    labels_ = other.labels_;
    cursor_ = nullptr;
  }
  return *this;
}

// Needs cursor_ set. ToValue turns each borrowed cell into a Value that the result holds.
std::vector<Value> Row::copied() const {
  std::vector<Value> out;
  const std::size_t n = size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(cursor_->column(i).ToValue());
  return out;
}

void Row::own() const {
  // Fills values_ while the cursor is still set, because copied() reads through it; from then on
  // size() counts values_. Both members are mutable so that values() can do this on a const row.
  values_ = copied();
  cursor_ = nullptr;
}

const std::vector<std::string>& Row::labels() const {
  // A static, so that the returned reference stays good for a row without labels.
  static const std::vector<std::string> none;
  return labels_ ? *labels_ : none;
}

namespace {

template <class T>
constexpr std::string_view target_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, double>)
    return "double";
  else if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, Blob>)
    return "blob";
  else
    return "datetime";
}

template <class T>
Error cannot(ValueRef v, std::string_view what) {
  std::string t(what);
  t += ": cannot read ";
  t += v.ToValue().DebugString();
  t += " (";
  t += TypeName(v.type());
  t += ") as ";
  t += target_name<T>();
  return MakeError(ErrorKind::Conversion, std::move(t));
}

// A whole number from any numeric or numeric-text value, without loss.
template <class I>
std::optional<I> to_integer(ValueRef v) {
  switch (v.type()) {
    case Value::Type::Int64: {
      const std::int64_t x = v.as_int64();
      if constexpr (std::is_signed_v<I>) {
        // Both sides widen to 64 bits, so nothing is cut off before the test: 3000000000 is
        // refused for int32.
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return std::nullopt;
      } else {
        // The sign is tested before the cast, which would turn -1 into 2^64 - 1 and let it pass
        // for uint64.
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max()) return std::nullopt;
      }
      return static_cast<I>(x);
    }
    case Value::Type::Uint64: {
      const std::uint64_t x = v.as_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
      return static_cast<I>(x);
    }
    case Value::Type::Double: {
      const double d = v.as_double();
      // Refuses NaN, the infinities and fractions: 3.5 truncates to 3 and differs, while 3.0 goes
      // on.
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // Bounds as doubles: max() of 64-bit types rounds up to 2^63 / 2^64, which is excluded.
      const double lo = static_cast<double>(std::numeric_limits<I>::min());
      const double hi = static_cast<double>(std::numeric_limits<I>::max());
      if (d < lo || d >= hi + (sizeof(I) < 8 ? 1.0 : 0.0)) return std::nullopt;
      return static_cast<I>(d);
    }
    case Value::Type::Text: {
      const std::string_view s = v.as_text();
      I out{};
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace

// NULL is settled first, as a success with an empty optional, so no branch below meets it. Each
// branch answers with a value of its own, not a view into v.
template <class T>
Result<std::optional<T>> ConvertValue(ValueRef v, std::string_view what) {
  using R = std::optional<T>;
  if (v.is_null()) return R{};
  if constexpr (std::is_same_v<T, bool>) {
    // Text takes its own path with a closed set of spellings: "TRUE" and "1" are read, but "01" is
    // an error, though to_integer would read it as 1.
    if (v.type() == Value::Type::Text) {
      const std::string_view s = v.as_text();
      if (s == "1" || text::EqualFold(s, "true")) return R{true};
      if (s == "0" || text::EqualFold(s, "false")) return R{false};
      return fail(cannot<T>(v, what));
    }
    auto i = to_integer<std::int64_t>(v);
    // Numbers must be exactly 0 or 1, so 1.0 is true and 2 is an error.
    if (!i || (*i != 0 && *i != 1)) return fail(cannot<T>(v, what));
    return R{*i == 1};
  } else if constexpr (std::is_integral_v<T>) {
    auto i = to_integer<T>(v);
    if (!i) return fail(cannot<T>(v, what));
    return R{*i};
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.type()) {
      case Value::Type::Double: return R{v.as_double()};
      case Value::Type::Int64: return R{static_cast<double>(v.as_int64())};
      case Value::Type::Uint64: return R{static_cast<double>(v.as_uint64())};
      case Value::Type::Text: {
        const std::string s(v.as_text());  // strtod reads up to a terminating zero
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // The end is measured against the full size, so text with a zero byte inside is refused.
        // Empty text needs its own test, because strtod then leaves end at the start, which is
        // also the end.
        if (s.empty() || end != s.c_str() + s.size()) return fail(cannot<T>(v, what));
        return R{d};
      }
      default: return fail(cannot<T>(v, what));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    switch (v.type()) {
      case Value::Type::Text: return R{std::string(v.as_text())};
      case Value::Type::Blob: return R{std::string(v.as_blob())};
      case Value::Type::Int64: return R{std::to_string(v.as_int64())};
      case Value::Type::Uint64: return R{std::to_string(v.as_uint64())};
      case Value::Type::DateTime: {
        auto f = FormatDateTime(v.as_datetime());
        if (!f) return fail(std::move(f.error()).Wrap(what));
        return R{std::move(*f)};
      }
      // Doubles land here: they are not turned into text.
      default: return fail(cannot<T>(v, what));
    }
  } else if constexpr (std::is_same_v<T, Blob>) {
    switch (v.type()) {
      case Value::Type::Blob: return R{Blob{std::string(v.as_blob())}};
      case Value::Type::Text: return R{Blob{std::string(v.as_text())}};
      default: return fail(cannot<T>(v, what));
    }
  } else {
    static_assert(std::is_same_v<T, DateTime>);
    switch (v.type()) {
      case Value::Type::DateTime: return R{v.as_datetime()};
      case Value::Type::Text: {
        auto t = ParseDateTime(v.as_text());
        if (!t) return fail(std::move(t.error()).Wrap(what));
        return R{*t};
      }
      case Value::Type::Int64: {
        // A whole number counts seconds from the epoch: 86400 is the start of 2 January 1970.
        // Uint64 and Double values are not read as times.
        const DateTime t{std::chrono::seconds{v.as_int64()}};
        if (!DateTimeInRange(t)) return fail(cannot<T>(v, what));
        return R{t};
      }
      default: return fail(cannot<T>(v, what));
    }
  }
}

template <class T>
Result<std::optional<T>> ConvertValue(const Value& v, std::string_view what) {
  return ConvertValue<T>(ValueRef::Of(v), what);
}

std::size_t Row::index(std::string_view label) const {
  if (!labels_) return size();
  const auto& ls = *labels_;
  // Keeps the position inside both lists: with five labels and three values, the last two labels
  // are not found.
  const std::size_t n = std::min(ls.size(), size());
  // Two passes, so that an exact match wins over an earlier one that differs in case: with labels
  // "ID", "id", asking for "id" gives 1. Among equal labels the first wins.
  for (std::size_t i = 0; i < n; ++i) {
    if (ls[i] == label) return i;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (text::EqualFold(ls[i], label)) return i;
  }
  return size();
}

const Value* Row::find(std::string_view label) const {
  const std::size_t i = index(label);
  if (i == size()) return nullptr;
  // values() makes a borrowing row copy all its cells first, so the pointer leads into values_ and
  // not to the statement. get() reads through ref() and avoids that copy.
  return &values()[i];
}

template <class T>
Result<std::optional<T>> Row::get(std::string_view label) const {
  const std::size_t i = index(label);
  if (i == size()) return fail(ErrorKind::Conversion, "no column \"" + std::string(label) + "\" in the result");
  return ConvertValue<T>(ref(i), "column \"" + std::string(label) + "\"");
}

template <class T>
Result<T> Row::required(std::string_view label) const {
  auto r = get<T>(label);
  if (!r) return fail(std::move(r.error()));
  // The outer test was for failure; this one is for the empty optional that stands for NULL.
  if (!*r) return fail(ErrorKind::Conversion, "column \"" + std::string(label) + "\" is NULL");
  return std::move(**r);
}

// The template bodies are in this source file, so other sources can link only to the types
// instantiated here. A new type also needs its branch in ConvertValue and its name in target_name.
#define DATASTORE_ROW_TYPE(T)                                                        \
  template Result<std::optional<T>> ConvertValue<T>(const Value&, std::string_view); \
  template Result<std::optional<T>> ConvertValue<T>(ValueRef, std::string_view);     \
  template Result<std::optional<T>> Row::get<T>(std::string_view) const;             \
  template Result<T> Row::required<T>(std::string_view) const;
DATASTORE_ROW_TYPE(bool)
DATASTORE_ROW_TYPE(std::int64_t)
DATASTORE_ROW_TYPE(std::uint64_t)
DATASTORE_ROW_TYPE(std::int32_t)
DATASTORE_ROW_TYPE(std::uint32_t)
DATASTORE_ROW_TYPE(double)
DATASTORE_ROW_TYPE(std::string)
DATASTORE_ROW_TYPE(Blob)
DATASTORE_ROW_TYPE(DateTime)
#undef DATASTORE_ROW_TYPE

}  // namespace datastore
