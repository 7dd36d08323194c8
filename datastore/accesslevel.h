// Access levels (a code and a name) and their assignments to people (a person, a level, a
// position and a validity period), and the online push that mirrors every stored assignment
// into the outside access-control system.
//
// The push: after each successful write of an assignment, Actions opens the online target (the
// outside system's database, named by the source of the last enabled synchronisation whose
// source is an SQL Server connection), the assignment goes to its SetEntityAccessLevel with
// the person's and the level's codes, and the target is closed. A push that fails is logged
// at Error with the person and the access level; the stored assignment stands and the write
// answers success. Deleting an assignment, and writing or deleting an access level, push
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Rurove/model/accesslevel.pb.h"
#include "Rurove/model/entityaccesslevel.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"
#include "pkg/sync/data.h"

namespace datastore {

// Access levels: search on `code` and `name`. A write takes texts as they stand, empty ones
// included; the message's id becomes the id written on update. The code is unique. A delete
// takes the level's assignments with it.
const Family& AccessLevelFamily();
// Assignments: search on `entity_id` and `position` (their decimal digits). The scope's
// conditions name the assigned person's groups (`identity_group.id`, `identity_group.pid`), as
// for the people. A date stored as NULL reads back absent.
const Family& EntityAccessLevelFamily();

// --- Access levels ---

// The same for a level that no assignment names; one that some name stays, and the answer is
// InUse "cannot delete access level <id>: <n> assignments name it". The count and the delete are
// one transaction, with the level's row locked first, so an assignment written meanwhile is
// either counted or waits until the level is gone (and then fails on its foreign key).
Status DeleteUnassignedAccessLevel(Executor& db, std::uint32_t id);
// The level's code; NoRows inside "cannot get access level row: ..." when there is none.
Result<std::string> GetAccessLevelCodeByID(Executor& db, std::uint32_t id);

// --- Assignments ---

// Without id a new row, with id an update of that row (NoRows inside "cannot update access
// level entity <id>: ..."); the message's id becomes the id written. A new row for a person
// and level that an assignment already pairs rewrites that assignment (the oldest, should
// there be several) instead, as the outside system does; the lookup and the write are one
// transaction, so two such creates at once make one row. A missing date_start or
// date_end is stored as NULL; dates are kept in whole seconds. `entity` and `access_level` are
// never stored; the answer carries them as the caller gave them, or, once the push has read
// the person's and the level's codes, holding only those codes. The person and the level must
// exist (foreign keys). Then the online push, whose failure is only logged.
Result<Rurove::model::EntityAccessLevel> CreateOrUpdateEntityAccessLevel(Executor& db,
                                                                         Rurove::model::EntityAccessLevel e,
                                                                         std::optional<std::uint32_t> id);
// The same write and push, with the push's failure handed to the caller instead of logged:
// `push_failure` holds its cause, or nullopt when the push went out or had no target. A write
// that fails pushes nothing.
Result<Rurove::model::EntityAccessLevel> WriteEntityAccessLevel(Executor& db, Rurove::model::EntityAccessLevel e,
                                                                std::optional<std::uint32_t> id,
                                                                std::optional<std::string>& push_failure);

// --- The online target ---

// Walks the synchronisations in list order to the last enabled one whose source is a kept SQL
// Server connection (GetVezDB), and opens that connection alone through the "sqlserver"
// connector (pkg/sync/connector.h): an earlier one that cannot be reached is never tried.
// Answers it, or nullptr when no synchronisation qualifies. A source that is the own store
// (999999) or no longer there is passed over. The caller owns the connection answered and
// closes it by dropping it.
//
// Failures: "OnlineActions GetSyncs: ...", "target error: ..." (a source that does not read),
// "target Open DB: ..." (a connection that does not open; the password never appears in it).
Result<std::unique_ptr<syncer::Data>> Actions(Executor& db);

}  // namespace datastore
