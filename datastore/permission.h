// Permissions: a fixed catalogue of items (API families, record families, menus) and fixed rows
// granting rights on them to profiles 1 and 2, from which a user's permission map is computed.
// No table holds them; every other profile has no rights.
//
//   auto map = GetPermissionMap(db, user_id);
//   if (map && (map->api.at("users") & Rurove::model::READ)) ...
#pragma once

#include <cstdint>
#include <vector>

#include "Rurove/model/permission.pb.h"
#include "datastore/db.h"
#include "datastore/family.h"
#include "model/caller.h"

namespace Rurove::model {
class User;
}

namespace datastore {

// The 26 catalogue items, in catalogue order; a new copy on every call.
std::vector<Rurove::model::PermissionItem> GetPermissionItems();
// The 8 fixed rows, in order; a new copy on every call.
std::vector<Rurove::model::Permission> GetPermissions();

// The map's types live with the caller record (model/caller.h), where the call chain reads them.
using ApiPermissionMap = model::ApiPermissionMap;
using ModelPermissionMap = model::ModelPermissionMap;
using PermissionMap = model::PermissionMap;

// The map of a user from its account's profile and its `groups_id` (only `id` and `groups_id`
// are read). Fails only when the account cannot be read, with that read's error unchanged
// (NoRows inside when the user has no account). Both maps are logged at Debug.
Result<PermissionMap> GetPermissionMap(Executor& db, const Rurove::model::User& user);

// The same for the user with that id, whose groups are read first: NoRows inside "cannot get
// user row: ..." when there is no such user, and as above when it has no account.
Result<PermissionMap> GetPermissionMap(Executor& db, std::uint32_t user_id);

// The one definition of "within the caller's groups", as scope conditions of a list of users
// (or of any list that joins `identity_group`), from the "usergroups" half of the model map:
//   - READ on object 0 (the family as a whole): nullopt, no narrowing, everybody;
//   - otherwise every group with READ and its direct children (`identity_group.id` or
//     `identity_group.pid` equal to the group);
//   - no readable group: an empty list, which the store answers with no row at all, whatever
//     the client's own filters say.
Scope GroupScope(const PermissionMap& permissions);

}  // namespace datastore
