// A person's rows as the schema's steps give them: the `entity` row (code, number, photo,
// validity, stamps) and the `identity` row beside it under the same id (names, gender, locale,
// enabled flag, type, comments, identity card, and whatever the steps add there). What names a
// person's columns is derived here from the person's record type and the identity table's
// columns, so that a new field on a person is its column in each dialect's steps and its field
// in the record, and every read, list and write of a person takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/columns.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace datastore {

inline constexpr int kEntityTypeIdentity = 1;  // EntityType IDENTITY
inline constexpr int kUserTypeNormal = 1;      // UserType NORMAL

// Where a person's fields lie: its record's type, and the identity table's columns as each
// dialect's steps declare them (the entity table's are the store's own).
struct PersonSchema {
  const google::protobuf::Descriptor* type = nullptr;
  std::span<const SchemaColumn> identity;         // the MariaDB form, which both dialects follow
  std::span<const SchemaColumn> identity_sqlite;  // the same names as SQLite's steps give them
  // The store's own: Rurove.model.User and the steps' identity table.
  static PersonSchema Store();
};

// The people of one dialect: the family of their list and single read, whose own statements
// write the entity row, and the statements of the identity row. Its views point into itself,
// so it stays where it is made.
class PersonFamily {
 public:
  // Throws std::logic_error, as TableFamily does, for a field of the type that neither row
  // holds in a dialect's steps (the memberships aside, which their own table holds).
  PersonFamily(const PersonSchema& schema, Dialect dialect);
  PersonFamily(const PersonFamily&) = delete;
  PersonFamily& operator=(const PersonFamily&) = delete;

  const Family& family() const { return family_; }
  // A list's and the single read's last columns: the ids and the names of the person's groups,
  // each concatenated.
  static constexpr std::size_t kGroupColumns = 2;

  // Both rows of `person` (of the schema's type), bound from its fields (WriteParams): the
  // entity row by the family's insert (no id) or update, then the identity row under the
  // entity's id, of type NORMAL, an empty identity card as none. Answers the person's id.
  Result<std::uint32_t> WriteRows(Executor& e, const google::protobuf::Message& person,
                                  std::optional<std::uint32_t> id) const;

  const std::string& insert_identity() const { return insert_identity_; }
  const std::string& update_identity() const { return update_identity_; }

 private:
  std::vector<std::string_view> fields_, not_stored_, identity_names_;
  std::vector<KnownNames::Table> joined_;
  Family family_;
  std::string insert_identity_, update_identity_;
};

// A person read as a nested record under the label prefix `into` ("poster"), from its entity
// row (joined as `entity`) and its identity row (joined as `identity`): "entity.id as
// 'poster.id'", ..., "identity.name_first as 'poster.name_first'", ...: every column of the two
// rows that names a field of the type, the entity's first, but those a nested person leaves
// out: the entity's type (the person's is its identity row's) and sync, the identity row's id
// (the entity's is it), and the identity card and comments, which only some reads show, each in
// its own way.
std::vector<std::string> NestedPersonFields(const PersonSchema& schema, std::string_view entity,
                                            std::string_view identity, std::string_view into);

}  // namespace datastore
