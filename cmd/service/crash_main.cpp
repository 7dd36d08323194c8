// The program itself with a way to crash it at a step of the ERP export, for the tests that
// check what a crash there leaves: RUROVE_CRASH_AT="<step>:<n>" kills the process with SIGKILL
// (as `kill -9` would) the n-th time the export reaches <step> ("noted", "appended",
// "confirmed"; n counts from 1, one export per device). The step "torn" is "appended" with the
// append cut short inside a line first, as a kill during the write leaves it.
//
// RUROVE_PAUSE_AT="<step>:<n>" with RUROVE_PAUSE_FIFO=<path> holds the export there instead, for
// a test that changes the store in the middle of a run: the process opens the named pipe for
// reading (which waits for the test to open it for writing), having written "paused" on its
// standard output, and goes on once the test closes it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/sap/sap.h"

// The target names the program's own entry so; this file's is the real one.
#undef main

int RuroveMain(int argc, char** argv);

namespace {
// One line of the file with its line feed.
constexpr std::size_t kLine = 111;

// The step `spec` ("<step>:<n>") names, and its count.
std::pair<std::string, int> StepOf(const std::string& spec) {
  const auto colon = spec.find(':');
  return {spec.substr(0, colon), colon == std::string::npos ? 1 : std::atoi(spec.c_str() + colon + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* at = std::getenv("RUROVE_CRASH_AT")) {
    auto [step, n] = StepOf(at);
    const bool torn = step == "torn";
    sap::SetStepHook([step = torn ? std::string("appended") : step, n, torn, seen = 0](const sap::Step& s) mutable {
      if (s.name != step || ++seen != n) return;
      if (torn && s.bytes > kLine) {
        // Half of the lines and 40 bytes of the next one.
        const off_t keep = s.start + static_cast<off_t>(s.bytes / kLine / 2 * kLine + 40);
        if (::truncate(std::string(sap::kFileName).c_str(), keep) != 0) std::_Exit(3);
      }
      ::kill(::getpid(), SIGKILL);
    });
  } else if (const char* pause = std::getenv("RUROVE_PAUSE_AT")) {
    const char* fifo = std::getenv("RUROVE_PAUSE_FIFO");
    if (fifo == nullptr) std::_Exit(3);
    auto [step, n] = StepOf(pause);
    sap::SetStepHook([step, n, fifo = std::string(fifo), seen = 0](const sap::Step& s) mutable {
      if (s.name != step || ++seen != n) return;
      constexpr char kSaid[] = "paused\n";
      if (::write(STDOUT_FILENO, kSaid, sizeof kSaid - 1) < 0) std::_Exit(3);
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::_Exit(3);
      char buffer[64];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
  }
  return RuroveMain(argc, argv);
}
