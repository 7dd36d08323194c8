// Result rows: a row's values by position and by column label, read in place from the statement
// that stands on it or held as a copy, and the typed, NULL-aware conversions of its values.
//
//   db.EachNamed("SELECT id, name FROM t", {}, [](Row& r) -> Status {
//     auto name = r.get<std::string>("name");  // nullopt for NULL, an error when it does not convert
//     ...
//   });
//
// Ownership: a row handed to a visitor borrows the driver's cursor (detail::RowCursor) and is valid
// only during the visit; a copy of it, or a row moved from it, owns its values. A row is read by one
// thread at a time, as the connection it comes from is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/error.h"
#include "datastore/value.h"

namespace datastore {

namespace detail {
// The row a statement stands on while it is read; each driver's reader is one.
class RowCursor {
 public:
  virtual ValueRef column(std::size_t i) const = 0;
  // The cell read as the type asked for, where the driver holds it as that: false for any other
  // cell (NULL among them), which column() reads.
  virtual bool integer(std::size_t i, std::int64_t& out) const = 0;
  virtual bool text(std::size_t i, std::string_view& out) const = 0;

 protected:
  ~RowCursor() = default;
};
}  // namespace detail

// One result row: values by position, and the column labels of the result.
//
// A row handed to a visitor reads its columns from the statement as they are asked for, so
// that mapping a row costs no copy of it; it stands for the statement's current row and is
// valid only during the visit. A copy of it, or a row moved from it, holds values of its own
// and outlives the statement.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> labels, std::vector<Value> values);
  // The current row of a statement; `labels` are its columns.
  Row(std::shared_ptr<const std::vector<std::string>> labels, const detail::RowCursor& cursor);
  Row(const Row& other);
  Row(Row&& other) noexcept;
  Row& operator=(const Row& other);
  Row& operator=(Row&& other) noexcept;
  ~Row() = default;

  std::size_t size() const { return cursor_ ? labels_->size() : values_.size(); }
  const std::string& label(std::size_t i) const { return (*labels_)[i]; }
  const std::vector<std::string>& labels() const;
  const Value& at(std::size_t i) const { return values()[i]; }
  const std::vector<Value>& values() const {
    if (cursor_) own();
    return values_;
  }
  // The value of column i where it stands, without a copy: valid while the row is.
  ValueRef ref(std::size_t i) const { return cursor_ ? cursor_->column(i) : ValueRef::Of(values_[i]); }
  // Column i by the type it is read as, with no value made for it, where it holds a value of
  // that type (a whole number that fits 64 signed bits, text); false for anything else, which
  // ref() reads.
  bool integer(std::size_t i, std::int64_t& out) const {
    if (cursor_) return cursor_->integer(i, out);
    if (values_[i].type() != Value::Type::Int64) return false;
    out = values_[i].as_int64();
    return true;
  }
  bool text(std::size_t i, std::string_view& out) const {
    if (cursor_) return cursor_->text(i, out);
    if (values_[i].type() != Value::Type::Text) return false;
    out = values_[i].as_text();
    return true;
  }

  // The value under a column label (exact match first, then without regard to ASCII case);
  // nullptr when the result has no such column.
  const Value* find(std::string_view label) const;

  // Typed, NULL-aware reads by label: nullopt for NULL; an error when there is no such column
  // or the value does not convert without loss. T is one of bool, std::int64_t,
  // std::uint64_t, std::int32_t, std::uint32_t, double, std::string, Blob, DateTime.
  // Text columns convert to numbers when the whole text is the number (MariaDB gives
  // DECIMAL as text); DateTime reads DATETIME values and the stored text form.
  template <class T>
  Result<std::optional<T>> get(std::string_view label) const;

  // As get, with NULL an error.
  template <class T>
  Result<T> required(std::string_view label) const;

 private:
  // The position of a label as find looks for it; size() when there is none.
  std::size_t index(std::string_view label) const;
  // Copies the statement's row into values_, after which the row no longer needs it.
  void own() const;
  std::vector<Value> copied() const;

  std::shared_ptr<const std::vector<std::string>> labels_;
  mutable std::vector<Value> values_;
  mutable const detail::RowCursor* cursor_ = nullptr;
};

// Converts one value as Row::get does; `what` names it in the error text.
template <class T>
Result<std::optional<T>> ConvertValue(const Value& v, std::string_view what);
template <class T>
Result<std::optional<T>> ConvertValue(ValueRef v, std::string_view what);

using Rows = std::vector<Row>;

// Called with each row of a result as it is read; the row is the visitor's to keep (by copying
// or moving it) or read in place, the reader holds none. A failing status stops the read and becomes its result.
using RowVisitor = std::function<Status(Row& row)>;

}  // namespace datastore
