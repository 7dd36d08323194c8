#include "pkg/server/allocator.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <malloc.h>
#include <unistd.h>

namespace server {

void GiveBackMemory() { malloc_trim(0); }

void KeepMemoryReturnable() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void KeepThreadCachesSmall(char** argv) {
  constexpr std::string_view kTunable = "glibc.malloc.tcache_count";
  const char* was = std::getenv("GLIBC_TUNABLES");
  std::string tunables = was != nullptr ? was : "";
  // Set already, by the operator or by the start before this one.
  if (tunables.find(kTunable) != std::string::npos) return;
  tunables += (tunables.empty() ? "" : ":") + std::string(kTunable) + "=1";
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not started again: this process goes on as it is.
  if (was != nullptr) {
    setenv("GLIBC_TUNABLES", was, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace server
