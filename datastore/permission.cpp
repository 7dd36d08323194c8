/*
 * Computes what a user may do from two constant tables, and turns the result into limits on which
 * groups, persons and devices that user reaches. ProfilePermissionMap joins the grants to the
 * catalogue and yields bit masks by API name and by model family; the GetPermissionMap overloads
 * find the profile and groups to feed it. ReadableGroups reduces a map to the set of readable user
 * groups, and the scope and visibility functions build on that set. Throughout, nullopt means no
 * limit and an empty set or list means nothing is reachable, so the two must not be mixed up.
 */
#include "datastore/permission.h"

#include <string_view>
#include <utility>

#include "Rurove/model/user.pb.h"
#include "datastore/device.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "pkg/config/logger.h"

namespace datastore {
namespace {

using Rurove::model::Permission;
using Rurove::model::PermissionItem;

// Rights are bits of one mask, so a single right is tested with &, as ReadableGroups does with
// READ.
constexpr std::uint32_t kAll = Rurove::model::DELETE_UPDATE_CREATE_READ;
constexpr std::string_view kEvery = "*";

// A catalogue row. An empty model or api means the item names none, and "*" stands for all names
// of that kind. The views point at string literals, so the table can be constexpr and copying a
// row copies no text.
struct Item {
  std::uint32_t id;
  std::string_view name;
  Rurove::model::ClassificationType classification;
  std::string_view model;
  std::string_view api;
};

constexpr auto S = Rurove::model::SUBJECT_PERMISSION;
constexpr auto O = Rurove::model::OBJECT_PERMISSION;

// The order is the catalogue's own: 3941 does come before 3940.
constexpr Item kCatalogue[] = {
    {1000, "Profile", S, "", ""},
    {1010, "User", S, "", ""},
    {2000, "All Tables", O, "*", ""},
    {2010, "User Group", O, "usergroups", ""},
    {2020, "User", O, "users", ""},
    {3000, "Menu", O, "", "*"},
    {3100, "Menu Users", O, "", "*"},
    {3110, "Menu User Groups", O, "", "usergroups"},
    {3120, "Menu Users", O, "", "users"},
    {3190, "Menu Issues", O, "", "issues"},
    {3900, "Menu Configuración", O, "", "*"},
    {3910, "Menu Perfiles", O, "", "profiles"},
    {3920, "Menu Politicas Cuenta", O, "", "policyaccounts"},
    {3930, "Menu Politica Contraseña", O, "", "policysecurities"},
    {3941, "Terminal Group", O, "", "devicegroups"},
    {3940, "Menu Terminales", O, "", "devices"},
    {3950, "Menu Versión", O, "", "version"},
    {3200, "Menu Logs", O, "", "*"},
    {3210, "Menu Log", O, "", "logs"},
    {3800, "Plugins", O, "", "*"},
    {3810, "Menu Sincronización", O, "", "syncs"},
    {3820, "Menu Duvivuv", O, "", "duvivuvdatabases"},
    {3830, "Menu ZIR", O, "", "vez"},
    {3300, "Reports", O, "", "*"},
    {3310, "Menu Presents", O, "", "reportspresents"},
    {3320, "Menu Resumen", O, "", "reportssummaries"},
};
// Holds the table to the count the header promises; adding an item means changing both.
static_assert(std::size(kCatalogue) == 26);

// Gives a profile the permission bits on the catalogue item whose id is `item`. An id that is not
// in the catalogue is skipped when the map is made.
struct Grant {
  std::uint32_t profile;
  std::uint32_t item;
  std::uint32_t permission;
};

// Profile 1 is the administrator's and 2 the supervisor's because a new store creates them
// first, in this order.
constexpr Grant kRows[] = {
    {1, 2000, kAll}, {1, 3000, kAll}, {2, 2010, kAll}, {2, 3120, kAll}, {2, 3190, Rurove::model::READ},
    {2, 3210, kAll}, {2, 3310, kAll}, {2, 3320, kAll},
};

// Both maps as "map[key:value ...]", keys in order.
std::string map_text(const ApiPermissionMap& m) {
  std::string out = "map[";
  for (const auto& [name, bits] : m) {
    // "map[" is four characters long, so a greater length means an entry has been written and a
    // space must come first.
    if (out.size() > 4) out += ' ';
    out += name + ':' + std::to_string(bits);
  }
  return out + ']';
}

std::string map_text(const ModelPermissionMap& m) {
  std::string out = "map[";
  for (const auto& [name, objects] : m) {
    if (out.size() > 4) out += ' ';
    out += name + ":map[";
    // The inner map needs its own flag, because by now the length of out says nothing about
    // whether an inner entry was written.
    bool first = true;
    for (const auto& [id, bits] : objects) {
      if (!first) out += ' ';
      first = false;
      out += std::to_string(id) + ':' + std::to_string(bits);
    }
    out += ']';
  }
  return out + ']';
}

}  // namespace

std::vector<PermissionItem> GetPermissionItems() {
  std::vector<PermissionItem> out;
  out.reserve(std::size(kCatalogue));
  for (const Item& i : kCatalogue) {
    PermissionItem& p = out.emplace_back();
    p.set_id(i.id);
    p.set_name(std::string(i.name));
    p.set_classification(i.classification);
    p.set_model(std::string(i.model));
    p.set_api(std::string(i.api));
  }
  return out;
}

std::vector<Permission> GetPermissions() {
  std::vector<Permission> out;
  out.reserve(std::size(kRows));
  for (const Grant& r : kRows) {
    Permission& p = out.emplace_back();
    p.set_subjecttype(Rurove::model::SUBJECT_PROFILE);
    p.set_subjectid(r.profile);
    // The catalogue item's id goes into the object type; the object id is not set and keeps its
    // default of 0.
    p.set_objecttype(r.item);
    p.set_permission(static_cast<Rurove::model::PermissionType>(r.permission));
  }
  return out;
}

// Works in two passes. The first puts in every name with no rights, the second raises the names
// that the profile's rows reach. The order matters: the second pass looks up or walks existing
// keys and adds no API or model name, so without the first pass the map would stay empty. It also
// lets callers use at() on a catalogue name for a profile without rights.
PermissionMap ProfilePermissionMap(std::uint32_t profile, std::span<const std::uint32_t> groups) {
  // Straight from the fixed tables: every call of the chain makes a map.
  PermissionMap map;
  for (const Item& i : kCatalogue) {
    if (!i.api.empty() && i.api != kEvery) map.api.emplace(i.api, 0);
    // Object 0 stands for the family as a whole. It starts at 0, meaning no right on the family,
    // and other keys are ids of single groups.
    if (!i.model.empty() && i.model != kEvery) map.model[std::string(i.model)].emplace(0, 0);
  }

  for (const Grant& row : kRows) {
    // A profile other than 1 and 2 matches no row and keeps the zeros of the first pass.
    if (row.profile != profile) continue;
    const Item* found = nullptr;
    for (const Item& i : kCatalogue) {
      if (i.id == row.item) {
        found = &i;
        break;
      }
    }
    if (found == nullptr) continue;
    const Item& item = *found;
    const std::uint32_t bits = row.permission;

    if (item.api == kEvery) {
      // Profile 1 gets everything through two wildcard rows: item 3000 raises all API names here,
      // and item 2000 raises object 0 of both model families below.
      for (auto& [name, value] : map.api) value = kAll;
    } else if (!item.api.empty()) {
      if (auto it = map.api.find(item.api); it != map.api.end()) it->second = bits;
    }

    if (item.model == kEvery) {
      for (auto& [name, objects] : map.model) objects[0] = kAll;
    } else if (!item.model.empty()) {
      // For profile 2 in groups 4 and 7, row 2010 leaves usergroups as 0:0, 4:kAll, 7:kAll. Object
      // 0 stays at 0, which is what keeps the supervisor from reading every group. Without groups
      // the row adds nothing.
      auto it = map.model.find(item.model);
      if (it == map.model.end()) continue;
      // The fixed rows grant on families as a whole, which reaches the user's own groups.
      for (std::uint32_t group : groups) it->second[group] = bits;
    }
  }
  return map;
}

namespace {

PermissionMap logged(PermissionMap map) {
  // Asking for the level first saves building both texts on each call when Debug is off.
  if (config::log.Enabled(config::LogLevel::Debug)) {
    config::log.Debug(map_text(map.api));
    config::log.Debug(map_text(map.model));
  }
  return map;
}

}  // namespace

Result<PermissionMap> GetPermissionMap(const PermissionSubject& subject) {
  // No account was read here, so the error is put together by hand to look like the one a failed
  // account read gives.
  if (!subject.has_account) return fail(Error{ErrorKind::NoRows, std::string(kNoRowsText)}.Wrap(kUserAccountRowText));
  return logged(ProfilePermissionMap(subject.profile, subject.groups));
}

Result<PermissionMap> GetPermissionMap(Executor& db, const Rurove::model::User& user) {
  auto account = GetUserAccount(db, user.id());
  if (!account) return std::unexpected(std::move(account.error()));
  // The span looks into the user's own storage without copying; that is fine because the ids are
  // copied into the map before the call returns.
  return logged(ProfilePermissionMap(account->profile_id(),
                                     std::span<const std::uint32_t>(user.groups_id().data(), user.groups_id().size())));
}

Result<PermissionMap> GetPermissionMap(Executor& db, std::uint32_t user_id) {
  auto subject = GetPermissionSubject(db, user_id);
  if (!subject) return std::unexpected(std::move(subject.error()));
  return GetPermissionMap(*subject);
}

// Object 0 is tested before the single groups: with READ there, the rest of the map no longer
// matters. A map without "usergroups" gives an empty set, so a missing entry grants nothing.
std::optional<std::set<std::uint32_t>> ReadableGroups(const PermissionMap& permissions) {
  constexpr std::uint32_t kRead = Rurove::model::READ;
  std::set<std::uint32_t> readable;
  const auto groups = permissions.model.find("usergroups");
  if (groups == permissions.model.end()) return readable;
  if (const auto family = groups->second.find(0); family != groups->second.end() && (family->second & kRead) != 0)
    return std::nullopt;
  for (const auto& [group, bits] : groups->second) {
    if (group != 0 && (bits & kRead) != 0) readable.insert(group);
  }
  return readable;
}

Scope GroupScope(const PermissionMap& permissions) {
  const auto readable = ReadableGroups(permissions);
  // The early return is what separates "no limit" from the list built below, which stays an empty
  // list when no group is readable.
  if (!readable) return std::nullopt;
  std::vector<Rurove::model::Filter> filters;
  for (const std::uint32_t group : *readable) {
    // Two alternatives per group: readable group 4 becomes id = 4 OR pid = 4, which takes in its
    // direct children but not their children.
    for (const char* property : {"identity_group.id", "identity_group.pid"}) {
      Rurove::model::Filter& f = filters.emplace_back();
      f.set_property(property);
      f.set_operator_("=");
      f.set_value(std::to_string(group));
      f.set_condition("OR");
    }
  }
  return filters;
}

namespace {

// The same test as the list's conditions: the group, or its stored parent, is readable.
Result<bool> visible(Executor& db, const std::set<std::uint32_t>& readable, std::uint32_t group) {
  // Both shortcuts answer without reading the store; only a group that is not itself readable
  // needs its parent looked up.
  if (readable.empty()) return false;
  if (readable.contains(group)) return true;
  auto stored = Get<Rurove::model::UserGroup>(db, UserGroupFamily(), group);
  if (!stored) {
    if (stored.error().Is(ErrorKind::NoRows)) return false;
    return std::unexpected(std::move(stored.error()));
  }
  // A parent id of 0 means no parent. Just one level is followed, as in GroupScope, so a
  // grandchild of a readable group is not visible.
  return stored->parent_id() != 0 && readable.contains(stored->parent_id());
}

}  // namespace

Result<bool> GroupVisible(Executor& db, const PermissionMap& permissions, std::uint32_t group) {
  const auto readable = ReadableGroups(permissions);
  if (!readable) return true;
  return visible(db, *readable, group);
}

Result<bool> PersonWithinScope(Executor& db, const PermissionMap& permissions, const Rurove::model::User& person) {
  const auto readable = ReadableGroups(permissions);
  if (!readable) return true;
  for (const std::uint32_t group : person.groups_id()) {
    auto seen = visible(db, *readable, group);
    // Stops at the first visible group and at the first failed read; the error has to be tested
    // first, since *seen has no value then.
    if (!seen || *seen) return seen;
  }
  return false;
}

Result<std::optional<std::set<std::uint32_t>>> ReadableDeviceGroups(Executor& db, const PermissionMap& permissions) {
  const auto readable = ReadableGroups(permissions);
  // A successful result holding an empty optional, meaning every device; this is not the same as
  // the empty set.
  if (!readable) return std::optional<std::set<std::uint32_t>>();
  std::set<std::uint32_t> paired;
  for (const std::uint32_t id : *readable) {
    auto group = Get<Rurove::model::UserGroup>(db, UserGroupFamily(), id);
    if (!group) {
      // A readable group that has since been removed is passed over, while another failure ends
      // the call so that it cannot pass for a smaller scope.
      if (group.error().Is(ErrorKind::NoRows)) continue;
      return std::unexpected(std::move(group.error()));
    }
    if (group->code().empty()) continue;
    auto device_group = GetDeviceGroupIDByCode(db, group->code());
    if (!device_group) {
      if (device_group.error().Is(ErrorKind::NoRows)) continue;
      return std::unexpected(std::move(device_group.error()));
    }
    // Being a set, it takes a device group once even if two user groups lead to it.
    paired.insert(*device_group);
  }
  return std::optional<std::set<std::uint32_t>>(std::move(paired));
}

Result<Scope> DeviceScope(Executor& db, const PermissionMap& permissions) {
  auto groups = ReadableDeviceGroups(db, permissions);
  if (!groups) return std::unexpected(std::move(groups.error()));
  // Two layers are unwrapped here: groups tells whether the reads worked, *groups whether there is
  // a limit at all.
  if (!*groups) return Scope();
  std::vector<Rurove::model::Filter> filters;
  for (const std::uint32_t group : **groups) {
    Rurove::model::Filter& f = filters.emplace_back();
    f.set_property("device_group.id");
    f.set_operator_("=");
    f.set_value(std::to_string(group));
    f.set_condition("OR");
  }
  return Scope(std::move(filters));
}

Result<bool> DeviceGroupWithinScope(Executor& db, const PermissionMap& permissions, std::uint32_t device_group) {
  auto groups = ReadableDeviceGroups(db, permissions);
  if (!groups) return std::unexpected(std::move(groups.error()));
  if (!*groups) return true;
  // Under a limit, a device without a group lies outside, whatever the set holds.
  return device_group != 0 && (*groups)->contains(device_group);
}

namespace {

// Whether one of the group ids the statement reads (column identity_group_id) is visible.
Result<bool> memberships_visible(Executor& db, const std::set<std::uint32_t>& readable, std::string_view sql,
                                 std::uint32_t key) {
  // The statement must have exactly one "?", for key, and name its result column
  // identity_group_id.
  auto rows = db.Query(sql, {Value(key)});
  if (!rows) return WrapError(rows, "cannot get identity group map");
  for (const Row& row : *rows) {
    auto group = row.required<std::uint32_t>("identity_group_id");
    // A row whose group id cannot be read fails the whole check; it is not skipped.
    if (!group) return WrapError(group, "cannot get identity group map");
    auto seen = visible(db, readable, *group);
    if (!seen || *seen) return seen;
  }
  return false;
}

}  // namespace

Result<bool> PersonIDWithinScope(Executor& db, const PermissionMap& permissions, std::uint32_t person) {
  const auto readable = ReadableGroups(permissions);
  if (!readable) return true;
  return memberships_visible(db, *readable, "SELECT identity_group_id FROM identity_group_map WHERE identity_id = ?",
                             person);
}

Result<bool> PersonNumberWithinScope(Executor& db, const PermissionMap& permissions, std::uint32_t number) {
  const auto readable = ReadableGroups(permissions);
  if (!readable) return true;
  // The number belongs to the entity, while memberships hang on the identity's id, so the join
  // goes from number to id to groups. A number nobody bears gives no row and thus false.
  return memberships_visible(db, *readable,
                             "SELECT identity_group_map.identity_group_id FROM entity INNER JOIN identity_group_map "
                             "ON entity.id = identity_group_map.identity_id WHERE entity.number = ?",
                             number);
}

}  // namespace datastore
