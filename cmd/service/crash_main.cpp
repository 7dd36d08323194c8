// The program itself with a way to crash it at a step of the ERP export, for the tests that
// check what a crash there leaves: RUROVE_CRASH_AT="<step>:<n>" kills the process with SIGKILL
// (as `kill -9` would) the n-th time the export reaches <step> ("noted", "appended",
// "confirmed"; n counts from 1, one export per device). The step "torn" is "appended" with the
// append cut short inside a line first, as a kill during the write leaves it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/sap/sap.h"

// The target names the program's own entry so; this file's is the real one.
#undef main

int RuroveMain(int argc, char** argv);

namespace {
// One line of the file with its line feed.
constexpr std::size_t kLine = 111;
}  // namespace

int main(int argc, char** argv) {
  const char* at = std::getenv("RUROVE_CRASH_AT");
  if (at != nullptr) {
    const std::string spec = at;
    const auto colon = spec.find(':');
    const std::string step = spec.substr(0, colon);
    const int n = colon == std::string::npos ? 1 : std::atoi(spec.c_str() + colon + 1);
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
  }
  return RuroveMain(argc, argv);
}
