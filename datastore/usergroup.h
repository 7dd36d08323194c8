// User groups: a tree by parent id (`pid`, NULL at the top). People belong to groups through
// identity_group_map; the caller-scoped lists read the tree one level deep. A user group and
// a device group with the same code belong together.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Rurove/model/query.pb.h"
#include "Rurove/model/usergroup.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// Every group is listed, soft-deleted ones included. A group whose parent row exists carries it
// in `parent` (id, code, name, description, parent_id; no grandparent); otherwise `parent` is
// absent and `parent_id` keeps the stored pid (0 for NULL). `deleted_at` is never read. On
// update the message's id becomes the id written. A `parent_id` of 0 is stored as NULL; a
// missing `deleted_at` is stored as the Unix epoch. `parent` is ignored. Neither the parent's
// existence nor cycles are checked. A delete is hard; the memberships go with it, child groups
// keep their pid.
const Family& UserGroupFamily();

// Sets deleted_at to now and nothing else. A missing id succeeds.
Status DeleteSoftUserGroup(Executor& db, std::uint32_t id);
// The id of the group whose code equals `code` exactly: "%" and "_" are ordinary characters
// here, so a code never reaches another group. NoRows inside "cannot get identity group
// row: ..." when no group has it.
Result<std::uint32_t> GetUserGroupIDByCode(Executor& db, std::string_view code);

}  // namespace datastore
