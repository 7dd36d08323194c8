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
  const google::protobuf::Descriptor* type;
  std::string_view table;
  std::span<const std::string_view> search;
  std::string_view noun;
};

// The list of an owner-bearing family joins the owner's memberships, so that a caller's group
// scope can name `identity_group.id` and `.pid`. An owner of another kind than an identity has
// no memberships. The page is grouped by the field's id, so a field comes once however many
// groups its owner is in.
struct OwnerList {
  std::string membership;
  std::string joins;
  Join join_list[2];
  KnownNames::Table tables[2] = {AllColumns("identity_group_map"), AllColumns("identity_group")};

  explicit OwnerList(std::string_view table) {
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

Family make_family(const Shape& s, const OwnerList* owner = nullptr) {
  TableShape shape{s.type, s.table, s.noun, s.noun};
  if (owner != nullptr) {
    // Its own columns qualified: the joined group table has an `id` too.
    shape.qualified = true;
    shape.joined = owner->tables;
  }
  Family f = TableFamily(shape);
  f.search = s.search;
  if (owner != nullptr) {
    f.joins = owner->joins;
    f.join_list = owner->join_list;
    // The field's own columns stay reachable bare.
    f.own_columns = f.columns;
    f.scopable = true;
  }
  return f;
}

constexpr std::string_view kLabelSearch[] = {"name", "description"};
constexpr std::string_view kAddressSearch[] = {"street", "city", "state", "country"};
constexpr std::string_view kEmailSearch[] = {"email"};
constexpr std::string_view kEventSearch[] = {"event"};
constexpr std::string_view kIDCardSearch[] = {"id_card"};
constexpr std::string_view kPhoneSearch[] = {"phone", "extension"};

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
  static const Family f = make_family({rm::FieldLabel::descriptor(), "field__label", kLabelSearch, "field label"});
  return f;
}

const Family& FieldAddressFamily() {
  static const OwnerList owner("field__address");
  static const Family f =
      make_family({rm::FieldAddress::descriptor(), "field__address", kAddressSearch, "field address"}, &owner);
  return f;
}

const Family& FieldEmailFamily() {
  static const OwnerList owner("field__email");
  static const Family f =
      make_family({rm::FieldEmail::descriptor(), "field__email", kEmailSearch, "field email"}, &owner);
  return f;
}

const Family& FieldEventFamily() {
  static const OwnerList owner("field__event");
  static const Family f = [] {
    Family e = make_family({rm::FieldEvent::descriptor(), "field__event", kEventSearch, "field event"}, &owner);
    e.bind = bind_event;
    e.texts.remove = "cannot delete field even %d";
    return e;
  }();
  return f;
}

const Family& FieldIDCardFamily() {
  static const OwnerList owner("field__id_card");
  static const Family f =
      make_family({rm::FieldIDCard::descriptor(), "field__id_card", kIDCardSearch, "field id card"}, &owner);
  return f;
}

const Family& FieldPhoneFamily() {
  static const OwnerList owner("field__phone");
  static const Family f =
      make_family({rm::FieldPhone::descriptor(), "field__phone", kPhoneSearch, "field phone"}, &owner);
  return f;
}

}  // namespace datastore
