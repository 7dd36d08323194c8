// What the store's columns can hold, so that both dialects refuse the same values before
// anything is written: MariaDB refuses a text longer than its VARCHAR, a number outside its
// INT and a text that is not UTF-8, while SQLite would store each of them as it came.
//
// The widths and ranges are read once from the schema's steps (the MariaDB form, where the
// columns declare them); a column the steps declare nothing for is not checked. The same reading
// gives each table's columns in order, their types and whether they take NULL, from which the
// families build their statements (TableFamily, family.h) and the query builder types its names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "datastore/error.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace datastore {

enum class Dialect;

// Each singular text, integer and enumeration field of `msg` whose name is a column of one of
// `tables` fits that column: a text is valid UTF-8 and has no more characters than the column
// holds, a number lies in the column's range. The first misfit is an Invalid error naming the
// field: "code: too long: 58 characters, at most 32", "name_first: not valid UTF-8",
// "number: out of range: 3000000000, at most 2147483647".
Status CheckColumns(std::initializer_list<std::string_view> tables, const google::protobuf::Message& msg);
Status CheckColumns(std::span<const std::string_view> tables, const google::protobuf::Message& msg);

// What one column holds: texts up to `chars` characters (or `bytes` bytes), or integers in
// [min, max].
struct ColumnHolds {
  bool text = false;
  std::size_t chars = 0;  // 0: no limit in characters
  std::size_t bytes = 0;  // 0: no limit in bytes
  std::int64_t min = 0;
  std::uint64_t max = 0;
};

// The values a 32-bit integer field of a record takes where the store keeps it: the range of the
// column of `tables` that CheckColumns holds it to, within what the field's own type holds.
struct FieldRange {
  const google::protobuf::FieldDescriptor* field;
  std::int64_t min = 0;
  std::uint64_t max = 0;
};
// Adds `r` to `ranges`, or narrows to it the range its field has there already (a field that two
// tables hold takes what both do).
void AddRange(std::vector<FieldRange>& ranges, const FieldRange& r);

// CheckColumns prepared once for one message type, for a write of many rows: the fields to look
// at and their columns are found when it is made, so each row costs only the checks themselves.
class ColumnCheck {
 public:
  ColumnCheck(const google::protobuf::Descriptor* type, std::initializer_list<std::string_view> tables);
  ColumnCheck(const google::protobuf::Descriptor* type, std::span<const std::string_view> tables);
  // As CheckColumns on a message of the type given.
  Status operator()(const google::protobuf::Message& msg) const;
  // The fields it bounds more narrowly than their type does, in the type's order.
  std::vector<FieldRange> Narrowed() const;

 private:
  struct Checked {
    const google::protobuf::FieldDescriptor* field;
    ColumnHolds holds;
  };
  std::vector<Checked> checked_;
};

// The columns of a table of the store that are integers, as the schema's steps declare them
// (empty for a table that has none). The one column whose type differs between the dialects,
// identity_account.lock_tries, is text there, as it must stay for the query builder: a text
// compares otherwise than its number.
std::span<const std::string_view> IntegerColumns(std::string_view table);

// The DATETIME columns of a table of the store, as the schema's steps declare them (empty for a
// table that has none).
std::span<const std::string_view> DateTimeColumns(std::string_view table);

// One column of a table of the store as the schema's steps declare it (the MariaDB form, which
// both dialects follow), in the order they do: its type without width ("VARCHAR", "DATETIME")
// and whether it takes NULL.
struct SchemaColumn {
  std::string_view name;
  std::string_view type;
  bool nullable = true;
};
// Empty for a table the steps do not create.
std::span<const SchemaColumn> TableColumns(std::string_view table);
// The same as one dialect's steps declare them (names and NULL alike; the types are each
// dialect's own), for what must hold on both.
std::span<const SchemaColumn> TableColumns(Dialect dialect, std::string_view table);
// The tables one dialect's steps create, its version table included, by name.
std::vector<std::string_view> SchemaTables(Dialect dialect);
// One index of a table of the store as a dialect's steps declare it, its primary key aside: its name, its columns in
// order and whether it is unique. The names are views into the steps' texts.
struct SchemaIndex {
  std::string_view table;
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique = false;
};
// The indexes one dialect's steps leave in the store (those a later step drops left out), in the order they make them.
std::span<const SchemaIndex> SchemaIndexes(Dialect dialect);
// The names of TableColumns, for the known names of a list that reads the table.
std::span<const std::string_view> ColumnNames(std::string_view table);

// The table an "INSERT INTO <table> ..." or "UPDATE <table> ..." statement writes; empty for
// any other statement.
std::string_view StatementTable(std::string_view sql);

}  // namespace datastore
