// Synchronisation runs: a stored definition turned into a source and a target store, and the
// engine that the source's kind calls for.
//
//   if (auto s = syncer::factory::FromSync(store.get(), definition); !s) ... s.error().text()
//
// Each side is the own store when its id is 999999 (datastore::kLocalStoreID) or names a
// connection record of type ORACLE, and a connection opened through the connector registry
// (syncer::OpenDatabase) for a record of type MSSQL; every other type is refused. The source
// is settled before the target record is read, so a bad source never touches the target, and
// every connection a run opened is closed before it returns, whatever happened. Only
// `source` and `target` of the definition count; a disabled definition runs all the same.
//
// Failures, as their texts read:
//   "FromSync database instance: database has not been instanciated"   no store
//   "Source not found" / "Target not found"           no record with that id (of that type)
//   "Source error: ..." / "Target error: ..."         the record does not read
//   "Target not suported"                             a record of another type, either side
//   "Source Open: ..." / "Target Open: ..."            the connection does not open
//   "FromSync: type not compatible for synchronization"  a source of another kind
//   "FromSync: ..."                                   the engine's own failure
#pragma once

#include "Rurove/model/synchronization.pb.h"
#include "datastore/executor.h"
#include "pkg/sync/data.h"

namespace datastore {
class Store;
}

namespace syncer::factory {

// Runs one definition on `store` (none: the store is missing) to its end. `tally`, when given,
// gets what the user pass did (left as it was when the pass never started).
Status FromSync(datastore::Store* store, const Rurove::model::Synchronization& definition, Tally* tally = nullptr);
// The same with the own store's executor (none: the store is missing).
Status FromSync(datastore::Executor* db, const Rurove::model::Synchronization& definition, Tally* tally = nullptr);

// Chooses the engine by the source's kind ("record": the change-record engine; "internal" or
// "unidirectional": the directional one), runs its user pass and answers its result as it is.
// The target's kind is never asked. `tally`, when given, gets what the pass did.
Status Prepare(Data& source, Data& target, Tally* tally = nullptr);

}  // namespace syncer::factory
