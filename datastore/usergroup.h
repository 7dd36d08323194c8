// User groups: a tree by parent id (`pid`, NULL at the top). People belong to groups through
// identity_group_map; the caller-scoped lists read the tree one level deep. A user group and
// a device group with the same code belong together.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/db.h"
#include "datastore/family.h"

namespace datastore {

const Family& UserGroupFamily();

// Every group, soft-deleted ones included. A group whose parent row exists carries it in
// `parent` (id, code, name, description, parent_id; no grandparent); otherwise `parent` is
// absent and `parent_id` keeps the stored pid (0 for NULL). `deleted_at` is never read.
Result<Page<Rurove::model::UserGroup>> GetUserGroups(Executor& db, const Rurove::model::Query& query,
                                                     const Scope& scope = std::nullopt,
                                                     std::size_t max_bytes = kAnyReplySize);
// NoRows inside "cannot get user group row: ..." when there is no such id.
Result<Rurove::model::UserGroup> GetUserGroup(Executor& db, std::uint32_t id);
// Without id a new row, with id an update of that row (NoRows inside "cannot update user
// group <id>: ..." when it is not there); the message's id becomes the id written. A
// `parent_id` of 0 is stored as NULL; a missing `deleted_at` is stored as the Unix epoch.
// `parent` is ignored. Neither the parent's existence nor cycles are checked.
Result<Rurove::model::UserGroup> CreateOrUpdateUserGroup(Executor& db, Rurove::model::UserGroup g,
                                                         std::optional<std::uint32_t> id);
Result<Rurove::model::UserGroup> SetUserGroup(Executor& db, Rurove::model::UserGroup g);
Result<Rurove::model::UserGroup> UpdateUserGroup(Executor& db, Rurove::model::UserGroup g, std::uint32_t id);
// Hard delete; the memberships go with it, child groups keep their pid. A missing id
// succeeds.
Status DeleteUserGroup(Executor& db, std::uint32_t id);
// Sets deleted_at to now and nothing else. A missing id succeeds.
Status DeleteSoftUserGroup(Executor& db, std::uint32_t id);
// The id of the group whose code equals `code` exactly: "%" and "_" are ordinary characters
// here, so a code never reaches another group. NoRows inside "cannot get identity group
// row: ..." when no group has it.
Result<std::uint32_t> GetUserGroupIDByCode(Executor& db, std::string_view code);

}  // namespace datastore
