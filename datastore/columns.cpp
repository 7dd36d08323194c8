#include "datastore/columns.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "datastore/executor.h"
#include "datastore/update/mysql/steps.h"
#include "datastore/update/sqlite/steps.h"
#include "internal/pkg/text/text.h"

namespace datastore {
namespace {

namespace pb = google::protobuf;

using Holds = ColumnHolds;

// "table.column" → what it holds.
using Columns = std::map<std::string, Holds, std::less<>>;

std::string_view Word(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  std::size_t j = i;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '(' || s[j] == ')'))
    ++j;
  const std::string_view w = s.substr(i, j - i);
  s.remove_prefix(j);
  return w;
}

// The name a statement makes or drops, after its "IF [NOT] EXISTS" if it has one.
std::string_view Name(std::string_view& s) {
  std::string_view w = Word(s);
  if (w != "IF") return w;
  w = Word(s);
  if (w == "NOT") Word(s);  // EXISTS
  return Word(s);
}

// The type's holding from its declaration ("VARCHAR(32)", "INT", "SMALLINT(6)" + "UNSIGNED").
std::optional<Holds> TypeHolds(std::string_view type, bool is_unsigned) {
  const std::size_t paren = type.find('(');
  const std::string_view base = type.substr(0, paren);
  std::size_t width = 0;
  if (paren != std::string_view::npos)
    for (char c : type.substr(paren + 1))
      if (std::isdigit(static_cast<unsigned char>(c))) width = width * 10 + static_cast<std::size_t>(c - '0');
  Holds h;
  auto integer = [&](std::int64_t min, std::int64_t max, std::uint64_t umax) {
    h.min = is_unsigned ? 0 : min;
    h.max = is_unsigned ? umax : static_cast<std::uint64_t>(max);
    return h;
  };
  if (base == "VARCHAR" || base == "CHAR") {
    h.text = true;
    h.chars = width;
    return h;
  }
  if (base == "TINYTEXT" || base == "TEXT" || base == "MEDIUMTEXT" || base == "LONGTEXT") {
    h.text = true;
    h.bytes = base == "TINYTEXT" ? 255 : base == "TEXT" ? 65535 : base == "MEDIUMTEXT" ? 16777215 : 0;
    return h;
  }
  if (base == "TINYINT") return integer(INT8_MIN, INT8_MAX, UINT8_MAX);
  if (base == "SMALLINT") return integer(INT16_MIN, INT16_MAX, UINT16_MAX);
  if (base == "INT") return integer(INT32_MIN, INT32_MAX, UINT32_MAX);
  if (base == "BIGINT") return integer(INT64_MIN, INT64_MAX, UINT64_MAX);
  return std::nullopt;
}

// The store's tables as the version table and every step declare them, line by line: "CREATE TABLE ... <table> ("
// and "ALTER TABLE <table>" name the table, "<column> <TYPE> ..." and "MODIFY <column> <TYPE>" a column of it, and
// "ALTER TABLE <table> ADD COLUMN <column> <TYPE> ..." one on the line; "DROP TABLE ... <table>;" takes it away. A
// name may follow "IF [NOT] EXISTS". The names are views into the steps' texts.
struct StoreSchema {
  Columns holds;  // the columns whose type says what they hold
  std::map<std::string, std::vector<SchemaColumn>, std::less<>> tables;
  std::vector<SchemaIndex> indexes;  // in the order the steps make them
};

// The index `name` of `table` over the columns in the parentheses of `rest` ("(name_first COLLATE NOCASE ASC, type
// ASC);"): each column is the first word of its part.
void DeclareIndex(StoreSchema& out, std::string_view table, std::string_view name, bool unique, std::string_view rest) {
  SchemaIndex ix{table, name, {}, unique};
  const std::size_t open = rest.find('(');
  const std::size_t close = rest.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  std::string_view list = rest.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (const std::string_view column = Word(part); !column.empty()) ix.columns.push_back(column);
  }
  out.indexes.push_back(std::move(ix));
}

// "[UNIQUE] INDEX|KEY <name> ..." at the start of `rest`: the index's name and whether it is unique, `rest` then past
// the name; nothing when `rest` declares no index.
std::optional<std::pair<std::string_view, bool>> IndexHead(std::string_view& rest) {
  std::string_view after = rest;
  std::string_view w = Word(after);
  const bool unique = w == "UNIQUE";
  if (unique) w = Word(after);
  if (w != "INDEX" && w != "KEY") return std::nullopt;
  const std::string_view name = Name(after);
  rest = after;
  return std::pair{name, unique};
}

void Declare(StoreSchema& out, const std::string& table, std::string_view column, std::string_view rest) {
  const std::string_view type = Word(rest);
  std::string_view after = rest;
  const bool is_unsigned = Word(after) == "UNSIGNED";
  if (auto h = TypeHolds(type, is_unsigned)) out.holds[table + "." + std::string(column)] = *h;
  const SchemaColumn c{column, type.substr(0, type.find('(')), rest.find("NOT NULL") == std::string_view::npos};
  auto& columns = out.tables[table];
  auto it = std::find_if(columns.begin(), columns.end(), [&](const SchemaColumn& e) { return e.name == column; });
  if (it == columns.end())
    columns.push_back(c);
  else
    *it = c;
}

// `version` is the dialect's version table, `steps` its steps.
StoreSchema ReadSchema(std::string_view version, std::span<const update::Step> steps) {
  StoreSchema out;
  std::vector<std::string_view> scripts{version};
  for (const update::Step& step : steps) scripts.push_back(step.sql);
  for (std::string_view sql : scripts) {
    std::string table;
    std::string_view table_name;  // the same, as a view into the step
    while (!sql.empty()) {
      const std::size_t end = sql.find('\n');
      std::string_view line = sql.substr(0, end);
      sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
      std::string_view rest = line;
      std::string_view first = Word(rest);
      if (first == "DROP") {
        // A table a later step drops is no longer the store's, nor is an index.
        table.clear();
        table_name = {};
        const std::string_view what = Word(rest);
        if (what == "INDEX") {
          // "DROP INDEX [IF EXISTS] <name> [ON <table>];"
          const std::string_view name = Name(rest);
          std::erase_if(out.indexes, [&](const SchemaIndex& ix) { return ix.name == name; });
          continue;
        }
        if (what != "TABLE") continue;
        const std::string_view name = Name(rest);
        out.tables.erase(std::string(name));
        const std::string prefix = std::string(name) + ".";
        std::erase_if(out.holds, [&](const auto& h) { return h.first.starts_with(prefix); });
        std::erase_if(out.indexes, [&](const SchemaIndex& ix) { return ix.table == name; });
        continue;
      }
      if (first == "CREATE" || first == "ALTER") {
        table.clear();
        table_name = {};
        if (first == "CREATE") {
          // "CREATE [UNIQUE] INDEX <name> ON <table> (<columns>);"
          if (auto head = IndexHead(rest)) {
            Word(rest);  // ON
            DeclareIndex(out, Word(rest), head->first, head->second, rest);
            continue;
          }
        }
        if (Word(rest) != "TABLE") continue;
        const std::string_view name = Name(rest);
        table = std::string(name);
        table_name = name;
        if (first == "ALTER" && Word(rest) == "ADD") {
          if (auto head = IndexHead(rest)) {
            DeclareIndex(out, name, head->first, head->second, rest);
            continue;
          }
          // "ADD [COLUMN] [IF NOT EXISTS] <column> <TYPE> ..."
          if (std::string_view after = rest; Word(after) == "COLUMN") rest = after;
          const std::string_view column = Name(rest);
          Declare(out, table, column, rest);
        }
        continue;
      }
      if (table.empty() || first.empty() || line.empty() || !std::isspace(static_cast<unsigned char>(line[0]))) {
        if (!line.empty() && line[0] == ')') table.clear();
        continue;
      }
      // "  [UNIQUE] INDEX <name> (<columns>)" inside the table's statement.
      if (std::string_view head_rest = line; auto head = IndexHead(head_rest)) {
        DeclareIndex(out, table_name, head->first, head->second, head_rest);
        continue;
      }
      if (first == "MODIFY") first = Word(rest);
      // Keys, indexes and the lines that go on with a constraint ("ON DELETE ...") start with a keyword;
      // the columns are named in lower case.
      if (std::none_of(first.begin(), first.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); }))
        continue;
      Declare(out, table, first, rest);
    }
  }
  return out;
}

const StoreSchema& TheSchema() {
  static const StoreSchema schema = ReadSchema(update::mysql::VersionTable(), update::mysql::Steps());
  return schema;
}

// The SQLite steps read the same way, for the columns they give each table.
const StoreSchema& TheSqliteSchema() {
  static const StoreSchema schema = ReadSchema(update::sqlite::VersionTable(), update::sqlite::Steps());
  return schema;
}

const Columns& Schema() { return TheSchema().holds; }

// Each table's columns of one kind, as views into the schema's keys, which live as long as the process.
using ByTable = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;

// The columns of every table that `keep` keeps, in their order.
ByTable Where(bool (*keep)(const SchemaColumn&)) {
  ByTable out;
  for (const auto& [name, columns] : TheSchema().tables)
    for (const SchemaColumn& c : columns)
      if (keep(c)) out[name].push_back(c.name);
  return out;
}

std::span<const std::string_view> Of(const ByTable& by_table, std::string_view table) {
  const auto it = by_table.find(table);
  if (it == by_table.end()) return {};
  return it->second;
}

std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

Status Misfit(std::string_view field, std::string why) {
  return fail(ErrorKind::Invalid, std::string(field) + ": " + std::move(why));
}

Status CheckText(std::string_view field, const Holds& h, std::string_view value) {
  if (!h.text) return {};
  if (!text::ValidUtf8(value)) return Misfit(field, "not valid UTF-8");
  if (h.chars > 0 && Characters(value) > h.chars)
    return Misfit(field,
                  "too long: " + std::to_string(Characters(value)) + " characters, at most " + std::to_string(h.chars));
  if (h.bytes > 0 && value.size() > h.bytes)
    return Misfit(field, "too long: " + std::to_string(value.size()) + " bytes, at most " + std::to_string(h.bytes));
  return {};
}

template <class N>
Status CheckNumber(std::string_view field, const Holds& h, N value) {
  if (h.text) return {};
  bool below = false;
  if constexpr (std::is_signed_v<N>) below = value < 0 && value < h.min;
  bool above = false;
  if constexpr (std::is_signed_v<N>) {
    above = value > 0 && static_cast<std::uint64_t>(value) > h.max;
  } else {
    above = static_cast<std::uint64_t>(value) > h.max;
  }
  if (!below && !above) return {};
  return Misfit(field, "out of range: " + std::to_string(value) + ", " +
                           (below ? "at least " + std::to_string(h.min) : "at most " + std::to_string(h.max)));
}

Status CheckField(const pb::Message& msg, const pb::FieldDescriptor* fd, const Holds& h) {
  const pb::Reflection* r = msg.GetReflection();
  const std::string_view name = fd->name();
  switch (fd->type()) {
    case pb::FieldDescriptor::TYPE_STRING: {
      std::string scratch;
      return CheckText(name, h, r->GetStringReference(msg, fd, &scratch));
    }
    case pb::FieldDescriptor::TYPE_BYTES: return {};
    default: break;
  }
  switch (fd->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return CheckNumber(name, h, r->GetInt32(msg, fd));
    case pb::FieldDescriptor::CPPTYPE_INT64: return CheckNumber(name, h, r->GetInt64(msg, fd));
    case pb::FieldDescriptor::CPPTYPE_UINT32: return CheckNumber(name, h, r->GetUInt32(msg, fd));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return CheckNumber(name, h, r->GetUInt64(msg, fd));
    case pb::FieldDescriptor::CPPTYPE_ENUM: return CheckNumber(name, h, r->GetEnumValue(msg, fd));
    default: return {};
  }
}

}  // namespace

ColumnCheck::ColumnCheck(const pb::Descriptor* type, std::initializer_list<std::string_view> tables)
    : ColumnCheck(type, std::span(tables.begin(), tables.size())) {}

ColumnCheck::ColumnCheck(const pb::Descriptor* type, std::span<const std::string_view> tables) {
  const Columns& schema = Schema();
  std::string key;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* fd = type->field(i);
    if (fd->is_repeated() || fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    for (std::string_view table : tables) {
      key.assign(table).append(".").append(fd->name());
      if (auto it = schema.find(key); it != schema.end()) checked_.push_back({fd, it->second});
    }
  }
}

std::vector<FieldRange> ColumnCheck::Narrowed() const {
  std::vector<FieldRange> out;
  for (const Checked& c : checked_) {
    std::int64_t min = 0;
    std::uint64_t max = 0;
    switch (c.field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: min = INT32_MIN, max = INT32_MAX; break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: max = UINT32_MAX; break;
      default: continue;
    }
    if (c.holds.text || (c.holds.min <= min && c.holds.max >= max)) continue;
    AddRange(out, {c.field, std::max(min, c.holds.min), std::min(max, c.holds.max)});
  }
  return out;
}

void AddRange(std::vector<FieldRange>& ranges, const FieldRange& r) {
  auto it = std::find_if(ranges.begin(), ranges.end(), [&](const FieldRange& o) { return o.field == r.field; });
  if (it == ranges.end()) {
    ranges.push_back(r);
    return;
  }
  it->min = std::max(it->min, r.min);
  it->max = std::min(it->max, r.max);
}

Status ColumnCheck::operator()(const pb::Message& msg) const {
  for (const Checked& c : checked_)
    if (auto s = CheckField(msg, c.field, c.holds); !s) return s;
  return {};
}

Status CheckColumns(std::initializer_list<std::string_view> tables, const pb::Message& msg) {
  return ColumnCheck(msg.GetDescriptor(), tables)(msg);
}

Status CheckColumns(std::span<const std::string_view> tables, const pb::Message& msg) {
  return ColumnCheck(msg.GetDescriptor(), tables)(msg);
}

std::span<const std::string_view> IntegerColumns(std::string_view table) {
  static const ByTable by_table = [] {
    ByTable out;
    for (const auto& [key, holds] : Schema()) {
      if (holds.text) continue;
      const std::string_view k = key;
      const std::size_t dot = k.find('.');
      out[k.substr(0, dot)].push_back(k.substr(dot + 1));
    }
    return out;
  }();
  return Of(by_table, table);
}

std::span<const std::string_view> DateTimeColumns(std::string_view table) {
  static const ByTable by_table = Where([](const SchemaColumn& c) { return c.type == "DATETIME"; });
  return Of(by_table, table);
}

std::span<const std::string_view> ColumnNames(std::string_view table) {
  static const ByTable by_table = Where([](const SchemaColumn&) { return true; });
  return Of(by_table, table);
}

std::span<const SchemaColumn> TableColumns(std::string_view table) { return TableColumns(Dialect::MySQL, table); }

std::span<const SchemaColumn> TableColumns(Dialect dialect, std::string_view table) {
  const auto& tables = (dialect == Dialect::SQLite ? TheSqliteSchema() : TheSchema()).tables;
  const auto it = tables.find(table);
  if (it == tables.end()) return {};
  return it->second;
}

std::vector<std::string_view> SchemaTables(Dialect dialect) {
  std::vector<std::string_view> out;
  for (const auto& [name, columns] : (dialect == Dialect::SQLite ? TheSqliteSchema() : TheSchema()).tables)
    out.push_back(name);
  return out;
}

std::span<const SchemaIndex> SchemaIndexes(Dialect dialect) {
  return (dialect == Dialect::SQLite ? TheSqliteSchema() : TheSchema()).indexes;
}

std::string_view StatementTable(std::string_view sql) {
  std::string_view rest = sql;
  const std::string_view first = Word(rest);
  if (first == "INSERT") {
    if (Word(rest) != "INTO") return {};
  } else if (first != "UPDATE") {
    return {};
  }
  std::string_view name = Word(rest);
  if (const std::size_t paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
  return name;
}

}  // namespace datastore
