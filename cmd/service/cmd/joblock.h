// One run of a job at a time on one store: a second `sync all` (or any other job) started while
// one runs waits for it to end, whichever host it runs on, instead of doing the same work beside
// it (two runs at once clash on the records both create, or store a punch twice).
#pragma once

#include <memory>
#include <string_view>

#include "datastore/error.h"

namespace datastore {
class Store;
}

namespace cmd {

// Held while the job runs; the lock goes with it (and with the process, however it ends).
class JobLock {
 public:
  struct Held;
  explicit JobLock(std::unique_ptr<Held> held);
  JobLock(JobLock&&) noexcept;
  JobLock& operator=(JobLock&&) noexcept;
  ~JobLock();

 private:
  std::unique_ptr<Held> held_;
};

// Takes the lock of job `name` on `store`: on SQLite a lock on a file beside the store's file,
// on MariaDB a lock that every node of a cluster sees (datastore::ClusterLock) on a connection of
// its own. When another run holds it, the
// line "another `<name>` is running on this store: waiting for it to end" goes to the console
// and the log, and the call waits. Fails when the lock cannot be asked for ("cannot lock the job
// <name>: ...").
datastore::Result<JobLock> LockJob(datastore::Store& store, std::string_view name);

}  // namespace cmd
