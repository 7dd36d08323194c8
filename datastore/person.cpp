// A person's rows from the schema: the family of people, the write of both rows, and a person
// read as a nested record.
#include "datastore/person.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "Rurove/model/user.pb.h"

namespace datastore {
namespace {

// The list's columns of the entity row, the joined tables' names qualified; the identity
// row's follow them.
constexpr std::string_view kEntitySelected[] = {"entity.id",         "entity.code", "number",     "thumbnail",
                                                "date_start",        "date_end",    "created_at", "updated_at",
                                                "entity.deleted_at", "entity.sync"};

// The names travel hex-encoded, so no name can contain the separator, and the ids and names of
// one user come from the same rows in the same order. A user without groups has NULL ids (the
// names column then holds one empty piece, which is ignored).
constexpr std::string_view kGroupsSQLite[] = {"GROUP_CONCAT(identity_group.id, ',') as 'groups_ids'",
                                              "GROUP_CONCAT(hex(identity_group.name), ',') as 'groups_names'"};
constexpr std::string_view kGroupsMySQL[] = {
    "GROUP_CONCAT(identity_group.id SEPARATOR ',') as 'groups_ids'",
    "GROUP_CONCAT(HEX(COALESCE(identity_group.name, '')) SEPARATOR ',') as 'groups_names'"};

// A person's groups multiply the rows: one for each membership. Every identity row is an entity
// row's (identity__entity__FK, which SQLite enforces as well: every connection turns foreign
// keys on), so the identities alone give a list's count and ids when it names nothing else of
// the entity.
constexpr Join kJoinList[] = {
    {"INNER JOIN identity ON entity.id = identity.id", "identity", "", false, false, "identity.id"},
    MembershipJoin("LEFT JOIN identity_group_map ON identity.id = identity_group_map.identity_id", "identity"),
    kMembershipGroupJoin,
};
const std::string kJoins = JoinText(kJoinList);
constexpr std::string_view kSearch[] = {"entity.code", "entity.number", "name_first",
                                        "name_middle", "name_last",     "id_card"};

// The person's memberships: read through the joins, written as the links of their own table.
constexpr std::string_view kMemberships[] = {"groups_id", "groups_name", "groups"};

// A nested person's columns left out (see NestedPersonFields).
constexpr std::string_view kNestedEntityLeft[] = {"type", "sync"};
constexpr std::string_view kNestedIdentityLeft[] = {"id", "id_card", "comments"};

bool among(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool names_field(const google::protobuf::Descriptor* type, std::string_view column) {
  return type->FindFieldByName(std::string(column)) != nullptr;
}

}  // namespace

PersonSchema PersonSchema::Store() {
  return {Rurove::model::User::descriptor(), TableColumns("identity"), TableColumns(Dialect::SQLite, "identity")};
}

PersonFamily::PersonFamily(const PersonSchema& schema, Dialect dialect) {
  // The identity row's columns, which SQLite's steps must give it as well.
  for (const SchemaColumn& c : schema.identity) {
    if (std::none_of(schema.identity_sqlite.begin(), schema.identity_sqlite.end(),
                     [&](const SchemaColumn& s) { return s.name == c.name; }))
      throw std::logic_error("the SQLite schema steps give table identity no column " + std::string(c.name));
    identity_names_.push_back(c.name);
  }

  // The list columns: the entity's, then every identity column but the id (the type qualified,
  // since the entity has one too), then the two group concatenations, which differ by dialect.
  fields_.assign(std::begin(kEntitySelected), std::end(kEntitySelected));
  for (std::string_view c : identity_names_) {
    if (c == "id") continue;
    fields_.push_back(c == "type" ? std::string_view("identity.type") : c);
  }
  for (std::string_view g : dialect == Dialect::SQLite ? kGroupsSQLite : kGroupsMySQL) fields_.push_back(g);

  // The identity row's fields are written beside the entity's, the memberships after both.
  not_stored_.assign(std::begin(kMemberships), std::end(kMemberships));
  not_stored_.insert(not_stored_.end(), identity_names_.begin(), identity_names_.end());

  joined_ = {{"identity", "", identity_names_}, AllColumns("identity_group_map"), AllColumns("identity_group")};

  family_ = TableFamily({schema.type, "entity", "user", "users", false, joined_, fields_, not_stored_});
  Family& f = family_;
  f.joins = kJoins;
  f.join_list = kJoinList;
  f.search = kSearch;
  Rurove::model::Filter type;
  type.set_property("identity.type");
  type.set_operator_("=");
  type.set_value("1");
  f.implicit_filters.push_back(std::move(type));
  f.get_sql = SelectWhere(f.fields, f.from, kJoins, "entity.id = ? AND identity.type = ? GROUP BY entity.id");
  // A person's fields lie in the entity's row and the person's own.
  static constexpr std::string_view kCheckedTables[] = {"entity", "identity"};
  f.checked_tables = kCheckedTables;
  // The person's own columns that take NULL, beside the entity's.
  for (const SchemaColumn& c : schema.identity)
    if (c.nullable) f.scan.nullable.emplace_back(c.name);
  f.texts.create = "cannot create entity";
  f.texts.created_id = "cannot get created entity ID";
  f.texts.remove = "cannot delete entity %d";

  insert_identity_ = InsertNamed("identity", identity_names_);
  update_identity_ = UpdateNamed("identity", identity_names_) + " WHERE id = :id";
}

Result<std::uint32_t> PersonFamily::WriteRows(Executor& e, const google::protobuf::Message& person,
                                              std::optional<std::uint32_t> id) const {
  const Family& f = family_;
  auto params = WriteParams(person);
  if (!params) return WrapError(params, f.texts.create);
  Params& p = *params;
  p.set("type", kEntityTypeIdentity);
  // A person is never written deleted; its soft delete is a step of its own.
  p.set("deleted_at", Null{});
  std::uint32_t written = 0;
  if (id) {
    p.set("id", *id);
    if (auto r = e.ExecNamed(f.update_sql + " WHERE id = :id", p); !r) return WrapError(r, f.texts.create);
    written = *id;
  } else {
    auto r = e.ExecNamed(f.insert_sql, p);
    if (!r) return WrapError(r, f.texts.create);
    if (r->last_insert_id == 0 || r->last_insert_id > std::numeric_limits<std::uint32_t>::max())
      return fail(Error{ErrorKind::Other, "the database gave no usable id for the new row"}.Wrap(f.texts.created_id));
    written = static_cast<std::uint32_t>(r->last_insert_id);
  }

  p.set("id", written);
  p.set("type", kUserTypeNormal);
  // Empty is absent, so any number of people may have no identity card.
  if (const Value* card = p.find("id_card"); card != nullptr && *card == Value(std::string())) p.set("id_card", Null{});
  if (auto r = e.ExecNamed(id ? update_identity_ : insert_identity_, p); !r)
    return WrapError(r, "cannot create identity");
  return written;
}

std::vector<std::string> NestedPersonFields(const PersonSchema& schema, std::string_view entity,
                                            std::string_view identity, std::string_view into) {
  std::vector<std::string> out;
  for (const SchemaColumn& c : TableColumns("entity"))
    if (names_field(schema.type, c.name) && !among(kNestedEntityLeft, c.name))
      out.push_back(NestedColumn(entity, c.name, into));
  for (const SchemaColumn& c : schema.identity)
    if (names_field(schema.type, c.name) && !among(kNestedIdentityLeft, c.name))
      out.push_back(NestedColumn(identity, c.name, into));
  return out;
}

}  // namespace datastore
