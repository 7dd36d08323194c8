// Permissions: a fixed catalogue of items (API families, record families, menus) and fixed rows
// granting rights on them to profiles 1 and 2, from which a user's permission map is computed.
// No table holds them; every other profile has no rights.
//
//   auto map = GetPermissionMap(db, user_id);
//   if (map && (map->api.at("users") & Rurove::model::READ)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "Rurove/model/permission.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"
#include "model/caller.h"

namespace Rurove::model {
class User;
}

namespace datastore {

struct PermissionSubject;

// The 26 catalogue items, in catalogue order; a new copy on every call.
std::vector<Rurove::model::PermissionItem> GetPermissionItems();
// The 8 fixed rows, in order; a new copy on every call.
std::vector<Rurove::model::Permission> GetPermissions();

// The map's types live with the caller record (model/caller.h), where the call chain reads them.
using ApiPermissionMap = model::ApiPermissionMap;
using ModelPermissionMap = model::ModelPermissionMap;
using PermissionMap = model::PermissionMap;

// The map that `profile` grants to a member of `groups` (a grant on a model family as a whole
// reaches the member's own groups), from the fixed rows alone: no account is read.
PermissionMap ProfilePermissionMap(std::uint32_t profile, std::span<const std::uint32_t> groups = {});

// The map of a user from its account's profile and its `groups_id` (only `id` and `groups_id`
// are read). Fails only when the account cannot be read, with that read's error unchanged
// (NoRows inside when the user has no account). Both maps are logged at Debug.
Result<PermissionMap> GetPermissionMap(Executor& db, const Rurove::model::User& user);

// The map of a subject GetPermissionSubject read (user.h); for a user without an account the
// error GetUserAccount gives (NoRows inside).
Result<PermissionMap> GetPermissionMap(const PermissionSubject& subject);

// Both steps for the user with that id: NoRows inside "cannot get user row: ..." when there is
// no such user, and as above when it has no account.
Result<PermissionMap> GetPermissionMap(Executor& db, std::uint32_t user_id);

// The one definition of "within the caller's groups", as scope conditions of a list of users
// (or of any list that joins `identity_group`), from the "usergroups" half of the model map:
//   - READ on object 0 (the family as a whole): nullopt, no narrowing, everybody;
//   - otherwise every group with READ and its direct children (`identity_group.id` or
//     `identity_group.pid` equal to the group);
//   - no readable group: an empty list, which the store answers with no row at all, whatever
//     the client's own filters say.
Scope GroupScope(const PermissionMap& permissions);

// The groups behind GroupScope: nullopt for every group (READ on object 0), else the groups
// other than 0 with READ, possibly none.
std::optional<std::set<std::uint32_t>> ReadableGroups(const PermissionMap& permissions);

// Whether the group `group` lies within GroupScope: in the readable groups or a direct child of
// one (its stored parent). With every group readable any id is visible; otherwise a group
// that does not exist is not.
Result<bool> GroupVisible(Executor& db, const PermissionMap& permissions, std::uint32_t group);

// Whether a person with these groups is listed under GroupScope: one of its groups is visible.
// A person without groups lies within it only for every group.
Result<bool> PersonWithinScope(Executor& db, const PermissionMap& permissions, const Rurove::model::User& person);

// The device groups behind DeviceScope: nullopt for every device (READ on object 0), else the
// device groups paired by code with the readable user groups, possibly none. A readable group
// that does not exist, has no code or has no paired device group adds nothing; any other read
// failure is the answer.
Result<std::optional<std::set<std::uint32_t>>> ReadableDeviceGroups(Executor& db, const PermissionMap& permissions);

// The devices within the caller's user groups, as scope conditions of the device list:
// nullopt for every device, else `device_group.id` equal to each paired device group; no pair
// at all gives an empty list, so the store answers no device.
Result<Scope> DeviceScope(Executor& db, const PermissionMap& permissions);

// Whether a device filed in `device_group` (0: none) lies within DeviceScope.
Result<bool> DeviceGroupWithinScope(Executor& db, const PermissionMap& permissions, std::uint32_t device_group);

// The same for the identity with that id, from its stored memberships, for the records that
// belong to a person and bear the person's id (its account, its company data). With every group
// readable any id lies within it, unread; otherwise an id without memberships does not.
Result<bool> PersonIDWithinScope(Executor& db, const PermissionMap& permissions, std::uint32_t person);

// The same for the person with that entity `number`, for the records that name a person by
// number (a log): with every group readable any number lies within it, unread; otherwise a
// number of no person, or of a person without memberships, does not.
Result<bool> PersonNumberWithinScope(Executor& db, const PermissionMap& permissions, std::uint32_t number);

}  // namespace datastore
