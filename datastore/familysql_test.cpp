// Every family's statements, fields, names and texts, as each dialect's store builds them, against
// the record of them kept in testdata/families.txt: how a family is put together may change, what it
// sends to the database and answers may not. FAMILY_SQL_WRITE=<file> writes what is built there
// instead (to look at a deliberate change side by side with the record).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/families.h"

namespace datastore {
namespace {

template <class List>
void Lines(std::ostream& out, const char* what, const List& list) {
  for (const auto& item : list) out << "  " << what << ": " << item << "\n";
}

std::string KindName(KnownNames::Kind k) {
  switch (k) {
    case KnownNames::Kind::Integer: return "integer";
    case KnownNames::Kind::DateTime: return "datetime";
    default: return "text";
  }
}

// Everything of a family that reaches a statement, a reply or a text, one item a line.
std::string Describe(const Family& f) {
  std::ostringstream out;
  Lines(out, "field", f.fields);
  out << "  from: " << f.from << "\n  joins: " << f.joins << "\n";
  for (const Join& j : f.join_list)
    out << "  join: " << j.sql << " | word " << j.word << " | after " << j.after << " | outer " << j.outer << " | many "
        << j.many << " | same_id " << j.same_id << "\n";
  Lines(out, "search", f.search);
  Lines(out, "own column", f.own_columns);
  for (const auto& filter : f.implicit_filters)
    out << "  implicit: " << filter.property() << " " << filter.operator_() << " " << filter.value() << " "
        << filter.condition() << "\n";
  out << "  condition: " << f.condition << "\n";
  Lines(out, "condition word", f.condition_words);
  out << "  get: " << f.get_sql << "\n  insert: " << f.insert_sql << "\n  update: " << f.update_sql
      << "\n  delete: " << f.delete_sql << "\n";
  std::vector<std::string> nullable = f.scan.nullable;
  std::sort(nullable.begin(), nullable.end());
  out << "  all nullable: " << f.scan.all_nullable << "\n";
  if (!f.scan.all_nullable) Lines(out, "nullable", nullable);
  out << "  stamped: " << f.stamped << "\n  update sets id: " << f.update_sets_message_id
      << "\n  scopable: " << f.scopable << "\n  after_read: " << (f.after_read != nullptr)
      << "\n  bind: " << (f.bind != nullptr) << "\n";
  const FamilyTexts& t = f.texts;
  for (const std::string* text :
       {&t.list, &t.count, &t.count_read, &t.page, &t.row, &t.marshal, &t.update, &t.create, &t.created_id, &t.remove})
    out << "  text: " << *text << "\n";
  for (const std::string& name : f.known.names()) {
    out << "  name: " << name << " | " << KindName(f.known.kind(name));
    if (auto t = f.known.table_of(name)) out << " | table " << *t;
    if (auto s = f.known.shared_by(name)) out << " | shared " << *s;
    if (auto a = f.known.field_of(name)) out << " | field " << *a;
    out << "\n";
  }
  return out.str();
}

std::string DescribeAll() {
  std::ostringstream out;
  for (Dialect d : {Dialect::SQLite, Dialect::MySQL})
    for (const RegisteredFamily& f : Families()) out << f.name << " " << DriverName(d) << "\n" << Describe(f.family(d));
  return out.str();
}

TEST(FamilySql, EveryFamilyIsAsRecorded) {
  const std::string built = DescribeAll();
  if (const char* to = std::getenv("FAMILY_SQL_WRITE")) {
    std::ofstream(to) << built;
    GTEST_SKIP() << "written to " << to;
  }
  std::ifstream in(RUROVE_FAMILIES_RECORD);
  ASSERT_TRUE(in) << RUROVE_FAMILIES_RECORD;
  std::stringstream recorded;
  recorded << in.rdbuf();
  // Line by line, so that a difference names its family.
  std::istringstream a(recorded.str()), b(built);
  std::string family, want, got;
  int line = 0;
  while (true) {
    const bool more_a = static_cast<bool>(std::getline(a, want));
    const bool more_b = static_cast<bool>(std::getline(b, got));
    ++line;
    if (!more_a && !more_b) break;
    if (!want.starts_with(" ")) family = want;
    ASSERT_EQ(got, want) << "line " << line << ", family " << family;
  }
}

}  // namespace
}  // namespace datastore
