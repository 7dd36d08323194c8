#include "cmd/service/cmd/joblock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "datastore/clusterlock.h"
#include "datastore/pool.h"
#include "datastore/store.h"
#include "pkg/config/summary.h"

namespace cmd {

struct JobLock::Held {
  int fd = -1;                                     // SQLite: the locked file
  std::unique_ptr<datastore::Connection> session;  // MariaDB: the connection holding the lock
  std::unique_ptr<datastore::ClusterLock> lock;    // and the lock, on it
  ~Held() {
    if (fd >= 0) ::close(fd);
    // Let go here rather than with the session, which the server notices only after this returns:
    // a run started right after this one would wait for that.
    lock.reset();
  }
};

JobLock::JobLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
JobLock::JobLock(JobLock&&) noexcept = default;
JobLock& JobLock::operator=(JobLock&&) noexcept = default;
JobLock::~JobLock() = default;

namespace {

std::unexpected<datastore::Error> failed(std::string_view name, std::string why) {
  return std::unexpected(
      datastore::Error{datastore::ErrorKind::Other, "cannot lock the job " + std::string(name) + ": " + why});
}

void waiting(std::string_view name) {
  config::Summary("another `" + std::string(name) + "` is running on this store: waiting for it to end");
}

// A file name of the job: its words joined by "-".
std::string fileWord(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

datastore::Result<JobLock> lockFile(const std::string& path, std::string_view name) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return failed(name, "open " + path + ": " + std::strerror(errno));
  auto held = std::make_unique<JobLock::Held>();
  held->fd = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return JobLock(std::move(held));
  if (errno != EWOULDBLOCK) return failed(name, "lock " + path + ": " + std::strerror(errno));
  waiting(name);
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return failed(name, "lock " + path + ": " + std::strerror(errno));
  return JobLock(std::move(held));
}

datastore::Result<JobLock> lockServer(const datastore::ConnectParams& params, std::string_view name) {
  auto session = datastore::connect(params);
  if (!session) return failed(name, session.error().text);
  // Each node of a cluster sees the lock (ClusterLock), so that runs through different nodes take
  // turns too. Its name holds the database's, as locks of several stores may share a server.
  std::string key = ("rurove." + params.database + "." + fileWord(name)).substr(0, 64);
  // Waits as long as the run ahead lasts: a year, in rounds.
  for (;;) {
    auto taken = datastore::ClusterLock::Take(**session, key, std::chrono::hours(24 * 365), [name] { waiting(name); });
    if (!taken && taken.error().Is(datastore::ErrorKind::Busy)) continue;
    if (!taken) return failed(name, taken.error().text);
    auto held = std::make_unique<JobLock::Held>();
    held->session = std::move(*session);
    held->lock = std::move(*taken);
    return JobLock(std::move(held));
  }
}

}  // namespace

datastore::Result<JobLock> LockJob(datastore::Store& store, std::string_view name) {
  const datastore::ConnectParams& params = store.connect_params();
  if (params.driver == "mysql") return lockServer(params, name);
  if (params.path.empty() || params.path == ":memory:") return JobLock(std::make_unique<JobLock::Held>());
  return lockFile(params.path + "." + fileWord(name) + ".lock", name);
}

}  // namespace cmd
