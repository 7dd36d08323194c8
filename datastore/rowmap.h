// Rows to protobuf messages and messages to named parameters, through the message
// descriptor (no JSON in between).
//
// Column labels name fields by field name, compared without regard to ASCII case (the
// lower-cased record-form key), so "gitversion" and "gitVersion" both fill `gitVersion`. A
// dotted label fills a nested message ("parent.code" -> parent().code()); the nested message
// is present whenever the row has a column for it, even when all of them are NULL.
// google.protobuf.Timestamp fields read DATETIME values and the stored text form
// "YYYY-MM-DD HH:MM:SS" (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/params.h"
#include "datastore/row.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
class Timestamp;
}  // namespace google::protobuf

namespace datastore {

struct ScanOptions {
  // Labels whose NULL leaves the field at its default (a Timestamp absent). A NULL in any
  // other column fails the read. Compared without regard to case; "parent.*" covers every
  // label under "parent.".
  std::vector<std::string> nullable;
  // Every column may be NULL.
  bool all_nullable = false;
};

// Fills msg from row. Every column must name a field and its value must fit the field's type
// without loss (a negative number into an unsigned field, 2^40 into a 32-bit one, text into a
// number field that is not a number, ... all fail); repeated and map fields cannot be
// filled from a column. On failure msg may hold part of the row.
Status ScanRow(const Row& row, google::protobuf::Message& msg, const ScanOptions& options = {});

// ScanRow for many rows of one result: the columns are matched to fields once, for the first
// row, and again only when the labels or the message type change. Errors are those of ScanRow.
//
// When every column fills a field of its own, a row is written as the message's wire form and
// parsed into it by the message's own code, which costs far less than setting field by field
// through reflection; the message comes out the same.
class RowScanner {
 public:
  explicit RowScanner(const ScanOptions& options = {});
  Status Scan(const Row& row, google::protobuf::Message& msg);
  // The first `columns` columns only; the others are the caller's to read.
  Status Scan(const Row& row, google::protobuf::Message& msg, std::size_t columns);
  // The first `columns` columns as the wire form of a message of `type`, appended to `out`: what
  // that message, scanned from the row, serialises to, but for the order of its fields (the
  // columns'), so that its bytes stand for it without a message in between. `written` stays
  // false, and `out` as it was, where only the message can tell (a row that Scan sets field by
  // field, text that is not UTF-8, the columns of one nested record apart); errors are Scan's.
  Status Append(const Row& row, const google::protobuf::Descriptor* type, std::size_t columns, std::string& out,
                bool& written);

 private:
  struct Column {
    std::vector<const google::protobuf::FieldDescriptor*> path;  // nested records, then the field
    bool nullable = false;
    // The column fills the same (nested) message as the one before it.
    bool same_parent = false;
    std::string error;      // the column fits no field: the read fails when it gets there
    int kind = 0;           // how its value converts and is written (see rowmap.cpp)
    std::uint32_t tag = 0;  // the field's number and wire type
    bool has_presence = false;
  };
  void Plan(const Row& row, const google::protobuf::Descriptor* type, std::size_t columns);
  Status SetFields(const Row& row, google::protobuf::Message& msg, std::size_t columns);
  Status Write(const Row& row, google::protobuf::Message& msg, std::size_t columns, bool& written);

  ScanOptions options_;
  const std::vector<std::string>* labels_ = nullptr;
  const google::protobuf::Descriptor* type_ = nullptr;
  std::vector<Column> plan_;
  bool wire_ = false;     // rows go through the wire form
  bool appends_ = false;  // Append writes rows (wire_, and each nested record's columns together)
  // Kept from row to row so that their room is made once.
  std::string wire_form_, nested_, text_;
  std::vector<std::size_t> left_default_;  // the columns the wire form leaves out: NULL, empty text
};

// Scans every row into a new message of type M.
template <class M>
Result<std::vector<M>> ScanRows(const Rows& rows, const ScanOptions& options = {}) {
  std::vector<M> out;
  out.reserve(rows.size());
  RowScanner scanner(options);
  for (const Row& r : rows) {
    M m;
    if (auto s = scanner.Scan(r, m); !s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(m));
  }
  return out;
}

// Column i of row as T by the row mapper's rules and error texts, NULL as nullopt: a whole number
// or a text the driver holds as one is read as it stands, with no value made for it. T is one of
// std::int32_t, std::uint32_t, std::string and DateTime.
template <class T>
Result<std::optional<T>> ReadColumn(const Row& row, std::size_t i);

struct BindOptions {
  // An empty bytes field is bound as NULL.
  bool empty_bytes_as_null = true;
  // A present Timestamp of the message itself (not of a record it nests) outside what the
  // codec takes is bound as NULL instead of failing.
  bool unheld_timestamps_as_null = false;
};

// Adds every singular field of msg to params under its field name, and under its lower-cased
// name where that differs; nested messages add "name.field" (an absent nested message adds
// its fields' defaults). Integers, enumerations (their number) and bools (0/1) bind as
// integers, text as text, bytes as blobs, a present Timestamp as a DateTime and an absent one
// as NULL. Repeated and map fields are left out. A Timestamp outside years 1..9999, or with
// nanoseconds outside 0..999999999, is an error; a fraction of a second is dropped.
// `prefix` is put in front of every name ("parent." for a nested record).
Status BindMessage(const google::protobuf::Message& msg, Params& params, std::string_view prefix = {},
                   const BindOptions& options = {});

Result<Params> MessageParams(const google::protobuf::Message& msg, const BindOptions& options = {});

// The time-stamp codec between protobuf and the db layer: whole seconds, years 1..9999.
Result<DateTime> ToDateTime(const google::protobuf::Timestamp& ts);
void FromDateTime(DateTime t, google::protobuf::Timestamp& ts);

}  // namespace datastore
