// The actions of `sync all` and `sync log`.
#pragma once

namespace datastore {
class Store;
}

namespace cmd {

// Runs every stored synchronisation (enabled or not) in list order; the first failure ends the
// process with a fatal line holding its text (exit 1). Gives 0 otherwise.
int SyncAllAction(datastore::Store& store);

// Hands the logs since 2020-08-01 of the persons synchronised to the ERP (sync 110) with a
// number below 5000 to the ERP export file, after logging "LOGS:", their count and their
// persons' numbers at Warn. The export remembers nothing, so every run sends them again. A
// failed read or export ends the process with a fatal line (exit 1).
int SyncLogAction(datastore::Store& store);

}  // namespace cmd
