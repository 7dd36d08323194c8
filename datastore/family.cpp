// A family's shape: its texts, its statements' SQL, and a family built from a table of the schema.
#include "datastore/family.h"

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "datastore/columns.h"
#include "datastore/executor.h"

namespace datastore {

FamilyTexts FamilyTexts::For(std::string_view noun, std::string_view plural) {
  std::string n(noun), p(plural);
  FamilyTexts t;
  t.list = p;
  t.count = "cannot count " + p;
  t.count_read = "cannot get " + n + " count";
  t.page = "cannot get " + p;
  t.row = "cannot get " + n + " row";
  t.marshal = "cannot marshal json " + n + " row";
  t.update = "cannot update " + n + " %d";
  t.create = "cannot create " + n;
  t.created_id = "cannot get last " + n + " inseted ID";
  t.remove = "cannot delete " + n + " %d";
  return t;
}

std::string WithId(std::string_view text, std::uint32_t id) {
  std::string out(text);
  if (auto pos = out.find("%d"); pos != std::string::npos) out.replace(pos, 2, std::to_string(id));
  return out;
}

std::vector<std::string_view> CheckedTables(const Family& f) {
  if (!f.checked_tables.empty()) return {f.checked_tables.begin(), f.checked_tables.end()};
  return {StatementTable(f.insert_sql)};
}

std::string SelectWhere(std::span<const std::string_view> fields, std::string_view from, std::string_view joins,
                        std::string_view where) {
  std::string out = "SELECT ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i];
  }
  out += ' ';
  out += from;
  if (!joins.empty()) {
    out += ' ';
    out += joins;
  }
  out += " WHERE ";
  out += where;
  return out;
}

std::string NestedColumn(std::string_view table, std::string_view column, std::string_view into) {
  std::string s(table);
  s += '.';
  s += column;
  s += " as '";
  s += into;
  s += '.';
  s += column;
  s += '\'';
  return s;
}

std::string InsertNamed(std::string_view table, std::span<const std::string_view> columns) {
  std::string cols, vals;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      cols += ", ";
      vals += ", ";
    }
    cols += columns[i];
    vals += ':';
    vals += columns[i];
  }
  return "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + vals + ")";
}

std::string UpdateNamed(std::string_view table, std::span<const std::string_view> columns) {
  std::string out = "UPDATE " + std::string(table) + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += columns[i];
    out += " = :";
    out += columns[i];
  }
  return out;
}

namespace {

// The texts a family built from its descriptor points at.
struct TableTexts {
  std::string from;
  std::vector<std::string> qualified;
  std::vector<std::string_view> columns, fields, written;
  std::vector<KnownNames::Table> tables;
};

bool HasColumn(std::span<const SchemaColumn> columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(), [&](const SchemaColumn& c) { return c.name == name; });
}

// The fields of the record that a dialect's steps give no column of the table, and that the
// family does not declare as never stored; empty when there are none.
std::string MissingColumns(const TableShape& shape) {
  std::string out;
  for (const auto& [dialect, name] : {std::pair{Dialect::MySQL, "MariaDB"}, std::pair{Dialect::SQLite, "SQLite"}}) {
    const auto columns = TableColumns(dialect, shape.table);
    std::string fields;
    for (int i = 0; i < shape.type->field_count(); ++i) {
      const std::string& field = shape.type->field(i)->name();
      if (HasColumn(columns, field) ||
          std::find(shape.not_stored.begin(), shape.not_stored.end(), field) != shape.not_stored.end())
        continue;
      fields += (fields.empty() ? "" : ", ") + field;
    }
    if (fields.empty()) continue;
    out += out.empty() ? "" : "; ";
    out += "the " + std::string(name) + " schema steps give table " + std::string(shape.table) + " no column for " +
           shape.type->full_name() + "'s " + fields;
  }
  return out;
}

}  // namespace

KnownNames::Table AllColumns(std::string_view table, std::string_view alias) {
  return {table, alias, ColumnNames(table)};
}

Family TableFamily(const TableShape& shape) {
  auto held = std::make_shared<TableTexts>();
  const std::string table(shape.table);
  held->from = "FROM " + table;
  Family f;
  bool created = false, updated = false;
  const auto table_columns = TableColumns(shape.table);
  // A table name the schema steps do not create is a slip of the family's author: fail at the
  // family's first use rather than write nothing.
  if (table_columns.empty()) throw std::logic_error("the schema steps create no table " + table);
  // So is a field that a dialect's steps give no column: it would be neither written nor read
  // there, without a word.
  if (std::string missing = MissingColumns(shape); !missing.empty()) throw std::logic_error(missing);
  for (const SchemaColumn& c : table_columns) {
    if (shape.type->FindFieldByName(std::string(c.name)) == nullptr) continue;
    held->columns.push_back(c.name);
    if (c.name != "id") held->written.push_back(c.name);
    if (c.nullable) f.scan.nullable.emplace_back(c.name);
    created = created || c.name == "created_at";
    updated = updated || c.name == "updated_at";
  }
  f.stamped = created && updated;
  if (!shape.fields.empty()) {
    held->fields.assign(shape.fields.begin(), shape.fields.end());
  } else if (shape.qualified) {
    for (std::string_view c : held->columns) held->qualified.push_back(table + "." + std::string(c));
    held->fields.assign(held->qualified.begin(), held->qualified.end());
  } else {
    held->fields = held->columns;
  }
  held->tables.push_back({shape.table, "", held->columns});
  held->tables.insert(held->tables.end(), shape.joined.begin(), shape.joined.end());
  f.columns = held->columns;
  f.fields = held->fields;
  f.from = held->from;
  f.known = KnownNames(held->tables, held->fields);
  f.get_sql = SelectWhere(held->columns, held->from, "", "id = ?");
  f.insert_sql = InsertNamed(table, held->written);
  f.update_sql = UpdateNamed(table, held->written);
  f.delete_sql = "DELETE FROM " + table + " where id = ?";
  f.texts = FamilyTexts::For(shape.noun, shape.plural);
  f.held = std::move(held);
  return f;
}

std::string JoinText(std::span<const Join> joins) {
  std::string out;
  for (const Join& j : joins) {
    if (!out.empty()) out += ' ';
    out += j.sql;
  }
  return out;
}

namespace detail {

// The main table's word: the last word of the FROM text.
std::string_view FromWord(std::string_view from) {
  while (!from.empty() && from.back() == ' ') from.remove_suffix(1);
  return from.substr(from.find_last_of(' ') + 1);
}

}  // namespace detail

}  // namespace datastore
