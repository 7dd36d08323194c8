// The process's settings of the C library's allocator, so that what calls free goes back to the
// system: set once at start (cmd/service, server::Run), and the give-back itself.
#pragma once

namespace server {

// Hands the heap's free pages back to the system at once.
void GiveBackMemory();

// Fixes the allocator's thresholds at their defaults. Left to adjust themselves, they rise with
// the first long reply freed, and from then on what later calls free stays with the process.
void KeepMemoryReturnable();

// Starts the program again (same process, same arguments) with the allocator's per-thread cache
// at one freed block of each small size, unless GLIBC_TUNABLES sets it already. With the default
// seven, the blocks that each serving thread keeps after a burst of connections lie scattered
// over its heap and keep much of it resident after the give-back. Returns when it cannot.
void KeepThreadCachesSmall(char** argv);

}  // namespace server
