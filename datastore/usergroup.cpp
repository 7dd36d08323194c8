/*
 * Describes the `identity_group` table to the generic record code through one `Family`: the SQL
 * texts, the columns that may be named, and two hooks. On a write `bind_group` adjusts the
 * parameters before they reach the SQL; on a read `drop_missing_parent` tidies the message after
 * the columns are filled in. The soft delete and the lookup by code run their own statements
 * instead.
 */
#include "datastore/usergroup.h"

#include <chrono>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

namespace datastore {
namespace {

using Rurove::model::UserGroup;

// The aliases are the message's field paths: "parent.code" fills `code` inside `parent`. A field
// added here for the parent needs its alias in the same form.
constexpr std::string_view kFields[] = {
    "identity_group.id",
    "identity_group.code",
    "identity_group.name",
    "identity_group.description",
    "identity_group.pid as 'parent_id'",
    "parent.id as 'parent.id'",
    "parent.code as 'parent.code'",
    "parent.name as 'parent.name'",
    "parent.description as 'parent.description'",
    "parent.pid as 'parent.parent_id'",
};
constexpr std::string_view kFrom = "FROM identity_group";
constexpr std::string_view kJoins = "LEFT JOIN identity_group as parent ON identity_group.pid = parent.id";
constexpr Join kJoinList[] = {{kJoins, "parent", ""}};
constexpr std::string_view kSearch[] = {"identity_group.code", "identity_group.name"};
const KnownNames::Table kTables[] = {AllColumns("identity_group"), AllColumns("identity_group", "parent")};

// The join found no parent row (none named, or the named one is gone): no parent at all.
Status drop_missing_parent(const Row&, google::protobuf::Message& msg) {
  auto* g = google::protobuf::DynamicCastToGenerated<UserGroup>(&msg);
  if (g == nullptr) return fail(ErrorKind::Conversion, "not a user group: " + msg.GetTypeName());
  if (g->parent().id() == 0) g->clear_parent();
  return {};
}

// pid NULL for no parent; deleted_at never NULL: the epoch stands for "not deleted" (an
// absent stamp and one outside the column's range both come here as NULL).
Status bind_group(const google::protobuf::Message&, Params& params) {
  // The type counts: the comparison is with an unsigned 32-bit zero, the type of the message's
  // `parent_id`.
  if (const Value* p = params.find("parent_id"); p != nullptr && *p == Value(std::uint32_t{0}))
    params.set("parent_id", Value());
  if (const Value* d = params.find("deleted_at"); d == nullptr || d->is_null()) params.set("deleted_at", DateTime{});
  return {};
}

Family make_family() {
  Family f;
  f.fields = kFields;
  f.from = kFrom;
  f.joins = kJoins;
  f.join_list = kJoinList;
  f.search = kSearch;
  f.known = KnownNames(kTables, kFields);
  f.get_sql = SelectWhere(kFields, kFrom, kJoins, "identity_group.id = ?");
  f.insert_sql =
      "INSERT INTO identity_group (code, pid, lvl, lft, rgt, name, description, deleted_at) "
      "VALUES (:code, :parent_id, 0, 0, 0, :name, :description, :deleted_at)";
  // Unlike the delete, this text has no WHERE clause; run as it stands it would change every
  // group.
  f.update_sql =
      "UPDATE identity_group SET code = :code, pid = :parent_id, lvl = 0, lft = 0, rgt = 0, "
      "name = :name, description = :description, deleted_at = :deleted_at";
  f.delete_sql = "DELETE FROM identity_group where id = ?";
  // The left join yields NULL in all parent columns when there is no parent, so NULL must be
  // accepted on reading.
  f.scan.all_nullable = true;
  f.update_sets_message_id = true;
  f.texts = FamilyTexts::For("user group", "user groups");
  f.scopable = true;
  f.after_read = drop_missing_parent;
  f.bind = bind_group;
  return f;
}

DateTime now_seconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

const Family& UserGroupFamily() {
  // Built on the first call and kept until the program ends, so the reference stays valid; C++
  // makes this initialisation thread-safe.
  static const Family f = make_family();
  return f;
}

Status DeleteSoftUserGroup(Executor& db, std::uint32_t id) {
  const Params params{{"deleted_at", now_seconds()}, {"id", id}};
  if (auto r = db.ExecNamed("UPDATE identity_group SET deleted_at = :deleted_at where id = :id", params); !r)
    return fail(std::move(r.error()).Wrap(WithId(UserGroupFamily().texts.remove, id)));
  return {};
}

Result<std::uint32_t> GetUserGroupIDByCode(Executor& db, std::string_view code) {
  constexpr std::string_view kContext = "cannot get identity group row";
  auto row = db.QueryRow("SELECT id FROM identity_group WHERE code = ?", {Value(code)});
  if (!row) return fail(std::move(row.error()).Wrap(kContext));
  // A row whose id does not read gets the same context as no row; only the error kind tells them
  // apart.
  auto id = row->required<std::uint32_t>("id");
  if (!id) return fail(std::move(id.error()).Wrap(kContext));
  return *id;
}

}  // namespace datastore
