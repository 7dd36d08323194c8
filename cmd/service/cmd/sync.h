// The actions of `sync all` and `sync log`.
#pragma once

namespace datastore {
class Store;
}

namespace cmd {

// Runs every stored synchronisation (enabled or not) in list order and ends with the line
// "copied <n> user(s), updated <n>, <n> failed" on the console. A user that cannot be stored is
// logged at Error and the runs go on; the command then gives 1, else 0. A run that fails
// otherwise (its source or target, a list read) ends the process with a fatal line holding its
// text (exit 1), after that line.
int SyncAllAction(datastore::Store& store);

// Hands the logs since 2020-08-01 of the persons synchronised to the ERP (sync 110) with a
// number below 5000 to the ERP export file, after logging "LOGS:", their count and their
// persons' numbers at Warn. Only the logs never written to the file before (by the terminal
// import or an earlier run) are appended, so a second run adds nothing; a log that lacks a record
// (its person marked, its terminal, its work code) is handed by the first run after that record
// is made, and one that a transaction still open is writing by the first run after its commit.
// It ends with the line
// "wrote <n> line(s) of <n> log(s) to sap_log_temp.dat" on the console. A failed read or export
// ends the process with a fatal line (exit 1).
int SyncLogAction(datastore::Store& store);

}  // namespace cmd
