#include "datastore/field.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

namespace datastore {
namespace {

namespace rm = Rurove::model;

// What sets one contact-field family apart from the others.
struct Shape {
  std::string_view table;
  std::string_view from;                      // "FROM <table>", kept for the life of the family
  std::span<const std::string_view> columns;  // "id" first
  std::span<const std::string_view> search;
  std::string_view noun;
  std::span<const std::string_view> not_null;  // besides "id"
};

// The list of an owner-bearing family: its own columns qualified, and the owner's memberships
// joined, so that a caller's group scope can name `identity_group.id` and `.pid`. An owner of
// another kind than an identity has no memberships. The page is grouped by the field's id, so
// a field comes once however many groups its owner is in.
struct OwnerList {
  std::vector<std::string> texts;
  std::vector<std::string_view> fields;
  std::string membership;
  std::string joins;
  Join join_list[2];

  OwnerList(std::string_view table, std::span<const std::string_view> columns) {
    texts.reserve(columns.size());
    for (std::string_view c : columns) texts.push_back(std::string(table) + "." + std::string(c));
    fields.assign(texts.begin(), texts.end());
    const std::string t(table);
    membership = "LEFT JOIN identity_group_map ON " + t + ".object_type = 1 AND " + t +
                 ".object_id = identity_group_map.identity_id";
    join_list[0] = MembershipJoin(membership, "");
    join_list[1] = kMembershipGroupJoin;
    joins = JoinText(join_list);
  }
  OwnerList(const OwnerList&) = delete;
  OwnerList& operator=(const OwnerList&) = delete;
};

constexpr std::string_view kGroupMapColumns[] = {"identity_id", "identity_group_id"};
constexpr std::string_view kGroupColumns[] = {"id",   "pid",  "lvl",         "lft",       "rgt",
                                              "code", "name", "description", "deleted_at"};

Family make_family(const Shape& s, std::span<const KnownNames::Table> tables, const OwnerList* owner = nullptr) {
  const std::string table(s.table);
  const std::span<const std::string_view> written = s.columns.subspan(1);
  Family f;
  f.fields = s.columns;
  f.from = s.from;
  f.search = s.search;
  f.known = KnownNames(tables, s.columns);
  if (owner != nullptr) {
    f.fields = owner->fields;
    f.joins = owner->joins;
    f.join_list = owner->join_list;
    // The joined group table has an `id` too; the field's own columns stay reachable bare.
    f.own_columns = s.columns;
    f.scopable = true;
  }
  f.get_sql = SelectWhere(s.columns, f.from, "", "id = ?");
  f.insert_sql = InsertNamed(table, written);
  f.update_sql = UpdateNamed(table, written);
  f.delete_sql = "DELETE FROM " + table + " where id = ?";
  // A NULL the store never writes still reads as the field's zero value.
  for (std::string_view c : written) {
    bool required = false;
    for (std::string_view n : s.not_null) required = required || n == c;
    if (!required) f.scan.nullable.emplace_back(c);
  }
  f.texts = FamilyTexts::For(s.noun, s.noun);
  return f;
}

constexpr std::string_view kLabelColumns[] = {"id", "type", "name", "regex", "description"};
constexpr std::string_view kLabelSearch[] = {"name", "description"};
constexpr std::string_view kLabelNotNull[] = {"type"};
const KnownNames::Table kLabelTables[] = {{"field__label", "", kLabelColumns}};

constexpr std::string_view kAddressColumns[] = {"id",     "object_type", "object_id",    "field_label_id",
                                                "street", "po_box",      "neighborhood", "city",
                                                "state",  "zip_code",    "country",      "as_default"};
constexpr std::string_view kAddressSearch[] = {"street", "city", "state", "country"};
const KnownNames::Table kAddressTables[] = {{"field__address", "", kAddressColumns},
                                            {"identity_group_map", "", kGroupMapColumns},
                                            {"identity_group", "", kGroupColumns}};

constexpr std::string_view kEmailColumns[] = {"id",    "object_type",      "object_id", "field_label_id",
                                              "email", "email_cannonical", "as_default"};
constexpr std::string_view kEmailSearch[] = {"email"};
const KnownNames::Table kEmailTables[] = {{"field__email", "", kEmailColumns},
                                          {"identity_group_map", "", kGroupMapColumns},
                                          {"identity_group", "", kGroupColumns}};

constexpr std::string_view kEventColumns[] = {"id",    "object_type", "object_id", "field_label_id",
                                              "event", "as_default"};
constexpr std::string_view kEventSearch[] = {"event"};
const KnownNames::Table kEventTables[] = {{"field__event", "", kEventColumns},
                                          {"identity_group_map", "", kGroupMapColumns},
                                          {"identity_group", "", kGroupColumns}};

constexpr std::string_view kIDCardColumns[] = {"id",      "object_type", "object_id", "field_label_id",
                                               "id_card", "as_default"};
constexpr std::string_view kIDCardSearch[] = {"id_card"};
const KnownNames::Table kIDCardTables[] = {{"field__id_card", "", kIDCardColumns},
                                           {"identity_group_map", "", kGroupMapColumns},
                                           {"identity_group", "", kGroupColumns}};

constexpr std::string_view kPhoneColumns[] = {"id",      "object_type", "object_id", "field_label_id",
                                              "country", "phone",       "extension", "as_default"};
constexpr std::string_view kPhoneSearch[] = {"phone", "extension"};
const KnownNames::Table kPhoneTables[] = {{"field__phone", "", kPhoneColumns},
                                          {"identity_group_map", "", kGroupMapColumns},
                                          {"identity_group", "", kGroupColumns}};

// An event without a date is stored as the Unix epoch, never as NULL; one the column cannot
// hold is refused rather than stored as something else.
Status bind_event(const google::protobuf::Message& msg, Params& params) {
  const auto* e = google::protobuf::DynamicCastToGenerated<rm::FieldEvent>(&msg);
  if (e == nullptr) return fail(ErrorKind::Conversion, "not a field event: " + msg.GetTypeName());
  if (!e->has_event()) {
    params.set("event", DateTime{});
    return {};
  }
  auto t = ToDateTime(e->event());
  if (!t) return fail(std::move(t.error()).Wrap("event"));
  params.set("event", *t);
  return {};
}

}  // namespace

const Family& FieldLabelFamily() {
  static const Family f = make_family(
      {"field__label", "FROM field__label", kLabelColumns, kLabelSearch, "field label", kLabelNotNull}, kLabelTables);
  return f;
}

const Family& FieldAddressFamily() {
  static const OwnerList owner("field__address", kAddressColumns);
  static const Family f =
      make_family({"field__address", "FROM field__address", kAddressColumns, kAddressSearch, "field address", {}},
                  kAddressTables, &owner);
  return f;
}

const Family& FieldEmailFamily() {
  static const OwnerList owner("field__email", kEmailColumns);
  static const Family f = make_family(
      {"field__email", "FROM field__email", kEmailColumns, kEmailSearch, "field email", {}}, kEmailTables, &owner);
  return f;
}

const Family& FieldEventFamily() {
  static const OwnerList owner("field__event", kEventColumns);
  static const Family f = [] {
    Family e = make_family({"field__event", "FROM field__event", kEventColumns, kEventSearch, "field event", {}},
                           kEventTables, &owner);
    e.bind = bind_event;
    e.texts.remove = "cannot delete field even %d";
    return e;
  }();
  return f;
}

const Family& FieldIDCardFamily() {
  static const OwnerList owner("field__id_card", kIDCardColumns);
  static const Family f =
      make_family({"field__id_card", "FROM field__id_card", kIDCardColumns, kIDCardSearch, "field id card", {}},
                  kIDCardTables, &owner);
  return f;
}

const Family& FieldPhoneFamily() {
  static const OwnerList owner("field__phone", kPhoneColumns);
  static const Family f = make_family(
      {"field__phone", "FROM field__phone", kPhoneColumns, kPhoneSearch, "field phone", {}}, kPhoneTables, &owner);
  return f;
}

}  // namespace datastore
