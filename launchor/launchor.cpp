/*
 * Builds an argument vector from program and input and hands it to posix_spawnp. The waiting calls
 * then turn the child's exit status into a result, while the others leave the pid to a detached
 * thread. The handler is read at each call, so a change applies from the next one.
 */
#include "launchor/launchor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace launchor {

std::string handler = "xdg-open";

namespace {

// argv must not be empty, as its first element names the program. A name without a slash is
// searched for in PATH.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // These pointers borrow from argv, which must stay unchanged until the spawn returns.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp reports a program that cannot be executed as its own result.
  int rc = posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

Result wait(pid_t pid, const std::string& program) {
  int status = 0;
  // A signal handled in this process can interrupt the wait while the child still runs, so EINTR
  // tries again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("wait for " + program + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  return std::unexpected(program + ": ended by signal " + std::to_string(WTERMSIG(status)));
}

Result run(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  return wait(*pid, argv[0]);
}

Result start(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  // Nobody waits for the opened program, so it is reaped here rather than left a zombie for the
  // life of this process.
  std::thread([p = *pid] {
    // The pid is captured by value, since start returns while this thread may still be waiting.
    int status = 0;
    while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::vector<std::string> OpenWith(const std::string& input, const std::string& program) { return {program, input}; }

Result Opener::Run() const { return run(OpenWith(input, handler)); }
Result Opener::Start() const { return start(OpenWith(input, handler)); }
Result Opener::RunWith(const std::string& program) const { return run(OpenWith(input, program)); }
Result Opener::StartWith(const std::string& program) const { return start(OpenWith(input, program)); }

}  // namespace launchor
