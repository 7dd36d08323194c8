// Configuration rows: the one stored form of every plugin connection and synchronisation
// definition. Each row has a type, a mode, a code unique over the whole table and a `data`
// text holding one JSON document.
//
// The raw family stores and serves rows as they are. The typed families keep one record kind
// each in rows of their own type, with `data` in the record form (field names, zero values
// left out, enumerations as numbers, HTML-safe escapes):
//
//   Duvivuv databases        type 510, mode 0    Database
//   Duvivuv migrations       type 511, mode 0    Database
//   ZIR databases            type 120, mode 101  Database
//   synchronisations         type 50,  mode 0    Synchronization
//
// A typed operation sees only rows of its own type: a read, update or delete of a row of
// another type answers NoRows, as for a row that is not there. A record's `id` is always its
// row's id, whatever the data holds.
//
// The `password` of a Database is a secret: it is written sealed (secret.h) and the typed
// reads answer it open. The raw family seals a clear password in the data of a row of one of
// the three Database types before writing it, and answers data as stored (sealed).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Rurove/model/configuration.pb.h"
#include "Rurove/model/database.pb.h"
#include "Rurove/model/query.pb.h"
#include "Rurove/model/synchronization.pb.h"
#include "datastore/executor.h"
#include "datastore/family.h"

namespace datastore {

// The id by which a synchronisation names the own store as its source or target, and the
// pseudo row that lists it: code "Local", type INTERNAL, mode DATA_SOURCE_TARGET, no data.
inline constexpr std::uint32_t kLocalStoreID = 999999;
Rurove::model::Configuration LocalConfiguration();

const Family& ConfigurationFamily();

// --- Raw rows ---

// Fields "id", "code", "type", "mode", "data"; filters and sorting on the first four (not
// `data`, which holds sealed passwords); search on `code`. When the filter text asks
// for mode "102" (DATA_TARGET), the own store's pseudo row is one more row of the list: it
// counts in the total and stands after the last stored row, on the page that reaches that
// position. Filters given in the filter list do not add it. The query is not changed.
Result<Page<Rurove::model::Configuration>> GetConfigurations(Executor& db, const Rurove::model::Query& query,
                                                             std::size_t max_bytes = kAnyReplySize);
// NoRows inside "cannot get configuration row: ..." when there is no such id (999999 too).
Result<Rurove::model::Configuration> GetConfiguration(Executor& db, std::uint32_t id);
// Without id a new row, with id an update of that row (NoRows inside "cannot update
// configuration <id>: ..."); the message's id becomes the id written. Any type may be
// written; an update may change a row's type. A duplicate code fails with "cannot create
// configuration: ..." (kind Unique).
// `stored`: the record of `id` as the caller read it, locked, in `db` (its transaction): the
// update then only writes (WriteLocked). Null: it locks and reads what it needs itself.
Result<Rurove::model::Configuration> CreateOrUpdateConfiguration(Executor& db, Rurove::model::Configuration c,
                                                                 std::optional<std::uint32_t> id,
                                                                 const Rurove::model::Configuration* stored = nullptr);
// A missing id succeeds.
Status DeleteConfiguration(Executor& db, std::uint32_t id);
// Locks the configuration row until the transaction ends (LockRecord), whatever kind it holds;
// answers whether it is there.
Result<bool> LockConfiguration(Executor& tx, std::uint32_t id);

// --- Typed records ---
//
// Lists filter, search and sort on the rows' columns (nothing inside `data`), and never carry
// the pseudo row. A list fails as a whole on the first row whose data does not read. Writes
// answer the record with its id set; its password stays as given.

// Duvivuv databases (type 510).
Result<Page<Rurove::model::Database>> GetDuvivuvDatabases(Executor& db, const Rurove::model::Query& query,
                                                          std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::Database> GetDuvivuvDatabase(Executor& db, std::uint32_t id);
Result<Rurove::model::Database> CreateOrUpdateDuvivuvDatabase(Executor& db, Rurove::model::Database d,
                                                              std::optional<std::uint32_t> id,
                                                              const Rurove::model::Database* stored = nullptr);
// A missing id succeeds; a row of another type is NoRows and stays.
Status DeleteDuvivuvDatabase(Executor& db, std::uint32_t id);

// Duvivuv migration source databases (type 511).
Result<Page<Rurove::model::Database>> GetDuvivuvMigrations(Executor& db, const Rurove::model::Query& query,
                                                           std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::Database> GetDuvivuvMigration(Executor& db, std::uint32_t id);
Result<Rurove::model::Database> CreateOrUpdateDuvivuvMigration(Executor& db, Rurove::model::Database d,
                                                               std::optional<std::uint32_t> id,
                                                               const Rurove::model::Database* stored = nullptr);
Status DeleteDuvivuvMigration(Executor& db, std::uint32_t id);

// Connections to the outside access-control system's databases (ZIR, type 120, mode 101).
Result<Page<Rurove::model::Database>> GetVezDBs(Executor& db, const Rurove::model::Query& query,
                                                std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::Database> GetVezDB(Executor& db, std::uint32_t id);
// The same for a caller about to connect with it: a password that does not open (sealed under
// another key) fails the read with "the password of database connection N (code) cannot be
// opened and must be entered again: ...", where the reads above answer it empty and log that.
Result<Rurove::model::Database> GetVezDBToConnect(Executor& db, std::uint32_t id);
Result<Rurove::model::Database> CreateOrUpdateVezDB(Executor& db, Rurove::model::Database d,
                                                    std::optional<std::uint32_t> id,
                                                    const Rurove::model::Database* stored = nullptr);
Status DeleteVezDB(Executor& db, std::uint32_t id);

// Synchronisation definitions (type 50).
Result<Page<Rurove::model::Synchronization>> GetSyncs(Executor& db, const Rurove::model::Query& query,
                                                      std::size_t max_bytes = kAnyReplySize);
Result<Rurove::model::Synchronization> GetSync(Executor& db, std::uint32_t id);
Result<Rurove::model::Synchronization> CreateOrUpdateSync(Executor& db, Rurove::model::Synchronization s,
                                                          std::optional<std::uint32_t> id);
Status DeleteSync(Executor& db, std::uint32_t id);

// --- The sealing key ---

// What a server whose key is not the one of the store's sealed passwords is told.
inline constexpr std::string_view kOtherSealingKey =
    "the passwords of outside databases in this store are sealed under another key than this server's: give "
    "every server of the store the same database.secret_key (or the same secret.key file in its data folder)";

// That the process-wide key (secret.h) is the one this store seals under, so that no server of a
// shared store reads the others' passwords as blank. The store keeps the key's check value
// (SecretKey::Check, never the key): a store without one takes this key's, unless it holds sealed
// passwords and this key opens none of them. Fails with kOtherSealingKey when the key differs.
Status CheckSealingKey(Executor& db);

}  // namespace datastore
